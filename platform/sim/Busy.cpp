//===- Busy.cpp - The window while a run writes, headless -----------------===//
//
// Native only; the twin of win32/Busy.cpp. The beep, the shutdown reasons
// and the taskbar's progress are recorded as events.
//
//===----------------------------------------------------------------------===//

#include "platform/sim/Host.h"
#include "platform/sim/WindowSystem.h"
#include "platform/sim/World.h"

namespace sim {

namespace {

// Logs the beep type as a Beep event and reports success, so a test can read which sound the
// window asked for.
BOOL WINAPI simMessageBeep(UINT type) {
  Event e{EventKind::Beep};
  e.type = type;
  world().log.Add(e);
  return TRUE;
}

// A null reason is logged as empty text; the event keeps the window, so a test can match it
// against the Unblock logged for the same window.
BOOL simShutdownBlockReasonCreate(HWND window, LPCWSTR reason) {
  Event e{EventKind::Block};
  e.owner = window;
  e.text = reason != nullptr ? reason : L"";
  world().log.Add(e);
  return TRUE;
}

BOOL simShutdownBlockReasonDestroy(HWND window) {
  Event e{EventKind::Unblock};
  e.owner = window;
  world().log.Add(e);
  return TRUE;
}

// With the world's taskbar progress switched off, the call fails with E_FAIL and logs nothing;
// otherwise the state goes into the event's code field.
HRESULT simTaskbarSetProgressState(HWND window, int state) {
  if (!world().taskbarProgress)
    return E_FAIL;
  Event e{EventKind::Taskbar};
  e.owner = window;
  e.code = static_cast<DWORD>(state);
  world().log.Add(e);
  return S_OK;
}

// Obeys the same switch as the state call; done and total go into the offset and size fields, so 3
// of 10 logs offset 3 and size 10.
HRESULT simTaskbarSetProgressValue(HWND window, ULONGLONG done,
                                   ULONGLONG total) {
  if (!world().taskbarProgress)
    return E_FAIL;
  Event e{EventKind::Taskbar};
  e.owner = window;
  e.offset = done;
  e.size = total;
  world().log.Add(e);
  return S_OK;
}

} // namespace

void InstallBusy(platform::Syscalls &table) {
  table.MessageBeep = simMessageBeep;
  table.ShutdownBlockReasonCreate = simShutdownBlockReasonCreate;
  table.ShutdownBlockReasonDestroy = simShutdownBlockReasonDestroy;
  table.TaskbarSetProgressState = simTaskbarSetProgressState;
  table.TaskbarSetProgressValue = simTaskbarSetProgressValue;
}

} // namespace sim
