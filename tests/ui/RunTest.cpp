// The fusing run: card identification, the four slots in order, results in
// the dialog, and the first failure ending the run with one message.

#include "DialogFixture.h"
#include "tests/fusing/FuserFixture.h"

#include "layout/CardLayout.h"
#include "platform/CMenu.h"
#include "platform/Syscalls.h"

#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <set>

using sim::EventKind;
using sim::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct SlotIds {
  int path, first, last, drive;
};
const SlotIds kSlots[] = {
    {IDC_BOOTLOADER_PATH, IDC_BOOTLOADER_FROM, IDC_BOOTLOADER_TO,
     IDC_BOOTLOADER_DRIVE},
    {IDC_KERNEL_PATH, IDC_KERNEL_FROM, IDC_KERNEL_TO, IDC_KERNEL_DRIVE},
    {IDC_ROOTFS_PATH, IDC_ROOTFS_FROM, IDC_ROOTFS_TO, IDC_ROOTFS_DRIVE},
    {IDC_NANDBOOT_PATH, IDC_NANDBOOT_FROM, IDC_NANDBOOT_TO, IDC_NANDBOOT_DRIVE},
};

const std::string kDone = "box NOTICE: Fusing image done";

class RunTest : public DialogTest {
protected:
  /// A card in drive E, chosen in the combo; every result field shows "old".
  sim::Disk &Insert(uint64_t sectors) {
    sim::Disk &disk = card().InsertCard('E', 1, sectors);
    ui().SetText(IDC_DRIVE_LETTER, L"E");
    for (const SlotIds &s : kSlots)
      for (int id : {s.first, s.last, s.drive})
        ui().SetText(id, L"old");
    return disk;
  }

  std::vector<std::wstring> Results(int slot) {
    const SlotIds &s = kSlots[slot];
    return {ui().Text(s.first), ui().Text(s.last), ui().Text(s.drive)};
  }

  static std::set<uint64_t> Written(const sim::Disk &disk) {
    std::set<uint64_t> out;
    for (const auto &entry : disk.Memory()->Written())
      out.insert(entry.first);
    return out;
  }

  /// The sectors an image and its tag occupy.
  static void AddExtent(std::set<uint64_t> &sectors, uint64_t first,
                        size_t length) {
    for (uint64_t s = first - 1;
         s < first + layout::SectorsFor(static_cast<uint32_t>(length)); ++s)
      sectors.insert(s);
  }

  const std::vector<std::wstring> kOld{L"old", L"old", L"old"};
};

//===----------------------------------------------------------------------===//
// The reference card's images, byte for byte, on cards of real size.
//===----------------------------------------------------------------------===//

struct CardCase {
  uint64_t sectors;
  int first[4];
  int last[4];
};

class ReferenceCardTest : public RunTest,
                          public ::testing::WithParamInterface<CardCase> {};

TEST_P(ReferenceCardTest, OnlyTheTagsAndImagesChangeOnTheCard) {
  const CardCase &c = GetParam();
  sim::Disk &disk = Insert(c.sectors);
  const size_t lengths[4] = {300000, 2000000, 10000000, 200000};
  std::wstring paths[4];
  for (int i = 0; i < 4; ++i) {
    paths[i] = MakeImage("slot" + std::to_string(i), lengths[i],
                         static_cast<uint8_t>(i + 1));
    ui().SetText(kSlots[i].path, paths[i]);
  }
  ui().Click(IDC_START);

  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_EQ(ui().Text(IDC_DRIVE_SIZE),
            std::to_wstring(c.sectors) + L" sectors");
  std::set<uint64_t> expected;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Results(i),
              (std::vector<std::wstring>{std::to_wstring(c.first[i]),
                                         std::to_wstring(c.last[i]), L"E"}));
    AddExtent(expected, static_cast<uint64_t>(c.first[i]), lengths[i]);
    sim::SectorBytes tag = disk.Sector(static_cast<uint64_t>(c.first[i]) - 1);
    uint32_t stored = tag[508] | tag[509] << 8 | tag[510] << 16 |
                      static_cast<uint32_t>(tag[511]) << 24;
    EXPECT_EQ(stored, lengths[i]);
    std::vector<uint8_t> file = ReadHostFile(paths[i]);
    std::vector<uint8_t> onCard =
        CardBytes(1, static_cast<uint64_t>(c.first[i]),
                  layout::SectorsFor(static_cast<uint32_t>(lengths[i])));
    EXPECT_TRUE(std::equal(file.begin(), file.end(), onCard.begin()));
  }
  EXPECT_EQ(Written(disk), expected);
  // Every sector written, tags included, was read back from the disk.
  std::set<uint64_t> readBack;
  for (const sim::Event &e : world().log.Of({EventKind::Read}))
    if (e.path == L"\\\\.\\PhysicalDrive1")
      for (uint64_t s = e.offset / 512; s < (e.offset + e.size) / 512; ++s)
        readBack.insert(s);
  EXPECT_EQ(readBack, expected);
  // Every other sector still carries its own number.
  for (const auto &entry : disk.Memory()->Written())
    if (expected.count(entry.first) == 0)
      ADD_FAILURE() << "sector " << entry.first << " changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cards, ReferenceCardTest,
    ::testing::Values(CardCase{3900000,
                               {3899413, 3890734, 3600000, 3800000},
                               {3899998, 3894640, 3619531, 3800390}},
                      CardCase{15000000,
                               {14998389, 14989710, 3600000, 3800000},
                               {14998974, 14993616, 3619531, 3800390}}));

