//===- InUse.h - Who else stands on the card ------------------------------===//
//
// O_EXCL only keeps out other exclusive openers, and the loop driver tells
// no one which device stands on which file. So before writing, the card's
// whole tree is looked at from every side, as deep as it goes: the store a
// loop device card stands on (down to the bottom device), its partitions,
// the loop devices stacked on any of these (found through each loop
// device's backing store), the real file under a stacking file system and
// the overlay views of a file, and every process that has any of them open.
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
  bool writes = true;  // opened for writing, or its mode unknown
};

/// Processes other than `self` with a descriptor on any of `targets`, and
/// whether any of theirs on it was opened for writing (a mode that cannot
/// be read counts as writing). Processes that cannot be inspected or that
/// end meanwhile are passed over; any other error fails the search.
Expected<std::vector<Opener>>
FindOpeners(const SystemView &view, const std::vector<FileIdentity> &targets,
            pid_t self);

/// The swap areas of /proc/swaps, files and devices.
Expected<std::vector<FileIdentity>> SwapAreas(const SystemView &view);

/// One thing that shares the card's sectors: the card itself, what it
/// stands on (the store under a loop device, the disk a partition belongs
/// to, the real file under a stacking file system), and what stands on it
/// (loop devices, partitions, the same file seen through overlayfs), each
/// followed on in both directions for as long as the tree goes.
struct StackMember {
  FileIdentity id;
  std::string label;  // how a message names it; empty for the card
  std::string name;   // a block device: its kernel name ("loop3")
  std::string path;   // a file: where it lies; a device: its /dev node
  bool under = false; // the card writes into it (a store, a disk, a layer)
  bool cardPartition = false; // a partition of the card device itself
};

/// The card's whole tree (its first member is the card). `cardFd` is the
/// card, opened, so that a file on a stacking file system is matched by
/// the file the kernel writes to; -1 when only the identity is known.
/// What cannot be told is an error, never a smaller tree.
Expected<std::vector<StackMember>> CardStackOf(const SystemView &view,
                                               const FileIdentity &card,
                                               int cardFd,
                                               const std::string &who);

/// Every identity of a regular file, for telling whether two names lead to
/// one file: the file itself and, on overlayfs, the real file below it.
/// A file on a stacking file system that cannot be seen through is an
/// error naming it.
Expected<std::vector<FileIdentity>>
FileIdentitiesOf(const SystemView &view, int fd, const std::string &who);

/// Whether this process sees every other process: in a child PID namespace
/// (a container) the programs outside it are hidden from /proc.
bool SeesAllProcesses(const SystemView &view);

/// How the card will be used: a run that writes refuses every other
/// user; one that only reads refuses writers and mounts, and names the
/// readers.
enum class CardUse { Read, Write };

/// Refuses when the card (`card`, shown as `who`) or anything in its tree
/// is in use: loop devices and partitions on it that are mounted, held or
/// stacked on, a device the card stands on (which must pass as a card
/// itself, down to the bottom of any stack), devices of the tree the kernel
/// holds (mounted in any namespace, swap, a journal: an exclusive open
/// tells), swap areas, and other programs holding any of them open (for
/// reading only: named in `notes` when the run only reads). What cannot be
/// checked is refused too: a loop device without root, a listing that
/// fails, a tree too large.
Expected<std::vector<StackMember>>
CheckNotInUse(const SystemView &view, const FileIdentity &card, int cardFd,
              const std::string &who, pid_t self, CardUse use,
              std::vector<std::string> &notes);

} // namespace tavorin

#endif // TAVORIN_CLI_INUSE_H
