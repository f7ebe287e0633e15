//===- Scenarios.cpp - What the harness does with the Tavorin window ------===//

#include "Scenarios.h"

#include "Resources.h"
#include "WindowDriver.h"

#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cwctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace harness {
namespace {

const wchar_t kHistory[] =
    L"更新记录：\r\n"
    L"1.2[20140902]更新：\r\n"
    L"    1.增加写入每一个区块的大小，在偏移地址的前一个块的最后4个字节，"
    L"比如根文件系统的起始地址是3600000，则根文件系统的大小会写在3599999"
    L"这个块的最后4个字节，写的时候会写入整个块，但是只有最后4个字节是有效的\r"
    L"\n"
    L"1.1[20120704]更新：\r\n"
    L"    1.修复对WIN7的支持\r\n"
    L"    2.修改布局，使可同时烧写所有所需文件\r\n"
    L"1.0[20120112]：\r\n"
    L"初始发布版本\r\n";

// The sixteen slot edits Clear All empties, in its order.
const int kSlotEdits[] = {1002, 1007, 1008, 1009, 1004, 1010, 1012, 1013,
                          1022, 1014, 1015, 1016, 1024, 1017, 1018, 1020};

// ---- The cases -------------------------------------------------------------

void startState(const std::wstring &exe) {
  Program p(exe);
  checkEqual(p.text(1041), L"3600000", L"root file system start sector");
  checkEqual(p.text(1042), L"3800000", L"NAND boot loader start sector");
  checkEqual(p.text(1006), L"", L"drive size");
  checkEqual(p.text(1011), L"", L"drive combo text");
  for (int id : kSlotEdits)
    checkEqual(p.text(id), L"", L"edit " + std::to_wstring(id));

  HWND combo = p.item(1011);
  LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  check(count == 23, L"combo holds " + std::to_wstring(count) + L" entries");
  for (int i = 0; i < 23; ++i) {
    wchar_t entry[8] = {};
    SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry));
    checkEqual(entry, std::wstring(1, static_cast<wchar_t>(L'D' + i)),
               L"combo entry " + std::to_wstring(i));
  }
}

/// Wine keeps a menu inside its process, so another process cannot read
/// the system menu; the operator's way is used instead: open the menu with
/// the keyboard, go to its last entry and choose it.
void systemMenuAbout(const std::wstring &exe) {
  Program p(exe);
  PostMessageW(p.dialog, WM_SYSCOMMAND, SC_KEYMENU, L' ');
  bool open = waitFor([&] {
    return FindWindowW(L"#32768", nullptr) != nullptr &&
           IsWindowVisible(FindWindowW(L"#32768", nullptr));
  });
  check(open, L"the system menu did not open");
  p.key(1002, VK_END);
  p.key(1002, VK_RETURN);
  HWND box = p.waitBox(L"About Tavorin");
  Program::closeBox(box);
}

void aboutBox(const std::wstring &exe) {
  Program p(exe);
  // Twice, closed once with OK and once with Escape; the second time with
  // the low four bits of the command set, which the system keeps for itself.
  const WPARAM commands[] = {16, 16 | 3};
  const int closers[] = {IDOK, IDCANCEL};
  for (int round = 0; round < 2; ++round) {
    PostMessageW(p.dialog, WM_SYSCOMMAND, commands[round], 0);
    HWND box = p.waitBox(L"About Tavorin");
    check(GetWindow(box, GW_OWNER) == p.dialog,
          L"About box not owned by the dialog");
    check(!IsWindowEnabled(p.dialog),
          L"main dialog takes input under the About box");
    HWND history = GetDlgItem(box, 1006);
    checkEqual(windowText(history), kHistory, L"change history");
    LRESULT lines = SendMessageW(history, EM_GETLINECOUNT, 0, 0);
    check(lines == 9, L"history shows " + std::to_wstring(lines) + L" lines");
    LRESULT ninth = SendMessageW(history, EM_LINEINDEX, 8, 0);
    check(SendMessageW(history, EM_LINELENGTH, ninth, 0) == 0,
          L"the ninth line is not empty");
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    bool focused = waitFor([&] {
      return GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &gui) &&
             gui.hwndFocus == GetDlgItem(box, IDOK);
    });
    check(focused, L"the focus is not on OK");
    Program::closeBox(box, closers[round]);
    check(waitFor([&] { return IsWindowEnabled(p.dialog) != FALSE; }),
          L"main dialog stays disabled");
  }
  checkEqual(p.text(1041), L"3600000", L"main dialog changed by the About box");
}

