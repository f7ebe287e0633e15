//===- TavorinApp.cpp - Start-up of the program ---------------------------===//

#include "app/TavorinApp.h"

#include "ui/TavorinDlg.h"

#ifdef _WIN32
#include <commctrl.h>
#endif

const wchar_t kRegistryKey[] = L"Local AppWizard-Generated Applications";

CTavorinApp g_application;

BEGIN_MESSAGE_MAP(CTavorinApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CTavorinApp::CTavorinApp() = default;

CTavorinApp::~CTavorinApp() = default;

BOOL CTavorinApp::InitInstance() {
#ifdef _WIN32
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);
#endif

  CWinApp::InitInstance();
  AfxEnableControlContainer();
  SetRegistryKey(kRegistryKey);

  CTavorinDlg dialog;
  m_pMainWnd = &dialog;
  dialog.DoModal();

  // The framework clears it when the window goes; this covers a dialog
  // whose window was never made.
  m_pMainWnd = nullptr;
  return FALSE;
}
