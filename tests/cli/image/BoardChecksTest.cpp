// The board's own limits: warnings for a boot loader of partial sectors and
// a kernel longer than the area the boot loader loads, checked against the
// layout's arithmetic so that the wording stays true.

#include "image/BoardChecks.h"

#include <gtest/gtest.h>

using namespace tavorin;
using layout::Slot;

namespace {

TEST(BoardChecks, WarnsOnlyBeyondTheBoardsLimits) {
  struct Case {
    std::optional<uint64_t> boot, kernel;
    std::vector<Slot> warned;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {262144, 4194304, {}}, // whole sectors; exactly 4 MiB
      {262145, std::nullopt, {Slot::BootLoader}},
      {std::nullopt, 4194305, {Slot::Kernel}},
      {511, 8000000, {Slot::BootLoader, Slot::Kernel}},
      {8192, std::nullopt, {}},                 // exactly the ROM's 16 sectors
      {7680, std::nullopt, {Slot::BootLoader}}, // whole sectors, but fewer
  };
  for (const Case &c : cases) {
    std::vector<BoardWarning> w = BoardWarnings(c.boot, c.kernel);
    std::vector<Slot> slots;
    for (const BoardWarning &one : w)
      slots.push_back(one.slot);
    EXPECT_EQ(slots, c.warned);
  }
}

TEST(BoardChecks, TheTexts) {
  std::vector<BoardWarning> w = BoardWarnings(262244, 5000000);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].message,
            "its length, 262244 bytes, is not a multiple of 512: its last "
            "sector lands on the card's second-to-last sector, and the boot "
            "ROM, which reads the 16 sectors ending 3 sectors before the "
            "card's end, gets the 8 KiB ending 100 bytes before the image's "
            "end instead of its last 8 KiB");
  EXPECT_EQ(w[1].message,
            "it is 5000000 bytes, longer than the 4 MiB (8192 sectors) the "
            "board's boot loader loads: the board would load only its first "
            "4 MiB");
}

// A boot loader shorter than the ROM's 8 KiB: one warning, saying what the
// ROM's window holds instead, never "its last 8 KiB" of an image without them.
TEST(BoardChecks, ABootLoaderShorterThanTheRomReads) {
  struct Case {
    uint64_t length;
    const char *tail;
  } cases[] = {
      {7680,
       "512 bytes from below the image (its size tag and what lies there) "
       "and then the whole image"},
      {5000,
       "3584 bytes from below the image (its size tag and what lies there) "
       "and then only the image's first 4608 bytes"},
      {1, "8192 bytes from below the image (its size tag and what lies there) "
          "and then none of the image"},
  };
  for (const Case &c : cases) {
    std::vector<BoardWarning> w = BoardWarnings(c.length, std::nullopt);
    ASSERT_EQ(w.size(), 1u) << c.length;
    EXPECT_EQ(
        w[0].message,
        "its length, " + std::to_string(c.length) +
            " bytes, is less than the 8 KiB the boot ROM reads from the 16 "
            "sectors ending 3 sectors before the card's end: those hold " +
            c.tail);
  }
}

// The warning's claim, in the layout's own numbers: the boot ROM's 16
// sectors end 3 sectors before the card's end (1027 on high-capacity
// cards), and only a boot loader of whole sectors ends there.
TEST(BoardChecks, TheBootRomWindowHoldsTheLast8KiBOnlyForWholeSectors) {
  for (uint32_t card : {4'000'000u, 7'700'000u})
    for (uint32_t length : {262144u, 262145u, 262655u}) {
      SCOPED_TRACE(std::to_string(card) + " " + std::to_string(length));
      uint32_t end = card - (layout::IsHighCapacity(card) ? 1024u : 0u);
      uint32_t romLast = end - 3, romFirst = romLast - kFirstStageSectors + 1;
      int32_t first = layout::BootLoaderFirstSector(card, length);
      uint32_t last = static_cast<uint32_t>(layout::LastSector(first, length));
      // Image byte offset that the ROM's first sector holds.
      uint64_t romStartByte =
          uint64_t{romFirst - static_cast<uint32_t>(first)} * 512;
      bool whole = length % 512 == 0;
      EXPECT_EQ(last, whole ? end - 3 : end - 2);
      EXPECT_EQ(romStartByte + 8192, uint64_t{length} - length % 512);
      EXPECT_EQ(BoardWarnings(length, std::nullopt).empty(), whole);
    }
  // Shorter than 16 sectors: the window starts below the image, by the
  // bytes the short warning names.
  for (uint32_t card : {4'000'000u, 7'700'000u})
    for (uint32_t length : {1u, 5000u, 7680u}) {
      SCOPED_TRACE(std::to_string(card) + " " + std::to_string(length));
      uint32_t end = card - (layout::IsHighCapacity(card) ? 1024u : 0u);
      uint32_t romFirst = end - 3 - kFirstStageSectors + 1;
      uint32_t first =
          static_cast<uint32_t>(layout::BootLoaderFirstSector(card, length));
      EXPECT_EQ(uint64_t{first - romFirst} * 512,
                8192u - (length - length % 512));
    }
}

} // namespace
