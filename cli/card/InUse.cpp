//===- InUse.cpp - Who else stands on the card
//-----------------------------===//

#include "card/InUse.h"

#include "image/Plan.h"
#include "support/Fd.h"
#include "support/SysFiles.h"
#include "support/Syscalls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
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
          Opener o;
          o.pid = pid;
          o.program = readAttribute(process / "comm").text;
          if (o.program.empty())
            o.program = "?";
          o.target = t;
          bool seen = false;
          for (const Opener &p : found)
            seen = seen || (p.pid == pid && p.target == t);
          if (!seen)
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

Expected<Ok> CheckNotInUse(const SystemView &view, const FileIdentity &card,
                           const std::string &who, pid_t self) {
  auto cannotCheck = [&who](const Problem &p) {
    return Problem{"cannot check whether " + who + " is in use: " + p.message,
                   ProblemKind::Unchecked};
  };
  if (!view.mountsError.empty())
    return cannotCheck(Problem{view.mountsError});
  Expected<std::vector<LoopDevice>> listed = ListLoopDevices(view);
  if (!listed)
    return cannotCheck(listed.problem());
  const std::vector<LoopDevice> &loops = *listed;
  struct Entry {
    FileIdentity id;
    std::string label;  // how a message names it; empty for the card
    std::string device; // a loop device in the stack: its node, to probe
  };
  std::vector<Entry> set = {{card, "", ""}};
  auto inSet = [&set](const FileIdentity &id) {
    for (const Entry &e : set)
      if (e.id == id)
        return true;
    return false;
  };

  // Down: what a loop device card stands on is written too.
  FileIdentity at = card;
  for (int depth = 0; at.block && depth < 8; ++depth) {
    const LoopDevice *under = nullptr;
    for (const LoopDevice &l : loops)
      if (l.number == at.rdev)
        under = &l;
    if (!under)
      break;
    if (!under->backingKnown)
      return Problem{
          who + ": what stands under " +
              (depth == 0 ? std::string("it") : "/dev/" + under->name) + " (" +
              PrintablePath(under->backingPath) +
              ") cannot be found without root; run as root",
          ProblemKind::Unchecked};
    if (inSet(under->backing))
      break;
    const FileIdentity &b = under->backing;
    if (b.block) {
      std::optional<std::string> name =
          DeviceNameFromNumber(view, major(b.rdev), minor(b.rdev));
      if (!name)
        return Problem{who + ": stands on a block device that the kernel "
                             "does not list, so it cannot be checked; refused",
                       ProblemKind::Unchecked};
      DeviceInfo info = ClassifyDevice(view, *name);
      if (!info.accepted)
        return Problem{who + ": stands on " + info.path + ", which " +
                       info.reason + "; refused"};
      set.push_back({b, info.path + " (under " + who + ")", info.path});
    } else {
      set.push_back(
          {b,
           PrintablePath(under->backingPath) + " (the file under " + who + ")",
           ""});
    }
    at = b;
  }

  // Up: loop devices over the card or over what it stands on, stacked as
  // deep as they go.
  std::optional<Problem> unsure;
  for (size_t i = 0; i < set.size(); ++i) {
    for (const LoopDevice &l : loops) {
      FileIdentity id;
      id.block = true;
      id.rdev = l.number;
      if (inSet(id))
        continue;
      std::string over = i == 0 ? std::string("it") : set[i].label;
      if (!l.backingKnown) {
        // Its store has no name left to compare (deleted, renamed away),
        // and the driver cannot be asked without root: it may be this.
        bool couldBe = set[i].id.block;
        if (!set[i].id.block) {
          struct stat dir;
          std::string path = l.backingPath;
          if (endsDeleted(path))
            path.resize(path.size() - std::strlen(kDeletedSuffix));
          // A file lives on only under hard links, which stay on its
          // own file system.
          couldBe =
              sys().stat(fs::path(path).parent_path().c_str(), &dir) != 0 ||
              dir.st_dev == set[i].id.dev;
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
      if (!(l.backing == set[i].id))
        continue;
      std::string label =
          "/dev/" + l.name + " (a loop device over " + over + ")";
      if (std::optional<std::string> busy = InUseReason(view, l.name))
        return Problem{who + ": " + label + " " + *busy + "; refused",
                       ProblemKind::InUse};
      set.push_back({id, label, "/dev/" + l.name});
    }
  }

  if (unsure)
    return *unsure;

  // The kernel's own holders, in every mount namespace. The card itself,
  // when it is a device, is already held exclusively by this run.
  if (view.askDevices)
    for (size_t i = 1; i < set.size(); ++i) {
      if (set[i].device.empty())
        continue;
      int err = 0;
      Probe p = probeExclusive(set[i].device, err);
      if (p == Probe::Held)
        return Problem{who + ": " + set[i].label +
                           " is in use (mounted, maybe in another mount "
                           "namespace, swap, a journal, or held by another "
                           "program); refused",
                       ProblemKind::InUse};
      if (p == Probe::Unchecked && (err == EACCES || err == EPERM))
        return Problem{who + ": " + set[i].label +
                           " cannot be checked without root; detach it or run "
                           "as root",
                       ProblemKind::Unchecked};
      if (p == Probe::Unchecked)
        return cannotCheck(Problem{set[i].device + ": " + std::strerror(err)});
    }

  Expected<std::vector<FileIdentity>> swaps = SwapAreas(view);
  if (!swaps)
    return cannotCheck(swaps.problem());
  for (const Entry &e : set)
    for (const FileIdentity &s : *swaps)
      if (e.id == s)
        return Problem{
            (e.label.empty() ? who + " is" : who + ": " + e.label + " is") +
                " in use as swap; refused (swapoff it first)",
            ProblemKind::InUse};

  std::vector<FileIdentity> targets;
  for (const Entry &e : set)
    targets.push_back(e.id);
  Expected<std::vector<Opener>> found = FindOpeners(view, targets, self);
  if (!found)
    return cannotCheck(found.problem());
  const std::vector<Opener> &openers = *found;
  if (!openers.empty()) {
    const Opener &first = openers.front();
    std::string programs;
    for (const Opener &o : openers)
      if (o.target == first.target)
        programs += (programs.empty() ? "" : ", ") + std::string("PID ") +
                    std::to_string(o.pid) + " (" + o.program + ")";
    std::string what = first.target == 0
                           ? who + " is"
                           : who + ": " + set[first.target].label + " is";
    return Problem{what + " open in another program: " + programs + "; refused",
                   ProblemKind::InUse};
  }
  return Ok{};
}

} // namespace tavorin
