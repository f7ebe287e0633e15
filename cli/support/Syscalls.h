//===- Syscalls.h - The one seam every system call passes ----------------===//
//
// Every call the command line makes on a file, a device, a directory or
// the kernel's own files (sysfs, proc) goes through this table. The program
// fills it with the system's functions and never writes it again. Tests may
// overwrite any entry (see ScopedSyscall) to observe a call or make it fail
// at a chosen moment, so every failure branch can be driven, not just
// reasoned about, and a device can be stood in for by a file.
//
// Calls that act on the process only (signals, limits, isatty) stay direct.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_SUPPORT_SYSCALLS_H
#define TAVORIN_CLI_SUPPORT_SYSCALLS_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace tavorin {

struct Syscalls {
  // Opening and closing. The variadic calls take their one optional
  // argument always.
  int (*open)(const char *path, int flags, mode_t mode);
  int (*openat)(int dir, const char *path, int flags, mode_t mode);
  int (*close)(int fd);

  // What a file is.
  int (*fstat)(int fd, struct stat *st);
  int (*fstatat)(int dir, const char *path, struct stat *st, int flags);
  int (*stat)(const char *path, struct stat *st);
  int (*lstat)(const char *path, struct stat *st);
  int (*statfs)(const char *path, struct statfs *fs);
  int (*fstatfs)(int fd, struct statfs *fs);
  ssize_t (*readlink)(const char *path, char *buffer, size_t size);
  ssize_t (*readlinkat)(int dir, const char *path, char *buffer, size_t size);
  /// As realpath(3) with a buffer of PATH_MAX bytes.
  char *(*realpath)(const char *path, char *resolved);
  int (*faccessat)(int dir, const char *path, int mode, int flags);

  // Directories.
  DIR *(*opendir)(const char *path);
  struct dirent *(*readdir)(DIR *dir);
  int (*closedir)(DIR *dir);

  // Reading and writing.
  ssize_t (*read)(int fd, void *buffer, size_t count);
  ssize_t (*write)(int fd, const void *buffer, size_t count);
  ssize_t (*pread)(int fd, void *buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buffer, size_t count, off_t offset);
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned flags);
  int (*posix_fadvise)(int fd, off_t offset, off_t length, int advice);
  int (*unlinkat)(int dir, const char *path, int flags);
  int (*renameat2)(int fromDir, const char *from, int toDir, const char *to,
                   unsigned flags);
  int (*linkat)(int fromDir, const char *from, int toDir, const char *to,
                int flags);

  // Control: a device's size and read-only switch, the loop driver,
  // O_DIRECT, locks.
  int (*ioctl)(int fd, unsigned long request, void *argument);
  int (*fcntl)(int fd, int command, int argument);
  int (*flock)(int fd, int operation);
};

/// The live table. Entries may be replaced by tests; nothing else writes it.
Syscalls &sys();

/// Replaces one entry of the table for the lifetime of this object.
///   ScopedSyscall<decltype(Syscalls::pwrite)> guard(sys().pwrite,
///                                                   &failingPwrite);
template <typename Fn> class ScopedSyscall {
public:
  ScopedSyscall(Fn &entry, Fn replacement) : entry_(entry), saved_(entry) {
    entry_ = replacement;
  }
  ~ScopedSyscall() { entry_ = saved_; }
  ScopedSyscall(const ScopedSyscall &) = delete;
  ScopedSyscall &operator=(const ScopedSyscall &) = delete;

private:
  Fn &entry_;
  Fn saved_;
};

} // namespace tavorin

#endif // TAVORIN_CLI_SUPPORT_SYSCALLS_H
