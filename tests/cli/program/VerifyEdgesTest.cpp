// The verify compares every byte the write put on the card: each byte of a
// size tag, and the zeros after an image's last byte to the end of its last
// sector, for a plain image (read again) and a compressed one (its digests).
// One byte of the card reads back wrong through the system-call table.

#include "Fixtures.h"
#include "InProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using fixtures::Outcome;

namespace {

// The kernel on a card of 4000000 sectors: its tag at 3990733, its 2000000
// bytes from 3990734, the last 128 of them in sector 3994640.
constexpr uint64_t kTag = 3990733;
constexpr uint64_t kLast = 3994640;
constexpr uint64_t kLastBytes = 2000000 % 512;

class VerifyEdges : public ::testing::Test {
protected:
  void SetUp() override {
    card_ = std::filesystem::canonical(dir_.path()).string() + "/card.img";
    fixtures::MakeCard(card_, 4000000);
    fixtures::WriteFile(dir_ / "zImage", fixtures::ImageBytes('k', 2000000));
    ASSERT_EQ(
        std::system(("gzip -nk " + fixtures::Quote(dir_ / "zImage")).c_str()),
        0);
  }

  Outcome run(const std::vector<std::string> &args) {
    return fixtures::RunInProcess(dir_.path(), args);
  }

  fixtures::TempDir dir_;
  std::string card_;
};

TEST_F(VerifyEdges, EveryByteWrittenIsComparedAfterTheWrite) {
  struct Case {
    const char *name;
    uint64_t byte; // on the card
    std::string mustSay;
  } cases[] = {
      {"tag, first byte", kTag * 512, "sector 3990733 on CARD, the size tag"},
      {"tag, byte 507", kTag * 512 + 507,
       "sector 3990733 on CARD, the size tag"},
      {"tag, byte 508", kTag * 512 + 508,
       "sector 3990733 on CARD, the size tag"},
      {"tag, last byte", kTag * 512 + 511,
       "sector 3990733 on CARD, the size tag"},
      {"image, last byte", kLast * 512 + kLastBytes - 1,
       "sector 3994640 on CARD (kernel (FILE), its sector 3906) differs"},
      {"padding, first byte", kLast * 512 + kLastBytes,
       "sector 3994640 on CARD (kernel (FILE), its sector 3906) differs"},
      {"padding, last byte", kLast * 512 + 511,
       "sector 3994640 on CARD (kernel (FILE), its sector 3906) differs"},
  };
  for (const char *file : {"zImage", "zImage.gz"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      fixtures::MakeCard(card_, 4000000);
      fixtures::FileFaults faults(card_);
      faults.corruptReads(c.byte);
      Outcome r = run({"fuse", "--yes", "--card", card_, "--kernel", file});
      EXPECT_EQ(r.exit, 1) << r.err;
      std::string say = c.mustSay;
      say.replace(say.find("CARD"), 4, card_);
      if (say.find("FILE") != std::string::npos)
        say.replace(say.find("FILE"), 4, file);
      EXPECT_NE(r.err.find("verify failed: " + say), std::string::npos)
          << r.err;
      EXPECT_EQ(r.out.find("verified"), std::string::npos) << r.out;
    }
  }
}

// On its own, verify says what a differing tag holds: not a size tag at
// all while any byte before the length is set, another length otherwise.
TEST_F(VerifyEdges, ATagThatDiffersIsNamedForWhatItHolds) {
  ASSERT_EQ(run({"fuse", "--yes", "--card", card_, "--kernel", "zImage"}).exit,
            0);
  struct Case {
    uint64_t byte; // within the tag
    std::string mustSay;
  } cases[] = {
      {0, "is not a size tag"},
      {506, "is not a size tag"},
      {507, "is not a size tag"},
      // 2000000 is 0x001e8480: each byte of it flipped by 0x5a.
      {508, "holds " + std::to_string(2000000 ^ 0x5a) +
                " bytes, not the image's 2000000"},
      {511, "holds " + std::to_string(2000000 ^ (0x5a << 24)) +
                " bytes, not the image's 2000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.byte);
    fixtures::FileFaults faults(card_);
    faults.corruptReads(kTag * 512 + c.byte);
    Outcome r = run({"verify", "--card", card_, "--kernel", "zImage"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("sector 3990733 on " + card_ +
                         ", the size tag of kernel (zImage), " + c.mustSay),
              std::string::npos)
        << r.err;
  }
}

} // namespace
