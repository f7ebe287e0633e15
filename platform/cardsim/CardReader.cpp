//===- CardReader.cpp - The simulated card reader -------------------------===//
//
// Standard C++ only: this file also runs inside the Windows test variant,
// over the real kernel32. Everything it cannot place as a device of its own
// goes to the entries it replaced.
//
//===----------------------------------------------------------------------===//

#include "platform/cardsim/CardReader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwctype>

namespace sim {

namespace {

// NotADevice marks any path parse does not claim; the installed entries hand those to the previous
// table.
enum class DeviceKind { Volume, Disk, Service9x, NotADevice };

struct DevicePath {
  DeviceKind kind = DeviceKind::NotADevice;
  char letter = 0;
  DWORD disk = 0;
  // A path can carry a kind yet stay invalid, such as "\\.\PhysicalDriveX"; Open then fails it
  // with file-not-found rather than passing it on.
  bool valid = false; // a device name of ours that names nothing
};

// Fixed 32-bit addresses of the simulated 9x service's tokens: nonzero and
// far from anything a test would mistake for a real pointer.
constexpr DWORD kTokenBase = 0x00010000;
// Tokens sit this far apart, so Resolve rejects any address that falls between two of them.
constexpr DWORD kTokenStep = 0x10;

// The blocks of the 9x request.
constexpr DWORD kInt21AbsoluteDiskIo = 0x7305;
// The carry bit in reg_Flags, which finish sets on a DOS error and clears on success.
constexpr DWORD kCarry = 1;
// The DOS error finish reports when the drive number names no volume with an extent.
constexpr DWORD kDosInvalidDrive = 15;

// A copy of the table taken at install; calls on handles and paths that are not the card's go
// through it, and so does SetLastError.
platform::Syscalls gPrevious;
// Set by InstallCardSimulation and cleared by RemoveCardSimulation; the installed entries
// dereference it without a check.
CardReader *gCard = nullptr;

// Compares the prefix letter by letter through towlower; text shorter than the prefix never
// matches.
bool startsWithNoCase(const std::wstring &text, const wchar_t *prefix) {
  size_t n = std::wcslen(prefix);
  if (text.size() < n)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i]))
      return false;
  return true;
}

// Only "\\.\" and "\\?\" paths can be devices. "\\.\e:" (six characters) becomes Volume 'E' under
// either prefix, while "\\?\C:\dir" stays NotADevice.
DevicePath parse(const std::wstring &path) {
  DevicePath d;
  bool local = path.compare(0, 4, L"\\\\.\\") == 0;
  bool raw = path.compare(0, 4, L"\\\\?\\") == 0;
  if (!local && !raw)
    return d;
  // "\\?\C:\dir\file" is a file; only the bare volume is a device.
  if (path.size() == 6 && path[5] == L':' && std::iswalpha(path[4])) {
    d.kind = DeviceKind::Volume;
    d.letter = static_cast<char>(std::towupper(path[4]));
    d.valid = true;
    return d;
  }
  // Disks and the 9x service are recognized under "\\.\" only.
  if (!local)
    return d;
  if (startsWithNoCase(path, L"\\\\.\\PhysicalDrive")) {
    d.kind = DeviceKind::Disk;
    // The prefix "\\.\PhysicalDrive" is 17 characters, so "\\.\PhysicalDrive3" leaves "3".
    std::wstring digits = path.substr(17);
    // At most nine digits keeps the value stoul returns within a DWORD, and a non-digit rejects
    // the name before stoul could throw.
    d.valid = !digits.empty() && digits.size() <= 9 &&
              std::all_of(digits.begin(), digits.end(),
                          [](wchar_t c) { return c >= L'0' && c <= L'9'; });
    if (d.valid)
      d.disk = static_cast<DWORD>(std::stoul(digits));
    return d;
  }
  // Length 10 accepts "\\.\vwin32" with nothing after it.
  if (path.size() == 10 && startsWithNoCase(path, L"\\\\.\\vwin32")) {
    d.kind = DeviceKind::Service9x;
    d.valid = true;
  }
  return d;
}

} // namespace

// One open device. Its own address is the HANDLE given to callers, handles_ owns it, and position
// is the byte offset shared by seeks, reads and writes.
struct CardReader::Handle {
  DeviceKind kind;
  std::wstring path;
  char letter = 0;
  DWORD disk = 0;
  DWORD access = 0;
  DWORD flags = 0;
  uint64_t position = 0;
};