void clearAll(const std::wstring &exe) {
  Program p(exe);
  for (int id : kSlotEdits)
    p.setText(id, L"x" + std::to_wstring(id));
  p.setText(1011, L"G");
  p.setText(1006, L"123 sectors");
  p.setText(1041, L"17");
  p.setText(1042, L"18");
  p.click(1019);
  for (int id : kSlotEdits) {
    bool emptied = waitFor([&] { return p.text(id).empty(); });
    check(emptied, L"Clear All left edit " + std::to_wstring(id));
  }
  checkEqual(p.text(1011), L"G", L"drive letter");
  checkEqual(p.text(1006), L"123 sectors", L"drive size");
  checkEqual(p.text(1041), L"17", L"root file system start sector");
  checkEqual(p.text(1042), L"18", L"NAND boot loader start sector");
}

void enterStartsRun(const std::wstring &exe) {
  Program p(exe);
  p.key(1002, VK_RETURN);
  p.expectBox(L"ERROR", L"Choose SDMMC card drvie");
  check(p.boxes().empty(), L"a further box after the first failure");
}

void driveTexts(const std::wstring &exe) {
  Program p(exe);
  struct Case {
    const wchar_t *drive;
    const wchar_t *message;
  };
  // A letter before D, lower case, a colon, and a letter no drive answers
  // to: Wine resolves no disk behind an unmapped letter.
  const Case cases[] = {
      {L"C", L"Choose SDMMC card drvie"},
      {L"e", L"Choose SDMMC card drvie"},
      {L"E:", L"Choose SDMMC card drvie"},
      {L"Q", L"Can't Read Physic Drive Name"},
  };
  for (const Case &c : cases) {
    p.setText(1011, c.drive);
    p.click(1000);
    p.expectBox(L"ERROR", c.message);
    check(waitFor([&] { return p.boxes().empty(); }),
          std::wstring(L"a further box for drive ") + c.drive);
  }
}

