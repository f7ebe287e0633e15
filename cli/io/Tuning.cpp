//===- Tuning.cpp - Variants of the tuning for the benchmark -------------===//

#include "io/Tuning.h"

#include <cstdlib>

namespace tavorin {

namespace {

// A leading digit is required, so strtoull never sees a sign or a space. A K or M suffix shifts by
// 10 or 20 and any other suffix is refused, so "8M" gives 8388608.
bool parseBytes(const std::string &v, uint64_t &out) {
  if (v.empty() || v[0] < '0' || v[0] > '9')
    return false;
  char *end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  std::string unit(end);
  int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : -1;
  // Refuses any value whose shift would push bits past 64.
  if (shift < 0 || n > (UINT64_MAX >> shift))
    return false;
  out = uint64_t{n} << shift;
  return true;
}

bool parseFlag(const std::string &v, bool &out) {
  if (v != "0" && v != "1")
    return false;
  out = v == "1";
  return true;
}

} // namespace

// Items are split at commas and applied in order. An item without "=" gets an empty value, which
// every parser refuses.
Expected<Ok> ApplyTuningText(IoTuning &tuning, const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(
        at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? text.size() : comma + 1;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    uint64_t bytes = 0;
    bool ok = false;
    if (key == "chunk") {
      // "6K" is 6144, not a multiple of 4096, so it is refused; the cap is 256 MiB.
      ok = parseBytes(value, bytes) && bytes >= kIoAlignment &&
           bytes % kIoAlignment == 0 && bytes <= (256u << 20);
      if (ok)
        tuning.chunkBytes = static_cast<size_t>(bytes);
    } else if (key == "sync-every") {
      ok = parseBytes(value, bytes);
      if (ok)
        tuning.syncEveryBytes = bytes;
    } else if (key == "direct-devices") {
      ok = parseFlag(value, tuning.directWritesToDevices);
    } else if (key == "direct-files") {
      ok = parseFlag(value, tuning.directWritesToFiles);
    } else if (key == "prefetch") {
      ok = parseFlag(value, tuning.prefetchNextChunk);
    } else if (key == "writers") {
      // The value is parsed as bytes, so "2K" means 2048 and is refused.
      ok = parseBytes(value, bytes) && bytes >= 1 && bytes <= 16;
      if (ok)
        tuning.writersPerCard = static_cast<unsigned>(bytes);
    } else if (key == "read-ahead") {
      ok = parseFlag(value, tuning.readAhead);
    }
    // An unknown key leaves ok false. Items before the refused one stay applied to tuning.
    if (!ok)
      return Problem{"TAVORIN_TUNING: cannot use \"" + item + "\""};
  }
  return Ok{};
}

} // namespace tavorin
