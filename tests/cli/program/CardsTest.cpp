// Several cards in one run of the built program, on sparse card image files
// of different sizes (so that the end-counted images land differently on
// each): every card byte-exact, one refusal writing nothing on any, one card
// failing mid-write while the others finish and verify.

#include "Fixtures.h"
#include "InProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using fixtures::Outcome;

constexpr uint64_t kRootFsSector = 2000;
// 64, 80 and 96 MiB.
const uint64_t kCardSectors[3] = {131072, 163840, 196608};
const char *const kCards[3] = {"a.img", "b.img", "c.img"};

class Cards : public ::testing::Test {
protected:
  void SetUp() override {
    fixtures::WriteFile(dir_ / "u-boot.bin", fixtures::ImageBytes('b', 200000));
    fixtures::WriteFile(dir_ / "zImage", fixtures::ImageBytes('k', 1500000));
    // Three chunks and a partial sector: the writes of several chunks are
    // in flight on every card at once.
    fixtures::WriteFile(dir_ / "root.img", fixtures::ImageBytes('r', 9000123));
    for (size_t i = 0; i < 3; ++i) {
      fixtures::MakeCard(dir_ / kCards[i], kCardSectors[i]);
      // What one card alone gets: the cards of the run must equal it.
      fixtures::MakeCard(dir_ / (std::string("alone-") + kCards[i]),
                         kCardSectors[i]);
    }
  }

  std::vector<std::string> images() const {
    return {"--boot-loader",   "u-boot.bin",
            "--kernel",        "zImage",
            "--rootfs",        "root.img",
            "--rootfs-sector", std::to_string(kRootFsSector)};
  }

  // The built program; with `failing`, in this process with that card's
  // write of failingByte() failing for want of room.
  Outcome run(std::vector<std::string> args,
              const std::vector<std::string> &cards,
              const std::string &failing = "") {
    for (const std::string &c : cards) {
      args.push_back("--card");
      args.push_back(c);
    }
    for (const std::string &a : images())
      args.push_back(a);
    if (failing.empty())
      return fixtures::RunTavorin(dir_, args);
    fixtures::FileFaults faults(std::filesystem::canonical(dir_ / failing));
    faults.failWritesAt(failingByte(), ENOSPC);
    return fixtures::RunInProcess(dir_.path(), args);
  }

  // The cards are sparse: one never written holds no data at all.
  bool blank(const std::string &card) {
    int fd = ::open((dir_ / card).c_str(), O_RDONLY);
    off_t data = ::lseek(fd, 0, SEEK_DATA);
    ::close(fd);
    return data < 0;
  }

  std::vector<uint8_t> whole(const std::string &card) {
    return fixtures::ReadBytes(dir_ / card, 0,
                               std::filesystem::file_size(dir_ / card));
  }

  void expectAsAlone(size_t i) {
    std::string alone = std::string("alone-") + kCards[i];
    Outcome r = run({"fuse", "--yes", "--no-verify"}, {alone});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(whole(kCards[i]) == whole(alone))
        << kCards[i] << " differs from the same card written alone";
  }

  // The first sector of the root file system's chunk that is made to fail.
  static uint64_t failingByte() { return kRootFsSector * 512 + (5u << 20); }

  fixtures::TempDir dir_;
};

