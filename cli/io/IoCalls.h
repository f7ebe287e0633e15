//===- IoCalls.h - The I/O calls of the write and verify paths ---------===//
//
// The writer and the verifier reach the card only through this table, so a
// test can make any one call fail at any point and check that the failure is
// reported with what was written.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_SYSCALLS_H
#define TAVORIN_CLI_SYSCALLS_H

#include <sys/types.h>

namespace tavorin {

struct IoCalls {
  ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
  ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
  int (*fdatasync)(int fd);
};

/// The real calls.
const IoCalls &RealIoCalls();

} // namespace tavorin

#endif // TAVORIN_CLI_SYSCALLS_H
