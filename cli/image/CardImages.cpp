//===- CardImages.cpp - Which boot images a card holds, and where ---------===//

#include "image/CardImages.h"

#include "image/BoardChecks.h"

#include <algorithm>

namespace tavorin {

using layout::kSectorBytes;
using layout::Slot;

static std::string num(uint64_t n) { return std::to_string(n); }

// Builds a not-found finding. Length, data sectors and digest stay zero; bootLoader sets the
// length afterwards for a tag that points elsewhere.
static SlotFinding absent(Slot slot, Absence absence, uint64_t tagSector,
                          std::string why) {
  SlotFinding f;
  f.slot = slot;
  f.absence = absence;
  f.tagSector = tagSector;
  f.why = std::move(why);
  return f;
}

// The image announced by a tag at `tagSector`, if its data lies on the card.
static SlotFinding announced(Slot slot, uint32_t cardSectors,
                             uint64_t tagSector, uint32_t length) {
  // The length is checked against the size-tag limit before the card's end, so an oversized tag
  // gets its own message. The data range is filled in only when both checks pass.
  SlotFinding f;
  f.slot = slot;
  f.tagSector = tagSector;
  f.length = length;
  uint64_t first = tagSector + 1;
  // Computed in 64 bits from a 32-bit length, so adding it to the tag sector cannot wrap.
  uint64_t last = first + layout::SectorsFor(length) - 1;
  if (length > layout::kMaxImageBytes) {
    f.absence = Absence::DoesNotFit;
    f.why = "the size tag at sector " + num(tagSector) + " holds " +
            num(length) + " bytes, more than a size tag allows";
  } else if (last >= cardSectors) {
    f.absence = Absence::DoesNotFit;
    f.why = "the size tag at sector " + num(tagSector) + " holds " +
            num(length) + " bytes, which would end at sector " + num(last) +
            ", past the card's last sector " + num(cardSectors - 1u);
  } else {
    f.absence = Absence::None;
    f.firstSector = first;
    f.lastSector = last;
    f.sectors = layout::SectorsFor(length);
  }
  return f;
}

// A slot whose tag has one fixed place.
static Expected<SlotFinding> atFixedPlace(Slot slot, uint32_t cardSectors,
                                          uint64_t firstSector,
                                          const ReadSectors &read) {
  // A first sector of 0 has no sector for its tag.
  if (firstSector == 0 || firstSector >= cardSectors)
    return absent(slot, Absence::NotOnCard, firstSector,
                  "its first sector " + num(firstSector) +
                      " is not on this card");
  // The tag is the sector just before the image's first sector; firstSector of 0 was refused
  // above, so this cannot underflow.
  uint64_t tagSector = firstSector - 1;
  uint8_t sector[kSectorBytes];
  // A failed read is returned as a Problem and ends the whole search. A missing or bad tag is not
  // an error but a finding.
  if (Expected<Ok> p = read(tagSector, 1, sector); !p)
    return p.problem();
  std::optional<uint32_t> length = SizeTagLength(sector);
  if (!length)
    return absent(slot, Absence::NoTag, tagSector,
                  "no size tag at sector " + num(tagSector));
  return announced(slot, cardSectors, tagSector, *length);
}

// The signed value is used only to test that the card has room. The place itself comes from
// KernelFirstSector.
static Expected<SlotFinding> kernel(uint32_t cardSectors,
                                    const ReadSectors &read) {
  // Signed, so that a card too small for the kernel's area shows as such
  // instead of wrapping.
  int64_t first =
      int64_t{cardSectors} - 1074 - 8192 -
      (layout::IsHighCapacity(cardSectors) ? int64_t{layout::kHighCapacityShift}
                                           : 0);
  // On a card that is not high-capacity, 5000 sectors gives 5000 - 1074 - 8192 = -4266, so the
  // kernel is NotOnCard with tag sector 0.
  if (first < 1)
    return absent(Slot::Kernel, Absence::NotOnCard, 0,
                  "the card is too small for the kernel's place");
  return atFixedPlace(
      Slot::Kernel, cardSectors,
      static_cast<uint32_t>(layout::KernelFirstSector(cardSectors)), read);
}

// Every sector that could hold a boot loader's tag is read in one call, then scanned from the top
// down.
static Expected<SlotFinding> bootLoader(uint32_t cardSectors,
                                        const ReadSectors &read) {
  // An image of length L has its tag at top - L / 512: the highest place is
  // that of an image shorter than one sector.
  int64_t top =
      int64_t{cardSectors} - 3 -
      (layout::IsHighCapacity(cardSectors) ? int64_t{layout::kHighCapacityShift}
                                           : 0);
  if (top < 0)
    return absent(Slot::BootLoader, Absence::NotOnCard, 0,
                  "the card is too small for the boot loader's place");
  // On a 100000-sector card that is not high-capacity, top is 99997 and low is 90735, so 9263
  // sectors are read. On a 1000-sector card, low is clamped to 0 and only 998 sectors are read.
  int64_t low =
      std::max<int64_t>(0, top - (int64_t{kBootLoaderRoomSectors} - 1));
  uint32_t count = static_cast<uint32_t>(top - low + 1);
  std::vector<uint8_t> window(size_t{count} * kSectorBytes);
  if (Expected<Ok> p = read(static_cast<uint64_t>(low), count, window.data());
      !p)
    return p.problem();

  std::optional<SlotFinding> elsewhere;
  // Scanning downward makes the highest tag that matches its own place win.
  for (int64_t t = top; t >= low; --t) {
    const uint8_t *sector =
        window.data() + static_cast<size_t>(t - low) * kSectorBytes;
    std::optional<uint32_t> length = SizeTagLength(sector);
    if (!length)
      continue;
    // A tag counts only when the layout's size-tag sector for a boot loader of that length is
    // exactly t. Other tags are merely remembered.
    if (layout::SizeTagSector(layout::BootLoaderFirstSector(
            cardSectors, *length)) == static_cast<uint64_t>(t))
      return announced(Slot::BootLoader, cardSectors, static_cast<uint64_t>(t),
                       *length);
    // Only the first non-matching tag met, and so the highest, is kept for the message.
    if (!elsewhere) {
      // This is only for the message and may go negative. For example, with top 997 and length
      // 600000, 600000 / 512 = 1171, giving -174, "before the card's first sector".
      int64_t place = top - int64_t{*length / kSectorBytes};
      std::string where =
          place < 0 ? "before the card's first sector"
                    : "at sector " + num(static_cast<uint64_t>(place));
      elsewhere = absent(
          Slot::BootLoader, Absence::PointsElsewhere, static_cast<uint64_t>(t),
          "no size tag where its length puts it; the highest, "
          "at sector " +
              num(static_cast<uint64_t>(t)) + ", holds " + num(*length) +
              " bytes, whose size tag belongs " + where);
      // Keeps the tag's length, so the operator sees what it announced even though nothing was
      // found.
      elsewhere->length = *length;
    }
  }
  // A tag that points elsewhere is reported in preference to NoTag, which names top as the
  // expected place.
  if (elsewhere)
    return *elsewhere;
  return absent(Slot::BootLoader, Absence::NoTag, static_cast<uint64_t>(top),
                "no size tag in sectors " + num(static_cast<uint64_t>(low)) +
                    "-" + num(static_cast<uint64_t>(top)));
}

// Hashes the found image's data, and hands it to the sink, in pieces that
// keep the memory small whatever the image's size.
static Expected<Ok> digest(SlotFinding &f, const ReadSectors &read,
                           const ImageSink &sink, const FindTicker &tick) {
  // A piece of 2048 sectors is 1 MiB of buffer, whatever the image's length.
  constexpr uint32_t kPieceSectors = 2048;
  std::vector<uint8_t> piece(size_t{kPieceSectors} * kSectorBytes);
  Sha256Stream sha;
  uint64_t left = f.length;
  for (uint64_t s = f.firstSector; left > 0; s += kPieceSectors) {
    uint32_t count = static_cast<uint32_t>(
        std::min<uint64_t>(kPieceSectors, f.lastSector - s + 1));
    if (Expected<Ok> p = read(s, count, piece.data()); !p)
      return p.problem();
    // The last piece is cut to the remaining length, so the padding after the image's end is
    // neither hashed nor given to the sink. For example, a 1000-byte image spanning two sectors
    // reads 1024 bytes but uses 1000.
    size_t bytes = static_cast<size_t>(
        std::min<uint64_t>(left, uint64_t{count} * kSectorBytes));
    sha.Update(piece.data(), bytes);
    if (sink)
      if (Expected<Ok> p = sink(f.slot, piece.data(), bytes); !p)
        return p.problem();
    left -= bytes;
    // Called after each piece with the bytes done so far and the image's total.
    if (tick)
      tick(f.slot, f.length - left, f.length);
  }
  // The digest is set only after every piece was read and accepted by the sink.
  f.sha256 = sha.Finish();
  return Ok{};
}

Expected<std::vector<SlotFinding>> FindCardImages(uint32_t cardSectors,
                                                  const ReadSectors &read,
                                                  const FindOptions &options,
                                                  const ImageSink &sink,
                                                  const FindTicker &tick) {
  std::vector<SlotFinding> findings;
  for (Slot slot : layout::kRunOrder) {
    // The placeholder Problem is overwritten by each case of the switch.
    Expected<SlotFinding> f = Problem{};
    switch (slot) {
    case Slot::BootLoader:
      f = bootLoader(cardSectors, read);
      break;
    case Slot::Kernel:
      f = kernel(cardSectors, read);
      break;
    case Slot::RootFs:
      f = atFixedPlace(slot, cardSectors, options.rootFsSector, read);
      break;
    case Slot::NandBootLoader:
      f = atFixedPlace(slot, cardSectors, options.nandBootSector, read);
      break;
    }
    if (!f)
      return f.problem();
    // Only found slots are hashed, so the sink and ticker see data only for those. A failure here
    // discards the findings gathered so far.
    if (f->found())
      if (Expected<Ok> p = digest(*f, read, sink, tick); !p)
        return p.problem();
    findings.push_back(std::move(*f));
  }
  return findings;
}

} // namespace tavorin