TEST_F(Cards, EveryCardIsWrittenByteExactAndVerified) {
  Outcome r = run({"fuse", "--yes"}, {kCards[0], kCards[1], kCards[2]});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("summary: 3 of 3 cards written and verified, 0 failed\n"
                       "  a.img: written and verified\n"
                       "  b.img: written and verified\n"
                       "  c.img: written and verified\n"),
            std::string::npos)
      << r.out;
  // Each card's own plan is shown: the kernel lands at another sector on each.
  for (const char *card : kCards)
    EXPECT_NE(r.out.find(std::string("card ") + card + ":"), std::string::npos)
        << r.out;
  for (size_t i = 0; i < 3; ++i)
    expectAsAlone(i);

  Outcome verified = run({"verify"}, {kCards[0], kCards[1], kCards[2]});
  EXPECT_EQ(verified.exit, 0) << verified.err;
  for (const char *card : kCards)
    EXPECT_NE(verified.out.find(
                  std::string("equal: every size tag and image reads back "
                              "equal from ") +
                  card + "\n"),
              std::string::npos)
        << verified.out;

  Outcome plan = run({"plan", "--json"}, {kCards[0], kCards[2]});
  ASSERT_EQ(plan.exit, 0) << plan.err;
  nlohmann::json parsed = nlohmann::json::parse(plan.out);
  ASSERT_EQ(parsed["cards"].size(), 2u);
  EXPECT_EQ(parsed["cards"][1]["card"]["path"], "c.img");
  EXPECT_NE(parsed["cards"][0]["slots"][1]["first"],
            parsed["cards"][1]["slots"][1]["first"])
      << "the kernel is counted from each card's own end";

  Outcome inspected = fixtures::RunTavorin(
      dir_, {"inspect", "--json", "--card", kCards[0], "--card", kCards[1]});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(nlohmann::json::parse(inspected.out)["cards"].size(), 2u);
}

