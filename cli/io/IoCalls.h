//===- IoCalls.h - The I/O calls of the write and verify paths ---------===//
//
// The writer and the verifier reach the card only through this table, so a
// test can make any one call fail at any point and check that the failure is
// reported with what was written. The calls past the first three default to
// the real ones, so a table that fakes only some of them stays short.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_IOCALLS_H
#define TAVORIN_CLI_IOCALLS_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace tavorin {

struct IoCalls {
  ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
  ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
  int (*fdatasync)(int fd);
  /// Starts or waits for the write-back of buffered writes; its wait is
  /// where a failed write-back is reported, once.
  int (*syncFileRange)(int fd, off_t offset, off_t count,
                       unsigned int flags) = ::sync_file_range;
  /// Returns the error number itself, as posix_fadvise does.
  int (*fadvise)(int fd, off_t offset, off_t len, int advice) = ::posix_fadvise;
  int (*close)(int fd) = ::close;
};

/// The real calls.
const IoCalls &RealIoCalls();

} // namespace tavorin

#endif // TAVORIN_CLI_IOCALLS_H
