// Finding the images on cards held in memory: fused through the layout on both
// sides of the high-capacity line, blank, with only some slots, and with tags
// that announce images which cannot be there.

#include "image/BoardChecks.h"
#include "image/CardImages.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <map>

using namespace tavorin;
using layout::Slot;

namespace {

/// A sparse card: sectors never written read as zeros.
class MemoryCard {
public:
  // The card starts with nothing stored; sectors is its reported size.
  explicit MemoryCard(uint32_t sectors) : sectors_(sectors) {}

  uint32_t sectors() const { return sectors_; }

  // Splits data into 512-byte sectors from `sector` on. Each sector is zeroed first, so a short
  // last piece reads back padded: 1000 bytes fill sector s and 488 bytes of s+1, followed by 24
  // zeros. Writing a sector again replaces it whole.
  void put(uint64_t sector, const uint8_t *data, size_t bytes) {
    for (size_t at = 0; at < bytes; at += 512, ++sector) {
      std::array<uint8_t, 512> &s = data_[sector];
      s.fill(0);
      std::copy(data + at, data + std::min(bytes, at + 512), s.begin());
    }
  }

  /// What the fuser writes: the tag, then the image from `first`.
  void fuse(int32_t first, const std::vector<uint8_t> &image) {
    // The tag goes first and the image second, so an image that covers a tag sector overwrites it,
    // as on a real card.
    layout::SizeTag tag =
        layout::MakeSizeTag(static_cast<uint32_t>(image.size()));
    put(layout::SizeTagSector(first), tag.data(), tag.size());
    put(static_cast<uint32_t>(first), image.data(), image.size());
  }

  // The callback captures this, so the card must outlive it. Every call counts in reads, even
  // refused ones. first+count is computed in 64 bits, so a read near the end cannot wrap.
  ReadSectors reader() {
    return
        [this](uint64_t first, uint32_t count, uint8_t *into) -> Expected<Ok> {
          ++reads;
          if (first + count > sectors_)
            return Problem{"read past the card's end"};
          // A read fails as a whole if failAt lies anywhere in [first, first+count), whatever
          // sector the finder asked for first.
          if (failAt && first <= *failAt && *failAt < first + count)
            return Problem{"Input/output error"};
          for (uint32_t i = 0; i < count; ++i) {
            auto it = data_.find(first + i);
            uint8_t *to = into + size_t{i} * 512;
            // Sectors never written read as 512 zeros.
            if (it == data_.end())
              std::fill(to, to + 512, 0);
            else
              std::copy(it->second.begin(), it->second.end(), to);
          }
          return Ok{};
        };
  }

