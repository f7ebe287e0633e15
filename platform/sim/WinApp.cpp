//===- WinApp.cpp - The application object, headless ----------------------===//
//
// Native only; the twin of win32/WinApp.cpp. There is no message loop and no
// resource module: strings and templates come from res/HeadlessTemplates.cpp,
// and icons are tokens that stand for the resource numbers.
//
//===----------------------------------------------------------------------===//

#include "platform/CWinApp.h"

#include "platform/Syscalls.h"
#include "platform/sim/DialogTemplate.h"

#include <string>

CWinApp *AfxGetApp() {
  // A test that runs a dialog without the program's application object
  // still gets one to load icons and strings from.
  if (CWinApp *app = AfxRegisteredApp())
    return app;
  static CWinApp headless(L"Tavorin");
  return &headless;
}

LPCWSTR AfxGetAppName() {
  CWinApp *app = AfxGetApp();
  return app->m_pszAppName != nullptr ? app->m_pszAppName : L"";
}

int CWinApp::Run() { return ExitInstance(); }

HICON CWinApp::LoadIcon(UINT id) const {
  // Never drawn headless; only compared, so the number itself serves.
  return reinterpret_cast<HICON>(static_cast<uintptr_t>(0x10000 + id));
}

void CWinApp::OnHelp() {
  // No help engine runs headless: the framework's failure message.
  HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr;
  sys().MessageBoxW(owner, L"Failed to launch help.", AfxGetAppName(),
                    MB_OK | MB_ICONWARNING);
}

BOOL AfxLoadString(UINT id, CString &text) {
  const wchar_t *entry = sim::FindString(id);
  if (entry == nullptr) {
    text.Empty();
    return FALSE;
  }
  text = entry;
  return TRUE;
}
