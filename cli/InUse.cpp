//===- InUse.cpp - Who else stands on the card -----------------------------===//

#include "cli/InUse.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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

std::string readLine(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The loop driver's own record of its store: exact even when the file was
// renamed or deleted, where the path in sysfs is not. Needs the right to
// open the device, so it is tried on the real system only.
bool askLoopDriver(const std::string &name, dev_t number, FileIdentity &out) {
  int fd = ::open(("/dev/" + name).c_str(),
                  O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  struct stat st;
  struct loop_info64 info = {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) &&
            st.st_rdev == number && ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  ::close(fd);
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

} // namespace

std::vector<LoopDevice> ListLoopDevices(const SystemView &sys) {
  std::vector<LoopDevice> loops;
  std::error_code ec;
  for (const fs::directory_entry &e :
       fs::directory_iterator(fs::path(sys.sysfsRoot) / "block", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("loop", 0) != 0)
      continue;
    LoopDevice l;
    l.name = name;
    l.backingPath = readLine(e.path() / "loop/backing_file");
    if (l.backingPath.empty())
      continue; // nothing attached
    unsigned ma = 0, mi = 0;
    if (std::sscanf(readLine(e.path() / "dev").c_str(), "%u:%u", &ma, &mi) != 2)
      continue;
    l.number = makedev(ma, mi);
    if (sys.sysfsRoot == "/sys" && askLoopDriver(name, l.number, l.backing)) {
      l.backingKnown = true;
    } else {
      // A deleted store is shown with this suffix; its path now names
      // nothing, or something else.
      const std::string deleted = " (deleted)";
      bool gone = l.backingPath.size() > deleted.size() &&
                  l.backingPath.compare(l.backingPath.size() - deleted.size(),
                                        deleted.size(), deleted) == 0;
      struct stat st;
      if (!gone && ::stat(l.backingPath.c_str(), &st) == 0) {
        l.backing = FileIdentity::Of(st);
        l.backingKnown = true;
      }
    }
    loops.push_back(l);
  }
  return loops;
}

std::vector<Opener> FindOpeners(const SystemView &sys,
                                const std::vector<FileIdentity> &targets,
                                pid_t self) {
  std::vector<Opener> found;
  std::error_code ec;
  for (const fs::directory_entry &e :
       fs::directory_iterator(fs::path(sys.procRoot), ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self)
      continue;
    std::error_code fdEc;
    // Another user's process cannot be looked into; only root sees all.
    for (const fs::directory_entry &f :
         fs::directory_iterator(e.path() / "fd", fdEc)) {
      struct stat st;
      if (::stat(f.path().c_str(), &st) != 0)
        continue;
      if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
        continue;
      FileIdentity id = FileIdentity::Of(st);
      for (size_t t = 0; t < targets.size(); ++t)
        if (targets[t] == id) {
          Opener o;
          o.pid = pid;
          o.program = readLine(e.path() / "comm");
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

Expected<Ok> CheckNotInUse(const SystemView &sys, const FileIdentity &card,
                           const std::string &who, pid_t self) {
  std::vector<LoopDevice> loops = ListLoopDevices(sys);
  struct Entry {
    FileIdentity id;
    std::string label; // how a message names it; empty for the card
  };
  std::vector<Entry> set = {{card, ""}};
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
      if (l.number == at.rdev && l.backingKnown)
        under = &l;
    if (!under || inSet(under->backing))
      break;
    const FileIdentity &b = under->backing;
    if (b.block) {
      std::optional<std::string> name =
          DeviceNameFromNumber(sys, major(b.rdev), minor(b.rdev));
      if (!name)
        return Problem{who + ": stands on a block device that the kernel "
                             "does not list, so it cannot be checked; refused"};
      DeviceInfo info = ClassifyDevice(sys, *name);
      if (!info.accepted)
        return Problem{who + ": stands on " + info.path + ", which " +
                       info.reason + "; refused"};
      set.push_back({b, info.path + " (under " + who + ")"});
    } else {
      set.push_back({b, under->backingPath + " (the file under " + who + ")"});
    }
    at = b;
  }

  // Up: loop devices over the card or over what it stands on, stacked as
  // deep as they go.
  for (size_t i = 0; i < set.size(); ++i) {
    for (const LoopDevice &l : loops) {
      FileIdentity id;
      id.block = true;
      id.rdev = l.number;
      if (!l.backingKnown || !(l.backing == set[i].id) || inSet(id))
        continue;
      std::string label = "/dev/" + l.name + " (a loop device over " +
                          (i == 0 ? std::string("it") : set[i].label) + ")";
      if (std::optional<std::string> busy = InUseReason(sys, l.name))
        return Problem{who + ": " + label + " " + *busy + "; refused"};
      set.push_back({id, label});
    }
  }

  std::vector<FileIdentity> targets;
  for (const Entry &e : set)
    targets.push_back(e.id);
  std::vector<Opener> openers = FindOpeners(sys, targets, self);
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
    return Problem{what + " open in another program: " + programs +
                   "; refused"};
  }
  return Ok{};
}

} // namespace tavorin
