//===- CardAccess.cpp - Drive letter, disk, capacity and raw sector writes ===//
//
// The lowest layer of card fusing: it turns the operator's drive letter into
// the physical disk behind it and the card's capacity, and writes whole
// 512-byte sectors to that disk under a lock of the card's volume (Windows
// NT), or through the VWIN32 service (Windows 9x), and reads them back past
// the system's cache. Every system call goes through the seam, so each
// failure branch below can be driven by a test.
//
// No handle outlives the operation that opened it, failures included: each
// is held by a UniqueHandle from its open on.
//
//===----------------------------------------------------------------------===//

#include "fusing/CardFuser.h"

#include "fusing/DiskGeometry.h"
#include "fusing/UniqueHandle.h"
#include "layout/CardLayout.h"
#include "platform/BoundedFormat.h"
#include "platform/Syscalls.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

/// Chunk size of the NT write path: 2 MiB per write call, flushed each time.
constexpr int kChunkSectors = 4096;

/// The 9x request's count field is 16 bits wide.
constexpr int kMaxSectors9x = 0xFFFF;

constexpr DWORD kInt21AbsoluteDiskIo = 0x7305;
constexpr DWORD kModeRead = 0;
constexpr DWORD kModeWrite = 1;

/// Unbuffered reads land straight in the caller's memory, which must be
/// aligned as the device's sectors are; 4096 also covers cards with 4 KiB
/// physical sectors.
constexpr uintptr_t kReadAlignment = 4096;
constexpr DWORD kCarryFlag = 1;

/// A heap block whose start is aligned for unbuffered reads.
class AlignedBlock {
public:
  explicit AlignedBlock(size_t bytes)
      : raw_(static_cast<BYTE *>(std::malloc(bytes + kReadAlignment))) {}
  ~AlignedBlock() { std::free(raw_); }
  AlignedBlock(const AlignedBlock &) = delete;
  AlignedBlock &operator=(const AlignedBlock &) = delete;

  BYTE *data() const {
    if (raw_ == nullptr)
      return nullptr;
    auto at = reinterpret_cast<uintptr_t>(raw_);
    return raw_ + ((kReadAlignment - at % kReadAlignment) % kReadAlignment);
  }

private:
  BYTE *raw_;
};

// The extents area must hold one extent and no more, so that a volume over
// several disks fails its request; both builds must agree on the layout the
// system writes into.
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32,
              "the extents area holds exactly one extent");

} // namespace

