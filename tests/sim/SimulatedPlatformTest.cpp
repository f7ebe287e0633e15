// The simulated platform behaves as the system does where the program
// relies on it; otherwise the fusing tests would prove nothing.

#include "platform/Syscalls.h"
#include "platform/Worker.h"
#include "platform/sim/Host.h"
#include "platform/sim/WindowSystem.h"
#include "platform/sim/World.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using sim::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// This file has its own fixture, apart from the fusing one: a fresh world for each test, and no
// handle left at the end.
class SimTest : public ::testing::Test {
protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override { EXPECT_THAT(sim::OpenHandles(), IsEmpty()); }

  // Opens an existing path with no security, flags or template. A share of 3 is read plus write
  // sharing.
  static HANDLE Open(const wchar_t *path, DWORD access, DWORD share) {
    return sys().CreateFileW(path, access, share, nullptr, OPEN_EXISTING, 0,
                             nullptr);
  }
  static BOOL Ioctl(HANDLE h, DWORD code) {
    DWORD returned = 0;
    return sys().DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned,
                                 nullptr);
  }
  // Seeks to offset, then writes bytes bytes of 0xAB. The && skips the write when the seek fails,
  // so the result and last error come from the first call that failed.
  static BOOL WriteAt(HANDLE h, uint64_t offset, DWORD bytes) {
    std::vector<BYTE> data(bytes, 0xAB);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD written = 0;
    return sys().SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
           sys().WriteFile(h, data.data(), bytes, &written, nullptr);
  }
};

