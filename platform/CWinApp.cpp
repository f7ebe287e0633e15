//===- CWinApp.cpp - The application object, the same in both builds ------===//
//
// Start-up and the application object's bookkeeping. Loading resources,
// the message loop and help live in win32/WinApp.cpp and sim/WinApp.cpp.
//
//===----------------------------------------------------------------------===//

#include "platform/CWinApp.h"

#include <string>

namespace {
// Registered by the CWinApp constructor and read back through AfxRegisteredApp; null until an
// application object exists.
CWinApp *g_theApp = nullptr;
} // namespace

CWinApp *AfxRegisteredApp() { return g_theApp; }

// A null name leaves m_pszAppName as it was, and AfxWinMain then takes the module's file stem for
// it while it is still null.
CWinApp::CWinApp(LPCWSTR appName) {
  if (appName != nullptr) {
    appName_ = appName;
    m_pszAppName = appName_;
  }
  g_theApp = this;
}

// The check keeps a later application object's registration in place when an earlier one is
// destroyed.
CWinApp::~CWinApp() {
  if (g_theApp == this)
    g_theApp = nullptr;
}

const MessageMap *CWinApp::GetThisMessageMap() {
  static const MessageMapEntry entries[] = {{0, 0, 0, nullptr}};
  static const MessageMap map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

void CWinApp::SetRegistryKey(LPCWSTR key) {
  registryKey_ = key;
  m_pszRegistryKey = registryKey_;
}

// Example: "C:\tools\Flash.exe" gives name "Flash.exe", stem "Flash" (used only if no name was
// set) and help path "C:\tools\Flash.HLP"; without an application object it returns -1 before
// touching anything.
int AfxWinMain(HINSTANCE instance, LPCWSTR modulePath) {
  CWinApp *app = AfxGetApp();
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
  // The dot must come after the last slash, so "C:\v1.2\tool" keeps its full path and becomes
  // "C:\v1.2\tool.HLP".
  std::wstring::size_type pathDot = path.rfind(L'.');
  if (pathDot != std::wstring::npos &&
      (slash == std::wstring::npos || pathDot > slash))
    path.erase(pathDot);
  app->helpFilePath_ = path + L".HLP";
  app->m_pszHelpFilePath = app->helpFilePath_;

  // A failed InitInstance skips Run, and the process result is whatever ExitInstance returns.
  if (!app->InitInstance())
    return app->ExitInstance();
  return app->Run();
}
