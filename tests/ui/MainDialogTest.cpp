// The operator interface of the main dialog: start state, Clear All, the
// About entry, painting while minimised, and the four file pickers.

#include "UiFixture.h"

#include "ui/AboutDlg.h"
#include "platform/CFileDialog.h"
#include "platform/CPaintDC.h"
#include "platform/sim/WindowSystem.h"

#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const int kSlotEdits[] = {1002, 1007, 1008, 1009, 1004, 1010, 1012, 1013,
                          1022, 1014, 1015, 1016, 1024, 1017, 1018, 1020};

// The drive combo 1011 must list each letter from D to Z as its own item, with nothing chosen. The
// two start-sector edits 1041 and 1042 hold 3600000 and 3800000. The system menu must end with a
// separator and then the About entry. The icon loaded from resource 128 must serve as both the big
// and the small window icon.
TEST_F(UiTest, OpensWithTheDriveListStartSectorsAndEmptyEdits) {
  std::vector<std::wstring> letters;
  // D through Z inclusive is 23 items, one letter each.
  for (wchar_t c = L'D'; c <= L'Z'; ++c)
    letters.push_back(std::wstring(1, c));
  EXPECT_EQ(ui().ComboItems(1011), letters);
  EXPECT_EQ(ui().Text(1011), L"");
  EXPECT_EQ(ui().Text(1041), L"3600000");
  EXPECT_EQ(ui().Text(1042), L"3800000");
  EXPECT_EQ(ui().Text(1006), L"");
  for (int id : kSlotEdits)
    EXPECT_EQ(ui().Text(id), L"") << id;

  const sim::WindowState &state = ui().State();
  // Asserting first means a menu with fewer than two items stops the test before size() - 2 wraps
  // around and indexes out of range.
  ASSERT_GE(state.systemMenu.size(), 2u);
  const sim::MenuItem &separator =
      state.systemMenu[state.systemMenu.size() - 2];
  const sim::MenuItem &about = state.systemMenu.back();
  EXPECT_EQ(separator.flags, MF_SEPARATOR);
  EXPECT_EQ(about.flags, MF_STRING);
  // 16 is 0x10, so its low four bits are clear; the system-command test below relies on this.
  EXPECT_EQ(about.id, 16u);
  EXPECT_EQ(about.text, L"&About Tavorin...");

  EXPECT_NE(dlg().m_icon, nullptr);
  EXPECT_EQ(dlg().m_icon, g_application.LoadIcon(128));
  EXPECT_EQ(state.bigIcon, dlg().m_icon);
  EXPECT_EQ(state.smallIcon, dlg().m_icon);
}

// Only the sixteen slot edits are filled with distinct text, so any edit the click wrongly empties
// or leaves alone shows up by its id.
TEST_F(UiTest, ClearAllEmptiesTheSlotEditsOnlyAndExchangesNoData) {
  for (int id : kSlotEdits)
    ui().SetText(id, L"x" + std::to_wstring(id));
  ui().SetText(1011, L"G");
  ui().SetText(1006, L"7744512 sectors");
  ui().SetText(1041, L"17");
  ui().SetText(1042, L"18");
  // The member is set without touching any control, so it keeps this text only if the click ran no
  // data exchange.
  dlg().m_imagePath = L"kept until the next exchange";

  ui().Click(1019);

  for (int id : kSlotEdits)
    EXPECT_EQ(ui().Text(id), L"") << id;
  EXPECT_EQ(ui().Text(1011), L"G");
  EXPECT_EQ(ui().Text(1006), L"7744512 sectors");
  EXPECT_EQ(ui().Text(1041), L"17");
  EXPECT_EQ(ui().Text(1042), L"18");
  EXPECT_EQ(dlg().m_imagePath, L"kept until the next exchange");
}

