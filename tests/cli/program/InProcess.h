//===- InProcess.h - The program's commands, run inside the test ---------===//
//
// A run as the built program makes it, but in this process, so that the
// system-call table as the test has set it is the one every call passes:
// a card that keeps a byte wrong, a write that fails, a device that is
// busy, a signal in the middle of a read.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_TESTS_CLI_PROGRAM_INPROCESS_H
#define TAVORIN_TESTS_CLI_PROGRAM_INPROCESS_H

#include "commands/Commands.h"
#include "commands/Options.h"
#include "support/Syscalls.h"

#include "Fixtures.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fixtures {

/// The file a descriptor leads to, as the kernel names it; empty if none.
inline std::string PathOfFd(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

/// Runs `tavorin args...` in `dir` with stdin from /dev/null, as
/// RunTavorin does, but in this process. `view`, when given, stands in for
/// the running system's sysfs, proc and mounts.
inline Outcome
RunInProcess(const std::string &dir, const std::vector<std::string> &args,
             const std::optional<tavorin::SystemView> &view = std::nullopt) {
  std::vector<const char *> argv = {"tavorin"};
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0 || ::chdir(dir.c_str()) != 0)
    return Outcome{};
  std::FILE *out = std::fopen(".out", "w+");
  std::FILE *err = std::fopen(".err", "w+");
  std::FILE *in = std::fopen("/dev/null", "r");
  tavorin::ParsedArguments parsed =
      tavorin::ParseArguments(static_cast<int>(argv.size()), argv.data());
  std::fputs(parsed.out.c_str(), out);
  std::fputs(parsed.err.c_str(), err);
  int exit = parsed.exitCode;
  // A fuse or verify catches the stop signals; the test's own handling
  // comes back afterwards.
  struct sigaction saved[3];
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i)
    ::sigaction(signals[i], nullptr, &saved[i]);
  if (parsed.request) {
    tavorin::Environment env;
    env.system = view ? *view : tavorin::ReadSystemView();
    env.console.out = out;
    env.console.err = err;
    env.console.in = in;
    exit = tavorin::RunCommand(*parsed.request, env);
  }
  for (int i = 0; i < 3; ++i)
    ::sigaction(signals[i], &saved[i], nullptr);
  if (std::fflush(out) != 0 || std::ferror(out) || std::ferror(err))
    exit = exit == tavorin::kExitDone ? tavorin::kExitFailed : exit;
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);
  Outcome r;
  r.exit = exit;
  r.out = Slurp(".out");
  r.err = Slurp(".err");
  if (::fchdir(back) != 0)
    r.exit = -1;
  ::close(back);
  return r;
}

/// Faults of one file (a card) through the system-call table, while this
/// lives: reads that come back with a byte flipped, as a card that does not
/// keep what it was given; writes that fail; reads that first raise a
/// signal, as an operator or a hang-up would mid-run. One at a time.
class FileFaults {
public:
  explicit FileFaults(std::string path)
      : pread_(tavorin::sys().pread, faultyPread),
        pwrite_(tavorin::sys().pwrite, faultyPwrite) {
    state() = State{};
    state().path = std::move(path);
  }
  ~FileFaults() { state() = State{}; }
  FileFaults(const FileFaults &) = delete;
  FileFaults &operator=(const FileFaults &) = delete;

  /// Every read that covers byte `at` comes back with it flipped; without
  /// `at`, the first byte of every read.
  void corruptReads(std::optional<uint64_t> at = std::nullopt) {
    state().corrupt = true;
    state().corruptAt = at;
  }
  /// Every write that covers byte `at` fails with `error`, writing nothing.
  void failWritesAt(uint64_t at, int error) {
    state().failWriteAt = at;
    state().writeError = error;
  }
  /// Every read first raises `signal`.
  void raiseOnRead(int signal) { state().signal = signal; }

private:
  struct State {
    std::string path;
    bool corrupt = false;
    std::optional<uint64_t> corruptAt;
    std::optional<uint64_t> failWriteAt;
    int writeError = 0;
    int signal = 0;
  };
  static State &state() {
    static State s;
    return s;
  }
  static bool ours(int fd) { return PathOfFd(fd) == state().path; }

  static ssize_t faultyPread(int fd, void *buf, size_t count, off_t offset) {
    if (state().signal != 0 && ours(fd))
      std::raise(state().signal);
    ssize_t got = ::pread(fd, buf, count, offset);
    if (got <= 0 || !state().corrupt || !ours(fd))
      return got;
    auto *bytes = static_cast<unsigned char *>(buf);
    if (!state().corruptAt) {
      bytes[0] ^= 0x5a;
    } else {
      uint64_t bad = *state().corruptAt, from = static_cast<uint64_t>(offset);
      if (bad >= from && bad < from + static_cast<uint64_t>(got))
        bytes[bad - from] ^= 0x5a;
    }
    return got;
  }

  static ssize_t faultyPwrite(int fd, const void *buf, size_t count,
                              off_t offset) {
    const std::optional<uint64_t> &at = state().failWriteAt;
    uint64_t from = static_cast<uint64_t>(offset);
    if (at && *at >= from && *at < from + count && ours(fd)) {
      errno = state().writeError;
      return -1;
    }
    return ::pwrite(fd, buf, count, offset);
  }

  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::pread)> pread_;
  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::pwrite)> pwrite_;
};

} // namespace fixtures

#endif // TAVORIN_TESTS_CLI_PROGRAM_INPROCESS_H
