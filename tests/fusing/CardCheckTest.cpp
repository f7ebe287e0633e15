// The run writes only to a removable card: the system disk, fixed disks, an
// empty reader and a disk that cannot say what it is are refused with one
// message naming the drive, before anything is shown or written.

#include "FuserFixture.h"

#include "platform/Syscalls.h"

#include <functional>

using sim::EventKind;
using sim::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string kDone = "box NOTICE: Fusing image done";

std::string systemDisk(char l) {
  return std::string("Drive ") + l +
         ": is on the disk that holds Windows; nothing was written";
}
std::string notACard(char l) {
  return std::string("Drive ") + l +
         ": is not a removable SD/MMC card; nothing was written";
}
std::string noCard(char l) {
  return std::string("There is no card in drive ") + l +
         ":; nothing was written";
}
std::string unknown(char l) {
  return std::string("Can not tell whether drive ") + l +
         ": is an SD/MMC card; nothing was written";
}

struct DiskCase {
  const char *name;
  char letter;
  /// Shapes the world around the card: disk 1 behind `letter`, a system
  /// disk 0 holding C.
  std::function<void(sim::World &, sim::Disk &card)> arrange;
  /// The refusal, or null when the disk is a card the run writes.
  std::string (*refusal)(char letter);
};

class CardCheckTest : public FuserTest,
                      public ::testing::WithParamInterface<DiskCase> {};

TEST_P(CardCheckTest, WritesOnlyToARemovableCard) {
  const DiskCase &c = GetParam();
  sim::Disk &system = card().InsertSystemDisk('C', 0, 500000000);
  sim::Disk &disk = card().InsertCard(c.letter, 1, 3900000);
  c.arrange(world(), disk);
  const std::wstring letter(1, static_cast<wchar_t>(c.letter));
  fuser().Run(Request(letter.c_str(), {MakeImage("boot", 300000), L"",
                                       MakeImage("rootfs", 100000)}));

  if (c.refusal == nullptr) {
    EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
    EXPECT_EQ(report().Of("slot 2"),
              std::vector<std::string>{"slot 2 3600000-3600195 " +
                                       std::string(1, c.letter)});
    EXPECT_FALSE(disk.Memory()->Written().empty());
    return;
  }
  EXPECT_THAT(sim::Boxes(), ElementsAre("box ERROR: " + c.refusal(c.letter)));
  // Nothing shown: neither the card's size nor any range.
  EXPECT_THAT(report().calls, ElementsAre("box ERROR: " + c.refusal(c.letter)));
  EXPECT_THAT(system.Memory()->Written(), IsEmpty());
  EXPECT_THAT(disk.Memory()->Written(), IsEmpty());
  // Not even opened for writing, nor its volume locked.
  EXPECT_THAT(
      world().log.Trace({EventKind::Write, EventKind::Lock, EventKind::Seek}),
      IsEmpty());
  for (const sim::Event &e : world().log.Of({EventKind::Open}))
    EXPECT_EQ(e.code & GENERIC_WRITE, 0u) << sim::Narrow(e.path);
}

void keep(sim::World &, sim::Disk &) {}