SectorBytes Disk::Sector(uint64_t n) const {
  SectorBytes s{};
  store->ReadSectors(n, s.data(), 1);
  return s;
}

CardReader::CardReader(EventLog &log, Faults &faults)
    : log_(log), faults_(faults) {}

CardReader::~CardReader() { Clear(); }

// Disks are held by unique_ptr, so the returned reference stays valid as more disks are added.
Disk &CardReader::AddMemoryDisk(DWORD number, uint64_t bytes, Fill fill) {
  auto disk = std::make_unique<Disk>();
  disk->number = number;
  disk->bytes = bytes;
  disk->store = std::make_unique<MemoryStore>(fill);
  disks_.push_back(std::move(disk));
  return *disks_.back();
}

// When the backing file cannot be opened, it returns null and adds no disk.
Disk *CardReader::AddFileDisk(DWORD number, const std::string &path,
                              uint64_t bytes) {
  auto store = std::make_unique<FileStore>(path);
  if (!store->IsOpen())
    return nullptr;
  auto disk = std::make_unique<Disk>();
  disk->number = number;
  disk->bytes = bytes;
  disk->store = std::move(store);
  disks_.push_back(std::move(disk));
  return disks_.back().get();
}

Volume &CardReader::AddVolume(char letter, std::vector<VolumeExtent> extents) {
  Volume v;
  // The letter is upper-cased here and in FindVolume, so lookups ignore case.
  v.letter = static_cast<char>(std::towupper(static_cast<wint_t>(letter)));
  v.extents = std::move(extents);
  volumes_.push_back(v);
  return volumes_.back();
}

// One disk plus one volume whose single extent covers the whole disk from offset 0.
Disk &CardReader::InsertCard(char letter, DWORD number, uint64_t sectors,
                             Fill fill) {
  Disk &disk = AddMemoryDisk(number, sectors * kSector, fill);
  AddVolume(letter, {{number, 0, disk.bytes}});
  return disk;
}

// Zero-filled, and its storage property reports a fixed disk on a SATA bus instead of removable
// media.
Disk &CardReader::InsertSystemDisk(char letter, DWORD number,
                                   uint64_t sectors) {
  Disk &disk = InsertCard(letter, number, sectors, Fill::Zero);
  disk.properties.removable = false;
  disk.properties.bus = BusTypeSata;
  return disk;
}

Volume *CardReader::FindVolume(char letter) {
  letter = static_cast<char>(std::towupper(static_cast<wint_t>(letter)));
  for (Volume &v : volumes_)
    if (v.letter == letter)
      return &v;
  return nullptr;
}

Disk *CardReader::FindDisk(DWORD number) {
  for (auto &d : disks_)
    if (d->number == number)
      return d.get();
  return nullptr;
}

// One path per handle still open, in the order of the handle map.
std::vector<std::wstring> CardReader::OpenHandles() const {
  std::vector<std::wstring> paths;
  for (const auto &h : handles_)
    paths.push_back(h.second->path);
  return paths;
}

// Each call appends a token, so one pointer passed twice gets two addresses; the first call gives
// kTokenBase and the second gives kTokenBase + 0x10.
DWORD CardReader::Address32(const void *pointer) {
  tokens_.push_back(pointer);
  return kTokenBase + static_cast<DWORD>(tokens_.size() - 1) * kTokenStep;
}

// Inverse of Address32: kTokenBase + 0x20 gives the third pointer, kTokenBase + 0x18 is off the
// step and gives null, and so does an index past the end.
const void *CardReader::Resolve(DWORD address) const {
  if (address < kTokenBase || (address - kTokenBase) % kTokenStep != 0)
    return nullptr;
  size_t index = (address - kTokenBase) / kTokenStep;
  return index < tokens_.size() ? tokens_[index] : nullptr;
}

// Service9x_ and requireLock_ return to their defaults. With handles_ emptied, Find no longer
// knows the old HANDLE values, so later calls on them go to the previous table.
void CardReader::Clear() {
  handles_.clear();
  volumes_.clear();
  disks_.clear();
  tokens_.clear();
  service9x_ = false;
  requireLock_ = true;
}

