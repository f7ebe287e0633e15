//===- Text.cpp - What plan, fuse and list print for people --------------===//

#include "report/Text.h"
#include "support/HumanBytes.h"

#include <cstdio>

namespace tavorin {

// The sector count is widened to 64 bits before multiplying by 512. For example, 16777216 sectors
// give 8589934592 bytes, which would wrap in 32 bits.
static std::string cardLine(const std::string &cardPath,
                            const std::string &description,
                            uint32_t cardSectors) {
  return "card " + PrintablePath(cardPath) + ": " + SectorCount(cardSectors) +
         " (" + HumanBytes(uint64_t{cardSectors} * 512) + ")" +
         (layout::IsHighCapacity(cardSectors) ? ", high capacity" : "") + "; " +
         description + "\n";
}

std::string PlanText(const std::string &cardPath,
                     const std::string &description, const Plan &plan) {
  std::string out = cardLine(cardPath, description, plan.cardSectors);
  // Columns go through a fixed buffer, where snprintf truncates anything longer. The file path is
  // appended after it, so a long path is never cut.
  char row[512];
  std::snprintf(row, sizeof row, "  %-17s %10s %10s %10s %9s %11s  %s\n",
                "slot", "size tag", "first", "last", "sectors", "bytes",
                "file");
  out += row;
  for (const PlannedSlot &s : plan.slots) {
    std::snprintf(row, sizeof row, "  %-17s %10u %10u %10u %9u %11u  ",
                  layout::SlotName(s.slot), s.sizeTag, s.first, s.last,
                  s.sectors(), s.bytes);
    out += row + PrintablePath(s.file);
    // For a non-plain format the bytes column is the image's size, so the format name and the
    // file's own byte count are added after the path.
    if (s.format != ImageFormat::Plain)
      out += std::string(" (") + FormatName(s.format) + ", " +
             std::to_string(s.fileBytes) + " bytes)";
    out += "\n";
  }
  return out;
}

std::string WarningsText(const Plan &plan,
                         const std::vector<BoardWarning> &warnings,
                         const std::string &card) {
  std::string out;
  for (const BoardWarning &w : warnings) {
    std::string who = layout::SlotName(w.slot);
    // Defaults to the bare slot name. When the plan holds that slot, the label also names its
    // file, and the last matching slot wins.
    for (const PlannedSlot &s : plan.slots)
      if (s.slot == w.slot)
        who = SlotLabel(s.slot, s.file);
    // The card prefix appears only when a card is named, so a single-card run's warnings omit it.
    out += ProblemLine(
        "warning: " + (card.empty() ? "" : PrintablePath(card) + ": ") + who +
        ": " + w.message);
  }
  return out;
}

std::string InspectText(const std::string &cardPath,
                        const std::string &description, uint32_t cardSectors,
                        const std::vector<SlotFinding> &findings) {
  std::string out = cardLine(cardPath, description, cardSectors);
  for (const SlotFinding &f : findings) {
    char row[256];
    std::snprintf(row, sizeof row, "  %-17s ", layout::SlotName(f.slot));
    out += row;
    if (f.found()) {
      out += "found: " + std::to_string(f.length) + " bytes, size tag " +
             std::to_string(f.tagSector) + ", sectors " +
             std::to_string(f.firstSector) + "-" +
             std::to_string(f.lastSector) + " (" + std::to_string(f.sectors) +
             "), sha256 " + HexOf(f.sha256) + "\n";
    } else {
      out += "not found: " + f.why + "\n";
    }
  }
  return out;
}

std::string DevicesText(const std::vector<DeviceInfo> &devices) {
  // An empty list gets one sentence instead of a header with no rows.
  if (devices.empty())
    return "no block devices found\n";
  std::string out;
  char row[512];
  std::snprintf(row, sizeof row, "%-14s %10s  %-9s %-24s %s\n", "device",
                "size", "transport", "model", "fuse");
  out += row;
  for (const DeviceInfo &d : devices) {
    std::string shown = PrintablePath(d.model);
    // A model longer than 24 characters becomes "..." plus its last 21 characters, exactly 24, so
    // the column stays aligned; a 30-character model keeps characters 9 to 30.
    std::string model =
        shown.size() > 24 ? "..." + shown.substr(shown.size() - 21) : shown;
    // The reason names what it quotes escaped already.
    std::snprintf(row, sizeof row, "%-14s %10s  %-9s %-24s ",
                  PrintablePath(d.path).c_str(),
                  HumanBytes(d.sectors * 512).c_str(), d.transport.c_str(),
                  model.c_str());
    out += row;
    // The reason is appended outside the fixed buffer, so it is never truncated.
    out += (d.accepted ? "yes: " : "no: ") + d.reason + "\n";
  }
  return out;
}

} // namespace tavorin
