//===- Syscalls.h - The one seam every system call passes ----------------===//
//
// Every Win32 call that card fusing, the image file and the notices make goes
// through this table. The Windows build fills it with the system's own
// functions; the native build fills it with the simulated platform's. Tests
// may overwrite any entry (see ScopedSyscall) to observe a call or make it
// fail at a chosen moment, so every failure branch can be driven, not just
// reasoned about.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_SYSCALLS_H
#define TAVORIN_PLATFORM_SYSCALLS_H

#include "platform/WinTypes.h"

namespace platform {

struct Syscalls {
  // kernel32: files and devices.
  HANDLE(WINAPI *CreateFileW)
  (LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
   DWORD disposition, DWORD flags, HANDLE templateFile);
  BOOL(WINAPI *CloseHandle)(HANDLE handle);
  BOOL(WINAPI *DeviceIoControl)
  (HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
   DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
  BOOL(WINAPI *SetFilePointerEx)
  (HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
   DWORD method);
  BOOL(WINAPI *ReadFile)
  (HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
   LPOVERLAPPED overlapped);
  BOOL(WINAPI *WriteFile)
  (HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
   LPOVERLAPPED overlapped);
  BOOL(WINAPI *FlushFileBuffers)(HANDLE file);
  BOOL(WINAPI *GetFileSizeEx)(HANDLE file, PLARGE_INTEGER size);
  UINT(WINAPI *GetWindowsDirectoryW)(LPWSTR buffer, UINT size);
  BOOL(WINAPI *GetFileAttributesExW)
  (LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information);

  // kernel32: errors, error text and debugger output.
  DWORD(WINAPI *GetLastError)();
  void(WINAPI *SetLastError)(DWORD code);
  DWORD(WINAPI *FormatMessageW)
  (DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
   LPWSTR buffer, DWORD size, va_list *arguments);
  HLOCAL(WINAPI *LocalAlloc)(UINT flags, SIZE_T bytes);
  HLOCAL(WINAPI *LocalFree)(HLOCAL memory);
  int(WINAPI *lstrlenW)(LPCWSTR text);
  void(WINAPI *OutputDebugStringW)(LPCWSTR text);

  // user32.
  int(WINAPI *MessageBoxW)(HWND owner, LPCWSTR text, LPCWSTR caption,
                           UINT type);
  HDEVNOTIFY(WINAPI *RegisterDeviceNotificationW)
  (HANDLE recipient, LPVOID filter, DWORD flags);
  BOOL(WINAPI *MessageBeep)(UINT type);

  // The window while a run writes (Busy.cpp of each half). Where the system
  // lacks a call (the shutdown reasons before Vista, the taskbar's progress
  // before Windows 7) the entry answers FALSE or E_FAIL and does nothing.
  BOOL (*ShutdownBlockReasonCreate)(HWND window, LPCWSTR reason);
  BOOL (*ShutdownBlockReasonDestroy)(HWND window);
  /// The taskbar button's progress state: kTaskbarNoProgress or
  /// kTaskbarNormal (the values of TBPF_NOPROGRESS and TBPF_NORMAL).
  HRESULT (*TaskbarSetProgressState)(HWND window, int state);
  HRESULT(*TaskbarSetProgressValue)
  (HWND window, ULONGLONG done, ULONGLONG total);

  /// The 32-bit address the Windows 9x service is given for a buffer. On a
  /// 32-bit system this is the pointer itself; the simulated service, which
  /// runs in a 64-bit process, hands out tokens it can resolve.
  DWORD (*Address32)(const void *pointer);
};

constexpr int kTaskbarNoProgress = 0;
constexpr int kTaskbarNormal = 2;

/// The live table. Entries may be replaced by tests; nothing else writes it.
Syscalls &sys();

/// Replaces one entry of the table for the lifetime of this object.
///   ScopedSyscall<decltype(Syscalls::WriteFile)> guard(
///       sys().WriteFile, &failingWriteFile);
template <typename Fn> class ScopedSyscall {
public:
  ScopedSyscall(Fn &entry, Fn replacement) : entry_(entry), saved_(entry) {
    entry_ = replacement;
  }
  ~ScopedSyscall() { entry_ = saved_; }
  ScopedSyscall(const ScopedSyscall &) = delete;
  ScopedSyscall &operator=(const ScopedSyscall &) = delete;

private:
  Fn &entry_;
  Fn saved_;
};

} // namespace platform

using platform::sys;

#endif // TAVORIN_PLATFORM_SYSCALLS_H