// Null means the handle is not the card's; each entry passes such handles on unchanged.
CardReader::Handle *CardReader::Find(HANDLE h) const {
  auto it = handles_.find(h);
  return it != handles_.end() ? it->second.get() : nullptr;
}

// Existence is the only check: access and flags are stored for later calls, and any missing or
// invalid device gives ERROR_FILE_NOT_FOUND, the only error Open sets.
HANDLE CardReader::Open(const std::wstring &path, DWORD access, DWORD flags,
                        DWORD *error) {
  DevicePath d = parse(path);
  bool exists = false;
  if (d.valid) {
    switch (d.kind) {
    case DeviceKind::Volume:
      exists = FindVolume(d.letter) != nullptr;
      break;
    case DeviceKind::Disk:
      exists = FindDisk(d.disk) != nullptr;
      break;
    case DeviceKind::Service9x:
      exists = service9x_;
      break;
    case DeviceKind::NotADevice:
      break;
    }
  }
  if (!exists) {
    *error = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  auto handle = std::make_unique<Handle>();
  handle->kind = d.kind;
  handle->path = path;
  handle->letter = d.letter;
  handle->disk = d.disk;
  handle->access = access;
  handle->flags = flags;
  HANDLE h = handle.get();
  handles_[h] = std::move(handle);
  return h;
}

// Locks are released before the Handle they point to is destroyed, so no Volume keeps a stale
// lockedBy.
void CardReader::Close(HANDLE h) {
  // Closing the handle that holds a volume lock releases it, as the system
  // does.
  for (Volume &v : volumes_)
    if (v.lockedBy == h)
      v.lockedBy = nullptr;
  handles_.erase(h);
}

//===----------------------------------------------------------------------===//
// The installed entries.
//===----------------------------------------------------------------------===//

namespace {

using Handle = CardReader::Handle;

// Always returns FALSE, so a caller can set the error and return in a single statement.
BOOL fail(DWORD error) {
  gPrevious.SetLastError(error);
  return FALSE;
}

// A Hit means the test's switches chose this call on this path; its error, and for transfers its
// byte count, decide the outcome.
std::optional<Hit> switched(Call call, const std::wstring &path,
                            DWORD code = 0) {
  return CheckAndRecord(gCard->Switches(), gCard->Log(), call, path, code);
}

// Records an event under the handle's path; offset and size default to 0.
void log(EventKind kind, const Handle &h, uint64_t offset = 0,
         uint64_t size = 0) {
  gCard->Log().Record(kind, h.path, offset, size);
}

// A null path is treated as empty and goes to the previous entry. For paths of the card's form,
// the event records access on success or the error on failure.
HANDLE WINAPI simCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition,
                             DWORD flags, HANDLE templateFile) {
  std::wstring p = path != nullptr ? path : L"";
  if (parse(p).kind == DeviceKind::NotADevice)
    return gPrevious.CreateFileW(path, access, share, security, disposition,
                                 flags, templateFile);
  DWORD error = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (std::optional<Hit> hit = switched(Call::CreateFileW, p))
    error = hit->error;
  else
    h = gCard->Open(p, access, flags, &error);
  Event e{h != INVALID_HANDLE_VALUE ? EventKind::Open : EventKind::OpenFailed};
  e.path = p;
  e.handle = h;
  e.code = h != INVALID_HANDLE_VALUE ? access : error;
  gCard->Log().Add(e);
  // The last error is set only on failure; a successful open leaves it untouched.
  if (h == INVALID_HANDLE_VALUE)
    gPrevious.SetLastError(error);
  return h;
}

BOOL WINAPI simCloseHandle(HANDLE handle) {
  // Handles the card does not know go to the previous CloseHandle.
  Handle *h = gCard->Find(handle);
  if (h == nullptr)
    return gPrevious.CloseHandle(handle);
  std::optional<Hit> hit = switched(Call::CloseHandle, h->path);
  log(EventKind::Close, *h);
  // A close that reports failure still lets the handle go, as the system
  // does; a leak here would only hide the failure the test asked for.
  gCard->Close(handle);
  return hit ? fail(hit->error) : TRUE;
}

// Volume handles carry a letter; other kinds keep letter 0.
Volume *volumeOf(const Handle &h) { return gCard->FindVolume(h.letter); }

// A disk handle names its disk directly, and a volume handle reaches the disk of its first extent;
// a volume without extents has none.
Disk *diskOf(const Handle &h) {
  if (h.kind == DeviceKind::Disk)
    return gCard->FindDisk(h.disk);
  Volume *v = volumeOf(h);
  if (v == nullptr || v->extents.empty())
    return nullptr;
  return gCard->FindDisk(v->extents.front().disk);
}

// Example: two extents need the header plus two DISK_EXTENTs. NumberOfDiskExtents is written
// before the ERROR_MORE_DATA check so a short buffer still reports the count, and the returned
// size is never below sizeof(VOLUME_DISK_EXTENTS), even for zero extents.
BOOL diskExtents(Handle &h, LPVOID out, DWORD outSize, LPDWORD returned) {
  log(EventKind::Extents, h);
  Volume *v = volumeOf(h);
  if (v == nullptr)
    return fail(ERROR_INVALID_FUNCTION);
  if (out == nullptr || outSize < sizeof(VOLUME_DISK_EXTENTS))
    return fail(ERROR_INSUFFICIENT_BUFFER);
  auto *area = static_cast<VOLUME_DISK_EXTENTS *>(out);
  size_t n = v->extents.size();
  size_t need =
      offsetof(VOLUME_DISK_EXTENTS, Extents) + n * sizeof(DISK_EXTENT);
  area->NumberOfDiskExtents = static_cast<DWORD>(n);
  if (need > outSize)
    return fail(ERROR_MORE_DATA);
  for (size_t i = 0; i < n; ++i) {
    DISK_EXTENT &x = area->Extents[i];
    x.DiskNumber = v->extents[i].disk;
    x.StartingOffset.QuadPart = static_cast<LONGLONG>(v->extents[i].offset);
    x.ExtentLength.QuadPart = static_cast<LONGLONG>(v->extents[i].length);
  }
  if (returned != nullptr)
    *returned = static_cast<DWORD>(std::max(need, sizeof(VOLUME_DISK_EXTENTS)));
  return TRUE;
}

// Cylinders is the size divided by 255·63·512 = 8,225,280 bytes and rounds down, so 8,225,280,000
// bytes gives 1000. Only the fields before Data are cleared, filled and counted in the returned
// size.
BOOL geometry(Handle &h, LPVOID out, DWORD outSize, LPDWORD returned) {
  log(EventKind::Geometry, h);
  Disk *d = diskOf(h);
  if (d == nullptr)
    return fail(ERROR_INVALID_FUNCTION);
  if (!d->media)
    return fail(ERROR_NOT_READY);
  if (out == nullptr || outSize < offsetof(DISK_GEOMETRY_EX, Data))
    return fail(ERROR_INSUFFICIENT_BUFFER);
  auto *g = static_cast<DISK_GEOMETRY_EX *>(out);
  std::memset(g, 0, offsetof(DISK_GEOMETRY_EX, Data));
  // The usual translated geometry of a card reader; only DiskSize is exact.
  g->Geometry.MediaType = RemovableMedia;
  g->Geometry.TracksPerCylinder = 255;
  g->Geometry.SectorsPerTrack = 63;
  g->Geometry.BytesPerSector = 512;
  g->Geometry.Cylinders.QuadPart =
      static_cast<LONGLONG>(d->bytes / (255ull * 63 * 512));
  g->DiskSize.QuadPart = static_cast<LONGLONG>(d->bytes);
  if (returned != nullptr)
    *returned = offsetof(DISK_GEOMETRY_EX, Data);
  return TRUE;
}

// Asked of a volume, the request is answered by the disk beneath it, as the
// system does.
BOOL storageProperty(Handle &h, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, LPDWORD returned) {
  log(EventKind::Properties, h);
  Disk *d = diskOf(h);
  if (d == nullptr)
    return fail(ERROR_INVALID_FUNCTION);
  // Disks whose properties do not answer fail every property query, whatever was asked.
  if (!d->properties.answers)
    return fail(ERROR_NOT_SUPPORTED);
  STORAGE_PROPERTY_QUERY query;
  // Only the query's head, up to AdditionalParameters, is read from the caller.
  constexpr size_t kQueryHead =
      offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters);
  if (in == nullptr || inSize < kQueryHead)
    return fail(ERROR_INVALID_PARAMETER);
  std::memcpy(&query, in, kQueryHead);
  if (query.PropertyId != StorageDeviceProperty ||
      query.QueryType != PropertyStandardQuery)
    return fail(ERROR_INVALID_PARAMETER);
  // Version and Size are the header every caller may ask for alone.
  if (out == nullptr || outSize < 2 * sizeof(DWORD))
    return fail(ERROR_INSUFFICIENT_BUFFER);
  STORAGE_DEVICE_DESCRIPTOR descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.Version = sizeof descriptor;
  descriptor.Size = sizeof descriptor;
  descriptor.RemovableMedia = d->properties.removable ? TRUE : FALSE;
  descriptor.BusType = d->properties.bus;
  // A short buffer receives the start of the descriptor; Size tells the
  // caller how much there is.
  DWORD n = std::min<DWORD>(outSize, sizeof descriptor);
  // Example: outSize 8 copies just Version and Size and returns 8, while a larger buffer receives
  // at most sizeof descriptor bytes.
  std::memcpy(out, &descriptor, n);
  if (returned != nullptr)
    *returned = n;
  return TRUE;
}

