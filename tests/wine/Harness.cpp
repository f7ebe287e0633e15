//===- Harness.cpp - Drives the real Tavorin window from another process --===//
//
// A console program run under Wine beside Tavorin.exe. It starts the
// program, waits until its dialog is visible (the window exists before its
// initialisation ends), and then plays the operator with window messages:
// texts are read with WM_GETTEXT, buttons pressed with posted WM_COMMAND
// (a sent one that opens a modal box would block the harness), keys posted
// to a control so that the dialog manager's own loop handles them, and
// message boxes found by class, caption and owner.
//
//   harness suite <Tavorin.exe>           every case below; exit code = failures.
//                                         The first reads the resources stored
//                                         in the file (templates, drive list,
//                                         string, icon group, manifest)
//   harness show main|about <Tavorin.exe> leaves the program open, for a
//                                         picture; prints the window's rectangle
//   harness close                         ends every open Tavorin window
//   harness fuse <Tavorin-simcard.exe> <card> <letter> <device> <fields>
//                <boot loader> <kernel> <rootfs> <NAND boot loader>
//                                         a whole run over the simulated card;
//                                         writes the result fields to <fields>
//   harness refuse <Tavorin-simcard.exe> <card> <letter> <device> <message>
//                <boot loader> <kernel> <rootfs> <NAND boot loader> [<sector>]
//                                         a run the card check must refuse
//                                         with the ERROR box <message>; with
//                                         <sector> typed as the root file
//                                         system's start sector, a run that
//                                         must stop at that text
//
//===----------------------------------------------------------------------===//

#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

const wchar_t kMainCaptionStart[] = L"Tavorin for Veltrane";
const DWORD kWaitMs = 15000;

const wchar_t kHistory[] =
    L"更新记录：\r\n"
    L"1.2[20140902]更新：\r\n"
    L"    1.增加写入每一个区块的大小，在偏移地址的前一个块的最后4个字节，"
    L"比如根文件系统的起始地址是3600000，则根文件系统的大小会写在3599999"
    L"这个块的最后4个字节，写的时候会写入整个块，但是只有最后4个字节是有效的\r\n"
    L"1.1[20120704]更新：\r\n"
    L"    1.修复对WIN7的支持\r\n"
    L"    2.修改布局，使可同时烧写所有所需文件\r\n"
    L"1.0[20120112]：\r\n"
    L"初始发布版本\r\n";

// The sixteen slot edits Clear All empties, in its order.
const int kSlotEdits[] = {1002, 1007, 1008, 1009, 1004, 1010, 1012, 1013,
                          1022, 1014, 1015, 1016, 1024, 1017, 1018, 1020};

struct Failure {
  std::wstring what;
};

std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) {
    if (c == L'\r')
      out += "\\r";
    else if (c == L'\n')
      out += "\\n";
    else if (c < 0x80)
      out += static_cast<char>(c);
    else {
      char buffer[12];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

void check(bool ok, const std::wstring &what) {
  if (!ok)
    throw Failure{what};
}

void checkEqual(const std::wstring &got, const std::wstring &want,
                const std::wstring &what) {
  if (got != want)
    throw Failure{what + L": got \"" + got + L"\", want \"" + want + L"\""};
}

/// Waits for `ready` without a fixed delay: polls until it holds or the
/// generous limit passes.
bool waitFor(const std::function<bool()> &ready, DWORD limit = kWaitMs) {
  DWORD start = GetTickCount();
  while (!ready()) {
    if (GetTickCount() - start > limit)
      return false;
    Sleep(10);
  }
  return true;
}

std::wstring windowText(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kWaitMs,
                           &length))
    throw Failure{L"window does not answer WM_GETTEXTLENGTH"};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(),
                      reinterpret_cast<LPARAM>(&text[0]), SMTO_NORMAL, kWaitMs,
                      &got);
  text.resize(got);
  return text;
}

