// The window while a run writes: messages answered between the chunks, the
// operator's input and every way of closing refused, the progress in the
// caption and on the taskbar, and the window given back as it was however
// the run ends.

#include "DialogFixture.h"

#include "fusing/CardFuser.h"
#include "layout/CardLayout.h"
#include "platform/CFileDialog.h"
#include "platform/sim/WindowSystem.h"
#include "ui/RunWindow.h"

#include <regex>

using sim::EventKind;
using sim::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

const int kPaths[] = {IDC_BOOTLOADER_PATH, IDC_KERNEL_PATH, IDC_ROOTFS_PATH,
                      IDC_NANDBOOT_PATH};

// Every control the operator can type into, choose in or press.
const int kInputs[] = {
    IDC_DRIVE_LETTER,      IDC_DRIVE_SIZE,
    IDC_CLEAR_ALL,         IDC_BOOTLOADER_PATH,
    IDC_BOOTLOADER_BROWSE, IDC_BOOTLOADER_FROM,
    IDC_BOOTLOADER_TO,     IDC_BOOTLOADER_DRIVE,
    IDC_KERNEL_PATH,       IDC_KERNEL_BROWSE,
    IDC_KERNEL_FROM,       IDC_KERNEL_TO,
    IDC_KERNEL_DRIVE,      IDC_ROOTFS_SECTOR,
    IDC_ROOTFS_PATH,       IDC_ROOTFS_BROWSE,
    IDC_ROOTFS_FROM,       IDC_ROOTFS_TO,
    IDC_ROOTFS_DRIVE,      IDC_START,
    IDC_NANDBOOT_SECTOR,   IDC_NANDBOOT_PATH,
    IDC_NANDBOOT_BROWSE,   IDC_NANDBOOT_FROM,
    IDC_NANDBOOT_TO,       IDC_NANDBOOT_DRIVE,
};

// The root file system takes three chunks of the write and of the read-back.
const size_t kLengths[4] = {300000, 2000000, 5000000, 200000};

const std::string kDone = "box NOTICE: Fusing image done";

class RunWindowTest : public DialogTest {
protected:
  void SetUp() override {
    DialogTest::SetUp();
    usual_ = ui().State().text;
  }

  /// A card in drive E and the four images in their slots.
  void Prepare() {
    card().InsertCard('E', 1, 3900000);
    ui().SetText(IDC_DRIVE_LETTER, L"E");
    for (int i = 0; i < 4; ++i)
      ui().SetText(kPaths[i], MakeImage("run" + std::to_string(i), kLengths[i],
                                        static_cast<uint8_t>(i + 1)));
  }

  /// What the run writes and reads back: each image and its tag, twice.
  static uint64_t TotalBytes() {
    uint64_t total = 0;
    for (size_t length : kLengths)
      total +=
          2 * 512 *
          (1 + uint64_t{layout::SectorsFor(static_cast<uint32_t>(length))});
    return total;
  }

  std::wstring Caption() { return ui().State().text; }

  std::vector<bool> Enabled() {
    std::vector<bool> out;
    for (int id : kInputs)
      out.push_back(dlg().GetDlgItem(id)->IsWindowEnabled() != FALSE);
    return out;
  }

  std::wstring usual_;
};

TEST_F(RunWindowTest, TheCaptionShowsThePercentOfTheRunAndTheImage) {
  Prepare();
  // Each time the run reports to the window; before its first stage and
  // after its last the caption is the usual one.
  std::vector<std::wstring> captions;
  world().onPump = [&] {
    if (Caption() != usual_ &&
        (captions.empty() || captions.back() != Caption()))
      captions.push_back(Caption());
  };
  ui().Click(IDC_START);

  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_EQ(Caption(), usual_);
  ASSERT_FALSE(captions.empty());
  EXPECT_EQ(captions.front(), L"0% - Boot loader - " + usual_);
  EXPECT_EQ(captions.back(), L"100% - Checking NAND boot loader - " + usual_);

  // Every caption: the percent, never falling, and the image; each image
  // written, then checked, in slot order.
  const std::wregex form(L"(\\d+)% - (.+) - (.*)");
  std::vector<std::wstring> stages;
  int percent = 0;
  for (const std::wstring &c : captions) {
    SCOPED_TRACE(sim::Narrow(c));
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(c, m, form));
    EXPECT_GE(std::stoi(m[1]), percent);
    percent = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), usual_);
    if (stages.empty() || stages.back() != m[2].str())
      stages.push_back(m[2].str());
  }
  EXPECT_THAT(stages,
              ElementsAre(L"Boot loader", L"Checking Boot loader", L"Kernel",
                          L"Checking Kernel", L"Root file system",
                          L"Checking Root file system", L"NAND boot loader",
                          L"Checking NAND boot loader"));
  // The root file system's chunks show between its first and its last.
  EXPECT_GT(captions.size(), 12u);
}

