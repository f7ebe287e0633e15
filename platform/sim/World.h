//===- World.h - The simulated platform as a test sees it -----------------===//
//
// Native only. One world per process, behind the system-call table: the
// card reader, the failure switches, the event log and the operator's
// answer to message boxes. A test sets the world up, runs the program's
// code, and reads what happened:
//
//   sim::Reset();
//   sim::world().card.InsertCard('E', 1, 3900000);
//   sim::world().faults.Add(sim::Fault(sim::Call::WriteFile).At(2));
//   ... run ...
//   EXPECT_THAT(sim::world().log.Trace({sim::EventKind::Write}), ...);
//   EXPECT_TRUE(sim::OpenHandles().empty());
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_SIM_WORLD_H
#define TAVORIN_PLATFORM_SIM_WORLD_H

#include "platform/cardsim/CardReader.h"
#include "platform/cardsim/EventLog.h"
#include "platform/cardsim/Faults.h"

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct World {
  EventLog log;
  Faults faults;
  CardReader card{log, faults};
  /// Plays the operator at a message box; the box's result. Unset: OK.
  /// The box's owner is disabled while it runs, as a modal box does.
  std::function<int(const Event &box)> onMessageBox;
  /// What GetWindowsDirectoryW answers; its drive letter names the system
  /// volume (see CardReader::InsertSystemDisk). Empty: the call fails.
  std::wstring windowsDirectory = L"C:\\Windows";
  /// Runs each time a worker queues a call for the window (a run's sizes,
  /// stages and progress), before the window's thread delivers it and the
  /// other posted messages: a test posts the operator's messages here, or
  /// looks at the window, in the middle of a run.
  std::function<void()> onPump;
  /// Whether the system offers the taskbar's progress (Windows 7 on).
  bool taskbarProgress = true;
};

World &world();

/// A fresh world: no card, no switches, an empty log, no hooks, every
/// simulated handle closed, and the system-call table as built.
void Reset();

/// Every handle still open, card and host files together.
std::vector<std::wstring> OpenHandles();

/// The message boxes shown so far, as "CAPTION: text".
std::vector<std::string> Boxes();

/// The debugger-output lines so far.
std::vector<std::wstring> DebugLines();

} // namespace sim

#endif // TAVORIN_PLATFORM_SIM_WORLD_H