std::wstring className(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

DWORD processOf(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

struct Search {
  DWORD pid; // 0: any process
  const std::function<bool(const std::wstring &)> *ok;
  std::vector<HWND> found;
};

BOOL CALLBACK collectDialog(HWND hwnd, LPARAM param) {
  auto *s = reinterpret_cast<Search *>(param);
  if ((s->pid != 0 && processOf(hwnd) != s->pid) || !IsWindowVisible(hwnd) ||
      className(hwnd) != L"#32770")
    return TRUE;
  wchar_t caption[256] = {};
  GetWindowTextW(hwnd, caption, 256);
  if ((*s->ok)(caption))
    s->found.push_back(hwnd);
  return TRUE;
}

/// Visible dialog windows of `pid` whose caption passes `captionOk`.
std::vector<HWND> dialogsOf(DWORD pid,
                            const std::function<bool(const std::wstring &)> &captionOk) {
  Search search{pid, &captionOk, {}};
  EnumWindows(&collectDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class Program {
public:
  explicit Program(const std::wstring &exe) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring command = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &si, &pi_))
      throw Failure{L"cannot start " + exe};
    bool shown = waitFor([&] {
      DWORD code = STILL_ACTIVE;
      if (GetExitCodeProcess(pi_.hProcess, &code) && code != STILL_ACTIVE)
        throw Failure{L"the program ended before its dialog showed, exit code " +
                      std::to_wstring(code)};
      auto found = dialogsOf(pi_.dwProcessId, [](const std::wstring &c) {
        return c.rfind(kMainCaptionStart, 0) == 0;
      });
      if (found.empty())
        return false;
      dialog = found.front();
      return true;
    });
    if (!shown)
      throw Failure{L"the main dialog did not become visible"};
  }
  ~Program() {
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
      TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, kWaitMs);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  HWND item(int id) const {
    HWND h = GetDlgItem(dialog, id);
    if (h == nullptr)
      throw Failure{L"no control " + std::to_wstring(id)};
    return h;
  }
  std::wstring text(int id) const { return windowText(item(id)); }
  void setText(int id, const std::wstring &value) const {
    SendMessageW(item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()));
  }
  void click(int id) const {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(item(id)));
  }
  /// A key as the operator types it into control `id`: the dialog's modal
  /// loop takes it from the queue and hands it to the dialog manager.
  void key(int id, WPARAM virtualKey) const {
    PostMessageW(item(id), WM_KEYDOWN, virtualKey, 1);
    PostMessageW(item(id), WM_KEYUP, virtualKey, 0xC0000001);
  }

  /// The one visible box of this program with `caption`, other than the
  /// main dialog.
  HWND waitBox(const std::wstring &caption) const {
    HWND box = nullptr;
    bool ok = waitFor([&] {
      auto found = dialogsOf(pi_.dwProcessId,
                             [&](const std::wstring &c) { return c == caption; });
      for (HWND h : found)
        if (h != dialog) {
          box = h;
          return true;
        }
      return false;
    });
    if (!ok)
      throw Failure{L"no box captioned \"" + caption + L"\""};
    return box;
  }
  std::vector<HWND> boxes() const {
    auto all = dialogsOf(pi_.dwProcessId, [](const std::wstring &) { return true; });
    std::vector<HWND> others;
    for (HWND h : all)
      if (h != dialog)
        others.push_back(h);
    return others;
  }
  static std::wstring boxText(HWND box) {
    return windowText(GetDlgItem(box, 0xFFFF));
  }
  static void closeBox(HWND box, int command = IDOK) {
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), 0);
    if (!waitFor([&] { return !IsWindow(box); }))
      throw Failure{L"a box did not close"};
  }
  /// Expects exactly one box with this caption and text, and closes it.
  void expectBox(const std::wstring &caption, const std::wstring &text) const {
    HWND box = waitBox(caption);
    check(GetWindow(box, GW_OWNER) == dialog, L"box not owned by the dialog");
    checkEqual(boxText(box), text, L"text of box " + caption);
    closeBox(box);
  }
  bool waitExit(DWORD limit = kWaitMs) const {
    return WaitForSingleObject(pi_.hProcess, limit) == WAIT_OBJECT_0;
  }
  DWORD pid() const { return pi_.dwProcessId; }

  HWND dialog = nullptr;

private:
  PROCESS_INFORMATION pi_{};
};

// ---- The cases -------------------------------------------------------------

HWND firstBox(const Program &p);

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
    check(GetWindow(box, GW_OWNER) == p.dialog, L"About box not owned by the dialog");
    check(!IsWindowEnabled(p.dialog), L"main dialog takes input under the About box");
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

/// The items of a combo box in another process.
std::vector<std::wstring> comboItems(HWND combo) {
  std::vector<std::wstring> items;
  LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, i, 0);
    std::wstring item(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(&item[0]));
    item.resize(static_cast<size_t>(length > 0 ? length : 0));
    items.push_back(item);
  }
  return items;
}

std::wstring joined(const std::vector<std::wstring> &parts) {
  std::wstring out;
  for (const std::wstring &part : parts)
    out += (out.empty() ? L"" : L"|") + part;
  return out;
}

