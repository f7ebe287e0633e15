//===- CardWatch.h - Where the station's cards come from ----------------===//
//
// Cards are removable block devices as the kernel announces them (through
// udev's monitor: a reader that gets a card sends a change, a card taken
// out a change or a removal), and paths the operator names: --card paths
// and --watch glob patterns, looked at again every second, so that loop
// devices and card image files can stand in for a hub of readers.
//
// Only devices that can be a card reader's are taken from the monitor:
// removable ones, USB disks and SD/MMC cards. A system disk never shows.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_STATION_CARDWATCH_H
#define TAVORIN_CLI_STATION_CARDWATCH_H

#include "card/DeviceClass.h"
#include "station/Station.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace tavorin {

/// What is at `path` now, with its reader and identity; none when no card
/// is there: no such path, a reader without a medium, a loop device with
/// nothing attached (both have no sectors).
std::optional<FoundCard> LookAt(const std::string &path, const SystemView &sys);

/// Every path the glob `patterns` match now, sorted, once each.
std::vector<std::string> Matches(const std::vector<std::string> &patterns);

/// Whether the whole block device `name` may be a card reader's: removable,
/// on USB, or an SD/MMC card (which reports itself not removable).
bool FromCardReader(const SystemView &sys, const std::string &name);

/// The kernel's block device events, through libudev.
class UdevWatch {
public:
  /// A monitor of whole block devices; none (and `why`) when there is no
  /// way to listen.
  static std::unique_ptr<UdevWatch> Open(std::string &why);
  ~UdevWatch();
  UdevWatch(const UdevWatch &) = delete;
  UdevWatch &operator=(const UdevWatch &) = delete;

  /// The descriptor to poll for events.
  int fd() const;

  /// Whole block devices of card readers present now: their /dev paths.
  std::vector<std::string> Present(const SystemView &sys);

  struct Event {
    std::string action;  // "add", "change", "remove"
    std::string devnode; // "/dev/sdb"
    std::string name;    // "sdb"
  };
  /// The events waiting, without blocking.
  std::vector<Event> Receive();

private:
  UdevWatch() = default;
  struct udev *udev_ = nullptr;
  struct udev_monitor *monitor_ = nullptr;
};

} // namespace tavorin

#endif // TAVORIN_CLI_STATION_CARDWATCH_H
