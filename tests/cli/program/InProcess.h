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
#include "io/Tuning.h"
#include "support/Syscalls.h"

#include "Fixtures.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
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
/// the running system's sysfs, proc and mounts; `tuning` is what
/// TAVORIN_TUNING would say.
inline Outcome
RunInProcess(const std::string &dir, const std::vector<std::string> &args,
             const std::optional<tavorin::SystemView> &view = std::nullopt,
             const std::string &tuning = "") {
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
    if (!tuning.empty() && !tavorin::ApplyTuningText(env.tuning, tuning))
      exit = -1;
    else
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
/// keep what it was given; writes or write-backs that fail; reads that
/// first raise a signal, as an operator or a hang-up would mid-run.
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
  /// Every read that starts in [from, until) first raises `signal`.
  void raiseOnRead(int signal, uint64_t from = 0, uint64_t until = UINT64_MAX) {
    state().signal = signal;
    state().signalFrom = from;
    state().signalUntil = until;
  }
  /// The write-back of the page holding byte `at` fails once it is started,
  /// as on a card that fills up under a file system: the write returned,
  /// and the failure is reported once, to the next wait or sync that asks
  /// (with `atStart`, to the call that starts it).
  void failWriteBack(uint64_t at, int error, bool atStart) {
    state().writeBackAt = at;
    state().writeBackError = error;
    state().writeBackAtStart = atStart;
  }

private:
  struct State {
    std::string path;
    bool corrupt = false;
    std::optional<uint64_t> corruptAt;
    std::optional<uint64_t> failWriteAt;
    int writeError = 0;
    int signal = 0;
    uint64_t signalFrom = 0, signalUntil = UINT64_MAX;
    std::optional<uint64_t> writeBackAt;
    int writeBackError = 0;
    bool writeBackAtStart = false;
    bool writeBackFailed = false, writeBackReported = false;
  };
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static State &state() {
    static State s;
    return s;
  }
  static bool ours(int fd) { return PathOfFd(fd) == state().path; }

  static ssize_t faultyPread(int fd, void *buf, size_t count, off_t offset) {
    uint64_t from = static_cast<uint64_t>(offset);
    if (state().signal != 0 && from >= state().signalFrom &&
        from < state().signalUntil && ours(fd))
      std::raise(state().signal);
    ssize_t got = ::pread(fd, buf, count, offset);
    if (got <= 0 || !state().corrupt || !ours(fd))
      return got;
    auto *bytes = static_cast<unsigned char *>(buf);
    if (!state().corruptAt) {
      bytes[0] ^= 0x5a;
    } else {
      uint64_t bad = *state().corruptAt;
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

  static int faultyRange(int fd, off_t offset, off_t count, unsigned flags) {
    const std::optional<uint64_t> &at = state().writeBackAt;
    if (at && ours(fd)) {
      std::lock_guard<std::mutex> lock(mutex());
      State &s = state();
      uint64_t from = static_cast<uint64_t>(offset);
      if (*at >= from && *at < from + static_cast<uint64_t>(count) &&
          (flags & SYNC_FILE_RANGE_WRITE)) {
        s.writeBackFailed = true;
        if (s.writeBackAtStart && !s.writeBackReported) {
          s.writeBackReported = true;
          errno = s.writeBackError;
          return -1;
        }
      }
      if (s.writeBackFailed && !s.writeBackReported &&
          (flags & SYNC_FILE_RANGE_WAIT_AFTER)) {
        s.writeBackReported = true;
        errno = s.writeBackError;
        return -1;
      }
    }
    return ::sync_file_range(fd, offset, count, flags);
  }

  static int faultySync(int fd) {
    if (state().writeBackAt && ours(fd)) {
      std::lock_guard<std::mutex> lock(mutex());
      // A page whose write-back was never started is written back, and
      // fails, here.
      if (!state().writeBackReported) {
        state().writeBackReported = true;
        errno = state().writeBackError;
        return -1;
      }
    }
    return ::fdatasync(fd);
  }

  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::pread)> pread_;
  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::pwrite)> pwrite_;
  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::sync_file_range)> range_{
      tavorin::sys().sync_file_range, faultyRange};
  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::fdatasync)> sync_{
      tavorin::sys().fdatasync, faultySync};
};

} // namespace fixtures

#endif // TAVORIN_TESTS_CLI_PROGRAM_INPROCESS_H