TEST_F(RunWindowTest, TheTaskbarFollowsTheBytesAndShowsNoProgressAfterwards) {
  Prepare();
  ui().Click(IDC_START);
  ASSERT_THAT(sim::Boxes(), ElementsAre(kDone));

  std::vector<sim::Event> taskbar = world().log.Of({EventKind::Taskbar});
  ASSERT_GE(taskbar.size(), 4u);
  EXPECT_EQ(sim::Describe(taskbar.front()), "taskbar state 2");
  EXPECT_EQ(sim::Describe(taskbar.back()), "taskbar state 0");
  const std::string total = std::to_string(TotalBytes());
  EXPECT_EQ(sim::Describe(taskbar[taskbar.size() - 2]),
            "taskbar " + total + "/" + total);
  // From nothing, rising with every value shown.
  EXPECT_EQ(sim::Describe(taskbar[1]), "taskbar 0/" + total);
  for (size_t i = 1; i + 1 < taskbar.size(); ++i) {
    EXPECT_EQ(taskbar[i].size, TotalBytes());
    if (i > 1) {
      EXPECT_GT(taskbar[i].offset, taskbar[i - 1].offset);
    }
    EXPECT_EQ(taskbar[i].owner, dlg().GetSafeHwnd());
  }
  // The shutdown is held off from START to the end of the writing, and the
  // done box comes up after.
  EXPECT_THAT(world().log.Trace({EventKind::Block, EventKind::Unblock,
                                 EventKind::MessageBox}),
              ElementsAre("block Writing the SD card", "unblock", kDone));
}

TEST_F(RunWindowTest, WithoutTheTaskbarsProgressTheRunIsTheSame) {
  world().taskbarProgress = false;
  Prepare();
  ui().Click(IDC_START);
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_THAT(world().log.Of({EventKind::Taskbar}), IsEmpty());
  EXPECT_EQ(Caption(), usual_);
}

