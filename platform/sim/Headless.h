//===- Headless.h - Running dialogs without a screen, for tests -----------===//
//
// Native only. A test plays the operator of a dialog: it opens the dialog
// headless (window and controls from the template, initialisation run, no
// modal loop), types into controls, presses buttons through the dialog's
// own message routing, and reads what the controls show. Modal dialogs that
// the program opens itself (DoModal) are played by a function registered
// for their template; without one they end at once with IDCANCEL, as if the
// operator pressed Escape, so no test can hang in a modal loop.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_SIM_HEADLESS_H
#define TAVORIN_PLATFORM_SIM_HEADLESS_H

#include "platform/CDialog.h"
#include "platform/sim/WindowSystem.h"

#include <functional>
#include <string>
#include <vector>

namespace sim {

/// Opens `dialog` headless for the lifetime of this object.
class HeadlessDialog {
public:
  explicit HeadlessDialog(CDialog &dialog);
  ~HeadlessDialog();
  HeadlessDialog(const HeadlessDialog &) = delete;
  HeadlessDialog &operator=(const HeadlessDialog &) = delete;

  /// False when the dialog has no template.
  bool IsOpen() const { return dialog_.m_hWnd != nullptr; }
  HWND Window() const { return dialog_.m_hWnd; }

  std::wstring Text(int id) const;
  void SetText(int id, const std::wstring &text);
  /// Presses a button: BN_CLICKED through the dialog's window procedure.
  /// Like the real control, a disabled dialog takes no click; an enabled
  /// button takes the focus, as a mouse click gives it.
  void Click(int id);
  /// What Enter in the dialog does with `id` as its default button: the
  /// button's command, the focus left where it is.
  void SendCommand(int id);
  /// Gives the keyboard focus to control `id`, as a click or Tab would.
  void Focus(int id);
  /// The control with the keyboard focus (its identifier), or 0 when the
  /// focus lies in no control of the dialog.
  int Focused() const;
  std::vector<std::wstring> ComboItems(int id) const;
  const WindowState &State() const;

private:
  CDialog &dialog_;
};

/// Plays the operator of every modal run of template `templateId`; called
/// once the dialog has initialised. Cleared by ClearModalPlayers.
void OnModal(UINT templateId, std::function<void(CDialog &)> play);
void ClearModalPlayers();

} // namespace sim

#endif // TAVORIN_PLATFORM_SIM_HEADLESS_H
