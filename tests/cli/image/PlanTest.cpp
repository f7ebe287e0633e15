// Plans: the places come from the card layout; what is checked here is the
// refusal of everything that must never reach the card, with a message that
// names the slot and the reason.

#include "image/Plan.h"

#include <gtest/gtest.h>

using namespace tavorin;
using layout::Slot;

namespace {

// A typed slot without `sector` takes the default, as the options do.
SlotRequest req(Slot slot, uint64_t bytes, const char *sector = nullptr) {
  // Every other field keeps its default; the file name is the slot's own name plus ".img", so a
  // message quoting the file also carries the slot's name.
  SlotRequest r;
  r.slot = slot;
  r.file = std::string(layout::SlotName(slot)) + ".img";
  r.bytes = bytes;
  // Kept apart from sectorText so that a refused default can be told from a typed sector: the
  // small-card case expects "default start sector 3600000" and the option to give instead.
  r.sectorGiven = sector != nullptr;
  // Slots that are not typed keep an empty sectorText, their places coming from the layout alone.
  if (layout::IsTypedSlot(slot))
    r.sectorText = sector ? sector : DefaultSectorText(slot);
  return r;
}

// Byte counts round up to whole sectors: 300000 bytes take 586 sectors, 2000000 take 3907,
// 10000000 take 19532 and 200000 take 391, as the rows below show.
std::vector<SlotRequest> referenceCardRequests() {
  // Given out of order on purpose: the plan is always in run order.
  return {req(Slot::NandBootLoader, 200000), req(Slot::RootFs, 10000000),
          req(Slot::Kernel, 2000000), req(Slot::BootLoader, 300000)};
}

// Each row's tag is the sector just before its first one. The boot loader and kernel are placed
// from the card's end and move with it: on 3900000 sectors the boot loader ends at 3899998, two
// before the end, while on the high-capacity 15000000 it ends 1026 before. The rootfs and NAND
// boot loader keep their default starts on both cards.
TEST(Plan, ReferenceCardInRunOrderOnBothSidesOfHighCapacity) {
  struct Row {
    Slot slot;
    uint32_t tag, first, last;
  };
  struct Case {
    uint32_t card;
    bool high;
    std::vector<Row> rows;
  } cases[] = {
      {3900000,
       false,
       {{Slot::BootLoader, 3899412, 3899413, 3899998},
        {Slot::Kernel, 3890733, 3890734, 3894640},
        {Slot::RootFs, 3599999, 3600000, 3619531},
        {Slot::NandBootLoader, 3799999, 3800000, 3800390}}},
      {15000000,
       true,
       {{Slot::BootLoader, 14998388, 14998389, 14998974},
        {Slot::Kernel, 14989709, 14989710, 14993616},
        {Slot::RootFs, 3599999, 3600000, 3619531},
        {Slot::NandBootLoader, 3799999, 3800000, 3800390}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.card);
    Expected<Plan> plan = BuildPlan(c.card, referenceCardRequests());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->highCapacity, c.high);
    ASSERT_EQ(plan->slots.size(), c.rows.size());
    // Slots are compared by index, so this also checks that the plan is in run order.
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(plan->slots[i].slot, c.rows[i].slot);
      EXPECT_EQ(plan->slots[i].sizeTag, c.rows[i].tag);
      EXPECT_EQ(plan->slots[i].first, c.rows[i].first);
      EXPECT_EQ(plan->slots[i].last, c.rows[i].last);
    }
  }
}

// The text names the image's first sector and its tag goes in the sector before. So on this
// 4000000-sector card "3999999" leaves the tag at 3999998 in range, but the two sectors of 1024
// bytes would be 3999999 and 4000000, past the end.
TEST(Plan, TypedSectorsAreReadStrictlyAndMustLieOnTheCard) {
  const uint32_t card = 4000000;
  struct Case {
    const char *text;
    const char *reason; // empty: accepted
  } cases[] = {
      {"1", ""},
      {"3600000", ""},
      {"0", "at least 1"},
      {"", "not a whole sector number"},
      {"-1", "not a whole sector number"},
      {"+5", "not a whole sector number"},
      {" 5", "not a whole sector number"},
      {"5 ", "not a whole sector number"},
      {"36OOOOO", "not a whole sector number"},
      {"0x100", "not a whole sector number"},
      {"00003600000", ""}, // leading zeros: still decimal
      {"0000", "at least 1"},
      {"4294967296", "beyond the card's end"},
      {"99000000000", "too large for any card"},
      {"12345678901234567890123", "too large for any card"},
      {"00004000000", "beyond the card's end"},
      {"4000000", "beyond the card's end"},
      {"4294967295", "beyond the card's end"},
      {"3999999", "run past the card's end"}, // tag fits, two sectors do not
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    SlotRequest r = req(Slot::RootFs, 1024, c.text);
    Expected<Plan> plan = BuildPlan(card, {r});
    // An empty reason's first character is the terminator, so this picks out the accepted cases.
    if (*c.reason == 0) {
      EXPECT_TRUE(plan) << plan.error();
      continue;
    }
    ASSERT_FALSE(plan);
    // Each refusal must name the slot as well as say why.
    EXPECT_NE(plan.error().find("rootfs"), std::string::npos) << plan.error();
    EXPECT_NE(plan.error().find(c.reason), std::string::npos) << plan.error();
  }
}