namespace fusing {

int CardFuser::SelectDrive(const CString &driveText) {
  m_driveLetter = driveText;
  // Whole, exact, case-sensitive texts only: A to C are never offered, so a
  // system disk cannot be chosen by a stray letter.
  for (int index = 'D' - 'A'; index <= 'Z' - 'A'; ++index) {
    const WCHAR letter[2] = {static_cast<WCHAR>(L'A' + index), 0};
    if (m_driveLetter.Compare(letter) == 0) {
      m_driveIndex = index;
      return 1;
    }
  }
  return 0;
}

int CardFuser::GetPhysicalDriveNumber(char letter) {
  WCHAR path[7];
  FormatBounded(path, L"\\\\?\\%lc:", static_cast<wint_t>(letter));
  UniqueHandle volume(sys().CreateFileW(path, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  if (!volume.IsValid()) {
    ReportLastError(path);
    return -1;
  }
  // Room for exactly one extent: a volume spread over several disks does
  // not fit, and is no card.
  VOLUME_DISK_EXTENTS extents = {};
  DWORD returned = 0;
  BOOL ok = sys().DeviceIoControl(
      volume.Get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
      sizeof(extents), &returned, nullptr);
  volume.Close();
  if (!ok || extents.NumberOfDiskExtents < 1)
    return -1;
  return static_cast<int>(extents.Extents[0].DiskNumber);
}

int CardFuser::GetDriveSectors() {
  WCHAR path[] = L"\\\\.\\A:";
  path[4] = static_cast<WCHAR>(path[4] + m_driveIndex);
  UniqueHandle volume(sys().CreateFileW(path, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  if (!volume.IsValid())
    return 0;
  DiskGeometryArea out = {};
  DWORD returned = 0;
  if (!sys().DeviceIoControl(volume.Get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
                             nullptr, 0, &out, sizeof(out), &returned, nullptr))
    return 0;
  auto sectors = static_cast<ULONGLONG>(out.geometry.DiskSize.QuadPart) /
                 layout::kSectorBytes;
  // A disk of 2^32 sectors or more has no 32-bit capacity; a wrapped count
  // would put the end-relative images somewhere in the middle of it.
  if (sectors > 0xFFFFFFFFull)
    return 0;
  auto capacity = static_cast<DWORD>(sectors);
  WCHAR text[20];
  FormatBounded(text, L"%u sectors", static_cast<unsigned>(capacity));
  m_driveSizeText = text;
  report_.DriveSize(m_driveSizeText);
  m_totalSectors = capacity;
  return 1;
}

int CardFuser::LockVolume(HANDLE *volume) {
  WCHAR path[30];
  FormatBounded(path, L"\\\\.\\%lc:", static_cast<wint_t>(L'A' + m_driveIndex));
  UniqueHandle opened(sys().CreateFileW(path, GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  *volume = INVALID_HANDLE_VALUE;
  if (!opened.IsValid())
    return 0;
  DWORD returned = 0;
  if (!sys().DeviceIoControl(opened.Get(), FSCTL_LOCK_VOLUME, nullptr, 0,
                             nullptr, 0, &returned, nullptr)) {
    ReportLastError(L"LockVolume !\n");
    return 0;
  }
  *volume = opened.Release();
  return 1;
}

int CardFuser::UnlockVolume(HANDLE volume) {
  DWORD returned = 0;
  BOOL ok = sys().DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0,
                                  nullptr, 0, &returned, nullptr);
  // Keep the unlock's error across the close, which may set its own.
  DWORD error = sys().GetLastError();
  sys().CloseHandle(volume);
  if (ok)
    return 1;
  sys().SetLastError(error);
  ReportLastError(L"UnlockVolume : ");
  return 0;
}

} // namespace fusing

namespace {

/// The volume's lock, released (and its handle closed) on every way out of
/// a write.
class HeldLock {
public:
  HeldLock(fusing::CardFuser &fuser, HANDLE volume)
      : fuser_(fuser), volume_(volume) {}
  ~HeldLock() { fuser_.UnlockVolume(volume_); }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;

private:
  fusing::CardFuser &fuser_;
  HANDLE volume_;
};

// The Windows 9x path: Int 21h function 7305h through VWIN32, sectors
// counted from the start of the drive, `mode` kModeWrite or kModeRead. The
// count field is 16 bits, so a longer transfer goes out as several requests
// rather than one with a cut count that would still report success.
// `done` hears of every request that succeeded, with its sector count.
int transferSectors9x(HANDLE service, int driveIndex, DWORD startSector,
                      int sectorCount, const BYTE *buffer, DWORD mode,
                      const std::function<void(int)> &done) {
  int left = sectorCount;
  do {
    int count = left < kMaxSectors9x ? left : kMaxSectors9x;
    DISKIO io = {};
    io.dwStartSector = startSector;
    io.wSectors = static_cast<WORD>(count);
    io.dwBuffer = sys().Address32(buffer);
    DIOC_REGISTERS regs = {};
    regs.reg_EBX = sys().Address32(&io);
    regs.reg_EDX = static_cast<DWORD>(driveIndex + 1);
    regs.reg_ECX = 0xFFFFFFFFu;
    regs.reg_EAX = kInt21AbsoluteDiskIo;
    regs.reg_ESI = mode;
    DWORD returned = 0;
    BOOL ok = sys().DeviceIoControl(service, VWIN32_DIOC_DOS_DRIVEINFO, &regs,
                                    sizeof(regs), &regs, sizeof(regs),
                                    &returned, nullptr);
    if (!ok || (regs.reg_Flags & kCarryFlag) != 0)
      return 0;
    if (done)
      done(count);
    left -= count;
    startSector += static_cast<DWORD>(count);
    buffer += static_cast<size_t>(count) * layout::kSectorBytes;
  } while (left > 0);
  return 1;
}

/// The Windows 9x service, where there is one: only Windows 9x has it;
/// everywhere else the open fails and the physical-drive path is taken.
HANDLE openService9x() {
  return sys().CreateFileW(L"\\\\.\\vwin32", 0, 0, nullptr, 0,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

} // namespace

namespace fusing {

int CardFuser::WriteSectors(DWORD startSector, int sectorCount,
                            const BYTE *buffer) {
  // Decided anew on every call.
  UniqueHandle service(openService9x());
  if (service.IsValid())
    return transferSectors9x(service.Get(), m_driveIndex, startSector,
                             sectorCount, buffer, kModeWrite,
                             [this](int count) {
                               report_.Progress(static_cast<ULONGLONG>(count) *
                                                layout::kSectorBytes);
                             });

  if (m_physicalDrive == -1)
    return 0;
  WCHAR path[30];
  FormatBounded(path, L"\\\\.\\PhysicalDrive%d", m_physicalDrive);
  UniqueHandle disk(sys().CreateFileW(path, GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!disk.IsValid())
    return 0;

  // Formed in 64 bits: every one of the 2^32 sector numbers is reachable.
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(static_cast<ULONGLONG>(startSector) *
                                          layout::kSectorBytes);
  if (!sys().SetFilePointerEx(disk.Get(), offset, nullptr, FILE_BEGIN)) {
    ReportLastError(L"WriteFile");
    return 0;
  }

  HANDLE volume = INVALID_HANDLE_VALUE;
  if (!LockVolume(&volume)) {
    report_.Box(
        L"Cann't lock driver, try close all file on the SD card driver!",
        L"NOTICE");
    return 0;
  }
  // Declared after the disk: the volume is unlocked before the disk is
  // closed, whichever way the write ends.
  HeldLock lock(*this, volume);
  // A file system left mounted on the card keeps sectors of its own in
  // memory and may write them back over the images later; dismounted, it
  // must read the card anew. A card with no file system has nothing to
  // dismount, so a refusal is traced and the write goes on.
  DWORD returned = 0;
  if (!sys().DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr,
                             0, &returned, nullptr))
    ReportLastError(L"FSCTL_DISMOUNT_VOLUME");

  while (sectorCount != 0) {
    int chunk = sectorCount >= kChunkSectors ? kChunkSectors : sectorCount;
    DWORD bytes = static_cast<DWORD>(chunk) * layout::kSectorBytes;
    DWORD written = 0;
    if (!sys().WriteFile(disk.Get(), buffer, bytes, &written, nullptr)) {
      ReportLastError(L"WriteFile");
      return 0;
    }
    if (written != bytes)
      return 0;
    // A chunk the device could not flush is a chunk that may not be on
    // the card.
    if (!sys().FlushFileBuffers(disk.Get())) {
      ReportLastError(L"FlushFileBuffers");
      return 0;
    }
    sectorCount -= chunk;
    buffer += written;
    report_.Progress(written);
  }
  return 1;
}

ReadBack CardFuser::ReadBackSectors(DWORD startSector, int sectorCount,
                                    const BYTE *expected,
                                    DWORD *firstDifferent) {
  int largest = sectorCount < kChunkSectors ? sectorCount : kChunkSectors;
  AlignedBlock block(static_cast<size_t>(largest) * layout::kSectorBytes);
  if (block.data() == nullptr)
    return ReadBack::Failed;

  // Reads one chunk at the handle's position (NT) or at `at` (9x).
  std::function<bool(DWORD at, int count)> readChunk;
  UniqueHandle device(openService9x());
  if (device.IsValid()) {
    readChunk = [&](DWORD at, int count) {
      return transferSectors9x(device.Get(), m_driveIndex, at, count,
                               block.data(), kModeRead, nullptr) != 0;
    };
  } else {
    if (m_physicalDrive == -1)
      return ReadBack::Failed;
    WCHAR path[30];
    FormatBounded(path, L"\\\\.\\PhysicalDrive%d", m_physicalDrive);
    // A handle of its own without buffering: what comes back is what the
    // card holds, not what the system still remembers of the write.
    device = UniqueHandle(sys().CreateFileW(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr));
    if (!device.IsValid()) {
      ReportLastError(path);
      return ReadBack::Failed;
    }
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(
        static_cast<ULONGLONG>(startSector) * layout::kSectorBytes);
    if (!sys().SetFilePointerEx(device.Get(), offset, nullptr, FILE_BEGIN)) {
      ReportLastError(L"ReadFile");
      return ReadBack::Failed;
    }
    readChunk = [&](DWORD, int count) {
      DWORD bytes = static_cast<DWORD>(count) * layout::kSectorBytes;
      DWORD read = 0;
      if (!sys().ReadFile(device.Get(), block.data(), bytes, &read, nullptr)) {
        ReportLastError(L"ReadFile");
        return false;
      }
      return read == bytes;
    };
  }

  for (int done = 0; done < sectorCount;) {
    int chunk = sectorCount - done >= kChunkSectors ? kChunkSectors
                                                    : sectorCount - done;
    DWORD at = startSector + static_cast<DWORD>(done);
    if (!readChunk(at, chunk))
      return ReadBack::Failed;
    std::optional<size_t> bad = layout::FirstDifferingSector(
        block.data(),
        expected + static_cast<size_t>(done) * layout::kSectorBytes,
        static_cast<size_t>(chunk));
    done += chunk;
    report_.Progress(static_cast<ULONGLONG>(chunk) * layout::kSectorBytes);
    if (bad) {
      *firstDifferent = at + static_cast<DWORD>(*bad);
      return ReadBack::Differs;
    }
  }
  return ReadBack::Same;
}

void ReportLastError(LPCWSTR label) {
  DWORD code = sys().GetLastError();
  LPWSTR text = nullptr;
  sys().FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                           FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, LANG_USER_DEFAULT,
                       reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // A code the system has no text for leaves `text` null: the line then
  // ends after the code.
  size_t size = static_cast<size_t>(sys().lstrlenW(text)) +
                static_cast<size_t>(sys().lstrlenW(label)) + 40;
  auto *line = static_cast<LPWSTR>(
      sys().LocalAlloc(LMEM_ZEROINIT, size * sizeof(WCHAR)));
  if (line != nullptr) {
    FormatBounded(line, size, L"%ls failed with error %d: %ls", label,
                  static_cast<int>(code), text != nullptr ? text : L"");
    sys().OutputDebugStringW(line);
  }
  sys().LocalFree(text);
  sys().LocalFree(line);
}

} // namespace fusing