/// The four Browse pickers: owned by the main dialog, which takes no input
/// while one is open; the initial name and the filter's choices of each;
/// Cancel changes nothing, OK puts the chosen file's full path into the
/// slot's path edit.
void filePickers(const std::wstring &exe) {
  // The picker's own controls: the filter list and the file-name field.
  const int kFilterList = 0x470;  // cmb1
  const int kFileName = 0x47c;    // cmb13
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
      {DBT_DEVICEARRIVAL, 1u << 6, DBTF_MEDIA, L"Drive G: Media has arrived.\n"},
      {DBT_DEVICEREMOVECOMPLETE, 1u << 6, DBTF_MEDIA, L"Drive G: Media was removed.\n"},
      {DBT_DEVICEARRIVAL, (1u << 4) | (1u << 5), DBTF_MEDIA,
       L"Drive E: Media has arrived.\n"},
      {DBT_DEVICEARRIVAL, 1u << 6, 0, nullptr},
      {DBT_DEVICEREMOVECOMPLETE, 1u << 6, 0, nullptr},
  };
  for (const Case &c : cases) {
    DEV_BROADCAST_VOLUME record = volumeRecord(c.mask, c.flags);
    DeviceChange send(p.dialog, c.event, &record, sizeof record);
    if (c.text == nullptr) {
      check(send.finished(kWaitMs), L"a volume change without media held the dialog");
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
    auto *self = reinterpret_cast<HelpEngine *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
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
    check(r.command == HELP_CONTEXT,
          L"F1 in the " + where + L": help command " + std::to_wstring(r.command));
    check(r.data == topic, L"F1 in the " + where + L": topic " +
                               std::to_wstring(r.data) + L", want " +
                               std::to_wstring(topic));
    std::wstring file(r.file.begin(), r.file.end());
    std::wstring want = stem + L".HLP";
    check(file.size() >= want.size() &&
              lstrcmpiW(file.c_str() + file.size() - want.size(), want.c_str()) == 0,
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
  LONG result = RegOpenKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Local AppWizard-Generated Applications",
                              0, KEY_READ, &key);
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

/// The card the variant lays over its system calls, given to it through
/// the environment it inherits.
struct SimulatedCard {
  std::wstring image;
  std::wstring letter;
  std::wstring device;

  void Export() const {
    SetEnvironmentVariableW(L"TAVORIN_SIMCARD_IMAGE", image.c_str());
    SetEnvironmentVariableW(L"TAVORIN_SIMCARD_LETTER", letter.c_str());
    SetEnvironmentVariableW(L"TAVORIN_SIMCARD_DEVICE", device.c_str());
  }
};

/// Types the four paths and picks the letter from the list, as the operator
/// does, then presses START.
void startRun(const Program &p, const std::wstring &letter,
              const std::vector<std::wstring> &images) {
  for (size_t i = 0; i < 4; ++i)
    p.setText(kPathEdits[i], images[i]);
  HWND combo = p.item(1011);
  LRESULT index = SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                               reinterpret_cast<LPARAM>(letter.c_str()));
  check(index != CB_ERR, L"no entry " + letter + L" in the drive list");
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  checkEqual(p.text(1011), letter, L"chosen drive");
  p.click(1000);
}

/// The first box the run shows, whatever its caption: a wrong box is
/// reported with its text instead of as a missing one.
HWND firstBox(const Program &p) {
  HWND box = nullptr;
  bool shown = waitFor([&] {
    auto found = p.boxes();
    if (found.empty())
      return false;
    box = found.front();
    return true;
  });
  check(shown, L"the run showed no box");
  return box;
}

std::wstring caption(HWND hwnd) {
  wchar_t text[256] = {};
  GetWindowTextW(hwnd, text, 256);
  return text;
}

/// Ends the program with Escape; the variant closes the card image on the
/// way out, so the host sees every sector once this returns.
void endProgram(const Program &p) {
  p.key(1002, VK_ESCAPE);
  check(p.waitExit(), L"Escape did not end the program");
}

void fuseOverCard(const SimulatedCard &card, const std::wstring &exe,
                  const std::wstring &fieldsOut,
                  const std::vector<std::wstring> &images) {
  card.Export();
  Program p(exe);
  startRun(p, card.letter, images);
  HWND box = firstBox(p);
  checkEqual(caption(box) + L": " + Program::boxText(box),
             L"NOTICE: Fusing image done", L"the run's box");
  check(p.boxes().size() == 1, L"more than one box after the run");
  // Read while the box is still open: nothing may change them after it.
  std::vector<std::pair<int, std::wstring>> fields{{1006, p.text(1006)}};
  for (int id : kResultFields)
    fields.emplace_back(id, p.text(id));
  Program::closeBox(box);
  check(waitFor([&] { return p.boxes().empty(); }), L"a further box after the run");
  endProgram(p);

  FILE *out = _wfopen(fieldsOut.c_str(), L"wb");
  check(out != nullptr, L"cannot write " + fieldsOut);
  for (const auto &field : fields)
    std::fprintf(out, "%d %s\n", field.first, narrow(field.second).c_str());
  std::fclose(out);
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
  check(waitFor([&] { return p.boxes().empty(); }), L"a further box after the refusal");
  // A typed sector is read once the card is known, and its size shown.
  if (rootFsSector == nullptr)
    checkEqual(p.text(1006), L"kept size", L"drive size after the refusal");
  for (int id : kResultFields)
    checkEqual(p.text(id), L"kept " + std::to_wstring(id),
               L"edit " + std::to_wstring(id) + L" after the refusal");
  endProgram(p);
}

// ---- The resources stored in the executable --------------------------------
//
// Tavorin.exe is read as a data file, not run: the dialog templates, the
// drive list, the string, the icon group and the manifest are compared with
// what the dialogs are meant to hold. The resource compiler adds and drops
// style bits by itself, so the full stored style of every control is
// compared, not only the bits the script names.

const WORD kNeutralLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT); // 0x0800
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);        // 1033
const WORD kDialogInitType = 240;                                           // DLGINIT

enum class Kind { Button, Edit, Static, Combo };

struct ExpectedControl {
  DWORD id; // -1 is stored as 0xFFFFFFFF
  Kind kind;
  const wchar_t *text; // "#N": the ordinal N; null: any non-empty text
  short x, y, w, h;
  DWORD style;
};

struct ExpectedDialog {
  int name;
  DWORD style;
  DWORD exStyle;
  short x, y, w, h;
  const wchar_t *caption;
  bool captionEndsWithWebAddress; // caption, one space, then a web address
  const ExpectedControl *controls;
  size_t count;
};

const DWORD kStaticId = 0xFFFFFFFF;
const DWORD kChild = WS_CHILD | WS_VISIBLE;
const DWORD kCombo = kChild | CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP;
const DWORD kEdit = kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
const DWORD kPush = kChild | WS_TABSTOP | BS_PUSHBUTTON;
const DWORD kDefault = kChild | WS_TABSTOP | BS_DEFPUSHBUTTON;
const DWORD kLabel = kChild | SS_LEFT | WS_GROUP;
const DWORD kFrame = kChild | BS_GROUPBOX;