/// The four Browse pickers: owned by the main dialog, which takes no input
/// while one is open; the initial name and the filter's choices of each;
/// Cancel changes nothing, OK puts the chosen file's full path into the
/// slot's path edit.
void filePickers(const std::wstring &exe) {
  // The picker's own controls: the filter list and the file-name field.
  const int kFilterList = 0x470; // cmb1
  const int kFileName = 0x47c;   // cmb13
  struct Case {
    int button;
    int pathEdit;
    const wchar_t *fileName;
    const wchar_t *filters; // the descriptions, in order
  };
  const Case cases[] = {
      {1003, 1002, L"u-boot-movi.bin", L"U-Boot(*.bin)|Image(*.nb0)|All(*.*)"},
      {1005, 1004, L"zImage", L"zImage(zImage)|All(*.*)"},
      {1023, 1022, L"root-qtopia.img",
       L"Image file(*.img)|All(*.*)|Binary File(*.bin)"},
      {1025, 1024, L"u-boot.bin", L"Binary File(*.bin)|All(*.*)"},
  };
  wchar_t folder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  const std::wstring chosen = std::wstring(folder) + L"chosen image.bin";
  HANDLE file = CreateFileW(chosen.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  check(file != INVALID_HANDLE_VALUE, L"cannot make " + chosen);
  CloseHandle(file);

  Program p(exe);
  for (const Case &c : cases) {
    const std::wstring which = L"picker of " + std::to_wstring(c.button);
    p.setText(c.pathEdit, L"typed before");
    for (bool choose : {false, true}) {
      p.click(c.button);
      HWND picker = firstBox(p);
      check(GetWindow(picker, GW_OWNER) == p.dialog,
            which + L" is not owned by the main dialog");
      check(!IsWindowEnabled(p.dialog),
            L"the main dialog takes input under the " + which);
      checkEqual(windowText(GetDlgItem(picker, kFileName)), c.fileName,
                 L"initial name in the " + which);
      checkEqual(joined(comboItems(GetDlgItem(picker, kFilterList))), c.filters,
                 L"choices of the " + which);
      if (choose)
        SendMessageW(GetDlgItem(picker, kFileName), WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>(chosen.c_str()));
      Program::closeBox(picker, choose ? IDOK : IDCANCEL);
      check(waitFor([&] { return IsWindowEnabled(p.dialog) != FALSE; }),
            L"the main dialog stays disabled after the " + which);
      if (choose)
        check(waitFor([&] { return p.text(c.pathEdit) == chosen; }),
              which + L" closed with OK left \"" + p.text(c.pathEdit) + L"\"");
      else
        checkEqual(p.text(c.pathEdit), L"typed before",
                   L"path edit after the cancelled " + which);
    }
  }
  DeleteFileW(chosen.c_str());
}

struct Notice {
  DEV_BROADCAST_VOLUME volume;
};

/// Sends one WM_DEVICECHANGE from this process on a thread of its own: the
/// notice box holds the send until the box is closed.
class DeviceChange {
public:
  DeviceChange(HWND target, WPARAM event, const void *record, size_t size)
      : target_(target), event_(event),
        record_(static_cast<const BYTE *>(record),
                static_cast<const BYTE *>(record) + size) {
    thread_ = CreateThread(nullptr, 0, &DeviceChange::send, this, 0, nullptr);
  }
  ~DeviceChange() {
    WaitForSingleObject(thread_, kWaitMs);
    CloseHandle(thread_);
  }
  bool finished(DWORD limit) const {
    return WaitForSingleObject(thread_, limit) == WAIT_OBJECT_0;
  }

private:
  static DWORD WINAPI send(LPVOID self) {
    auto *me = static_cast<DeviceChange *>(self);
    SendMessageW(me->target_, WM_DEVICECHANGE, me->event_,
                 reinterpret_cast<LPARAM>(me->record_.data()));
    return 0;
  }
  HWND target_;
  WPARAM event_;
  std::vector<BYTE> record_;
  HANDLE thread_ = nullptr;
};

DEV_BROADCAST_VOLUME volumeRecord(DWORD mask, WORD flags) {
  DEV_BROADCAST_VOLUME v{};
  v.dbcv_size = sizeof v;
  v.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  v.dbcv_unitmask = mask;
  v.dbcv_flags = flags;
  return v;
}

void mediaNotices(const std::wstring &exe) {
  Program p(exe);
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
      {DBT_DEVICEARRIVAL, 1u << 6, 0, nullptr},
      {DBT_DEVICEREMOVECOMPLETE, 1u << 6, 0, nullptr},
  };
  for (const Case &c : cases) {
    DEV_BROADCAST_VOLUME record = volumeRecord(c.mask, c.flags);
    DeviceChange send(p.dialog, c.event, &record, sizeof record);
    if (c.text == nullptr) {
      check(send.finished(kWaitMs),
            L"a volume change without media held the dialog");
      check(p.boxes().empty(), L"a box for a volume change without media");
      continue;
    }
    p.expectBox(L"WM_DEVICECHANGE", c.text);
    check(send.finished(kWaitMs), L"the notice did not return");
  }
  // The device-interface record the registration brings shows nothing.
  DEV_BROADCAST_DEVICEINTERFACE_W iface{};
  iface.dbcc_size = sizeof iface;
  iface.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  {
    DeviceChange send(p.dialog, DBT_DEVICEARRIVAL, &iface, sizeof iface);
    check(send.finished(kWaitMs), L"a device-interface record held the dialog");
    check(p.boxes().empty(), L"a box for a device-interface record");
  }
  // The dialog keeps working.
  p.setText(1002, L"still here");
  p.click(1019);
  check(waitFor([&] { return p.text(1002).empty(); }),
        L"Clear All after the notices");
  p.click(1000);
  p.expectBox(L"ERROR", L"Choose SDMMC card drvie");
}