// The same run over a sparse card image on the host: the file holds data
// only where the run wrote, and exactly the images' bytes there.
TEST_F(RunTest, ASparseCardImageReceivesOnlyTagsAndImages) {
  const uint64_t sectors = 3900000;
  std::string cardPath = ::testing::TempDir() + "tavorin-card-" +
                         std::to_string(::getpid()) + ".img";
  { std::ofstream(cardPath, std::ios::trunc); }
  std::filesystem::resize_file(cardPath, sectors * 512);
  card().AddFileDisk(1, cardPath, sectors * 512);
  card().AddVolume('E', {{1, 0, sectors * 512}});
  ui().SetText(IDC_DRIVE_LETTER, L"E");
  const size_t lengths[4] = {300000, 2000000, 10000000, 200000};
  const uint64_t firsts[4] = {3899413, 3890734, 3600000, 3800000};
  std::wstring paths[4];
  for (int i = 0; i < 4; ++i) {
    paths[i] = MakeImage("sparse" + std::to_string(i), lengths[i],
                         static_cast<uint8_t>(i + 9));
    ui().SetText(kSlots[i].path, paths[i]);
  }
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  card().Clear(); // closes the image

  std::set<uint64_t> expected;
  for (int i = 0; i < 4; ++i)
    AddExtent(expected, firsts[i], lengths[i]);
  // Walk the data the file system holds; each 4 KiB block with data must
  // contain an expected sector.
  int fd = ::open(cardPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  off_t end = static_cast<off_t>(sectors * 512);
  for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
    off_t hole = ::lseek(fd, at, SEEK_HOLE);
    for (off_t block = at; block < hole; block += 4096) {
      uint64_t s = static_cast<uint64_t>(block) / 512;
      bool touched = false;
      for (uint64_t k = s; k < s + 8; ++k)
        touched = touched || expected.count(k) != 0;
      if (!touched)
        ADD_FAILURE() << "data at sector " << s;
    }
    at = ::lseek(fd, hole, SEEK_DATA);
  }
  ::close(fd);
  std::ifstream in(cardPath, std::ios::binary);
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> file = ReadHostFile(paths[i]);
    std::vector<char> onCard(file.size() + 1024);
    in.seekg(static_cast<std::streamoff>((firsts[i] - 1) * 512));
    in.read(onCard.data(), static_cast<std::streamsize>(onCard.size()));
    EXPECT_TRUE(std::equal(
        file.begin(), file.end(), onCard.begin() + 512,
        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
    EXPECT_EQ(static_cast<uint8_t>(onCard[508]),
              static_cast<uint8_t>(lengths[i]));
  }
  std::remove(cardPath.c_str());
}

//===----------------------------------------------------------------------===//
// Slots, fields and edits.
//===----------------------------------------------------------------------===//

TEST_F(RunTest, WithNoPathTheCardIsIdentifiedAndNothingWritten) {
  sim::Disk &disk = Insert(3900000);
  ui().SetText(IDC_NANDBOOT_SECTOR, L"not a number"); // never read
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_EQ(ui().Text(IDC_DRIVE_SIZE), L"3900000 sectors");
  EXPECT_THAT(Written(disk), IsEmpty());
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Results(i), kOld);
}

TEST_F(RunTest, OnlyTheFilledSlotIsWrittenAndShown) {
  sim::Disk &disk = Insert(3900000);
  ui().SetText(IDC_ROOTFS_PATH, MakeImage("rootfs", 10000000));
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_EQ(Results(2),
            (std::vector<std::wstring>{L"3600000", L"3619531", L"E"}));
  for (int i : {0, 1, 3})
    EXPECT_EQ(Results(i), kOld);
  EXPECT_EQ(*Written(disk).begin(), 3599999u);
  // The run writes the fields directly; the bound members do not follow.
  EXPECT_EQ(dlg().m_toText, L"old");
}

TEST_F(RunTest, NumbersAreShownWhole) {
  Insert(200000000);
  ui().SetText(IDC_ROOTFS_SECTOR, L"  123456789 ");
  ui().SetText(IDC_ROOTFS_PATH, MakeImage("far", 1024));
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_EQ(Results(2),
            (std::vector<std::wstring>{L"123456789", L"123456790", L"E"}));
}

