//===- RunWindow.cpp - The main window while a run writes the card --------===//
//
// The controls that take input are disabled rather than the window, so the
// window itself can still be moved, minimised and closed (which it refuses)
// and its message boxes keep their owner. Messages that reach the window
// anyway (a posted START, Escape through the dialog manager, the close box,
// Alt+F4, the system menu) are refused here, the closing ones with a beep.
// Disabling the control that has the focus takes the focus away, so it is
// noted first and given back with the controls.
//
//===----------------------------------------------------------------------===//

#include "ui/RunWindow.h"

#include "fusing/CardFuser.h"
#include "platform/BoundedFormat.h"
#include "platform/Syscalls.h"
#include "ui/MediaNotices.h"
#include "ui/RunThread.h"
#include "ui/TavorinDlg.h"

const wchar_t kShutdownReason[] = L"Writing the SD card";

namespace {

// Every control the operator can type into, choose in or press, in
// template order.
const int kInputControls[] = {
    IDC_DRIVE_LETTER,      IDC_DRIVE_SIZE,
    IDC_CLEAR_ALL,         IDC_BOOTLOADER_PATH,
    IDC_BOOTLOADER_BROWSE, IDC_BOOTLOADER_FROM,
    IDC_BOOTLOADER_TO,     IDC_BOOTLOADER_DRIVE,
    IDC_KERNEL_PATH,       IDC_KERNEL_BROWSE,
    IDC_KERNEL_FROM,       IDC_KERNEL_TO,
    IDC_KERNEL_DRIVE,      IDC_ROOTFS_SECTOR,
    IDC_ROOTFS_PATH,       IDC_ROOTFS_BROWSE,
    IDC_ROOTFS_FROM,       IDC_ROOTFS_TO,
    IDC_ROOTFS_DRIVE,      IDC_START,
    IDC_NANDBOOT_SECTOR,   IDC_NANDBOOT_PATH,
    IDC_NANDBOOT_BROWSE,   IDC_NANDBOOT_FROM,
    IDC_NANDBOOT_TO,       IDC_NANDBOOT_DRIVE,
};

struct SlotControls {
  int path;
  int sector; // start-sector edit of a typed slot, else 0
  int first;
  int last;
  int drive;
};

// In run order (layout::kRunOrder).
const SlotControls kSlots[fusing::kSlotCount] = {
    {IDC_BOOTLOADER_PATH, 0, IDC_BOOTLOADER_FROM, IDC_BOOTLOADER_TO,
     IDC_BOOTLOADER_DRIVE},
    {IDC_KERNEL_PATH, 0, IDC_KERNEL_FROM, IDC_KERNEL_TO, IDC_KERNEL_DRIVE},
    {IDC_ROOTFS_PATH, IDC_ROOTFS_SECTOR, IDC_ROOTFS_FROM, IDC_ROOTFS_TO,
     IDC_ROOTFS_DRIVE},
    {IDC_NANDBOOT_PATH, IDC_NANDBOOT_SECTOR, IDC_NANDBOOT_FROM, IDC_NANDBOOT_TO,
     IDC_NANDBOOT_DRIVE},
};

void showNumber(CTavorinDlg &dlg, int id, uint32_t value) {
  // Unsigned, and room for every 32-bit value: a sign or a cut number would
  // show a wrong sector.
  WCHAR text[12];
  FormatBounded(text, L"%u", static_cast<unsigned>(value));
  dlg.GetDlgItem(id)->SetWindowText(text);
}

// The notification code of a menu command is 0, as BN_CLICKED; an
// accelerator's is 1.
constexpr WORD kAcceleratorCode = 1;

} // namespace

CString RunCaption(unsigned percent, const wchar_t *image, bool checking,
                   const CString &usual) {
  WCHAR head[64];
  FormatBounded(head, L"%u%% - %ls%ls - ", percent,
                checking ? L"Checking " : L"", image);
  return head + usual;
}

