// The command line: what scripts type must reach the run unchanged, and
// every usage mistake must stop with exit status 2 before anything opens.

#include "commands/Options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>

using namespace tavorin;
using layout::Slot;

namespace {

// Prepends the program name as argv[0], because ParseArguments takes the argc/argv pair that main
// receives. The pointers are string literals, so they outlive the call.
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
  // This is ASSERT rather than EXPECT because the next line dereferences the request. Streaming
  // err prints the parser's own reason when the parse fails.
  ASSERT_TRUE(p.request) << p.err;
  const Request &r = *p.request;
  EXPECT_EQ(r.command, Command::Fuse);
  EXPECT_EQ(r.card, "card.img");
  EXPECT_TRUE(r.yes);
  EXPECT_FALSE(r.verify);
  // There are four image options on the command line and four slots in the request, so each given
  // image becomes exactly one slot.
  ASSERT_EQ(r.slots.size(), 4u);
  // Run order, whatever the order on the command line.
  EXPECT_EQ(r.slots[0].slot, Slot::BootLoader);
  EXPECT_EQ(r.slots[0].file, "movi.bin");
  EXPECT_EQ(r.slots[1].file, "zImage");
  EXPECT_EQ(r.slots[2].file, "root.img");
  // --rootfs-sector was not typed, yet sectorText still holds "3600000". sectorGiven false is what
  // tells a default apart from a value the user typed.
  EXPECT_EQ(r.slots[2].sectorText, "3600000");
  EXPECT_FALSE(r.slots[2].sectorGiven);
  EXPECT_EQ(r.slots[3].file, "u-boot.bin");
  // The typed --nand-sector value comes through as text, with sectorGiven set.
  EXPECT_EQ(r.slots[3].sectorText, "3900000");
  EXPECT_TRUE(r.slots[3].sectorGiven);
}

// Without --yes and --no-verify, fuse keeps yes off and verify on. Only an explicit option changes
// either one.
TEST(Options, DefaultsAreSafe) {
  ParsedArguments fuse = parse({"fuse", "--card", "c", "--kernel", "k"});
  ASSERT_TRUE(fuse.request) << fuse.err;
  EXPECT_FALSE(fuse.request->yes);
  EXPECT_TRUE(fuse.request->verify);

  // "-1" starts with a dash but is still taken as the value of --rootfs-sector, not as an option.
  ParsedArguments plan = parse({"plan", "--card", "c", "--rootfs", "r",
                                "--rootfs-sector", "-1", "--json"});
  ASSERT_TRUE(plan.request) << plan.err;
  EXPECT_TRUE(plan.request->json);
  // The sector text is passed on as typed, for the plan's strict reading.
  EXPECT_EQ(plan.request->slots[0].sectorText, "-1");
}

// Every case must give no request, status 2 and a non-empty err containing mustSay. An empty
// mustSay is found in any string, so "unknown command" checks only the status and that some
// message exists.
TEST(Options, UsageMistakesAreRefusedWithStatusTwo) {
  struct Case {
    const char *name;
    std::vector<const char *> args;
    const char *mustSay;
  } cases[] = {
      {"no command", {}, "no command given"},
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
  // The loop builds argv by hand because a Case stores a vector, which parse's initializer_list
  // parameter cannot take.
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

// Help and version produce output and status 0 but no request, so nothing is run. "fuse --help"
// shows that per-command help counts the same way.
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

// Every usage mistake: the `tavorin:` prefix, the word that is wrong and the
// nearest right one, status 2 - never the parser's own wording.
TEST(Options, UsageErrorsNameTheWordAndTheNearestRightOne) {
  // These cases compare the whole message, byte for byte, not a substring. Without --json, out
  // must stay empty.
  struct Case {
    std::vector<const char *> args;
    const char *message;
  } cases[] = {
      {{"fuze"},
       "tavorin: 'fuze' is not a command; did you mean 'fuse'? (commands: "
       "plan, fuse, verify, inspect, list, help)\n"},
      {{"inpsect", "--card", "c"},
       "tavorin: 'inpsect' is not a command; did you mean 'inspect'? "
       "(commands: plan, fuse, verify, inspect, list, help)\n"},
      {{"--versoin"},
       "tavorin: unknown option '--versoin'; did you mean '--version'?; a "
       "command comes first (tavorin --help lists them)\n"},
      {{"fuse", "--card", "c", "--kernal", "k"},
       "tavorin: unknown option '--kernal' for fuse; did you mean '--kernel'? "
       "(tavorin fuse --help lists them)\n"},
      {{"plan", "--card", "c", "--kernel", "k", "--jsn"},
       "tavorin: unknown option '--jsn' for plan; did you mean '--json'? "
       "(tavorin plan --help lists them)\n"},
      {{"plan", "--card", "c", "--kernel", "k", "--frobnicate"},
       "tavorin: unknown option '--frobnicate' for plan (tavorin plan --help "
       "lists them)\n"},
      {{"plan", "--card", "c", "--kernel", "a", "--kernel", "b"},
       "tavorin: plan: --kernel given twice; give it once (one image per "
       "slot)\n"},
      {{"fuse", "--card", "c", "d", "--kernel", "k"},
       "tavorin: fuse: unexpected 'd': every word but the command belongs to "
       "an option (give --card again for each further card: --card c --card "
       "d)\n"},
      {{},
       "tavorin: no command given: name one of plan, fuse, verify, "
       "inspect, list (tavorin --help tells more)\n"},
  };
  for (const Case &c : cases) {
    std::vector<const char *> argv = {"tavorin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ParsedArguments p =
        ParseArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_FALSE(p.request);
    EXPECT_EQ(p.exitCode, 2);
    EXPECT_EQ(p.err, c.message);
    EXPECT_EQ(p.out, "");
  }
  // What the parser itself finds wears the same prefix and names the
  // command.
  ParsedArguments missing = parse({"fuse", "--kernel", "k"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err.rfind("tavorin: fuse: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("--card"), std::string::npos) << missing.err;
}

// "help" gives the same text as "--help", and "help fuse" the same as "fuse --help". The fuse text
// is checked to list --no-verify.
TEST(Options, HelpIsACommandToo) {
  ParsedArguments help = parse({"help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_EQ(help.out, parse({"--help"}).out);
  ParsedArguments fuse = parse({"help", "fuse"});
  EXPECT_EQ(fuse.exitCode, 0) << fuse.err;
  EXPECT_EQ(fuse.out, parse({"fuse", "--help"}).out);
  EXPECT_NE(fuse.out.find("--no-verify"), std::string::npos);
}

// A script that asked for JSON gets the refusal as JSON on stdout too.
TEST(Options, UsageErrorsWithJsonAreJsonOnStdout) {
  // --json comes before the bad option and still turns the refusal into JSON on out. The message
  // equals err without its "tavorin: " prefix and trailing newline, and cards is an empty array.
  ParsedArguments p = parse({"fuse", "--json", "--card", "c", "--kernal", "k"});
  EXPECT_EQ(p.exitCode, 2);
  nlohmann::json j = nlohmann::json::parse(p.out);
  EXPECT_EQ(j["format_version"], 1);
  EXPECT_EQ(j["command"], "fuse");
  EXPECT_EQ(j["refused"], true);
  EXPECT_EQ(j["message"].get<std::string>() + "\n",
            p.err.substr(std::string("tavorin: ").size()));
  EXPECT_EQ(j["cards"], nlohmann::json::array());
}

} // namespace