TEST_F(RunTest, TheImageIsOpenedWithoutSharing) {
  Insert(3900000);
  std::wstring image = MakeImage("held", 1024);
  ui().SetText(IDC_BOOTLOADER_PATH, image);
  // Another program holds the file open for reading.
  HANDLE other = sys().CreateFileW(image.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(),
              ElementsAre("box ERROR: Can not Open the " + sim::Narrow(image)));
  sys().CloseHandle(other);
}

TEST_F(RunTest, ASecondRunMayRewriteWhatTheFirstWrote) {
  Insert(3900000);
  ui().SetText(IDC_KERNEL_PATH, MakeImage("kernel", 2000000));
  ui().Click(IDC_START);
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone, kDone));
}

// The run moves controls and members through data exchange only where card
// identification does: once in (choosing the drive) and, once the capacity
// is known, once out. Any other exchange would overwrite what the operator
// typed, or push the run's working strings onto the screen.
class ExchangeCountingDlg : public CTavorinDlg {
public:
  std::vector<BOOL> exchanges;

protected:
  void DoDataExchange(CDataExchange *dx) override {
    exchanges.push_back(dx->m_bSaveAndValidate);
    CTavorinDlg::DoDataExchange(dx);
  }
};

TEST_F(RunTest, DataExchangeHappensOnlyWhileTheCardIsIdentified) {
  struct Case {
    const char *name;
    std::function<void(RunTest &, sim::HeadlessDialog &)> arrange;
    std::vector<BOOL> exchanges;
    size_t writes; // write calls to the card
  };
  const std::vector<BOOL> kInOnly = {TRUE};
  const std::vector<BOOL> kInThenOut = {TRUE, FALSE};
  const Case cases[] = {
      {"drive text refused",
       [](RunTest &, sim::HeadlessDialog &ui) {
         ui.SetText(IDC_DRIVE_LETTER, L"E:");
       },
       kInOnly, 0},
      {"no disk number",
       [](RunTest &run, sim::HeadlessDialog &) {
         run.card().FindVolume('E')->extents.clear();
       },
       kInOnly, 0},
      {"not a card",
       [](RunTest &run, sim::HeadlessDialog &) {
         run.card().FindDisk(1)->properties.removable = false;
       },
       kInOnly, 0},
      {"capacity unreadable",
       [](RunTest &run, sim::HeadlessDialog &) {
         run.world().faults.Add(Fault(sim::Call::DeviceIoControl)
                                    .OnPath(L"\\\\.\\E:")
                                    .OnCode(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX));
       },
       kInOnly, 0},
      {"every slot written",
       [](RunTest &run, sim::HeadlessDialog &ui) {
         for (int i = 0; i < 4; ++i)
           ui.SetText(kSlots[i].path,
                      run.MakeImage("x" + std::to_string(i), 1024));
       },
       kInThenOut, 8},
      {"a later slot fails",
       [](RunTest &run, sim::HeadlessDialog &ui) {
         ui.SetText(IDC_BOOTLOADER_PATH, run.MakeImage("boot", 1024));
         ui.SetText(IDC_KERNEL_PATH, L"/no/such/zImage");
       },
       kInThenOut, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    card().Clear();
    world().faults.Clear();
    world().log.Clear();
    ExchangeCountingDlg counted;
    sim::HeadlessDialog ui(counted);
    card().InsertCard('E', 1, 3900000);
    ui.SetText(IDC_DRIVE_LETTER, L"E");
    c.arrange(*this, ui);
    counted.exchanges.clear(); // the one of the dialog's own start-up
    ui.Click(IDC_START);
    EXPECT_EQ(counted.exchanges, c.exchanges);
    EXPECT_EQ(world().log.Count(EventKind::Write), c.writes);
    EXPECT_EQ(sim::Boxes().size(), 1u);
  }
}

// Sees every text a result field is given, in order.
class FieldWatcher : public CWnd {
public:
  FieldWatcher(HWND field, int id, std::vector<int> &seen)
      : id_(id), seen_(seen) {
    Attach(field);
    sim::FromHandle(field)->object = this;
  }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_SETTEXT)
      seen_.push_back(id_);
    return sim::DefaultProc(m_hWnd, message, wParam, lParam);
  }

private:
  int id_;
  std::vector<int> &seen_;
};

// The exchange that shows the capacity refreshes the three bound fields
// first; each written slot then receives first, last and drive, straight
// into its controls, after its image is on the card.
TEST_F(RunTest, ResultFieldsAreWrittenFirstLastDriveAfterTheExchange) {
  Insert(3900000);
  ui().SetText(IDC_BOOTLOADER_PATH, MakeImage("boot", 1024));
  ui().SetText(IDC_NANDBOOT_PATH, MakeImage("nand", 1024));
  std::vector<int> seen;
  std::vector<std::unique_ptr<FieldWatcher>> watchers;
  for (const SlotIds &s : kSlots)
    for (int id : {s.first, s.last, s.drive})
      watchers.push_back(std::make_unique<FieldWatcher>(
          sim::FindChild(ui().Window(), id), id, seen));
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_THAT(seen, ElementsAre(IDC_BOOTLOADER_FROM, IDC_BOOTLOADER_TO,
                                IDC_BOOTLOADER_DRIVE, // the exchange
                                IDC_BOOTLOADER_FROM, IDC_BOOTLOADER_TO,
                                IDC_BOOTLOADER_DRIVE, IDC_NANDBOOT_FROM,
                                IDC_NANDBOOT_TO, IDC_NANDBOOT_DRIVE));
}

