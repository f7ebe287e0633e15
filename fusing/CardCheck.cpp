//===- CardCheck.cpp - Refuse every disk that is not a card ---------------===//
//
// Asked once per run, after the physical disk is known and before anything
// is shown or written. The checks go from the one that names the gravest
// mistake to the least: a partition of the Windows disk is reported as
// such even though that disk would fail the later checks too.
//
// A disk that cannot be asked is refused as well: not knowing that it is a
// card is reason enough not to write to it.
//
//===----------------------------------------------------------------------===//

#include "fusing/CardFuser.h"

#include "fusing/DiskGeometry.h"
#include "fusing/UniqueHandle.h"
#include "layout/CardLayout.h"
#include "platform/BoundedFormat.h"
#include "platform/Syscalls.h"

#include <cstddef>

using fusing::CardVerdict;
using fusing::ReportLastError;
using fusing::UniqueHandle;

namespace {

// Room for far more disks than any volume spans; a volume that still does
// not fit cannot be ruled out.
constexpr DWORD kMaxExtents = 32;

// MAX_PATH characters and the terminator.
constexpr UINT kDirectoryChars = 261;

struct ManyExtents {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[kMaxExtents];
};
static_assert(offsetof(ManyExtents, Extents) ==
                  offsetof(VOLUME_DISK_EXTENTS, Extents),
              "laid out as the system's extents area");

// Access 0 is enough for every request below (they ask, they do not read),
// and it does not need the rights a raw read would.
HANDLE openForQuery(LPCWSTR path) {
  return sys().CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
}

/// Card when the Windows system volume lies on no part of `disk`.
CardVerdict systemVolumeVerdict(DWORD disk) {
  WCHAR directory[kDirectoryChars] = {};
  UINT length = sys().GetWindowsDirectoryW(directory, kDirectoryChars);
  if (length < 2 || length >= kDirectoryChars || directory[1] != L':')
    return CardVerdict::Unknown;
  WCHAR path[7];
  FormatBounded(path, L"\\\\.\\%lc:", static_cast<wint_t>(directory[0]));
  UniqueHandle volume(openForQuery(path));
  // A system volume that is no volume of a disk (the RAM disk of a
  // preinstallation environment, a network boot) is on no disk the run
  // could write.
  if (!volume.IsValid())
    return CardVerdict::Card;
  ManyExtents extents = {};
  DWORD returned = 0;
  BOOL ok = sys().DeviceIoControl(
      volume.Get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
      sizeof(extents), &returned, nullptr);
  DWORD error = sys().GetLastError();
  volume.Close();
  if (!ok)
    return error == ERROR_MORE_DATA ? CardVerdict::Unknown : CardVerdict::Card;
  for (DWORD i = 0; i < extents.NumberOfDiskExtents && i < kMaxExtents; ++i)
    if (extents.Extents[i].DiskNumber == disk)
      return CardVerdict::SystemDisk;
  return CardVerdict::Card;
}

bool isCardBus(STORAGE_BUS_TYPE bus) {
  // Many USB and PCI card readers present themselves as SCSI devices.
  return bus == BusTypeUsb || bus == BusTypeSd || bus == BusTypeMmc ||
         bus == BusTypeScsi;
}

CardVerdict propertiesVerdict(HANDLE disk) {
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  union {
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    BYTE area[512];
  } out = {};
  DWORD returned = 0;
  if (!sys().DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                             sizeof(query), &out, sizeof(out), &returned,
                             nullptr)) {
    ReportLastError(L"IOCTL_STORAGE_QUERY_PROPERTY");
    return CardVerdict::Unknown;
  }
  if (returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength))
    return CardVerdict::Unknown;
  if (!out.descriptor.RemovableMedia || !isCardBus(out.descriptor.BusType))
    return CardVerdict::NotACard;
  return CardVerdict::Card;
}

CardVerdict mediaVerdict(HANDLE disk) {
  fusing::DiskGeometryArea out = {};
  DWORD returned = 0;
  // An empty reader fails this request ("not ready", "no media") or, with
  // some readers, answers a size of 0.
  if (!sys().DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0,
                             &out, sizeof(out), &returned, nullptr)) {
    ReportLastError(L"IOCTL_DISK_GET_DRIVE_GEOMETRY_EX");
    return CardVerdict::NoCard;
  }
  if (out.geometry.DiskSize.QuadPart < layout::kSectorBytes)
    return CardVerdict::NoCard;
  return CardVerdict::Card;
}

} // namespace

CardVerdict fusing::CardFuser::CheckRemovableCard() {
  if (m_physicalDrive < 0)
    return CardVerdict::Unknown;
  CardVerdict verdict =
      systemVolumeVerdict(static_cast<DWORD>(m_physicalDrive));
  if (verdict != CardVerdict::Card)
    return verdict;

  WCHAR path[30];
  FormatBounded(path, L"\\\\.\\PhysicalDrive%d", m_physicalDrive);
  UniqueHandle disk(openForQuery(path));
  if (!disk.IsValid()) {
    ReportLastError(path);
    return CardVerdict::Unknown;
  }
  verdict = propertiesVerdict(disk.Get());
  if (verdict == CardVerdict::Card)
    verdict = mediaVerdict(disk.Get());
  return verdict;
}
