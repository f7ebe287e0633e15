//===- main.cpp - tavorin, the command-line fuser --------------------------===//

#include "cli/Commands.h"
#include "cli/Options.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t gStop = 0;

// The writer stops between chunks and reports what it wrote; dying in the
// middle of a write would leave the operator guessing.
void onSignal(int) { gStop = 1; }

// Output that could not be delivered is a failure, never a silent success.
int checkedExit(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::ferror(stderr))
    return status == tavorin::kExitDone ? tavorin::kExitFailed : status;
  return status;
}

int run(int argc, char **argv) {
  tavorin::ParsedArguments parsed = tavorin::ParseArguments(argc, argv);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.request)
    return parsed.exitCode;

  tavorin::Environment env;
  env.system = tavorin::ReadSystemView();
  env.console.inIsTerminal = ::isatty(STDIN_FILENO) != 0;
  env.console.errIsTerminal = ::isatty(STDERR_FILENO) != 0;
  env.stop = &gStop;
  // Variants of the write path for the benchmark; see Tuning.h.
  if (const char *text = std::getenv("TAVORIN_TUNING")) {
    tavorin::Expected<tavorin::Ok> tuned =
        tavorin::ApplyTuningText(env.tuning, text);
    if (!tuned) {
      tavorin::PrintProblem(stderr, tuned.error());
      return tavorin::kExitRefused;
    }
  }

  switch (parsed.request->command) {
  case tavorin::Command::Plan:
    return tavorin::RunPlan(*parsed.request, env);
  case tavorin::Command::List:
    return tavorin::RunList(*parsed.request, env);
  case tavorin::Command::Inspect:
    return tavorin::RunInspect(*parsed.request, env);
  case tavorin::Command::Fuse:
  case tavorin::Command::Verify: {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    if (parsed.request->command == tavorin::Command::Verify)
      return tavorin::RunVerify(*parsed.request, env);
    return tavorin::RunFuse(*parsed.request, env);
  }
  }
  return tavorin::kExitRefused;
}

} // namespace

int main(int argc, char **argv) {
  // A closed pipe or a file-size limit must come back as an error from the
  // write that met it, so that the run can say what it had written; as
  // signals they would end it without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return checkedExit(run(argc, argv));
}