INSTANTIATE_TEST_SUITE_P(
    Disks, CardCheckTest,
    ::testing::Values(
        // Card readers as they report themselves.
        DiskCase{"UsbReader", 'E', keep, nullptr},
        DiskCase{
            "SdBusReader", 'E',
            [](sim::World &, sim::Disk &d) { d.properties.bus = BusTypeSd; },
            nullptr},
        DiskCase{
            "MmcBusReader", 'E',
            [](sim::World &, sim::Disk &d) { d.properties.bus = BusTypeMmc; },
            nullptr},
        DiskCase{
            "ScsiRemovableReader", 'E',
            [](sim::World &, sim::Disk &d) { d.properties.bus = BusTypeScsi; },
            nullptr},
        // A system volume on no disk (the RAM disk of a preinstallation
        // environment; Wine's drive C) rules no disk out.
        DiskCase{"SystemVolumeNotADiskVolume", 'E',
                 [](sim::World &w, sim::Disk &) {
                   w.windowsDirectory = L"X:\\Windows";
                 },
                 nullptr},
        DiskCase{"SystemVolumeWithoutExtents", 'E',
                 [](sim::World &w, sim::Disk &) {
                   w.faults.Add(
                       Fault(sim::Call::DeviceIoControl)
                           .OnPath(L"\\\\.\\C:")
                           .OnCode(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)
                           .WithError(ERROR_NOT_SUPPORTED));
                 },
                 nullptr},

        // The disk Windows runs from, whatever else it reports.
        DiskCase{"PartitionOfTheSystemDisk", 'E',
                 [](sim::World &w, sim::Disk &) {
                   w.card.FindVolume('E')->extents = {{0, 1 << 30, 1 << 30}};
                 },
                 systemDisk},
        DiskCase{"SystemDiskThatReportsRemovableUsb", 'E',
                 [](sim::World &w, sim::Disk &) {
                   sim::Disk *system = w.card.FindDisk(0);
                   system->properties.removable = true;
                   system->properties.bus = BusTypeUsb;
                   w.card.FindVolume('E')->extents = {{0, 1 << 30, 1 << 30}};
                 },
                 systemDisk},
        DiskCase{"WindowsOnTheCardsOwnLetter", 'G',
                 [](sim::World &w, sim::Disk &) {
                   w.windowsDirectory = L"G:\\WINNT";
                 },
                 systemDisk},
        DiskCase{"SystemVolumeSpanningTheCardsDisk", 'E',
                 [](sim::World &w, sim::Disk &) {
                   w.card.FindVolume('C')->extents.push_back({1, 0, 1 << 20});
                 },
                 systemDisk},

        // Disks that are no card.
        DiskCase{"FixedSataDisk", 'E',
                 [](sim::World &, sim::Disk &d) {
                   d.properties.removable = false;
                   d.properties.bus = BusTypeSata;
                 },
                 notACard},
        DiskCase{
            "UsbBackupDrive", 'Z',
            [](sim::World &, sim::Disk &d) { d.properties.removable = false; },
            notACard},
        DiskCase{"FixedScsiDisk", 'E',
                 [](sim::World &, sim::Disk &d) {
                   d.properties.removable = false;
                   d.properties.bus = BusTypeScsi;
                 },
                 notACard},
        DiskCase{
            "RemovableOnAnotherBus", 'E',
            [](sim::World &, sim::Disk &d) { d.properties.bus = BusTypeNvme; },
            notACard},

        // Readers with no card in them.
        DiskCase{"EmptyReader", 'E',
                 [](sim::World &, sim::Disk &d) { d.media = false; }, noCard},
        DiskCase{"ReaderOfCapacityZero", 'E',
                 [](sim::World &, sim::Disk &d) { d.bytes = 0; }, noCard},

        // Disks that do not say what they are.
        DiskCase{
            "PropertiesNotAnswered", 'E',
            [](sim::World &, sim::Disk &d) { d.properties.answers = false; },
            unknown},
        DiskCase{"DiskDoesNotOpen", 'E',
                 [](sim::World &w, sim::Disk &) {
                   w.faults.Add(Fault(sim::Call::CreateFileW)
                                    .OnPath(L"PhysicalDrive1")
                                    .WithError(ERROR_ACCESS_DENIED));
                 },
                 unknown},
        DiskCase{"NoWindowsDirectory", 'E',
                 [](sim::World &w, sim::Disk &) { w.windowsDirectory.clear(); },
                 unknown},
        DiskCase{"SystemVolumeTooSpreadToTell", 'E',
                 [](sim::World &w, sim::Disk &) {
                   std::vector<sim::VolumeExtent> &x =
                       w.card.FindVolume('C')->extents;
                   for (DWORD n = 2; n < 40; ++n) {
                     w.card.AddMemoryDisk(n, 1 << 20);
                     x.push_back({n, 0, 1 << 20});
                   }
                 },
                 unknown}),
    [](const auto &param) { return std::string(param.param.name); });

// Under Wine every storage request fails with "not supported": the run
// refuses, and the trace says which request failed and why.
TEST_F(FuserTest, AnUnansweredPropertyRequestLeavesATraceLine) {
  sim::Disk &disk = card().InsertCard('E', 1, 3900000);
  disk.properties.answers = false;
  fuser().Run(Request(L"E"));
  EXPECT_THAT(sim::Boxes(), ElementsAre("box ERROR: " + unknown('E')));
  EXPECT_THAT(sim::DebugLines(),
              ElementsAre(L"IOCTL_STORAGE_QUERY_PROPERTY failed with error 50: "
                          L"The request is not supported.\r\n"));
}

// Each run asks afresh: a card put into the reader after a refusal is
// written by the next run.
TEST_F(FuserTest, ACardInsertedAfterARefusalIsWritten) {
  sim::Disk &disk = card().InsertCard('E', 1, 3900000);
  disk.media = false;
  fusing::RunRequest request = Request(L"E", {L"", MakeImage("kernel", 4096)});
  fuser().Run(request);
  disk.media = true;
  fuser().Run(request);
  EXPECT_THAT(sim::Boxes(), ElementsAre("box ERROR: " + noCard('E'), kDone));
  EXPECT_EQ(disk.Memory()->Written().size(), 9u);
}

} // namespace
