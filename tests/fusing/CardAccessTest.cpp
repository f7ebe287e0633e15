// Card access: the drive letter, the physical disk, the capacity, and raw
// sector writes under the volume lock (NT) or through VWIN32 (9x).

#include "FuserFixture.h"

#include "platform/Syscalls.h"

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

using sim::EventKind;
using sim::Fault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The device-level event kinds. Passing them to Trace keeps these events in order and leaves out
// the rest, such as extent queries and message boxes.
const std::initializer_list<EventKind> kDeviceEvents = {
    EventKind::Open,     EventKind::OpenFailed,  EventKind::Close,
    EventKind::Seek,     EventKind::Write,       EventKind::Flush,
    EventKind::Lock,     EventKind::LockRefused, EventKind::Unlock,
    EventKind::Dismount, EventKind::Read,        EventKind::Request9x};

//===----------------------------------------------------------------------===//
// SelectDrive
//===----------------------------------------------------------------------===//

struct DriveTextCase {
  // Passed to SelectDrive as it stands.
  const wchar_t *text;
  // SelectDrive's return: 1 accepted, 0 refused.
  int result;
  int index; // m_driveIndex afterwards; it starts at 7
};

class SelectDriveTest : public FuserTest,
                        public ::testing::WithParamInterface<DriveTextCase> {};

// Only a single uppercase letter from D to Z is accepted; m_driveIndex becomes its offset from A,
// e.g. D gives 3 and Z gives 25. Lowercase, a colon, a space, two letters, empty text, A and C all
// return 0 and leave the index at its preset 7. m_driveLetter takes the text whether or not it was
// accepted.
TEST_P(SelectDriveTest, AcceptsOnlyTheExactLettersDToZ) {
  const DriveTextCase &c = GetParam();
  fuser().m_driveIndex = 7;
  EXPECT_EQ(fuser().SelectDrive(c.text), c.result);
  EXPECT_EQ(fuser().m_driveIndex, c.index);
  EXPECT_EQ(fuser().m_driveLetter, c.text) << "kept for the result fields";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SelectDriveTest,
    ::testing::Values(DriveTextCase{L"D", 1, 3}, DriveTextCase{L"E", 1, 4},
                      DriveTextCase{L"Z", 1, 25}, DriveTextCase{L"C", 0, 7},
                      DriveTextCase{L"A", 0, 7}, DriveTextCase{L"d", 0, 7},
                      DriveTextCase{L"D:", 0, 7}, DriveTextCase{L" D", 0, 7},
                      DriveTextCase{L"DE", 0, 7}, DriveTextCase{L"", 0, 7}));

//===----------------------------------------------------------------------===//
// GetPhysicalDriveNumber
//===----------------------------------------------------------------------===//

struct ExtentsCase {
  const char *name;
  // The first number of each extent is the disk it lies on, which is what a volume with exactly
  // one extent yields.
  std::vector<sim::VolumeExtent> extents;
  // -1 when the volume has no extent or spans two disks.
  int result;
};

class PhysicalDriveTest : public FuserTest,
                          public ::testing::WithParamInterface<ExtentsCase> {};

TEST_P(PhysicalDriveTest, TakesTheDiskOfTheOnlyExtent) {
  card().AddMemoryDisk(1, 1 << 20);
  card().AddMemoryDisk(2, 1 << 20);
  card().AddVolume('E', GetParam().extents);
  EXPECT_EQ(fuser().GetPhysicalDriveNumber('e'), GetParam().result);
  EXPECT_THAT(
      world().log.Trace(
          {EventKind::Open, EventKind::Extents, EventKind::Close}),
      ElementsAre(R"(open \\?\e:)", R"(extents \\?\e:)", R"(close \\?\e:)"));
  EXPECT_THAT(sim::DebugLines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Extents, PhysicalDriveTest,
    ::testing::Values(ExtentsCase{"OnDisk1", {{1, 0, 1 << 20}}, 1},
                      ExtentsCase{"OnDisk2", {{2, 4096, 8192}}, 2},
                      ExtentsCase{"None", {}, -1},
                      ExtentsCase{
                          "TwoDisks", {{1, 0, 1 << 20}, {2, 0, 1 << 20}}, -1}),
    [](const auto &param) { return std::string(param.param.name); });

// No volume was added for 'q', so the open fails with error 2 and the trace names the path it
// tried.
TEST_F(PhysicalDriveTest, AVolumeThatCannotBeOpenedIsTracedWithItsPath) {
  EXPECT_EQ(fuser().GetPhysicalDriveNumber('q'), -1);
  EXPECT_THAT(sim::DebugLines(),
              ElementsAre(L"\\\\?\\q: failed with error 2: The system cannot "
                          L"find the file specified.\r\n"));
}

//===----------------------------------------------------------------------===//
// GetDriveSectors
//===----------------------------------------------------------------------===//

struct CapacityCase {
  uint64_t diskBytes;
  DWORD sectors;
  // "<count> sectors", the count printed unsigned.
  const wchar_t *text;
};

class DriveSectorsTest : public FuserTest,
                         public ::testing::WithParamInterface<CapacityCase> {};

// The capacity is the disk size divided by 512 and rounded down. The volume is opened as \\.\F:
// and closed again, and the text is reported as "size <text>".
TEST_P(DriveSectorsTest, CapacityIsWholeSectorsShownUnsigned) {
  const CapacityCase &c = GetParam();
  card().AddMemoryDisk(1, c.diskBytes);
  card().AddVolume('F', {{1, 0, c.diskBytes}});
  // Index 5 counts from A to F, the volume added above.
  fuser().m_driveIndex = 5;
  EXPECT_EQ(fuser().GetDriveSectors(), 1);
  EXPECT_EQ(fuser().m_totalSectors, c.sectors);
  EXPECT_EQ(fuser().m_driveSizeText, c.text);
  EXPECT_THAT(report().calls, ElementsAre("size " + sim::Narrow(c.text)))
      << "reported before the capacity is taken";
  EXPECT_THAT(world().log.Trace({EventKind::Open, EventKind::Close}),
              ElementsAre(R"(open \\.\F:)", R"(close \\.\F:)"));
}

// 7948206080 / 512 = 15523840. 2^40 bytes give 2^31 sectors, which a signed 32-bit print would
// show as negative. (2^32 - 1) * 512 bytes give the largest count a DWORD holds.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DriveSectorsTest,
    ::testing::Values(
        CapacityCase{7948206080ull, 15523840, L"15523840 sectors"},
        // A final partial sector is dropped.
        CapacityCase{7948206080ull + 511, 15523840, L"15523840 sectors"},
        CapacityCase{1ull << 40, 2147483648u, L"2147483648 sectors"},
        CapacityCase{((1ull << 32) - 1) * 512, 4294967295u,
                     L"4294967295 sectors"}));

