//===- WinApp.cpp - The application object, headless ----------------------===//
//
// Native only; the twin of win32/WinApp.cpp. There is no message loop and no
// resource module: the string table holds the one string the program loads,
// and icons are tokens that stand for the resource numbers.
//
//===----------------------------------------------------------------------===//

#include "platform/CWinApp.h"

#include "platform/Syscalls.h"
#include "res/resource.h"

#include <string>

static CWinApp *g_theApp = nullptr;

CWinApp::CWinApp(LPCWSTR appName) {
  if (appName != nullptr) {
    appName_ = appName;
    m_pszAppName = appName_;
  }
  g_theApp = this;
}

CWinApp::~CWinApp() {
  if (g_theApp == this)
    g_theApp = nullptr;
}

CWinApp *AfxGetApp() {
  // A test that runs a dialog without the program's application object
  // still gets one to load icons and strings from.
  if (g_theApp == nullptr) {
    static CWinApp headless(L"Tavorin");
    return &headless;
  }
  return g_theApp;
}

LPCWSTR AfxGetAppName() {
  CWinApp *app = AfxGetApp();
  return app->m_pszAppName != nullptr ? app->m_pszAppName : L"";
}

const MessageMap *CWinApp::GetThisMessageMap() {
  static const MessageMapEntry entries[] = {{0, 0, 0, nullptr}};
  static const MessageMap map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run() { return ExitInstance(); }

void CWinApp::SetRegistryKey(LPCWSTR key) {
  registryKey_ = key;
  m_pszRegistryKey = registryKey_;
}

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
  if (id == IDS_ABOUTBOX) {
    text = L"&About Tavorin...";
    return TRUE;
  }
  text.Empty();
  return FALSE;
}

int AfxWinMain(HINSTANCE instance, LPCWSTR modulePath) {
  CWinApp *app = g_theApp;
  if (app == nullptr)
    return -1;
  app->m_hInstance = instance;
  std::wstring path = modulePath;
  std::wstring::size_type slash = path.find_last_of(L"\\/");
  std::wstring name = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
  std::wstring::size_type dot = name.rfind(L'.');
  std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
  if (app->m_pszAppName == nullptr) {
    app->appName_ = stem;
    app->m_pszAppName = app->appName_;
  }
  std::wstring::size_type pathDot = path.rfind(L'.');
  if (pathDot != std::wstring::npos &&
      (slash == std::wstring::npos || pathDot > slash))
    path.erase(pathDot);
  app->helpFilePath_ = path + L".HLP";
  app->m_pszHelpFilePath = app->helpFilePath_;

  if (!app->InitInstance())
    return app->ExitInstance();
  return app->Run();
}