// The main dialog's controls in template order, which is its tab order.
const ExpectedControl kMainControls[] = {
    {1011, Kind::Combo, L"", 61, 8, 30, 30, kCombo},
    {1006, Kind::Edit, L"", 143, 7, 89, 14, kEdit},
    {1019, Kind::Button, L"Clear All", 273, 7, 32, 16, kPush},
    {1002, Kind::Edit, L"", 51, 44, 219, 16, kEdit},
    {1003, Kind::Button, L"Browse", 273, 44, 32, 16, kPush},
    {1007, Kind::Edit, L"", 118, 63, 35, 16, kEdit},
    {1008, Kind::Edit, L"", 172, 63, 38, 16, kEdit},
    {1009, Kind::Edit, L"", 251, 63, 18, 16, kEdit},
    {1004, Kind::Edit, L"", 52, 103, 218, 16, kEdit},
    {1005, Kind::Button, L"Browse", 273, 103, 32, 16, kPush},
    {1010, Kind::Edit, L"", 118, 122, 35, 16, kEdit},
    {1012, Kind::Edit, L"", 172, 122, 38, 16, kEdit},
    {1013, Kind::Edit, L"", 251, 122, 18, 16, kEdit},
    {1041, Kind::Edit, L"", 38, 165, 57, 15, kEdit},
    {1022, Kind::Edit, L"", 140, 165, 130, 15, kEdit},
    {1023, Kind::Button, L"Browse", 273, 164, 32, 16, kPush},
    {1014, Kind::Edit, L"", 118, 183, 35, 16, kEdit},
    {1015, Kind::Edit, L"", 172, 183, 38, 16, kEdit},
    {1016, Kind::Edit, L"", 252, 183, 18, 16, kEdit},
    {1000, Kind::Button, L"START", 121, 268, 67, 17, kDefault},
    {kStaticId, Kind::Static, L"Image File:", 12, 47, 36, 8, kLabel},
    {kStaticId, Kind::Static, L"Drive Size", 103, 10, 33, 12, kLabel},
    {kStaticId, Kind::Static, L"SD/MMC Drive", 7, 10, 47, 13, kLabel},
    {kStaticId, Kind::Static, L"The image file will be fused from ", 12, 65, 106, 12, kLabel},
    {kStaticId, Kind::Static, L"to", 159, 64, 10, 12, kLabel},
    {kStaticId, Kind::Static, L"on driver", 216, 66, 30, 8, kLabel},
    {kStaticId, Kind::Button, L"BootLoader(~536KB)-shoud u-boot-movi.bin for SD boot",
     7, 34, 302, 52, kFrame},
    {kStaticId, Kind::Static, L"Image File:", 12, 106, 36, 8, kLabel},
    {kStaticId, Kind::Static, L"The image file will be fused from ", 12, 124, 106, 12, kLabel},
    {kStaticId, Kind::Static, L"to", 160, 123, 10, 12, kLabel},
    {kStaticId, Kind::Static, L"on driver", 216, 125, 30, 8, kLabel},
    {kStaticId, Kind::Button, L"Kernel(~4MB)", 7, 90, 302, 55, kFrame},
    {kStaticId, Kind::Button,
     L"Specific Sector-should be root-qtopia.img for root file system", 7, 149, 302, 55,
     kFrame},
    {kStaticId, Kind::Static, L"Sector", 14, 167, 22, 8, kLabel},
    {kStaticId, Kind::Static, L"Image File:", 102, 167, 36, 12, kLabel},
    {kStaticId, Kind::Static, L"The image file will be fused from ", 12, 186, 106, 12, kLabel},
    {kStaticId, Kind::Static, L"to", 160, 185, 10, 12, kLabel},
    {kStaticId, Kind::Static, L"on driver", 216, 187, 30, 8, kLabel},
    {1042, Kind::Edit, L"", 37, 215, 57, 15, kEdit},
    {1024, Kind::Edit, L"", 139, 215, 130, 15, kEdit},
    {1025, Kind::Button, L"Browse", 273, 214, 32, 16, kPush},
    {1017, Kind::Edit, L"", 117, 232, 35, 16, kEdit},
    {1018, Kind::Edit, L"", 171, 232, 38, 16, kEdit},
    {1020, Kind::Edit, L"", 251, 232, 18, 16, kEdit},
    {kStaticId, Kind::Static, L"Sector", 13, 216, 22, 8, kLabel},
    {kStaticId, Kind::Static, L"Image File:", 101, 216, 36, 12, kLabel},
    {kStaticId, Kind::Static, L"The image file will be fused from ", 11, 235, 106, 12, kLabel},
    {kStaticId, Kind::Static, L"to", 159, 235, 10, 12, kLabel},
    {kStaticId, Kind::Static, L"on driver", 215, 237, 30, 8, kLabel},
    {kStaticId, Kind::Button, L"Specific Sector-should be u-boot.bin for nand boot", 5,
     204, 302, 55, kFrame},
};

// The About box's controls; its copyright line may read anything.
const ExpectedControl kAboutControls[] = {
    {kStaticId, Kind::Static, L"#128", 11, 17, 20, 20, kChild | SS_ICON},
    {kStaticId, Kind::Static, L"Tavorin for Veltrane V1.2", 40, 10, 135, 8,
     kChild | SS_LEFT | WS_GROUP | SS_NOPREFIX},
    {kStaticId, Kind::Static, nullptr, 40, 25, 122, 8, kChild | SS_LEFT | WS_GROUP},
    {IDOK, Kind::Button, L"OK", 178, 7, 50, 16,
     kChild | WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON},
    {1006, Kind::Edit, L"", 7, 47, 221, 91,
     kChild | WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOHSCROLL |
         ES_READONLY},
};

const ExpectedDialog kDialogs[] = {
    {102, 0x90CA08C8, WS_EX_APPWINDOW, 0, 0, 316, 297, L"Tavorin for Veltrane", true,
     kMainControls, sizeof kMainControls / sizeof kMainControls[0]},
    {100, 0x80C800C8, 0, 0, 0, 235, 145, L"About Tavorin", false, kAboutControls,
     sizeof kAboutControls / sizeof kAboutControls[0]},
};

std::wstring hex(DWORD value, int digits = 8) {
  std::wstring text = L"0x";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    text += L"0123456789ABCDEF"[(value >> shift) & 0xF];
  return text;
}

