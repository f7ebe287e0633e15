// The placement rules, the size tag and the typed-sector readers. These are
// the format the board's boot code reads, so the figures of the reference
// card are checked sector for sector.

#include "layout/CardLayout.h"

#include <gtest/gtest.h>

#include <vector>

using namespace layout;

namespace {

struct PlacementCase {
  uint32_t total;
  Slot slot;
  uint32_t length;
  int32_t tag, first, last;
};

// Boot loader 300000 bytes, kernel 2000000, root fs 10000000 at 3600000,
// NAND boot loader 200000 at 3800000, on a normal and a high-capacity card.
const PlacementCase kReferenceCard[] = {
    {3900000, Slot::BootLoader, 300000, 3899412, 3899413, 3899998},
    {3900000, Slot::Kernel, 2000000, 3890733, 3890734, 3894640},
    {15000000, Slot::BootLoader, 300000, 14998388, 14998389, 14998974},
    {15000000, Slot::Kernel, 2000000, 14989709, 14989710, 14993616},
    // Whole-sector and partial-sector boot loaders start alike.
    {3900000, Slot::BootLoader, 262144, 3899485, 3899486, 3899997},
    {3900000, Slot::BootLoader, 262145, 3899485, 3899486, 3899998},
    // The high-capacity boundary is strict.
    {4194304, Slot::BootLoader, 262144, 4193789, 4193790, 4194301},
    {4194304, Slot::Kernel, 262144, 4185037, 4185038, 4185549},
    {4194305, Slot::BootLoader, 262144, 4192766, 4192767, 4193278},
    {4194305, Slot::Kernel, 262144, 4184014, 4184015, 4184526},
};

TEST(CardLayout, EndRelativeSlotsLandWhereTheBoardLooks) {
  for (const PlacementCase &c : kReferenceCard) {
    SCOPED_TRACE(std::string(SlotName(c.slot)) + " on " +
                 std::to_string(c.total));
    int32_t first = EndRelativeFirstSector(c.slot, c.total, c.length);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(SizeTagSector(first), static_cast<uint32_t>(c.tag));
    EXPECT_EQ(LastSector(first, c.length), c.last);
  }
}

TEST(CardLayout, TypedSlotsKeepTheirSector) {
  EXPECT_EQ(SizeTagSector(3600000), 3599999u);
  EXPECT_EQ(LastSector(3600000, 10000000), 3619531);
  EXPECT_EQ(LastSector(3800000, 200000), 3800390);
  // A start of 0 wraps the tag to the top of the 32-bit range.
  EXPECT_EQ(SizeTagSector(0), 4294967295u);
}

TEST(CardLayout, SectorCountAndSizeTag) {
  EXPECT_EQ(SectorsFor(0), 0u);
  EXPECT_EQ(SectorsFor(1024), 2u);
  EXPECT_EQ(SectorsFor(1025), 3u);
  EXPECT_EQ(SectorsFor(0xFFFFFE00u), 0x7FFFFFu);

  struct {
    uint32_t length;
    uint8_t b[4];
  } tags[] = {
      {300000, {0xE0, 0x93, 0x04, 0x00}},
      {1024, {0x00, 0x04, 0x00, 0x00}},
      {1025, {0x01, 0x04, 0x00, 0x00}},
      {0xFFFFFE00u, {0x00, 0xFE, 0xFF, 0xFF}},
  };
  for (auto &t : tags) {
    SizeTag tag = MakeSizeTag(t.length);
    EXPECT_EQ(tag[508], t.b[0]);
    EXPECT_EQ(tag[509], t.b[1]);
    EXPECT_EQ(tag[510], t.b[2]);
    EXPECT_EQ(tag[511], t.b[3]);
    for (size_t i = 0; i < 508; ++i)
      ASSERT_EQ(tag[i], 0) << "byte " << i;
  }
}

TEST(CardLayout, StrictReaderRefusesAnythingButDigits) {
  EXPECT_EQ(ParseStrictSector("3600000"), 3600000u);
  EXPECT_EQ(ParseStrictSector("4294967295"), 4294967295u);
  EXPECT_EQ(ParseStrictSector("00003600000"), 3600000u);
  EXPECT_EQ(ParseStrictSector("0000000000000000000000004294967295"),
            4294967295u);
  for (const char *bad :
       {"", " 1", "1 ", "+1", "-1", "1x", "0x10", "4294967296", "99999999999",
        "99999999999999999999999"})
    EXPECT_FALSE(ParseStrictSector(bad).has_value()) << bad;
}

TEST(CardLayout, PlacementChecks) {
  const uint32_t total = 3900000;
  std::vector<Extent> none;
  EXPECT_EQ(CheckPlacement(3600000, 10000000, total, none).problem,
            PlacementProblem::None);
  // Tag wraps to 4294967295 for a start of 0; negative starts likewise.
  EXPECT_EQ(CheckPlacement(0, 512, total, none).problem,
            PlacementProblem::BeyondCardEnd);
  EXPECT_EQ(CheckPlacement(-5, 512, total, none).problem,
            PlacementProblem::BeyondCardEnd);
  // The last sector is total - 1: an image ending there fits, one more not.
  EXPECT_EQ(
      CheckPlacement(static_cast<int32_t>(total - 1), 512, total, none).problem,
      PlacementProblem::None);
  EXPECT_EQ(
      CheckPlacement(static_cast<int32_t>(total - 1), 513, total, none).problem,
      PlacementProblem::BeyondCardEnd);
  // A card too small for the kernel's rule.
  EXPECT_EQ(CheckPlacement(KernelFirstSector(9266), 512, 9266, none).problem,
            PlacementProblem::BeyondCardEnd);
  EXPECT_EQ(CheckPlacement(100, kMaxImageBytes + 1, total, none).problem,
            PlacementProblem::TooLarge);
  EXPECT_EQ(CheckPlacement(100, kMaxImageBytes, 0xFFFFFFFFu, none).problem,
            PlacementProblem::None);

  // Overlap with an earlier image or its tag, both ends.
  std::vector<Extent> earlier = {
      ExtentOf(1000, 1024)}; // tag 999, data 1000-1001
  EXPECT_EQ(CheckPlacement(1003, 512, total, earlier).problem,
            PlacementProblem::None); // tag 1002 is free
  EXPECT_EQ(CheckPlacement(1002, 512, total, earlier).problem,
            PlacementProblem::Overlaps); // its tag on 1001
  EXPECT_EQ(CheckPlacement(990, 512 * 9, total, earlier).problem,
            PlacementProblem::None); // data 990-998 stops short of tag 999
  EXPECT_EQ(CheckPlacement(990, 512 * 10, total, earlier).problem,
            PlacementProblem::Overlaps); // data reaches 999, the tag
  PlacementCheck c =
      CheckPlacement(1001, 512, total, {ExtentOf(50, 1), ExtentOf(1000, 1024)});
  EXPECT_EQ(c.problem, PlacementProblem::Overlaps);
  EXPECT_EQ(c.overlapsIndex, 1u);
}

// A tag reads back as the length it was made with; a sector that is not a
// tag (data before its last four bytes, or a length of 0) reads as none.
TEST(CardLayout, SizeTagsReadBackAsTheirLength) {
  for (uint32_t length : {1u, 300000u, 0xFFFFFE00u, 0xFFFFFFFFu}) {
    SizeTag tag = MakeSizeTag(length);
    EXPECT_EQ(SizeTagLength(tag.data()), length);
  }
  SizeTag zero = MakeSizeTag(0);
  EXPECT_FALSE(SizeTagLength(zero.data()));
  for (size_t at : {size_t{0}, size_t{507}}) {
    SizeTag dirty = MakeSizeTag(1024);
    dirty[at] = 1;
    EXPECT_FALSE(SizeTagLength(dirty.data())) << "byte " << at;
  }
}

TEST(CardLayout, TheFirstDifferingSectorCountsWholeSectors) {
  std::vector<uint8_t> a(20 * kSectorBytes);
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = static_cast<uint8_t>(i * 7 + i / kSectorBytes);
  std::vector<uint8_t> b = a;
  EXPECT_FALSE(FirstDifferingSector(a.data(), b.data(), 20));
  b[19 * kSectorBytes] ^= 1;
  EXPECT_EQ(FirstDifferingSector(a.data(), b.data(), 20), 19u);
  EXPECT_FALSE(FirstDifferingSector(a.data(), b.data(), 19))
      << "only the sectors asked for are compared";
  b[9 * kSectorBytes - 1] ^= 1; // the last byte of sector 8
  EXPECT_EQ(FirstDifferingSector(a.data(), b.data(), 20), 8u);
  EXPECT_EQ(FirstDifferingByte(a.data(), b.data(), a.size()),
            9 * kSectorBytes - 1);
}

} // namespace
