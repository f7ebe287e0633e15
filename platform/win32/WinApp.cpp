//===- WinApp.cpp - The application object and the program's entry -------===//
//
// Implementation here must contain only Win32 specific code. The program
// keeps no profile: SetRegistryKey only remembers a name, and nothing here
// opens, creates or writes a registry key or a file.
//
//===----------------------------------------------------------------------===//

#include "platform/CWinApp.h"

#include "platform/CDialog.h"

#include <string>

CWinApp *AfxGetApp() { return AfxRegisteredApp(); }

LPCWSTR AfxGetAppName() {
  CWinApp *app = AfxGetApp();
  return app != nullptr && app->m_pszAppName != nullptr ? app->m_pszAppName
                                                        : L"";
}

int CWinApp::Run() {
  MSG msg{};
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ExitInstance();
  return static_cast<int>(msg.wParam);
}

HICON CWinApp::LoadIcon(UINT id) const {
  return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(id));
}

// The framework numbers a dialog's help topic after its template.
static const DWORD_PTR kHelpBaseResource = 0x20000;

// A dialog of this layer holds its object in its user data and is marked
// with the property under which it keeps its former procedure.
extern const WCHAR kSuperProcProperty[];

static CDialog *dialogOf(HWND hwnd) {
  if (hwnd == nullptr || ::GetPropW(hwnd, kSuperProcProperty) == nullptr)
    return nullptr;
  return dynamic_cast<CDialog *>(
      reinterpret_cast<CWnd *>(::GetWindowLongPtrW(hwnd, DWLP_USER)));
}

void CWinApp::OnHelp() {
  HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr;
  // Context help for the dialog that has the focus: the About box while it
  // is open, else the main dialog.
  HWND focus = ::GetFocus();
  CDialog *dialog =
      dialogOf(focus != nullptr ? ::GetAncestor(focus, GA_ROOT) : nullptr);
  if (dialog == nullptr)
    dialog = dialogOf(owner);
  BOOL shown = dialog != nullptr
                   ? ::WinHelpW(owner, m_pszHelpFilePath, HELP_CONTEXT,
                                kHelpBaseResource + dialog->GetTemplateId())
                   : ::WinHelpW(owner, m_pszHelpFilePath, HELP_FINDER, 0);
  if (!shown)
    ::MessageBoxW(owner, L"Failed to launch help.", AfxGetAppName(),
                  MB_OK | MB_ICONWARNING);
}

BOOL AfxLoadString(UINT id, CString &text) {
  CWinApp *app = AfxGetApp();
  HINSTANCE module = app != nullptr ? app->m_hInstance : nullptr;
  const WCHAR *resource = nullptr;
  // A buffer size of 0 hands out the string in place, without a copy or a
  // limit on its length.
  int length =
      ::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&resource), 0);
  if (length <= 0 || resource == nullptr) {
    text.Empty();
    return FALSE;
  }
  text = CString(resource, length);
  return TRUE;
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
