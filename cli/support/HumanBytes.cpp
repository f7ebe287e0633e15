//===- HumanBytes.cpp - Lengths as people read them -----------------------===//

#include "support/HumanBytes.h"

#include <cstdio>

namespace tavorin {

// Formats a byte count in binary units, dividing by 1024 until the value is under 1024 or reaches
// TiB.
std::string HumanBytes(uint64_t bytes) {
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // For 1536 bytes, one division gives 1.5, so the text is "1.5 KiB"; the cap at unit 4 keeps
  // larger counts in TiB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu bytes",
                  static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

} // namespace tavorin
