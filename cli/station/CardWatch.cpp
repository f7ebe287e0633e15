//===- CardWatch.cpp - Where the station's cards come from --------------===//

#include "station/CardWatch.h"

#include "layout/CardLayout.h"

#include <libudev.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tavorin {

namespace fs = std::filesystem;

namespace {

// Finds the station's cards. LookAt stats a path. For a block device it reads the size and
// identity from the sysfs tree under the SystemView root and describes the reader by transport,
// model, USB port and serial; for any other path it uses the file's identity. Matches expands glob
// patterns, FromCardReader decides which whole disks count as a reader's, and UdevWatch wraps a
// libudev monitor and enumerator of block disks. Each FoundCard carries a key built from device
// numbers or inode and size, which lets a caller spot one card reached by two names.
std::string firstLine(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
    line.pop_back();
  return line;
}

// "1-1.3": the USB port a reader hangs on, the last one on the way from
// the host controller to the disk (a hub's own port comes before it).
std::string usbPort(const fs::path &device) {
  // The last matching component of the canonical path wins. For
  // .../usb1/1-1/1-1.3/1-1.3:1.0/host2/... the result is "1-1.3": "usb1" and "host2" do not start
  // with a digit, the interface "1-1.3:1.0" has a colon, and "1-1.3" comes after "1-1".
  std::string port;
  for (const fs::path &part : device) {
    const std::string p = part.string();
    if (p.empty() || !std::isdigit(static_cast<unsigned char>(p[0])) ||
        p.find(':') != std::string::npos)
      continue;
    size_t dash = p.find('-');
    if (dash != std::string::npos &&
        p.find_first_not_of("0123456789.-") == std::string::npos)
      port = p;
  }
  return port;
}

void describeBlock(const SystemView &sys, const std::string &name,
                   FoundCard &card) {
  DeviceInfo d = ClassifyDevice(sys, name);
  const fs::path node = fs::path(sys.sysfsRoot) / "class/block" / name;
  std::error_code ec;
  fs::path device = fs::canonical(node / "device", ec);
  // With no known transport, the label falls back to the block device's own name.
  std::string reader = d.transport.empty() ? name : d.transport;
  if (!d.model.empty())
    reader += " " + d.model;
  if (d.transport == "usb" && !ec) {
    std::string port = usbPort(device);
    if (!port.empty()) {
      reader += " at USB port " + port;
      // The reader's own serial, for telling two of one model apart.
      for (fs::path p = device; p.has_relative_path(); p = p.parent_path())
        if (p.filename() == port) {
          std::string serial = firstLine(p / "serial");
          if (!serial.empty())
            reader += " (serial " + serial + ")";
          break;
        }
    }
  }
  card.reader = reader;
  // Only SD/MMC cards get a cid and serial here; for other transports both stay empty, and so do
  // their fields in the key.
  if (d.transport == "mmc") {
    card.cid = firstLine(node / "device/cid");
    card.serial = firstLine(node / "device/serial");
  }
}

} // namespace

std::optional<FoundCard> LookAt(const std::string &path,
                                const SystemView &sys) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  FoundCard card;
  card.path = path;
  if (S_ISBLK(st.st_mode)) {
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    std::optional<std::string> name = DeviceNameFromNumber(sys, maj, min);
    fs::path node = fs::path(sys.sysfsRoot) / "dev/block" /
                    (std::to_string(maj) + ":" + std::to_string(min));
    // The size is found through the device number, so it works whatever the node is called. A
    // missing or non-numeric file gives 0, which means no card.
    card.sectors = std::strtoull(firstLine(node / "size").c_str(), nullptr, 10);
    if (card.sectors == 0)
      return std::nullopt; // no medium, or nothing attached
    // A device whose number maps to no name still counts as a card, only without a reader
    // description or identity.
    if (name)
      describeBlock(sys, *name, card);
    // The key joins device number, sector count and card identity, so a different card in the same
    // reader, or a resized loop device, gets a different key.
    card.key = "block " + std::to_string(maj) + ":" + std::to_string(min) +
               " " + std::to_string(card.sectors) + " " + card.cid + " " +
               card.serial;
    return card;
  }
  // Regular files are sized in whole sectors and any tail is dropped. Anything that is neither a
  // block device nor a regular file gets 0 sectors but is still returned.
  card.sectors = S_ISREG(st.st_mode)
                     ? static_cast<uint64_t>(st.st_size) / layout::kSectorBytes
                     : 0;
  card.reader = S_ISREG(st.st_mode) ? "card image file" : "";
  // Hard links share device and inode and so collapse to one card, while a file whose size changes
  // gets a new key.
  card.key = "file " + std::to_string(st.st_dev) + ":" +
             std::to_string(st.st_ino) + " " + std::to_string(st.st_size);
  return card;
}