/// What the help engine is asked for. The system's help call looks for the
/// engine's window by its class and hands it a request record; this window
/// stands in for the engine and keeps the requests.
class HelpEngine {
public:
  struct Request {
    WORD command;
    LONG data;
    std::string file;
  };
  HelpEngine() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &HelpEngine::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MS_WINHELP";
    RegisterClassW(&wc);
    window_ = CreateWindowW(L"MS_WINHELP", L"help engine", WS_OVERLAPPED, 0, 0,
                            10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~HelpEngine() {
    DestroyWindow(window_);
    UnregisterClassW(L"MS_WINHELP", GetModuleHandleW(nullptr));
  }
  /// Serves requests until one arrives or the limit passes.
  bool waitRequest() {
    return waitFor([&] {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
      return !requests.empty();
    });
  }
  std::vector<Request> requests;

private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam,
                               LPARAM lParam) {
    auto *self =
        reinterpret_cast<HelpEngine *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_COPYDATA && self != nullptr) {
      // The record: size, command, data, reserved, then the offsets of the
      // help file's name and of further data.
      const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
      const BYTE *record = static_cast<const BYTE *>(data->lpData);
      Request r{};
      std::memcpy(&r.command, record + 2, sizeof r.command);
      std::memcpy(&r.data, record + 4, sizeof r.data);
      WORD nameAt = 0;
      std::memcpy(&nameAt, record + 12, sizeof nameAt);
      if (nameAt != 0)
        r.file = reinterpret_cast<const char *>(record + nameAt);
      self->requests.push_back(r);
      return TRUE;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  HWND window_ = nullptr;
};

/// F1 asks for the context help of the dialog that has the focus, from a
/// help file named after the executable: the main dialog's topic, and the
/// About box's while that box is open.
void contextHelp(const std::wstring &exe) {
  HelpEngine engine;
  Program p(exe);
  std::wstring stem = exe.substr(exe.find_last_of(L"\\/") + 1);
  stem = stem.substr(0, stem.rfind(L'.'));
  auto expect = [&](LONG topic, const std::wstring &where) {
    check(engine.waitRequest(), L"F1 in the " + where + L" asked no help");
    const HelpEngine::Request r = engine.requests.front();
    engine.requests.clear();
    check(r.command == HELP_CONTEXT, L"F1 in the " + where +
                                         L": help command " +
                                         std::to_wstring(r.command));
    check(r.data == topic, L"F1 in the " + where + L": topic " +
                               std::to_wstring(r.data) + L", want " +
                               std::to_wstring(topic));
    std::wstring file(r.file.begin(), r.file.end());
    std::wstring want = stem + L".HLP";
    check(file.size() >= want.size() &&
              lstrcmpiW(file.c_str() + file.size() - want.size(),
                        want.c_str()) == 0,
          L"F1 in the " + where + L": help file " + file);
  };
  // The system turns the F1 key of the keyboard into WM_KEYF1 for the
  // window with the focus; a posted key is not turned, so the harness
  // posts what the system would.
  const UINT kKeyF1 = 0x004D;
  PostMessageW(p.item(1002), kKeyF1, 0, 0);
  expect(0x20000 + 102, L"main dialog");
  check(p.boxes().empty(), L"a box after F1 in the main dialog");

  PostMessageW(p.dialog, WM_SYSCOMMAND, 16, 0);
  HWND about = p.waitBox(L"About Tavorin");
  HWND ok = GetDlgItem(about, IDOK);
  PostMessageW(ok, kKeyF1, 0, 0);
  expect(0x20000 + 100, L"About box");
  Program::closeBox(about);
}

void escapeEnds(const std::wstring &exe) {
  Program p(exe);
  p.key(1002, VK_ESCAPE);
  check(p.waitExit(), L"Escape did not end the program");
}

void closeBoxEnds(const std::wstring &exe) {
  Program p(exe);
  PostMessageW(p.dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  check(p.waitExit(), L"the close command did not end the program");
}

void twoInstances(const std::wstring &exe) {
  Program first(exe);
  Program second(exe);
  check(first.dialog != second.dialog, L"the two programs share a window");
  second.setText(1002, L"second");
  checkEqual(first.text(1002), L"", L"first program's path edit");
}

void noRegistryKey(const std::wstring &) {
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(
      HKEY_CURRENT_USER, L"Software\\Local AppWizard-Generated Applications", 0,
      KEY_READ, &key);
  if (result == ERROR_SUCCESS)
    RegCloseKey(key);
  check(result == ERROR_FILE_NOT_FOUND,
        L"HKCU\\Software\\Local AppWizard-Generated Applications exists");
}

// ---- Whole runs over the simulated card (Tavorin-simcard.exe) ------------

// The path edits in the run's slot order, and each slot's result fields:
// first sector, last sector, drive.
const int kPathEdits[] = {1002, 1004, 1022, 1024};
const int kResultFields[] = {1007, 1008, 1009, 1010, 1012, 1013,
                             1014, 1015, 1016, 1017, 1018, 1020};

/// Types the four paths and picks the letter from the list, as the operator
/// does, then presses START.
void startRun(const Program &p, const std::wstring &letter,
              const std::vector<std::wstring> &images) {
  for (size_t i = 0; i < 4; ++i)
    p.setText(kPathEdits[i], images[i]);
  HWND combo = p.item(1011);
  LRESULT index =
      SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                   reinterpret_cast<LPARAM>(letter.c_str()));
  check(index != CB_ERR, L"no entry " + letter + L" in the drive list");
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  checkEqual(p.text(1011), letter, L"chosen drive");
  p.click(1000);
}

/// Ends the program with Escape; the variant closes the card image on the
/// way out, so the host sees every sector once this returns.
void endProgram(const Program &p) {
  p.key(1002, VK_ESCAPE);
  check(p.waitExit(), L"Escape did not end the program");
}

/// The control of the dialog that has the keyboard focus (or holds the
/// window that has it, as the drive combo holds its edit field), or null.
HWND focusedControl(const Program &p) {
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(p.dialog, nullptr), &gui) ||
      gui.hwndFocus == nullptr || !IsChild(p.dialog, gui.hwndFocus))
    return nullptr;
  HWND control = gui.hwndFocus;
  while (GetParent(control) != p.dialog)
    control = GetParent(control);
  return control;
}

