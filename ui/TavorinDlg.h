//===- TavorinDlg.h - The main dialog and all state of card fusing -------===//
//
// The dialog is more than a view: it owns everything a fusing run needs, and
// the card-fusing operations are its members. They are implemented where
// their concern lives: card access, the image writer and the fusing run in
// fusing/, the dialog's own handlers in ui/.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_UI_TAVORINDLG_H
#define TAVORIN_UI_TAVORINDLG_H

#include "platform/CDialog.h"
#include "platform/CFile.h"
#include "platform/CString.h"
#include "res/resource.h"

#include <vector>

#include "fusing/CardCheck.h"
#include "layout/CardLayout.h"
#include "fusing/ReadBack.h"

class RunWindow;

class CTavorinDlg : public CDialog {
public:
  enum { IDD = IDD_TAVORIN_DIALOG };

  explicit CTavorinDlg(CWnd *parent = nullptr);
  ~CTavorinDlg() override;

  // Card access.
  int SelectDrive();
  int GetPhysicalDriveNumber(char letter);
  int GetDriveSectors();
  int LockVolume(HANDLE *volume);
  int UnlockVolume(HANDLE volume);
  int WriteSectors(DWORD startSector, int sectorCount, const BYTE *buffer);
  /// Reads `sectorCount` sectors from `startSector` past the system's cache
  /// and compares them with `expected`; on Differs, `firstDifferent` is the
  /// number of the first sector that does not hold what it should.
  fusing::ReadBack ReadBackSectors(DWORD startSector, int sectorCount,
                                   const BYTE *expected, DWORD *firstDifferent);
  /// What the disk `m_physicalDrive` is; the run writes only to a Card.
  fusing::CardVerdict CheckRemovableCard();

  // Image writer and fusing run.
  /// Writes the open image behind its size tag. On success the image's
  /// sectors stay in m_writeBuffer for VerifyImage.
  bool FuseImage();
  /// Reads back the size tag and the sectors FuseImage wrote for an image of
  /// `length` bytes and compares them; shows its own message when they
  /// differ or cannot be read. Releases m_writeBuffer either way.
  bool VerifyImage(DWORD length);
  void OnStart();
  /// `bytes` more written or read back by the run going on, if any: the
  /// window shows it and answers its waiting messages.
  void ReportProgress(ULONGLONG bytes);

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
  // released.
  HICON m_icon = nullptr;
  CString m_driveLetter;
  int m_driveIndex = 0;
  CString m_driveSizeText;
  CString m_imagePath;
  DWORD m_totalSectors = 0;
  BYTE *m_writeBuffer = nullptr;
  int m_startSector = 0;
  CFile m_imageFile;
  CString m_fromText;
  CString m_toText;
  CString m_onDriveText;
  int m_physicalDrive = -1;

  /// Sectors (size tags included) that earlier slots of the current run
  /// wrote; a later slot may not land on any of them.
  std::vector<layout::Extent> m_writtenExtents;

  /// The window's state while a run goes on; null between runs.
  RunWindow *m_run = nullptr;
};

/// The error trace: one debugger-output line naming a failed system call,
/// its error code and the system's text for it.
void ReportLastError(LPCWSTR label);

/// Where a minimised window draws its icon: centred in the client area,
/// each coordinate a signed division that truncates toward zero.
POINT IconOrigin(const RECT &client, int iconWidth, int iconHeight);

#endif // TAVORIN_UI_TAVORINDLG_H
