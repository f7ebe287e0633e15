//===- CardTarget.cpp - Opening what --card names -------------------------===//

#include "card/CardTarget.h"

#include "card/InUse.h"
#include "support/PseudoFiles.h"
#include "support/HumanBytes.h"
#include "support/Syscalls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tavorin {

static std::string systemError(int err) { return std::strerror(err); }

// The layout counts sectors in 32 bits; a bigger card would wrap its
// end-relative places, so it is refused rather than half-served.
static Expected<uint32_t> capacityOf(const std::string &who, uint64_t bytes,
                                     bool blockDevice) {
  // Whole 512-byte sectors only; a trailing part sector is dropped. For example, a 4 GiB image of
  // 4294967296 bytes gives 8388608 sectors, and a 1000-byte file gives 1 sector with 488 bytes
  // left over.
  uint64_t sectors = bytes / 512;
  // Zero sectors means fewer than 512 bytes, an empty file for example; the wording of the refusal
  // depends on whether the size came from a device or from a file's length.
  if (sectors == 0)
    return Problem{who + (blockDevice
                              ? ": the device has no medium; refused"
                              : ": the card image is " + std::to_string(bytes) +
                                    " bytes, less than one sector; make it "
                                    "the card's size first (e.g. truncate -s "
                                    "4G)")};
  // UINT32_MAX sectors is just short of 2 TiB; a card of exactly 2 TiB (2^41 bytes) is 2^32
  // sectors, one more than fits, and is refused.
  if (sectors > UINT32_MAX)
    return Problem{who + ": " + std::to_string(sectors) + " sectors (" +
                   HumanBytes(bytes) +
                   ") are more than the card layout can address: at most "
                   "4294967295 sectors (sector numbers are 32 bits)"};
  // The check above bounds the value, so this narrowing keeps every bit.
  return static_cast<uint32_t>(sectors);
}

// Opens for I/O exactly the file that `pathFd` already holds, never the
// path again: whatever the path names by now does not matter.
static UniqueFd reopen(int pathFd, int flags) {
  // "/proc/self/fd/" is 14 characters and an int adds at most 11 more, so 64 bytes holds any
  // descriptor number.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", pathFd);
  // Opening the /proc/self/fd entry reopens the inode the O_PATH descriptor already refers to,
  // with the new flags. On failure the returned descriptor is invalid and errno is left for the
  // caller to report.
  return UniqueFd(sys().open(link, flags, 0));
}

