//===- BoundedFormat.h - Formatting into fixed wide buffers ---------------===//
//
// Device paths and result numbers are formatted into fixed buffers. The text
// is always terminated and whatever does not fit is cut, never written past
// the buffer: the system's StringCchPrintfW on Windows (win32/), the same
// contract natively (sim/).
//
// Formats use %ls for wide strings and %lc for characters, which mean the
// same to every C library (plain %s does not).
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_BOUNDEDFORMAT_H
#define TAVORIN_PLATFORM_BOUNDEDFORMAT_H

#include "platform/WinTypes.h"

#include <cstddef>

/// Formats into `buffer` of `size` characters; returns false when the text
/// was cut (or `size` is 0, where nothing is written).
bool FormatBounded(WCHAR *buffer, size_t size, const WCHAR *format, ...);

template <size_t N, typename... Args>
bool FormatBounded(WCHAR (&buffer)[N], const WCHAR *format, Args... args) {
  return FormatBounded(static_cast<WCHAR *>(buffer), N, format, args...);
}

#endif // TAVORIN_PLATFORM_BOUNDEDFORMAT_H
