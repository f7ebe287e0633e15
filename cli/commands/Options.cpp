//===- Options.cpp - The command line, read with CLI11 -------------------===//

#include "commands/Options.h"
#include "commands/OptionValues.h"

#include "report/Json.h"

#include "support/Expected.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <map>
#include <sstream>

#ifndef TAVORIN_VERSION
// The build normally defines the version; without it, --version prints "tavorin unknown".
#define TAVORIN_VERSION "unknown"
#endif

namespace tavorin {

using layout::Slot;

namespace {

// The options shared by `plan` and `fuse`, bound to one place each.
struct SlotOptions {
  // Every --card given, in order, because CLI11 appends one entry each time the option is
  // repeated.
  std::vector<std::string> cards;
  // The four file slots are indexed by a Slot's integer value, as is fileOptions, so both arrays
  // must stay as long as the number of slots.
  std::string files[4];
  std::string rootfsSector, nandSector;
  // These are kept so that slots() can ask count() whether the operator gave an option, because an
  // empty string cannot tell "not given" from "given empty". They are null until addTo runs, so
  // slots() may only be called after addTo and a parse.
  CLI::Option *fileOptions[4] = {};
  CLI::Option *rootfsSectorOption = nullptr;
  CLI::Option *nandSectorOption = nullptr;

  // Registers the shared options on one subcommand and binds them to this object's fields. Station
  // passes false, so a station run without --card is accepted.
  void addTo(CLI::App &cmd, bool cardRequired = true) {
    CLI::Option *card =
        cmd.add_option("--card", cards,
                       "the card: a block device or a card image file "
                       "(never created or grown); give it again for each "
                       "further card")
            ->allow_extra_args(false);
    if (cardRequired)
      card->required();
    const char *help[4] = {"boot loader for booting from the card "
                           "(u-boot-movi.bin)",
                           "Linux kernel (zImage)",
                           "root file system image (root-qtopia.img)",
                           "boot loader for booting from NAND (u-boot.bin)"};
    // Option names come from SlotName, so they must match the entries that OptionValues.cpp lists
    // as taking a value (--boot-loader, --kernel, --rootfs, --nand-boot-loader).
    for (Slot slot : layout::kRunOrder) {
      int i = static_cast<int>(slot);
      fileOptions[i] = cmd.add_option(
          std::string("--") + layout::SlotName(slot), files[i], help[i]);
      fileOptions[i]->type_name("FILE");
    }
    // needs() makes CLI11 refuse --rootfs-sector without --rootfs, and likewise --nand-sector
    // without --nand-boot-loader; a sector for an image that is not being written is a usage
    // error.
    rootfsSectorOption =
        cmd.add_option("--rootfs-sector", rootfsSector,
                       "first sector of the root file system (default " +
                           DefaultSectorText(Slot::RootFs) + ")")
            ->type_name("N")
            ->needs(fileOptions[static_cast<int>(Slot::RootFs)]);
    nandSectorOption =
        cmd.add_option("--nand-sector", nandSector,
                       "first sector of the NAND boot loader (default " +
                           DefaultSectorText(Slot::NandBootLoader) + ")")
            ->type_name("N")
            ->needs(fileOptions[static_cast<int>(Slot::NandBootLoader)]);
  }

