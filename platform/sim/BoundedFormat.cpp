//===- BoundedFormat.cpp - Formatting into fixed wide buffers, natively ---===//
//
// The twin of win32/BoundedFormat.cpp: the C library has no bounded wide
// formatter that cuts, so the text is formatted whole and then cut.
//
//===----------------------------------------------------------------------===//

#include "platform/BoundedFormat.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

bool FormatBounded(WCHAR *buffer, size_t size, const WCHAR *format, ...) {
  if (size == 0)
    return false;
  va_list args;
  va_start(args, format);
  // vswprintf leaves the buffer unspecified when the text does not fit, so
  // format in full first and then cut, as StringCchPrintfW does.
  std::vector<wchar_t> whole(size + 64);
  for (;;) {
    va_list again;
    va_copy(again, args);
    int n = std::vswprintf(whole.data(), whole.size(), format, again);
    va_end(again);
    if (n >= 0)
      break;
    if (whole.size() > (1u << 20)) { // a broken format, not a long text
      whole[0] = 0;
      break;
    }
    whole.resize(whole.size() * 4);
  }
  va_end(args);
  size_t length = std::wcslen(whole.data());
  size_t kept = length < size ? length : size - 1;
  std::wmemcpy(buffer, whole.data(), kept);
  buffer[kept] = 0;
  return kept == length;
}