RunWindow::RunWindow(CTavorinDlg &dlg) : dlg_(dlg) {
  focus_ = dlg_.GetFocusedControl();
  dlg_.GetWindowText(usual_);
  for (int id : kInputControls) {
    CWnd *control = dlg_.GetDlgItem(id);
    if (control == nullptr)
      continue;
    controls_.push_back({id, control->IsWindowEnabled() != FALSE});
    control->EnableWindow(FALSE);
  }
  sys().ShutdownBlockReasonCreate(dlg_.GetSafeHwnd(), kShutdownReason);
}

RunWindow::~RunWindow() { End(); }

void RunWindow::End() {
  if (ended_)
    return;
  ended_ = true;
  // The caption before the controls: whoever sees a percent in it knows
  // the controls are still held.
  if (captionChanged_)
    dlg_.SetWindowText(usual_);
  for (const Control &c : controls_)
    if (CWnd *control = dlg_.GetDlgItem(c.id))
      control->EnableWindow(c.enabled ? TRUE : FALSE);
  RestoreFocus();
  sys().TaskbarSetProgressState(dlg_.GetSafeHwnd(),
                                platform::kTaskbarNoProgress);
  sys().ShutdownBlockReasonDestroy(dlg_.GetSafeHwnd());
}

void RunWindow::RestoreFocus() {
  // Not while a box holds the window: the box gives the focus back when it
  // closes, to where it found it.
  CWnd *control = focus_ != 0 ? dlg_.GetDlgItem(focus_) : nullptr;
  if (control != nullptr && dlg_.IsWindowEnabled() &&
      control->IsWindowEnabled() && dlg_.GetFocusedControl() != focus_)
    dlg_.GotoDlgCtrl(control->GetSafeHwnd());
}

void RunWindow::SetTotal(ULONGLONG bytes) { total_ = bytes; }

void RunWindow::Stage(const wchar_t *image, bool checking) {
  image_ = image;
  checking_ = checking;
  Show();
}

void RunWindow::Advance(ULONGLONG bytes) {
  // An image that grew since the run measured it must not show more than
  // all of it.
  done_ = bytes < total_ - done_ ? done_ + bytes : total_;
  Show();
}

void RunWindow::Show() {
  if (ended_ || image_ == nullptr)
    return;
  auto percent = static_cast<unsigned>(total_ == 0 ? 0 : done_ * 100 / total_);
  CString caption = RunCaption(percent, image_, checking_, usual_);
  CString shown;
  dlg_.GetWindowText(shown);
  if (!(shown == caption)) {
    dlg_.SetWindowText(caption);
    captionChanged_ = true;
  }
  if (percent != shownPercent_ && total_ != 0) {
    HWND hwnd = dlg_.GetSafeHwnd();
    if (shownPercent_ > 100)
      sys().TaskbarSetProgressState(hwnd, platform::kTaskbarNormal);
    sys().TaskbarSetProgressValue(hwnd, done_, total_);
    shownPercent_ = percent;
  }
}

bool RunWindow::Refuse(UINT message, WPARAM wParam, LPARAM lParam,
                       LRESULT *result) {
  *result = 0;
  if (ended_) {
    // The window is back, and the run lets go of the card and the file in
    // a moment: the window must outlive that, and a second run wait for it.
    // The operator sees the window given back, so nothing is lost: it
    // happens once the run is over.
    bool closing = message == WM_CLOSE ||
                   (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL);
    bool start = message == WM_COMMAND && LOWORD(wParam) == IDC_START;
    if (closing || start)
      held_.push_back({message, wParam, lParam});
    return closing || start;
  }
  switch (message) {
  case WM_QUERYENDSESSION:
    // FALSE holds the shutdown off; Windows shows the reason given.
    *result = FALSE;
    return true;
  case WM_CLOSE:
    // The close box, Alt+F4 and the system menu's Close all arrive here.
    sys().MessageBeep(MB_ICONEXCLAMATION);
    return true;
  case WM_SYSCOMMAND:
    // The About box's own loop would hold the run until it is closed.
    if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
      sys().MessageBeep(MB_ICONEXCLAMATION);
      return true;
    }
    return false;
  case WM_COMMAND:
    if (LOWORD(wParam) == IDCANCEL) { // Escape
      sys().MessageBeep(MB_ICONEXCLAMATION);
      return true;
    }
    // START, Enter, Browse and Clear All; what the controls report about
    // themselves passes.
    return HIWORD(wParam) == BN_CLICKED || HIWORD(wParam) == kAcceleratorCode;
  default:
    return false;
  }
}

