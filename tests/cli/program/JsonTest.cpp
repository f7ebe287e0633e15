// The --json documents as a script reads them: one document per command,
// the same shape for one card or many, the card always an object, what a
// fuse wrote per slot with its digest, and a refusal as JSON too.

#include "image/ChunkDigests.h"
#include "Fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using fixtures::Outcome;
using fixtures::RunTavorin;
using nlohmann::json;

// Hashes the whole buffer in one Update and gives the digest as hex text, the same form that fuse
// and inspect print in each slot's sha256 field.
std::string sha256Of(const std::vector<uint8_t> &bytes) {
  tavorin::Sha256Stream s;
  s.Update(bytes.data(), bytes.size());
  return tavorin::HexOf(s.Finish());
}

// Each test gets its own temporary directory holding a 100000-byte kernel image and two blank
// cards of 40000 and 50000 sectors.
class Json : public ::testing::Test {
protected:
  void SetUp() override {
    kernel_ = fixtures::ImageBytes('k', 100000);
    fixtures::WriteFile(dir_ / "zImage", kernel_);
    fixtures::MakeCard(dir_ / "a.img", 40000);
    fixtures::MakeCard(dir_ / "b.img", 50000);
  }
  // A wrong exit code is only an EXPECT, so stdout is still parsed and the document's fields are
  // still checked.
  json run(std::vector<std::string> args, int exit) {
    Outcome r = RunTavorin(dir_, args);
    EXPECT_EQ(r.exit, exit) << r.err;
    return json::parse(r.out); // throws unless stdout is one document
  }

  fixtures::TempDir dir_;
  std::vector<uint8_t> kernel_;
};

TEST_F(Json, OneDocumentOfTheSameShapeForOneCardOrMany) {
  struct Case {
    const char *command;
    std::vector<std::string> args;
  } cases[] = {
      {"plan", {"--kernel", "zImage"}},
      {"fuse", {"--yes", "--kernel", "zImage"}},
      {"verify", {"--kernel", "zImage"}},
      {"inspect", {}},
  };
  // The same four commands run once with one card and once with two; the checks below expect the
  // same shape either way, with one cards entry for each card given.
  for (const std::vector<std::string> &cards :
       {std::vector<std::string>{"a.img"},
        std::vector<std::string>{"a.img", "b.img"}})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.command) + " on " +
                   std::to_string(cards.size()));
      std::vector<std::string> args = {c.command, "--json"};
      for (const std::string &card : cards) {
        args.push_back("--card");
        args.push_back(card);
      }
      args.insert(args.end(), c.args.begin(), c.args.end());
      json j = run(args, 0);
      EXPECT_EQ(j["format_version"], 1);
      EXPECT_EQ(j["command"], c.command);
      // A failed ASSERT here ends the whole test rather than this case, so the loop below never
      // indexes past the cards that were reported.
      ASSERT_EQ(j["cards"].size(), cards.size()) << j.dump();
      for (size_t i = 0; i < cards.size(); ++i) {
        const json &card = j["cards"][i]["card"];
        ASSERT_TRUE(card.is_object()) << j.dump();
        EXPECT_EQ(card["path"], cards[i]);
        EXPECT_TRUE(card["sectors"].is_number());
        EXPECT_TRUE(j["cards"][i]["slots"].is_array());
      }
    }
}

TEST_F(Json, FuseSaysPerSlotWhatWasWrittenWhereWithItsDigest) {
  json j = run(
      {"fuse", "--json", "--yes", "--card", "a.img", "--kernel", "zImage"}, 0);
  EXPECT_EQ(j["done"], true);
  const json &card = j["cards"][0];
  EXPECT_EQ(card["outcome"], "verified");
  EXPECT_EQ(card["written"]["everything"], true);
  EXPECT_EQ(card["written"]["anything"], true);
  EXPECT_TRUE(card["warnings"].is_array());
  const json &slot = card["slots"][0];
  EXPECT_EQ(slot["slot"], "kernel");
  // The size tag sector sits just before the slot's first sector: a slot starting at 2048 has its
  // tag at 2047.
  EXPECT_EQ(slot["size_tag"], slot["first"].get<int>() - 1);
  EXPECT_EQ(slot["written"]["size_tag"], "yes");
  // Sectors are rounded up: 100000 bytes give (100000 + 511) / 512 = 196 sectors, the last one
  // partly filled.
  EXPECT_EQ(slot["written"]["sectors"], (kernel_.size() + 511) / 512);
  EXPECT_EQ(slot["verify"], "equal");
  EXPECT_EQ(slot["sha256"], sha256Of(kernel_));
  // The same digest as inspect finds on the card.
  json found = run({"inspect", "--json", "--card", "a.img"}, 0);
  // The kernel is inspect's second slot but fuse's first, since fuse lists only the kernel slot it
  // was given.
  EXPECT_EQ(found["cards"][0]["slots"][1]["sha256"], slot["sha256"]);
}

TEST_F(Json, ARefusalIsJsonOnStdoutToo) {
  struct Case {
    std::vector<std::string> args;
    const char *mustSay;
  } cases[] = {
      {{"fuse", "--json", "--yes", "--card", "a.img", "--kernel", "missing"},
       "missing"},
      {{"fuse", "--json", "--card", "a.img", "--kernel", "zImage"}, "--yes"},
      {{"plan", "--json", "--card", "none.img", "--kernel", "zImage"},
       "none.img"},
      {{"inspect", "--json", "--card", "a.img", "--rootfs-sector", "x"},
       "--rootfs-sector"},
      {{"verify", "--json", "--card", "a.img", "--kernal", "zImage"},
       "--kernel"},
  };
  // Every case exits 2, yet stdout still holds one document with refused set and an empty cards
  // array; mustSay checks that the message names the file or option at fault, so the misspelled
  // --kernal is answered with --kernel.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.mustSay);
    json j = run(c.args, 2);
    EXPECT_EQ(j["format_version"], 1);
    EXPECT_EQ(j["command"], c.args[0]);
    EXPECT_EQ(j["refused"], true);
    EXPECT_NE(j["message"].get<std::string>().find(c.mustSay),
              std::string::npos)
        << j.dump();
    EXPECT_EQ(j["cards"], json::array());
  }
}

// A typed slot whose place is off the card has no size tag sector.
TEST_F(Json, InspectGivesNoSizeTagForASlotOffTheCard) {
  // No slot options are given, yet inspect still lists the rootfs slot at index 2; its place is
  // off this card, so its size_tag is null rather than a sector number.
  json j = run({"inspect", "--json", "--card", "a.img"}, 0);
  const json &rootfs = j["cards"][0]["slots"][2];
  EXPECT_EQ(rootfs["reason"], "not on card");
  EXPECT_TRUE(rootfs["size_tag"].is_null()) << rootfs.dump();
}

} // namespace
