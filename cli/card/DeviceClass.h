//===- DeviceClass.h - Which block devices may be written as a card ------===//
//
// Whether `fuse` may write a block device is decided from sysfs and the
// mount table alone, both passed in, so that tests can hand over small
// fixture trees that mimic /sys and check every verdict without a device.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_DEVICECLASS_H
#define TAVORIN_CLI_DEVICECLASS_H

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tavorin {

struct Mount {
  std::string devNumber;  // "8:2", as the kernel numbers the mounted device
  std::string source;     // "/dev/sda2"; used when the number is anonymous
  std::string mountPoint; // "/"
};

/// Everything the verdict depends on.
struct SystemView {
  std::string sysfsRoot = "/sys";
  std::string procRoot = "/proc";
  std::vector<Mount> mounts;
  std::string mountsError; // why the mounts could not be read, if so
  /// Whether the devices that sysfs names are this system's, under /dev,
  /// and may be asked themselves: the loop driver for a store's numbers,
  /// an exclusive open for the kernel's own holders. A fixture tree names
  /// devices that this system may not have, or has as something else.
  bool askDevices = true;
};

/// The mounts of /proc/self/mountinfo.
std::vector<Mount> ParseMountInfo(std::istream &in);

/// The running system: /sys and /proc/self/mountinfo.
SystemView ReadSystemView();

struct DeviceInfo {
  std::string name;      // "sdb", "mmcblk0", "loop3"
  std::string path;      // "/dev/sdb"
  uint64_t sectors = 0;  // 512-byte units, as sysfs counts them
  std::string model;     // model, card name, or a loop device's file
  std::string transport; // "usb", "mmc", "loop", "ata", "nvme", ...
  bool removable = false;
  bool accepted = false;
  std::string reason; // why accepted, or why refused
};

/// The verdict on the block device `name` (a name under /sys/class/block).
DeviceInfo ClassifyDevice(const SystemView &view, const std::string &name);

/// Why the block device `name` is in use (it or a partition of it holds a
/// mounted file system, or another device holds it), or nothing.
std::optional<std::string> InUseReason(const SystemView &view,
                                       const std::string &name);

/// The name of the block device numbered major:minor, if sysfs knows it.
std::optional<std::string> DeviceNameFromNumber(const SystemView &view,
                                                unsigned major, unsigned minor);

/// Every whole block device, except loop devices with nothing attached.
std::vector<DeviceInfo> ListDevices(const SystemView &view);

} // namespace tavorin

#endif // TAVORIN_CLI_DEVICECLASS_H