// Each failure returns 0, keeps the preset count and text, reports no size and writes no debug
// trace. No handle is left open afterwards.
TEST_F(DriveSectorsTest, FailuresKeepTheFormerCapacity) {
  struct Case {
    const char *name;
    uint64_t diskBytes; // 0: no volume at all
    bool failGeometry;
  };
  const Case cases[] = {
      {"no such volume", 0, false},
      {"geometry refused", 1 << 20, true},
      // 2^32 sectors do not fit the 32-bit count; wrapping would give 0.
      {"2 TiB", 1ull << 41, false},
      {"beyond 2 TiB", (1ull << 41) + (1ull << 30), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty card and no faults, so nothing carries over from the previous
    // case.
    card().Clear();
    world().faults.Clear();
    if (c.diskBytes != 0) {
      card().AddMemoryDisk(1, c.diskBytes);
      card().AddVolume('F', {{1, 0, c.diskBytes}});
    }
    if (c.failGeometry)
      world().faults.Add(Fault(sim::Call::DeviceIoControl)
                             .OnCode(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX));
    fuser().m_driveIndex = 5;
    // Preset values that a failure must leave untouched.
    fuser().m_totalSectors = 1234;
    fuser().m_driveSizeText = L"1234 sectors";
    EXPECT_EQ(fuser().GetDriveSectors(), 0);
    EXPECT_EQ(fuser().m_totalSectors, 1234u);
    EXPECT_EQ(fuser().m_driveSizeText, L"1234 sectors");
    EXPECT_THAT(report().calls, IsEmpty()) << "no size reported";
    EXPECT_THAT(sim::DebugLines(), IsEmpty());
    EXPECT_THAT(sim::OpenHandles(), IsEmpty());
  }
}

//===----------------------------------------------------------------------===//
// WriteSectors, Windows NT path
//===----------------------------------------------------------------------===//

class WriteSectorsTest : public FuserTest {
protected:
  // The card sits as volume E on disk 1. Index 4 counts from A to E, and m_physicalDrive 1 makes
  // the NT path open \\.\PhysicalDrive1 without looking the disk up.
  void SetUp() override {
    FuserTest::SetUp();
    disk_ = &card().InsertCard('E', 1, kCardSectors);
    fuser().m_driveIndex = 4;
    fuser().m_physicalDrive = 1;
  }
  // 8388610 * 512 = 4294968320 bytes, just past 2^32, so byte offsets above 4 GiB can be written.
  static constexpr uint64_t kCardSectors = 8388610; // just over 4 GiB
  // The read-back test clears the card and reseats this for each case.
  sim::Disk *disk_ = nullptr;
};

struct ChunkCase {
  int sectors;
  // Expected byte count of each WriteFile, in order.
  std::vector<uint64_t> writes; // bytes per write call
};

class ChunkingTest : public WriteSectorsTest,
                     public ::testing::WithParamInterface<ChunkCase> {};

// The vwin32 probe fails with error 2, so the NT path is taken. The disk is opened and positioned
// at 1000 * 512 = 512000, and only then is E: opened, locked and dismounted. Writes go in chunks
// of at most 4096 sectors (2097152 bytes), each followed by a flush, then the volume is unlocked
// and both handles are closed in that order. Zero sectors still lock, unlock and return 1.
TEST_P(ChunkingTest, WritesInFlushedChunksOf4096SectorsUnderTheLock) {
  const ChunkCase &c = GetParam();
  std::vector<BYTE> data = Pattern(static_cast<size_t>(c.sectors));
  EXPECT_EQ(fuser().WriteSectors(1000, c.sectors, data.data()), 1);

  std::vector<std::string> expected = {
      R"(open-failed \\.\vwin32 error 2)", R"(open \\.\PhysicalDrive1)",
      R"(seek \\.\PhysicalDrive1 @512000)", R"(open \\.\E:)", R"(lock \\.\E:)",
      // Dismounted under the lock, before the first sector is written.
      R"(dismount \\.\E:)"};
  // Each write starts where the previous one ended.
  uint64_t at = 512000;
  for (uint64_t bytes : c.writes) {
    expected.push_back(R"(write \\.\PhysicalDrive1 @)" + std::to_string(at) +
                       " +" + std::to_string(bytes));
    expected.push_back(R"(flush \\.\PhysicalDrive1)");
    at += bytes;
  }
  for (const char *tail :
       {R"(unlock \\.\E:)", R"(close \\.\E:)", R"(close \\.\PhysicalDrive1)"})
    expected.push_back(tail);
  EXPECT_THAT(world().log.Trace(kDeviceEvents), ElementsAreArray(expected));
  // The bytes landed on disk 1 from sector 1000, and no message box was shown.
  EXPECT_EQ(CardBytes(1, 1000, static_cast<uint64_t>(c.sectors)), data);
  EXPECT_THAT(sim::Boxes(), IsEmpty());
}

// 10000 sectors = 4096 + 4096 + 1808, and 1808 * 512 = 925696.
INSTANTIATE_TEST_SUITE_P(
    Counts, ChunkingTest,
    ::testing::Values(ChunkCase{0, {}}, ChunkCase{1, {512}},
                      ChunkCase{4096, {2097152}},
                      ChunkCase{4097, {2097152, 512}},
                      ChunkCase{8192, {2097152, 2097152}},
                      ChunkCase{10000, {2097152, 2097152, 925696}}));

// The offset is the sector times 512. Sector 8388608 gives 2^32, which a 32-bit product would wrap
// to 0; 8388607 gives the last offset below 2^32.
TEST_F(WriteSectorsTest, ByteOffsetsAreFormedIn64Bits) {
  const std::pair<DWORD, uint64_t> cases[] = {
      {8388608u, 4294967296ull}, {8388607u, 4294966784ull}, {0u, 0ull}};
  for (const auto &c : cases) {
    world().log.Clear();
    std::vector<BYTE> data = Pattern(1, static_cast<uint8_t>(c.first));
    ASSERT_EQ(fuser().WriteSectors(c.first, 1, data.data()), 1);
    EXPECT_THAT(
        world().log.Trace({EventKind::Seek}),
        ElementsAre(R"(seek \\.\PhysicalDrive1 @)" + std::to_string(c.second)));
    EXPECT_EQ(CardBytes(1, c.first, 1), data);
  }
}

// With no disk number only the vwin32 probe happens: the call returns 0, opens nothing and shows
// no notice.
TEST_F(WriteSectorsTest, NoDiskNumberMeansNothingIsOpened) {
  fuser().m_physicalDrive = -1;
  std::vector<BYTE> data = Pattern(1);
  EXPECT_EQ(fuser().WriteSectors(10, 1, data.data()), 0);
  EXPECT_THAT(world().log.Trace(kDeviceEvents),
              ElementsAre(R"(open-failed \\.\vwin32 error 2)"));
  EXPECT_THAT(sim::Boxes(), IsEmpty());
}

// A volume in use refuses the lock with error 5: the call shows an OK-only notice, traces the
// error, writes nothing and returns 0 without retrying. The hook frees the volume while the notice
// is open, and the second call then succeeds, so the refusal left no lock or handle behind.
TEST_F(WriteSectorsTest, ARefusedLockShowsTheNoticeAndALaterCallSucceeds) {
  card().FindVolume('E')->inUse = 1;
  // The operator closes what held the volume while the notice is open.
  world().onMessageBox = [this](const sim::Event &) {
    card().FindVolume('E')->inUse = 0;
    return IDOK;
  };
  std::vector<BYTE> data = Pattern(2);
  EXPECT_EQ(fuser().WriteSectors(10, 2, data.data()), 0);
  EXPECT_THAT(sim::Boxes(),
              ElementsAre("box NOTICE: Cann't lock driver, try close all file "
                          "on the SD card driver!"));
  EXPECT_EQ(world().log.Of({EventKind::MessageBox})[0].type, MB_OK);
  EXPECT_THAT(sim::DebugLines(),
              ElementsAre(L"LockVolume !\n failed with error 5: Access is "
                          L"denied.\r\n"));
  EXPECT_EQ(world().log.Count(EventKind::Write), 0u);
  EXPECT_THAT(sim::OpenHandles(), IsEmpty());

  EXPECT_EQ(fuser().WriteSectors(10, 2, data.data()), 1);
  EXPECT_EQ(CardBytes(1, 10, 2), data);
}

// Unlike a refused lock, a volume that cannot be opened shows a notice but leaves no debug trace.
TEST_F(WriteSectorsTest, AVolumeThatCannotBeOpenedForTheLockIsNotTraced) {
  world().faults.Add(Fault(sim::Call::CreateFileW).OnPath(L"\\\\.\\E:"));
  std::vector<BYTE> data = Pattern(1);
  EXPECT_EQ(fuser().WriteSectors(10, 1, data.data()), 0);
  EXPECT_THAT(sim::Boxes(), ElementsAre(::testing::StartsWith("box NOTICE: ")));
  EXPECT_THAT(sim::DebugLines(), IsEmpty());
  EXPECT_EQ(world().log.Count(EventKind::Write), 0u);
}

// Each case writes 4097 sectors from sector 100, two chunks. A short first write of 2096640 bytes
// (one sector short) is a failure with no trace and no second write. A failed seek is traced under
// the name WriteFile and comes before any lock. Unfired() being 0 proves each fault was actually
// met.
TEST_F(WriteSectorsTest, FailuresEndTheCallAndReleaseEverything) {
  struct Case {
    const char *name;
    Fault fault;
    std::vector<std::wstring> trace;
    uint64_t bytesWritten;
    bool unlocked;
  };
  // A fault without WithError fails with error 31, whose text this is.
  const std::wstring kGenFailure =
      L"A device attached to the system is not functioning.\r\n";
  const Case cases[] = {
      {"disk cannot be opened",
       Fault(sim::Call::CreateFileW).OnPath(L"PhysicalDrive"),
       {},
       0,
       false},
      {"positioning fails",
       Fault(sim::Call::SetFilePointerEx),
       {L"WriteFile failed with error 31: " + kGenFailure},
       0,
       false},
      {"second write call fails",
       Fault(sim::Call::WriteFile).At(2).WithError(ERROR_WRITE_FAULT),
       {L"WriteFile failed with error 29: The system cannot write to the "
        L"specified device.\r\n"},
       2097152,
       true},
      {"short write",
       Fault(sim::Call::WriteFile).Short(2096640),
       {},
       2096640,
       true},
      // The second chunk is never written after the first did not flush.
      {"first flush fails",
       Fault(sim::Call::FlushFileBuffers).WithError(ERROR_WRITE_FAULT),
       {L"FlushFileBuffers failed with error 29: The system cannot write to "
        L"the specified device.\r\n"},
       2097152,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    world().log.Clear();
    world().faults.Clear();
    world().faults.Add(c.fault);
    std::vector<BYTE> data = Pattern(4097);
    EXPECT_EQ(fuser().WriteSectors(100, 4097, data.data()), 0);
    EXPECT_EQ(sim::DebugLines(), c.trace);
    EXPECT_THAT(sim::Boxes(), IsEmpty());
    uint64_t written = 0;
    for (const sim::Event &e : world().log.Of({EventKind::Write}))
      written += e.size;
    // Sum of the byte counts the Write events carry.
    EXPECT_EQ(written, c.bytesWritten);
    EXPECT_EQ(world().log.Count(EventKind::Unlock), c.unlocked ? 1u : 0u);
    EXPECT_EQ(world().log.Count(EventKind::Lock), c.unlocked ? 1u : 0u)
        << "the position is set before the lock is taken";
    EXPECT_THAT(sim::OpenHandles(), IsEmpty());
    EXPECT_EQ(world().faults.Unfired(), 0u);
  }
}

// An unlock refused with error 21 is traced, yet the call returns 1 and the data is on the card.
TEST_F(WriteSectorsTest, AFailedFinalUnlockIsTracedButTheWriteSucceeds) {
  world().faults.Add(Fault(sim::Call::DeviceIoControl)
                         .OnCode(FSCTL_UNLOCK_VOLUME)
                         .WithError(ERROR_NOT_READY));
  std::vector<BYTE> data = Pattern(3);
  EXPECT_EQ(fuser().WriteSectors(100, 3, data.data()), 1);
  EXPECT_THAT(sim::DebugLines(),
              ElementsAre(L"UnlockVolume :  failed with error 21: The device "
                          L"is not ready.\r\n"));
  EXPECT_EQ(CardBytes(1, 100, 3), data);
}

// A card with no file system has nothing to dismount: the refusal is only
// traced, and the sectors are written under the lock all the same.
TEST_F(WriteSectorsTest, ARefusedDismountIsTracedAndTheWriteGoesOn) {
  // No error is given, so the dismount fails with error 31, as the trace shows.
  world().faults.Add(
      Fault(sim::Call::DeviceIoControl).OnCode(FSCTL_DISMOUNT_VOLUME));
  std::vector<BYTE> data = Pattern(3);
  EXPECT_EQ(fuser().WriteSectors(100, 3, data.data()), 1);
  EXPECT_THAT(sim::DebugLines(),
              ElementsAre(L"FSCTL_DISMOUNT_VOLUME failed with error 31: A "
                          L"device attached to the system is not "
                          L"functioning.\r\n"));
  EXPECT_THAT(sim::Boxes(), IsEmpty());
  EXPECT_EQ(CardBytes(1, 100, 3), data);
}

//===----------------------------------------------------------------------===//
// ReadBackSectors
//===----------------------------------------------------------------------===//

TEST_F(WriteSectorsTest, ReadingBackFindsTheFirstSectorThatDiffers) {
  struct Case {
    const char *name;
    bool service9x;
    // When set, the disk silently loses writes from this sector on while reporting them done.
    std::optional<uint64_t> dropsWritesFrom;
    std::vector<Fault> faults;
    fusing::ReadBack result;
    DWORD firstDifferent; // when Differs
    std::vector<std::wstring> trace;
  };
  // Sectors 1000 to 5095 are the first chunk, 5096 to 9191 the second and 9192 the third. Differs
  // reports the first lost sector as an absolute number. Opening the disk is traced with its path
  // here, unlike on the write path. A short read of 512 bytes fails without a trace.
  const std::wstring kGenFailure =
      L"A device attached to the system is not functioning.\r\n";
  // 8193 sectors from 1000: three chunks, the last of one sector.
  const Case cases[] = {
      {"all there", false, {}, {}, fusing::ReadBack::Same, 0, {}},
      {"dropped from the first sector",
       false,
       1000,
       {},
       fusing::ReadBack::Differs,
       1000,
       {}},
      {"dropped in the second chunk",
       false,
       6000,
       {},
       fusing::ReadBack::Differs,
       6000,
       {}},
      {"dropped at the very last sector",
       false,
       9192,
       {},
       fusing::ReadBack::Differs,
       9192,
       {}},
      {"9x: dropped in the second chunk",
       true,
       6000,
       {},
       fusing::ReadBack::Differs,
       6000,
       {}},
      {"disk cannot be opened",
       false,
       {},
       {Fault(sim::Call::CreateFileW).OnPath(L"PhysicalDrive")},
       fusing::ReadBack::Failed,
       0,
       {L"\\\\.\\PhysicalDrive1 failed with error 31: " + kGenFailure}},
      {"positioning fails",
       false,
       {},
       {Fault(sim::Call::SetFilePointerEx)},
       fusing::ReadBack::Failed,
       0,
       {L"ReadFile failed with error 31: " + kGenFailure}},
      {"second read fails",
       false,
       {},
       {Fault(sim::Call::ReadFile).OnPath(L"PhysicalDrive").At(2)},
       fusing::ReadBack::Failed,
       0,
       {L"ReadFile failed with error 31: " + kGenFailure}},
      {"short read",
       false,
       {},
       {Fault(sim::Call::ReadFile).OnPath(L"PhysicalDrive").Short(512)},
       fusing::ReadBack::Failed,
       0,
       {}},
  };
  std::vector<BYTE> data = Pattern(8193);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    card().Clear();
    disk_ = &card().InsertCard('E', 1, kCardSectors);
    // In the 9x case the read-back goes through the vwin32 service and still finds sector 6000.
    card().SetService9x(c.service9x);
    world().faults.Clear();
    world().log.Clear();
    // Set before the write, so the loss happens during WriteSectors.
    disk_->dropsWritesFrom = c.dropsWritesFrom;
    ASSERT_EQ(fuser().WriteSectors(1000, 8193, data.data()), 1)
        << "the card reports every write as done";
    // Faults are added after the write, so only ReadBackSectors meets them.
    for (const Fault &f : c.faults)
      world().faults.Add(f);
    DWORD bad = 0;
    EXPECT_EQ(fuser().ReadBackSectors(1000, 8193, data.data(), &bad), c.result);
    if (c.result == fusing::ReadBack::Differs) {
      EXPECT_EQ(bad, c.firstDifferent);
    }
    EXPECT_EQ(sim::DebugLines(), c.trace);
    EXPECT_THAT(sim::Boxes(), IsEmpty());
    EXPECT_THAT(sim::OpenHandles(), IsEmpty());
    EXPECT_EQ(world().faults.Unfired(), 0u);
  }
}

// The read-back uses the write's chunking without a lock: 512000 + 2097152 = 2609152, plus 2097152
// = 4706304, then the last 512 bytes. Once a chunk differs, reading stops, so a difference in the
// second chunk costs two reads.
TEST_F(WriteSectorsTest, ReadingBackGoesInChunksAndStopsAtTheFirstDifference) {
  std::vector<BYTE> data = Pattern(8193);
  ASSERT_EQ(fuser().WriteSectors(1000, 8193, data.data()), 1);
  world().log.Clear();
  DWORD bad = 0;
  EXPECT_EQ(fuser().ReadBackSectors(1000, 8193, data.data(), &bad),
            fusing::ReadBack::Same);
  EXPECT_THAT(world().log.Trace({EventKind::Read}),
              ElementsAre(R"(read \\.\PhysicalDrive1 @512000 +2097152)",
                          R"(read \\.\PhysicalDrive1 @2609152 +2097152)",
                          R"(read \\.\PhysicalDrive1 @4706304 +512)"));
  EXPECT_EQ(world().log.Count(EventKind::Lock), 0u) << "reading needs no lock";
  // Buffer sector 4096 is absolute sector 1000 + 4096 = 5096.
  data[4096 * 512 + 7] ^= 1; // sector 5096, in the second chunk
  world().log.Clear();
  EXPECT_EQ(fuser().ReadBackSectors(1000, 8193, data.data(), &bad),
            fusing::ReadBack::Differs);
  EXPECT_EQ(bad, 5096u);
  EXPECT_EQ(world().log.Count(EventKind::Read), 2u);
}

//===----------------------------------------------------------------------===//
// WriteSectors, Windows 9x path
//===----------------------------------------------------------------------===//

TEST_F(WriteSectorsTest, The9xServiceTakesRequestsOfAtMost65535Sectors) {
  // The count field of the 9x request is 16 bits, so writes go in requests of at most 65535
  // sectors. Each request starts where the last ended: 700 + 65535 = 66235, and 66235 + 65535 =
  // 131770. The request names drive 5, one more than m_driveIndex 4, and takes no lock.
  struct Case {
    int sectors;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {3, {"9x drive 5 @700 +3"}},
      {65535, {"9x drive 5 @700 +65535"}},
      // One request with a 16-bit count would write 0 sectors and succeed.
      {65536, {"9x drive 5 @700 +65535", "9x drive 5 @66235 +1"}},
      {131071,
       {"9x drive 5 @700 +65535", "9x drive 5 @66235 +65535",
        "9x drive 5 @131770 +1"}},
  };
  card().SetService9x(true);
  fuser().m_physicalDrive = -1; // not consulted on this path
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sectors);
    world().log.Clear();
    std::vector<BYTE> data = Pattern(static_cast<size_t>(c.sectors));
    EXPECT_EQ(fuser().WriteSectors(700, c.sectors, data.data()), 1);
    EXPECT_EQ(world().log.Trace({EventKind::Request9x}), c.requests);
    // Every request must carry the write bit.
    for (const sim::Event &e : world().log.Of({EventKind::Request9x}))
      EXPECT_EQ(e.type & 1, 1u) << "the write bit of ESI";
    EXPECT_EQ(world().log.Count(EventKind::Lock), 0u);
    EXPECT_EQ(CardBytes(1, 700, static_cast<uint64_t>(c.sectors)), data);
  }
}

