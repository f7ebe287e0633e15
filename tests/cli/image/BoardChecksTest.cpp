// The board's own limits: warnings for a boot loader of partial sectors or
// too long to leave the kernel its place, and a kernel longer than the area
// the boot loader loads, checked against the layout's arithmetic so that
// the wording, and the sectors it names on each card, stay true.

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
      {2u << 20, std::nullopt, {}},
      {4742144, std::nullopt, {}}, // the most whole sectors above the kernel
      {4742655, std::nullopt, {Slot::BootLoader}}, // its partial sector only
      {4742656, std::nullopt, {Slot::BootLoader}}, // onto the kernel's first
      {4742657, std::nullopt, {Slot::BootLoader, Slot::BootLoader}},
  };
  for (const Case &c : cases)
    for (uint32_t card : {4'000'000u, 7'700'000u}) {
      SCOPED_TRACE(card);
      std::vector<BoardWarning> w = BoardWarnings(card, c.boot, c.kernel);
      std::vector<Slot> slots;
      for (const BoardWarning &one : w)
        slots.push_back(one.slot);
      EXPECT_EQ(slots, c.warned);
    }
}

// The sectors named are those of the card at hand: high-capacity cards hold
// the end-counted images 1024 sectors lower.
TEST(BoardChecks, TheTextsNameThisCardsSectors) {
  struct Case {
    uint32_t card;
    std::string boot, big, kernel;
  } cases[] = {
      {4'000'000,
       "its length, 262244 bytes, is not a multiple of 512: its last sector "
       "lands on sector 3999998, one past the 16 sectors the boot ROM reads "
       "as its first stage (3999982-3999997), which then hold the 8 KiB "
       "ending 100 bytes before the image's end instead of its last 8 KiB",
       "it is 5000000 bytes, more than the 4742655 that fit above the "
       "kernel's place: it covers the kernel's first sector (3990734), so "
       "a kernel on the card is lost, and inspect does not search that far "
       "for a boot loader",
       "it is 5000000 bytes, longer than the 4 MiB the board's boot loader "
       "loads (8192 sectors, 3990734-3998925): the board would load only its "
       "first 4 MiB"},
      {7'700'000,
       "its length, 262244 bytes, is not a multiple of 512: its last sector "
       "lands on sector 7698974, one past the 16 sectors the boot ROM reads "
       "as its first stage (7698958-7698973), which then hold the 8 KiB "
       "ending 100 bytes before the image's end instead of its last 8 KiB",
       "it is 5000000 bytes, more than the 4742655 that fit above the "
       "kernel's place: it covers the kernel's first sector (7689710), so "
       "a kernel on the card is lost, and inspect does not search that far "
       "for a boot loader",
       "it is 5000000 bytes, longer than the 4 MiB the board's boot loader "
       "loads (8192 sectors, 7689710-7697901): the board would load only its "
       "first 4 MiB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.card);
    std::vector<BoardWarning> w = BoardWarnings(c.card, 262244, 5000000);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].message, c.boot);
    EXPECT_EQ(w[1].message, c.kernel);
    w = BoardWarnings(c.card, 5000000, std::nullopt);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].message, c.big);
    // The numbers, from the layout itself: the longest quiet boot loader's
    // size tag lies just above the kernel's first sector.
    int32_t kernelFirst = layout::KernelFirstSector(c.card);
    EXPECT_NE(c.big.find("(" + std::to_string(kernelFirst) + ")"),
              std::string::npos);
    EXPECT_EQ(layout::SizeTagSector(
                  layout::BootLoaderFirstSector(c.card, kBootLoaderRoomBytes)),
              static_cast<uint32_t>(kernelFirst) + 1);
    EXPECT_EQ(layout::SizeTagSector(layout::BootLoaderFirstSector(
                  c.card, kBootLoaderRoomBytes + 1)),
              static_cast<uint32_t>(kernelFirst));
  }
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
    std::vector<BoardWarning> w =
        BoardWarnings(4'000'000, c.length, std::nullopt);
    ASSERT_EQ(w.size(), 1u) << c.length;
    EXPECT_EQ(w[0].message,
              "its length, " + std::to_string(c.length) +
                  " bytes, is less than the 8 KiB of the 16 sectors the boot "
                  "ROM reads as its first stage (3999982-3999997): those "
                  "hold " +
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
      EXPECT_EQ(BoardWarnings(card, length, std::nullopt).empty(), whole);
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
