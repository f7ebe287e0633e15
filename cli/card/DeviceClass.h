//===- DeviceClass.h - Which block devices may be written as a card ------===//
//
// Whether `fuse` may write a block device is decided from sysfs and the
// mount table alone, both passed in, so that tests can hand over small
// fixture trees that mimic /sys and check every verdict without a device.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_DEVICECLASS_H
#define TAVORIN_CLI_DEVICECLASS_H

#include <cstddef>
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
  std::string root;       // the mounted directory within the file system
  std::string type;       // "ext4", "overlay", "fuse.mergerfs"
  std::string options;    // the file system's own, e.g. overlayfs' layers
};

/// Everything the verdict depends on.
struct SystemView {
  std::string sysfsRoot = "/sys";
  std::string procRoot = "/proc";
  std::vector<Mount> mounts;
  std::string mountsError; // why the mounts could not be read, if so
  // The most devices and files a card's tree may hold: a bigger one is
  // refused as too large to check, never passed half-checked.
  size_t maxTreeMembers = 4096;
  /// Whether the devices that sysfs names are this system's, under /dev,
  /// and may be asked themselves: the loop driver for a store's numbers,
  /// an exclusive open for the kernel's own holders. A fixture tree names
  /// devices that this system may not have, or has as something else; a
  /// store it names /dev/NAME is then its own device NAME.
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

/// The partitions of the block device `name` (sysfs names), in order.
std::vector<std::string> PartitionsOf(const SystemView &view,
                                      const std::string &name);

/// The whole disk that the partition `name` belongs to, or nothing when
/// `name` is not a partition.
std::optional<std::string> DiskOfPartition(const SystemView &view,
                                           const std::string &name);

/// Why the block device `name` itself (a partition, say) is in use: a file
/// system mounted from it, or holders the kernel lists; nothing otherwise.
std::optional<std::string> OwnUseReason(const SystemView &view,
                                        const std::string &name);

/// Every whole block device, except loop devices with nothing attached.
std::vector<DeviceInfo> ListDevices(const SystemView &view);

} // namespace tavorin

#endif // TAVORIN_CLI_DEVICECLASS_H
