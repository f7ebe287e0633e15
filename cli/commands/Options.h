//===- Options.h - The command line, read with CLI11 ---------------------===//

#ifndef TAVORIN_CLI_OPTIONS_H
#define TAVORIN_CLI_OPTIONS_H

#include "image/Plan.h"

#include <optional>
#include <string>
#include <vector>

namespace tavorin {

enum class Command { Plan, Fuse, Verify, Inspect, List };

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