// Refused while the volume is in use or locked by another handle, and the refusal is logged with
// its code. Locking again through the handle that holds the lock succeeds.
BOOL lockVolume(Handle &h, HANDLE handle) {
  Volume *v = volumeOf(h);
  if (v == nullptr)
    return fail(ERROR_INVALID_FUNCTION);
  if (v->inUse > 0 || (v->lockedBy != nullptr && v->lockedBy != handle)) {
    Event e{EventKind::LockRefused};
    e.path = h.path;
    e.code = ERROR_ACCESS_DENIED;
    gCard->Log().Add(e);
    return fail(ERROR_ACCESS_DENIED);
  }
  v->lockedBy = handle;
  log(EventKind::Lock, h);
  return TRUE;
}

// Refused, as by the system, while another handle holds the volume's lock.
BOOL dismountVolume(Handle &h, HANDLE handle) {
  // Only checks and logs; the lock and the volume's state stay as they were.
  Volume *v = volumeOf(h);
  if (v == nullptr)
    return fail(ERROR_INVALID_FUNCTION);
  if (v->lockedBy != nullptr && v->lockedBy != handle)
    return fail(ERROR_ACCESS_DENIED);
  log(EventKind::Dismount, h);
  return TRUE;
}

// Only the handle holding the lock can release it; any other handle, or an unlocked volume, gets
// kErrorNotLocked.
BOOL unlockVolume(Handle &h, HANDLE handle) {
  Volume *v = volumeOf(h);
  if (v == nullptr || v->lockedBy != handle)
    return fail(kErrorNotLocked);
  v->lockedBy = nullptr;
  log(EventKind::Unlock, h);
  return TRUE;
}