/// Every difference found, so that one run reports them all.
class Mismatches {
public:
  void add(const std::wstring &what) { list_.push_back(what); }
  void number(const std::wstring &where, const wchar_t *field, long got, long want) {
    if (got != want)
      add(where + L" " + field + L": got " + std::to_wstring(got) + L", want " +
          std::to_wstring(want));
  }
  void bits(const std::wstring &where, const wchar_t *field, DWORD got, DWORD want) {
    if (got != want)
      add(where + L" " + field + L": got " + hex(got) + L", want " + hex(want) +
          L" (extra " + hex(got & ~want) + L", missing " + hex(want & ~got) + L")");
  }
  void text(const std::wstring &where, const wchar_t *field, const std::wstring &got,
            const std::wstring &want) {
    if (got != want)
      add(where + L" " + field + L": got \"" + got + L"\", want \"" + want + L"\"");
  }
  void raiseIfAny() const {
    if (list_.empty())
      return;
    std::wstring all = std::to_wstring(list_.size()) + L" mismatch(es)";
    for (const std::wstring &m : list_)
      all += L"; " + m;
    throw Failure{all};
  }

private:
  std::vector<std::wstring> list_;
};

/// Reads little-endian fields from a resource; reading past its end fails.
class Reader {
public:
  Reader(const std::vector<BYTE> &data, const std::wstring &what)
      : data_(data), what_(what) {}
  template <typename T> T take() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, data_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  /// A text or an ordinal: none (""), "#N" for ordinal N, or the text.
  std::wstring nameOrOrdinal() {
    WORD first = take<WORD>();
    if (first == 0xFFFF)
      return L"#" + std::to_wstring(take<WORD>());
    std::wstring text;
    for (WORD c = first; c != 0; c = take<WORD>())
      text += static_cast<wchar_t>(c);
    return text;
  }
  std::wstring text() {
    std::wstring text;
    for (WORD c = take<WORD>(); c != 0; c = take<WORD>())
      text += static_cast<wchar_t>(c);
    return text;
  }
  void skip(size_t bytes) {
    need(bytes);
    at_ += bytes;
  }
  void alignToDword() { at_ = std::min(data_.size(), (at_ + 3) & ~size_t{3}); }
  size_t left() const { return data_.size() - at_; }

private:
  void need(size_t bytes) const {
    if (data_.size() - at_ < bytes)
      throw Failure{what_ + L" ends early, at byte " + std::to_wstring(at_)};
  }
  const std::vector<BYTE> &data_;
  std::wstring what_;
  size_t at_ = 0;
};

/// The executable mapped as a data file, with the list of its resources
/// taken from its resource directory (the lookup by language falls back to
/// other languages, so where a resource is stored is read from the list).
class ResourceFile {
public:
  explicit ResourceFile(const std::wstring &path) {
    module_ = LoadLibraryExW(path.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    check(module_ != nullptr, L"cannot load " + path + L" as a data file, error " +
                                  std::to_wstring(GetLastError()));
    EnumResourceTypesW(module_, &ResourceFile::onType, reinterpret_cast<LONG_PTR>(this));
  }
  ~ResourceFile() { FreeLibrary(module_); }
  ResourceFile(const ResourceFile &) = delete;
  ResourceFile &operator=(const ResourceFile &) = delete;

  struct Entry {
    std::wstring type, name;
    WORD language;
  };
  const std::vector<Entry> &entries() const { return entries_; }

  /// The languages resource `type`/`name` is stored under.
  std::vector<WORD> languages(WORD type, WORD name) const {
    std::vector<WORD> found;
    for (const Entry &e : entries_)
      if (e.type == L"#" + std::to_wstring(type) && e.name == L"#" + std::to_wstring(name))
        found.push_back(e.language);
    return found;
  }

  /// The bytes of a resource stored under exactly `language`.
  std::vector<BYTE> data(WORD type, WORD name, WORD language) const {
    std::wstring what = L"resource " + std::to_wstring(type) + L"/" +
                        std::to_wstring(name) + L" under language " + hex(language, 4);
    std::vector<WORD> stored = languages(type, name);
    bool there = false;
    std::wstring list;
    for (WORD l : stored) {
      there = there || l == language;
      list += (list.empty() ? L"" : L", ") + hex(l, 4);
    }
    check(there, L"no " + what + L" (stored under: " + (list.empty() ? L"none" : list) +
                     L")");
    HRSRC found = FindResourceExW(module_, MAKEINTRESOURCEW(type), MAKEINTRESOURCEW(name),
                                  language);
    check(found != nullptr, L"cannot find " + what);
    const BYTE *bytes = static_cast<const BYTE *>(LockResource(LoadResource(module_, found)));
    check(bytes != nullptr, L"cannot read " + what);
    return std::vector<BYTE>(bytes, bytes + SizeofResource(module_, found));
  }

private:
  static std::wstring nameOf(LPCWSTR name) {
    return IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name))
                                : std::wstring(name);
  }
  static BOOL CALLBACK onType(HMODULE module, LPWSTR type, LONG_PTR self) {
    EnumResourceNamesW(module, type, &ResourceFile::onName, self);
    return TRUE;
  }
  static BOOL CALLBACK onName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR self) {
    EnumResourceLanguagesW(module, type, name, &ResourceFile::onLanguage, self);
    return TRUE;
  }
  static BOOL CALLBACK onLanguage(HMODULE, LPCWSTR type, LPCWSTR name, WORD language,
                                  LONG_PTR self) {
    reinterpret_cast<ResourceFile *>(self)->entries_.push_back(
        {nameOf(type), nameOf(name), language});
    return TRUE;
  }
  HMODULE module_ = nullptr;
  std::vector<Entry> entries_;
};

