//===- World.cpp - The simulated platform as a test sees it ---------------===//

#include "platform/sim/World.h"

#include "platform/sim/Headless.h"
#include "platform/sim/Host.h"
#include "platform/sim/WindowSystem.h"

namespace sim {

World &world() {
  static World w;
  return w;
}

// Reset uses this to replace whatever table a test installed.
platform::Syscalls BuildTable();

void Reset() {
  World &w = world();
  w.card.Clear();
  CloseAllHostFiles();
  ResetKernel();
  w.faults.Clear();
  w.log.Clear();
  w.onMessageBox = nullptr;
  w.windowsDirectory = L"C:\\Windows";
  w.onPump = nullptr;
  w.taskbarProgress = true;
  ResetWindows();
  ClearModalPlayers();
  // The table is rebuilt last, so the card layer's entries bind to the freshly cleared card.
  sys() = BuildTable();
}

std::vector<std::wstring> OpenHandles() {
  std::vector<std::wstring> all = world().card.OpenHandles();
  for (const std::wstring &p : OpenHostFiles())
    all.push_back(p);
  return all;
}

std::vector<std::string> Boxes() {
  // Only message-box events are kept, in the order they were shown.
  return world().log.Trace({EventKind::MessageBox});
}

std::vector<std::wstring> DebugLines() {
  std::vector<std::wstring> lines;
  for (const Event &e : world().log.Of({EventKind::Debug}))
    lines.push_back(e.text);
  return lines;
}

} // namespace sim
