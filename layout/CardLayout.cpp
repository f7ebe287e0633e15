//===- CardLayout.cpp - Where every boot image lands on the card ---------===//

#include "layout/CardLayout.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace layout {

const char *SlotName(Slot slot) {
  switch (slot) {
  case Slot::BootLoader:
    return "boot-loader";
  case Slot::Kernel:
    return "kernel";
  case Slot::RootFs:
    return "rootfs";
  case Slot::NandBootLoader:
    return "nand-boot-loader";
  }
  return "?";
}

SizeTag MakeSizeTag(uint32_t length) {
  SizeTag tag{};
  tag[508] = static_cast<uint8_t>(length);
  tag[509] = static_cast<uint8_t>(length >> 8);
  tag[510] = static_cast<uint8_t>(length >> 16);
  tag[511] = static_cast<uint8_t>(length >> 24);
  return tag;
}

std::optional<uint32_t> SizeTagLength(const uint8_t *sector) {
  for (uint32_t i = 0; i < kSectorBytes - 4; ++i)
    if (sector[i] != 0)
      return std::nullopt;
  uint32_t length = static_cast<uint32_t>(sector[508]) |
                    static_cast<uint32_t>(sector[509]) << 8 |
                    static_cast<uint32_t>(sector[510]) << 16 |
                    static_cast<uint32_t>(sector[511]) << 24;
  if (length == 0)
    return std::nullopt;
  return length;
}

std::optional<size_t> FirstDifferingByte(const uint8_t *a, const uint8_t *b,
                                         size_t bytes) {
  // memcmp finds the equal stretches fast; the byte loop runs once.
  constexpr size_t kStride = 4096;
  for (size_t at = 0; at < bytes; at += kStride) {
    size_t n = std::min(kStride, bytes - at);
    if (std::memcmp(a + at, b + at, n) == 0)
      continue;
    for (size_t i = at; i < at + n; ++i)
      if (a[i] != b[i])
        return i;
  }
  return std::nullopt;
}

std::optional<size_t> FirstDifferingSector(const uint8_t *a, const uint8_t *b,
                                           size_t sectors) {
  std::optional<size_t> byte = FirstDifferingByte(a, b, sectors * kSectorBytes);
  if (!byte)
    return std::nullopt;
  return *byte / kSectorBytes;
}

int32_t EndRelativeFirstSector(Slot slot, uint32_t totalSectors,
                               uint32_t length) {
  return slot == Slot::BootLoader ? BootLoaderFirstSector(totalSectors, length)
                                  : KernelFirstSector(totalSectors);
}

std::optional<uint32_t> ParseStrictSector(const std::string &text) {
  if (text.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Stop before 64 bits can wrap; leading zeros never get here.
    if (value > UINT32_MAX)
      return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Extent ExtentOf(int32_t firstSector, uint32_t length) {
  Extent e;
  e.firstSector = static_cast<uint32_t>(firstSector);
  e.tagSector = SizeTagSector(firstSector);
  uint32_t sectors = SectorsFor(length);
  // An empty image still has its tag; its data range is then empty and the
  // extent ends at the tag.
  e.lastSector = sectors == 0 ? e.tagSector : e.firstSector + sectors - 1;
  return e;
}

PlacementCheck CheckPlacement(int32_t firstSector, uint64_t fileLength,
                              uint32_t totalSectors,
                              const std::vector<Extent> &earlier) {
  if (fileLength > kMaxImageBytes)
    return {PlacementProblem::TooLarge, 0};
  Extent e = ExtentOf(firstSector, static_cast<uint32_t>(fileLength));
  // A first sector of 0 wraps the tag to the top of the 32-bit range, so
  // the tag lying above the data is itself the sign of a misplacement.
  if (e.tagSector >= totalSectors || e.lastSector >= totalSectors ||
      e.tagSector > e.firstSector)
    return {PlacementProblem::BeyondCardEnd, 0};
  for (size_t i = 0; i < earlier.size(); ++i) {
    const Extent &o = earlier[i];
    if (e.tagSector <= o.lastSector && o.tagSector <= e.lastSector)
      return {PlacementProblem::Overlaps, i};
  }
  return {};
}

} // namespace layout
