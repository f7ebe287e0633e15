//===- WindowDriver.h - Plays the operator on another process's window ---===//
//
// Finding the program's dialogs and boxes, waiting for them without fixed
// delays, reading and setting texts, pressing buttons and keys. Texts are
// read with WM_GETTEXT, buttons pressed with posted WM_COMMAND (a sent one
// that opens a modal box would block the harness), keys posted to a control
// so that the dialog manager's own loop handles them, and message boxes
// found by class, caption and owner.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_TESTS_WINE_WINDOWDRIVER_H
#define TAVORIN_TESTS_WINE_WINDOWDRIVER_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

extern const wchar_t kMainCaptionStart[];
const DWORD kWaitMs = 15000;

struct Failure {
  std::wstring what;
};

/// The text in ASCII, line ends and other characters escaped.
std::string narrow(const std::wstring &text);
void check(bool ok, const std::wstring &what);
void checkEqual(const std::wstring &got, const std::wstring &want,
                const std::wstring &what);

/// Waits for `ready` without a fixed delay: polls until it holds or the
/// generous limit passes.
bool waitFor(const std::function<bool()> &ready, DWORD limit = kWaitMs);

std::wstring windowText(HWND hwnd);
std::wstring caption(HWND hwnd);
DWORD processOf(HWND hwnd);

/// Visible dialog windows of `pid` (0: any process) whose caption passes
/// `captionOk`.
std::vector<HWND>
dialogsOf(DWORD pid,
          const std::function<bool(const std::wstring &)> &captionOk);

/// The items of a combo box in another process.
std::vector<std::wstring> comboItems(HWND combo);
/// The parts joined by "|".
std::wstring joined(const std::vector<std::wstring> &parts);

/// The program started and its main dialog visible; ended on destruction
/// if it still runs.
class Program {
public:
  explicit Program(const std::wstring &exe);
  ~Program();
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  HWND item(int id) const;
  std::wstring text(int id) const { return windowText(item(id)); }
  void setText(int id, const std::wstring &value) const;
  void click(int id) const;
  /// A key as the operator types it into control `id`: the dialog's modal
  /// loop takes it from the queue and hands it to the dialog manager.
  void key(int id, WPARAM virtualKey) const;

  /// The one visible box of this program with `caption`, other than the
  /// main dialog.
  HWND waitBox(const std::wstring &caption) const;
  std::vector<HWND> boxes() const;
  static std::wstring boxText(HWND box);
  static void closeBox(HWND box, int command = IDOK);
  /// Expects exactly one box with this caption and text, and closes it.
  void expectBox(const std::wstring &caption, const std::wstring &text) const;
  bool waitExit(DWORD limit = kWaitMs) const;
  DWORD pid() const { return pi_.dwProcessId; }

  HWND dialog = nullptr;

private:
  PROCESS_INFORMATION pi_{};
};

/// The first box the program shows, whatever its caption: a wrong box is
/// reported with its text instead of as a missing one.
HWND firstBox(const Program &p);

} // namespace harness

#endif