// What a counterfeit card keeps of a write: the sectors below the point
// where its real capacity ends.
bool storeWrite(Disk &d, uint64_t first, const uint8_t *data, uint64_t count) {
  // Example: with dropsWritesFrom 1000, a write of 20 sectors at 990 keeps 10, and one at 1005
  // keeps none. The caller still sees success, as the comment above describes.
  if (d.dropsWritesFrom && first + count > *d.dropsWritesFrom)
    count = first < *d.dropsWritesFrom ? *d.dropsWritesFrom - first : 0;
  return count == 0 || d.store->WriteSectors(first, data, count);
}

// Int 21h function 7305h through the VWIN32 service: sectors counted from
// the start of the drive's volume, parameters in the DISKIO block.
BOOL request9x(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
               LPDWORD returned) {
  // The same DIOC_REGISTERS block serves as input and output, so both buffers must hold it whole.
  if (in == nullptr || out == nullptr || inSize < sizeof(DIOC_REGISTERS) ||
      outSize < sizeof(DIOC_REGISTERS))
    return fail(ERROR_INVALID_PARAMETER);
  DIOC_REGISTERS regs;
  std::memcpy(&regs, in, sizeof regs);
  if (returned != nullptr)
    *returned = sizeof regs;
  // EBX must be an address that Address32 handed out. A wrong function in AX's low word, an ECX
  // other than all ones, or an unknown address fails as a Win32 error, before any register is
  // written back.
  const void *block = gCard->Resolve(regs.reg_EBX);
  if ((regs.reg_EAX & 0xFFFF) != kInt21AbsoluteDiskIo ||
      regs.reg_ECX != 0xFFFFFFFFu || block == nullptr)
    return fail(ERROR_INVALID_PARAMETER);
  DISKIO io;
  std::memcpy(&io, block, sizeof io);

  // The event records the drive number, start sector, sector count and ESI, whose bit 0 selects
  // writing.
  Event e{EventKind::Request9x};
  e.code = regs.reg_EDX;
  e.offset = io.dwStartSector;
  e.size = io.wSectors;
  e.type = regs.reg_ESI;
  gCard->Log().Add(e);

  // Every outcome past this point returns TRUE; success or failure travels in the carry bit and
  // EAX of the copied-back registers.
  auto finish = [&](DWORD dosError) {
    regs.reg_Flags =
        dosError != 0 ? (regs.reg_Flags | kCarry) : (regs.reg_Flags & ~kCarry);
    if (dosError != 0)
      regs.reg_EAX = dosError;
    std::memcpy(out, &regs, sizeof regs);
    return TRUE;
  };

  // EDX counts drives from 1, so 5 selects 'E'; 0 or anything above 26 is an invalid drive.
  Volume *v = regs.reg_EDX >= 1 && regs.reg_EDX <= 26
                  ? gCard->FindVolume(static_cast<char>('A' + regs.reg_EDX - 1))
                  : nullptr;
  if (v == nullptr || v->extents.empty())
    return finish(kDosInvalidDrive);
  const VolumeExtent &x = v->extents.front();
  Disk *d = gCard->FindDisk(x.disk);
  uint64_t first = io.dwStartSector;
  uint64_t count = io.wSectors;
  // Example: start 100 with 8 sectors must end within the extent's length, measured in sectors.
  if (d == nullptr || (first + count) * kSector > x.length)
    return finish(ERROR_SECTOR_NOT_FOUND);
  auto *data =
      static_cast<uint8_t *>(const_cast<void *>(gCard->Resolve(io.dwBuffer)));
  if (data == nullptr && count != 0)
    return finish(ERROR_INVALID_PARAMETER);
  // Sector numbers are relative to the volume, so the extent's starting sector is added to reach
  // the disk's sector.
  uint64_t at = x.offset / kSector + first;
  bool ok = (regs.reg_ESI & 1) != 0 ? storeWrite(*d, at, data, count)
                                    : d->store->ReadSectors(at, data, count);
  return finish(ok ? 0 : ERROR_WRITE_FAULT);
}