// A typed start sector counts only for a slot with a path, and is checked
// before any slot is opened or written: a text that is no number stops the
// run only when its slot would be written.
TEST_F(RunTest, ATypedStartSectorCountsOnlyForASlotWithAPath) {
  enum RootFs { kEmpty, kMissing, kImage };
  struct Case {
    const char *name;
    RootFs rootFs;
    bool nandBootFilled;
    const char *box; // how the run ends
  };
  const std::string kBadNand =
      "box ERROR: Sector of the NAND boot loader must be a whole number "
      "(digits only, at most 4294967295), not \"x\"; nothing was written";
  const Case cases[] = {
      {"no typed slot filled", kEmpty, false, kDone.c_str()},
      {"root fs does not open", kMissing, false,
       "box ERROR: Can not Open the /no/such/root-qtopia.img"},
      {"root fs written", kImage, false, kDone.c_str()},
      {"both filled", kImage, true, kBadNand.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    card().Clear();
    world().log.Clear();
    Insert(3900000);
    ui().SetText(IDC_ROOTFS_SECTOR, L"1000");
    ui().SetText(IDC_NANDBOOT_SECTOR, L"x");
    ui().SetText(IDC_ROOTFS_PATH, c.rootFs == kImage ? MakeImage("rootfs", 1024)
                                  : c.rootFs == kMissing
                                      ? L"/no/such/root-qtopia.img"
                                      : L"");
    ui().SetText(IDC_NANDBOOT_PATH,
                 c.nandBootFilled ? MakeImage("nand", 1024) : L"");
    ui().Click(IDC_START);
    EXPECT_THAT(sim::Boxes(), ElementsAre(c.box));
    if (c.nandBootFilled) {
      EXPECT_EQ(world().log.Count(EventKind::Write), 0u);
    }
  }
}

//===----------------------------------------------------------------------===//
// Failures: one message, earlier slots stay, later slots untouched.
//===----------------------------------------------------------------------===//

struct FailureCase {
  const char *name;
  int failingSlot; // -1: before any slot
  std::function<void(RunTest &, std::wstring &failingPath)> arrange;
  std::function<std::string(const std::wstring &failingPath)> message;
};

class RunFailureTest : public RunTest,
                       public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailureTest, EndsTheRunWithOneMessage) {
  const FailureCase &c = GetParam();
  sim::Disk &disk = Insert(3900000);
  const size_t lengths[4] = {300000, 2000000, 100000, 20000};
  std::wstring paths[4];
  for (int i = 0; i < 4; ++i) {
    paths[i] = MakeImage("f" + std::to_string(i), lengths[i],
                         static_cast<uint8_t>(i + 1));
    ui().SetText(kSlots[i].path, paths[i]);
  }
  std::wstring failingPath =
      c.failingSlot >= 0 ? paths[c.failingSlot] : std::wstring();
  c.arrange(*this, failingPath);
  if (c.failingSlot >= 0)
    ui().SetText(kSlots[c.failingSlot].path, failingPath);
  ui().Click(IDC_START);

  std::vector<std::string> boxes = sim::Boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "box ERROR: " + c.message(failingPath));
  EXPECT_EQ(boxes.size(), 1u);
  std::set<uint64_t> expected;
  const uint64_t firsts[4] = {3899413, 3890734, 3600000, 3800000};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (i < c.failingSlot) {
      EXPECT_NE(Results(i), kOld);
      AddExtent(expected, firsts[i], lengths[i]);
    } else {
      EXPECT_EQ(Results(i), kOld);
    }
  }
  // Nothing of the failing slot or after it reached the card.
  EXPECT_EQ(Written(disk), expected);
  // Later slots are not even opened.
  for (int i = c.failingSlot + 1; i < 4; ++i)
    for (const sim::Event &e : world().log.Of({EventKind::Open}))
      EXPECT_NE(e.path, paths[i]);
}

std::string text(const char *t) { return t; }

