//===- CardReader.h - Simulated card reader: volumes, disks, 9x service ===//
//
// The device half of the simulated platform. Drive letters name volumes,
// each with its extents on numbered physical disks; a disk has a byte size
// and a store (memory or a card image file). The volume lock is refused
// while other programs use the volume, writes through a physical disk into
// a mounted volume are refused unless that volume is locked (as on Windows
// since Vista), a handle opened without buffering takes only sector-aligned
// buffers, and the Windows 9x VWIN32 service exists only when asked for.
// A volume is dismounted only as an event: the simulation has no file
// system whose cache could be lost.
//
// InstallCardSimulation puts this layer over a table of system calls: it
// takes every device path ("\\?\x:", "\\.\X:", "\\.\PhysicalDriveN",
// "\\.\vwin32") and every handle it made, and passes everything else to the
// entries it replaced. Natively it sits over the simulated host; in the
// Windows test variant over the real kernel32, so the real program fuses a
// card image and can never reach a real disk.
//
// Standard C++ only, so that it compiles with mingw-w64 as well.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CARDSIM_CARDREADER_H
#define TAVORIN_PLATFORM_CARDSIM_CARDREADER_H

#include "platform/Syscalls.h"
#include "platform/cardsim/DiskStore.h"
#include "platform/cardsim/EventLog.h"
#include "platform/cardsim/Faults.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

/// The system's code for an unlock of a volume that is not locked.
constexpr DWORD kErrorNotLocked = 158;

/// What a disk answers to the storage-property request. The default is a
/// card in a USB reader, so that every disk a test adds is a card the run
/// accepts unless the test says otherwise.
struct StorageProperties {
  /// False: the request fails with ERROR_NOT_SUPPORTED, as under Wine.
  bool answers = true;
  bool removable = true;
  STORAGE_BUS_TYPE bus = BusTypeUsb;
};

struct Disk {
  DWORD number = 0;
  uint64_t bytes = 0;
  std::unique_ptr<DiskStore> store;
  StorageProperties properties;
  /// False: a reader with no card in it; the geometry request, reads and
  /// writes fail with ERROR_NOT_READY, the reader itself still answers.
  bool media = true;
  /// Set: a card that claims more than it holds, as counterfeit cards do.
  /// Writes to this sector and beyond report success and change nothing,
  /// so only reading the sectors back shows the loss.
  std::optional<uint64_t> dropsWritesFrom;

  /// The memory store, or null for a disk backed by a file.
  MemoryStore *Memory() const {
    return dynamic_cast<MemoryStore *>(store.get());
  }
  /// Reads one sector through the store (for tests).
  SectorBytes Sector(uint64_t n) const;
};

struct VolumeExtent {
  DWORD disk = 0;
  uint64_t offset = 0; // bytes from the start of the disk
  uint64_t length = 0; // bytes
};

struct Volume {
  char letter = 'E';
  std::vector<VolumeExtent> extents;
  /// Open files or folders of other programs on the volume; the lock is
  /// refused while there are any. A test ends the "in use" state by
  /// setting it to 0 (for example from a message-box hook).
  int inUse = 0;
  HANDLE lockedBy = nullptr;
};

class CardReader {
public:
  CardReader(EventLog &log, Faults &faults);
  ~CardReader();
  CardReader(const CardReader &) = delete;
  CardReader &operator=(const CardReader &) = delete;

  /// A disk held in memory; unwritten sectors read as `fill`.
  Disk &AddMemoryDisk(DWORD number, uint64_t bytes,
                      Fill fill = Fill::SectorNumber);
  /// A disk backed by the card image `path`, created if missing. `bytes` is
  /// the disk's size; the image is not grown, unwritten parts read as
  /// zeros. Null when the image cannot be opened.
  Disk *AddFileDisk(DWORD number, const std::string &path, uint64_t bytes);
  Volume &AddVolume(char letter, std::vector<VolumeExtent> extents);

  /// The usual card: a memory disk of `sectors` sectors and one volume
  /// `letter` spanning all of it.
  Disk &InsertCard(char letter, DWORD number, uint64_t sectors,
                   Fill fill = Fill::SectorNumber);

  /// The disk that holds the Windows system volume `letter`: a fixed SATA
  /// disk of `sectors` sectors with that one volume spanning all of it.
  Disk &InsertSystemDisk(char letter, DWORD number, uint64_t sectors);

  /// Whether "\\.\vwin32" opens, as on Windows 9x.
  void SetService9x(bool present) { service9x_ = present; }
  /// Refuse physical-disk writes into a mounted, unlocked volume.
  void SetRequireLock(bool require) { requireLock_ = require; }

  Volume *FindVolume(char letter);
  Disk *FindDisk(DWORD number);

  /// Paths of the handles this layer opened that are still open.
  std::vector<std::wstring> OpenHandles() const;

  /// The 9x service is given 32-bit addresses; in a 64-bit process these
  /// are tokens that the simulated service resolves.
  DWORD Address32(const void *pointer);
  const void *Resolve(DWORD address) const;

  /// Back to an empty card reader: no disks, volumes, handles or tokens.
  void Clear();

  EventLog &Log() { return log_; }
  Faults &Switches() { return faults_; }

  // Used by the installed entries.
  struct Handle;
  Handle *Find(HANDLE h) const;
  HANDLE Open(const std::wstring &path, DWORD access, DWORD flags,
              DWORD *error);
  void Close(HANDLE h);
  bool Service9x() const { return service9x_; }
  bool RequireLock() const { return requireLock_; }
  std::vector<Volume> &Volumes() { return volumes_; }

private:
  EventLog &log_;
  Faults &faults_;
  std::vector<std::unique_ptr<Disk>> disks_;
  std::vector<Volume> volumes_;
  std::map<HANDLE, std::unique_ptr<Handle>> handles_;
  std::vector<const void *> tokens_;
  bool service9x_ = false;
  bool requireLock_ = true;
};

/// Puts `card` over `table` (see above). One card at a time.
void InstallCardSimulation(platform::Syscalls &table, CardReader &card);

/// Gives `table` back the entries InstallCardSimulation replaced.
void RemoveCardSimulation(platform::Syscalls &table);

} // namespace sim

#endif // TAVORIN_PLATFORM_CARDSIM_CARDREADER_H