// Neither a request past the card's last sector nor a failing control call with code 6, the code
// the 9x request uses, shows a notice or leaves a trace; both return 0.
TEST_F(WriteSectorsTest, A9xFailureClosesTheServiceQuietly) {
  card().SetService9x(true);
  std::vector<BYTE> data = Pattern(2);
  // Carry set: the request runs past the volume's end.
  EXPECT_EQ(fuser().WriteSectors(kCardSectors - 1, 2, data.data()), 0);
  // The call itself fails.
  world().faults.Add(Fault(sim::Call::DeviceIoControl).OnCode(6));
  EXPECT_EQ(fuser().WriteSectors(10, 2, data.data()), 0);
  EXPECT_THAT(sim::Boxes(), IsEmpty());
  EXPECT_THAT(sim::DebugLines(), IsEmpty());
}

//===----------------------------------------------------------------------===//
// What each operation hands the system
//===----------------------------------------------------------------------===//

// The event log shows what the devices did; this shows what they were asked:
// access, sharing, disposition and flags of every open, the areas of every
// control request, the registers of the 9x request. A wrong share mode or an
// output area one extent too large changes nothing on the simulated card,
// and everything on some real one.
class ArgumentRecorder {
public:
  // save_ is declared before the four guards, so it is built first and copies the current syscall
  // table into previous() before the guards install the hooks. Each recorder also clears the
  // shared calls and paths, so a case sees only its own calls.
  ArgumentRecorder()
      : create_(sys().CreateFileW, &CreateFile),
        ioctl_(sys().DeviceIoControl, &Ioctl),
        seek_(sys().SetFilePointerEx, &Seek), write_(sys().WriteFile, &Write) {
    calls().clear();
    paths().clear();
  }