// ---- The one template parser ----

struct StoredControl {
  DWORD helpId, exStyle, style;
  short x, y, w, h;
  DWORD id;
  std::wstring windowClass; // "#N" for a predefined class's ordinal
  std::wstring text;
  WORD extraBytes;
};

struct StoredDialog {
  WORD version, signature;
  DWORD helpId, exStyle, style;
  WORD count;
  short x, y, w, h;
  std::wstring menu, windowClass, caption;
  WORD points = 0, weight = 0;
  BYTE italic = 0, charset = 0;
  std::wstring font;
  std::vector<StoredControl> controls;
};

/// An extended dialog template: the header (DLGTEMPLATEEX), then its items
/// (DLGITEMTEMPLATEEX), each starting on a DWORD boundary.
StoredDialog parseDialog(const std::vector<BYTE> &data, const std::wstring &what) {
  Reader r(data, what);
  StoredDialog d;
  d.version = r.take<WORD>();
  d.signature = r.take<WORD>();
  check(d.version == 1 && d.signature == 0xFFFF, what + L" is not an extended template");
  d.helpId = r.take<DWORD>();
  d.exStyle = r.take<DWORD>();
  d.style = r.take<DWORD>();
  d.count = r.take<WORD>();
  d.x = r.take<short>();
  d.y = r.take<short>();
  d.w = r.take<short>();
  d.h = r.take<short>();
  d.menu = r.nameOrOrdinal();
  d.windowClass = r.nameOrOrdinal();
  d.caption = r.text();
  if (d.style & (DS_SETFONT | DS_SHELLFONT)) {
    d.points = r.take<WORD>();
    d.weight = r.take<WORD>();
    d.italic = r.take<BYTE>();
    d.charset = r.take<BYTE>();
    d.font = r.text();
  }
  for (WORD i = 0; i < d.count; ++i) {
    r.alignToDword();
    StoredControl c;
    c.helpId = r.take<DWORD>();
    c.exStyle = r.take<DWORD>();
    c.style = r.take<DWORD>();
    c.x = r.take<short>();
    c.y = r.take<short>();
    c.w = r.take<short>();
    c.h = r.take<short>();
    c.id = r.take<DWORD>();
    c.windowClass = r.nameOrOrdinal();
    c.text = r.nameOrOrdinal();
    c.extraBytes = r.take<WORD>();
    r.skip(c.extraBytes);
    d.controls.push_back(c);
  }
  return d;
}

/// The kind a control's class names, by predefined ordinal or class name.
std::wstring kindName(Kind kind) {
  switch (kind) {
  case Kind::Button: return L"button";
  case Kind::Edit: return L"edit";
  case Kind::Static: return L"static";
  case Kind::Combo: return L"combo box";
  }
  return L"?";
}

std::wstring kindOf(const std::wstring &windowClass) {
  struct Class {
    const wchar_t *ordinal;
    const wchar_t *name;
    Kind kind;
  };
  const Class classes[] = {{L"#128", L"Button", Kind::Button},
                           {L"#129", L"Edit", Kind::Edit},
                           {L"#130", L"Static", Kind::Static},
                           {L"#133", L"ComboBox", Kind::Combo}};
  for (const Class &c : classes)
    if (windowClass == c.ordinal || lstrcmpiW(windowClass.c_str(), c.name) == 0)
      return kindName(c.kind);
  return L"class \"" + windowClass + L"\"";
}

bool isWebAddress(const std::wstring &text) {
  size_t host = 0;
  for (const wchar_t *scheme : {L"https://", L"http://"})
    if (text.rfind(scheme, 0) == 0)
      host = std::wcslen(scheme);
  if (host == 0 && text.rfind(L"www.", 0) != 0)
    return false;
  size_t dot = text.find(L'.', host);
  return dot != std::wstring::npos && dot > host && dot + 1 < text.size() &&
         text.find_first_of(L" \t\r\n") == std::wstring::npos;
}

// ---- The one comparison ----

void compareDialog(const ExpectedDialog &want, const StoredDialog &got, Mismatches &m) {
  const std::wstring where = L"dialog " + std::to_wstring(want.name);
  m.bits(where, L"style", got.style, want.style);
  m.bits(where, L"extended style", got.exStyle, want.exStyle);
  m.number(where, L"x", got.x, want.x);
  m.number(where, L"y", got.y, want.y);
  m.number(where, L"width", got.w, want.w);
  m.number(where, L"height", got.h, want.h);
  m.text(where, L"menu", got.menu, L"");
  m.text(where, L"window class", got.windowClass, L"");
  if (want.captionEndsWithWebAddress) {
    const std::wstring start = std::wstring(want.caption) + L" ";
    if (got.caption.rfind(start, 0) != 0 || !isWebAddress(got.caption.substr(start.size())))
      m.add(where + L" caption: got \"" + got.caption + L"\", want \"" + start +
            L"\" and a web address");
  } else {
    m.text(where, L"caption", got.caption, want.caption);
  }
  m.text(where, L"font", got.font, L"MS Shell Dlg");
  m.number(where, L"font points", got.points, 8);
  m.number(where, L"font weight", got.weight, 0);
  m.number(where, L"font italic", got.italic, 0);
  m.number(where, L"font character set", got.charset, 1);
  m.number(where, L"control count", static_cast<long>(got.controls.size()),
           static_cast<long>(want.count));

  for (size_t i = 0; i < want.count && i < got.controls.size(); ++i) {
    const ExpectedControl &w = want.controls[i];
    const StoredControl &g = got.controls[i];
    const std::wstring at = where + L" control " + std::to_wstring(i + 1) + L" (id " +
                            std::to_wstring(static_cast<int>(w.id)) + L")";
    m.bits(at, L"id", g.id, w.id);
    m.text(at, L"kind", kindOf(g.windowClass), kindName(w.kind));
    if (w.text != nullptr)
      m.text(at, L"text", g.text, w.text);
    else if (g.text.empty() || g.text[0] == L'#')
      m.add(at + L" text: got \"" + g.text + L"\", want a line of text");
    m.number(at, L"x", g.x, w.x);
    m.number(at, L"y", g.y, w.y);
    m.number(at, L"width", g.w, w.w);
    m.number(at, L"height", g.h, w.h);
    m.bits(at, L"style", g.style, w.style);
    m.bits(at, L"extended style", g.exStyle, 0);
    m.number(at, L"help id", static_cast<long>(g.helpId), 0);
    m.number(at, L"creation data bytes", g.extraBytes, 0);
  }
}