// Switches are checked before any request. The 9x handle takes only VWIN32_DIOC_DOS_DRIVEINFO, and
// the volume-only codes on a disk handle fall through to ERROR_INVALID_FUNCTION.
BOOL WINAPI simDeviceIoControl(HANDLE handle, DWORD code, LPVOID in,
                               DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD returned, LPOVERLAPPED overlapped) {
  Handle *h = gCard->Find(handle);
  if (h == nullptr)
    return gPrevious.DeviceIoControl(handle, code, in, inSize, out, outSize,
                                     returned, overlapped);
  if (std::optional<Hit> hit = switched(Call::DeviceIoControl, h->path, code))
    return fail(hit->error);
  if (h->kind == DeviceKind::Service9x)
    return code == VWIN32_DIOC_DOS_DRIVEINFO
               ? request9x(in, inSize, out, outSize, returned)
               : fail(ERROR_INVALID_FUNCTION);
  switch (code) {
  case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
    return geometry(*h, out, outSize, returned);
  case IOCTL_STORAGE_QUERY_PROPERTY:
    return storageProperty(*h, in, inSize, out, outSize, returned);
  case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
    if (h->kind == DeviceKind::Volume)
      return diskExtents(*h, out, outSize, returned);
    break;
  case FSCTL_LOCK_VOLUME:
    if (h->kind == DeviceKind::Volume)
      return lockVolume(*h, handle);
    break;
  case FSCTL_UNLOCK_VOLUME:
    if (h->kind == DeviceKind::Volume)
      return unlockVolume(*h, handle);
    break;
  case FSCTL_DISMOUNT_VOLUME:
    if (h->kind == DeviceKind::Volume)
      return dismountVolume(*h, handle);
    break;
  default:
    break;
  }
  return fail(ERROR_INVALID_FUNCTION);
}