// One refusal refuses the run: nothing is written on any card, and the
// message names the card.
TEST_F(Cards, OneRefusedCardRefusesTheRunAndWritesNothing) {
  fixtures::MakeCard(dir_ / "tiny.img", 2048); // 1 MiB: the kernel does not fit
  ASSERT_EQ(::symlink("b.img", (dir_ / "b-again.img").c_str()), 0);
  struct Case {
    const char *name;
    std::vector<std::string> cards;
    std::string mustSay;
  } cases[] = {
      {"the same card twice",
       {"a.img", "b.img", "a.img"},
       "a.img: the same card as a.img; give each card once"},
      {"the same card by another path",
       {"a.img", "b.img", "b-again.img"},
       "b-again.img: the same card as b.img; give each card once"},
      {"a card too small", {"a.img", "tiny.img", "c.img"}, "tiny.img: "},
      {"a card that does not exist",
       {"a.img", "b.img", "gone.img"},
       "gone.img: no such card image"},
      {"an image is one of the cards",
       {"a.img", "root.img"},
       "rootfs (root.img): this file is the card itself (root.img)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run({"fuse", "--yes"}, c.cards);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("tavorin: " + c.mustSay), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char *card : kCards)
      EXPECT_TRUE(blank(card)) << card << " was written";
  }
}

// A card that fails mid-write is reported with what it holds; the others
// finish, verify and say so; the run fails.
TEST_F(Cards, ACardThatFailsMidWriteLeavesTheOthersToFinish) {
  Outcome r =
      run({"fuse", "--yes"}, {kCards[0], kCards[1], kCards[2]}, "b.img");
  EXPECT_EQ(r.exit, 1) << r.err;
  // The write of the chunk that covers the failing byte fails whole.
  const std::string failure = "writing rootfs (root.img) at sector " +
                              std::to_string(kRootFsSector + 8192) +
                              " on b.img failed: No space left on device";
  EXPECT_NE(
      r.err.find("tavorin: " + failure + "; written before the failure: "),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("rootfs: size tag " + std::to_string(kRootFsSector - 1) +
                       " and 8192 of 17579 sectors from " +
                       std::to_string(kRootFsSector)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("summary: 2 of 3 cards written and verified, 1 failed\n"
                       "  a.img: written and verified\n"
                       "  b.img: failed: " +
                       failure),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  c.img: written and verified\n"), std::string::npos)
      << r.out;
  expectAsAlone(0);
  expectAsAlone(2);
}

// One card's write-back fails under writes that returned: that card is
// reported with the sectors, the others finish as if alone, and the
// summary counts them right, with or without the verify.
TEST_F(Cards, ACardWhoseWriteBackFailsLeavesTheOthersToFinish) {
  struct Case {
    size_t card;
    uint64_t byte; // of the card, whose page fails
    int error;
    bool atStart;
  } cases[] = {
      {1, kRootFsSector * 512 + 3, EIO, true},
      {2, kRootFsSector * 512 + 2 * 65536 + 3, ENOSPC, false},
      {0, kRootFsSector * 512 + 40 * 65536, EIO, false},
  };
  for (const Case &c : cases)
    for (bool verify : {true, false}) {
      SCOPED_TRACE(std::string(kCards[c.card]) + ", byte " +
                   std::to_string(c.byte) + (verify ? "" : ", --no-verify"));
      SetUp();
      std::vector<std::string> args = {"fuse", "--yes"};
      if (!verify)
        args.push_back("--no-verify");
      for (const char *card : kCards)
        args.insert(args.end(), {"--card", card});
      for (const std::string &a : images())
        args.push_back(a);
      fixtures::FileFaults faults(
          std::filesystem::canonical(dir_ / kCards[c.card]));
      faults.failWriteBack(c.byte, c.error, c.atStart);
      Outcome r = fixtures::RunInProcess(dir_.path(), args, std::nullopt,
                                         "chunk=64K,sync-every=128K");
      EXPECT_EQ(r.exit, 1) << r.err;
      const std::string done = verify ? "written and verified"
                                      : "written, not verified (--no-verify)";
      EXPECT_NE(r.out.find("summary: 2 of 3 cards " + done + ", 1 failed\n"),
                std::string::npos)
          << r.out;
      const std::string failed =
          std::string("  ") + kCards[c.card] + ": failed: ";
      EXPECT_TRUE(
          r.out.find(failed + "writing back sector") != std::string::npos ||
          r.out.find(failed + "syncing " + kCards[c.card]) != std::string::npos)
          << r.out;
      EXPECT_NE(r.err.find(std::strerror(c.error)), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("verify failed"), std::string::npos) << r.err;
      for (size_t i = 0; i < 3; ++i) {
        if (i == c.card)
          continue;
        EXPECT_NE(
            r.out.find(std::string("  ") + kCards[i] + ": " + done + "\n"),
            std::string::npos)
            << r.out;
        expectAsAlone(i);
      }
    }
}

TEST_F(Cards, JsonGivesEachCardsOutcome) {
  Outcome r = run({"fuse", "--yes", "--json"},
                  {kCards[0], kCards[1], kCards[2]}, "c.img");
  EXPECT_EQ(r.exit, 1) << r.err;
  nlohmann::json parsed =
      nlohmann::json::parse(r.out); // nothing else on stdout
  EXPECT_EQ(parsed["done"], false);
  ASSERT_EQ(parsed["cards"].size(), 3u);
  EXPECT_EQ(parsed["cards"][0]["card"]["path"], "a.img");
  EXPECT_EQ(parsed["cards"][0]["outcome"], "verified");
  EXPECT_EQ(parsed["cards"][1]["outcome"], "verified");
  EXPECT_EQ(parsed["cards"][2]["outcome"], "failed");
  EXPECT_NE(
      parsed["cards"][2]["message"].get<std::string>().find("on c.img failed"),
      std::string::npos);
  EXPECT_NE(parsed["cards"][2]["written"]["text"].get<std::string>().find(
                "written before the failure"),
            std::string::npos);

  Outcome unverified =
      run({"fuse", "--yes", "--json", "--no-verify"}, {kCards[0]});
  EXPECT_EQ(unverified.exit, 0) << unverified.err;
  nlohmann::json one = nlohmann::json::parse(unverified.out);
  EXPECT_EQ(one["done"], true);
  ASSERT_EQ(one["cards"].size(), 1u);
  EXPECT_EQ(one["cards"][0]["outcome"], "written");
}

} // namespace
