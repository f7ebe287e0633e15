//===- Commands.h - plan, fuse, verify, inspect and list -----------------===//

#ifndef TAVORIN_CLI_COMMANDS_H
#define TAVORIN_CLI_COMMANDS_H

#include "card/DeviceClass.h"
#include "commands/Options.h"
#include "io/Tuning.h"

#include <csignal>
#include <cstdio>

namespace tavorin {

/// Where a command talks to the operator, and what it may assume of them.
struct Console {
  std::FILE *out = stdout;
  std::FILE *err = stderr;
  std::FILE *in = stdin;
  bool inIsTerminal = false;  // may we ask before writing?
  bool errIsTerminal = false; // may we draw progress?
};

struct Environment {
  SystemView system;
  Console console;
  IoTuning tuning = DefaultTuning();
  const volatile std::sig_atomic_t *stop = nullptr;
};

/// Each returns the exit status, having printed its results and messages.
int RunPlan(const Request &request, const Environment &env);
int RunFuse(const Request &request, const Environment &env);
/// 0 when the card holds every image, 1 when one differs (or a read
/// failed), 2 when refused.
int RunVerify(const Request &request, const Environment &env);
/// 0 when the card could be read (whatever was found), 1 when a read or
/// --save failed part way, 2 when refused.
int RunInspect(const Request &request, const Environment &env);
int RunList(const Request &request, const Environment &env);
/// `station`: serves until a signal (station/RunStation.h).
int RunStationCommand(const Request &request, const Environment &env);

/// The request's command. A fuse, verify or inspect first catches SIGINT,
/// SIGTERM and SIGHUP (see CatchStopSignals) unless `env.stop` is set.
int RunCommand(const Request &request, const Environment &env);

/// From now on SIGINT, SIGTERM and SIGHUP raise the returned flag instead
/// of ending the process; one that was ignored on entry stays ignored.
const volatile std::sig_atomic_t *CatchStopSignals();

} // namespace tavorin

#endif // TAVORIN_CLI_COMMANDS_H