  // Builds one request per image option given, in run order. For the two slots with a sector
  // option, sectorText is the operator's text when the option was given, and otherwise the
  // default's text, with sectorGiven telling the two apart. Slots without a sector option leave
  // those fields as SlotRequest sets them.
  std::vector<SlotRequest> slots() const {
    std::vector<SlotRequest> out;
    for (Slot slot : layout::kRunOrder) {
      int i = static_cast<int>(slot);
      if (fileOptions[i]->count() == 0)
        continue;
      SlotRequest r;
      r.slot = slot;
      r.file = files[i];
      if (slot == Slot::RootFs) {
        r.sectorGiven = rootfsSectorOption->count() > 0;
        r.sectorText = r.sectorGiven ? rootfsSector : DefaultSectorText(slot);
      } else if (slot == Slot::NandBootLoader) {
        r.sectorGiven = nandSectorOption->count() > 0;
        r.sectorText = r.sectorGiven ? nandSector : DefaultSectorText(slot);
      }
      out.push_back(r);
    }
    return out;
  }
};

// Levenshtein distance: how many letters to add, drop or change.
size_t editDistance(const std::string &a, const std::string &b) {
  // Keeps a single row of the distance table and reuses it for each letter of `a`. For example,
  // "flan" against "plan" ends with row[4] == 1 (one changed letter).
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Saves the previous row's value at j-1 before it is overwritten, because the change case
    // needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "; did you mean 'fuse'?" for the candidate nearest to `word`, when one is
// near enough to be a slip of the keyboard; empty otherwise.
std::string suggestion(const std::string &word,
                       const std::vector<std::string> &candidates) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string &c : candidates) {
    size_t d = editDistance(word, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  // A suggestion is made only within max(2, a third of the word's length). For example, "verfy"
  // allows 2 and is 1 from "verify", giving "; did you mean 'verify'?". On a tie, the earlier
  // candidate wins because the comparison above is strict. No candidates leaves `best` empty,
  // which gives "".
  size_t nearEnough = std::max<size_t>(2, word.size() / 3);
  if (best.empty() || bestDistance > nearEnough)
    return "";
  return "; did you mean '" + best + "'?";
}

// Quotes a word through PrintablePath, so odd characters from the command line are shown printably
// in messages.
std::string shown(const std::string &word) {
  return "'" + PrintablePath(word) + "'";
}

// The candidates for a misspelt command; this list and the texts in the messages below must change
// together.
const std::vector<std::string> kCommands = {
    "plan", "fuse", "verify", "inspect", "list", "station", "help"};

// The mistakes people make most, each named with the word that is wrong and
// the nearest right one, before the parser words them its own way: an
// unknown command or option, a word that belongs to no option, an image
// given twice.
std::optional<std::string> usageProblem(CLI::App &app,
                                        const std::vector<std::string> &args) {
  // `args` already lacks the program name, so an empty vector means a bare `tavorin`.
  if (args.empty())
    return std::string("no command given: name one of plan, fuse, verify, "
                       "inspect, list (tavorin --help tells more)");
  const std::string &first = args[0];
  // A first word starting with a dash can only be a top-level option; --help, -h and --version are
  // left for CLI11 to answer.
  if (first.rfind("-", 0) == 0) {
    if (first == "--help" || first == "-h" || first == "--version")
      return std::nullopt;
    return "unknown option " + shown(first) +
           suggestion(first, {"--help", "--version"}) +
           "; a command comes first (tavorin --help lists them)";
  }
  CLI::App *sub = nullptr;
  // The filter accepts every subcommand, so the first word is matched exactly against all of them,
  // "help" included.
  for (CLI::App *s : app.get_subcommands([](CLI::App *) { return true; }))
    if (s->get_name() == first)
      sub = s;
  if (!sub)
    return shown(first) + " is not a command" + suggestion(first, kCommands) +
           " (commands: plan, fuse, verify, inspect, list, station, help)";
  // The suggestion candidates for this command: "--help" plus "--" before each of its long option
  // names.
  std::vector<std::string> names = {"--help"};
  for (const CLI::Option *o : sub->get_options())
    for (const std::string &n : o->get_lnames())
      names.push_back("--" + n);
  // Counts how often each valued option appears, to catch an image given twice before CLI11 would
  // keep one silently or word it its own way.
  std::map<std::string, int> seen;
  std::string previous;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--")
      break;
    // Values are skipped below by ++i, so a plain word (or a bare "-") reaching here belongs to no
    // option. If it directly follows --card's value, as in "--card a b", the hint suggests "--card
    // a --card b".
    if (a.rfind("-", 0) != 0 || a == "-") {
      std::string hint =
          previous == "--card"
              ? " (give --card again for each further card: --card " +
                    PrintablePath(args[i - 1]) + " --card " + PrintablePath(a) +
                    ")"
              : "";
      return first + ": unexpected " + shown(a) +
             ": every word but the command belongs to an option" + hint;
    }
    // Looks up "--card=x" as "--card".
    std::string name = a.substr(0, a.find('='));
    // Clearing here limits the --card hint to the word right after --card's value.
    previous.clear();
    if (name == "-h" || name == "--help")
      continue;
    const CLI::Option *opt = sub->get_option_no_throw(name);
    if (!opt)
      return "unknown option " + shown(name) + " for " + first +
             suggestion(name, names) + " (tavorin " + first +
             " --help lists them)";
    // Without '=', the next word is skipped as this option's value even when it starts with a
    // dash, which OptionWithoutValue has already reported. --card and --watch are exempt from the
    // twice-given check, and only the three image-free options drop the "one image per slot" hint.
    bool takesValue = TakesValue(name);
    if (takesValue && a.find('=') == std::string::npos) {
      ++i; // its value, whatever it looks like
      previous = name;
    }
    // --card and --watch are given once per card and per pattern.
    if (takesValue && name != "--card" && name != "--watch" &&
        ++seen[name] == 2)
      return first + ": " + name + " given twice; give it once" +
             (name == "--rootfs-sector" || name == "--nand-sector" ||
                      name == "--save"
                  ? std::string()
                  : std::string(" (one image per slot)"));
  }
  return std::nullopt;
}

} // namespace

// Builds the whole CLI11 app, rewrites `help`, runs usageProblem, lets CLI11 parse, then copies
// the parsed subcommand's bound values into a Request. A refusal or a help text comes back in
// exitCode, out and err, with no request set.
ParsedArguments ParseArguments(int argc, const char *const *argv) {
  CLI::App app{"tavorin: fuses the Veltrane board's boot images onto an "
               "SD/MMC card or a card image, as raw 512-byte sectors behind "
               "one-sector size tags.",
               "tavorin"};
  app.set_version_flag("--version", std::string("tavorin ") + TAVORIN_VERSION);
  // Exactly one command per run, so exactly one of the subcommand objects below reports parsed().
  app.require_subcommand(1);
  app.footer("Exit status: 0 done (verify: the card holds the images); "
             "2 refused before anything was written or read; 1 failed while "
             "writing, reading or verifying (verify: the card differs).");

  // Each command gets its own SlotOptions, because CLI11 binds an option to one variable; only the
  // parsed command's copy is read afterwards.
  SlotOptions planSlots, fuseSlots, verifySlots, stationSlots;
  bool planJson = false, listJson = false, noVerify = false, yes = false;
  bool verifyJson = false, inspectJson = false, fuseJson = false;

  CLI::App *plan =
      app.add_subcommand("plan", "print where everything goes; write nothing");
  planSlots.addTo(*plan);
  plan->add_flag("--json", planJson, "print the plan as one JSON object");

  CLI::App *fuse = app.add_subcommand(
      "fuse", "write the size tags and images, then read them back");
  fuseSlots.addTo(*fuse);
  fuse->add_flag("--no-verify", noVerify, "skip reading everything back");
  fuse->add_flag("--yes", yes, "write without asking");
  fuse->add_flag("--json", fuseJson,
                 "print each card's outcome as one JSON object");

  CLI::App *verify = app.add_subcommand(
      "verify", "compare the card with the images; write nothing");
  verifySlots.addTo(*verify);
  verify->add_flag("--json", verifyJson, "print the result as one JSON object");

  std::vector<std::string> inspectCards;
  std::string inspectRootfs, inspectNand, saveDir;
  CLI::App *inspect = app.add_subcommand(
      "inspect", "report which boot images the card holds; write nothing "
                 "on it");
  inspect
      ->add_option("--card", inspectCards,
                   "the card: a block device or a card image file; give "
                   "it again for each further card")
      ->required()
      ->allow_extra_args(false);
  CLI::Option *inspectRootfsOption =
      inspect
          ->add_option("--rootfs-sector", inspectRootfs,
                       "where to look for the root file system (default " +
                           DefaultSectorText(Slot::RootFs) + ")")
          ->type_name("N");
  CLI::Option *inspectNandOption =
      inspect
          ->add_option("--nand-sector", inspectNand,
                       "where to look for the NAND boot loader (default " +
                           DefaultSectorText(Slot::NandBootLoader) + ")")
          ->type_name("N");
  inspect->add_flag("--json", inspectJson,
                    "print the findings as one JSON object");
  CLI::Option *saveOption =
      inspect
          ->add_option("--save", saveDir,
                       "write each image found to DIR/<slot>.bin (an existing "
                       "directory; existing files are never overwritten)")
          ->type_name("DIR");

  // Never parsed: `tavorin help [COMMAND]` is turned into --help first; it
  // is here so that --help lists it among the commands.
  app.add_subcommand("help", "show the options of tavorin, or of one command "
                             "(tavorin help fuse)");

  // Station defaults, which are used when the options are absent; tokenGiven below tells an empty
  // given token from none.
  std::string listen = "127.0.0.1:8080", token, db = "station.sqlite";
  std::vector<std::string> watch;
  bool autoFuse = false;
  CLI::App *station = app.add_subcommand(
      "station", "a bench that fuses every card put in, with a web page, a "
                 "JSON API and a log");
  stationSlots.addTo(*station, false);
  station
      ->add_option("--listen", listen,
                   "where the page is served (default 127.0.0.1:8080; any "
                   "other address needs a token)")
      ->type_name("HOST:PORT");
  CLI::Option *tokenOption =
      station
          ->add_option("--token", token,
                       "the secret every action must carry (at least 16 "
                       "characters; printed, generated, when not given)")
          ->type_name("TEXT");
  station
      ->add_option("--db", db,
                   "the SQLite log of every run (default station.sqlite)")
      ->type_name("FILE");
  station
      ->add_option("--watch", watch,
                   "cards are also the block devices or card image files "
                   "this glob pattern matches; give it again for more")
      ->type_name("PATTERN")
      ->allow_extra_args(false);
  station->add_flag("--auto", autoFuse,
                    "fuse each accepted card as soon as it appears");

  CLI::App *list = app.add_subcommand(
      "list", "block devices that could be a card, and why others are not");
  list->add_flag("--json", listJson, "print the devices as one JSON object");

  ParsedArguments result;
  // Skips argv[0]; with argc 0, min() makes both ends argv, so `args` is empty.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // `tavorin help` and `tavorin help fuse` are --help by another name.
  if (!args.empty() && args[0] == "help") {
    // "help fuse" becomes {"fuse", "--help"}; "help", "help help" or "help" with nothing after
    // become the top-level --help. Any further words are dropped.
    if (args.size() > 1 && args[1] != "help")
      args = {args[1], "--help"};
    else
      args = {"--help"};
  }
  // Decided from the raw words, because a refusal can happen before any parse has set the --json
  // flags.
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  // Every refusal exits with kExitRefused. The JSON answer names the command only when the first
  // word is not an option.
  auto refused = [&](const std::string &message) {
    result.exitCode = kExitRefused;
    result.err = ProblemLine(message);
    // A script that asked for JSON gets its answer on stdout too.
    if (json)
      result.out = RefusalJson(
          !args.empty() && args[0].rfind("-", 0) != 0 ? args[0] : "", message);
    return result;
  };
  if (std::optional<std::string> problem = usageProblem(app, args))
    return refused(*problem);
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError &e) {
    std::ostringstream out, err;
    // app.exit writes CLI11's help or version text into out and err and returns its own code,
    // which is 0 for those.
    int code = app.exit(e, out, err);
    // CLI11 has its own codes; scripts get ours: help is success, anything
    // else is a refusal before writing.
    if (code == 0) {
      result.out = out.str();
      result.err = err.str();
      result.exitCode = kExitDone;
      return result;
    }
    // Prefixes CLI11's message with the command, e.g. "fuse: ...", when the first word is a
    // command.
    std::string where = !args.empty() && args[0].rfind("-", 0) != 0
                            ? args[0] + ": "
                            : std::string();
    return refused(where + e.what() + " (tavorin " +
                   (where.empty() ? "" : args[0] + " ") + "--help tells more)");
  }

