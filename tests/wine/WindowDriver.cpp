//===- WindowDriver.cpp - Plays the operator on another process's window -===//

#include "WindowDriver.h"

#include <cstdio>

namespace harness {

// Matched only at the start of a caption (rfind at position 0), so a main caption that goes on
// after these words still counts as the main dialog.
const wchar_t kMainCaptionStart[] = L"Tavorin for Veltrane";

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

// Calls ready at least once, so a limit of 0 still checks once; the unsigned tick difference stays
// right across GetTickCount's wraparound. An exception thrown by ready leaves the wait and reaches
// the caller.
bool waitFor(const std::function<bool()> &ready, DWORD limit) {
  DWORD start = GetTickCount();
  while (!ready()) {
    if (GetTickCount() - start > limit)
      return false;
    Sleep(10);
  }
  return true;
}

// The timeout turns a hung window into a Failure instead of a blocked harness. The buffer gets one
// more slot because WM_GETTEXT counts the terminator, then is cut to the count copied; if the
// second call fails, got stays 0 and the text is empty.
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

namespace {

// Carried through EnumWindows' LPARAM; ok points at the caller's predicate and is valid only
// during dialogsOf.
struct Search {
  DWORD pid; // 0: any process
  const std::function<bool(const std::wstring &)> *ok;
  std::vector<HWND> found;
};

// Keeps visible top-level windows of the standard dialog class "#32770" whose caption, cut to 255
// characters, passes the predicate. Returning TRUE every time lets the enumeration visit all
// windows.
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

} // namespace

std::vector<HWND>
dialogsOf(DWORD pid,
          const std::function<bool(const std::wstring &)> &captionOk) {
  Search search{pid, &captionOk, {}};
  EnumWindows(&collectDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<std::wstring> comboItems(HWND combo) {
  std::vector<std::wstring> items;
  LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, i, 0);
    // A negative length (CB_ERR) is taken as 0, so a failing item comes back empty.
    std::wstring item(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(&item[0]));
    item.resize(static_cast<size_t>(length > 0 ? length : 0));
    items.push_back(item);
  }
  return items;
}

// {"a","b","c"} gives "a|b|c"; an empty list gives empty text.
std::wstring joined(const std::vector<std::wstring> &parts) {
  std::wstring out;
  for (const std::wstring &part : parts)
    out += (out.empty() ? L"" : L"|") + part;
  return out;
}

std::wstring caption(HWND hwnd) {
  wchar_t text[256] = {};
  GetWindowTextW(hwnd, text, 256);
  return text;
}

Program::Program(const std::wstring &exe) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring command = L"\"" + exe + L"\"";
  if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &si, &pi_))
    throw Failure{L"cannot start " + exe};
  // An early exit throws with the exit code, e.g. 3 when the card variant refuses its
  // configuration, instead of waiting out the limit.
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

// Kills the process only if it is still running, then waits up to kWaitMs so it is gone before the
// handles close.
Program::~Program() {
  if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
    TerminateProcess(pi_.hProcess, 1);
  WaitForSingleObject(pi_.hProcess, kWaitMs);
  CloseHandle(pi_.hThread);
  CloseHandle(pi_.hProcess);
}

HWND Program::item(int id) const {
  HWND h = GetDlgItem(dialog, id);
  if (h == nullptr)
    throw Failure{L"no control " + std::to_wstring(id)};
  return h;
}

void Program::setText(int id, const std::wstring &value) const {
  SendMessageW(item(id), WM_SETTEXT, 0,
               reinterpret_cast<LPARAM>(value.c_str()));
}

// Posted, so it returns before the dialog handles the command; callers wait for its effect.
void Program::click(int id) const {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(item(id)));
}

void Program::key(int id, WPARAM virtualKey) const {
  // Looked up once: a key that ends the program may have closed the dialog
  // before the release is posted.
  HWND control = item(id);
  // lParam 1 is a repeat count of one; 0xC0000001 also sets the previous-state and transition bits
  // that mark a release.
  PostMessageW(control, WM_KEYDOWN, virtualKey, 1);
  PostMessageW(control, WM_KEYUP, virtualKey, 0xC0000001);
}

// The main dialog is skipped even when its caption matches, so only another window is returned.
HWND Program::waitBox(const std::wstring &caption) const {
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

std::vector<HWND> Program::boxes() const {
  auto all =
      dialogsOf(pi_.dwProcessId, [](const std::wstring &) { return true; });
  std::vector<HWND> others;
  for (HWND h : all)
    if (h != dialog)
      others.push_back(h);
  return others;
}

std::wstring Program::boxText(HWND box) {
  // 0xFFFF is the id of a message box's text control.
  return windowText(GetDlgItem(box, 0xFFFF));
}

void Program::closeBox(HWND box, int command) {
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), 0);
  // Waits until the window is destroyed, not just hidden.
  if (!waitFor([&] { return !IsWindow(box); }))
    throw Failure{L"a box did not close"};
}

void Program::expectBox(const std::wstring &caption,
                        const std::wstring &text) const {
  HWND box = waitBox(caption);
  // A box owned by the main dialog blocks it; one without that owner fails the case.
  check(GetWindow(box, GW_OWNER) == dialog, L"box not owned by the dialog");
  checkEqual(boxText(box), text, L"text of box " + caption);
  closeBox(box);
}

// True only if the process ended within limit.
bool Program::waitExit(DWORD limit) const {
  return WaitForSingleObject(pi_.hProcess, limit) == WAIT_OBJECT_0;
}

// Takes the first box of any caption, for runs whose ending box is not known beforehand.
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

} // namespace harness