// True only when both fstat calls succeed and device, inode and rdev all match; the callers use it
// after reopen to confirm that the I/O descriptor is the same file as the one the path was checked
// on.
static bool sameFile(int a, int b) {
  struct stat sa, sb;
  return sys().fstat(a, &sa) == 0 && sys().fstat(b, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
         sa.st_rdev == sb.st_rdev;
}

static CardUse useOf(CardOpenMode access) {
  return access == CardOpenMode::Write ? CardUse::Write : CardUse::Read;
}

// A plain prefix test on the text: "/dev" and "/dev/sda" match, "/devices" and "/devx" do not.
static bool underDev(const std::string &path) {
  return path == "/dev" || path.rfind("/dev/", 0) == 0;
}

// Answers in two stages: first whether the file's own file system is mounted somewhere under /dev,
// then whether walking the path, symlinks included, ever passes through a place under /dev. The
// first hit returns true, a complete walk returns false, and any failed step returns a Problem
// carrying the system error text.
Expected<bool> ReachedThroughDev(const std::string &path, int fd,
                                 const SystemView &view) {
  struct stat st;
  if (sys().fstat(fd, &st) != 0)
    return Problem{std::strerror(errno)};
  // Built as "major:minor" so that it can be compared as text with each mount's devNumber.
  const std::string number =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  for (const Mount &m : view.mounts)
    if (underDev(m.mountPoint) && m.devNumber == number)
      return true;
  // The path is followed one name at a time from a directory descriptor,
  // as the kernel does, with the place reached kept as text of any length.
  std::string where; // "" is the root
  // Always the descriptor of the directory that `where` names; each name is opened relative to it,
  // never by a full path.
  UniqueFd dir;
  if (!path.empty() && path[0] == '/') {
    dir = UniqueFd(sys().open("/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  } else {
    // A working directory longer than 8192 bytes makes getcwd fail, and that is reported as a
    // Problem.
    std::string cwd(8192, '\0');
    if (::getcwd(&cwd[0], cwd.size()) == nullptr)
      return Problem{std::string("cannot tell where the current directory "
                                 "is: ") +
                     std::strerror(errno)};
    // Cuts the buffer back to the text that getcwd actually wrote.
    cwd.resize(std::strlen(cwd.c_str()));
    where = cwd == "/" ? std::string() : cwd;
    dir = UniqueFd(sys().open(".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  }
  if (!dir.valid())
    return Problem{std::strerror(errno)};
  // Used as a stack: back() is always the next name to resolve, so a symlink's target pushed later
  // is followed before the names that came after the link.
  std::vector<std::string> todo; // the names still to follow, last first
  // Splits on every '/', keeping empty names from leading, doubled or trailing slashes (the loop
  // skips them), and pushes in reverse. For example, "a/b/c" adds c, b, a, so a pops first;
  // "/dev/x" yields "", "dev", "x".
  auto push = [&todo](const std::string &text) {
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
      if (i == text.size() || text[i] == '/') {
        names.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  push(path);
  // Counts followed symlinks across the whole walk; the limit of 40 matches the kernel's, and
  // going past it reports ELOOP.
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    // Empty names and "." leave both `where` and `dir` unchanged.
    if (name.empty() || name == ".")
      continue;
    // With O_PATH, O_NOFOLLOW opens a final symlink itself rather than its target, so it can be
    // inspected below.
    UniqueFd next(sys().openat(dir.get(), name.c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!next.valid())
      return Problem{std::strerror(errno)};
    struct stat at;
    if (sys().fstat(next.get(), &at) != 0)
      return Problem{std::strerror(errno)};
    // ".." drops the last part of `where` as text, for example "/home/u" becomes "/home", and at
    // the root it stays "" since rfind finds no slash. The descriptor takes the kernel's own "..",
    // which at the root is the root.
    if (name == "..") {
      size_t slash = where.rfind('/');
      where =
          slash == std::string::npos ? std::string() : where.substr(0, slash);
      dir = std::move(next);
      continue;
    }
    // Nothing is appended to `where` for a link: its target's names are resolved from the link's
    // directory instead.
    if (S_ISLNK(at.st_mode)) {
      if (underDev(where + "/" + name))
        return true; // a link under /dev, wherever it leads
      if (++links > 40)
        return Problem{std::strerror(ELOOP)};
      std::string target(8192, '\0');
      // An empty name with a descriptor opened on the link reads that link's own target. A result
      // that fills the whole buffer may have been cut short, so it is refused as too long.
      ssize_t n = sys().readlinkat(next.get(), "", &target[0], target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size())
        return Problem{std::strerror(n < 0 ? errno : ENAMETOOLONG)};
      target.resize(static_cast<size_t>(n));
      // A relative target keeps `dir` at the link's directory, because `next` was never moved into
      // it; an absolute one starts again at the root.
      if (!target.empty() && target[0] == '/') {
        where.clear();
        dir = UniqueFd(sys().open("/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (!dir.valid())
          return Problem{std::strerror(errno)};
      }
      push(target);
      continue;
    }
    where += "/" + name;
    if (underDev(where))
      return true;
    dir = std::move(next);
  }
  return false;
}

// Checks the kernel pseudo file systems first, then reopens for I/O, confirms the file is still a
// regular file with the same identity, takes the write lock, and ends with the capacity and in-use
// checks.
static Expected<OpenedCard> openImageFile(const std::string &who, int pathFd,
                                          CardOpenMode access,
                                          const SystemView &view) {
  // Before any open for I/O: opening some of these has effects.
  if (std::optional<std::string> pseudo = PseudoFileSystemOf(pathFd))
    return Problem{who + ": a file of the kernel's " + *pseudo +
                   " file system, not a card image; refused"};
  OpenedCard card;
  card.description = "card image file";
  // Never O_CREAT or O_TRUNC: a mistyped path must not become a new file,
  // and an image's capacity is exactly what the user made it.
  int flags = (access == CardOpenMode::Write ? O_RDWR : O_RDONLY) | O_CLOEXEC |
              O_NOCTTY;
  // Opened from the O_PATH descriptor, so the file checked and the file written are the same
  // inode.
  card.fd = reopen(pathFd, flags);
  if (!card.fd.valid())
    return Problem{who + ": cannot open the card image: " + systemError(errno)};
  struct stat st;
  if (sys().fstat(card.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !sameFile(pathFd, card.fd.get()))
    return Problem{who + ": the card image changed while being opened; "
                         "refused"};
  // Only a write takes the lock; LOCK_NB makes a lock held elsewhere fail at once instead of
  // waiting for it.
  if (access == CardOpenMode::Write &&
      sys().flock(card.fd.get(), LOCK_EX | LOCK_NB) != 0)
    return Problem{who + ": the card image is locked by another program "
                         "(another tavorin writing it?)",
                   ProblemKind::InUse};
  // The length at open time; CardStillNamed later compares the current length against this value.
  card.bytes = static_cast<uint64_t>(st.st_size);
  Expected<uint32_t> sectors = capacityOf(who, card.bytes, false);
  if (!sectors)
    return sectors.problem();
  card.sectors = *sectors;
  // The returned tree is kept on the card so that PlanForCard can tell whether an image file is
  // itself part of the card.
  Expected<std::vector<StackMember>> tree =
      CheckNotInUse(view, FileIdentity::Of(st), card.fd.get(), who, ::getpid(),
                    useOf(access), card.notes);
  if (!tree)
    return tree.problem();
  card.tree = std::move(*tree);
  return card;
}

// A loop device card writes into the file behind it; that file gets the
// same lock as a card image file, so a second run on the file itself (or
// on another loop device over it) cannot interleave with this one.
static Expected<UniqueFd> lockBackingFile(const std::string &who,
                                          const std::string &file,
                                          const SystemView &view,
                                          dev_t loopNumber) {
  // O_NONBLOCK keeps the open from hanging if the name now leads to a FIFO, and O_NOFOLLOW refuses
  // a symlink as the last name; either kind of file is then dropped by the regular-file check.
  UniqueFd fd(
      sys().open(file.c_str(),
                 O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0));
  if (!fd.valid())
    return UniqueFd(); // gone or out of reach; the device is still checked
  struct stat st;
  if (sys().fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return UniqueFd();
  // Only the file the loop driver really uses counts.
  bool behind = false;
  Expected<std::vector<LoopDevice>> loops = ListLoopDevices(view);
  if (!loops)
    return Problem{"cannot check whether " + who +
                       " is in use: " + loops.error(),
                   ProblemKind::Unchecked};
  // The lock is taken only if the file this name opens now is the one the loop device reports
  // using; a path that has since been reused for another file is left alone.
  for (const LoopDevice &l : *loops)
    if (l.number == loopNumber && l.backingKnown &&
        l.backing == FileIdentity::Of(st))
      behind = true;
  if (!behind)
    return UniqueFd();
  if (sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return Problem{who + ": its file " + PrintablePath(file) +
                       " is locked by another program (another tavorin "
                       "writing it?)",
                   ProblemKind::InUse};
  // The flock lasts as long as this descriptor stays open, which is why the caller keeps it in
  // card.backingLock.
  return fd;
}

// who0 is the user's text; who adds the kernel's own device path when they differ, e.g.
// "/dev/disk/by-id/x (/dev/sdb)".
static Expected<OpenedCard> openBlockDevice(const std::string &who0, int pathFd,
                                            const struct stat &st,
                                            CardOpenMode access,
                                            const SystemView &view) {
  // A device number with no name in the system view cannot be classified, so the device is refused
  // as unchecked rather than opened.
  std::optional<std::string> name =
      DeviceNameFromNumber(view, major(st.st_rdev), minor(st.st_rdev));
  if (!name)
    return Problem{who0 + ": the kernel does not list this block device, "
                          "so it cannot be checked; refused",
                   ProblemKind::Unchecked};
  DeviceInfo info = ClassifyDevice(view, *name);
  std::string who = who0 == info.path ? who0 : who0 + " (" + info.path + ")";
  if (!info.accepted)
    return Problem{who + ": " + info.reason + "; refused"};

  OpenedCard card;
  card.blockDevice = true;
  card.description = info.reason;
  if (!info.model.empty())
    card.description += ", " + PrintablePath(info.model);
  // O_EXCL on a block device fails with EBUSY while anything holds it:
  // a mounted file system, a device mapper, another exclusive writer.
  int flags = (access == CardOpenMode::Write ? O_RDWR : O_RDONLY) | O_EXCL |
              O_CLOEXEC | O_NOCTTY;
  card.fd = reopen(pathFd, flags);
  if (!card.fd.valid()) {
    // errno is saved before anything else can overwrite it.
    int err = errno;
    if (err == EBUSY)
      return Problem{who + ": the device is in use (mounted, or held by "
                           "another program); refused",
                     ProblemKind::InUse};
    return Problem{who + ": cannot open the device: " + systemError(err)};
  }
  struct stat opened;
  // The reopened descriptor must still be a block device with the same device number as the one
  // classified above.
  if (sys().fstat(card.fd.get(), &opened) != 0 || !S_ISBLK(opened.st_mode) ||
      opened.st_rdev != st.st_rdev)
    return Problem{who + ": the device changed while being opened; refused"};
  uint64_t bytes = 0;
  // BLKGETSIZE64 gives the size in bytes, which capacityOf turns into sectors.
  if (sys().ioctl(card.fd.get(), BLKGETSIZE64, &bytes) != 0)
    return Problem{who +
                   ": cannot read the device's size: " + systemError(errno)};
  // If BLKROGET itself fails, the read-only check is skipped and the open stands.
  int readOnly = 0;
  if (access == CardOpenMode::Write &&
      sys().ioctl(card.fd.get(), BLKROGET, &readOnly) == 0 && readOnly)
    return Problem{who + ": the device is read-only; refused"};
  card.bytes = bytes;
  Expected<uint32_t> sectors = capacityOf(who, bytes, true);
  if (!sectors)
    return sectors.problem();
  card.sectors = *sectors;

  // The lock first: a second run on the same file says so, rather than
  // being found among the file's openers.
  Expected<std::vector<LoopDevice>> loops = ListLoopDevices(view);
  if (!loops)
    return Problem{"cannot check whether " + who +
                       " is in use: " + loops.error(),
                   ProblemKind::Unchecked};
  // Only a write looks for a file under this loop device; block-backed loop devices have no file
  // to lock.
  if (access == CardOpenMode::Write)
    for (const LoopDevice &l : *loops)
      if (l.number == opened.st_rdev && l.backingKnown && !l.backing.block) {
        Expected<UniqueFd> lock =
            lockBackingFile(who, l.backingPath, view, opened.st_rdev);
        if (!lock)
          return lock.problem();
        card.backingLock = std::move(*lock);
        // A file out of reach by name (deleted, say) is not locked, and
        // its size is not looked at again either.
        if (!card.backingLock.valid())
          continue;
        // The backing file's length at open time, which CardStillNamed compares against later.
        struct stat backing;
        if (sys().fstat(card.backingLock.get(), &backing) != 0)
          return Problem{who + ": cannot read the size of " +
                         PrintablePath(l.backingPath) + ": " +
                         systemError(errno)};
        card.backingBytes = static_cast<uint64_t>(backing.st_size);
      }
  Expected<std::vector<StackMember>> tree =
      CheckNotInUse(view, FileIdentity::Of(opened), card.fd.get(), who,
                    ::getpid(), useOf(access), card.notes);
  if (!tree)
    return tree.problem();
  card.tree = std::move(*tree);
  return card;
}

// The size now of what `fd` opened: a file's length or a device's.
static Expected<uint64_t> sizeNow(int fd) {
  struct stat st;
  if (sys().fstat(fd, &st) != 0)
    return Problem{systemError(errno)};
  if (!S_ISBLK(st.st_mode))
    return static_cast<uint64_t>(st.st_size);
  uint64_t bytes = 0;
  if (sys().ioctl(fd, BLKGETSIZE64, &bytes) != 0)
    return Problem{systemError(errno)};
  return bytes;
}

static Expected<Ok> sameSize(const std::string &who, const std::string &what,
                             int fd, uint64_t then) {
  Expected<uint64_t> now = sizeNow(fd);
  if (!now)
    return Problem{who + ": cannot tell whether " + what +
                   " kept its size: " + now.error()};
  if (*now == then)
    return Ok{};
  return Problem{who + ": " + what + " changed size during the run (" +
                 std::to_string(then) + " bytes when opened, " +
                 std::to_string(*now) +
                 " now): truncated or grown by another program, so the "
                 "card may not hold what was written, where it belongs"};
}

// Run after the work to confirm the card kept its size (and that of the file under a loop device)
// and, for an image file, that the path still names the file that was written. With no open
// descriptor there is nothing to check and it returns Ok.
Expected<Ok> CardStillNamed(const std::string &path, const OpenedCard &card) {
  if (!card.fd.valid())
    return Ok{};
  const std::string who = PrintablePath(path);
  if (Expected<Ok> same = sameSize(who, "the card", card.fd.get(), card.bytes);
      !same)
    return same;
  if (card.backingLock.valid())
    if (Expected<Ok> same = sameSize(who, "the file under it",
                                     card.backingLock.get(), card.backingBytes);
        !same)
      return same;
  if (card.blockDevice)
    return Ok{};
  auto unknown = [&who](int err) {
    return Problem{who +
                       ": cannot tell whether the card file is still "
                       "there: " +
                       systemError(err),
                   ProblemKind::Failed, true};
  };
  struct stat opened, now;
  if (sys().fstat(card.fd.get(), &opened) != 0)
    return unknown(errno);
  // stat follows the path as it stands now, and a match on both device and inode counts as the
  // same file.
  if (sys().stat(path.c_str(), &now) == 0) {
    if (now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
      return Ok{};
    return Problem{who + ": now names another file: the card file was "
                         "renamed over or replaced during the run; the "
                         "sectors went to the file that was opened, which "
                         "this path does not name",
                   ProblemKind::Failed, true};
  }
  if (errno != ENOENT)
    return unknown(errno);
  // A link count of zero means the opened file has no name left anywhere.
  if (opened.st_nlink == 0)
    return Problem{who + ": the card file was deleted during the run; the "
                         "sectors went to the deleted file",
                   ProblemKind::Failed, true};
  return Problem{who + ": the card file was moved away or removed during "
                       "the run; the sectors went to the file that was "
                       "opened, which this path does not name",
                 ProblemKind::Failed, true};
}

// `looked`, when valid, is an O_PATH descriptor the caller already holds, and it is used instead
// of opening the path again.
Expected<OpenedCard> OpenCard(const std::string &path, CardOpenMode access,
                              const SystemView &view, UniqueFd looked) {
  if (path.empty())
    return Problem{"--card: no path given"};
  const std::string who = PrintablePath(path);
  // O_PATH opens nothing for I/O, so a device's open has no effect yet;
  // every verdict below is taken from this descriptor, and the I/O
  // descriptor is opened from it, not from the path again.
  UniqueFd pathFd =
      looked.valid()
          ? std::move(looked)
          : UniqueFd(sys().open(path.c_str(), O_PATH | O_CLOEXEC, 0));
  if (!pathFd.valid()) {
    int err = errno;
    // A missing name under /dev/ gets the hint about inserting the card; anywhere else it gets the
    // hint about creating an image, since none is ever created here.
    if (err == ENOENT && path.rfind("/dev/", 0) == 0)
      return Problem{who + ": no such device (is the card inserted?)"};
    if (err == ENOENT)
      return Problem{who +
                     ": no such card image or device (tavorin never "
                     "creates a card image; make one first, e.g. "
                     "truncate -s 4G " +
                     who + ")"};
    return Problem{who + ": " + systemError(err)};
  }
  struct stat st;
  if (sys().fstat(pathFd.get(), &st) != 0)
    return Problem{who + ": " + systemError(errno)};
  if (S_ISREG(st.st_mode)) {
    // Device names are for devices; a file there is a mistake waiting to
    // look like a card.
    Expected<bool> viaDev = ReachedThroughDev(path, pathFd.get(), view);
    if (!viaDev)
      return Problem{who + ": cannot tell whether it lies under /dev (" +
                     viaDev.error() + "); refused"};
    if (*viaDev)
      return Problem{who + ": a regular file under /dev, not a device; "
                           "refused"};
    return openImageFile(who, pathFd.get(), access, view);
  }
  if (S_ISBLK(st.st_mode))
    return openBlockDevice(who, pathFd.get(), st, access, view);
  // Character devices, directories, FIFOs and sockets all end up here.
  return Problem{who + ": neither a card image file nor a block device"};
}

// When FileIdentitiesOf fails, the image is known only by its own fstat identity instead of the
// whole call failing; only a failed fstat is reported as a Problem.
Expected<std::vector<FileIdentity>> ImageIdentities(const SystemView &sys,
                                                    const ImageFile &image,
                                                    const std::string &label) {
  // An image on a stacking file system that does not tell its lower file
  // is known by its own numbers only; a card on such a file system is
  // refused anyway.
  struct stat st;
  // Qualified because the parameter named sys hides the function of that name.
  if (tavorin::sys().fstat(image.fd.get(), &st) != 0)
    return Problem{label + ": " + std::strerror(errno)};
  Expected<std::vector<FileIdentity>> ids =
      FileIdentitiesOf(sys, image.fd.get(), label);
  if (!ids)
    return std::vector<FileIdentity>{FileIdentity::Of(st)};
  return ids;
}

// Returns the label of the first tree member matching any identity, trying ids in their given
// order; nullopt means the image shares no identity with the card.
std::optional<std::string> PlaceInTree(const std::vector<FileIdentity> &ids,
                                       const std::vector<StackMember> &tree) {
  for (const FileIdentity &id : ids)
    for (const StackMember &m : tree)
      if (m.id == id)
        return m.label;
  return std::nullopt;
}

// An empty place reads as the card itself; the card path is appended only when it is given.
// Example: label "boot", place "loop0 backing file", empty card gives "boot: this file is part of
// the card (loop0 backing file)".
std::string ImageOnCardText(const std::string &label, const std::string &place,
                            const std::string &card) {
  return label +
         (place.empty() ? ": this file is the card itself"
                        : ": this file is part of the card (" + place + ")") +
         (card.empty() ? std::string() : " (" + PrintablePath(card) + ")");
}

// Every requested image is checked against the card's tree before any plan exists, and the first
// one found on the card stops the run. `several` only decides whether the card's path is named in
// that message.
Expected<Plan> PlanForCard(const std::string &path, const OpenedCard &card,
                           const std::vector<SlotRequest> &slots,
                           const ImageFiles &images, const SystemView &sys,
                           bool several) {
  for (const SlotRequest &r : slots) {
    const std::string label = SlotLabel(r.slot, r.file);
    Expected<std::vector<FileIdentity>> ids =
        ImageIdentities(sys, images[static_cast<size_t>(r.slot)], label);
    if (!ids)
      return ids.problem();
    if (std::optional<std::string> place = PlaceInTree(*ids, card.tree))
      return Problem{ImageOnCardText(label, *place, several ? path : "")};
  }
  // The plan is laid out over the sector count that capacityOf produced, and its error is prefixed
  // with the card path.
  Expected<Plan> plan = BuildPlan(card.sectors, slots);
  if (!plan)
    return Problem{PrintablePath(path) + ": " + plan.error()};
  return plan;
}

} // namespace tavorin
