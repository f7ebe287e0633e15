//===- TavorinDlg.cpp - Construction, data exchange and start-up ----------===//
//
// The dialog's own life: its members, the six bound controls, its message
// map and what it does when it opens. START is in RunWindow.cpp, the
// pickers and the notices in the other files of ui/.
//
//===----------------------------------------------------------------------===//

#include "ui/TavorinDlg.h"

#include "layout/CardLayout.h"
#include "platform/BoundedFormat.h"
#include "platform/CMenu.h"
#include "platform/CPaintDC.h"
#include "platform/CWinApp.h"
#include "platform/Syscalls.h"
#include "ui/AboutDlg.h"
#include "ui/MediaNotices.h"
#include "ui/RunThread.h"

CTavorinDlg::CTavorinDlg(CWnd *parent) : CDialog(IDD, parent) {
  // The icon is shared by the module's resources: it is never destroyed.
  // Tests may make the dialog without an application object.
  CWinApp *app = AfxGetApp();
  m_icon = app != nullptr ? app->LoadIcon(IDR_MAINFRAME) : nullptr;
}

// The run's worker, if one is still there, is waited for before the members
// it uses go.
CTavorinDlg::~CTavorinDlg() { m_runThread.reset(); }

void CTavorinDlg::DoDataExchange(CDataExchange *dx) {
  CDialog::DoDataExchange(dx);
  DDX_CBString(dx, IDC_DRIVE_LETTER, m_driveLetter);
  DDX_Text(dx, IDC_DRIVE_SIZE, m_driveSizeText);
  DDX_Text(dx, IDC_BOOTLOADER_PATH, m_imagePath);
  DDX_Text(dx, IDC_BOOTLOADER_FROM, m_fromText);
  DDX_Text(dx, IDC_BOOTLOADER_TO, m_toText);
  DDX_Text(dx, IDC_BOOTLOADER_DRIVE, m_onDriveText);
}

BEGIN_MESSAGE_MAP(CTavorinDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_START, &CTavorinDlg::OnStart)
ON_BN_CLICKED(IDC_BOOTLOADER_BROWSE, &CTavorinDlg::OnBrowseBootLoader)
ON_BN_CLICKED(IDC_KERNEL_BROWSE, &CTavorinDlg::OnBrowseKernel)
ON_BN_CLICKED(IDC_ROOTFS_BROWSE, &CTavorinDlg::OnBrowseRootFs)
ON_BN_CLICKED(IDC_CLEAR_ALL, &CTavorinDlg::OnClearAll)
ON_BN_CLICKED(IDC_NANDBOOT_BROWSE, &CTavorinDlg::OnBrowseNandBoot)
END_MESSAGE_MAP()

BOOL CTavorinDlg::OnInitDialog() {
  CDialog::OnInitDialog();

  CMenu *systemMenu = GetSystemMenu(FALSE);
  if (systemMenu != nullptr) {
    CString aboutText;
    AfxLoadString(IDS_ABOUTBOX, aboutText);
    if (!aboutText.IsEmpty()) {
      systemMenu->AppendMenu(MF_SEPARATOR);
      systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, aboutText);
    }
  }

  HDEVNOTIFY notify = nullptr;
  RegisterVolumeNotification(GetSafeHwnd(), GUID_DEVINTERFACE_VOLUME, &notify);

  SetIcon(m_icon, TRUE);
  SetIcon(m_icon, FALSE);

  // The first word to the taskbar loads its server, which takes longer than
  // a chunk of a run: it is said now, while nothing is written.
  sys().TaskbarSetProgressState(GetSafeHwnd(), platform::kTaskbarNoProgress);

  WCHAR sector[12];
  FormatBounded(sector, L"%d", layout::kDefaultRootFsSector);
  GetDlgItem(IDC_ROOTFS_SECTOR)->SetWindowText(sector);
  FormatBounded(sector, L"%d", layout::kDefaultNandBootSector);
  GetDlgItem(IDC_NANDBOOT_SECTOR)->SetWindowText(sector);
  return TRUE;
}

LRESULT CTavorinDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT refused = 0;
  if (m_runThread &&
      m_runThread->Window().Refuse(message, wParam, lParam, &refused))
    return refused;
  if (message == WM_DEVICECHANGE) {
    if (m_runThread)
      m_runThread->Window().HoldNotice(wParam, lParam);
    else
      ShowMediaNotice(GetSafeHwnd(), wParam, lParam);
  }
  return CDialog::WindowProc(message, wParam, lParam);
}

void CTavorinDlg::OnClearAll() {
  // Every slot's path edit and its three result fields; the drive, the size
  // and the two start sectors stay as they are.
  static const int kCleared[] = {
      IDC_BOOTLOADER_PATH,  IDC_BOOTLOADER_FROM, IDC_BOOTLOADER_TO,
      IDC_BOOTLOADER_DRIVE, IDC_KERNEL_PATH,     IDC_KERNEL_FROM,
      IDC_KERNEL_TO,        IDC_KERNEL_DRIVE,    IDC_ROOTFS_PATH,
      IDC_ROOTFS_FROM,      IDC_ROOTFS_TO,       IDC_ROOTFS_DRIVE,
      IDC_NANDBOOT_PATH,    IDC_NANDBOOT_FROM,   IDC_NANDBOOT_TO,
      IDC_NANDBOOT_DRIVE};
  for (int id : kCleared)
    GetDlgItem(id)->SetWindowText(L"");
}

void CTavorinDlg::OnSysCommand(UINT id, LPARAM lParam) {
  // The system keeps the low four bits of a command for itself.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    about.DoModal();
    return;
  }
  DefWindowProc(WM_SYSCOMMAND, id, lParam);
}

POINT IconOrigin(const RECT &client, int iconWidth, int iconHeight) {
  // Signed division, truncating toward zero: an icon wider than the client
  // area is drawn at 0 rather than -1.
  POINT origin;
  origin.x = (client.right - client.left - iconWidth + 1) / 2;
  origin.y = (client.bottom - client.top - iconHeight + 1) / 2;
  return origin;
}

void CTavorinDlg::OnPaint() {
  if (!IsIconic()) {
    DefWindowProc(WM_PAINT, 0, 0);
    return;
  }
  CPaintDC dc(this);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
  RECT client;
  GetClientRect(&client);
  POINT at = IconOrigin(client, GetSystemMetrics(SM_CXICON),
                        GetSystemMetrics(SM_CYICON));
  dc.DrawIcon(at.x, at.y, m_icon);
}

HCURSOR CTavorinDlg::OnQueryDragIcon() { return m_icon; }
