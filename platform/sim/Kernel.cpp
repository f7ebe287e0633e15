//===- Kernel.cpp - Last error, error texts, local memory, debug output --===//
//
// Native only. The error text of a code reads as the system's does, line
// end included, because the error trace prints it unchanged.
//
//===----------------------------------------------------------------------===//

#include "platform/sim/Host.h"
#include "platform/sim/World.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>

namespace sim {

namespace {

// Thread-local, as the system's last error is, so an error on the worker thread leaves the test
// thread's value untouched.
thread_local DWORD gLastError = 0;
// Every LocalAlloc block not yet freed; LocalFree accepts only these, and the leak count is the
// set's size.
std::set<void *> gLocalBlocks;

// The error left when no text is known for a code.
constexpr DWORD kErrorMessageNotFound = 317;

struct ErrorText {
  DWORD code;
  const wchar_t *text;
};

const ErrorText kErrorTexts[] = {
    {0, L"The operation completed successfully.\r\n"},
    {1, L"Incorrect function.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this "
        L"command.\r\n"},
    {21, L"The device is not ready.\r\n"},
    {27, L"The drive cannot find the sector requested.\r\n"},
    {29, L"The system cannot write to the specified device.\r\n"},
    {30, L"The system cannot read from the specified device.\r\n"},
    {31, L"A device attached to the system is not functioning.\r\n"},
    {32, L"The process cannot access the file because it is being used by "
         L"another process.\r\n"},
    {33, L"The process cannot access the file because another process has "
         L"locked a portion of the file.\r\n"},
    {38, L"Reached the end of the file.\r\n"},
    {50, L"The request is not supported.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {158, L"The segment is already unlocked.\r\n"},
    {234, L"More data is available.\r\n"},
    {1112, L"No media in drive.\r\n"},
};

DWORD WINAPI simGetLastError() { return gLastError; }
void WINAPI simSetLastError(DWORD code) { gLastError = code; }

HLOCAL WINAPI simLocalAlloc(UINT flags, SIZE_T bytes) {
  // A failure switch fails the allocation with its own error before any memory is taken.
  if (std::optional<Hit> hit =
          world().faults.Check(Call::LocalAlloc, std::wstring())) {
    gLastError = hit->error;
    return nullptr;
  }
  // A request for zero bytes takes one, so every success returns a distinct non-null pointer that
  // LocalFree can find in the set.
  void *block = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(bytes ? bytes : 1, 1)
                                             : std::malloc(bytes ? bytes : 1);
  if (block == nullptr) {
    gLastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  gLocalBlocks.insert(block);
  return block;
}

HLOCAL WINAPI simLocalFree(HLOCAL memory) {
  if (memory == nullptr)
    return nullptr;
  // A pointer not in the set, one freed twice included, is handed back unfreed.
  if (gLocalBlocks.erase(memory) == 0) {
    // The system would fail here too; the block is not ours to free.
    gLastError = ERROR_INVALID_HANDLE;
    return memory;
  }
  std::free(memory);
  return nullptr;
}

// A null text counts as length 0.
int WINAPI simLstrlenW(LPCWSTR text) {
  return text != nullptr ? static_cast<int>(std::wcslen(text)) : 0;
}

// Only FORMAT_MESSAGE_FROM_SYSTEM looks a code up in the table; inserts and arguments are ignored,
// and anything else fails with kErrorMessageNotFound.
DWORD WINAPI simFormatMessageW(DWORD flags, LPCVOID, DWORD code, DWORD,
                               LPWSTR buffer, DWORD size, va_list *) {
  const wchar_t *text = nullptr;
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0)
    for (const ErrorText &e : kErrorTexts)
      if (e.code == code)
        text = e.text;
  if (text == nullptr) {
    gLastError = kErrorMessageNotFound;
    return 0;
  }
  size_t length = std::wcslen(text);
  // The copy comes from simLocalAlloc, so it counts as live until the caller frees it and is
  // subject to the LocalAlloc switch.
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // The caller passes the address of its pointer in place of a buffer.
    auto *block = static_cast<LPWSTR>(
        simLocalAlloc(LMEM_ZEROINIT, (length + 1) * sizeof(WCHAR)));
    if (block == nullptr)
      return 0;
    std::wmemcpy(block, text, length + 1);
    *reinterpret_cast<LPWSTR *>(buffer) = block;
    return static_cast<DWORD>(length);
  }
  // The buffer must hold the terminator too: the 19 characters of "Access is denied.\r\n" need a
  // size of at least 20; the count returned leaves the terminator out.
  if (buffer == nullptr || size <= length) {
    gLastError = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  std::wmemcpy(buffer, text, length + 1);
  return static_cast<DWORD>(length);
}

void WINAPI simOutputDebugStringW(LPCWSTR text) {
  Event e{EventKind::Debug};
  e.text = text != nullptr ? text : L"";
  world().log.Add(e);
}

// An empty directory in the world fails with ERROR_PATH_NOT_FOUND.
UINT WINAPI simGetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  const std::wstring &dir = world().windowsDirectory;
  if (dir.empty()) {
    gLastError = ERROR_PATH_NOT_FOUND;
    return 0;
  }
  auto length = static_cast<UINT>(dir.size());
  // Too small a buffer gets the size needed with the terminator: a 10-character directory and a
  // size of 10 returns 11, a size of 11 copies it and returns 10.
  if (buffer == nullptr || size <= length)
    return length + 1;
  std::wmemcpy(buffer, dir.c_str(), length + 1);
  return length;
}

} // namespace

// Sets the kernel entries of the table; the card installed later replaces the ones it needs.
void InstallKernel(platform::Syscalls &table) {
  table.GetLastError = simGetLastError;
  table.SetLastError = simSetLastError;
  table.FormatMessageW = simFormatMessageW;
  table.LocalAlloc = simLocalAlloc;
  table.LocalFree = simLocalFree;
  table.lstrlenW = simLstrlenW;
  table.OutputDebugStringW = simOutputDebugStringW;
  table.GetWindowsDirectoryW = simGetWindowsDirectoryW;
  // Without a card over it, a 9x address is the pointer's low half; the
  // card replaces this with tokens it can resolve.
  table.Address32 = [](const void *p) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
  };
}

size_t LiveLocalAllocations() { return gLocalBlocks.size(); }

// Frees every block still live and clears the last error, which resets only the calling thread's.
void ResetKernel() {
  for (void *block : gLocalBlocks)
    std::free(block);
  gLocalBlocks.clear();
  gLastError = 0;
}

} // namespace sim
