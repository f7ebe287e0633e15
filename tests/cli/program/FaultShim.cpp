// Loaded into the real tavorin with LD_PRELOAD by the end-to-end tests, to
// make faults that a plain user cannot make on a real card:
//
//   TAVORIN_SHIM_CORRUPT=PATH   every read from PATH (through any descriptor)
//                               comes back with its first byte flipped, as a
//                               card that does not keep what it was given;
//   TAVORIN_SHIM_CORRUPT_AT=N   with it, only the byte at offset N of PATH
//                               comes back flipped, in every read that
//                               covers it: one bad byte deep in an image;
//   TAVORIN_SHIM_FAIL_WRITE=PATH and TAVORIN_SHIM_FAIL_WRITE_AT=N
//                               every write to PATH that covers offset N
//                               fails with ENOSPC, having written nothing:
//                               one card of several failing mid-write;
//   TAVORIN_SHIM_SWAP=PATH and TAVORIN_SHIM_SWAP_TO=OTHER
//                               right after the program first looks at PATH
//                               (stat or open), PATH becomes a symbolic link
//                               to OTHER: a swap between a check and a use.
//   TAVORIN_SHIM_SIGNAL=N and TAVORIN_SHIM_SIGNAL_AT=PATH
//                               every read from PATH first raises signal N,
//                               as an operator or a hang-up would mid-run;
//   TAVORIN_SHIM_SIGNAL_FROM=N and TAVORIN_SHIM_SIGNAL_UNTIL=M
//                               with them, only reads that start in [N, M);
//   TAVORIN_SHIM_FAIL_WRITEBACK=PATH and TAVORIN_SHIM_FAIL_WRITEBACK_AT=N
//                               the write-back of the page holding byte N
//                               of PATH fails once it is started, as on a
//                               card that fills up underneath a file
//                               system: the write returned, the failure is
//                               reported once, to the next wait or sync on
//                               PATH (TAVORIN_SHIM_FAIL_WRITEBACK_ERRNO,
//                               default EIO; with
//                               TAVORIN_SHIM_FAIL_WRITEBACK_AT_START=1 the
//                               call that starts it reports it).
//
// The shipped program knows nothing of this; it only interposes libc.

#include <csignal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>

// Declared here rather than through <fcntl.h> and <sys/stat.h>, whose
// declarations (and fortified inline versions) are not to be redefined; the
// stat buffer is passed through untouched, so its type does not matter.
extern "C" {
int stat(const char *path, void *st);
int stat64(const char *path, void *st);
int open(const char *path, int flags, ...);
int open64(const char *path, int flags, ...);
ssize_t pread(int fd, void *buf, size_t count, off_t offset);
ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset);
ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset);
ssize_t pread64(int fd, void *buf, size_t count, off_t offset);
int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags);
int fdatasync(int fd);
}

namespace {

constexpr int kCreate = 0100;       // O_CREAT
constexpr int kTmpFile = 020000000; // __O_TMPFILE

bool swapped = false;

void afterLooking(const char *path) {
  const char *swap = std::getenv("TAVORIN_SHIM_SWAP");
  const char *to = std::getenv("TAVORIN_SHIM_SWAP_TO");
  if (swapped || !swap || !to || !path || std::strcmp(path, swap) != 0)
    return;
  swapped = true;
  char moved[4096];
  std::snprintf(moved, sizeof moved, "%s.moved", swap);
  std::rename(swap, moved);
  if (::symlink(to, swap) != 0)
    std::abort();
}

bool isPath(int fd, const char *target) {
  if (!target)
    return false;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0)
    return false;
  path[n] = 0;
  return std::strcmp(path, target) == 0;
}

bool readsCorrupted(int fd, const char *variable = "TAVORIN_SHIM_CORRUPT") {
  return isPath(fd, std::getenv(variable));
}