  // Shared by every recorder; each hook appends one line per call it sees.
  static std::vector<std::string> &calls() {
    static std::vector<std::string> c;
    return c;
  }

  /// The caller's buffer of the current case, to tell it from a copy.
  static const void *&callerBuffer() {
    static const void *b = nullptr;
    return b;
  }

private:
  // Maps each handle CreateFile returned to its path, so later calls can be named. An unknown
  // handle gets an empty name, because operator[] inserts one.
  static std::map<HANDLE, std::string> &paths() {
    static std::map<HANDLE, std::string> p;
    return p;
  }
  // The table as it was before the hooks, so each hook forwards to whatever was installed, here
  // the simulator.
  static platform::Syscalls &previous() {
    static platform::Syscalls p;
    return p;
  }
  static std::string Hex(DWORD value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
  }
  // A null pointer prints "none" whatever size comes with it, so a missing area and a zero-sized
  // one can be told apart.
  static std::string Area(const void *pointer, DWORD size) {
    return pointer == nullptr ? "none" : std::to_string(size);
  }

  // Records every argument, then forwards. The returned handle is mapped to its path even when the
  // open failed.
  static HANDLE WINAPI CreateFile(LPCWSTR path, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags,
                                  HANDLE templateFile) {
    std::string line = "CreateFileW " + sim::Narrow(path) +
                       " access=" + Hex(access) + " share=" + Hex(share) +
                       " disposition=" + std::to_string(disposition) +
                       " flags=" + Hex(flags);
    if (security != nullptr)
      line += " +security";
    if (templateFile != nullptr)
      line += " +template";
    calls().push_back(line);
    HANDLE h = previous().CreateFileW(path, access, share, security,
                                      disposition, flags, templateFile);
    paths()[h] = sim::Narrow(path);
    return h;
  }

