//===- CardLayout.h - Where every boot image lands on the card -----------===//
//
// The card layout is read by the Veltrane board's boot code, not by us, so
// every rule here is a format: the end-relative placement of the boot loader
// and the kernel, the typed placement of the root file system and the NAND
// boot loader, and the one-sector size tag in front of each image.
//
// These are pure functions with no platform dependency. The dialog and the
// command-line fuser both place images through them and nothing else, so the
// two can never disagree about a sector.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_LAYOUT_CARDLAYOUT_H
#define TAVORIN_LAYOUT_CARDLAYOUT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace layout {

/// A sector is 512 bytes, always; the sector size a device reports is never
/// consulted, because the board's boot code counts in 512-byte sectors.
constexpr uint32_t kSectorBytes = 512;

/// Cards of more than this many sectors are "high capacity": both
/// end-relative images sit 1024 sectors lower on them.
constexpr uint32_t kHighCapacitySectors = 0x400000;
constexpr uint32_t kHighCapacityShift = 1024;

/// The start sectors offered for the two typed slots, by the dialog and the
/// command line alike.
constexpr int32_t kDefaultRootFsSector = 3600000;
constexpr int32_t kDefaultNandBootSector = 3800000;

/// The largest image whose whole sectors still count in 32 bits
/// (4 GiB - 512 bytes). One byte more and its sector count, and the length
/// in its size tag, no longer fit the format.
constexpr uint64_t kMaxImageBytes = 0xFFFFFE00ull;

/// The four image slots, in the order a run handles them.
enum class Slot { BootLoader, Kernel, RootFs, NandBootLoader };
constexpr std::array<Slot, 4> kRunOrder = {Slot::BootLoader, Slot::Kernel,
                                           Slot::RootFs, Slot::NandBootLoader};

/// "boot-loader", "kernel", "rootfs", "nand-boot-loader".
const char *SlotName(Slot slot);

/// True for the two slots whose first sector the operator types.
constexpr bool IsTypedSlot(Slot slot) {
  return slot == Slot::RootFs || slot == Slot::NandBootLoader;
}

/// Strict and unsigned: a card of exactly 0x400000 sectors is not one.
constexpr bool IsHighCapacity(uint32_t totalSectors) {
  return totalSectors > kHighCapacitySectors;
}

/// W: the sectors an image of `length` bytes fills, a final partial sector
/// counted whole.
constexpr uint32_t SectorsFor(uint32_t length) {
  return length / kSectorBytes + (length % kSectorBytes != 0 ? 1u : 0u);
}

// Start-sector arithmetic is 32-bit and wraps; it is done unsigned here so
// that the wrap is defined behaviour.

/// Boot loader: counted back from the card's end by the image's whole
/// sectors only (a final partial sector does not move it down).
constexpr int32_t BootLoaderFirstSector(uint32_t totalSectors,
                                        uint32_t length) {
  uint32_t first = totalSectors - 2u - length / kSectorBytes;
  if (IsHighCapacity(totalSectors))
    first -= kHighCapacityShift;
  return static_cast<int32_t>(first);
}

/// Kernel: the lowest sector of an 8192-sector area that ends below the
/// 1074 sectors kept for the boot loader at the card's end.
constexpr int32_t KernelFirstSector(uint32_t totalSectors) {
  uint32_t first = totalSectors - 1074u;
  if (IsHighCapacity(totalSectors))
    first -= kHighCapacityShift;
  first -= 8192u;
  return static_cast<int32_t>(first);
}

/// The size tag sits in the sector just before the image; the writer takes
/// the number as unsigned, so a first sector of 0 puts it at 4294967295.
constexpr uint32_t SizeTagSector(int32_t firstSector) {
  return static_cast<uint32_t>(firstSector) - 1u;
}

/// The last sector the image's data occupies (first + W - 1), as shown.
constexpr int32_t LastSector(int32_t firstSector, uint32_t length) {
  return static_cast<int32_t>(static_cast<uint32_t>(firstSector) +
                              SectorsFor(length) - 1u);
}

/// One whole sector: zeros, then `length` least significant byte first in
/// bytes 508 to 511, where the board's boot code reads it.
using SizeTag = std::array<uint8_t, kSectorBytes>;
SizeTag MakeSizeTag(uint32_t length);

/// The length in a size tag, or none when the sector is not one: a tag is
/// zeros up to its last four bytes, which hold a non-zero length (fusing
/// refuses empty images, so a zero sector is never a tag).
std::optional<uint32_t> SizeTagLength(const uint8_t *sector);

/// The first byte at which `a` and `b` differ, among their first `bytes`.
std::optional<size_t> FirstDifferingByte(const uint8_t *a, const uint8_t *b,
                                         size_t bytes);

/// The index of the first of `sectors` whole sectors in which `a` and `b`
/// differ: where a read-back stops trusting the card.
std::optional<size_t> FirstDifferingSector(const uint8_t *a, const uint8_t *b,
                                           size_t sectors);

/// The image's first sector on a card of `totalSectors`, for the two
/// end-relative slots. Typed slots take the number the operator gave.
int32_t EndRelativeFirstSector(Slot slot, uint32_t totalSectors,
                               uint32_t length);

/// A typed start sector read strictly: decimal digits only (leading zeros
/// allowed, never octal), no sign, no white space, no trailing text, at most
/// 4294967295. Empty when invalid.
std::optional<uint32_t> ParseStrictSector(const std::string &text);

/// The sectors one image occupies on the card, its size tag included, as
/// 64-bit numbers so that a range reaching past 2^32 cannot wrap.
struct Extent {
  uint64_t tagSector = 0; // first sector of the extent
  uint64_t firstSector = 0;
  uint64_t lastSector = 0; // inclusive
};

/// The extent of an image of `length` bytes whose first sector is `first`
/// as the writer will receive it (the size tag at first - 1, wrapped).
Extent ExtentOf(int32_t firstSector, uint32_t length);

/// Why a placement cannot be written.
enum class PlacementProblem {
  None,
  TooLarge,      // the length does not fit the size tag
  BeyondCardEnd, // the size tag or data lies past the card's last sector
  Overlaps,      // it shares a sector with an earlier image or size tag
};

struct PlacementCheck {
  PlacementProblem problem = PlacementProblem::None;
  size_t overlapsIndex = 0; // index into `earlier` when problem == Overlaps
};

/// Checks, before a single sector is written, that an image of
/// `fileLength` bytes at `firstSector` lies on a card of `totalSectors`
/// and shares no sector with `earlier` images of the same run.
PlacementCheck CheckPlacement(int32_t firstSector, uint64_t fileLength,
                              uint32_t totalSectors,
                              const std::vector<Extent> &earlier);

} // namespace layout

#endif // TAVORIN_LAYOUT_CARDLAYOUT_H
