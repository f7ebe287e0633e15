//===- Plan.cpp - Where every image of one run goes, checked up front ----===//

#include "image/Plan.h"

#include <algorithm>
#include <cstdio>

namespace tavorin {

using layout::Slot;

// Only RootFs has a default of its own; every other slot gets the NAND boot sector's default,
// written out as decimal text.
std::string DefaultSectorText(Slot slot) {
  return std::to_string(slot == Slot::RootFs ? layout::kDefaultRootFsSector
                                             : layout::kDefaultNandBootSector);
}

static std::string optionFor(Slot slot) {
  return slot == Slot::RootFs ? "--rootfs-sector" : "--nand-sector";
}

// The caller passes `at` below text.size(). A byte below 0x80 is one ASCII character. The leads
// 0x80-0xC1 and 0xF5-0xFF return 0: they are continuation bytes, overlong two-byte leads, or code
// points above U+10FFFF.
size_t Utf8SequenceAt(const std::string &text, size_t at) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(at);
  if (c < 0x80)
    return 1;
  size_t length = 0;
  // Narrowing the second byte's range rejects three-byte and four-byte overlongs and surrogates.
  // For example, E0 80 80 fails because 0x80 < 0xA0, and ED A0 80 (U+D800) fails because 0xA0 >
  // 0x9F.
  unsigned char low = 0x80, high = 0xBF; // allowed range of the 2nd byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0)
      low = 0xA0; // overlong
    if (c == 0xED)
      high = 0x9F; // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0)
      low = 0x90; // overlong
    if (c == 0xF4)
      high = 0x8F; // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the string's end is not UTF-8, so the caller escapes its lead byte
  // alone.
  if (at + length > text.size())
    return 0;
  if (byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
      return 0;
  return length;
}

// Code points that change how a terminal shows what follows them, though
// they are valid text: C1 controls (a lone CSI starts an escape sequence on
// many terminals), the bidirectional overrides and isolates (which reorder
// the rest of a line), and the line and paragraph separators.
static bool isShownEscaped(uint32_t cp) {
  // Besides the ranges named above, this also catches the left-to-right, right-to-left and Arabic
  // letter marks and U+FEFF.
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

std::string PrintablePath(const std::string &path) {
  std::string out;
  char hex[16];
  // Valid sequences are consumed whole. A byte that starts none is escaped and the scan moves on
  // by one, so a broken sequence never swallows the bytes after it.
  for (size_t at = 0; at < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[at]);
    size_t n = Utf8SequenceAt(path, at);
    if (n == 0) {
      // Not UTF-8: the byte itself, never a guess at what it meant.
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++at;
      continue;
    }
    if (n == 1) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\t')
        out += "\\t";
      else if (c == '\r')
        out += "\\r";
      else if (c < 0x20 || c == 0x7f) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t i = 1; i < n; ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(path[at + i]) & 0x3F);
    if (isShownEscaped(cp)) {
      std::snprintf(hex, sizeof hex, "\\u{%04x}", static_cast<unsigned>(cp));
      out += hex;
    } else {
      // Other characters are copied as their original bytes, not re-encoded.
      out.append(path, at, n);
    }
    at += n;
  }
  return out;
}

std::string SectorCount(uint64_t sectors) {
  return std::to_string(sectors) + (sectors == 1 ? " sector" : " sectors");
}

std::string SlotLabel(Slot slot, const std::string &file) {
  return std::string(layout::SlotName(slot)) + " (" + PrintablePath(file) + ")";
}

// Both ends are inclusive sector numbers.
static std::string range(uint64_t from, uint64_t to) {
  return std::to_string(from) + "-" + std::to_string(to);
}