  // The same pointer for input and output is marked "(one block)". For the 9x request, the
  // registers are copied out and EBX is resolved to the block it names in the simulated card. The
  // block's buffer address is then compared with the caller's own buffer, which shows the sectors
  // were not copied first. If EBX resolves to nothing, start and count are left out.
  static BOOL WINAPI Ioctl(HANDLE device, DWORD code, LPVOID in, DWORD inSize,
                           LPVOID out, DWORD outSize, LPDWORD returned,
                           LPOVERLAPPED overlapped) {
    std::string line = "DeviceIoControl " + paths()[device] + " " + Hex(code) +
                       " in=" + Area(in, inSize) + " out=" + Area(out, outSize);
    if (in != nullptr && in == out)
      line += " (one block)";
    if (code == VWIN32_DIOC_DOS_DRIVEINFO && in != nullptr &&
        inSize >= sizeof(DIOC_REGISTERS)) {
      DIOC_REGISTERS regs;
      std::memcpy(&regs, in, sizeof regs);
      line += " EDX=" + std::to_string(regs.reg_EDX) +
              " ECX=" + Hex(regs.reg_ECX) + " EAX=" + Hex(regs.reg_EAX) +
              " ESI=" + Hex(regs.reg_ESI);
      if (const void *block = sim::world().card.Resolve(regs.reg_EBX)) {
        DISKIO io;
        std::memcpy(&io, block, sizeof io);
        line += " start=" + std::to_string(io.dwStartSector) +
                " count=" + std::to_string(io.wSectors);
        if (sim::world().card.Resolve(io.dwBuffer) == callerBuffer())
          line += " from the caller's buffer";
      }
    }
    if (overlapped != nullptr)
      line += " +overlapped";
    calls().push_back(line);
    return previous().DeviceIoControl(device, code, in, inSize, out, outSize,
                                      returned, overlapped);
  }

