// The media notices: which WM_DEVICECHANGE records lead to a box, what the
// box says, that every message still reaches the usual processing after
// the notice, and the registration for volume notices.

#include "UiFixture.h"

#include "platform/Syscalls.h"
#include "ui/MediaNotices.h"

#include <cstring>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Only size, type, unit mask and flags are set; every other byte is zeroed.
DEV_BROADCAST_VOLUME volume(DWORD mask, WORD flags) {
  DEV_BROADCAST_VOLUME v{};
  v.dbcv_size = sizeof v;
  v.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  v.dbcv_unitmask = mask;
  v.dbcv_flags = flags;
  return v;
}

std::vector<sim::Event> boxes() {
  return sim::world().log.Of({sim::EventKind::MessageBox});
}

// Bit n of the mask stands for drive 'A' + n, and the lowest set bit names the drive, so bits 4
// and 5 give E. A mask of 0 gives '[', the character after Z. A box appears only when DBTF_MEDIA
// is set.
TEST_F(UiTest, VolumeMediaArrivalAndRemovalShowABoxOwnedByTheDialog) {
  struct Case {
    WPARAM event;
    DWORD mask;
    WORD flags;
    const wchar_t *text; // null: no box
  };
  const Case cases[] = {
      {DBT_DEVICEARRIVAL, 1u << 6, DBTF_MEDIA,
       L"Drive G: Media has arrived.\n"},
      {DBT_DEVICEREMOVECOMPLETE, 1u << 6, DBTF_MEDIA,
       L"Drive G: Media was removed.\n"},
      {DBT_DEVICEARRIVAL, (1u << 4) | (1u << 5), DBTF_MEDIA,
       L"Drive E: Media has arrived.\n"},
      {DBT_DEVICEARRIVAL, 0, DBTF_MEDIA, L"Drive [: Media has arrived.\n"},
      {DBT_DEVICEARRIVAL, 1u << 6, 0, nullptr},
      {DBT_DEVICEREMOVECOMPLETE, 1u << 6, 0, nullptr},
      {DBT_DEVICEARRIVAL, 1u << 6, 0x0002 /* net volume, no media */, nullptr},
  };
  for (const Case &c : cases) {
    // Clearing the log per case means boxes() sees only what this one message produced.
    sim::world().log.Clear();
    DEV_BROADCAST_VOLUME record = volume(c.mask, c.flags);
    sim::Send(window(), WM_DEVICECHANGE, c.event,
              reinterpret_cast<LPARAM>(&record));
    std::vector<sim::Event> shown = boxes();
    if (c.text == nullptr) {
      EXPECT_THAT(shown, IsEmpty()) << c.event << " " << c.flags;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].caption, L"WM_DEVICECHANGE");
    EXPECT_EQ(shown[0].type, static_cast<UINT>(MB_OK));
    EXPECT_EQ(shown[0].owner, window());
  }
}

TEST_F(UiTest, DeviceInterfaceRecordsShowNothing) {
  DEV_BROADCAST_DEVICEINTERFACE_W record{};
  record.dbcc_size = sizeof record;
  record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  sim::world().log.Clear();
  for (WPARAM event : {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE})
    sim::Send(window(), WM_DEVICECHANGE, event,
              reinterpret_cast<LPARAM>(&record));
  EXPECT_THAT(boxes(), IsEmpty());
}

// Events other than arrival and removal carry no record, or one of another
// shape: their data must not be read at all.
TEST_F(UiTest, OtherEventsPassWithoutReadingTheirData) {
  sim::world().log.Clear();
  for (WPARAM event : {static_cast<WPARAM>(DBT_DEVNODES_CHANGED),
                       static_cast<WPARAM>(DBT_DEVICEQUERYREMOVE),
                       static_cast<WPARAM>(0x8006) /* custom event */})
    ShowMediaNotice(window(), event, 0);
  EXPECT_THAT(boxes(), IsEmpty());
}

/// The main dialog with its default processing observed.
class ProbedDialog : public CTavorinDlg {
public:
  // The marker 0x1234 shows that WindowProc returns the default processing's result unchanged.
  // Every other message goes to the base class.
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_DEVICECHANGE) {
      defaultSaw.push_back(wParam);
      return 0x1234;
    }
    return CTavorinDlg::DefWindowProc(message, wParam, lParam);
  }
  std::vector<WPARAM> defaultSaw;
};