TEST_F(RunWindowTest, NothingTheOperatorDoesChangesOrEndsTheRun) {
  Prepare();
  bool pickerOpened = false;
  platform::headless::SetFilePicker([&](const CFileDialog &, CString &) {
    pickerOpened = true;
    return false;
  });
  bool aboutOpened = false;
  sim::OnModal(IDD_ABOUTBOX, [&](CDialog &) { aboutOpened = true; });

  HWND hwnd = dlg().GetSafeHwnd();
  int pumps = 0;
  bool acted = false;
  std::vector<bool> enabledDuring;
  LRESULT endSessionDuring = TRUE;
  world().onPump = [&] {
    ++pumps;
    if (acted || Caption().find(L"- Kernel -") == std::wstring::npos)
      return;
    acted = true;
    enabledDuring = Enabled();
    // Pressed as the operator presses them: disabled, they do nothing.
    for (int id : {IDC_START, IDC_CLEAR_ALL, IDC_KERNEL_BROWSE})
      ui().Click(id);
    // And arriving as commands all the same: START again, Enter (the
    // default button), Clear All, Browse, Escape; the close box, Alt+F4
    // and the system menu's Close; the About entry.
    for (int id : {IDC_START, IDOK, IDC_CLEAR_ALL, IDC_ROOTFS_BROWSE, IDCANCEL})
      sim::Post(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    sim::Post(hwnd, WM_CLOSE, 0, 0);
    sim::Post(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    sim::Post(hwnd, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    endSessionDuring = sim::Send(hwnd, WM_QUERYENDSESSION, 0, 0);
  };
  std::vector<bool> before = Enabled();
  ui().Click(IDC_START);

  ASSERT_TRUE(acted);
  EXPECT_GT(pumps, 8);
  EXPECT_EQ(enabledDuring, std::vector<bool>(std::size(kInputs), false));
  EXPECT_EQ(endSessionDuring, FALSE);
  // One run, to its end, with its one box; nothing cleared or picked.
  EXPECT_THAT(sim::Boxes(), ElementsAre(kDone));
  EXPECT_EQ(world().log.Count(EventKind::Block), 1u);
  EXPECT_FALSE(ui().State().ended);
  EXPECT_FALSE(pickerOpened);
  EXPECT_FALSE(aboutOpened);
  for (int id : kPaths)
    EXPECT_FALSE(ui().Text(id).empty()) << id;
  EXPECT_EQ(ui().Text(IDC_NANDBOOT_DRIVE), L"E");
  // Escape, the close box (twice: WM_CLOSE and SC_CLOSE) and About beep.
  EXPECT_EQ(world().log.Count(EventKind::Beep), 4u);

  // Afterwards the window is as it was and closes as it always did.
  EXPECT_EQ(Enabled(), before);
  EXPECT_EQ(sim::Send(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  world().onPump = nullptr;
  sim::Post(hwnd, WM_CLOSE, 0, 0);
  sim::Pump();
  EXPECT_TRUE(ui().State().ended);
  EXPECT_EQ(world().log.Count(EventKind::Beep), 4u);
  platform::headless::SetFilePicker(nullptr);
}

// A media notice that comes during a run is held: the window and the
// sender go on at once, the run writes every image, and the notice comes
// up after the run's own box.
TEST_F(RunWindowTest, AMediaNoticeDuringARunComesAfterIt) {
  Prepare();
  HWND hwnd = dlg().GetSafeHwnd();
  DEV_BROADCAST_VOLUME arrival{};
  arrival.dbcv_size = sizeof arrival;
  arrival.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  arrival.dbcv_unitmask = 1u << 7;
  arrival.dbcv_flags = DBTF_MEDIA;
  bool sent = false;
  world().onPump = [&] {
    if (sent || Caption().find(L"- Kernel -") == std::wstring::npos)
      return;
    sent = true;
    sim::Send(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
              reinterpret_cast<LPARAM>(&arrival));
    arrival.dbcv_unitmask = 0; // the sender's record is gone
    EXPECT_THAT(sim::Boxes(), IsEmpty()) << "not while the run goes on";
  };
  ui().Click(IDC_START);
  ASSERT_TRUE(sent);
  EXPECT_THAT(sim::Boxes(),
              ElementsAre(kDone, "box WM_DEVICECHANGE: Drive H: Media has "
                                 "arrived.\n"));
  EXPECT_EQ(ui().Text(IDC_NANDBOOT_DRIVE), L"E") << "every image written";
}

// While the run's last box is open the window is given back; a close or a
// START the operator gives in that moment takes effect once the run has
// let go of the card, not lost and not in the middle of it.
TEST_F(RunWindowTest, ACloseOrStartAtTheRunsLastBoxTakesEffectAfterIt) {
  HWND hwnd = dlg().GetSafeHwnd();
  for (UINT id : {IDC_START, IDCANCEL}) {
    SCOPED_TRACE(id);
    world().log.Clear();
    int boxes = 0;
    world().onMessageBox = [&](const sim::Event &) {
      if (++boxes == 1)
        sim::Post(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
      return IDOK;
    };
    ui().Click(IDC_START); // no drive chosen
    if (id == IDC_START) {
      EXPECT_THAT(sim::Boxes(),
                  ElementsAre("box ERROR: Choose SDMMC card drvie",
                              "box ERROR: Choose SDMMC card drvie"))
          << "a second run, after the first";
      EXPECT_EQ(world().log.Count(EventKind::Block), 2u);
    } else {
      EXPECT_THAT(sim::Boxes(),
                  ElementsAre("box ERROR: Choose SDMMC card drvie"));
      EXPECT_TRUE(ui().State().ended);
    }
  }
}

// On Windows 9x the progress follows the service's requests (at most 65535
// sectors each) and the read-back's chunks.
TEST_F(RunWindowTest, OnWindows9xEveryRequestCounts) {
  card().InsertCard('E', 1, 3900000);
  card().SetService9x(true);
  const int sectors = 70000;
  std::vector<BYTE> data = Pattern(sectors);
  const uint64_t total = 2 * data.size();
  {
    RunWindow run(dlg());
    fusing::CardFuser fuser(run);
    fuser.m_driveIndex = 4;
    run.SetTotal(total);
    run.Stage(L"Kernel", false);
    ASSERT_EQ(fuser.WriteSectors(1000, sectors, data.data()), 1);
    EXPECT_EQ(Caption(), L"50% - Kernel - " + usual_);
    run.Stage(L"Kernel", true);
    DWORD bad = 0;
    EXPECT_EQ(fuser.ReadBackSectors(1000, sectors, data.data(), &bad),
              fusing::ReadBack::Same);
    EXPECT_EQ(Caption(), L"100% - Checking Kernel - " + usual_);
  }
  EXPECT_EQ(Caption(), usual_);
  std::vector<std::string> taskbar = world().log.Trace({EventKind::Taskbar});
  const std::string of = "/" + std::to_string(total);
  ASSERT_GE(taskbar.size(), 5u);
  EXPECT_EQ(taskbar[1], "taskbar 0" + of);
  EXPECT_EQ(taskbar[2], "taskbar " + std::to_string(65535 * 512) + of);
  EXPECT_EQ(taskbar[3], "taskbar " + std::to_string(data.size()) + of);
  EXPECT_EQ(taskbar[taskbar.size() - 2],
            "taskbar " + std::to_string(total) + of);
}

// However the run ends, the window is given back exactly as it was, before
// the failure's box comes up: a control the program had disabled stays
// disabled, the others are enabled again, the focus where it was, the usual
// caption, no progress, no reason holding off a shutdown.
struct EndCase {
  const char *name;
  bool card;
  std::vector<Fault> faults;
  std::string box;
};

class RunEndTest : public RunWindowTest,
                   public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunEndTest, TheWindowIsGivenBackAsItWas) {
  const EndCase &c = GetParam();
  if (c.card) {
    Prepare();
  } else {
    ui().SetText(IDC_KERNEL_PATH, MakeImage("kernel", 1000));
  }
  for (const Fault &f : c.faults)
    world().faults.Add(f);
  dlg().GetDlgItem(IDC_DRIVE_SIZE)->EnableWindow(FALSE);
  std::vector<bool> before = Enabled();
  // Enter in the kernel's path edit: START is the default button.
  ui().Focus(IDC_KERNEL_PATH);
  bool boxSeen = false;
  world().onMessageBox = [&](const sim::Event &) {
    boxSeen = true;
    EXPECT_EQ(Enabled(), before);
    EXPECT_EQ(Caption(), usual_);
    std::vector<std::string> taskbar = world().log.Trace({EventKind::Taskbar});
    EXPECT_EQ(taskbar.back(), "taskbar state 0");
    return IDOK;
  };
  ui().SendCommand(IDC_START);

  EXPECT_TRUE(boxSeen);
  EXPECT_THAT(sim::Boxes(), ElementsAre(StartsWith(c.box)));
  EXPECT_EQ(Enabled(), before);
  EXPECT_EQ(Caption(), usual_);
  EXPECT_EQ(ui().Focused(), IDC_KERNEL_PATH);
  std::vector<std::string> trace = world().log.Trace(
      {EventKind::Block, EventKind::Unblock, EventKind::MessageBox});
  // The failure's box comes over the window given back.
  EXPECT_THAT(trace, ElementsAre("block Writing the SD card", "unblock",
                                 StartsWith(c.box)));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunEndTest,
    ::testing::Values(
        EndCase{"Done", true, {}, "box NOTICE: Fusing image done"},
        EndCase{
            "NoDriveChosen", false, {}, "box ERROR: Choose SDMMC card drvie"},
        EndCase{"WriteFailsInTheRootFileSystem",
                true,
                {Fault(sim::Call::WriteFile).OnPath(L"PhysicalDrive").At(6)},
                "box ERROR: Can not Write image file to SD card"},
        EndCase{"ReadBackFails",
                true,
                {Fault(sim::Call::ReadFile).OnPath(L"PhysicalDrive").At(2)},
                "box ERROR: Can not Read back the image from the SD card: "}),
    [](const ::testing::TestParamInfo<EndCase> &param) {
      return std::string(param.param.name);
    });

TEST(RunCaptionTest, WritingAndCheckingBeforeTheUsualCaption) {
  EXPECT_EQ(RunCaption(37, L"Kernel", false, L"Tavorin for Veltrane x"),
            L"37% - Kernel - Tavorin for Veltrane x");
  EXPECT_EQ(RunCaption(100, L"NAND boot loader", true, L"T"),
            L"100% - Checking NAND boot loader - T");
}

} // namespace