  // method=0 in the expectations is FILE_BEGIN, an absolute position.
  static BOOL WINAPI Seek(HANDLE file, LARGE_INTEGER distance,
                          PLARGE_INTEGER newPosition, DWORD method) {
    std::string line = "SetFilePointerEx " + paths()[file] + " " +
                       std::to_string(distance.QuadPart) +
                       " method=" + std::to_string(method);
    if (newPosition != nullptr)
      line += " +newPosition";
    calls().push_back(line);
    return previous().SetFilePointerEx(file, distance, newPosition, method);
  }

  // "-written" marks a call made without a count pointer.
  static BOOL WINAPI Write(HANDLE file, LPCVOID buffer, DWORD size,
                           LPDWORD written, LPOVERLAPPED overlapped) {
    std::string line =
        "WriteFile " + paths()[file] + " " + std::to_string(size);
    if (written == nullptr)
      line += " -written";
    if (overlapped != nullptr)
      line += " +overlapped";
    calls().push_back(line);
    return previous().WriteFile(file, buffer, size, written, overlapped);
  }

  // Saved before the guards replace the entries.
  struct Save {
    Save() { previous() = sys(); }
  } save_;
  // Declared after save_, so these are built only once the table has been saved.
  platform::ScopedSyscall<decltype(platform::Syscalls::CreateFileW)> create_;
  platform::ScopedSyscall<decltype(platform::Syscalls::DeviceIoControl)> ioctl_;
  platform::ScopedSyscall<decltype(platform::Syscalls::SetFilePointerEx)> seek_;
  platform::ScopedSyscall<decltype(platform::Syscalls::WriteFile)> write_;
};

