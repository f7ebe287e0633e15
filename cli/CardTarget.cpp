//===- CardTarget.cpp - Opening what --card names -------------------------===//

#include "cli/CardTarget.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tavorin {

// Divides by 1024 at most four times, so the unit stops at TiB and larger sizes just grow the
// number; 1536 gives "1.5 KiB", 5 PiB gives "5120.0 TiB". Even the largest uint64_t, about
// 16777216 TiB, fits in the 32-byte buffer.
std::string HumanBytes(uint64_t bytes) {
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Below 1 KiB the exact count is printed, so 1000 bytes reads "1000 bytes" and not "1000.0
  // bytes".
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu bytes",
                  static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

static std::string systemError(int err) { return std::strerror(err); }

// The layout counts sectors in 32 bits; a bigger card would wrap its
// end-relative places, so it is refused rather than half-served.
static Expected<uint32_t> capacityOf(const std::string &path, uint64_t bytes) {
  // Counts whole 512-byte sectors and drops any tail, so a 1000-byte image has 1 sector. Exactly
  // UINT32_MAX sectors is still accepted.
  uint64_t sectors = bytes / 512;
  if (sectors > UINT32_MAX)
    return Problem{path + ": " + HumanBytes(bytes) +
                   " is more than the card layout can address (2^32 "
                   "sectors, 2 TiB)"};
  return static_cast<uint32_t>(sectors);
}

// Records the device and inode from the stat that OpenCard took, so callers can tell whether an
// image file is this card. Only write access takes the lock; reading an image takes none.
static Expected<Card> openImageFile(const std::string &path,
                                    CardAccess access,
                                    const struct stat &st) {
  Card card;
  card.path = path;
  card.description = "card image file";
  card.fileDevice = st.st_dev;
  card.fileInode = st.st_ino;
  // Never O_CREAT or O_TRUNC: a mistyped path must not become a new file,
  // and an image's capacity is exactly what the user made it.
  int flags = (access == CardAccess::Write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  card.fd = UniqueFd(::open(path.c_str(), flags));
  if (!card.fd.valid())
    return Problem{path + ": cannot open the card image: " +
                   systemError(errno)};
  // LOCK_NB makes a held lock an immediate refusal instead of a wait. The lock lasts as long as
  // card.fd stays open.
  if (access == CardAccess::Write &&
      ::flock(card.fd.get(), LOCK_EX | LOCK_NB) != 0)
    return Problem{path + ": the card image is locked by another program "
                          "(another tavorin writing it?)"};
  // The size comes from the stat taken before opening, not from the opened descriptor.
  card.bytes = static_cast<uint64_t>(st.st_size);
  Expected<uint32_t> sectors = capacityOf(path, card.bytes);
  if (!sectors)
    return Problem{sectors.error()};
  card.sectors = *sectors;
  return card;
}

// The kernel lookup and ClassifyDevice both come before any open, so a device they refuse is never
// opened at all.
static Expected<Card> openBlockDevice(const std::string &path,
                                      CardAccess access,
                                      const struct stat &st,
                                      const SystemView &sys) {
  std::optional<std::string> name =
      DeviceNameFromNumber(sys, major(st.st_rdev), minor(st.st_rdev));
  if (!name)
    return Problem{path + ": the kernel does not list this block device, "
                          "so it cannot be checked; refused"};
  DeviceInfo info = ClassifyDevice(sys, *name);
  // The kernel's path is added only when it differs from what the user typed, as it does for a
  // symlink to the device.
  std::string who = path == info.path ? path : path + " (" + info.path + ")";
  if (!info.accepted)
    return Problem{who + ": " + info.reason + "; refused"};

  Card card;
  card.path = path;
  card.blockDevice = true;
  card.description = info.reason;
  if (!info.model.empty())
    card.description += ", " + info.model;
  // O_EXCL on a block device fails with EBUSY while anything holds it:
  // a mounted file system, a device mapper, another exclusive writer.
  int flags = (access == CardAccess::Write ? O_RDWR : O_RDONLY) | O_EXCL |
              O_CLOEXEC;
  card.fd = UniqueFd(::open(path.c_str(), flags));
  if (!card.fd.valid()) {
    int err = errno;
    if (err == EBUSY)
      return Problem{who + ": the device is in use (mounted, or held by "
                           "another program); refused"};
    return Problem{who + ": cannot open the device: " + systemError(err)};
  }
  uint64_t bytes = 0;
  if (::ioctl(card.fd.get(), BLKGETSIZE64, &bytes) != 0)
    return Problem{who + ": cannot read the device's size: " +
                   systemError(errno)};
  int readOnly = 0;
  // Checked only for write access, and only a query that succeeds and reports read-only refuses; a
  // failed BLKROGET lets the open go on.
  if (access == CardAccess::Write &&
      ::ioctl(card.fd.get(), BLKROGET, &readOnly) == 0 && readOnly)
    return Problem{who + ": the device is read-only; refused"};
  // A zero size from BLKGETSIZE64 is taken as an empty reader, checked only after the read-only
  // test.
  if (bytes == 0)
    return Problem{who + ": the device has no medium; refused"};
  card.bytes = bytes;
  Expected<uint32_t> sectors = capacityOf(who, bytes);
  if (!sectors)
    return Problem{sectors.error()};
  card.sectors = *sectors;
  return card;
}

// stat follows symlinks, so a link to a block device or an image is judged by what it points to.
Expected<Card> OpenCard(const std::string &path, CardAccess access,
                        const SystemView &sys) {
  if (path.empty())
    return Problem{"--card: no path given"};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT)
      return Problem{path + ": no such card image or device (tavorin never "
                            "creates a card image; make one first, e.g. "
                            "truncate -s 4G " + path + ")"};
    return Problem{path + ": " + systemError(err)};
  }
  if (S_ISREG(st.st_mode))
    return openImageFile(path, access, st);
  if (S_ISBLK(st.st_mode))
    return openBlockDevice(path, access, st, sys);
  return Problem{path + ": neither a card image file nor a block device"};
}

} // namespace tavorin