// The first sector of a typed slot, or why the text is not one. The text
// is read strictly: a script that passes "36OOOOO" or "-1" has a bug that
// the dialog's lenient reading would hide by writing to sector 36 or 0.
Expected<uint32_t> TypedFirstSector(const SlotRequest &r,
                                    uint32_t cardSectors) {
  std::string name = layout::SlotName(r.slot);
  std::string given =
      optionFor(r.slot) + " '" + PrintablePath(r.sectorText) + "'";
  // A default start is described as a default with the option that changes it, so the message does
  // not claim the operator typed it.
  if (!r.sectorGiven)
    given = "default start sector " + r.sectorText + " (set it with " +
            optionFor(r.slot) + ")";
  // When cardSectors is 0 the last sector is shown as 0 rather than wrapping to UINT32_MAX.
  const std::string cardEnd =
      " lies beyond the card's end (" + SectorCount(cardSectors) +
      ", last sector " +
      std::to_string(cardSectors == 0 ? 0 : cardSectors - 1) + ")";
  // Digits only is still read as a number however many there are, so that
  // "0003600000" is sector 3600000 (decimal, never octal) and a number too
  // long for 32 bits is told as what it is: past any card's end.
  std::string digits = r.sectorText;
  // Leading zeros go, and all zeros becomes "0". More than ten digits is too large without calling
  // stoull, which would throw for numbers past 64 bits. For example, "0003600000" becomes
  // "3600000", and "04294967296" becomes "4294967296", which exceeds UINT32_MAX.
  if (!digits.empty() &&
      digits.find_first_not_of("0123456789") == std::string::npos) {
    size_t nonZero = digits.find_first_not_of('0');
    digits = nonZero == std::string::npos ? "0" : digits.substr(nonZero);
    if (digits.size() > 10 || std::stoull(digits) > UINT32_MAX)
      return Problem{name + ": " + given + cardEnd +
                     "; it is too large for any card (sector numbers are 32 "
                     "bits)"};
  }
  // Text with any non-digit, including empty text, reaches the strict parser unchanged, so "-1" or
  // "36OOOOO" ends in the "not a whole sector number" message.
  std::optional<uint32_t> value = layout::ParseStrictSector(digits);
  if (!value)
    return Problem{name + ": " + given +
                   " is not a whole sector number (digits only, no sign)"};
  if (*value == 0)
    return Problem{name + ": " + given +
                   " must be at least 1: the size tag sits in the sector "
                   "before the image"};
  // Only the start is checked against the card here; the image's end and its overlaps are left to
  // CheckPlacement in BuildPlan.
  if (*value >= cardSectors)
    return Problem{name + ": " + given + cardEnd};
  return *value;
}

// This repeats BuildPlan's empty and too-large checks without a card, so those messages name none.
Expected<Ok> CheckImagesAlone(const std::vector<SlotRequest> &requests) {
  for (const SlotRequest &r : requests) {
    std::string who = SlotLabel(r.slot, r.file);
    if (r.bytes == 0)
      return Problem{who + (r.format == ImageFormat::Plain
                                ? ": the file is empty"
                                : std::string(": the ") + FormatName(r.format) +
                                      " file holds an empty image")};
    if (r.bytes > layout::kMaxImageBytes)
      return Problem{who + ": the file is " + std::to_string(r.bytes) +
                     " bytes; the size tag holds at most " +
                     std::to_string(layout::kMaxImageBytes) +
                     " (4 GiB - 512 bytes)"};
    // The sector's spelling; whether it lies on a card is the card's
    // question.
    const std::string &t = r.sectorText;
    bool digits =
        !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    bool zero = digits && t.find_first_not_of('0') == std::string::npos;
    // Only text that is no number, or is zero, is checked here. Digits-only text that is too large
    // passes, because its message speaks of the card's end, and the card then answers it.
    // UINT32_MAX stands in for the card so that a start is never judged against one.
    if (layout::IsTypedSlot(r.slot) && (!digits || zero))
      if (Expected<uint32_t> typed = TypedFirstSector(r, UINT32_MAX); !typed)
        return typed.problem();
  }
  return Ok{};
}

