//===- RunThread.h - A fusing run on its worker thread -------------------===//
//
// START makes one: the card's I/O runs on a worker thread, in the order the
// run has always had, while the window's thread keeps its message loop. All
// the run reports reaches the window on the window's thread, in the order
// it was reported (RunWindow.h); the worker waits only for the boxes, which
// the operator must close before the run goes on. The worker's last call
// gives the window back and lets go of the run.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_UI_RUNTHREAD_H
#define TAVORIN_UI_RUNTHREAD_H

#include "fusing/CardFuser.h"
#include "fusing/RunReport.h"
#include "platform/Worker.h"
#include "ui/RunWindow.h"

#include <atomic>
#include <exception>

class CTavorinDlg;

class RunThread : public fusing::RunReport {
public:
  /// Takes the window for the run (RunWindow): from here on it takes no
  /// input.
  explicit RunThread(CTavorinDlg &dlg);
  ~RunThread() override;
  RunThread(const RunThread &) = delete;
  RunThread &operator=(const RunThread &) = delete;

  RunWindow &Window() { return window_; }

  /// Starts `request` on the worker; false when there is no thread for it
  /// (nothing was run).
  bool Start(fusing::RunRequest request);

  /// On the window's thread, once the worker's last call came: waits for the
  /// worker's end and gives the window back. Rethrows what escaped the run,
  /// for the framework's report of a failed command.
  void Finish();

  // What the run reports, on the worker; each goes to the window's thread.
  void Box(const CString &text, const wchar_t *caption) override;
  void DriveSize(const CString &text) override;
  void Total(ULONGLONG bytes) override;
  void Stage(const wchar_t *image, bool checking) override;
  void Progress(ULONGLONG bytes) override;
  void SlotWritten(size_t slot, uint32_t first, uint32_t last,
                   const CString &driveLetter) override;
  void Finished() override;

private:
  void work();

  CTavorinDlg &dlg_;
  HWND hwnd_;
  RunWindow window_;
  fusing::RunRequest request_;
  fusing::CardFuser fuser_{*this};
  // Bytes reported on the worker and not yet shown. However fast the card,
  // one call at a time is queued for them: the window's queue cannot fill.
  std::atomic<ULONGLONG> unshown_{0};
  std::atomic<bool> showQueued_{false};
  std::exception_ptr escaped_;
  platform::WorkerThread worker_;
};

#endif // TAVORIN_UI_RUNTHREAD_H
