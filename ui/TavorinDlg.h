//===- TavorinDlg.h - The main dialog ------------------------------------===//
//
// The operator's window: the drive, the four slots and their results, the
// pickers, Clear All, the About entry and the media notices. START reads
// what the operator gave and hands it to a CardFuser (fusing/), which owns
// the card for the run and reports back through the window (ui/RunWindow.h).
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_UI_TAVORINDLG_H
#define TAVORIN_UI_TAVORINDLG_H

#include "platform/CDialog.h"
#include "platform/CString.h"
#include "res/resource.h"

#include <memory>

class RunThread;

class CTavorinDlg : public CDialog {
public:
  enum { IDD = IDD_TAVORIN_DIALOG };

  explicit CTavorinDlg(CWnd *parent = nullptr);
  ~CTavorinDlg() override;

  /// The START button: one fusing run with what the controls hold now, on
  /// a worker thread; returns while the run goes on.
  void OnStart();
  /// The run's last call, on the window's thread: the window is given back
  /// and the run let go of.
  void EndRun();

  // Operator interface.
  void OnSysCommand(UINT id, LPARAM lParam);
  void OnPaint();
  HCURSOR OnQueryDragIcon();
  void OnClearAll();
  void OnBrowseBootLoader();
  void OnBrowseKernel();
  void OnBrowseRootFs();
  void OnBrowseNandBoot();

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
  void DoDataExchange(CDataExchange *dx) override;
  BOOL OnInitDialog() override;

  DECLARE_MESSAGE_MAP()

public:
  // Declaration order is the order the members are set up and, reversed,
  // released. The strings are the bound controls' texts (DoDataExchange).
  HICON m_icon = nullptr;
  CString m_driveLetter;
  CString m_driveSizeText;
  CString m_imagePath;
  CString m_fromText;
  CString m_toText;
  CString m_onDriveText;

  /// The run going on; null between runs.
  std::unique_ptr<RunThread> m_runThread;
};

/// Where a minimised window draws its icon: centred in the client area,
/// each coordinate a signed division that truncates toward zero.
POINT IconOrigin(const RECT &client, int iconWidth, int iconHeight);

#endif // TAVORIN_UI_TAVORINDLG_H
