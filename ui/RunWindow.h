//===- RunWindow.h - The main window while a run writes the card ----------===//
//
// The card is written on a worker thread (RunThread.h); the window's thread
// keeps its message loop, so the window repaints, moves, minimises and
// answers the system at any card speed. While the run goes on, nothing the
// operator does may change or restart it, nor end the program in the middle
// of a write, and the caption and the taskbar button show how far it is.
// What the run reports arrives here, on the window's thread: its boxes come
// up owned by the window, the card's size and each slot's range go to their
// controls.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_UI_RUNWINDOW_H
#define TAVORIN_UI_RUNWINDOW_H

#include "fusing/RunReport.h"
#include "platform/CString.h"
#include "platform/WinTypes.h"

#include <vector>

class CTavorinDlg;

/// The reason Windows shows while a run holds off a shutdown or log-off.
extern const wchar_t kShutdownReason[];

/// The caption during a run: "37% - Kernel - " or "80% - Checking Kernel - "
/// before the usual caption.
CString RunCaption(unsigned percent, const wchar_t *image, bool checking,
                   const CString &usual);

/// The window's state for one run, from START until the run ends. Made
/// first thing in the run; whichever way the run ends, the window is given
/// back exactly as it was: the controls enabled as they were, the focus
/// where it was, the usual caption, no progress on the taskbar, no reason
/// holding off a shutdown. A box of the run comes up over the window given
/// back.
class RunWindow : public fusing::RunReport {
public:
  explicit RunWindow(CTavorinDlg &dlg);
  ~RunWindow() override;
  RunWindow(const RunWindow &) = delete;
  RunWindow &operator=(const RunWindow &) = delete;

  /// The bytes the run writes and reads back, size tags included.
  void SetTotal(ULONGLONG bytes);
  /// The image now written (`checking` false) or read back; `image` is
  /// shown in the caption and must outlive the run.
  void Stage(const wchar_t *image, bool checking) override;
  /// `bytes` more are written or read back: the caption and the taskbar
  /// follow.
  void Advance(ULONGLONG bytes);
  /// Gives the window back as it was; the destructor does it too.
  void End();
  /// The focus back on the control that had it at START, unless a box
  /// holds the window or the focus is there already.
  void RestoreFocus();

  // What the run reports.
  void Box(const CString &text, const wchar_t *caption) override;
  void DriveSize(const CString &text) override;
  void Total(ULONGLONG bytes) override { SetTotal(bytes); }
  void Progress(ULONGLONG bytes) override { Advance(bytes); }
  void SlotWritten(size_t slot, uint32_t first, uint32_t last,
                   const CString &driveLetter) override;
  void Finished() override { End(); }

  /// Whether the window refuses `message` during the run; when it does,
  /// `*result` is the answer. Once the window is given back, until the run
  /// has let go of everything, what would close the window or start another
  /// run is held instead, for the window to take after the run.
  bool Refuse(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result);

  /// A media notice that came during the run, held to be shown after it,
  /// so that the window answers at once and the sender is not held either.
  void HoldNotice(WPARAM eventType, LPARAM eventData);

  struct Held {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  struct HeldNotice {
    WPARAM eventType;
    DEV_BROADCAST_VOLUME volume;
  };
  /// What was held during the run, oldest first; taken once.
  std::vector<Held> TakeHeldMessages() { return std::move(held_); }
  std::vector<HeldNotice> TakeHeldNotices() { return std::move(notices_); }

private:
  void Show();

  struct Control {
    int id;
    bool enabled;
  };

  CTavorinDlg &dlg_;
  CString usual_;
  std::vector<Control> controls_;
  int focus_ = 0; // the control that had the focus at START
  std::vector<Held> held_;
  std::vector<HeldNotice> notices_;
  ULONGLONG total_ = 0;
  ULONGLONG done_ = 0;
  const wchar_t *image_ = nullptr;
  bool checking_ = false;
  unsigned shownPercent_ = 101; // none yet
  bool captionChanged_ = false;
  bool ended_ = false;
};

#endif // TAVORIN_UI_RUNWINDOW_H