void RunWindow::HoldNotice(WPARAM eventType, LPARAM eventData) {
  // Only media arriving in or leaving a volume is ever shown; the record is
  // the sender's and gone once the message returns, so it is copied.
  if ((eventType != DBT_DEVICEARRIVAL &&
       eventType != DBT_DEVICEREMOVECOMPLETE) ||
      eventData == 0)
    return;
  auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(eventData);
  if (header->dbch_devicetype != DBT_DEVTYP_VOLUME)
    return;
  HeldNotice notice{eventType, {}};
  notice.volume = *reinterpret_cast<const DEV_BROADCAST_VOLUME *>(eventData);
  notices_.push_back(notice);
}

void RunWindow::Box(const CString &text, const wchar_t *caption) {
  // Every box of a run ends it: the operator reads it over the window as
  // it was, with the card no longer held.
  End();
  dlg_.MessageBox(text, caption, MB_OK);
}

void RunWindow::DriveSize(const CString &text) {
  // Through the data exchange: edit 1006 shows the size, and every other
  // bound control shows again what the run started with.
  dlg_.m_driveSizeText = text;
  dlg_.UpdateData(FALSE);
}

void RunWindow::SlotWritten(size_t slot, uint32_t first, uint32_t last,
                            const CString &driveLetter) {
  // Straight into the controls; the bound members do not follow.
  const SlotControls &c = kSlots[slot];
  showNumber(dlg_, c.first, first);
  showNumber(dlg_, c.last, last);
  dlg_.GetDlgItem(c.drive)->SetWindowText(driveLetter);
}

void CTavorinDlg::OnStart() {
  // One run at a time; the window refuses START during a run anyway.
  if (m_runThread)
    return;
  // From here until the run ends, the window answers but takes no input.
  auto run = std::make_unique<RunThread>(*this);
  UpdateData(TRUE);
  fusing::RunRequest request;
  request.driveLetter = m_driveLetter;
  for (size_t i = 0; i < fusing::kSlotCount; ++i) {
    GetDlgItem(kSlots[i].path)->GetWindowText(request.paths[i]);
    if (kSlots[i].sector != 0)
      GetDlgItem(kSlots[i].sector)->GetWindowText(request.sectors[i]);
  }
  m_runThread = std::move(run);
  if (!m_runThread->Start(std::move(request))) {
    m_runThread.reset();
    MessageBox(L"Can not start the fusing run; nothing was written", L"ERROR",
               MB_OK);
  }
}

void CTavorinDlg::EndRun() {
  std::unique_ptr<RunThread> run = std::move(m_runThread);
  if (!run)
    return;
  std::vector<RunWindow::HeldNotice> notices = run->Window().TakeHeldNotices();
  std::vector<RunWindow::Held> held = run->Window().TakeHeldMessages();
  run->Finish();
  run.reset();
  // After the run's own box, in the order they came.
  for (RunWindow::HeldNotice &n : notices)
    ShowMediaNotice(GetSafeHwnd(), n.eventType,
                    reinterpret_cast<LPARAM>(&n.volume));
  for (const RunWindow::Held &h : held)
    PostMessage(h.message, h.wParam, h.lParam);
}