INSTANTIATE_TEST_SUITE_P(
    Failures, RunFailureTest,
    ::testing::Values(
        FailureCase{"BadDriveText", -1,
                    [](RunTest &run, std::wstring &) {
                      run.ui().SetText(IDC_DRIVE_LETTER, L"e");
                      run.ui().SetText(IDC_DRIVE_SIZE, L"kept");
                    },
                    [](const std::wstring &) {
                      return text("Choose SDMMC card drvie");
                    }},
        FailureCase{"NoDiskNumber", -1,
                    [](RunTest &run, std::wstring &) {
                      run.card().FindVolume('E')->extents.clear();
                    },
                    [](const std::wstring &) {
                      return text("Can't Read Physic Drive Name");
                    }},
        FailureCase{"NoCapacity", -1,
                    [](RunTest &run, std::wstring &) {
                      // The card's own size request, not the media
                      // query the card check makes of its disk.
                      run.world().faults.Add(
                          Fault(sim::Call::DeviceIoControl)
                              .OnPath(L"\\\\.\\E:")
                              .OnCode(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX));
                    },
                    [](const std::wstring &) {
                      return text("Can not Get Whole Sector size");
                    }},
        FailureCase{"KernelDoesNotOpen", 1,
                    [](RunTest &, std::wstring &path) {
                      path = L" /no/such/zImage "; // shown untrimmed
                    },
                    [](const std::wstring &path) {
                      return "Can not Open the " + sim::Narrow(path);
                    }},
        FailureCase{
            "RootFsShortRead", 2,
            [](RunTest &run, std::wstring &path) {
              run.world().faults.Add(
                  Fault(sim::Call::ReadFile).OnPath(path).Short(10));
            },
            [](const std::wstring &) { return text("Can not Read the file"); }},
        FailureCase{
            "RootFsLengthThrows", 2,
            [](RunTest &run, std::wstring &path) {
              run.world().faults.Add(
                  Fault(sim::Call::GetFileSizeEx).OnPath(path));
            },
            [](const std::wstring &) { return text("Can not Read the file"); }},
        FailureCase{
            "RootFsReadThrows", 2,
            [](RunTest &run, std::wstring &path) {
              run.world().faults.Add(Fault(sim::Call::ReadFile).OnPath(path));
            },
            [](const std::wstring &) { return text("Can not Read the file"); }},
        FailureCase{"RootFsBeforeSectorZero", 2,
                    [](RunTest &run, std::wstring &) {
                      run.ui().SetText(IDC_ROOTFS_SECTOR, L"0");
                    },
                    [](const std::wstring &path) {
                      return "Image does not fit on the card: " +
                             sim::Narrow(path);
                    }},
        FailureCase{"RootFsPastTheCardEnd", 2,
                    [](RunTest &run, std::wstring &) {
                      run.ui().SetText(IDC_ROOTFS_SECTOR, L"3899900");
                    },
                    [](const std::wstring &path) {
                      return "Image does not fit on the card: " +
                             sim::Narrow(path);
                    }},
        FailureCase{"NandBootOnTheKernelsTag", 3,
                    [](RunTest &run, std::wstring &) {
                      // Its data would cover the kernel's size tag.
                      run.ui().SetText(IDC_NANDBOOT_SECTOR, L"3890700");
                    },
                    [](const std::wstring &path) {
                      return "Image would overwrite an image written before "
                             "it: " +
                             sim::Narrow(path);
                    }},
        FailureCase{"NandBootTooLarge", 3,
                    [](RunTest &, std::wstring &path) {
                      std::filesystem::resize_file(sim::Narrow(path),
                                                   layout::kMaxImageBytes + 1);
                    },
                    [](const std::wstring &path) {
                      return "Image file is too large for the card layout (at "
                             "most 4294966784 bytes): " +
                             sim::Narrow(path);
                    }}),
    [](const auto &param) { return std::string(param.param.name); });

// The card's I/O runs on the worker in the order the run makes it on the
// window's own thread: the same run made directly, with its reports
// recorded, leaves the same events, boxes included, however it ends.
TEST_F(RunTest, TheWorkerMakesTheCallsOfTheRunInTheirOrder) {
  struct Case {
    const char *name;
    std::function<void(sim::World &)> arrange;
  };
  const Case cases[] = {
      {"every slot written", [](sim::World &) {}},
      {"the lock refused, then the write's own box",
       [](sim::World &w) { w.card.FindVolume('E')->inUse = 1; }},
      {"a flush fails in the kernel",
       [](sim::World &w) {
         w.faults.Add(
             Fault(sim::Call::FlushFileBuffers).OnPath(L"PhysicalDrive").At(3));
       }},
      {"the root file system reads back wrong",
       [](sim::World &w) { w.card.FindDisk(1)->dropsWritesFrom = 3600100; }},
      {"no card in the reader",
       [](sim::World &w) { w.card.FindDisk(1)->media = false; }},
  };
  std::vector<std::wstring> paths;
  const size_t lengths[4] = {300000, 2000000, 5000000, 200000};
  for (int i = 0; i < 4; ++i)
    paths.push_back(MakeImage("order" + std::to_string(i), lengths[i],
                              static_cast<uint8_t>(i + 3)));
  // Everything but what only the window does (its beeps, taskbar and
  // shutdown reasons).
  const std::initializer_list<EventKind> kinds = {
      EventKind::Open,       EventKind::OpenFailed, EventKind::Close,
      EventKind::Seek,       EventKind::Write,      EventKind::Read,
      EventKind::Flush,      EventKind::Extents,    EventKind::Geometry,
      EventKind::Properties, EventKind::Lock,       EventKind::LockRefused,
      EventKind::Unlock,     EventKind::Dismount,   EventKind::Fault,
      EventKind::MessageBox, EventKind::Debug};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto arrange = [&] {
      card().Clear();
      world().faults.Clear();
      Insert(3900000);
      c.arrange(world());
      world().log.Clear();
    };
    arrange();
    for (int i = 0; i < 4; ++i)
      ui().SetText(kSlots[i].path, paths[i]);
    ui().Click(IDC_START);
    std::vector<std::string> onWorker = world().log.Trace(kinds);

    arrange();
    RecordingReport report;
    fusing::CardFuser direct(report);
    direct.Run(FuserTest::Request(L"E", paths));
    EXPECT_EQ(onWorker, world().log.Trace(kinds));
    EXPECT_FALSE(sim::Boxes().empty());
  }
}

