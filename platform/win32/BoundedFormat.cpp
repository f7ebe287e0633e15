//===- BoundedFormat.cpp - Formatting into fixed wide buffers -------------===//
//
// Implementation here must contain only Win32 specific code.
//
//===----------------------------------------------------------------------===//

#include "platform/BoundedFormat.h"

#include <cstdarg>

bool FormatBounded(WCHAR *buffer, size_t size, const WCHAR *format, ...) {
  if (size == 0)
    return false;
  va_list args;
  va_start(args, format);
  HRESULT result = ::StringCchVPrintfW(buffer, size, format, args);
  va_end(args);
  return SUCCEEDED(result);
}
