//===- RunThread.cpp - A fusing run on its worker thread -----------------===//
//
// Every report goes to the window as a queued call, behind the ones before
// it. The bytes written are added up here and shown by at most one queued
// call at a time, so a fast card cannot flood the window's queue and a slow
// window (a box open, the window being dragged) never holds the card up.
// Only a box is waited for.
//
//===----------------------------------------------------------------------===//

#include "ui/RunThread.h"

#include "ui/TavorinDlg.h"

RunThread::RunThread(CTavorinDlg &dlg)
    : dlg_(dlg), hwnd_(dlg.GetSafeHwnd()), window_(dlg) {}

// A run the window let go of has ended; this waits only for a worker that
// was started and never finished, as when the window is torn down.
RunThread::~RunThread() { worker_.Join(); }

bool RunThread::Start(fusing::RunRequest request) {
  request_ = std::move(request);
  return worker_.Start([this] { work(); });
}

void RunThread::work() {
  try {
    fuser_.Run(request_);
  } catch (...) {
    // Nothing may unwind out of the worker: the window's thread reports it
    // as it reports any failed command.
    escaped_ = std::current_exception();
  }
  // The last thing the worker does: the window may let go of this object
  // as soon as the call runs.
  CTavorinDlg *dlg = &dlg_;
  platform::PostToWindow(hwnd_, [dlg] { dlg->EndRun(); });
}

void RunThread::Finish() {
  worker_.Join();
  window_.End();
  // The run's last box may have left the focus on the window itself.
  window_.RestoreFocus();
  if (escaped_)
    std::rethrow_exception(escaped_);
}

void RunThread::Box(const CString &text, const wchar_t *caption) {
  platform::CallOnWindow(hwnd_, [&] { window_.Box(text, caption); });
}

void RunThread::DriveSize(const CString &text) {
  platform::PostToWindow(hwnd_, [this, text] { window_.DriveSize(text); });
}

void RunThread::Total(ULONGLONG bytes) {
  platform::PostToWindow(hwnd_, [this, bytes] { window_.Total(bytes); });
}

void RunThread::Stage(const wchar_t *image, bool checking) {
  platform::PostToWindow(
      hwnd_, [this, image, checking] { window_.Stage(image, checking); });
}

void RunThread::Progress(ULONGLONG bytes) {
  unshown_ += bytes;
  if (showQueued_.exchange(true))
    return;
  platform::PostToWindow(hwnd_, [this] {
    showQueued_ = false;
    window_.Progress(unshown_.exchange(0));
  });
}

void RunThread::SlotWritten(size_t slot, uint32_t first, uint32_t last,
                            const CString &driveLetter) {
  platform::PostToWindow(hwnd_, [this, slot, first, last, driveLetter] {
    window_.SlotWritten(slot, first, last, driveLetter);
  });
}

void RunThread::Finished() {
  platform::PostToWindow(hwnd_, [this] { window_.Finished(); });
}
