//===- Commands.h - plan, fuse, verify, inspect and list -----------------===//

#ifndef TAVORIN_CLI_COMMANDS_H
#define TAVORIN_CLI_COMMANDS_H

#include "cli/BoardChecks.h"
#include "cli/CardTarget.h"
#include "cli/DeviceClass.h"
#include "cli/ImageFiles.h"
#include "cli/IoCalls.h"
#include "cli/Options.h"
#include "cli/Tuning.h"
#include "cli/Writer.h"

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
  const IoCalls *calls = &RealIoCalls();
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

/// The checks of one opened card against the open images that `fuse`,
/// `plan` and `verify` make after the card itself has passed: an image file
/// that is the card, and the plan (every slot on the card, none sharing a
/// sector). `several` names the card in the first message too.
Expected<Plan> PlanForCard(const std::string &path, const OpenedCard &card,
                           const std::vector<SlotRequest> &slots,
                           const ImageFiles &images, bool several);

/// The board's limits that `plan` would warn of (never a refusal).
std::vector<BoardWarning> PlanWarnings(const Plan &plan);

/// How the writer and the verifier reach an opened card: its descriptor,
/// the I/O calls and tuning of `env`, O_DIRECT as the card's kind allows.
CardIoContext CardContext(const std::string &path, const OpenedCard &card,
                          const Environment &env, Progress *progress);

} // namespace tavorin

#endif // TAVORIN_CLI_COMMANDS_H