/// The end of a whole run: its one box, the result fields read while the
/// box is open (nothing may change them after it), then the media notice
/// `heldNotice` held during the run (unless empty), the focus back on
/// `focusBefore` (unless null) once the boxes are closed, the program ended,
/// the fields written to `fieldsOut`.
void finishRun(const Program &p, const std::wstring &fieldsOut,
               HWND focusBefore = nullptr,
               const std::wstring &heldNotice = L"") {
  HWND box = firstBox(p);
  checkEqual(caption(box) + L": " + Program::boxText(box),
             L"NOTICE: Fusing image done", L"the run's box");
  check(p.boxes().size() == 1, L"more than one box after the run");
  std::vector<std::pair<int, std::wstring>> fields{{1006, p.text(1006)}};
  for (int id : kResultFields)
    fields.emplace_back(id, p.text(id));
  Program::closeBox(box);
  if (!heldNotice.empty()) {
    check(waitFor([&] { return !IsWindow(box); }), L"the run's box stays");
    p.expectBox(L"WM_DEVICECHANGE", heldNotice);
  }
  check(waitFor([&] { return p.boxes().empty(); }),
        L"a further box after the run");
  if (focusBefore != nullptr)
    check(waitFor([&] { return focusedControl(p) == focusBefore; }),
          L"the focus is not back on control " +
              std::to_wstring(GetDlgCtrlID(focusBefore)) + L" after the run");
  endProgram(p);

  FILE *out = _wfopen(fieldsOut.c_str(), L"wb");
  check(out != nullptr, L"cannot write " + fieldsOut);
  for (const auto &field : fields)
    std::fprintf(out, "%d %s\n", field.first, narrow(field.second).c_str());
  std::fclose(out);
}

/// The percent at the head of a caption during a run ("37% - Kernel - "),
/// or -1 for any other caption.
int runPercent(const std::wstring &text) {
  size_t digits = 0;
  while (digits < text.size() && digits < 3 && iswdigit(text[digits]))
    ++digits;
  if (digits == 0 || text.compare(digits, 4, L"% - ") != 0)
    return -1;
  return std::stoi(text.substr(0, digits));
}

/// Hands the window's rectangle to run.sh for a picture (`request`, written
/// whole under its name) and waits until the picture is taken.
void requestPicture(HWND window, const std::wstring &request) {
  RECT r{};
  GetWindowRect(window, &r);
  const std::wstring part = request + L".part";
  FILE *out = _wfopen(part.c_str(), L"wb");
  check(out != nullptr, L"cannot write " + part);
  std::fprintf(out, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left,
               r.bottom - r.top);
  std::fclose(out);
  check(MoveFileW(part.c_str(), request.c_str()) != FALSE,
        L"cannot write " + request);
  const std::wstring taken = request + L".taken";
  check(waitFor([&] {
          return GetFileAttributesW(taken.c_str()) != INVALID_FILE_ATTRIBUTES;
        }),
        L"no picture was taken of the running window");
}

} // namespace

