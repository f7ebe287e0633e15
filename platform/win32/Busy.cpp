//===- Busy.cpp - The window while a run writes: taskbar, shutdown -------===//
//
// Implementation here must contain only Win32 specific code.
//
// The taskbar's progress and the shutdown reasons are newer than some
// systems the program runs on: they are looked up when first needed, and
// their absence only means nothing is shown.
//
//===----------------------------------------------------------------------===//

#include "platform/Syscalls.h"

#include <objbase.h>
#include <shobjidl.h>

namespace platform {

namespace {

// Their values, so the program needs no GUID library (whose copy of the
// volume-interface GUID would collide with the dialog's own).
const CLSID kTaskbarList = {0x56FDF344,
                            0xFD6D,
                            0x11D0,
                            {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};
const IID kTaskbarList3 = {0xEA1AFB91,
                           0x9E28,
                           0x4B86,
                           {0x90, 0xE9, 0x9E, 0x9F, 0x8A, 0x5E, 0xEF, 0xAF}};

/// A user32 function the oldest systems lack (Windows 9x, XP), or null.
template <typename Fn> Fn fromUser32(const char *name) {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr)
    return nullptr;
  return reinterpret_cast<Fn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(user32, name)));
}

/// The taskbar's list, made once; null where the system has none. It stays
/// for the program's life: the button may show progress again in the next
/// run.
ITaskbarList3 *taskbarList() {
  static ITaskbarList3 *list = nullptr;
  static bool tried = false;
  if (tried)
    return list;
  tried = true;
  // Already initialised in another mode (RPC_E_CHANGED_MODE) is as good.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  void *made = nullptr;
  if (FAILED(::CoCreateInstance(kTaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                kTaskbarList3, &made)) ||
      made == nullptr)
    return nullptr;
  list = static_cast<ITaskbarList3 *>(made);
  if (FAILED(list->HrInit())) {
    list->Release();
    list = nullptr;
  }
  return list;
}

} // namespace

BOOL ShutdownBlockReasonCreate(HWND window, LPCWSTR reason) {
  using Fn = BOOL(WINAPI *)(HWND, LPCWSTR);
  static Fn create = fromUser32<Fn>("ShutdownBlockReasonCreate");
  return create != nullptr ? create(window, reason) : FALSE;
}

BOOL ShutdownBlockReasonDestroy(HWND window) {
  using Fn = BOOL(WINAPI *)(HWND);
  static Fn destroy = fromUser32<Fn>("ShutdownBlockReasonDestroy");
  return destroy != nullptr ? destroy(window) : FALSE;
}

HRESULT TaskbarSetProgressState(HWND window, int state) {
  ITaskbarList3 *list = taskbarList();
  if (list == nullptr)
    return E_FAIL;
  return list->SetProgressState(window, static_cast<TBPFLAG>(state));
}

HRESULT TaskbarSetProgressValue(HWND window, ULONGLONG done, ULONGLONG total) {
  ITaskbarList3 *list = taskbarList();
  if (list == nullptr)
    return E_FAIL;
  return list->SetProgressValue(window, done, total);
}

} // namespace platform