TEST_F(SimTest, RawWritesFollowTheSystemsRules) {
  // A 100-sector card in reader E as disk 1, with its volume mounted, so writes to the disk fall
  // under the mount rule.
  sim::world().card.InsertCard('E', 1, 100);
  HANDLE disk = Open(L"\\\\.\\PhysicalDrive1", GENERIC_WRITE, 3);
  HANDLE volume = Open(L"\\\\.\\E:", GENERIC_WRITE, 3);
  // Into a mounted volume only under its lock.
  EXPECT_FALSE(WriteAt(disk, 0, 512));
  EXPECT_EQ(sys().GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(Ioctl(volume, FSCTL_LOCK_VOLUME));
  EXPECT_TRUE(WriteAt(disk, 0, 512));
  // Whole sectors at sector boundaries, within the disk.
  EXPECT_FALSE(WriteAt(disk, 100, 512));
  EXPECT_EQ(sys().GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteAt(disk, 0, 100));
  // This covers sectors 99 and 100 of a 100-sector disk. The second lies past the last sector, 99,
  // so the sector is not found.
  EXPECT_FALSE(WriteAt(disk, 99 * 512, 1024));
  EXPECT_EQ(sys().GetLastError(), ERROR_SECTOR_NOT_FOUND);
  // A second handle cannot lock it; closing the holder releases the lock.
  HANDLE other = Open(L"\\\\?\\e:", GENERIC_WRITE, 3);
  EXPECT_FALSE(Ioctl(other, FSCTL_LOCK_VOLUME));
  EXPECT_FALSE(Ioctl(other, FSCTL_UNLOCK_VOLUME));
  EXPECT_EQ(sys().GetLastError(), sim::kErrorNotLocked);
  // Closing the holder frees the lock with no unlock call, so the other handle can then take it.
  sys().CloseHandle(volume);
  EXPECT_TRUE(Ioctl(other, FSCTL_LOCK_VOLUME));
  sys().CloseHandle(other);
  sys().CloseHandle(disk);
}

TEST_F(SimTest, TheLockIsRefusedWhileOtherProgramsUseTheVolume) {
  sim::world().card.InsertCard('G', 2, 100);
  // inUse counts other users of the volume. Any count above 0 refuses the lock with access denied,
  // and clearing it lets the same handle lock.
  sim::world().card.FindVolume('G')->inUse = 2;
  HANDLE volume = Open(L"\\\\.\\G:", GENERIC_WRITE, 3);
  EXPECT_FALSE(Ioctl(volume, FSCTL_LOCK_VOLUME));
  EXPECT_EQ(sys().GetLastError(), ERROR_ACCESS_DENIED);
  sim::world().card.FindVolume('G')->inUse = 0;
  EXPECT_TRUE(Ioctl(volume, FSCTL_LOCK_VOLUME));
  sys().CloseHandle(volume);
}

TEST_F(SimTest, DevicesThatDoNotExistDoNotOpen) {
  sim::world().card.InsertCard('E', 1, 100);
  // There is no card in F, no disk 0, a drive number that is not a number, and no 9x service yet.
  // Each fails with file not found.
  for (const wchar_t *path : {L"\\\\.\\F:", L"\\\\.\\PhysicalDrive0",
                              L"\\\\.\\PhysicalDriveX", L"\\\\.\\vwin32"}) {
    EXPECT_EQ(Open(path, GENERIC_READ, 3), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sys().GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  sim::world().card.SetService9x(true);
  // With the service on, its name opens in upper case as well as lower.
  HANDLE service = Open(L"\\\\.\\VWIN32", 0, 0);
  EXPECT_NE(service, INVALID_HANDLE_VALUE);
  sys().CloseHandle(service);
}

// The Windows test variant puts the card over the real system: every
// device path must stay with the card, everything else must pass through.
TEST_F(SimTest, TheCardLayerTakesDevicePathsAndForwardsTheRest) {
  // The system beneath is replaced by one that records what reaches it and fails each call, so
  // anything forwarded shows in these lists and opens nothing.
  static std::vector<std::wstring> forwarded;
  forwarded.clear();
  platform::Syscalls base = sys();
  base.CreateFileW = [](LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                        DWORD, DWORD, HANDLE) -> HANDLE {
    forwarded.push_back(path);
    return INVALID_HANDLE_VALUE;
  };
  static std::vector<DWORD> forwardedCodes;
  forwardedCodes.clear();
  base.DeviceIoControl = [](HANDLE, DWORD code, LPVOID, DWORD, LPVOID, DWORD,
                            LPDWORD, LPOVERLAPPED) -> BOOL {
    forwardedCodes.push_back(code);
    return FALSE;
  };
  // This card has its own log and faults, apart from the world's, and is installed over a copy of
  // the table.
  sim::EventLog log;
  sim::Faults faults;
  sim::CardReader card(log, faults);
  card.InsertCard('E', 1, 10);
  platform::Syscalls table = base;
  sim::InstallCardSimulation(table, card);
  // Under Wine a real dismount unmounts the host's file system: on the
  // card's volume it must never reach the system beneath.
  HANDLE volume = table.CreateFileW(L"\\\\.\\E:", GENERIC_WRITE, 3, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  DWORD returned = 0;
  // Lock, dismount and unlock on the card's volume all succeed inside the card layer. The empty
  // forwardedCodes shows none reached the system beneath, and the card's own log holds the
  // dismount.
  for (DWORD code :
       {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME})
    EXPECT_TRUE(table.DeviceIoControl(volume, code, nullptr, 0, nullptr, 0,
                                      &returned, nullptr));
  table.CloseHandle(volume);
  EXPECT_THAT(forwardedCodes, IsEmpty());
  EXPECT_THAT(log.Trace({sim::EventKind::Dismount}),
              ElementsAre(R"(dismount \\.\E:)"));
  // Card device paths stay with the card even when nothing answers them, as PhysicalDrive7 and
  // vwin32 do here. The long-path file, the plain file and COM1, despite its device prefix, pass
  // through in order.
  for (const wchar_t *path :
       {L"\\\\.\\E:", L"\\\\?\\e:", L"\\\\.\\PhysicalDrive1",
        L"\\\\.\\PhysicalDrive7", L"\\\\.\\vwin32", L"\\\\?\\C:\\img\\zImage",
        L"C:\\img\\u-boot.bin", L"\\\\.\\COM1"}) {
    HANDLE h = table.CreateFileW(path, GENERIC_READ, 3, nullptr, OPEN_EXISTING,
                                 0, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      table.CloseHandle(h);
  }
  EXPECT_THAT(forwarded, ElementsAre(L"\\\\?\\C:\\img\\zImage",
                                     L"C:\\img\\u-boot.bin", L"\\\\.\\COM1"));
  // Every card handle the loop opened was closed.
  EXPECT_THAT(card.OpenHandles(), IsEmpty());
  sim::RemoveCardSimulation(table);
  sim::Reset(); // rebinds the world's card
}

TEST_F(SimTest, SwitchesCountOnlyTheCallsTheyMatch) {
  sim::world().card.InsertCard('E', 1, 100);
  // The fault matches only physical-drive opens; its lowercase fragment still matches
  // PhysicalDrive1. At(2).Times(2) fails the second and third such opens, so the four passes give
  // true, false, false, true, and the volume opens beside them never count.
  sim::world().faults.Add(
      Fault(sim::Call::CreateFileW).OnPath(L"physicaldrive").At(2).Times(2));
  std::vector<bool> opened;
  for (int i = 0; i < 4; ++i) {
    HANDLE volume = Open(L"\\\\.\\E:", GENERIC_READ, 3); // not counted
    HANDLE disk = Open(L"\\\\.\\PhysicalDrive1", GENERIC_READ, 3);
    opened.push_back(disk != INVALID_HANDLE_VALUE);
    sys().CloseHandle(disk);
    sys().CloseHandle(volume);
  }
  EXPECT_THAT(opened, ElementsAre(true, false, false, true));
}

class HostFileTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    // A ten-byte file, 0123456789, in the test temp directory, named with the process id. path_ is
    // the wide form the platform calls take.
    std::string narrow =
        ::testing::TempDir() + "tavorin-host-" + std::to_string(::getpid());
    std::ofstream(narrow) << "0123456789";
    path_ = std::wstring(narrow.begin(), narrow.end());
  }
  void TearDown() override {
    SimTest::TearDown();
    // The file is removed through sim::HostPath, after the base TearDown has checked that no
    // handle is open.
    std::remove(sim::HostPath(path_).c_str());
  }
  std::wstring path_;
};

TEST_F(HostFileTest, NoSharingKeepsEveryOtherOpenerOut) {
  // The first opener shares nothing, so a second opener gets a sharing violation whatever it
  // shares. The reverse holds next: an opener asking for no sharing is refused while a reader that
  // shares read holds the file.
  HANDLE first = Open(path_.c_str(), GENERIC_READ, 0);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(path_.c_str(), GENERIC_READ, 3), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sys().GetLastError(), ERROR_SHARING_VIOLATION);
  sys().CloseHandle(first);
  HANDLE shared = Open(path_.c_str(), GENERIC_READ, FILE_SHARE_READ);
  EXPECT_EQ(Open(path_.c_str(), GENERIC_READ, 0), INVALID_HANDLE_VALUE)
      << "nor does it open while another opener holds the file";
  sys().CloseHandle(shared);
  // A path whose directory does not exist gives path not found, not file not found.
  EXPECT_EQ(Open(L"/no/such/dir/file", GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sys().GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(HostFileTest, SizeReadAndCloseCanBeFailed) {
  // Three faults: the read returns only 4 bytes yet reports success, the second size query fails,
  // and the close fails with error 5.
  sim::world().faults.Add(Fault(sim::Call::ReadFile).Short(4));
  sim::world().faults.Add(Fault(sim::Call::GetFileSizeEx).At(2));
  sim::world().faults.Add(Fault(sim::Call::CloseHandle).WithError(5));
  HANDLE h = Open(path_.c_str(), GENERIC_READ, 0);
  LARGE_INTEGER size;
  EXPECT_TRUE(sys().GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 10);
  EXPECT_FALSE(sys().GetFileSizeEx(h, &size));
  char buffer[10] = {};
  DWORD read = 0;
  EXPECT_TRUE(sys().ReadFile(h, buffer, 10, &read, nullptr));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // A failed close still lets the handle go, as the system does.
  EXPECT_FALSE(sys().CloseHandle(h));
  EXPECT_EQ(sys().GetLastError(), 5u);
}

TEST_F(SimTest, ErrorTextsComeAsTheSystemsDoInLocalMemory) {
  LPWSTR text = nullptr;
  // With the allocate flag, the call stores a pointer to a new buffer into text, so text's address
  // is passed cast to LPWSTR. n is the text's length in characters, and the buffer counts as one
  // live local allocation until LocalFree.
  DWORD n = sys().FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5,
      0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  EXPECT_EQ(std::wstring(text, n), L"Access is denied.\r\n");
  EXPECT_EQ(sim::LiveLocalAllocations(), 1u);
  sys().LocalFree(text);
  EXPECT_EQ(sim::LiveLocalAllocations(), 0u);
}

// The card check reads a disk's storage properties and media as the system
// reports them: asked through a volume, the disk beneath answers; a short
// buffer gets the start of the descriptor; a reader without a card answers
// for itself but not for its media.
TEST_F(SimTest, DisksReportTheirStoragePropertiesAndMedia) {
  sim::Disk &disk = sim::world().card.InsertCard('E', 1, 100);
  disk.properties.bus = BusTypeSd;
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  // ask opens with no access, which is enough to query. It keeps the query's last error across
  // CloseHandle and sets it back, so callers see the query's own error.
  auto ask = [&](const wchar_t *path, DWORD outSize,
                 STORAGE_DEVICE_DESCRIPTOR *out, DWORD *returned) {
    HANDLE h = Open(path, 0, 3);
    BOOL ok =
        sys().DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                              sizeof query, out, outSize, returned, nullptr);
    DWORD error = sys().GetLastError();
    sys().CloseHandle(h);
    sys().SetLastError(error);
    return ok;
  };
  // Asking the volume gives the same answer as asking the disk, because the disk beneath it
  // answers.
  for (const wchar_t *path : {L"\\\\.\\PhysicalDrive1", L"\\\\.\\E:"}) {
    STORAGE_DEVICE_DESCRIPTOR d = {};
    DWORD returned = 0;
    ASSERT_TRUE(ask(path, sizeof d, &d, &returned));
    EXPECT_EQ(returned, sizeof d);
    EXPECT_TRUE(d.RemovableMedia);
    EXPECT_EQ(d.BusType, BusTypeSd);
  }
  STORAGE_DEVICE_DESCRIPTOR head = {};
  DWORD returned = 0;
  // An 8-byte buffer gets only the start of the descriptor. Size still gives the full length, and
  // BusType, which lies past those 8 bytes, keeps the zero from head's initializer.
  ASSERT_TRUE(ask(L"\\\\.\\PhysicalDrive1", 8, &head, &returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(head.Size, sizeof head);
  EXPECT_EQ(head.BusType, BusTypeUnknown) << "beyond the buffer";
  // 4 bytes is too small even for that start, giving an insufficient-buffer error.
  EXPECT_FALSE(ask(L"\\\\.\\PhysicalDrive1", 4, &head, &returned));
  EXPECT_EQ(sys().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A query type other than the standard one is refused.
  query.QueryType = static_cast<STORAGE_QUERY_TYPE>(1);
  EXPECT_FALSE(ask(L"\\\\.\\PhysicalDrive1", sizeof head, &head, &returned));
  query.QueryType = PropertyStandardQuery;

  // Under Wine the request is not supported at all.
  disk.properties.answers = false;
  EXPECT_FALSE(ask(L"\\\\.\\PhysicalDrive1", sizeof head, &head, &returned));
  EXPECT_EQ(sys().GetLastError(), ERROR_NOT_SUPPORTED);
  disk.properties.answers = true;

  // Without media, the reader still answers the property query, but geometry fails with not ready.
  // With no volume mounted, so no lock is needed, a write also fails with not ready.
  disk.media = false;
  EXPECT_TRUE(ask(L"\\\\.\\PhysicalDrive1", sizeof head, &head, &returned));
  HANDLE h = Open(L"\\\\.\\PhysicalDrive1", GENERIC_WRITE, 3);
  DISK_GEOMETRY_EX geometry = {};
  EXPECT_FALSE(sys().DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
                                     nullptr, 0, &geometry, sizeof geometry,
                                     &returned, nullptr));
  EXPECT_EQ(sys().GetLastError(), ERROR_NOT_READY);
  sys().CloseHandle(h);
  sim::world().card.FindVolume('E')->extents.clear(); // nothing mounted
  h = Open(L"\\\\.\\PhysicalDrive1", GENERIC_WRITE, 3);
  EXPECT_FALSE(WriteAt(h, 0, 512));
  EXPECT_EQ(sys().GetLastError(), ERROR_NOT_READY);
  sys().CloseHandle(h);
}

// A counterfeit card reports every write as done and keeps only what lies
// below its real end; only a read shows it.
TEST_F(SimTest, ACardThatDropsWritesKeepsOnlyTheSectorsBelowItsRealEnd) {
  sim::Disk &disk = sim::world().card.InsertCard('E', 1, 100);
  // Writes at or above sector 50 are reported done and dropped. With nothing mounted, the raw
  // writes need no lock.
  disk.dropsWritesFrom = 50;
  sim::world().card.FindVolume('E')->extents.clear(); // nothing mounted
  HANDLE h = Open(L"\\\\.\\PhysicalDrive1", GENERIC_WRITE, 3);
  EXPECT_TRUE(WriteAt(h, 48 * 512, 4 * 512)) << "sectors 48 to 51";
  EXPECT_TRUE(WriteAt(h, 60 * 512, 512));
  sys().CloseHandle(h);
  for (uint64_t s : {48u, 49u})
    EXPECT_EQ(disk.Sector(s)[0], 0xAB) << s;
  // 50, 51 and 60 still match PatternSector for their number, which is their content from before
  // the writes, while 48 and 49 got the 0xAB data.
  for (uint64_t s : {50u, 51u, 60u})
    EXPECT_EQ(disk.Sector(s), sim::PatternSector(sim::Fill::SectorNumber, s))
        << s;
  // The 9x service writes to the same card, through its volume.
  sim::world().card.FindVolume('E')->extents = {{1, 0, 100 * 512}};
  sim::world().card.SetService9x(true);
  HANDLE service = Open(L"\\\\.\\vwin32", 0, 0);
  std::vector<BYTE> data(3 * 512, 0xCD);
  DISKIO io = {};
  // The DISKIO block asks for three sectors from 49, with its buffer given as a 32-bit address;
  // EBX carries the block's own address the same way.
  io.dwStartSector = 49;
  io.wSectors = 3;
  io.dwBuffer = sys().Address32(data.data());
  DIOC_REGISTERS regs = {};
  regs.reg_EBX = sys().Address32(&io);
  regs.reg_EDX = 5;
  regs.reg_ECX = 0xFFFFFFFFu;
  regs.reg_EAX = 0x7305;
  regs.reg_ESI = 1;
  DWORD returned = 0;
  EXPECT_TRUE(sys().DeviceIoControl(service, VWIN32_DIOC_DOS_DRIVEINFO, &regs,
                                    sizeof regs, &regs, sizeof regs, &returned,
                                    nullptr));
  EXPECT_EQ(regs.reg_Flags & 1, 0u) << "reported as done";
  sys().CloseHandle(service);
  // Sector 49 took the write while 50 kept its pattern, so the drop applies on this path too.
  EXPECT_EQ(disk.Sector(49)[0], 0xCD);
  EXPECT_EQ(disk.Sector(50), sim::PatternSector(sim::Fill::SectorNumber, 50));
}

// Without buffering the system reads into the caller's memory directly and
// refuses a buffer that does not start at a sector boundary; a dismount is
// refused while another handle holds the volume's lock.
TEST_F(SimTest, UnbufferedReadsNeedAlignedMemoryAndDismountsTheirVolume) {
  sim::world().card.InsertCard('E', 1, 100);
  // The buffer is static and 4096-aligned, so it starts on a sector boundary and buffer + 8 does
  // not. Its 1536 bytes leave room for both reads.
  alignas(4096) static BYTE buffer[2 * 512 + 512];
  LARGE_INTEGER at;
  at.QuadPart = 512;
  DWORD read = 0;
  // Each pass seeks to byte 512. The misaligned 512-byte read succeeds only when buffered, and the
  // aligned 1024-byte read succeeds both ways. In the buffered pass the first read has already
  // moved the pointer to 1024, so the second reads sectors 2 and 3.
  for (DWORD flags : {0u, FILE_FLAG_NO_BUFFERING}) {
    HANDLE h = sys().CreateFileW(L"\\\\.\\PhysicalDrive1", GENERIC_READ, 3,
                                 nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_TRUE(sys().SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    EXPECT_EQ(sys().ReadFile(h, buffer + 8, 512, &read, nullptr) != FALSE,
              flags == 0);
    EXPECT_TRUE(sys().ReadFile(h, buffer, 1024, &read, nullptr));
    EXPECT_EQ(read, 1024u);
    sys().CloseHandle(h);
  }
  // A dismount is refused to a handle without the lock while another handle holds it, and done for
  // the holder. The log names the path the holder opened.
  HANDLE holder = Open(L"\\\\.\\E:", GENERIC_WRITE, 3);
  HANDLE other = Open(L"\\\\?\\e:", GENERIC_WRITE, 3);
  ASSERT_TRUE(Ioctl(holder, FSCTL_LOCK_VOLUME));
  EXPECT_FALSE(Ioctl(other, FSCTL_DISMOUNT_VOLUME));
  EXPECT_EQ(sys().GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Ioctl(holder, FSCTL_DISMOUNT_VOLUME));
  sys().CloseHandle(other);
  sys().CloseHandle(holder);
  EXPECT_THAT(sim::world().log.Trace({sim::EventKind::Dismount}),
              ElementsAre(R"(dismount \\.\E:)"));
}

TEST_F(SimTest, TheSystemDiskIsAFixedDiskUnderTheWindowsDirectory) {
  // The system disk is C on disk 0: not removable, on a SATA bus.
  sim::Disk &system = sim::world().card.InsertSystemDisk('C', 0, 100);
  EXPECT_FALSE(system.properties.removable);
  EXPECT_EQ(system.properties.bus, BusTypeSata);
  wchar_t directory[32] = {};
  // The return is the length without the terminator, 10 for C:\Windows. A 5-character buffer gets
  // 11, the length plus the terminator, and an empty windowsDirectory gives 0.
  EXPECT_EQ(sys().GetWindowsDirectoryW(directory, 32), 10u);
  EXPECT_EQ(std::wstring(directory), L"C:\\Windows");
  EXPECT_EQ(sys().GetWindowsDirectoryW(directory, 5), 11u) << "room needed";
  sim::world().windowsDirectory.clear();
  EXPECT_EQ(sys().GetWindowsDirectoryW(directory, 32), 0u);
}

} // namespace

namespace {

// The worker's simulated thread: a started job waits for the pump, runs to
// its end there, and each call it queues for the window is delivered in
// order before the job goes on; a job never pumped runs when joined.
TEST_F(SimTest, AWorkerRunsFromThePumpAndItsCallsArriveInOrder) {
  sim::DialogTemplate bare{4242, L"bare", 100, 100, false, {}, {}};
  // The job's calls go to this window.
  HWND window = sim::CreateDialogWindow(bare, nullptr);
  std::vector<std::string> seen;
  // onPump records each delivery pass, so seen shows where the passes fall among the job's steps.
  sim::world().onPump = [&] { seen.push_back("pump"); };
  platform::WorkerThread worker;
  // Start only queues the job, and seen stays empty until Pump. Inside Pump the job starts; the
  // first pass delivers posted 1 and then called, in queue order, and a second pass delivers
  // posted 2 before the job ends.
  ASSERT_TRUE(worker.Start([&] {
    seen.push_back("job starts");
    platform::PostToWindow(window, [&] { seen.push_back("posted 1"); });
    platform::CallOnWindow(window, [&] { seen.push_back("called"); });
    platform::PostToWindow(window, [&] { seen.push_back("posted 2"); });
    seen.push_back("job ends");
  }));
  EXPECT_THAT(seen, IsEmpty()) << "not before the pump";
  sim::Pump();
  EXPECT_THAT(seen, ElementsAre("job starts", "pump", "posted 1", "called",
                                "pump", "posted 2", "job ends"));
  worker.Join();

  seen.clear();
  platform::WorkerThread unpumped;
  // A job that is never pumped runs inside Join.
  ASSERT_TRUE(unpumped.Start([&] { seen.push_back("joined"); }));
  unpumped.Join();
  EXPECT_THAT(seen, ElementsAre("joined"));

  // A window gone drops what is queued for it.
  sim::DestroyWindow(window);
  // Once the window is destroyed, PostToWindow returns false and the Pump after it adds nothing to
  // seen.
  EXPECT_FALSE(platform::PostToWindow(window, [&] { seen.push_back("x"); }));
  sim::Pump();
  EXPECT_THAT(seen, ElementsAre("joined"));
}

} // namespace
