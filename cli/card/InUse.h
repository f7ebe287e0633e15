//===- InUse.h - Who else stands on the card
//-------------------------------===//
//
// O_EXCL only keeps out other exclusive openers, and the loop driver tells
// no one which device stands on which file. So before writing, the card is
// looked at from every side: the loop devices stacked on it (found through
// each loop device's backing store), the store a loop device card stands on,
// and every process that has any of these open.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_INUSE_H
#define TAVORIN_CLI_INUSE_H

#include "card/DeviceClass.h"
#include "support/Expected.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tavorin {

/// What a thing on disk is, by numbers: a block device by its device
/// number, a file by its file system's device number and inode.
struct FileIdentity {
  bool block = false;
  dev_t rdev = 0;
  dev_t dev = 0;
  ino_t ino = 0;

  static FileIdentity Of(const struct stat &st);
  bool operator==(const FileIdentity &o) const {
    return block == o.block &&
           (block ? rdev == o.rdev : dev == o.dev && ino == o.ino);
  }
};

/// An attached loop device and the store behind it.
struct LoopDevice {
  std::string name; // "loop3"
  dev_t number = 0; // its own device number
  std::string backingPath;
  bool backingKnown = false;
  FileIdentity backing;
};

/// Every attached loop device in sysfs. The backing store is identified by
/// the loop driver's own numbers when the device can be asked (root), else
/// by the file that sysfs names.
/// A listing that fails says why (strerror); it never passes for "none".
Expected<std::vector<LoopDevice>> ListLoopDevices(const SystemView &view);

/// A process holding one of the things looked for open.
struct Opener {
  pid_t pid = 0;
  std::string program; // /proc/PID/comm
  size_t target = 0;   // index into the list searched for
};

/// Processes other than `self` with a descriptor on any of `targets`.
/// Processes that cannot be inspected or that end meanwhile are passed
/// over; any other error fails the search.
Expected<std::vector<Opener>>
FindOpeners(const SystemView &view, const std::vector<FileIdentity> &targets,
            pid_t self);

/// The swap areas of /proc/swaps, files and devices.
Expected<std::vector<FileIdentity>> SwapAreas(const SystemView &view);

/// Refuses when the card (`card`, shown as `who`) or anything stacked on it
/// or under it is in use: loop devices over it that are mounted, held or
/// stacked on, the device a loop device card stands on (which must pass as
/// a card itself), devices of the stack the kernel holds (mounted in any
/// namespace, swap, a journal: an exclusive open tells), swap areas, and
/// other processes holding any of them open. What cannot be checked is
/// refused too: a loop device without root, a listing that fails.
Expected<Ok> CheckNotInUse(const SystemView &view, const FileIdentity &card,
                           const std::string &who, pid_t self);

} // namespace tavorin

#endif // TAVORIN_CLI_INUSE_H
