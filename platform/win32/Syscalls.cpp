//===- Syscalls.cpp - The seam, filled with the system's own functions ---===//
//
// Implementation here must contain only Win32 specific code. A test build
// may lay a simulated card over some entries at start-up; the program
// itself never writes the table.
//
//===----------------------------------------------------------------------===//

#include "platform/Syscalls.h"

#include <cstdint>

namespace platform {

// The Windows 9x service takes 32-bit linear addresses. On the systems that
// have that service every pointer is 32 bits, so the cast loses nothing; on
// a 64-bit build the service never exists and the value is never used.
static DWORD address32(const void *pointer) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(pointer));
}

// Busy.cpp.
BOOL ShutdownBlockReasonCreate(HWND window, LPCWSTR reason);
BOOL ShutdownBlockReasonDestroy(HWND window);
HRESULT TaskbarSetProgressState(HWND window, int state);
HRESULT TaskbarSetProgressValue(HWND window, ULONGLONG done, ULONGLONG total);

Syscalls &sys() {
  static Syscalls table = {
      ::CreateFileW,
      ::CloseHandle,
      ::DeviceIoControl,
      ::SetFilePointerEx,
      ::ReadFile,
      ::WriteFile,
      ::FlushFileBuffers,
      ::GetFileSizeEx,
      ::GetWindowsDirectoryW,
      ::GetFileAttributesExW,
      ::GetLastError,
      ::SetLastError,
      ::FormatMessageW,
      ::LocalAlloc,
      ::LocalFree,
      ::lstrlenW,
      ::OutputDebugStringW,
      ::MessageBoxW,
      ::RegisterDeviceNotificationW,
      ::MessageBeep,
      ShutdownBlockReasonCreate,
      ShutdownBlockReasonDestroy,
      TaskbarSetProgressState,
      TaskbarSetProgressValue,
      address32,
  };
  return table;
}

} // namespace platform