TEST_F(WriteSectorsTest, EachOperationHandsTheSystemExactlyItsArguments) {
  // Every write and read-back starts by trying to open the vwin32 service.
  const std::string kProbe =
      R"(CreateFileW \\.\vwin32 access=0x0 share=0x0 disposition=0 flags=0x4000000)";
  struct Case {
    const char *name;
    bool service9x;
    std::function<void(fusing::CardFuser &, const BYTE *data)> act;
    std::vector<std::string> calls;
  };
  // The NT write shows one seek for both chunks, and a handle opened for writing on both the disk
  // and the volume. Flushes and reads are not hooked, so they do not appear. The two 9x cases
  // differ only in ESI, and the write's block points at the caller's data.
  const Case cases[] = {
      {"disk number",
       false,
       [](fusing::CardFuser &d, const BYTE *) {
         d.GetPhysicalDriveNumber('e');
       },
       {R"(CreateFileW \\?\e: access=0x80000000 share=0x3 disposition=3 flags=0x0)",
        // Room for exactly one extent.
        R"(DeviceIoControl \\?\e: 0x560000 in=none out=32)"}},
      {"capacity",
       false,
       [](fusing::CardFuser &d, const BYTE *) { d.GetDriveSectors(); },
       {R"(CreateFileW \\.\E: access=0x80000000 share=0x3 disposition=3 flags=0x0)",
        R"(DeviceIoControl \\.\E: 0x700a0 in=none out=40)"}},
      {"NT write",
       false,
       [](fusing::CardFuser &d, const BYTE *data) {
         d.WriteSectors(1000, 4097, data);
       },
       {kProbe,
        R"(CreateFileW \\.\PhysicalDrive1 access=0x40000000 share=0x3 disposition=3 flags=0x0)",
        R"(SetFilePointerEx \\.\PhysicalDrive1 512000 method=0)",
        R"(CreateFileW \\.\E: access=0x40000000 share=0x3 disposition=3 flags=0x0)",
        R"(DeviceIoControl \\.\E: 0x90018 in=none out=none)",
        R"(DeviceIoControl \\.\E: 0x90020 in=none out=none)",
        R"(WriteFile \\.\PhysicalDrive1 2097152)",
        R"(WriteFile \\.\PhysicalDrive1 512)",
        R"(DeviceIoControl \\.\E: 0x9001c in=none out=none)"}},
      {"NT read-back",
       false,
       [](fusing::CardFuser &d, const BYTE *data) {
         DWORD bad = 0;
         d.ReadBackSectors(1000, 4097, data, &bad);
       },
       {kProbe,
        // A handle of its own that bypasses the system's cache.
        R"(CreateFileW \\.\PhysicalDrive1 access=0x80000000 share=0x3 disposition=3 flags=0x20000000)",
        R"(SetFilePointerEx \\.\PhysicalDrive1 512000 method=0)"}},
      {"9x read-back",
       true,
       [](fusing::CardFuser &d, const BYTE *data) {
         DWORD bad = 0;
         d.ReadBackSectors(700, 3, data, &bad);
       },
       {kProbe,
        R"(DeviceIoControl \\.\vwin32 0x6 in=28 out=28 (one block) EDX=5 )"
        R"(ECX=0xffffffff EAX=0x7305 ESI=0x0 start=700 count=3)"}},
      {"9x write",
       true,
       [](fusing::CardFuser &d, const BYTE *data) {
         d.WriteSectors(700, 3, data);
       },
       {kProbe,
        R"(DeviceIoControl \\.\vwin32 0x6 in=28 out=28 (one block) EDX=5 )"
        R"(ECX=0xffffffff EAX=0x7305 ESI=0x1 start=700 count=3 from the )"
        R"(caller's buffer)"}},
  };
  std::vector<BYTE> data = Pattern(4097);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    card().SetService9x(c.service9x);
    // A new recorder per case clears the calls of the previous one; the caller's buffer is set
    // after it exists.
    ArgumentRecorder recorder;
    ArgumentRecorder::callerBuffer() = data.data();
    c.act(fuser(), data.data());
    EXPECT_EQ(ArgumentRecorder::calls(), c.calls);
    EXPECT_THAT(sim::OpenHandles(), IsEmpty());
  }
}

//===----------------------------------------------------------------------===//
// The error trace
//===----------------------------------------------------------------------===//

TEST_F(FuserTest, TheErrorTraceGoesToTheDebuggerOnly) {
  // ReportLastError writes "<text> failed with error N: <system message>" to the debugger only,
  // never to a box. When the system has no message for the code, the line ends right after ": ",
  // with no line break.
  sys().SetLastError(5);
  fusing::ReportLastError(L"WriteFile");
  sys().SetLastError(12345); // a code the system has no text for
  fusing::ReportLastError(L"LockVolume !\n");
  EXPECT_THAT(
      sim::DebugLines(),
      ElementsAre(L"WriteFile failed with error 5: Access is denied.\r\n",
                  L"LockVolume !\n failed with error 12345: "));
  EXPECT_THAT(sim::Boxes(), IsEmpty());
}

} // namespace