// In the case that runs into the kernel, 5000 bytes at 3890725 take ten sectors, 3890725-3890734,
// which reach the kernel's tag at 3890733 on a 3900000-sector card. Each overlap message must name
// both slots involved.
TEST(Plan, RefusesWhatCannotBeWritten) {
  struct Case {
    const char *name;
    uint32_t card;
    std::vector<SlotRequest> slots;
    const char *mustSay[2];
  } cases[] = {
      {"empty file", 3900000, {req(Slot::Kernel, 0)}, {"kernel", "empty"}},
      {"too large for the size tag",
       0xFFFFFFFFu,
       {req(Slot::RootFs, layout::kMaxImageBytes + 1, "1")},
       {"rootfs", "size tag holds at most"}},
      {"default sector beyond a small card",
       1000000,
       {req(Slot::RootFs, 512)},
       {"default start sector 3600000", "--rootfs-sector"}},
      {"card too small for the kernel's place",
       9266,
       {req(Slot::Kernel, 512)},
       {"kernel", "too small"}},
      {"card too small for the boot loader",
       500,
       {req(Slot::BootLoader, 300000)},
       {"boot-loader", "too small (500 sectors)"}},
      {"card of one sector",
       1,
       {req(Slot::Kernel, 512)},
       {"kernel", "too small (1 sector)"}},
      {"typed image runs into the kernel",
       3900000,
       {req(Slot::Kernel, 2000000), req(Slot::RootFs, 5000, "3890725")},
       {"rootfs", "overlap kernel"}},
      {"image sits on the next one's size tag",
       3900000,
       {req(Slot::RootFs, 1024, "3600000"),
        req(Slot::NandBootLoader, 512, "3600002")},
       {"nand-boot-loader", "overlap rootfs"}},
      {"two typed slots at one sector",
       3900000,
       {req(Slot::RootFs, 512, "100"), req(Slot::NandBootLoader, 512, "100")},
       {"nand-boot-loader", "overlap rootfs"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Expected<Plan> plan = BuildPlan(c.card, c.slots);
    ASSERT_FALSE(plan);
    // Both words must appear, anywhere in the message.
    for (const char *word : c.mustSay)
      EXPECT_NE(plan.error().find(word), std::string::npos) << plan.error();
  }
}

TEST(Plan, AdjacentImagesAreNotAnOverlap) {
  // rootfs at 100 fills 100-101; the next tag may take 102.
  Expected<Plan> plan =
      BuildPlan(3900000, {req(Slot::RootFs, 1024, "100"),
                          req(Slot::NandBootLoader, 1, "103")});
  ASSERT_TRUE(plan) << plan.error();
  // The one byte takes a single sector, so tag and image fill 102-103, right after the rootfs ends
  // at 101.
  EXPECT_EQ(plan->slots[1].sizeTag, 102u);
  EXPECT_EQ(plan->slots[1].last, 103u);
}

} // namespace

namespace {

// Every name shown to a person goes through one escaping: nothing in it
// reaches the terminal as a control, and every byte can be told back.
TEST(PrintablePath, ControlsAndBytesThatAreNotTextAreShownEscaped) {
  struct Case {
    const char *name;
    std::string in;
    std::string shown;
  } cases[] = {
      {"plain and UTF-8 text stays", "card \xc3\xa9t\xc3\xa9.img",
       "card \xc3\xa9t\xc3\xa9.img"},
      {"C0 controls and DEL", "a\nb\tc\rd\x01\x7f", "a\\nb\\tc\\rd\\x01\\x7f"},
      {"ESC, as in a sequence that repaints", "\x1b[2Jcard", "\\x1b[2Jcard"},
      {"C1 CSI encoded as UTF-8",
       "\xc2\x9b"
       "31m",
       "\\u{009b}31m"},
      {"C1 NEL",
       "a\xc2\x85"
       "b",
       "a\\u{0085}b"},
      {"a lone C1 byte is not UTF-8",
       "a\x9b"
       "b",
       "a\\x9bb"},
      {"invalid and cut-short UTF-8", "\xff\xfe\xc3", "\\xff\\xfe\\xc3"},
      {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80",
       "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"right-to-left override",
       "gpj.\xe2\x80\xae"
       "exe",
       "gpj.\\u{202e}exe"},
      {"isolates and line separators", "\xe2\x81\xa6x\xe2\x80\xa8",
       "\\u{2066}x\\u{2028}"},
      {"a backslash is doubled", "a\\x41", "a\\\\x41"},
      {"a NUL byte", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavorin::PrintablePath(c.in), c.shown);
  }
}

} // namespace
