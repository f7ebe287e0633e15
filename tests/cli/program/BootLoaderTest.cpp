// Boot loaders of every length fuse writes, on cards of both kinds: inspect
// finds each one that fuse writes without a warning, and the warnings name
// the sectors of the card at hand.

#include "Fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using fixtures::Outcome;
using fixtures::RunTavorin;
using nlohmann::json;

TEST(BootLoader, InspectFindsEveryBootLoaderFuseWritesWithoutAWarning) {
  struct Case {
    uint64_t length;
    bool found; // and written without a warning about its place
  } cases[] = {
      {8192, true},
      {2u << 20, true}, // its size tag lies 4096 sectors below the top
      {(2u << 20) + 512, true},
      {4742144, true},  // the most whole sectors above the kernel's place
      {4742656, false}, // onto the kernel's first sector: warned
  };
  fixtures::TempDir dir;
  for (uint32_t cardSectors : {4'000'000u, 7'700'000u})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(cardSectors) + " " +
                   std::to_string(c.length));
      fixtures::WriteFile(dir / "u-boot.bin",
                          fixtures::ImageBytes('b', c.length));
      std::string card = dir / "card.img";
      fixtures::MakeCard(card, cardSectors);
      Outcome plan = RunTavorin(dir, {"plan", "--json", "--card", card,
                                      "--boot-loader", "u-boot.bin"});
      ASSERT_EQ(plan.exit, 0) << plan.err;
      json planned = json::parse(plan.out)["cards"][0]["slots"][0];
      Outcome fuse = RunTavorin(dir, {"fuse", "--yes", "--card", card,
                                      "--boot-loader", "u-boot.bin"});
      ASSERT_EQ(fuse.exit, 0) << fuse.err;
      EXPECT_EQ(fuse.err.find("kernel's first sector") == std::string::npos,
                c.found)
          << fuse.err;
      Outcome inspect = RunTavorin(dir, {"inspect", "--json", "--card", card});
      ASSERT_EQ(inspect.exit, 0) << inspect.err;
      json found = json::parse(inspect.out)["cards"][0]["slots"][0];
      EXPECT_EQ(found["found"], c.found) << found.dump();
      if (c.found) {
        EXPECT_EQ(found["size_tag"], planned["size_tag"]);
        EXPECT_EQ(found["first"], planned["first"]);
        EXPECT_EQ(found["last"], planned["last"]);
        EXPECT_EQ(found["bytes"], c.length);
      }
    }
}

// Each card's own sectors: on a high-capacity card the boot ROM's window
// and the boot loader's last sector are 1024 sectors lower.
TEST(BootLoader, WarningsNameTheSectorsOfEachCard) {
  fixtures::TempDir dir;
  fixtures::WriteFile(dir / "u-boot.bin", fixtures::ImageBytes('b', 300000));
  struct Case {
    uint32_t card;
    const char *names;
  } cases[] = {
      {4'000'000, "lands on sector 3999998, one past the 16 sectors the boot "
                  "ROM reads as its first stage (3999982-3999997)"},
      {7'700'000, "lands on sector 7698974, one past the 16 sectors the boot "
                  "ROM reads as its first stage (7698958-7698973)"},
  };
  for (const Case &c : cases) {
    std::string card = dir / ("card-" + std::to_string(c.card));
    fixtures::MakeCard(card, c.card);
    Outcome plan = RunTavorin(
        dir, {"plan", "--card", card, "--boot-loader", "u-boot.bin"});
    EXPECT_EQ(plan.exit, 0);
    EXPECT_NE(plan.err.find(c.names), std::string::npos) << plan.err;
    EXPECT_EQ(plan.err.find("second-to-last"), std::string::npos) << plan.err;
  }
  // Two cards of different sizes: each warning names its card.
  Outcome both =
      RunTavorin(dir, {"plan", "--card", dir / "card-4000000", "--card",
                       dir / "card-7700000", "--boot-loader", "u-boot.bin"});
  EXPECT_EQ(both.exit, 0) << both.err;
  EXPECT_NE(both.err.find("warning: " + (dir / "card-4000000") +
                          ": boot-loader (u-boot.bin): "),
            std::string::npos)
      << both.err;
  EXPECT_NE(both.err.find("warning: " + (dir / "card-7700000") +
                          ": boot-loader (u-boot.bin): "),
            std::string::npos)
      << both.err;
}

} // namespace