// ---- The other resources ----

/// Bytes as text, a zero shown as "\0".
std::wstring shown(const std::vector<BYTE> &bytes) {
  std::wstring text;
  for (BYTE b : bytes)
    text += b == 0 ? std::wstring(L"\\0") : std::wstring(1, static_cast<wchar_t>(b));
  return text;
}

/// Template 102's initialisation data: one add-string request (the 16-bit
/// CB_ADDSTRING, 0x0403) for the drive combo box for each letter D to Z,
/// each an 8-bit text with its zero, then the end mark.
void checkDriveList(const ResourceFile &file, Mismatches &m) {
  const std::wstring where = L"initialisation data of 102";
  std::vector<BYTE> data = file.data(kDialogInitType, 102, kNeutralLanguage);
  Reader r(data, where);
  int count = 0;
  for (WORD control = r.take<WORD>(); control != 0; control = r.take<WORD>()) {
    const std::wstring at = where + L" entry " + std::to_wstring(++count);
    WORD message = r.take<WORD>();
    DWORD length = r.take<DWORD>();
    std::vector<BYTE> bytes;
    for (DWORD i = 0; i < length; ++i)
      bytes.push_back(r.take<BYTE>());
    m.number(at, L"control", control, 1011);
    m.bits(at, L"message", message, 0x0403);
    if (count <= 23)
      m.text(at, L"text", shown(bytes),
             std::wstring(1, static_cast<wchar_t>(L'C' + count)) + L"\\0");
  }
  m.number(where, L"entries", count, 23);
  m.number(where, L"bytes after the end mark", static_cast<long>(r.left()), 0);
}

/// String 101 sits in block 7 of the string table (16 counted texts a
/// block), sixth place; the block holds no other text.
void checkString(const ResourceFile &file, Mismatches &m) {
  std::vector<BYTE> data = file.data(6 /* RT_STRING */, 101 / 16 + 1, kNeutralLanguage);
  Reader r(data, L"string block 7");
  for (int i = 0; i < 16; ++i) {
    const int id = 96 + i;
    std::wstring text;
    for (WORD n = r.take<WORD>(); n > 0; --n)
      text += static_cast<wchar_t>(r.take<WORD>());
    m.text(L"string " + std::to_wstring(id), L"text", text,
           id == 101 ? L"&About Tavorin..." : L"");
  }
}

/// Icon group 128: nine images, icon resources 1 to 9 in order, 48, 32 and
/// 16 pixels at 4, then 8, then 24 bits per pixel, one plane each; every
/// image a bitmap of the size and depth its entry announces.
void checkIconGroup(const ResourceFile &file, Mismatches &m) {
  std::vector<BYTE> data = file.data(14 /* RT_GROUP_ICON */, 128, kNeutralLanguage);
  Reader r(data, L"icon group 128");
  const std::wstring where = L"icon group 128";
  m.number(where, L"reserved", r.take<WORD>(), 0);
  m.number(where, L"type", r.take<WORD>(), 1);
  WORD count = r.take<WORD>();
  m.number(where, L"images", count, 9);
  const int sizes[] = {48, 32, 16};
  const int depths[] = {4, 8, 24};
  for (WORD i = 0; i < count && i < 9; ++i) {
    const int size = sizes[i % 3], depth = depths[i / 3];
    const std::wstring at = where + L" entry " + std::to_wstring(i + 1);
    BYTE width = r.take<BYTE>(), height = r.take<BYTE>(), colours = r.take<BYTE>();
    r.take<BYTE>(); // reserved
    WORD planes = r.take<WORD>(), bits = r.take<WORD>();
    DWORD bytes = r.take<DWORD>();
    WORD icon = r.take<WORD>();
    m.number(at, L"width", width, size);
    m.number(at, L"height", height, size);
    m.number(at, L"colour count", colours, depth == 4 ? 16 : 0);
    m.number(at, L"planes", planes, 1);
    m.number(at, L"bits per pixel", bits, depth);
    m.number(at, L"icon resource", icon, i + 1);

    std::vector<BYTE> image = file.data(3 /* RT_ICON */, icon, kNeutralLanguage);
    m.number(at, L"bytes", static_cast<long>(bytes), static_cast<long>(image.size()));
    Reader header(image, L"icon " + std::to_wstring(icon));
    m.number(at, L"image header size", static_cast<long>(header.take<DWORD>()), 40);
    m.number(at, L"image width", header.take<LONG>(), size);
    m.number(at, L"image height (with mask)", header.take<LONG>(), 2 * size);
    m.number(at, L"image planes", header.take<WORD>(), 1);
    m.number(at, L"image bits per pixel", header.take<WORD>(), depth);
  }
}