TEST_F(RunTest, AFailedWriteEndsTheRunAfterTheWritersMessage) {
  sim::Disk &disk = Insert(3900000);
  ui().SetText(IDC_BOOTLOADER_PATH, MakeImage("boot", 300000));
  ui().SetText(IDC_KERNEL_PATH, MakeImage("kernel", 2000000));
  // The kernel's data write: the fourth write call to the disk.
  world().faults.Add(
      Fault(sim::Call::WriteFile).OnPath(L"PhysicalDrive").At(4));
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(),
              ElementsAre("box ERROR: Can not Write image file to SD card"));
  EXPECT_EQ(Results(0)[0], L"3899413");
  EXPECT_EQ(Results(1), kOld);
  EXPECT_EQ(Written(disk).count(3890733), 1u) << "the kernel's tag stays";
}

TEST_F(RunTest, AFailedCloseEndsTheRunAfterTheSlotIsShown) {
  sim::Disk &disk = Insert(3900000);
  std::wstring boot = MakeImage("boot", 4096);
  ui().SetText(IDC_BOOTLOADER_PATH, boot);
  ui().SetText(IDC_KERNEL_PATH, MakeImage("kernel", 4096));
  world().faults.Add(Fault(sim::Call::CloseHandle).OnPath(boot));
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(),
              ElementsAre("box ERROR: Can not Close the " + sim::Narrow(boot)));
  EXPECT_EQ(Results(0)[0], L"3899990");
  EXPECT_EQ(Results(1), kOld);
  EXPECT_EQ(Written(disk).size(), 9u);
}

//===----------------------------------------------------------------------===//
// Typed start sectors, unsigned sectors, empty images.
//===----------------------------------------------------------------------===//

