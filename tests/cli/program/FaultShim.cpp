// Loaded into the real tavorin with LD_PRELOAD by the end-to-end tests, for
// the one fault that the system-call table cannot make: a path swapped
// between the program's look at it and its open, by another program.
//
//   TAVORIN_SHIM_SWAP=PATH and TAVORIN_SHIM_SWAP_TO=OTHER
//                               right after the program first looks at PATH
//                               (stat or open), PATH becomes a symbolic link
//                               to OTHER: a swap between a check and a use.
//
// The shipped program knows nothing of this; it only interposes libc.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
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

int openWith(const char *name, const char *path, int flags, mode_t mode) {
  using Open = int (*)(const char *, int, ...);
  Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
  int fd = real(path, flags, mode);
  afterLooking(path);
  return fd;
}

} // namespace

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
