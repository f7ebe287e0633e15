//===- main.cpp - tavorin, the command-line fuser -------------------------===//

#include "commands/Commands.h"
#include "commands/OptionValues.h"
#include "commands/Options.h"
#include "support/Syscalls.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Output that could not be delivered is a failure, never a silent success.
int checkedExit(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::ferror(stderr))
    return status == tavorin::kExitDone ? tavorin::kExitFailed : status;
  return status;
}

int run(int argc, char **argv) {
  if (std::optional<std::string> usage =
          tavorin::OptionWithoutValue(argc, argv)) {
    tavorin::PrintProblem(stderr, *usage);
    return tavorin::kExitRefused;
  }
  tavorin::ParsedArguments parsed = tavorin::ParseArguments(argc, argv);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.request)
    return parsed.exitCode;

  tavorin::Environment env;
  env.system = tavorin::ReadSystemView();
  env.console.inIsTerminal = ::isatty(STDIN_FILENO) != 0;
  env.console.errIsTerminal = ::isatty(STDERR_FILENO) != 0;
  // Variants of the write path for the benchmark; see Tuning.h.
  if (const char *text = std::getenv("TAVORIN_TUNING")) {
    tavorin::Expected<tavorin::Ok> tuned =
        tavorin::ApplyTuningText(env.tuning, text);
    if (!tuned) {
      tavorin::PrintProblem(stderr, tuned.error());
      return tavorin::kExitRefused;
    }
  }

  return tavorin::RunCommand(*parsed.request, env);
}

// With 0, 1 or 2 closed, the card could be opened under that number and
// an error message written into it. /dev/null takes their place first,
// opened the wrong way round so that the stream still fails as a closed
// one would: a closed stdout still refuses, as the plan cannot be shown.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (tavorin::sys().fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF)
      continue;
    int null =
        tavorin::sys().open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY, 0);
    // Lower numbers are all open by now, so it lands on fd; anything else
    // leaves nowhere safe to say so.
    if (null != fd)
      std::_Exit(tavorin::kExitRefused);
  }
}

// The in-use checks open a directory per process; a low soft limit would
// make them fail (and refuse) where the hard limit allows them to pass.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

} // namespace

int main(int argc, char **argv) {
  fillStandardDescriptors();
  raiseDescriptorLimit();
  // A closed pipe or a file-size limit must come back as an error from the
  // write that met it, so that the run can say what it had written; as
  // signals they would end it without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return checkedExit(run(argc, argv));
}