  // The sector whose read fails, to stand in for an I/O error; empty means every read succeeds.
  std::optional<uint64_t> failAt;
  int reads = 0;

private:
  uint32_t sectors_;
  // Only written sectors are stored, so a card of 7,700,000 sectors costs only the sectors that
  // tests fill.
  std::map<uint64_t, std::array<uint8_t, 512>> data_;
};

Sha256 shaOf(const std::vector<uint8_t> &bytes) {
  Sha256Stream sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.Finish();
}

// Failure is an EXPECT, so the test goes on. An empty list then makes the caller's size ASSERT
// fail with the error already printed.
std::vector<SlotFinding> findIn(MemoryCard &card,
                                const FindOptions &options = {}) {
  Expected<std::vector<SlotFinding>> f =
      FindCardImages(card.sectors(), card.reader(), options);
  EXPECT_TRUE(f) << f.error();
  return f ? *f : std::vector<SlotFinding>{};
}

// One card fused with all four slots, as the program would place them.
struct Fused {
  // Each slot's image bytes, kept to compare against digests and sink output.
  std::map<Slot, std::vector<uint8_t>> images;
  // The first sector each slot was fused at, as the finder must report it.
  std::map<Slot, int32_t> firsts;
};

// Typed slots go to their default sectors. The boot loader and kernel are placed from the card's
// size and the image's length, so the same image lands differently on different cards. The
// 1,000,001-byte rootfs ends in a one-byte sector.
Fused fuseAll(MemoryCard &card, uint32_t bootLoaderBytes) {
  Fused f;
  f.images[Slot::BootLoader] = fixtures::ImageBytes('B', bootLoaderBytes);
  f.images[Slot::Kernel] = fixtures::ImageBytes('K', 2'000'000);
  f.images[Slot::RootFs] = fixtures::ImageBytes('R', 1'000'001);
  f.images[Slot::NandBootLoader] = fixtures::ImageBytes('N', 200'000);
  for (auto &[slot, image] : f.images) {
    int32_t first =
        layout::IsTypedSlot(slot)
            ? (slot == Slot::RootFs ? layout::kDefaultRootFsSector
                                    : layout::kDefaultNandBootSector)
            : layout::EndRelativeFirstSector(
                  slot, card.sectors(), static_cast<uint32_t>(image.size()));
    f.firsts[slot] = first;
    card.fuse(first, image);
  }
  return f;
}

// A size tag is 508 zeros and a length that is not zero: every byte of the
// sector counts, each one set on its own.
TEST(CardImages, ASizeTagIsReadFromEveryByteOfItsSector) {
  // Bit 0 of one byte is flipped at a time. Any set byte in 0..507 must stop the sector from being
  // a tag. Bytes 508..511 hold the length lowest byte first: byte 509 gives 2000000 ^ 256.
  for (size_t byte = 0; byte < 512; ++byte) {
    SCOPED_TRACE(byte);
    layout::SizeTag tag = layout::MakeSizeTag(2000000);
    tag[byte] ^= 0x01;
    std::optional<uint32_t> length = SizeTagLength(tag.data());
    if (byte < 508) {
      EXPECT_FALSE(length) << "a set byte before the length is no tag";
    } else {
      ASSERT_TRUE(length);
      EXPECT_EQ(*length, 2000000u ^ (1u << (8 * (byte - 508))));
    }
  }
  EXPECT_FALSE(SizeTagLength(layout::MakeSizeTag(0).data()))
      << "a length of 0 announces nothing";
  // The largest 32-bit length is still a tag. value_or(0) makes a missing tag fail the comparison
  // instead of throwing.
  EXPECT_EQ(SizeTagLength(layout::MakeSizeTag(0xffffffffu).data()).value_or(0),
            0xffffffffu);
}

TEST(CardImages, FindsEverySlotOfAFusedCardOnBothSidesOfHighCapacity) {
  // Just below and above the line, and boot loaders of whole and of
  // partial sectors (their places differ by the partial sector).
  for (uint32_t sectors : {4'000'000u, 0x400000u, 0x400001u, 7'700'000u})
    for (uint32_t boot : {300'000u, 300'032u, 100u}) {
      SCOPED_TRACE(std::to_string(sectors) + " " + std::to_string(boot));
      MemoryCard card(sectors);
      Fused fused = fuseAll(card, boot);
      std::map<Slot, std::vector<uint8_t>> saved;
      // The sink gets each found image in pieces. Appending them per slot and comparing with the
      // fused bytes proves nothing is lost or repeated.
      Expected<std::vector<SlotFinding>> found = FindCardImages(
          sectors, card.reader(), FindOptions{},
          [&](Slot slot, const uint8_t *data, size_t bytes) -> Expected<Ok> {
            saved[slot].insert(saved[slot].end(), data, data + bytes);
            return Ok{};
          });
      ASSERT_TRUE(found) << found.error();
      ASSERT_EQ(found->size(), 4u);
      for (size_t i = 0; i < 4; ++i) {
        const SlotFinding &f = (*found)[i];
        // Findings come back in layout::kRunOrder, one per slot, even when a slot is empty.
        EXPECT_EQ(f.slot, layout::kRunOrder[i]);
        ASSERT_TRUE(f.found()) << layout::SlotName(f.slot) << ": " << f.why;
        const std::vector<uint8_t> &image = fused.images[f.slot];
        uint32_t length = static_cast<uint32_t>(image.size());
        int32_t first = fused.firsts[f.slot];
        EXPECT_EQ(f.length, length);
        EXPECT_EQ(f.tagSector, layout::SizeTagSector(first));
        EXPECT_EQ(f.firstSector, static_cast<uint32_t>(first));
        EXPECT_EQ(f.lastSector,
                  static_cast<uint32_t>(layout::LastSector(first, length)));
        EXPECT_EQ(f.sectors, layout::SectorsFor(length));
        EXPECT_EQ(f.sha256, shaOf(image));
        EXPECT_TRUE(saved[f.slot] == image) << layout::SlotName(f.slot);
      }
    }
}

TEST(CardImages, ABlankCardSaysWhereItLooked) {
  for (uint32_t sectors : {4'000'000u, 7'700'000u}) {
    MemoryCard card(sectors);
    std::vector<SlotFinding> f = findIn(card);
    ASSERT_EQ(f.size(), 4u);
    // High-capacity cards hold the end-counted images 1024 sectors lower. On 4,000,000 sectors,
    // top is 3999997, and the boot loader search covers the kBootLoaderRoomSectors ending there.
    uint32_t shift = layout::IsHighCapacity(sectors) ? 1024 : 0;
    uint32_t top = sectors - 3 - shift;
    uint32_t kernelTag =
        layout::SizeTagSector(layout::KernelFirstSector(sectors));
    EXPECT_EQ(f[0].absence, Absence::NoTag);
    EXPECT_EQ(f[0].why, "no size tag in sectors " +
                            std::to_string(top - (kBootLoaderRoomSectors - 1)) +
                            "-" + std::to_string(top));
    EXPECT_EQ(f[1].absence, Absence::NoTag);
    EXPECT_EQ(f[1].why, "no size tag at sector " + std::to_string(kernelTag));
    // Each typed slot is looked for at the single sector below its default first sector.
    EXPECT_EQ(f[2].why, "no size tag at sector 3599999");
    EXPECT_EQ(f[3].why, "no size tag at sector 3799999");
  }
}

TEST(CardImages, OnlySomeSlotsWritten) {
  MemoryCard card(4'000'000);
  std::vector<uint8_t> kernel = fixtures::ImageBytes('K', 123'457);
  std::vector<uint8_t> rootfs = fixtures::ImageBytes('R', 4096);
  card.fuse(layout::KernelFirstSector(card.sectors()), kernel);
  // The rootfs sits off its default place and is found only because options.rootFsSector points
  // there. Its 4096 bytes make 8 sectors.
  card.fuse(2'000'000, rootfs);
  FindOptions options;
  options.rootFsSector = 2'000'000;
  std::vector<SlotFinding> f = findIn(card, options);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_FALSE(f[0].found());
  EXPECT_TRUE(f[1].found());
  EXPECT_EQ(f[1].sha256, shaOf(kernel));
  EXPECT_TRUE(f[2].found());
  EXPECT_EQ(f[2].firstSector, 2'000'000u);
  EXPECT_EQ(f[2].sectors, 8u);
  EXPECT_EQ(f[3].absence, Absence::NoTag);
}

TEST(CardImages, TheHighestFittingBootLoaderTagWins) {
  // A smaller boot loader fused after a larger one leaves the larger one's
  // tag in place below it; the smaller one is what the card now holds.
  MemoryCard card(4'000'000);
  std::vector<uint8_t> large = fixtures::ImageBytes('L', 600'000);
  std::vector<uint8_t> small = fixtures::ImageBytes('S', 250'000);
  // The 600,000-byte loader lies lower on the card than the 250,000-byte one. So the small one's
  // image leaves the large one's tag standing below it, and the finder must pick the higher,
  // fitting tag.
  card.fuse(layout::BootLoaderFirstSector(card.sectors(), 600'000), large);
  card.fuse(layout::BootLoaderFirstSector(card.sectors(), 250'000), small);
  std::vector<SlotFinding> f = findIn(card);
  ASSERT_TRUE(f[0].found()) << f[0].why;
  EXPECT_EQ(f[0].length, 250'000u);
  EXPECT_EQ(f[0].sha256, shaOf(small));
}

TEST(CardImages, TagsThatCannotAnnounceAnImageHere) {
  const uint32_t sectors = 4'000'000;
  struct Case {
    const char *name;
    std::function<void(MemoryCard &)> write;
    FindOptions options;
    Slot slot;
    Absence absence;
    std::string why;
  };
  FindOptions nearEnd;
  nearEnd.rootFsSector = sectors - 10;
  FindOptions atZero;
  atZero.rootFsSector = 0;
  FindOptions pastEnd;
  pastEnd.nandBootSector = sectors;
  auto tagAt = [](uint64_t sector, uint32_t length) {
    return [sector, length](MemoryCard &card) {
      layout::SizeTag tag = layout::MakeSizeTag(length);
      card.put(sector, tag.data(), tag.size());
    };
  };
  // Fused for a card 5 sectors smaller: every place is 5 sectors low.
  uint32_t wrongCard = sectors - 5;
  // This is a tag written for a card 5 sectors smaller. Its length puts its tag 5 sectors higher
  // on this card, which the message names as bootTag + 5.
  uint32_t bootTag =
      layout::SizeTagSector(layout::BootLoaderFirstSector(wrongCard, 300'000));
  // The rootfs near-end case puts its tag at 3999989, so the image starts at 3999990. 5121 bytes
  // make 11 sectors, ending at 4000000, one past the last sector.
  const Case cases[] = {
      {"boot loader fused for another capacity",
       tagAt(bootTag, 300'000),
       {},
       Slot::BootLoader,
       Absence::PointsElsewhere,
       "no size tag where its length puts it; the highest, at sector " +
           std::to_string(bootTag) +
           ", holds 300000 bytes, whose size tag belongs at sector " +
           std::to_string(bootTag + 5)},
      {"boot loader tag longer than the card",
       tagAt(sectors - 3, 0xFFFFFE00u),
       {},
       Slot::BootLoader,
       Absence::PointsElsewhere,
       "no size tag where its length puts it; the highest, at sector " +
           std::to_string(sectors - 3) +
           ", holds 4294966784 bytes, whose size tag belongs before the "
           "card's first sector"},
      {"rootfs running past the card's end", tagAt(sectors - 11, 10 * 512 + 1),
       nearEnd, Slot::RootFs, Absence::DoesNotFit,
       "the size tag at sector 3999989 holds 5121 bytes, which would end at "
       "sector 4000000, past the card's last sector 3999999"},
      {"rootfs with a length no tag may hold",
       tagAt(layout::kDefaultRootFsSector - 1, 0xFFFFFFFFu),
       {},
       Slot::RootFs,
       Absence::DoesNotFit,
       "the size tag at sector 3599999 holds 4294967295 bytes, more than a "
       "size tag allows"},
      {"rootfs at sector 0", [](MemoryCard &) {}, atZero, Slot::RootFs,
       Absence::NotOnCard, "its first sector 0 is not on this card"},
      {"nand boot loader past the card", [](MemoryCard &) {}, pastEnd,
       Slot::NandBootLoader, Absence::NotOnCard,
       "its first sector 4000000 is not on this card"},
      {"data where the kernel's tag belongs",
       [](MemoryCard &card) {
         // 512 bytes of image data in the kernel's tag sector have non-zero bytes before the
         // length, so they read as no tag, not as a bad one.
         std::vector<uint8_t> data = fixtures::ImageBytes('X', 512);
         card.put(layout::SizeTagSector(layout::KernelFirstSector(4'000'000)),
                  data.data(), data.size());
       },
       {},
       Slot::Kernel,
       Absence::NoTag,
       "no size tag at sector 3990733"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCard card(sectors);
    c.write(card);
    std::vector<SlotFinding> f = findIn(card, c.options);
    ASSERT_EQ(f.size(), 4u);
    // The slot's enum value is used as an index, which matches run order: boot loader, kernel,
    // rootfs, NAND boot loader.
    const SlotFinding &finding = f[static_cast<size_t>(c.slot)];
    EXPECT_EQ(finding.absence, c.absence);
    EXPECT_EQ(finding.why, c.why);
  }
}

// On 3000 sectors the boot loader search is clipped to sectors 0-2997, and the kernel's place does
// not fit at all. The default rootfs sector lies past the end.
TEST(CardImages, ACardTooSmallForTheEndRelativeSlots) {
  MemoryCard card(3000);
  std::vector<SlotFinding> f = findIn(card);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].absence, Absence::NoTag); // searched down to sector 0
  EXPECT_EQ(f[0].why, "no size tag in sectors 0-2997");
  EXPECT_EQ(f[1].absence, Absence::NotOnCard);
  EXPECT_EQ(f[1].why, "the card is too small for the kernel's place");
  EXPECT_EQ(f[2].absence, Absence::NotOnCard);
}

TEST(CardImages, AFailedReadOrARefusingSinkStopsIt) {
  MemoryCard card(4'000'000);
  Fused fused = fuseAll(card, 300'000);
  // This fails a sector inside the kernel image. The whole search then fails with the reader's
  // text, with no partial findings.
  card.failAt = static_cast<uint32_t>(fused.firsts[Slot::Kernel]) + 100;
  Expected<std::vector<SlotFinding>> f =
      FindCardImages(card.sectors(), card.reader(), {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "Input/output error");

  card.failAt.reset();
  // A sink that refuses ends the search, and its message is returned unchanged.
  f = FindCardImages(card.sectors(), card.reader(), {},
                     [](Slot, const uint8_t *, size_t) -> Expected<Ok> {
                       return Problem{"disk full"};
                     });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "disk full");
}

} // namespace