// FILE_END counts from the disk's size, or from 0 for a handle with no disk. Only targets below
// zero are refused, so seeking past the end succeeds. Example: position 1024 with FILE_CURRENT and
// -512 gives 512.
BOOL WINAPI simSetFilePointerEx(HANDLE handle, LARGE_INTEGER distance,
                                PLARGE_INTEGER newPosition, DWORD method) {
  Handle *h = gCard->Find(handle);
  if (h == nullptr)
    return gPrevious.SetFilePointerEx(handle, distance, newPosition, method);
  if (std::optional<Hit> hit = switched(Call::SetFilePointerEx, h->path))
    return fail(hit->error);
  Disk *d = diskOf(*h);
  int64_t base = 0;
  if (method == FILE_CURRENT)
    base = static_cast<int64_t>(h->position);
  else if (method == FILE_END)
    base = d != nullptr ? static_cast<int64_t>(d->bytes) : 0;
  else if (method != FILE_BEGIN)
    return fail(ERROR_INVALID_PARAMETER);
  int64_t target = base + distance.QuadPart;
  if (target < 0)
    return fail(ERROR_INVALID_PARAMETER);
  h->position = static_cast<uint64_t>(target);
  log(EventKind::Seek, *h, h->position);
  if (newPosition != nullptr)
    newPosition->QuadPart = target;
  return TRUE;
}

// Since Vista the system refuses raw writes into a mounted volume's sectors
// unless that volume is locked (or dismounted); the tool relies on its lock.
bool coveredByUnlockedVolume(const Disk &d, uint64_t from, uint64_t to) {
  // The write range [from, to) overlaps an extent when each starts before the other ends; only
  // overlap with an unlocked volume counts.
  for (const Volume &v : gCard->Volumes())
    for (const VolumeExtent &x : v.extents)
      if (x.disk == d.number && from < x.offset + x.length && x.offset < to &&
          v.lockedBy == nullptr)
        return true;
  return false;
}

// Raw reads and writes go to a physical disk with a card in it; a volume
// handle takes neither. Null, with the error set, otherwise.
Disk *transferDisk(const Handle &h) {
  // Volume and 9x handles get ERROR_INVALID_FUNCTION, a disk without media gets ERROR_NOT_READY,
  // and the last error is already set when null comes back.
  Disk *d = h.kind == DeviceKind::Disk ? diskOf(h) : nullptr;
  if (d == nullptr) {
    fail(ERROR_INVALID_FUNCTION);
    return nullptr;
  }
  if (!d->media) {
    fail(ERROR_NOT_READY);
    return nullptr;
  }
  return d;
}

// The checks run in a fixed order: switch, device, write access, alignment, range, then lock. A
// Hit carrying a transfer count lets the write go ahead but caps it at that many bytes.
BOOL WINAPI simWriteFile(HANDLE handle, LPCVOID buffer, DWORD size,
                         LPDWORD written, LPOVERLAPPED overlapped) {
  Handle *h = gCard->Find(handle);
  if (h == nullptr)
    return gPrevious.WriteFile(handle, buffer, size, written, overlapped);
  if (written != nullptr)
    *written = 0;
  std::optional<Hit> hit = switched(Call::WriteFile, h->path);
  if (hit && !hit->transfer)
    return fail(hit->error);
  Disk *d = transferDisk(*h);
  if (d == nullptr)
    return FALSE;
  if ((h->access & GENERIC_WRITE) == 0)
    return fail(ERROR_ACCESS_DENIED);
  // Raw disks take whole sectors at sector boundaries only.
  if (h->position % kSector != 0 || size % kSector != 0)
    return fail(ERROR_INVALID_PARAMETER);
  // A write past the disk's size is refused whole rather than cut short.
  uint64_t end = h->position + size;
  if (end > d->bytes)
    return fail(ERROR_SECTOR_NOT_FOUND);
  if (gCard->RequireLock() && coveredByUnlockedVolume(*d, h->position, end))
    return fail(ERROR_ACCESS_DENIED);
  DWORD done = hit ? std::min(*hit->transfer, size) : size;
  // A short write leaves the sectors it did not reach as they were.
  uint64_t sectors = done / kSector;
  if (sectors != 0 &&
      !storeWrite(*d, h->position / kSector,
                  static_cast<const uint8_t *>(buffer), sectors))
    return fail(ERROR_WRITE_FAULT);
  log(EventKind::Write, *h, h->position, done);
  h->position += done;
  if (written != nullptr)
    *written = done;
  return TRUE;
}

