//===- Syscalls.cpp - The seam, filled with the system's own functions ---===//

#include "support/Syscalls.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tavorin {

namespace {

// The variadic calls, each with its one optional argument always passed.
int openCall(const char *path, int flags, mode_t mode) {
  // Wrappers give the variadic calls fixed signatures that fit the table's pointer types. The open
  // and ioctl wrappers always pass their optional argument. sys() builds the table on first use
  // and hands out the same one ever after.
  return ::open(path, flags, mode);
}
int openatCall(int dir, const char *path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}
int ioctlCall(int fd, unsigned long request, void *argument) {
  return ::ioctl(fd, request, argument);
}
int fcntlCall(int fd, int command, int argument) {
  return ::fcntl(fd, command, argument);
}
int statCall(const char *path, struct stat *st) { return ::stat(path, st); }
int lstatCall(const char *path, struct stat *st) { return ::lstat(path, st); }
int fstatCall(int fd, struct stat *st) { return ::fstat(fd, st); }
int fstatatCall(int dir, const char *path, struct stat *st, int flags) {
  return ::fstatat(dir, path, st, flags);
}

} // namespace

Syscalls &sys() {
  // Filled by position, so this list must follow the order of the fields declared in Syscalls; a
  // swapped pair of the same type would compile and call the wrong function.
  static Syscalls table = {
      openCall,     openatCall, ::close,           fstatCall,       fstatatCall,
      statCall,     lstatCall,  ::statfs,          ::fstatfs,       ::readlink,
      ::readlinkat, ::realpath, ::faccessat,       ::opendir,       ::readdir,
      ::closedir,   ::read,     ::write,           ::pread,         ::pwrite,
      ::fdatasync,  ::fsync,    ::sync_file_range, ::posix_fadvise, ::unlinkat,
      ::renameat2,  ::linkat,   ioctlCall,         fcntlCall,       ::flock,
  };
  // A reference to the one static table, so an entry a test replaces is seen by every later caller
  // until it is restored.
  return table;
}

} // namespace tavorin