// The system keeps the low four bits of a command for itself, so only the
// upper bits name the About entry.
TEST_F(UiTest, SystemCommandsOpenTheAboutBoxOnlyForItsEntry) {
  struct Case {
    UINT command;
    bool opensAbout;
  };
  // Masking off the low four bits turns 16 | 0xF back into 0x10, so it still opens the box. 0x20
  // and 0 do not match. SC_MINIMIZE | 16 masks to 0xF030, not 0x10, so it opens nothing.
  const Case cases[] = {{16, true},           {16 | 0xF, true},
                        {0x20, false},        {0x0, false},
                        {SC_MINIMIZE, false}, {SC_MINIMIZE | 16, false}};
  for (const Case &c : cases) {
    int opened = 0;
    std::wstring history;
    bool ownerEnabled = true;
    // The hook runs while the About box is modal. It records the box's text and whether the main
    // dialog accepted input at that moment, so the owner can be checked as disabled during the box
    // and enabled again after it.
    sim::OnModal(IDD_ABOUTBOX, [&](CDialog &about) {
      ++opened;
      CString text;
      about.GetDlgItem(1006)->GetWindowText(text);
      history = text.str();
      ownerEnabled = ui().State().enabled;
    });
    sim::Send(window(), WM_SYSCOMMAND, c.command, 0);
    EXPECT_EQ(opened, c.opensAbout ? 1 : 0) << std::hex << c.command;
    if (c.opensAbout) {
      EXPECT_EQ(history, kChangeHistory);
      EXPECT_FALSE(ownerEnabled) << "the main dialog took input under the box";
      EXPECT_TRUE(ui().State().enabled);
    }
    // Restoring after every case stops the minimise commands from leaving the window iconic for
    // the next case.
    sim::Send(window(), WM_SYSCOMMAND, sim::kScRestore, 0);
  }
}

TEST_F(UiTest, TheChangeHistoryHasEightLinesEachEndedByCrLf) {
  std::wstring history = kChangeHistory;
  // The exact length catches any character added or dropped, even inside a line.
  EXPECT_EQ(history.size(), 225u);
  std::vector<std::wstring> lines;
  // After the loop, start sits just past the last CR LF. It equals size() only when the text ends
  // on CR LF with nothing after it.
  size_t start = 0;
  for (size_t end; (end = history.find(L"\r\n", start)) != std::wstring::npos;
       start = end + 2)
    lines.push_back(history.substr(start, end - start));
  EXPECT_EQ(start, history.size()) << "text after the last CR LF";
  ASSERT_EQ(lines.size(), 8u);
  // Full-width colon U+FF1A and comma U+FF0C, as the operators know them.
  EXPECT_EQ(lines[0], L"\u66f4\u65b0\u8bb0\u5f55\uff1a");
  EXPECT_EQ(lines[6], L"1.0[20120112]\uff1a");
  EXPECT_NE(lines[2].find(L'\uff0c'), std::wstring::npos);
  // Only the first four characters must be spaces; the fifth is compared with itself, so any
  // character may follow the indent.
  for (size_t i : {2u, 4u, 5u})
    EXPECT_EQ(lines[i].substr(0, 5), L"    " + lines[i].substr(4, 1)) << i;
  for (size_t i : {0u, 1u, 3u, 6u, 7u})
    EXPECT_NE(lines[i][0], L' ') << i;
}

// Centred by a signed division that truncates toward zero.
TEST_F(UiTest, MinimisedPaintDrawsTheIconCentred) {
  // The expected position is (client - icon + 1) / 2 with truncation. For example, (36 - 32 + 1) /
  // 2 is 2, and (48 - 16 + 1) / 2 is 16.
  struct Case {
    RECT client;
    int iconWidth, iconHeight;
    int x, y;
  };
  const Case cases[] = {
      {{0, 0, 36, 36}, 32, 32, 2, 2},
      {{0, 0, 30, 36}, 32, 32, 0, 2},  // -1 / 2 is 0, not -1
      {{0, 0, 36, 27}, 32, 32, 2, -2}, // -4 / 2
      {{0, 0, 48, 48}, 16, 16, 16, 16},
  };
  for (const Case &c : cases) {
    // Marking the window iconic with its own client rectangle sends WM_PAINT down the icon-drawing
    // path.
    sim::FromHandle(window())->iconic = true;
    sim::FromHandle(window())->iconicClient = c.client;
    platform::headless::SetSystemMetric(SM_CXICON, c.iconWidth);
    platform::headless::SetSystemMetric(SM_CYICON, c.iconHeight);
    platform::headless::DrawnIcons().clear();
    sim::Send(window(), WM_PAINT, 0, 0);
    ASSERT_EQ(platform::headless::DrawnIcons().size(), 1u);
    const platform::headless::DrawnIcon &drawn =
        platform::headless::DrawnIcons()[0];
    EXPECT_EQ(drawn.x, c.x);
    EXPECT_EQ(drawn.y, c.y);
    EXPECT_EQ(drawn.icon, dlg().m_icon);
  }
  // The icon size is put back to 32 so the last case's 16 is not left in place for the tests that
  // follow.
  platform::headless::SetSystemMetric(SM_CXICON, 32);
  platform::headless::SetSystemMetric(SM_CYICON, 32);
}

