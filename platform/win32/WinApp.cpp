//===- WinApp.cpp - The application object and the program's entry -------===//
//
// Implementation here must contain only Win32 specific code. The program
// keeps no profile: SetRegistryKey only remembers a name, and nothing here
// opens, creates or writes a registry key or a file.
//
//===----------------------------------------------------------------------===//

#include "platform/CWinApp.h"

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

CWinApp *AfxGetApp() { return g_theApp; }

LPCWSTR AfxGetAppName() {
  return g_theApp != nullptr && g_theApp->m_pszAppName != nullptr
             ? g_theApp->m_pszAppName
             : L"";
}

const MessageMap *CWinApp::GetThisMessageMap() {
  static const MessageMapEntry entries[] = {{0, 0, 0, nullptr}};
  static const MessageMap map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run() {
  MSG msg{};
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ExitInstance();
  return static_cast<int>(msg.wParam);
}

void CWinApp::SetRegistryKey(LPCWSTR key) {
  registryKey_ = key;
  m_pszRegistryKey = registryKey_;
}

HICON CWinApp::LoadIcon(UINT id) const {
  return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(id));
}

void CWinApp::OnHelp() {
  HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr;
  if (!::WinHelpW(owner, m_pszHelpFilePath, HELP_FINDER, 0))
    ::MessageBoxW(owner, L"Failed to launch help.", AfxGetAppName(),
                  MB_OK | MB_ICONWARNING);
}

BOOL AfxLoadString(UINT id, CString &text) {
  CWinApp *app = AfxGetApp();
  HINSTANCE module = app != nullptr ? app->m_hInstance : nullptr;
  const WCHAR *resource = nullptr;
  // A buffer size of 0 hands out the string in place, without a copy or a
  // limit on its length.
  int length = ::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&resource), 0);
  if (length <= 0 || resource == nullptr) {
    text.Empty();
    return FALSE;
  }
  text = CString(resource, length);
  return TRUE;
}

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

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD got = ::GetModuleFileNameW(nullptr, &path[0],
                                     static_cast<DWORD>(path.size()));
    if (got < path.size()) {
      path.resize(got);
      break;
    }
    path.resize(path.size() * 2);
  }
  return AfxWinMain(instance, path.c_str());
}
