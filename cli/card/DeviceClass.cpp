//===- DeviceClass.cpp - Which block devices may be written as a card ----===//

#include "card/DeviceClass.h"

#include "image/Plan.h"
#include "support/SysFiles.h"
#include "support/Syscalls.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <sys/stat.h>
#include <filesystem>

namespace fs = std::filesystem;

namespace tavorin {

namespace {

// The first line of an attribute, trimmed. One that is there but cannot be
// read leaves its name and errno in `failed`, so that the verdict is not
// taken from a blank.
struct Unreadable {
  std::string file;
  int error = 0;
};

std::string readLine(const fs::path &file, Unreadable *failed = nullptr) {
  FileText text = ReadFileText(file.string());
  if (text.error && failed && !failed->error)
    *failed = {file.filename().string(), text.error};
  std::string line = text.text;
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n'))
    line.pop_back();
  size_t start = line.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : line.substr(start);
}

bool pathExists(const fs::path &p) { return PathExists(p.string()); }

// The real place of `p` in the device tree, through its links.
std::optional<fs::path> resolved(const fs::path &p) {
  std::optional<std::string> real = RealPath(p.string());
  if (!real)
    return std::nullopt;
  return fs::path(*real);
}

// The entries of a directory; none when it cannot be listed.
std::vector<fs::path> entriesOf(const fs::path &dir) {
  std::vector<std::string> names;
  ListDirectory(dir.string(), names);
  std::vector<fs::path> out;
  for (const std::string &name : names)
    out.push_back(dir / name);
  return out;
}

// The directory of a block device (whole disk or partition) in the device
// tree, reached through /sys/class/block, which lists both kinds.
std::optional<fs::path> nodeOf(const SystemView &view,
                               const std::string &name) {
  return resolved(fs::path(view.sysfsRoot) / "class/block" / name);
}

// Mountinfo escapes blanks in paths as octal (\040).
std::string unescapeMountField(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The whole disks below a device node: a partition's own disk, and for a
// device mapper or RAID device, the disks under each of its slaves, so that
// a root on LVM still marks the disk that carries it. However deep the
// stack; a device met twice is followed once.
void disksBelow(const fs::path &node, std::set<std::string> &disks,
                std::set<std::string> &visited) {
  if (!visited.insert(node.string()).second)
    return;
  bool hasSlaves = false;
  for (const fs::path &e : entriesOf(node / "slaves")) {
    hasSlaves = true;
    if (std::optional<fs::path> next = resolved(e))
      disksBelow(*next, disks, visited);
  }
  if (hasSlaves)
    return;
  if (pathExists(node / "partition"))
    disks.insert(node.parent_path().filename().string());
  else
    disks.insert(node.filename().string());
}

// Disk name -> the mount points on it (the disk itself or its partitions).
std::map<std::string, std::vector<std::string>>
mountsByDisk(const SystemView &view) {
  std::map<std::string, std::vector<std::string>> byDisk;
  for (const Mount &m : view.mounts) {
    std::optional<fs::path> node =
        resolved(fs::path(view.sysfsRoot) / "dev/block" / m.devNumber);
    // Some file systems (btrfs, for one) report an anonymous device number;
    // their source still names the block device.
    if (!node && m.source.rfind("/dev/", 0) == 0)
      node = resolved(fs::path(view.sysfsRoot) / "class/block" /
                      fs::path(m.source).filename());
    if (!node)
      continue;
    std::set<std::string> disks, visited;
    disksBelow(*node, disks, visited);
    for (const std::string &d : disks)
      byDisk[d].push_back(m.mountPoint);
  }
  return byDisk;
}

std::string transportOf(const std::string &name, const fs::path &node) {
  if (name.rfind("loop", 0) == 0)
    return "loop";
  if (name.rfind("mmcblk", 0) == 0)
    return "mmc";
  bool virtio = false, ata = false, nvme = false, scsi = false;
  for (const fs::path &part : node) {
    std::string c = part.string();
    // USB first: a USB card reader also shows a SCSI host in its path.
    if (c.rfind("usb", 0) == 0)
      return "usb";
    if (c.rfind("mmc_host", 0) == 0 || c.rfind("mmc", 0) == 0)
      return "mmc";
    if (c.rfind("nvme", 0) == 0)
      nvme = true;
    if (c.rfind("ata", 0) == 0 && c.size() > 3 &&
        std::isdigit(static_cast<unsigned char>(c[3])))
      ata = true;
    if (c.rfind("virtio", 0) == 0)
      virtio = true;
    if (c.rfind("host", 0) == 0 || c.rfind("target", 0) == 0)
      scsi = true;
  }
  if (nvme)
    return "nvme";
  if (ata)
    return "ata";
  if (virtio)
    return "virtio";
  if (scsi)
    return "scsi";
  for (const fs::path &part : node)
    if (part == "virtual")
      return "virtual";
  return "unknown";
}

std::string modelOf(const fs::path &node, const std::string &transport) {
  if (transport == "loop") {
    // A file name may hold newlines; only the final one is sysfs's.
    std::string file = ReadFileText((node / "loop/backing_file").string()).text;
    if (!file.empty() && file.back() == '\n')
      file.pop_back();
    return file;
  }
  std::string vendor = readLine(node / "device/vendor");
  std::string model = readLine(node / "device/model");
  if (model.empty())
    model = readLine(node / "device/name"); // SD/MMC cards name themselves
  // Only SCSI-style disks (USB readers among them) name a vendor in words;
  // elsewhere the file holds a bus number.
  bool namedVendor =
      transport == "usb" || transport == "ata" || transport == "scsi";
  if (!vendor.empty() && namedVendor)
    return model.empty() ? vendor : vendor + " " + model;
  return model;
}

std::string joined(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &s : items)
    out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::vector<std::string> holdersOf(const fs::path &disk) {
  std::vector<std::string> holders;
  auto collect = [&](const fs::path &dir) {
    for (const fs::path &e : entriesOf(dir / "holders"))
      holders.push_back(e.filename().string());
  };
  collect(disk);
  for (const fs::path &e : entriesOf(disk))
    if (pathExists(e / "partition"))
      collect(e);
  std::sort(holders.begin(), holders.end());
  return holders;
}

} // namespace

std::vector<Mount> ParseMountInfo(std::istream &in) {
  std::vector<Mount> mounts;
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options [optional...] - type source
    std::istringstream fields(line);
    std::string id, parent, devNumber, root, mountPoint;
    if (!(fields >> id >> parent >> devNumber >> root >> mountPoint))
      continue;
    std::string f;
    while (fields >> f && f != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    mounts.push_back({devNumber, unescapeMountField(source),
                      unescapeMountField(mountPoint), unescapeMountField(root),
                      type, options});
  }
  return mounts;
}

SystemView ReadSystemView() {
  SystemView view;
  FileText mountinfo = ReadFileText("/proc/self/mountinfo");
  if (!mountinfo.present)
    view.mountsError =
        std::string("/proc/self/mountinfo: ") +
        std::strerror(mountinfo.error ? mountinfo.error : ENOENT);
  std::istringstream in(mountinfo.text);
  view.mounts = ParseMountInfo(in);
  return view;
}

std::optional<std::string>
DeviceNameFromNumber(const SystemView &view, unsigned major, unsigned minor) {
  std::optional<fs::path> node =
      resolved(fs::path(view.sysfsRoot) / "dev/block" /
               (std::to_string(major) + ":" + std::to_string(minor)));
  if (!node)
    return std::nullopt;
  return node->filename().string();
}

std::optional<std::string> InUseReason(const SystemView &view,
                                       const std::string &name) {
  std::optional<fs::path> node = nodeOf(view, name);
  if (!node)
    return std::nullopt;
  std::map<std::string, std::vector<std::string>> mounted = mountsByDisk(view);
  auto it = mounted.find(name);
  if (it != mounted.end()) {
    const std::vector<std::string> &points = it->second;
    if (std::find(points.begin(), points.end(), "/") != points.end())
      return std::string("holds the running system's root file system");
    std::vector<std::string> shown;
    for (const std::string &p : points)
      shown.push_back(PrintablePath(p));
    return "holds a mounted file system (" + joined(shown) +
           "); unmount it first";
  }
  std::vector<std::string> holders = holdersOf(*node);
  if (!holders.empty())
    return "is in use by " + joined(holders);
  return std::nullopt;
}

std::vector<std::string> PartitionsOf(const SystemView &view,
                                      const std::string &name) {
  std::vector<std::string> parts;
  std::optional<fs::path> node = nodeOf(view, name);
  if (!node || pathExists(*node / "partition"))
    return parts;
  for (const fs::path &e : entriesOf(*node))
    if (pathExists(e / "partition"))
      parts.push_back(e.filename().string());
  std::sort(parts.begin(), parts.end());
  return parts;
}

std::optional<std::string> DiskOfPartition(const SystemView &view,
                                           const std::string &name) {
  std::optional<fs::path> node = nodeOf(view, name);
  if (!node || !pathExists(*node / "partition"))
    return std::nullopt;
  return node->parent_path().filename().string();
}

std::optional<std::string> OwnUseReason(const SystemView &view,
                                        const std::string &name) {
  std::optional<fs::path> node = nodeOf(view, name);
  if (!node)
    return std::nullopt;
  std::string number = readLine(*node / "dev");
  std::vector<std::string> points;
  for (const Mount &m : view.mounts)
    if (m.devNumber == number || (m.source.rfind("/dev/", 0) == 0 &&
                                  fs::path(m.source).filename() == name))
      points.push_back(PrintablePath(m.mountPoint));
  if (!points.empty())
    return "holds a mounted file system (" + joined(points) +
           "); unmount it first";
  std::vector<std::string> holders;
  for (const fs::path &e : entriesOf(*node / "holders"))
    holders.push_back(e.filename().string());
  std::sort(holders.begin(), holders.end());
  if (!holders.empty())
    return "is in use by " + joined(holders);
  return std::nullopt;
}

// The verdict by kind, on a whole disk with a medium, free and writable:
// cards, card readers and loop devices are taken, fixed disks never.
static void judgeKind(DeviceInfo &d) {
  if (d.transport == "loop") {
    d.accepted = true;
    struct stat behind;
    if (sys().stat(d.model.c_str(), &behind) == 0 && S_ISBLK(behind.st_mode))
      d.reason = "loop device (the block device " + PrintablePath(d.model) +
                 " stands behind it)";
    else
      d.reason = "loop device (a file stands behind it)";
  } else if (d.transport == "mmc") {
    d.accepted = true;
    d.reason = "SD/MMC card";
  } else if (d.transport == "usb") {
    d.accepted = true;
    d.reason = "on USB";
  } else if (d.removable) {
    d.accepted = true;
    d.reason = "removable";
  } else {
    d.reason = "is a fixed " + d.transport +
               " disk: not removable, not SD/MMC, not on USB, not a loop "
               "device";
  }
}

DeviceInfo ClassifyDevice(const SystemView &view, const std::string &name) {
  DeviceInfo d;
  d.name = name;
  d.path = "/dev/" + name;
  std::optional<fs::path> node = nodeOf(view, name);
  if (!node) {
    d.reason = "is not a block device that the kernel lists";
    return d;
  }
  // The layout counts back from the card's last sector; written into a
  // partition it would land where the board never looks.
  if (pathExists(*node / "partition")) {
    std::string disk = node->parent_path().filename().string();
    d.transport = transportOf(name, *node);
    d.sectors = std::strtoull(readLine(*node / "size").c_str(), nullptr, 10);
    d.reason = "is a partition of " + disk + "; give the whole card (/dev/" +
               disk + ")";
    return d;
  }
  Unreadable failed;
  d.sectors =
      std::strtoull(readLine(*node / "size", &failed).c_str(), nullptr, 10);
  d.removable = readLine(*node / "removable", &failed) == "1";
  const bool readOnly = readLine(*node / "ro", &failed) == "1";
  d.transport = transportOf(name, *node);
  d.model = modelOf(*node, d.transport);

  if (std::optional<std::string> busy = InUseReason(view, name)) {
    d.reason = *busy;
    return d;
  }
  if (failed.error) {
    d.reason = "cannot be judged: its " + failed.file +
               " in sysfs: " + std::strerror(failed.error);
    return d;
  }
  if (d.transport == "loop" && d.model.empty()) {
    d.reason = "is a loop device with no file attached";
    return d;
  }
  // Only a device that can take a card can lack one: a fixed or virtual
  // device of no size is told as what it is.
  bool cardKind = d.transport == "loop" || d.transport == "mmc" ||
                  d.transport == "usb" || d.removable;
  if (!cardKind) {
    d.reason = d.transport == "virtual"
                   ? "is a virtual device of the kernel (no disk behind it)"
                   : "is a fixed " + d.transport +
                         " disk: not removable, not SD/MMC, not on USB, not "
                         "a loop device";
    return d;
  }
  if (d.sectors == 0) {
    d.reason = "has no medium (no card in the reader?)";
    return d;
  }
  if (readOnly) {
    d.reason = "is read-only (is the card's lock switch on?)";
    return d;
  }
  judgeKind(d);
  return d;
}

std::vector<DeviceInfo> ListDevices(const SystemView &view) {
  std::vector<std::string> names;
  ListDirectory((fs::path(view.sysfsRoot) / "block").string(), names);
  std::sort(names.begin(), names.end());
  std::vector<DeviceInfo> out;
  for (const std::string &name : names) {
    DeviceInfo d = ClassifyDevice(view, name);
    if (d.transport == "loop" && d.model.empty())
      continue; // the unused loop devices every system has
    out.push_back(d);
  }
  return out;
}

} // namespace tavorin