std::vector<std::string> Matches(const std::vector<std::string> &patterns) {
  std::vector<std::string> paths;
  for (const std::string &pattern : patterns) {
    glob_t g{};
    // Sorting waits until all patterns are merged. A pattern that matches nothing or fails adds
    // nothing, and globfree runs after each call.
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i)
        paths.push_back(g.gl_pathv[i]);
    ::globfree(&g);
  }
  std::sort(paths.begin(), paths.end());
  // Duplicates across patterns are removed after the sort.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

bool FromCardReader(const SystemView &sys, const std::string &name) {
  DeviceInfo d = ClassifyDevice(sys, name);
  // SD/MMC cards report themselves not removable, so the mmc transport is checked on its own.
  return d.removable || d.transport == "usb" || d.transport == "mmc";
}

std::unique_ptr<UdevWatch> UdevWatch::Open(std::string &why) {
  std::unique_ptr<UdevWatch> w(new UdevWatch);
  w->udev_ = udev_new();
  if (!w->udev_) {
    // When Open returns null, w is destroyed, and its destructor unrefs only what was created.
    why = "udev_new failed";
    return nullptr;
  }
  // udevd's own events come once it has made the device node; without
  // udevd (a container, a minimal system) the kernel's events are the ones
  // to be had.
  const bool udevd = ::access("/run/udev/control", F_OK) == 0;
  w->monitor_ =
      udev_monitor_new_from_netlink(w->udev_, udevd ? "udev" : "kernel");
  // The filter lets only whole disks through, so partition events never arrive.
  if (!w->monitor_ ||
      udev_monitor_filter_add_match_subsystem_devtype(w->monitor_, "block",
                                                      "disk") < 0 ||
      udev_monitor_enable_receiving(w->monitor_) < 0) {
    why = "cannot listen to the kernel's device events";
    return nullptr;
  }
  return w;
}

UdevWatch::~UdevWatch() {
  if (monitor_)
    udev_monitor_unref(monitor_);
  if (udev_)
    udev_unref(udev_);
}

int UdevWatch::fd() const { return udev_monitor_get_fd(monitor_); }

std::vector<std::string> UdevWatch::Present(const SystemView &sys) {
  std::vector<std::string> paths;
  struct udev_enumerate *e = udev_enumerate_new(udev_);
  if (!e)
    return paths;
  // The disks present at start are filtered by FromCardReader, the same test the caller applies to
  // monitor events.
  udev_enumerate_add_match_subsystem(e, "block");
  udev_enumerate_add_match_property(e, "DEVTYPE", "disk");
  udev_enumerate_scan_devices(e);
  struct udev_list_entry *entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    struct udev_device *d =
        udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
    if (!d)
      continue;
    const char *node = udev_device_get_devnode(d);
    const char *name = udev_device_get_sysname(d);
    if (node && name && FromCardReader(sys, name))
      paths.push_back(node);
    udev_device_unref(d);
  }
  udev_enumerate_unref(e);
  return paths;
}

std::vector<UdevWatch::Event> UdevWatch::Receive() {
  std::vector<Event> events;
  // The loop runs until the monitor returns null, taking every event waiting.
  while (struct udev_device *d = udev_monitor_receive_device(monitor_)) {
    const char *action = udev_device_get_action(d);
    const char *node = udev_device_get_devnode(d);
    const char *name = udev_device_get_sysname(d);
    // An event missing its action, node or name is dropped, but its device is still unreferenced.
    if (action && node && name)
      events.push_back(Event{action, node, name});
    udev_device_unref(d);
  }
  return events;
}

} // namespace tavorin