// Read by the C library's lenient rules, each of these texts would be a
// small number and put the image over the card's partition table. The run
// stops with one box, after the card is identified and before anything is
// written.
TEST_F(RunTest, ATypedSectorThatIsNoPlainNumberStopsTheRunBeforeAnyWrite) {
  struct Case {
    const wchar_t *rootFs;
    const wchar_t *nandBoot;
    const char *field; // named in the box
    const wchar_t *shown;
  };
  const Case cases[] = {
      {L"3 600 000", L"3800000", "root file system", L"3 600 000"},
      {L"3,600,000", L"3800000", "root file system", L"3,600,000"},
      {L"3.6e6", L"3800000", "root file system", L"3.6e6"},
      {L"", L"3800000", "root file system", L""},
      {L"   ", L"3800000", "root file system", L"   "},
      {L"+3600000", L"3800000", "root file system", L"+3600000"},
      {L"-1", L"3800000", "root file system", L"-1"},
      {L"0x36EE80", L"3800000", "root file system", L"0x36EE80"},
      {L"3600000x", L"3800000", "root file system", L"3600000x"},
      {L"\uFF13\uFF16\uFF10\uFF10\uFF10\uFF10\uFF10", L"3800000",
       "root file system", L"\uFF13\uFF16\uFF10\uFF10\uFF10\uFF10\uFF10"},
      // One more than 32 bits hold; read leniently it would be clamped.
      {L"4294967296", L"3800000", "root file system", L"4294967296"},
      {L"99999999999", L"3800000", "root file system", L"99999999999"},
      {L"3600000", L"3 800 000", "NAND boot loader", L"3 800 000"},
      // The first slot's edit is named when both are wrong.
      {L"3 600 000", L"3,800,000", "root file system", L"3 600 000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(sim::Narrow(c.rootFs) + " / " + sim::Narrow(c.nandBoot));
    card().Clear();
    world().log.Clear();
    sim::Disk &disk = Insert(3900000);
    for (int i = 0; i < 4; ++i)
      ui().SetText(kSlots[i].path, MakeImage("t" + std::to_string(i), 1024));
    ui().SetText(IDC_ROOTFS_SECTOR, c.rootFs);
    ui().SetText(IDC_NANDBOOT_SECTOR, c.nandBoot);
    ui().Click(IDC_START);
    EXPECT_THAT(sim::Boxes(),
                ElementsAre(std::string("box ERROR: Sector of the ") + c.field +
                            " must be a whole number (digits only, at most "
                            "4294967295), not \"" +
                            sim::Narrow(c.shown) + "\"; nothing was written"));
    EXPECT_EQ(ui().Text(IDC_DRIVE_SIZE), L"3900000 sectors");
    EXPECT_EQ(world().log.Count(EventKind::Write), 0u);
    EXPECT_THAT(Written(disk), IsEmpty());
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(Results(i), kOld);
  }
}

TEST_F(RunTest, SpacesAroundTheDigitsAndLeadingZerosAreAccepted) {
  for (const wchar_t *text : {L" 3600000", L"3600000  ", L"\t3600000 \t",
                              L"03600000", L"00003600000"}) {
    SCOPED_TRACE(sim::Narrow(text));
    card().Clear();
    sim::Disk &disk = Insert(3900000);
    ui().SetText(IDC_ROOTFS_SECTOR, text);
    ui().SetText(IDC_ROOTFS_PATH, MakeImage("rootfs", 1024));
    ui().Click(IDC_START);
    EXPECT_EQ(sim::Boxes().back(), kDone);
    EXPECT_EQ(Results(2),
              (std::vector<std::wstring>{L"3600000", L"3600001", L"E"}));
    EXPECT_EQ(*Written(disk).begin(), 3599999u);
  }
}

// On a card of more than 2^31 sectors (1 TiB) sector numbers of 2^31 and
// more are typed, placed and shown as they are: not clamped to 2147483647,
// not shown negative.
TEST_F(RunTest, SectorsOf2To31AndMoreArePlacedAndShownUnsigned) {
  sim::Disk &disk = Insert(4294967295u);
  ui().SetText(IDC_BOOTLOADER_PATH, MakeImage("boot", 1024));
  ui().SetText(IDC_ROOTFS_PATH, MakeImage("rootfs", 1024));
  ui().SetText(IDC_ROOTFS_SECTOR, L"3000000000");
  ui().SetText(IDC_NANDBOOT_PATH, MakeImage("nand", 1024));
  ui().SetText(IDC_NANDBOOT_SECTOR, L"2147483648");
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_EQ(ui().Text(IDC_DRIVE_SIZE), L"4294967295 sectors");
  EXPECT_EQ(Results(0),
            (std::vector<std::wstring>{L"4294966267", L"4294966268", L"E"}));
  EXPECT_EQ(Results(2),
            (std::vector<std::wstring>{L"3000000000", L"3000000001", L"E"}));
  EXPECT_EQ(Results(3),
            (std::vector<std::wstring>{L"2147483648", L"2147483649", L"E"}));
  std::set<uint64_t> expected;
  AddExtent(expected, 4294966267u, 1024);
  AddExtent(expected, 3000000000u, 1024);
  AddExtent(expected, 2147483648u, 1024);
  EXPECT_EQ(Written(disk), expected);
}

// An empty file has nothing to read, wherever it would have gone; the
// placement check must not answer for it first.
TEST_F(RunTest, AnEmptyImageCannotBeReadWhereverItWouldGo) {
  struct Case {
    const char *name;
    int slot;
    const wchar_t *sector; // for the root file system slot
  };
  const Case cases[] = {
      {"boot loader", 0, nullptr},
      {"root fs at sector 0", 2, L"0"},
      {"root fs past the card's end", 2, L"3900001"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    card().Clear();
    sim::Disk &disk = Insert(3900000);
    for (int i = 0; i < 4; ++i)
      ui().SetText(kSlots[i].path, L"");
    if (c.sector != nullptr)
      ui().SetText(IDC_ROOTFS_SECTOR, c.sector);
    ui().SetText(kSlots[c.slot].path, MakeImage("empty", 0));
    ui().Click(IDC_START);
    EXPECT_EQ(sim::Boxes().back(), "box ERROR: Can not Read the file");
    EXPECT_THAT(Written(disk), IsEmpty());
    EXPECT_EQ(Results(c.slot), kOld);
  }
}

//===----------------------------------------------------------------------===//
// Dismount, flush and read-back.
//===----------------------------------------------------------------------===//

// Each write call locks the volume, dismounts it, writes, unlocks; the
// image is read back once both writes are done.
TEST_F(RunTest, EveryWriteIsMadeOnADismountedVolumeAndReadBackAfterwards) {
  Insert(3900000);
  std::wstring image = MakeImage("rootfs", 1024);
  ui().SetText(IDC_ROOTFS_PATH, image);
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  // The image file is read whole before anything is written.
  EXPECT_THAT(
      world().log.Trace({EventKind::Lock, EventKind::Dismount, EventKind::Write,
                         EventKind::Unlock, EventKind::Read}),
      ElementsAre(
          "read " + sim::Narrow(image) + " @0 +1024", R"(lock \\.\E:)",
          R"(dismount \\.\E:)", R"(write \\.\PhysicalDrive1 @1843199488 +512)",
          R"(unlock \\.\E:)", R"(lock \\.\E:)", R"(dismount \\.\E:)",
          R"(write \\.\PhysicalDrive1 @1843200000 +1024)", R"(unlock \\.\E:)",
          R"(read \\.\PhysicalDrive1 @1843199488 +512)",
          R"(read \\.\PhysicalDrive1 @1843200000 +1024)"));
}

TEST_F(RunTest, AFlushThatFailsAtTheNthChunkIsAFailedWrite) {
  sim::Disk &disk = Insert(3900000);
  ui().SetText(IDC_BOOTLOADER_PATH, MakeImage("boot", 1024));
  // 19532 sectors: five chunks.
  ui().SetText(IDC_ROOTFS_PATH, MakeImage("rootfs", 10000000));
  ui().SetText(IDC_NANDBOOT_PATH, MakeImage("nand", 1024));
  // Flushes: boot loader tag and data, root fs tag, then its data chunks;
  // the fifth is the root fs's second chunk.
  world().faults.Add(
      Fault(sim::Call::FlushFileBuffers).OnPath(L"PhysicalDrive").At(5));
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(),
              ElementsAre("box ERROR: Can not Write image file to SD card"));
  EXPECT_THAT(sim::DebugLines(),
              ElementsAre(L"FlushFileBuffers failed with error 31: A device "
                          L"attached to the system is not functioning.\r\n"));
  EXPECT_EQ(Results(0)[0], L"3899996");
  EXPECT_EQ(Results(2), kOld);
  EXPECT_EQ(Results(3), kOld);
  // The chunk whose flush failed was written; nothing after it was.
  std::set<uint64_t> expected;
  AddExtent(expected, 3899996, 1024);
  AddExtent(expected, 3600000, 2 * 4096 * 512);
  EXPECT_EQ(Written(disk), expected);
}

// A counterfeit card accepts every write and keeps nothing beyond its real
// end: the read-back names the first lost sector; the failing slot's fields
// keep their old text (its image is not on the card), those of the slots
// read back before it are shown, later slots are not written.
TEST_F(RunTest, ACardThatLosesWritesEndsTheRunAtTheFirstLostSector) {
  struct Case {
    const char *name;
    uint64_t dropsWritesFrom;
    std::vector<int> filled; // slots with an image
    int failingSlot;
  };
  const Case cases[] = {
      {"in the boot loader's data", 3899500, {0, 1, 2, 3}, 0},
      {"at the boot loader's size tag", 3899412, {0, 1, 2, 3}, 0},
      {"in the NAND boot loader", 3800200, {2, 3}, 3},
  };
  const size_t lengths[4] = {300000, 2000000, 100000, 200000};
  const uint64_t firsts[4] = {3899413, 3890734, 3600000, 3800000};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    card().Clear();
    world().log.Clear();
    sim::Disk &disk = Insert(3900000);
    disk.dropsWritesFrom = c.dropsWritesFrom;
    std::wstring paths[4];
    for (int i = 0; i < 4; ++i)
      ui().SetText(kSlots[i].path, L"");
    for (int i : c.filled) {
      paths[i] = MakeImage("lost" + std::to_string(i), lengths[i],
                           static_cast<uint8_t>(i + 1));
      ui().SetText(kSlots[i].path, paths[i]);
    }
    ui().Click(IDC_START);
    EXPECT_THAT(sim::Boxes(),
                ElementsAre("box ERROR: Image read back from the SD card "
                            "differs from the file at sector " +
                            std::to_string(c.dropsWritesFrom) + ": " +
                            sim::Narrow(paths[c.failingSlot])));
    std::set<uint64_t> attempted;
    for (int i : c.filled) {
      SCOPED_TRACE(i);
      if (i < c.failingSlot) {
        EXPECT_EQ(Results(i)[0], std::to_wstring(firsts[i]));
        EXPECT_EQ(Results(i)[2], L"E");
        AddExtent(attempted, firsts[i], lengths[i]);
      } else if (i == c.failingSlot) {
        EXPECT_EQ(Results(i), kOld);
        AddExtent(attempted, firsts[i], lengths[i]);
      } else {
        EXPECT_EQ(Results(i), kOld);
        for (const sim::Event &e : world().log.Of({EventKind::Open}))
          EXPECT_NE(e.path, paths[i]) << "a later slot is not even opened";
      }
    }
    for (const sim::Event &e : world().log.Of({EventKind::Write}))
      EXPECT_EQ(attempted.count(e.offset / 512), 1u)
          << "written at sector " << e.offset / 512;
  }
}

} // namespace
