// The command line: what scripts type must reach the run unchanged, and
// every usage mistake must stop with exit status 2 before anything opens.

#include "commands/Options.h"

#include <gtest/gtest.h>

#include <initializer_list>

using namespace tavorin;
using layout::Slot;

namespace {

ParsedArguments parse(std::initializer_list<const char *> args) {
  std::vector<const char *> argv = {"tavorin"};
  argv.insert(argv.end(), args);
  return ParseArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, FuseCarriesEveryOption) {
  ParsedArguments p =
      parse({"fuse", "--card", "card.img", "--nand-boot-loader", "u-boot.bin",
             "--nand-sector", "3900000", "--kernel", "zImage", "--rootfs",
             "root.img", "--boot-loader", "movi.bin", "--yes", "--no-verify"});
  ASSERT_TRUE(p.request) << p.err;
  const Request &r = *p.request;
  EXPECT_EQ(r.command, Command::Fuse);
  EXPECT_EQ(r.card, "card.img");
  EXPECT_TRUE(r.yes);
  EXPECT_FALSE(r.verify);
  ASSERT_EQ(r.slots.size(), 4u);
  // Run order, whatever the order on the command line.
  EXPECT_EQ(r.slots[0].slot, Slot::BootLoader);
  EXPECT_EQ(r.slots[0].file, "movi.bin");
  EXPECT_EQ(r.slots[1].file, "zImage");
  EXPECT_EQ(r.slots[2].file, "root.img");
  EXPECT_EQ(r.slots[2].sectorText, "3600000");
  EXPECT_FALSE(r.slots[2].sectorGiven);
  EXPECT_EQ(r.slots[3].file, "u-boot.bin");
  EXPECT_EQ(r.slots[3].sectorText, "3900000");
  EXPECT_TRUE(r.slots[3].sectorGiven);
}

TEST(Options, DefaultsAreSafe) {
  ParsedArguments fuse = parse({"fuse", "--card", "c", "--kernel", "k"});
  ASSERT_TRUE(fuse.request) << fuse.err;
  EXPECT_FALSE(fuse.request->yes);
  EXPECT_TRUE(fuse.request->verify);

  ParsedArguments plan = parse({"plan", "--card", "c", "--rootfs", "r",
                                "--rootfs-sector", "-1", "--json"});
  ASSERT_TRUE(plan.request) << plan.err;
  EXPECT_TRUE(plan.request->json);
  // The sector text is passed on as typed, for the plan's strict reading.
  EXPECT_EQ(plan.request->slots[0].sectorText, "-1");
}

TEST(Options, UsageMistakesAreRefusedWithStatusTwo) {
  struct Case {
    const char *name;
    std::vector<const char *> args;
    const char *mustSay;
  } cases[] = {
      {"no command", {}, "subcommand"},
      {"unknown command", {"burn"}, ""},
      {"no card", {"fuse", "--kernel", "k"}, "--card"},
      {"no image", {"fuse", "--card", "c"}, "no image given"},
      {"image given twice",
       {"plan", "--card", "c", "--kernel", "a", "--kernel", "b"},
       "--kernel"},
      {"sector without its image",
       {"plan", "--card", "c", "--kernel", "k", "--rootfs-sector", "5"},
       "--rootfs"},
      {"nand sector without its image",
       {"plan", "--card", "c", "--kernel", "k", "--nand-sector", "5"},
       "--nand-boot-loader"},
      {"--yes is not a plan option",
       {"plan", "--card", "c", "--kernel", "k", "--yes"},
       "--yes"},
      {"one --card per card",
       {"fuse", "--card", "c", "d", "--kernel", "k"},
       "d"},
      {"unknown option", {"fuse", "--card", "c", "--kernal", "k"}, "--kernal"},
      {"option without value", {"fuse", "--card", "c", "--kernel"}, "--kernel"},
      {"--save with an empty name",
       {"inspect", "--card", "c", "--save", ""},
       "tavorin: --save '': an empty name is no directory; nothing read\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char *> argv = {"tavorin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ParsedArguments p =
        ParseArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_FALSE(p.request);
    EXPECT_EQ(p.exitCode, 2);
    EXPECT_FALSE(p.err.empty());
    EXPECT_NE(p.err.find(c.mustSay), std::string::npos) << p.err;
  }
}

TEST(Options, HelpAndVersionSucceed) {
  for (auto args : {std::vector<const char *>{"--help"},
                    std::vector<const char *>{"--version"},
                    std::vector<const char *>{"fuse", "--help"}}) {
    std::vector<const char *> argv = {"tavorin"};
    argv.insert(argv.end(), args.begin(), args.end());
    ParsedArguments p =
        ParseArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_FALSE(p.request);
    EXPECT_EQ(p.exitCode, 0) << p.err;
    EXPECT_FALSE(p.out.empty());
  }
}

} // namespace

namespace {

TEST(Options, StationNeedsNoCardAndIsSafeByDefault) {
  ParsedArguments p = parse({"station", "--kernel", "zImage"});
  ASSERT_TRUE(p.request) << p.err;
  const Request &r = *p.request;
  EXPECT_EQ(r.command, Command::Station);
  EXPECT_TRUE(r.cards.empty());
  EXPECT_EQ(r.listen, "127.0.0.1:8080");
  EXPECT_FALSE(r.tokenGiven);
  EXPECT_EQ(r.db, "station.sqlite");
  EXPECT_FALSE(r.autoFuse);

  p = parse({"station",
             "--rootfs",
             "r.img",
             "--rootfs-sector",
             "40000",
             "--watch",
             "/srv/a/*.img",
             "--card",
             "/dev/sdb",
             "--watch",
             "/srv/b/*.img",
             "--card",
             "/dev/sdc",
             "--listen",
             "0.0.0.0:9000",
             "--token",
             "0123456789abcdef",
             "--db",
             "bench.sqlite",
             "--auto"});
  ASSERT_TRUE(p.request) << p.err;
  EXPECT_EQ(p.request->watch,
            (std::vector<std::string>{"/srv/a/*.img", "/srv/b/*.img"}));
  EXPECT_EQ(p.request->cards,
            (std::vector<std::string>{"/dev/sdb", "/dev/sdc"}));
  EXPECT_EQ(p.request->listen, "0.0.0.0:9000");
  EXPECT_TRUE(p.request->tokenGiven);
  EXPECT_EQ(p.request->token, "0123456789abcdef");
  EXPECT_EQ(p.request->db, "bench.sqlite");
  EXPECT_TRUE(p.request->autoFuse);
  EXPECT_EQ(p.request->slots[0].sectorText, "40000");

  // Nothing to fuse is refused here as for fuse.
  p = parse({"station", "--listen", "127.0.0.1:0"});
  EXPECT_FALSE(p.request);
  EXPECT_EQ(p.exitCode, 2);
}

} // namespace
