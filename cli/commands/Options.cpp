//===- Options.cpp - The command line, read with CLI11 -------------------===//

#include "commands/Options.h"

#include "support/Expected.h"

#include <CLI/CLI.hpp>

#include <sstream>

#ifndef TAVORIN_VERSION
#define TAVORIN_VERSION "unknown"
#endif

namespace tavorin {

using layout::Slot;

namespace {

// The options shared by `plan` and `fuse`, bound to one place each.
struct SlotOptions {
  std::vector<std::string> cards;
  std::string files[4];
  std::string rootfsSector, nandSector;
  CLI::Option *fileOptions[4] = {};
  CLI::Option *rootfsSectorOption = nullptr;
  CLI::Option *nandSectorOption = nullptr;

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
    for (Slot slot : layout::kRunOrder) {
      int i = static_cast<int>(slot);
      fileOptions[i] = cmd.add_option(
          std::string("--") + layout::SlotName(slot), files[i], help[i]);
      fileOptions[i]->type_name("FILE");
    }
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

} // namespace

ParsedArguments ParseArguments(int argc, const char *const *argv) {
  CLI::App app{"tavorin: fuses the Veltrane board's boot images onto an "
               "SD/MMC card or a card image, as raw 512-byte sectors behind "
               "one-sector size tags.",
               "tavorin"};
  app.set_version_flag("--version", std::string("tavorin ") + TAVORIN_VERSION);
  app.require_subcommand(1);
  app.footer("Exit status: 0 done (verify: the card holds the images); "
             "2 refused before anything was written or read; 1 failed while "
             "writing, reading or verifying (verify: the card differs).");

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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    result.out = out.str();
    result.err = err.str();
    // CLI11 has its own codes; scripts get ours: help is success, anything
    // else is a refusal before writing.
    result.exitCode = code == 0 ? kExitDone : kExitRefused;
    return result;
  }

  Request r;
  const SlotOptions *slots = nullptr;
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
    r.rootfsSectorGiven = inspectRootfsOption->count() > 0;
    r.rootfsSectorText = inspectRootfs;
    r.nandSectorGiven = inspectNandOption->count() > 0;
    r.nandSectorText = inspectNand;
    r.saveDir = saveDir;
    // An empty name would read as no --save: the run would save nothing.
    if (saveOption->count() > 0 && saveDir.empty()) {
      result.exitCode = kExitRefused;
      result.err = ProblemLine("--save '': an empty name is no directory; "
                               "nothing read");
      return result;
    }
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
  if (slots) {
    r.cards = slots->cards;
    r.slots = slots->slots();
    // Nothing to write is almost always a forgotten option, not a wish.
    if (r.slots.empty()) {
      result.exitCode = kExitRefused;
      result.err = ProblemLine("no image given: name at least one of "
                               "--boot-loader, --kernel, --rootfs, "
                               "--nand-boot-loader");
      return result;
    }
  }
  if (!r.cards.empty())
    r.card = r.cards.front();
  result.request = r;
  return result;
}

} // namespace tavorin
