//===- Text.cpp - What plan, fuse and list print for people --------------===//

#include "cli/Text.h"

#include <cstdio>

namespace tavorin {

std::string HumanBytes(uint64_t bytes) {
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The value is divided by 1024 until it drops below 1024 or reaches TiB. For example, 8000000000
  // bytes goes through three divisions to 7.45, printed as "7.5 GiB". Anything larger stays in
  // TiB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Values under 1024 are printed as an exact integer, with no decimals.
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu bytes",
                  static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string PlanText(const std::string &cardPath,
                     const std::string &description, const Plan &plan) {
  std::string out = "card " + PrintablePath(cardPath) + ": " +
                    std::to_string(plan.cardSectors) + " sectors (" +
                    HumanBytes(uint64_t{plan.cardSectors} * 512) + ")" +
                    (plan.highCapacity ? ", high capacity" : "") + "; " +
                    description + "\n";
  // snprintf cuts a row at 512 bytes. The path is appended separately, so a long path is never
  // cut.
  char row[512];
  std::snprintf(row, sizeof row, "  %-17s %10s %10s %10s %9s %11s  %s\n",
                "slot", "size tag", "first", "last", "sectors", "bytes",
                "file");
  out += row;
  for (const PlannedSlot &s : plan.slots) {
    // The widths match the header's, so the numbers line up under their titles.
    std::snprintf(row, sizeof row, "  %-17s %10u %10u %10u %9u %11u  ",
                  layout::SlotName(s.slot), s.sizeTag, s.first, s.last,
                  s.sectors(), s.bytes);
    out += row + PrintablePath(s.file) + "\n";
  }
  return out;
}

std::string DevicesText(const std::vector<DeviceInfo> &devices) {
  if (devices.empty())
    return "no block devices found\n";
  std::string out;
  char row[512];
  std::snprintf(row, sizeof row, "%-14s %10s  %-9s %-24s %s\n", "device",
                "size", "transport", "model", "fuse");
  out += row;
  for (const DeviceInfo &d : devices) {
    std::string shown = PrintablePath(d.model);
    // A model longer than 24 characters keeps its last 21 behind "...", which is exactly 24 and
    // fills the column. A 30-character model loses its first 9.
    std::string model = shown.size() > 24 ? "..." + shown.substr(shown.size() - 21)
                                            : shown;
    std::snprintf(row, sizeof row, "%-14s %10s  %-9s %-24s ", d.path.c_str(),
                  HumanBytes(d.sectors * 512).c_str(), d.transport.c_str(),
                  model.c_str());
    out += row;
    // The reason follows the yes or no, so a refusal says why the device was not accepted.
    out += (d.accepted ? "yes: " : "no: ") + PrintablePath(d.reason) + "\n";
  }
  return out;
}

} // namespace tavorin