  Request r;
  const SlotOptions *slots = nullptr;
  // Since `help` never reaches the parser and exactly one command is required, the final else is
  // reached only when `list` was parsed.
  if (plan->parsed()) {
    r.command = Command::Plan;
    r.json = planJson;
    slots = &planSlots;
  } else if (fuse->parsed()) {
    r.command = Command::Fuse;
    r.yes = yes;
    r.verify = !noVerify;
    r.json = fuseJson;
    slots = &fuseSlots;
  } else if (verify->parsed()) {
    r.command = Command::Verify;
    r.json = verifyJson;
    slots = &verifySlots;
  } else if (inspect->parsed()) {
    r.command = Command::Inspect;
    r.json = inspectJson;
    r.cards = inspectCards;
    // Inspect's sector options are read from its own variables, because inspect has no SlotOptions
    // and writes no images.
    r.rootfsSectorGiven = inspectRootfsOption->count() > 0;
    r.rootfsSectorText = inspectRootfs;
    r.nandSectorGiven = inspectNandOption->count() > 0;
    r.nandSectorText = inspectNand;
    r.saveDir = saveDir;
    // An empty name would read as no --save: the run would save nothing.
    if (saveOption->count() > 0 && saveDir.empty())
      return refused("--save '': an empty name is no directory; nothing read");
  } else if (station->parsed()) {
    r.command = Command::Station;
    slots = &stationSlots;
    r.listen = listen;
    r.token = token;
    r.tokenGiven = tokenOption->count() > 0;
    r.db = db;
    r.watch = watch;
    r.autoFuse = autoFuse;
  } else {
    r.command = Command::List;
    r.json = listJson;
  }
  // Set for plan, fuse, verify and station; all four need at least one image, station included.
  if (slots) {
    r.cards = slots->cards;
    r.slots = slots->slots();
    // Nothing to write is almost always a forgotten option, not a wish.
    if (r.slots.empty())
      return refused("no image given: name at least one of --boot-loader, "
                     "--kernel, --rootfs, --nand-boot-loader");
  }
  // `card` is the first card, kept alongside the full list; list leaves both empty.
  if (!r.cards.empty())
    r.card = r.cards.front();
  result.request = r;
  return result;
}

} // namespace tavorin