TEST_F(UiTest, PaintOfAnOpenWindowDrawsNoIconAndTheDragImageIsTheIcon) {
  platform::headless::DrawnIcons().clear();
  sim::Send(window(), WM_PAINT, 0, 0);
  EXPECT_THAT(platform::headless::DrawnIcons(), IsEmpty());
  EXPECT_EQ(sim::Send(window(), WM_QUERYDRAGICON, 0, 0),
            reinterpret_cast<LRESULT>(dlg().m_icon));
}

struct PickerCase {
  int button;
  const wchar_t *defaultExtension;
  const wchar_t *fileName;
  std::wstring filter; // as the system takes it
  int pathEdit;
};

// Every part gets its own NUL, plus one final NUL, so the list ends in two. {"a", "b"} becomes
// "a\0b\0\0", and an empty list becomes a single "\0".
std::wstring nulSeparated(std::initializer_list<const wchar_t *> parts) {
  std::wstring out;
  for (const wchar_t *p : parts) {
    out += p;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

TEST_F(UiTest, EachBrowseButtonOpensItsPickerAndFillsItsPathEdit) {
  const PickerCase cases[] = {
      {1003, L"nb0", L"u-boot-movi.bin",
       nulSeparated({L"U-Boot(*.bin)", L"*.bin", L"Image(*.nb0)", L"*.nb0",
                     L"All(*.*)", L"*.*"}),
       1002},
      {1005, L"zImage", L"zImage",
       nulSeparated({L"zImage(zImage)", L"zImage", L"All(*.*)", L"*.*"}), 1004},
      {1023, L"img", L"root-qtopia.img",
       nulSeparated({L"Image file(*.img)", L"*.img", L"All(*.*)", L"*.*",
                     L"Binary File(*.bin)", L"*.bin"}),
       1022},
      {1025, L"Binary", L"u-boot.bin",
       nulSeparated({L"Binary File(*.bin)", L"*.bin", L"All(*.*)", L"*.*"}),
       1024},
  };
  for (const PickerCase &c : cases) {
    ui().SetText(c.pathEdit, L"typed before");
    int shown = 0;
    bool choose = false;
    // When choose is false, the stub leaves chosen untouched and returns false, which plays the
    // operator pressing Cancel.
    platform::headless::SetFilePicker(
        [&](const CFileDialog &d, CString &chosen) {
          ++shown;
          EXPECT_TRUE(d.m_bOpenFileDialog);
          EXPECT_EQ(d.m_defaultExtension, c.defaultExtension);
          EXPECT_EQ(d.m_fileName, c.fileName);
          EXPECT_EQ(d.m_flags, static_cast<DWORD>(OFN_FILEMUSTEXIST));
          EXPECT_EQ(d.m_filter, c.filter);
          EXPECT_EQ(d.m_pParentWnd, nullptr);
          if (choose)
            chosen = L"/cards/images/chosen file.bin";
          return choose;
        });
    ui().Click(c.button); // cancelled
    // A cancelled picker must leave the operator's typed path in place.
    EXPECT_EQ(ui().Text(c.pathEdit), L"typed before") << c.button;
    choose = true;
    ui().Click(c.button);
    EXPECT_EQ(ui().Text(c.pathEdit), L"/cards/images/chosen file.bin")
        << c.button;
    // Both clicks open the picker, the cancelled one included.
    EXPECT_EQ(shown, 2);
  }
  // Removing the stub keeps its lambda, which refers to locals of this test, away from later
  // tests.
  platform::headless::SetFilePicker(nullptr);
}

} // namespace