void SimulatedCard::Export() const {
  SetEnvironmentVariableW(L"TAVORIN_SIMCARD_IMAGE", image.c_str());
  SetEnvironmentVariableW(L"TAVORIN_SIMCARD_LETTER", letter.c_str());
  SetEnvironmentVariableW(L"TAVORIN_SIMCARD_DEVICE", device.c_str());
  SetEnvironmentVariableW(L"TAVORIN_SIMCARD_SLOW_MS",
                          slowMs.empty() ? nullptr : slowMs.c_str());
}

void fuseOverCard(const SimulatedCard &card, const std::wstring &exe,
                  const std::wstring &fieldsOut,
                  const std::vector<std::wstring> &images) {
  card.Export();
  Program p(exe);
  startRun(p, card.letter, images);
  finishRun(p, fieldsOut);
}

void watchRun(const SimulatedCard &card, const std::wstring &exe,
              const std::wstring &fieldsOut,
              const std::vector<std::wstring> &images,
              const std::wstring &pictureRequest) {
  card.Export();
  Program p(exe);
  const std::wstring usual = caption(p.dialog);
  HWND focusBefore = nullptr;
  check(waitFor([&] { return (focusBefore = focusedControl(p)) != nullptr; }),
        L"no control has the focus before the run");
  startRun(p, card.letter, images);

  // A stick put in during the run: its notice is held until the run is
  // over, and neither the window nor the sender waits for it meanwhile.
  const DEV_BROADCAST_VOLUME arrival = volumeRecord(1u << 7, DBTF_MEDIA);
  std::unique_ptr<DeviceChange> notice;
  int noticedAt = -1;  // the percent when the notice was sent
  int risenSince = -1; // the last percent seen after it
  auto runBoxes = [&] {
    std::vector<HWND> others = p.boxes();
    for (HWND h : others)
      check(caption(h) != L"WM_DEVICECHANGE",
            L"the media notice came up during the run");
    return others;
  };

  std::vector<int> percents;
  std::vector<std::wstring> late; // when the window did not answer in time
  int answers = 0;
  bool closeTried = false;
  bool pictured = pictureRequest.empty();
  const DWORD start = GetTickCount();
  // Until the caption is the usual one again after a percent: then the
  // writing is over and the done box is being made.
  while (runBoxes().empty()) {
    check(GetTickCount() - start < 120000,
          L"the run did not end in two minutes");
    if (!percents.empty() && runPercent(caption(p.dialog)) < 0)
      break;
    DWORD_PTR ignored = 0;
    const DWORD asked = GetTickCount();
    if (SendMessageTimeoutW(p.dialog, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 100,
                            &ignored) == 0)
      late.push_back(L"at " + std::to_wstring(asked - start) +
                     L" ms, caption \"" + caption(p.dialog) + L"\"");
    ++answers;
    check(!IsHungAppWindow(p.dialog), L"the system takes the window for hung");
    // START first: the run gives the caption back before the controls, so
    // a caption that still shows a percent proves START was read during
    // the run.
    const bool startEnabled = IsWindowEnabled(p.item(1000)) != FALSE;
    const std::wstring now = caption(p.dialog);
    const int percent = runPercent(now);
    if (percent >= 0) {
      check(now.size() > usual.size() && now.compare(now.size() - usual.size(),
                                                     usual.size(), usual) == 0,
            L"caption during the run: \"" + now + L"\"");
      check(percents.empty() || percent >= percents.back(),
            L"the caption's percent fell to " + std::to_wstring(percent));
      if (percents.empty() || percent != percents.back())
        percents.push_back(percent);
      check(!startEnabled, L"START takes input during the run");
      if (!closeTried) {
        // Every way of closing and a second START, early in the run.
        closeTried = true;
        PostMessageW(p.dialog, WM_CLOSE, 0, 0);
        PostMessageW(p.dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        p.key(1002, VK_ESCAPE);
        p.click(1000);
      }
      if (!pictured && percent >= 30) {
        pictured = true;
        requestPicture(p.dialog, pictureRequest);
      }
      if (!notice && percent >= 10) {
        noticedAt = percent;
        notice = std::make_unique<DeviceChange>(p.dialog, DBT_DEVICEARRIVAL,
                                                &arrival, sizeof arrival);
      }
      if (notice)
        risenSince = percent;
    }
    check(!p.waitExit(0), L"the program ended during the run");
    Sleep(20);
  }
  std::wstring lateList;
  for (const std::wstring &l : late)
    lateList += L"; " + l;
  check(late.empty(), L"the window did not answer WM_NULL within 100 ms " +
                          std::to_wstring(late.size()) + L" of " +
                          std::to_wstring(answers) + L" times" + lateList);
  check(closeTried, L"the caption never showed the run's progress");
  check(notice && notice->finished(kWaitMs),
        L"the media notice held its sender during the run");
  check(risenSince >= noticedAt + 10,
        L"after the media notice the percent rose only from " +
            std::to_wstring(noticedAt) + L" to " + std::to_wstring(risenSince));
  check(percents.size() >= 5, L"the caption's percent rose only " +
                                  std::to_wstring(percents.size()) + L" times");
  check(pictured, L"the run ended before the picture");
  std::printf("      window answered %d times; caption showed %d%% to %d%% in "
              "%u steps\n",
              answers, percents.front(), percents.back(),
              static_cast<unsigned>(percents.size()));
  check(waitFor([&] { return caption(p.dialog) == usual; }),
        L"caption after the run: \"" + caption(p.dialog) + L"\"");
  check(waitFor([&] { return IsWindowEnabled(p.item(1000)) != FALSE; }),
        L"START disabled after the run");
  finishRun(p, fieldsOut, focusBefore, L"Drive H: Media has arrived.\n");
}

void refuseCard(const SimulatedCard &card, const std::wstring &exe,
                const std::wstring &message,
                const std::vector<std::wstring> &images,
                const std::wstring *rootFsSector) {
  card.Export();
  Program p(exe);
  // Text a refused run must leave where it is.
  p.setText(1006, L"kept size");
  for (int id : kResultFields)
    p.setText(id, L"kept " + std::to_wstring(id));
  if (rootFsSector != nullptr)
    p.setText(1041, *rootFsSector);
  startRun(p, card.letter, images);
  HWND box = firstBox(p);
  checkEqual(caption(box) + L": " + Program::boxText(box), L"ERROR: " + message,
             L"the run's box");
  Program::closeBox(box);
  check(waitFor([&] { return p.boxes().empty(); }),
        L"a further box after the refusal");
  // A typed sector is read once the card is known, and its size shown.
  if (rootFsSector == nullptr)
    checkEqual(p.text(1006), L"kept size", L"drive size after the refusal");
  for (int id : kResultFields)
    checkEqual(p.text(id), L"kept " + std::to_wstring(id),
               L"edit " + std::to_wstring(id) + L" after the refusal");
  endProgram(p);
}

int runSuite(const std::wstring &exe) {
  struct Case {
    const char *name;
    void (*run)(const std::wstring &);
  };
  const Case cases[] = {
      {"stored resources", storedResources},
      {"start state", startState},
      {"system menu's last entry opens the About box", systemMenuAbout},
      {"About box", aboutBox},
      {"Clear All", clearAll},
      {"file pickers", filePickers},
      {"Enter starts a run", enterStartsRun},
      {"drive texts", driveTexts},
      {"media notices", mediaNotices},
      {"F1 asks the context help of the dialog in front", contextHelp},
      {"Escape ends the program", escapeEnds},
      {"close command ends the program", closeBoxEnds},
      {"two programs at once", twoInstances},
      {"no registry key", noRegistryKey},
  };
  int failures = 0;
  for (const Case &c : cases) {
    try {
      c.run(exe);
      std::printf("ok    %s\n", c.name);
    } catch (const Failure &f) {
      ++failures;
      std::printf("FAIL  %s: %s\n", c.name, narrow(f.what).c_str());
    }
    std::fflush(stdout);
  }
  return failures;
}

} // namespace harness