Expected<Plan> BuildPlan(uint32_t cardSectors,
                         std::vector<SlotRequest> requests) {
  // Sorting by slot sets the run order and puts duplicates next to each other, so comparing each
  // request with the last planned slot finds every repeat.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const SlotRequest &a, const SlotRequest &b) {
                     return a.slot < b.slot;
                   });
  Plan plan;
  plan.cardSectors = cardSectors;
  plan.highCapacity = layout::IsHighCapacity(cardSectors);
  // Extents are pushed together with plan.slots, so an index into `earlier` (overlapsIndex) is
  // also an index into plan.slots.
  std::vector<layout::Extent> earlier;
  for (const SlotRequest &r : requests) {
    std::string who = SlotLabel(r.slot, r.file);
    if (!plan.slots.empty() && plan.slots.back().slot == r.slot)
      return Problem{std::string(layout::SlotName(r.slot)) +
                     ": given more than once"};
    if (r.bytes == 0)
      return Problem{who + (r.format == ImageFormat::Plain
                                ? ": the file is empty"
                                : std::string(": the ") + FormatName(r.format) +
                                      " file holds an empty image")};
    if (r.bytes > layout::kMaxImageBytes)
      return Problem{who + ": the file is " + std::to_string(r.bytes) +
                     " bytes; the size tag holds at most " +
                     std::to_string(layout::kMaxImageBytes) +
                     " (4 GiB - 512 bytes)"};
    // r.bytes is at most kMaxImageBytes after the check above, so it fits in 32 bits.
    uint32_t length = static_cast<uint32_t>(r.bytes);

    int32_t first = 0;
    if (layout::IsTypedSlot(r.slot)) {
      Expected<uint32_t> typed = TypedFirstSector(r, cardSectors);
      if (!typed)
        return typed.problem();
      first = static_cast<int32_t>(*typed);
    } else {
      first = layout::EndRelativeFirstSector(r.slot, cardSectors, length);
    }

    // Each slot is checked only against the slots planned before it; its own extent joins
    // `earlier` after it passes.
    layout::PlacementCheck check =
        layout::CheckPlacement(first, r.bytes, cardSectors, earlier);
    layout::Extent e = layout::ExtentOf(first, length);
    switch (check.problem) {
    case layout::PlacementProblem::None:
      break;
    case layout::PlacementProblem::TooLarge: // caught above, kept for safety
      return Problem{who + ": the file is too large for a size tag"};
    case layout::PlacementProblem::BeyondCardEnd:
      // An end-relative slot's place follows from the card's size, so its message blames the card;
      // a typed slot names its own start and length instead.
      if (!layout::IsTypedSlot(r.slot))
        return Problem{who + ": the card is too small (" +
                       SectorCount(cardSectors) +
                       ") for this slot's place counted back "
                       "from its end"};
      return Problem{who + ": its size tag and " +
                     SectorCount(layout::SectorsFor(length)) + " from " +
                     std::to_string(e.firstSector) +
                     " run past the card's end (" + SectorCount(cardSectors) +
                     ")"};
    case layout::PlacementProblem::Overlaps: {
      const PlannedSlot &o = plan.slots[check.overlapsIndex];
      return Problem{who + ": sectors " + range(e.tagSector, e.lastSector) +
                     " (size tag included) overlap " +
                     layout::SlotName(o.slot) + " (" + PrintablePath(o.file) +
                     ", sectors " + range(o.sizeTag, o.last) + ")"};
    }
    }

    PlannedSlot p;
    p.slot = r.slot;
    p.file = r.file;
    p.bytes = length;
    p.format = r.format;
    p.fileBytes = r.fileBytes;
    p.ignoredBytes = r.ignoredBytes;
    p.sizeTag = static_cast<uint32_t>(e.tagSector);
    p.first = static_cast<uint32_t>(e.firstSector);
    p.last = static_cast<uint32_t>(e.lastSector);
    plan.slots.push_back(p);
    earlier.push_back(e);
  }
  return plan;
}

} // namespace tavorin
