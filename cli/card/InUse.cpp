//===- InUse.cpp - Who else stands on the card ----------------------------===//

#include "card/InUse.h"

#include "image/Plan.h"
#include "support/Fd.h"
#include "support/SysFiles.h"
#include "support/Syscalls.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <tuple>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <sys/statfs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tavorin {

FileIdentity FileIdentity::Of(const struct stat &st) {
  FileIdentity id;
  id.block = S_ISBLK(st.st_mode);
  if (id.block) {
    id.rdev = st.st_rdev;
  } else {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

namespace {

// A whole sysfs or proc attribute, less its final newline only: a file
// name may hold newlines of its own. Absent (the file is not there) is
// told apart from unreadable, which must not pass for "nothing there".
struct Attribute {
  bool present = false;
  std::string text;
  int error = 0;
};

Attribute readAttribute(const fs::path &file) {
  FileText f = ReadFileText(file.string());
  Attribute a;
  a.present = f.present;
  a.text = std::move(f.text);
  a.error = f.error;
  if (!a.text.empty() && a.text.back() == '\n')
    a.text.pop_back();
  return a;
}

// Every entry of a directory; an entry that cannot be listed is an error,
// never an empty directory.
int listDirectory(const fs::path &dir, std::vector<fs::path> &out) {
  std::vector<std::string> names;
  int err = ListDirectory(dir.string(), names);
  for (const std::string &name : names)
    out.push_back(dir / name);
  return err;
}

// The loop driver's own record of its store: exact even when the file was
// renamed or deleted, where the path in sysfs is not. Needs the right to
// open the device, so it is tried on the real system only.
bool askLoopDriver(const std::string &name, dev_t number, FileIdentity &out) {
  UniqueFd fd(sys().open(("/dev/" + name).c_str(),
                         O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
  if (!fd.valid())
    return false;
  struct stat st;
  struct loop_info64 info = {};
  bool ok = sys().fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) &&
            st.st_rdev == number &&
            sys().ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0;
  fd.reset();
  if (!ok)
    return false;
  // The driver reports the numbers in the kernel's 32-bit encoding, which
  // major() and minor() read as they read st_dev.
  if (info.lo_rdevice != 0) {
    out.block = true;
    out.rdev = makedev(major(info.lo_rdevice), minor(info.lo_rdevice));
  } else {
    out.block = false;
    out.dev = makedev(major(info.lo_device), minor(info.lo_device));
    out.ino = static_cast<ino_t>(info.lo_inode);
  }
  return true;
}

// Whether the kernel itself holds a device: mounted (in any mount
// namespace), swap, an external journal, under a device mapper or RAID
// device, or opened exclusively by another program. An exclusive open
// fails with EBUSY then, and none of these shows in mountinfo or /proc.
enum class Probe { Free, Held, Unchecked };

Probe probeExclusive(const std::string &device, int &error) {
  UniqueFd fd(sys().open(device.c_str(),
                         O_RDONLY | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                         0));
  if (fd.valid())
    return Probe::Free;
  error = errno;
  return error == EBUSY ? Probe::Held : Probe::Unchecked;
}

// /proc/swaps escapes blanks, tabs, newlines and backslashes as octal.
std::string unescapeOctal(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] >= '0' &&
        s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 +
                               (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char *const kDeletedSuffix = " (deleted)";

bool endsDeleted(const std::string &path) {
  const std::string deleted = kDeletedSuffix;
  return path.size() > deleted.size() &&
         path.compare(path.size() - deleted.size(), deleted.size(), deleted) ==
             0;
}

// In a tree that mimics sysfs, a store named /dev/NAME is that tree's
// device NAME: its node cannot be made without root, so its number is the
// tree's. The running system asks the driver or the node itself.
std::optional<dev_t> fixtureDevice(const SystemView &view,
                                   const std::string &path) {
  if (view.askDevices || path.rfind("/dev/", 0) != 0)
    return std::nullopt;
  Attribute dev = readAttribute(fs::path(view.sysfsRoot) / "class/block" /
                                path.substr(5) / "dev");
  unsigned ma = 0, mi = 0;
  if (!dev.present || std::sscanf(dev.text.c_str(), "%u:%u", &ma, &mi) != 2)
    return std::nullopt;
  return makedev(ma, mi);
}

// Whether a descriptor of another process was opened for writing, from
// the flags the kernel shows for it (octal). Unreadable counts as writing.
bool opensForWriting(const fs::path &process, const std::string &fd) {
  Attribute info = readAttribute(process / "fdinfo" / fd);
  if (!info.present)
    return true;
  size_t at = info.text.find("flags:");
  if (at == std::string::npos)
    return true;
  unsigned long flags = 0;
  if (std::sscanf(info.text.c_str() + at + 6, "%lo", &flags) != 1)
    return true;
  return (flags & O_ACCMODE) != O_RDONLY;
}

} // namespace

Expected<std::vector<LoopDevice>> ListLoopDevices(const SystemView &view) {
  std::vector<LoopDevice> loops;
  std::vector<fs::path> entries;
  if (int err = listDirectory(fs::path(view.sysfsRoot) / "block", entries))
    return Problem{std::strerror(err)};
  for (const fs::path &entry : entries) {
    std::string name = entry.filename().string();
    if (name.rfind("loop", 0) != 0)
      continue;
    LoopDevice l;
    l.name = name;
    Attribute backing = readAttribute(entry / "loop/backing_file");
    if (backing.error)
      return Problem{std::strerror(backing.error)};
    l.backingPath = backing.text;
    if (l.backingPath.empty())
      continue; // nothing attached
    Attribute dev = readAttribute(entry / "dev");
    if (dev.error)
      return Problem{std::strerror(dev.error)};
    unsigned ma = 0, mi = 0;
    if (std::sscanf(dev.text.c_str(), "%u:%u", &ma, &mi) != 2)
      continue; // detached while being read
    l.number = makedev(ma, mi);
    if (view.askDevices && askLoopDriver(name, l.number, l.backing)) {
      l.backingKnown = true;
    } else if (std::optional<dev_t> device =
                   fixtureDevice(view, l.backingPath)) {
      l.backing.block = true;
      l.backing.rdev = *device;
      l.backingKnown = true;
    } else {
      // A deleted store is shown with this suffix; its path now names
      // nothing, or something else.
      struct stat st;
      if (!endsDeleted(l.backingPath) &&
          sys().stat(l.backingPath.c_str(), &st) == 0) {
        l.backing = FileIdentity::Of(st);
        l.backingKnown = true;
      }
    }
    loops.push_back(l);
  }
  return loops;
}

Expected<std::vector<Opener>>
FindOpeners(const SystemView &view, const std::vector<FileIdentity> &targets,
            pid_t self) {
  std::vector<Opener> found;
  std::vector<fs::path> processes;
  if (int err = listDirectory(fs::path(view.procRoot), processes))
    return Problem{std::strerror(err)};
  for (const fs::path &process : processes) {
    std::string name = process.filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self)
      continue;
    std::vector<fs::path> fds;
    // Another user's process cannot be looked into (only root sees all),
    // and a process may end while it is looked at; anything else would
    // leave a holder unseen.
    if (int err = listDirectory(process / "fd", fds))
      if (err != EACCES && err != ENOENT && err != ESRCH && err != EPERM)
        return Problem{std::strerror(err)};
    for (const fs::path &f : fds) {
      struct stat st;
      if (sys().stat(f.c_str(), &st) != 0) {
        int err = errno;
        if (err == EACCES || err == ENOENT || err == ESRCH || err == EPERM)
          continue;
        return Problem{std::strerror(err)};
      }
      if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
        continue;
      FileIdentity id = FileIdentity::Of(st);
      for (size_t t = 0; t < targets.size(); ++t)
        if (targets[t] == id) {
          bool writes = opensForWriting(process, f.filename().string());
          Opener *seen = nullptr;
          for (Opener &p : found)
            if (p.pid == pid && p.target == t)
              seen = &p;
          if (seen) {
            seen->writes = seen->writes || writes;
            continue;
          }
          Opener o;
          o.pid = pid;
          o.program = readAttribute(process / "comm").text;
          if (o.program.empty())
            o.program = "?";
          o.target = t;
          o.writes = writes;
          found.push_back(o);
        }
    }
  }
  return found;
}

Expected<std::vector<FileIdentity>> SwapAreas(const SystemView &view) {
  std::vector<FileIdentity> areas;
  Attribute swaps = readAttribute(fs::path(view.procRoot) / "swaps");
  if (swaps.error)
    return Problem{std::strerror(swaps.error)};
  std::istringstream lines(swaps.text);
  std::string line;
  std::getline(lines, line); // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    if (!(fields >> field))
      continue;
    std::string path = unescapeOctal(field);
    struct stat st;
    if (!endsDeleted(path) && sys().stat(path.c_str(), &st) == 0)
      areas.push_back(FileIdentity::Of(st));
  }
  return areas;
}

namespace {

constexpr long kOverlayMagic = 0x794c7630;
constexpr long kEcryptfsMagic = 0xf15f;
constexpr long kAufsMagic = 0x61756673;
constexpr long kShiftfsMagic = 0x6a656a62;
constexpr long kFuseMagic = 0x65735546;

// File systems in user space whose files are files of other file systems
// (unions, mirrors, encrypting layers): the kernel writes to a file that
// such a mount does not name.
const char *const kFuseStacks[] = {
    "mergerfs", "unionfs",   "unionfs-fuse", "fuse-overlayfs", "bindfs",
    "encfs",    "gocryptfs", "securefs",     "mhddfs",         "rofs-filtered"};

// The most layers of stacked file systems followed under one file.
constexpr int kMaxLayers = 64;

// Whether `path` lies at or below the directory `dir` (both absolute);
// `rest` is what follows `dir` ("" or "/a/b").
bool liesUnder(const std::string &path, const std::string &dir,
               std::string &rest) {
  if (dir == "/") {
    rest = path == "/" ? std::string() : path;
    return !path.empty() && path[0] == '/';
  }
  if (path.compare(0, dir.size(), dir) != 0)
    return false;
  if (path.size() == dir.size()) {
    rest.clear();
    return true;
  }
  if (path[dir.size()] != '/')
    return false;
  rest = path.substr(dir.size());
  return true;
}

// The mount that `path` lies on: the last mounted of those with the
// longest mount point above it.
const Mount *mountOf(const SystemView &view, const std::string &path) {
  const Mount *best = nullptr;
  for (const Mount &m : view.mounts) {
    std::string rest;
    if (liesUnder(path, m.mountPoint, rest) &&
        (!best || m.mountPoint.size() >= best->mountPoint.size()))
      best = &m;
  }
  return best;
}

// An overlay's layers, from its options; `unsure` says why a file's real
// place cannot be told from its path (empty when it can).
struct OverlayLayers {
  std::vector<std::string> dirs; // upper first, then the lower ones in order
  std::string unsure;
};

OverlayLayers overlayLayers(const std::string &options) {
  OverlayLayers layers;
  std::string upper;
  std::vector<std::string> lowers;
  std::istringstream items(options);
  std::string item;
  while (std::getline(items, item, ',')) {
    auto value = [&item](const char *key) -> std::optional<std::string> {
      size_t n = std::strlen(key);
      if (item.compare(0, n, key) != 0)
        return std::nullopt;
      return item.substr(n);
    };
    std::optional<std::string> upperDir = value("upperdir=");
    std::optional<std::string> lowerDirs = value("lowerdir=");
    std::optional<std::string> lowerDir = value("lowerdir+=");
    if (upperDir) {
      upper = unescapeOctal(*upperDir);
    } else if (lowerDirs) {
      const std::string &v = *lowerDirs;
      std::string dir;
      bool dataOnly = false;
      for (size_t i = 0; i <= v.size(); ++i) {
        if (i < v.size() && v[i] != ':') {
          dir += v[i];
          continue;
        }
        if (dir.empty())
          dataOnly = true; // "::" starts the data-only layers
        else
          lowers.push_back(unescapeOctal(dir));
        dir.clear();
      }
      if (dataOnly)
        layers.unsure = "data-only lower layers";
    } else if (lowerDir) {
      lowers.push_back(unescapeOctal(*lowerDir));
    } else if (value("datadir+=")) {
      layers.unsure = "data-only lower layers";
    } else if (item == "metacopy=on") {
      layers.unsure = "metacopy=on (a file's data may lie in another layer)";
    } else if (item == "redirect_dir=on" || item == "redirect_dir=follow") {
      layers.unsure = item + " (a renamed directory's files lie elsewhere)";
    }
  }
  if (!upper.empty())
    lowers.insert(lowers.begin(), upper);
  // A layer may be named through a link (short names of many layers fit
  // the mount options better); a file's own path never is.
  for (const std::string &dir : lowers) {
    layers.dirs.push_back(RealPath(dir).value_or(dir));
  }
  if (lowers.empty() && layers.unsure.empty())
    layers.unsure = "no layers listed in its mount options";
  return layers;
}

struct RealFile {
  std::string path;
  FileIdentity id;
};

// What a stacking file system is called in a message, or nothing when
// `type` (statfs) is not one that hides the file it writes to.
std::optional<std::string> stackingName(const SystemView &view,
                                        const std::string &path, long type) {
  if (type == kEcryptfsMagic)
    return std::string("eCryptfs");
  if (type == kAufsMagic)
    return std::string("aufs");
  if (type == kShiftfsMagic)
    return std::string("shiftfs");
  if (type == kFuseMagic) {
    const Mount *m = path.empty() ? nullptr : mountOf(view, path);
    if (!m)
      return std::nullopt;
    for (const char *name : kFuseStacks)
      if (m->type == std::string("fuse.") + name)
        return std::string(name) + " (FUSE)";
  }
  return std::nullopt;
}

// The file that the kernel really reads and writes for the file at `path`
// (absolute, as this process sees it) on a file system of statfs type
// `type`: nothing when it is that file itself; the layer's file on
// overlayfs; an error on a stacking file system that does not tell.
Expected<std::optional<RealFile>> realFileOf(const SystemView &view,
                                             const std::string &path, long type,
                                             const std::string &label) {
  if (std::optional<std::string> name = stackingName(view, path, type))
    return Problem{label + " lies on " + *name +
                   ", a stacking file system that does not tell which file "
                   "it writes to, so what else uses that file cannot be "
                   "checked; refused (use a copy on another file system)"};
  if (type != kOverlayMagic)
    return std::optional<RealFile>();
  const std::string cannot =
      label + " lies on overlayfs, and the file under it cannot be told";
  if (path.empty() || path[0] != '/')
    return Problem{cannot + " (its path is unknown); refused"};
  const Mount *m = mountOf(view, path);
  if (!m || m->type != "overlay")
    return Problem{cannot + " (its mount is not listed here); refused"};
  OverlayLayers layers = overlayLayers(m->options);
  if (!layers.unsure.empty())
    return Problem{cannot + ": the overlay at " + PrintablePath(m->mountPoint) +
                   " has " + layers.unsure + "; refused"};
  std::string rest;
  liesUnder(path, m->mountPoint, rest);
  std::string inside = (m->root == "/" ? std::string() : m->root) + rest;
  // The topmost layer that has the name is the one shown; writing copies
  // a lower file up first, so a file opened for writing is always found
  // in the upper layer.
  for (const std::string &dir : layers.dirs) {
    std::string candidate = dir + inside;
    struct stat st;
    if (sys().lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        continue;
      return Problem{cannot + " (" + PrintablePath(candidate) + ": " +
                     std::strerror(errno) + "); refused"};
    }
    if (!S_ISREG(st.st_mode))
      return Problem{cannot + " (" + PrintablePath(candidate) +
                     " is not a regular file); refused"};
    return std::optional<RealFile>(RealFile{candidate, FileIdentity::Of(st)});
  }
  return Problem{cannot + " (no layer of " + PrintablePath(m->mountPoint) +
                 " holds it); refused"};
}

long fileSystemType(const std::string &path) {
  struct statfs fsInfo;
  return sys().statfs(path.c_str(), &fsInfo) == 0
             ? static_cast<long>(fsInfo.f_type)
             : 0;
}

// The paths under which an overlay shows the file `path` (`id`): the same
// file, written through another name, with other numbers.
Expected<std::vector<RealFile>> overlayViewsOf(const SystemView &view,
                                               const std::string &path,
                                               const FileIdentity &id,
                                               const std::string &label) {
  std::vector<RealFile> views;
  for (const Mount &m : view.mounts) {
    if (m.type != "overlay")
      continue;
    OverlayLayers layers = overlayLayers(m.options);
    for (const std::string &dir : layers.dirs) {
      std::string rest, inside;
      if (!liesUnder(path, dir, rest))
        continue;
      if (m.root == "/")
        inside = rest;
      else if (!liesUnder(rest, m.root, inside))
        continue;
      std::string merged =
          (m.mountPoint == "/" ? std::string() : m.mountPoint) + inside;
      struct stat st;
      if (sys().lstat(merged.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue; // hidden by another layer, or not visible here
      Expected<std::optional<RealFile>> real =
          realFileOf(view, merged, fileSystemType(merged),
                     label + " (seen through " + PrintablePath(merged) + ")");
      if (!real)
        return real.problem();
      if (*real && (*real)->id == id)
        views.push_back(RealFile{merged, FileIdentity::Of(st)});
    }
  }
  return views;
}

std::string descriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string target(8192, '\0');
  ssize_t n = sys().readlink(link, &target[0], target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size())
    return "";
  target.resize(static_cast<size_t>(n));
  return target;
}

std::optional<dev_t> numberOf(const SystemView &view, const std::string &name) {
  Attribute dev =
      readAttribute(fs::path(view.sysfsRoot) / "class/block" / name / "dev");
  unsigned ma = 0, mi = 0;
  if (!dev.present || std::sscanf(dev.text.c_str(), "%u:%u", &ma, &mi) != 2)
    return std::nullopt;
  return makedev(ma, mi);
}

FileIdentity blockIdentity(dev_t number) {
  FileIdentity id;
  id.block = true;
  id.rdev = number;
  return id;
}

// The whole tree, breadth first from the card; `unsure` gets the first
// loop device whose store cannot be told apart from a member.
Expected<std::vector<StackMember>>
walkTree(const SystemView &view, const std::vector<LoopDevice> &loops,
         const FileIdentity &card, int cardFd, const std::string &who,
         std::optional<Problem> &unsure) {
  std::vector<StackMember> set;
  StackMember first;
  first.id = card;
  if (card.block) {
    if (std::optional<std::string> name =
            DeviceNameFromNumber(view, major(card.rdev), minor(card.rdev))) {
      first.name = *name;
      first.path = "/dev/" + *name;
    }
  } else if (cardFd >= 0) {
    first.path = descriptorPath(cardFd);
  }
  set.push_back(first);
  // Kept by number as well: a tree of thousands is looked up often.
  auto key = [](const FileIdentity &id) {
    return id.block ? std::make_tuple(true, id.rdev, dev_t{0}, ino_t{0})
                    : std::make_tuple(false, dev_t{0}, id.dev, id.ino);
  };
  std::set<std::tuple<bool, dev_t, dev_t, ino_t>> keys{key(card)};
  auto inSet = [&](const FileIdentity &id) { return keys.count(key(id)) > 0; };
  auto add = [&](StackMember m) -> Expected<Ok> {
    if (!keys.insert(key(m.id)).second)
      return Ok{};
    if (set.size() >= view.maxTreeMembers)
      return Problem{who + ": more than " +
                     std::to_string(view.maxTreeMembers) +
                     " devices and files stand on it or under it, too many "
                     "to check; refused"};
    set.push_back(std::move(m));
    return Ok{};
  };
  int layers = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    const StackMember m = set[i]; // a copy: the set grows below
    const std::string over = i == 0 ? std::string("it") : m.label;
    if (m.id.block && m.name.empty())
      return Problem{who + ": stands on a block device that the kernel "
                           "does not list, so it cannot be checked; refused",
                     ProblemKind::Unchecked};
    if (m.id.block) {
      // Down: what a loop device writes into.
      for (const LoopDevice &l : loops) {
        if (l.number != m.id.rdev)
          continue;
        if (!l.backingKnown)
          return Problem{who + ": what stands under " +
                             (i == 0 ? std::string("it") : "/dev/" + l.name) +
                             " (" + PrintablePath(l.backingPath) +
                             ") cannot be found without root; run as root",
                         ProblemKind::Unchecked};
        StackMember b;
        b.id = l.backing;
        b.under = true;
        if (l.backing.block) {
          std::optional<std::string> name = DeviceNameFromNumber(
              view, major(l.backing.rdev), minor(l.backing.rdev));
          if (!name)
            return Problem{who + ": stands on a block device that the kernel "
                                 "does not list, so it cannot be checked; "
                                 "refused",
                           ProblemKind::Unchecked};
          b.name = *name;
          b.path = "/dev/" + *name;
          b.label = b.path + " (under " + who + ")";
        } else {
          b.path = l.backingPath;
          b.label =
              PrintablePath(l.backingPath) + " (the file under " + who + ")";
        }
        if (Expected<Ok> added = add(b); !added)
          return added.problem();
      }
      // Down: a partition is part of its disk.
      if (std::optional<std::string> disk = DiskOfPartition(view, m.name))
        if (std::optional<dev_t> number = numberOf(view, *disk)) {
          StackMember d;
          d.id = blockIdentity(*number);
          d.name = *disk;
          d.path = "/dev/" + *disk;
          d.label = d.path + " (the disk under " + over + ")";
          d.under = true;
          if (Expected<Ok> added = add(d); !added)
            return added.problem();
        }
      // Up: its partitions, and with them whatever stands on them.
      for (const std::string &part : PartitionsOf(view, m.name)) {
        std::optional<dev_t> number = numberOf(view, part);
        if (!number)
          continue; // removed while being looked at
        StackMember p;
        p.id = blockIdentity(*number);
        p.name = part;
        p.path = "/dev/" + part;
        p.label = p.path + " (a partition of " + over + ")";
        p.cardPartition = i == 0;
        if (Expected<Ok> added = add(p); !added)
          return added.problem();
      }
    } else {
      // Down: the file a stacking file system writes to.
      long type = i == 0 && cardFd >= 0
                      ? [cardFd] {
                          struct statfs f;
                          return sys().fstatfs(cardFd, &f) == 0
                                     ? static_cast<long>(f.f_type)
                                     : 0L;
                        }()
                      : fileSystemType(m.path);
      Expected<std::optional<RealFile>> real =
          realFileOf(view, m.path, type, i == 0 ? who : who + ": " + m.label);
      if (!real)
        return real.problem();
      if (*real) {
        if (++layers > kMaxLayers)
          return Problem{who + ": more than " + std::to_string(kMaxLayers) +
                         " stacked file systems under it; refused"};
        StackMember r;
        r.id = (*real)->id;
        r.path = (*real)->path;
        r.label = PrintablePath(r.path) + " (the file under " + over +
                  ", through overlayfs)";
        r.under = true;
        if (Expected<Ok> added = add(r); !added)
          return added.problem();
      }
      // Up: the same file under an overlay's name.
      if (!m.path.empty()) {
        Expected<std::vector<RealFile>> views =
            overlayViewsOf(view, m.path, m.id, i == 0 ? who : m.label);
        if (!views)
          return views.problem();
        for (const RealFile &v : *views) {
          StackMember a;
          a.id = v.id;
          a.path = v.path;
          a.label =
              PrintablePath(v.path) + " (" + over + ", seen through overlayfs)";
          if (Expected<Ok> added = add(a); !added)
            return added.problem();
        }
      }
    }
    // Up: loop devices over it.
    for (const LoopDevice &l : loops) {
      if (l.backingKnown && !(l.backing == m.id))
        continue;
      FileIdentity id = blockIdentity(l.number);
      if (inSet(id))
        continue;
      if (!l.backingKnown) {
        // Its store has no name left to compare (deleted, renamed away),
        // and the driver cannot be asked without root: it may be this.
        bool couldBe = m.id.block;
        if (!m.id.block) {
          struct stat dir;
          std::string path = l.backingPath;
          if (endsDeleted(path))
            path.resize(path.size() - std::strlen(kDeletedSuffix));
          // A file lives on only under hard links, which stay on its
          // own file system.
          couldBe =
              sys().stat(fs::path(path).parent_path().c_str(), &dir) != 0 ||
              dir.st_dev == m.id.dev;
        }
        // Said only once the loop devices that are known to stand here
        // have had their say: their verdict is the more exact one.
        if (couldBe && !unsure)
          unsure = Problem{who + ": /dev/" + l.name +
                               " is a loop device whose file (" +
                               PrintablePath(l.backingPath) +
                               ") cannot be told apart from " + over +
                               " without root; detach it or run as root",
                           ProblemKind::Unchecked};
        continue;
      }
      if (!(l.backing == m.id))
        continue;
      StackMember o;
      o.id = id;
      o.name = l.name;
      o.path = "/dev/" + l.name;
      o.label = o.path + " (a loop device over " + over + ")";
      if (Expected<Ok> added = add(o); !added)
        return added.problem();
    }
  }
  return set;
}

} // namespace

Expected<std::vector<StackMember>> CardStackOf(const SystemView &view,
                                               const FileIdentity &card,
                                               int cardFd,
                                               const std::string &who) {
  Expected<std::vector<LoopDevice>> loops = ListLoopDevices(view);
  if (!loops)
    return loops.problem();
  std::optional<Problem> unsure;
  return walkTree(view, *loops, card, cardFd, who, unsure);
}

Expected<std::vector<FileIdentity>>
FileIdentitiesOf(const SystemView &view, int fd, const std::string &who) {
  struct stat st;
  if (sys().fstat(fd, &st) != 0)
    return Problem{who + ": " + std::strerror(errno)};
  std::vector<FileIdentity> ids{FileIdentity::Of(st)};
  if (!S_ISREG(st.st_mode))
    return ids;
  struct statfs f;
  long type = sys().fstatfs(fd, &f) == 0 ? static_cast<long>(f.f_type) : 0;
  std::string path = descriptorPath(fd);
  for (int layer = 0;; ++layer) {
    if (layer > kMaxLayers)
      return Problem{who + ": more than " + std::to_string(kMaxLayers) +
                     " stacked file systems under it; refused"};
    Expected<std::optional<RealFile>> real = realFileOf(view, path, type, who);
    if (!real)
      return real.problem();
    if (!*real)
      return ids;
    ids.push_back((*real)->id);
    path = (*real)->path;
    type = fileSystemType(path);
  }
}

bool SeesAllProcesses(const SystemView &view) {
  // The first PID namespace has a fixed inode number: any other one is a
  // child, whose /proc lists only its own processes.
  const std::string initial = "pid:[4026531836]";
  std::string link = view.procRoot + "/self/ns/pid";
  char target[64];
  ssize_t n = sys().readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0)
    return true; // no namespaces in this kernel: one view of everything
  return std::string(target, static_cast<size_t>(n)) == initial;
}

Expected<std::vector<StackMember>>
CheckNotInUse(const SystemView &view, const FileIdentity &card, int cardFd,
              const std::string &who, pid_t self, CardUse use,
              std::vector<std::string> &notes) {
  auto cannotCheck = [&who](const Problem &p) {
    return Problem{"cannot check whether " + who + " is in use: " + p.message,
                   ProblemKind::Unchecked};
  };
  if (!view.mountsError.empty())
    return cannotCheck(Problem{view.mountsError});
  Expected<std::vector<LoopDevice>> listed = ListLoopDevices(view);
  if (!listed)
    return cannotCheck(listed.problem());
  std::optional<Problem> unsure;
  Expected<std::vector<StackMember>> walked =
      walkTree(view, *listed, card, cardFd, who, unsure);
  if (!walked)
    return walked.problem();
  const std::vector<StackMember> &set = *walked;

  // What the card stands on is written too: each device under it must pass
  // as a card itself, down to the bottom of the stack (a loop device over
  // the system's disk is that disk).
  for (size_t i = 1; i < set.size(); ++i)
    if (set[i].under && set[i].id.block) {
      DeviceInfo info = ClassifyDevice(view, set[i].name);
      if (!info.accepted)
        return Problem{who + ": stands on " + info.path + ", which " +
                       info.reason + "; refused"};
    }
  // What stands on the card: loop devices and partitions that are
  // mounted, held, or stacked on.
  // The farthest first: a partition names itself before its disk does.
  for (size_t i = set.size(); i-- > 1;) {
    const StackMember &m = set[i];
    if (m.under || !m.id.block)
      continue;
    std::optional<std::string> busy = DiskOfPartition(view, m.name)
                                          ? OwnUseReason(view, m.name)
                                          : InUseReason(view, m.name);
    if (busy)
      return Problem{who + ": " + m.label + " " + *busy + "; refused",
                     ProblemKind::InUse};
  }

  if (unsure)
    return *unsure;

  // The kernel's own holders, in every mount namespace. The card itself,
  // when it is a device, is already held exclusively by this run, and so
  // are its partitions (a partition cannot be claimed while its disk is).
  if (view.askDevices)
    for (size_t i = set.size(); i-- > 1;) {
      const StackMember &m = set[i];
      if (!m.id.block || m.cardPartition)
        continue;
      int err = 0;
      Probe p = probeExclusive(m.path, err);
      if (p == Probe::Held)
        return Problem{who + ": " + m.label +
                           " is in use (mounted, maybe in another mount "
                           "namespace, swap, a journal, or held by another "
                           "program); refused",
                       ProblemKind::InUse};
      if (p == Probe::Unchecked && (err == EACCES || err == EPERM))
        return Problem{who + ": " + m.label +
                           " cannot be checked without root; detach it or run "
                           "as root",
                       ProblemKind::Unchecked};
      if (p == Probe::Unchecked)
        return cannotCheck(Problem{m.path + ": " + std::strerror(err)});
    }

  Expected<std::vector<FileIdentity>> swaps = SwapAreas(view);
  if (!swaps)
    return cannotCheck(swaps.problem());
  for (const StackMember &e : set)
    for (const FileIdentity &s : *swaps)
      if (e.id == s)
        return Problem{
            (e.label.empty() ? who + " is" : who + ": " + e.label + " is") +
                " in use as swap; refused (swapoff it first)",
            ProblemKind::InUse};

  std::vector<FileIdentity> targets;
  for (const StackMember &e : set)
    targets.push_back(e.id);
  Expected<std::vector<Opener>> found = FindOpeners(view, targets, self);
  if (!found)
    return cannotCheck(found.problem());
  auto whatIs = [&](size_t target) {
    return target == 0 ? who + " is" : who + ": " + set[target].label + " is";
  };
  // A program that only reads cannot change what a read-only run sees
  // beyond what any reader could; one that may write can.
  std::optional<size_t> refusedTarget;
  for (const Opener &o : *found)
    if (use == CardUse::Write || o.writes) {
      refusedTarget = o.target;
      break;
    }
  if (refusedTarget) {
    std::string programs;
    for (const Opener &o : *found)
      if (o.target == *refusedTarget && (use == CardUse::Write || o.writes))
        programs += (programs.empty() ? "" : ", ") + std::string("PID ") +
                    std::to_string(o.pid) + " (" + PrintablePath(o.program) +
                    ")";
    return Problem{whatIs(*refusedTarget) + " open in another program" +
                       (use == CardUse::Read ? " for writing" : "") + ": " +
                       programs + "; refused",
                   ProblemKind::InUse};
  }
  for (const Opener &o : *found)
    notes.push_back(whatIs(o.target) +
                    " open for reading in another program: PID " +
                    std::to_string(o.pid) + " (" + PrintablePath(o.program) +
                    "); it only reads, so the card is read all the same");
  return set;
}

} // namespace tavorin