int openWith(const char *name, const char *path, int flags, mode_t mode) {
  using Open = int (*)(const char *, int, ...);
  Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
  int fd = real(path, flags, mode);
  afterLooking(path);
  return fd;
}

} // namespace

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  using Read = ssize_t (*)(int, void *, size_t, off_t);
  static Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "pread"));
  if (const char *sig = std::getenv("TAVORIN_SHIM_SIGNAL")) {
    const char *from = std::getenv("TAVORIN_SHIM_SIGNAL_FROM");
    const char *until = std::getenv("TAVORIN_SHIM_SIGNAL_UNTIL");
    if (readsCorrupted(fd, "TAVORIN_SHIM_SIGNAL_AT") &&
        (!from ||
         offset >= static_cast<off_t>(std::strtoll(from, nullptr, 10))) &&
        (!until ||
         offset < static_cast<off_t>(std::strtoll(until, nullptr, 10))))
      std::raise(std::atoi(sig));
  }
  ssize_t got = real(fd, buf, count, offset);
  if (got > 0 && readsCorrupted(fd)) {
    const char *at = std::getenv("TAVORIN_SHIM_CORRUPT_AT");
    if (!at) {
      static_cast<unsigned char *>(buf)[0] ^= 0x5a;
    } else {
      off_t bad = static_cast<off_t>(std::strtoll(at, nullptr, 10));
      if (bad >= offset && bad < offset + got)
        static_cast<unsigned char *>(buf)[bad - offset] ^= 0x5a;
    }
  }
  return got;
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
  return pread(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  using Write = ssize_t (*)(int, const void *, size_t, off_t);
  static Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pwrite"));
  const char *at = std::getenv("TAVORIN_SHIM_FAIL_WRITE_AT");
  if (at && isPath(fd, std::getenv("TAVORIN_SHIM_FAIL_WRITE")) &&
      offset <= static_cast<off_t>(std::strtoll(at, nullptr, 10)) &&
      offset + static_cast<off_t>(count) >
          static_cast<off_t>(std::strtoll(at, nullptr, 10))) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) {
  return pwrite(fd, buf, count, offset);
}

namespace {

// The write-back fault, shared by the writer threads.
std::mutex writeBackMutex;
bool writeBackFailed = false, writeBackReported = false;

int writeBackError() {
  const char *e = std::getenv("TAVORIN_SHIM_FAIL_WRITEBACK_ERRNO");
  return e ? std::atoi(e) : EIO;
}

bool writeBackTarget(int fd, long long &byte) {
  const char *at = std::getenv("TAVORIN_SHIM_FAIL_WRITEBACK_AT");
  if (!at || !isPath(fd, std::getenv("TAVORIN_SHIM_FAIL_WRITEBACK")))
    return false;
  byte = std::strtoll(at, nullptr, 10);
  return true;
}

} // namespace

int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  using Range = int (*)(int, off_t, off_t, unsigned int);
  static Range real =
      reinterpret_cast<Range>(dlsym(RTLD_NEXT, "sync_file_range"));
  long long byte;
  if (writeBackTarget(fd, byte)) {
    std::lock_guard<std::mutex> lock(writeBackMutex);
    const bool atStart = std::getenv("TAVORIN_SHIM_FAIL_WRITEBACK_AT_START");
    if (offset <= byte && byte < offset + count && (flags & 2u /* WRITE */)) {
      writeBackFailed = true;
      if (atStart && !writeBackReported) {
        writeBackReported = true;
        errno = writeBackError();
        return -1;
      }
    }
    if (writeBackFailed && !writeBackReported &&
        (flags & 4u /* WAIT_AFTER */)) {
      writeBackReported = true;
      errno = writeBackError();
      return -1;
    }
  }
  return real(fd, offset, count, flags);
}

int fdatasync(int fd) {
  using Sync = int (*)(int);
  static Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
  long long byte;
  if (writeBackTarget(fd, byte)) {
    std::lock_guard<std::mutex> lock(writeBackMutex);
    // A page whose write-back was never started is written back, and
    // fails, here.
    if (!writeBackReported) {
      writeBackReported = true;
      errno = writeBackError();
      return -1;
    }
  }
  return real(fd);
}

int stat(const char *path, void *st) {
  using Stat = int (*)(const char *, void *);
  static Stat real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
  int r = real(path, st);
  afterLooking(path);
  return r;
}

int stat64(const char *path, void *st) { return stat(path, st); }

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode =
      (flags & (kCreate | kTmpFile)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  va_end(ap);
  return openWith("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode =
      (flags & (kCreate | kTmpFile)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  va_end(ap);
  return openWith("open64", path, flags, mode);
}
