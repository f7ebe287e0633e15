//===- Options.h - The command line, read with CLI11 ---------------------===//

#ifndef TAVORIN_CLI_OPTIONS_H
#define TAVORIN_CLI_OPTIONS_H

#include "image/Plan.h"

#include <optional>
#include <string>
#include <vector>

namespace tavorin {

enum class Command { Plan, Fuse, Verify, Inspect, List, Station };

struct Request {
  Command command = Command::Plan;
  std::string card;               // the first of `cards`
  std::vector<std::string> cards; // every --card, in the order given
  std::vector<SlotRequest> slots; // file and sector text; bytes filled later
  bool json = false;
  bool yes = false;
  bool verify = true;
  // inspect: where to look for the typed slots (empty: the defaults), and
  // where to save what is found (empty: nowhere).
  std::string rootfsSectorText, nandSectorText;
  bool rootfsSectorGiven = false, nandSectorGiven = false;
  std::string saveDir;
  // station: where it serves its page, who may act, where it logs, and
  // which paths besides removable devices hold cards.
  std::string listen = "127.0.0.1:8080";
  std::string token;
  bool tokenGiven = false;
  std::string db = "station.sqlite";
  std::vector<std::string> watch;
  bool autoFuse = false;
};

/// Either a request to run, or what to print and the exit status (help,
/// version, or a usage error with exit status 2).
struct ParsedArguments {
  std::optional<Request> request;
  int exitCode = 0;
  std::string out;
  std::string err;
};

ParsedArguments ParseArguments(int argc, const char *const *argv);

} // namespace tavorin

#endif // TAVORIN_CLI_OPTIONS_H