// Resetting the world first gives this test, which builds its own probed dialog outside the
// fixture, a fresh start.
TEST(MediaNoticeHook, EveryMessageReachesTheUsualProcessingAfterTheBox) {
  sim::Reset();
  ProbedDialog dlg;
  sim::HeadlessDialog ui(dlg);
  std::vector<size_t> defaultCallsAtBox;
  sim::world().onMessageBox = [&](const sim::Event &) {
    defaultCallsAtBox.push_back(dlg.defaultSaw.size());
    return IDOK;
  };
  DEV_BROADCAST_VOLUME record = volume(1u << 6, DBTF_MEDIA);
  EXPECT_EQ(dlg.WindowProc(WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                           reinterpret_cast<LPARAM>(&record)),
            0x1234);
  EXPECT_EQ(dlg.WindowProc(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 0x1234);
  EXPECT_THAT(dlg.defaultSaw,
              ElementsAre(DBT_DEVICEARRIVAL, DBT_DEVNODES_CHANGED));
  // This holds exactly one entry, recorded when no default call had yet happened: the arrival's
  // box comes before the default processing, and DBT_DEVNODES_CHANGED shows no box.
  EXPECT_THAT(defaultCallsAtBox, ElementsAre(0u)) << "box after the processing";

  // Messages of the map still reach it through the hook.
  ui.SetText(1002, L"path");
  // A Clear All click sent straight to WindowProc still empties 1002, so the message map is
  // reached.
  dlg.WindowProc(WM_COMMAND, MAKEWPARAM(1019, BN_CLICKED), 0);
  EXPECT_EQ(ui.Text(1002), L"");
  // The hook refers to dlg, a local, so it must not outlive this test.
  sim::world().onMessageBox = nullptr;
}

// Bits above 25 are ignored. 1 << 26 and 0xFC000000 therefore give '[', the same as 0, while (1 <<
// 25) | (1 << 31) still gives Z.
TEST(DriveLetterFromUnitMask, NamesTheLowestDriveOrTheCharacterAfterZ) {
  struct Case {
    DWORD mask;
    char letter;
  };
  const Case cases[] = {
      {1u, 'A'},          {1u << 6, 'G'},     {(1u << 4) | (1u << 5), 'E'},
      {1u << 25, 'Z'},    {0u, '['},          {1u << 26, '['},
      {0xFFFFFFFFu, 'A'}, {0xFC000000u, '['}, {(1u << 25) | (1u << 31), 'Z'},
  };
  for (const Case &c : cases)
    EXPECT_EQ(DriveLetterFromUnitMask(c.mask), c.letter) << std::hex << c.mask;
}

struct Registration {
  HANDLE recipient = nullptr;
  std::vector<BYTE> filter;
  // All ones differs from DEVICE_NOTIFY_WINDOW_HANDLE, so an unset value cannot pass the flag
  // check.
  DWORD flags = 0xFFFFFFFF;
};
Registration gSeen;

HDEVNOTIFY WINAPI recordRegistration(HANDLE recipient, LPVOID filter,
                                     DWORD flags) {
  gSeen.recipient = recipient;
  const BYTE *bytes = static_cast<const BYTE *>(filter);
  DWORD size;
  // The filter's leading DWORD is its own byte size, so the stub copies exactly that many bytes.
  std::memcpy(&size, bytes, sizeof size);
  gSeen.filter.assign(bytes, bytes + size);
  gSeen.flags = flags;
  static int handle;
  // The address of a static int gives a non-null handle that is never used.
  return &handle;
}

HDEVNOTIFY WINAPI refuseRegistration(HANDLE, LPVOID, DWORD) {
  // 0x80070005 read as a signed 32-bit number is 2147942405 - 4294967296 = -2147024891, the number
  // the failure line prints.
  sys().SetLastError(static_cast<DWORD>(0x80070005)); // E_ACCESSDENIED
  return nullptr;
}

TEST(RegisterVolumeNotification, RegistersTheWindowForVolumeInterfaces) {
  sim::Reset();
  platform::ScopedSyscall<
      decltype(platform::Syscalls::RegisterDeviceNotificationW)>
      guard(sys().RegisterDeviceNotificationW, &recordRegistration);
  HWND window = reinterpret_cast<HWND>(0x4242);
  HDEVNOTIFY handle = nullptr;
  EXPECT_EQ(
      RegisterVolumeNotification(window, GUID_DEVINTERFACE_VOLUME, &handle), 1);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(gSeen.recipient, window);
  EXPECT_EQ(gSeen.flags, static_cast<DWORD>(DEVICE_NOTIFY_WINDOW_HANDLE));

  // 32 bytes: size, type 5, reserved 0, the volume class, an empty name.
  const BYTE volumeClass[16] = {0x0D, 0x63, 0xF5, 0x53, 0xBF, 0xB6, 0xD0, 0x11,
                                0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B};
  // The size 32, type 5 and reserved 0 come first, each as four little-endian bytes. The class
  // follows, and resize pads the last four bytes with zeros.
  std::vector<BYTE> want = {32, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), volumeClass, volumeClass + 16);
  want.resize(32, 0);
  EXPECT_EQ(gSeen.filter, want);
}

TEST(RegisterVolumeNotification, AFailureWritesOneLineAndTheDialogStillWorks) {
  sim::Reset();
  platform::ScopedSyscall<
      decltype(platform::Syscalls::RegisterDeviceNotificationW)>
      guard(sys().RegisterDeviceNotificationW, &refuseRegistration);
  // Starting non-null lets the test see that a failure writes nullptr.
  HDEVNOTIFY handle = reinterpret_cast<HDEVNOTIFY>(1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      RegisterVolumeNotification(nullptr, GUID_DEVINTERFACE_VOLUME, &handle),
      0);
  std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(line, "RegisterDeviceNotification failed: -2147024891\n");

  // The dialog opens all the same, and volume notices still show.
  ::testing::internal::CaptureStdout();
  // Opening the dialog registers again against the refusing stub, so the same line appears, yet
  // the dialog still opens.
  CTavorinDlg dlg;
  sim::HeadlessDialog ui(dlg);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "RegisterDeviceNotification failed: -2147024891\n");
  ASSERT_TRUE(ui.IsOpen());
  EXPECT_EQ(ui.Text(1041), L"3600000");
  // Bit 3 names drive D.
  DEV_BROADCAST_VOLUME record = volume(1u << 3, DBTF_MEDIA);
  sim::Send(ui.Window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
            reinterpret_cast<LPARAM>(&record));
  EXPECT_THAT(
      sim::Boxes(),
      ElementsAre("box WM_DEVICECHANGE: Drive D: Media has arrived.\n"));
}

} // namespace
