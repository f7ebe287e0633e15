//===- User.cpp - Message boxes and device notices, headless -------------===//
//
// Native only. A message box is recorded with its owner, text, caption and
// buttons, and answered by the test's operator (OK when there is none).
// While it runs its owner is disabled, as under a real modal box, so a test
// can check that the dialog took no input meanwhile; the box holds the
// keyboard focus until it closes.
//
//===----------------------------------------------------------------------===//

#include "platform/sim/Host.h"
#include "platform/sim/WindowSystem.h"
#include "platform/sim/World.h"

namespace sim {

namespace {

int WINAPI simMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption,
                          UINT type) {
  Event e{EventKind::MessageBox};
  e.owner = owner;
  e.text = text != nullptr ? text : L"";
  // The system's caption when none is given.
  e.caption = caption != nullptr ? caption : L"Error";
  e.type = type;
  world().log.Add(e);
  // The box takes the focus while it is open and gives it back.
  HWND focus = Focus();
  SetFocus(nullptr);
  int result = IDOK;
  if (world().onMessageBox) {
    bool wasEnabled = SetWindowEnabled(owner, false);
    result = world().onMessageBox(e);
    SetWindowEnabled(owner, wasEnabled);
  }
  SetFocus(focus);
  return result;
}

HDEVNOTIFY WINAPI simRegisterDeviceNotificationW(HANDLE, LPVOID, DWORD) {
  if (std::optional<Hit> hit =
          world().faults.Check(Call::RegisterDeviceNotificationW, L"")) {
    sys().SetLastError(hit->error);
    return nullptr;
  }
  world().log.Add(Event{EventKind::Notify});
  // Never dereferenced: any nonzero value serves as the handle.
  static int registration;
  return &registration;
}

} // namespace

void InstallUser(platform::Syscalls &table) {
  table.MessageBoxW = simMessageBoxW;
  table.RegisterDeviceNotificationW = simRegisterDeviceNotificationW;
}

} // namespace sim