/// The manifest (type 24, 1) under 1033: no XML declaration, the trust
/// section and the one dependency on the common controls 6 of the
/// architecture built.
void checkManifest(const ResourceFile &file, Mismatches &m) {
  std::vector<BYTE> data = file.data(24 /* RT_MANIFEST */, 1, kEnglishUs);
  const std::string text(data.begin(), data.end());
#ifdef _WIN64
  const char *architecture = "processorArchitecture=\"amd64\"";
#else
  const char *architecture = "processorArchitecture=\"x86\"";
#endif
  const char *wanted[] = {"manifestVersion=\"1.0\"",
                          "level=\"asInvoker\"",
                          "uiAccess=\"false\"",
                          "type=\"win32\"",
                          "name=\"Microsoft.Windows.Common-Controls\"",
                          "version=\"6.0.0.0\"",
                          architecture,
                          "publicKeyToken=\"6595b64144ccf1df\"",
                          "language=\"*\""};
  for (const char *w : wanted)
    if (text.find(w) == std::string::npos)
      m.add(L"manifest: no " + std::wstring(w, w + std::strlen(w)));
  if (text.find("<?xml") != std::string::npos)
    m.add(L"manifest: has an XML declaration");
  size_t dependencies = 0;
  for (size_t at = text.find("<dependency>"); at != std::string::npos;
       at = text.find("<dependency>", at + 1))
    ++dependencies;
  m.number(L"manifest", L"dependencies", static_cast<long>(dependencies), 1);
}

/// Everything but the manifest is stored under 0x0800, the manifest under
/// 1033 only.
void checkLanguages(const ResourceFile &file, Mismatches &m) {
  check(!file.entries().empty(), L"the resource directory lists nothing");
  for (const ResourceFile::Entry &e : file.entries()) {
    WORD want = e.type == L"#24" ? kEnglishUs : kNeutralLanguage;
    if (e.language != want)
      m.add(L"resource " + e.type + L"/" + e.name + L" stored under language " +
            hex(e.language, 4) + L", want " + hex(want, 4));
  }
}

void checkDialog(const ResourceFile &file, const ExpectedDialog &dialog, Mismatches &m) {
  std::vector<BYTE> data =
      file.data(5 /* RT_DIALOG */, static_cast<WORD>(dialog.name), kNeutralLanguage);
  compareDialog(dialog, parseDialog(data, L"dialog " + std::to_wstring(dialog.name)), m);
}

/// The templates, the drive list, the string, the icon group, the manifest
/// and the languages of everything, read from the executable file.
void storedResources(const std::wstring &exe) {
  ResourceFile file(exe);
  Mismatches m;
  const std::function<void()> parts[] = {
      [&] { checkDialog(file, kDialogs[0], m); },
      [&] { checkDialog(file, kDialogs[1], m); },
      [&] { checkDriveList(file, m); },
      [&] { checkString(file, m); },
      [&] { checkIconGroup(file, m); },
      [&] { checkManifest(file, m); },
      [&] { checkLanguages(file, m); },
  };
  // A part that cannot be read is one mismatch; the others still run.
  for (const auto &part : parts) {
    try {
      part();
    } catch (const Failure &f) {
      m.add(f.what);
    }
  }
  m.raiseIfAny();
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

} // namespace

int wmain(int argc, wchar_t **argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == L"suite")
      return runSuite(args[1]);
    if (args.size() == 3 && args[0] == L"show") {
      // Leaves the program open for a picture; "close" ends it.
      auto *p = new Program(args[2]);
      std::vector<HWND> shown{p->dialog};
      if (args[1] == L"about") {
        PostMessageW(p->dialog, WM_SYSCOMMAND, 16, 0);
        shown.push_back(p->waitBox(L"About Tavorin"));
      }
      // The picture is taken once nothing is left to paint, the controls
      // included.
      for (HWND hwnd : shown) {
        std::vector<HWND> windows{hwnd};
        for (HWND child = GetWindow(hwnd, GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT))
          windows.push_back(child);
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs, &ignored);
        waitFor([&] {
          for (HWND w : windows)
            if (GetUpdateRect(w, nullptr, FALSE))
              return false;
          return true;
        });
        SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs, &ignored);
      }
      RECT r{};
      GetWindowRect(shown.back(), &r);
      std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left,
                  r.bottom - r.top);
      return 0;
    }
    if ((args.size() == 10 && args[0] == L"fuse") ||
        ((args.size() == 10 || args.size() == 11) && args[0] == L"refuse")) {
      SimulatedCard card{args[2], args[3], args[4]};
      std::vector<std::wstring> images(args.begin() + 6, args.begin() + 10);
      if (args[0] == L"fuse")
        fuseOverCard(card, args[1], args[5], images);
      else
        refuseCard(card, args[1], args[5], images,
                   args.size() == 11 ? &args[10] : nullptr);
      std::printf("ok    %s over a %s\n", narrow(args[0]).c_str(),
                  narrow(args[4]).c_str());
      return 0;
    }
    if (args.size() == 1 && args[0] == L"close") {
      auto mains = dialogsOf(0, [](const std::wstring &c) {
        return c.rfind(kMainCaptionStart, 0) == 0;
      });
      for (HWND hwnd : mains) {
        HANDLE process =
            OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processOf(hwnd));
        if (process != nullptr) {
          TerminateProcess(process, 0);
          WaitForSingleObject(process, kWaitMs);
          CloseHandle(process);
        }
      }
      return 0;
    }
  } catch (const Failure &f) {
    std::printf("FAIL  %s\n", narrow(f.what).c_str());
    return 1;
  }
  std::printf("usage: harness suite|show main|show about|close|fuse|refuse ...\n");
  return 2;
}