// Reading at or past the end succeeds with zero bytes. Example: a 8192-byte disk, position 7680
// and size 1024 give 512 bytes.
BOOL WINAPI simReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read,
                        LPOVERLAPPED overlapped) {
  Handle *h = gCard->Find(handle);
  if (h == nullptr)
    return gPrevious.ReadFile(handle, buffer, size, read, overlapped);
  if (read != nullptr)
    *read = 0;
  std::optional<Hit> hit = switched(Call::ReadFile, h->path);
  if (hit && !hit->transfer)
    return fail(hit->error);
  Disk *d = transferDisk(*h);
  if (d == nullptr)
    return FALSE;
  if (h->position % kSector != 0 || size % kSector != 0)
    return fail(ERROR_INVALID_PARAMETER);
  // Without buffering the device reads straight into the caller's memory,
  // which must then start at a sector boundary.
  if ((h->flags & FILE_FLAG_NO_BUFFERING) != 0 &&
      reinterpret_cast<uintptr_t>(buffer) % kSector != 0)
    return fail(ERROR_INVALID_PARAMETER);
  uint64_t end = std::min<uint64_t>(h->position + size, d->bytes);
  DWORD done = end > h->position ? static_cast<DWORD>(end - h->position) : 0;
  if (hit)
    done = std::min(*hit->transfer, done);
  uint64_t sectors = done / kSector;
  if (sectors != 0 &&
      !d->store->ReadSectors(h->position / kSector,
                             static_cast<uint8_t *>(buffer), sectors))
    return fail(ERROR_READ_FAULT);
  log(EventKind::Read, *h, h->position, done);
  h->position += done;
  if (read != nullptr)
    *read = done;
  return TRUE;
}

// The flush is logged before the store is flushed, and a handle with no disk, like the 9x service,
// simply succeeds.
BOOL WINAPI simFlushFileBuffers(HANDLE handle) {
  Handle *h = gCard->Find(handle);
  if (h == nullptr)
    return gPrevious.FlushFileBuffers(handle);
  if (std::optional<Hit> hit = switched(Call::FlushFileBuffers, h->path))
    return fail(hit->error);
  log(EventKind::Flush, *h);
  Disk *d = diskOf(*h);
  if (d != nullptr && !d->store->Flush())
    return fail(ERROR_WRITE_FAULT);
  return TRUE;
}

// Card handles always fail here, and the switches are never consulted.
BOOL WINAPI simGetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
  if (gCard->Find(handle) == nullptr)
    return gPrevious.GetFileSizeEx(handle, size);
  // Devices have no file size; their size comes from the geometry request.
  return fail(ERROR_INVALID_FUNCTION);
}

DWORD simAddress32(const void *pointer) { return gCard->Address32(pointer); }

} // namespace

// The whole table is copied before the nine entries are replaced, so each entry can still reach
// the previous one.
void InstallCardSimulation(platform::Syscalls &table, CardReader &card) {
  gPrevious = table;
  gCard = &card;
  table.CreateFileW = simCreateFileW;
  table.CloseHandle = simCloseHandle;
  table.DeviceIoControl = simDeviceIoControl;
  table.SetFilePointerEx = simSetFilePointerEx;
  table.ReadFile = simReadFile;
  table.WriteFile = simWriteFile;
  table.FlushFileBuffers = simFlushFileBuffers;
  table.GetFileSizeEx = simGetFileSizeEx;
  table.Address32 = simAddress32;
}

// Does nothing unless installed, and restores only the nine replaced entries from the saved copy.
void RemoveCardSimulation(platform::Syscalls &table) {
  if (gCard == nullptr)
    return;
  table.CreateFileW = gPrevious.CreateFileW;
  table.CloseHandle = gPrevious.CloseHandle;
  table.DeviceIoControl = gPrevious.DeviceIoControl;
  table.SetFilePointerEx = gPrevious.SetFilePointerEx;
  table.ReadFile = gPrevious.ReadFile;
  table.WriteFile = gPrevious.WriteFile;
  table.FlushFileBuffers = gPrevious.FlushFileBuffers;
  table.GetFileSizeEx = gPrevious.GetFileSizeEx;
  table.Address32 = gPrevious.Address32;
  gCard = nullptr;
}

} // namespace sim
