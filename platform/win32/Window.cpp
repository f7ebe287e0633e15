//===- Window.cpp - CWnd over real Win32 windows --------------------------===//
//
// Implementation here must contain only Win32 specific code. Child wrappers
// are made on demand and kept by their parent, so the pointers GetDlgItem
// hands out stay valid for the parent's lifetime, as the framework's
// temporary wrappers do within one handler.
//
//===----------------------------------------------------------------------===//

#include "platform/CMenu.h"
#include "platform/CWinApp.h"
#include "platform/CWnd.h"
#include "platform/Syscalls.h"

#include <vector>

CWnd::~CWnd() = default;

void CWnd::Attach(HWND hwnd) { m_hWnd = hwnd; }

HWND CWnd::Detach() {
  HWND hwnd = m_hWnd;
  m_hWnd = nullptr;
  children_.clear();
  systemMenu_.reset();
  return hwnd;
}

CWnd *CWnd::GetDlgItem(int id) const {
  HWND child = ::GetDlgItem(m_hWnd, id);
  if (child == nullptr)
    return nullptr;
  std::unique_ptr<CWnd> &wrapper = children_[id];
  if (!wrapper)
    wrapper = std::make_unique<CWnd>();
  wrapper->Attach(child);
  return wrapper.get();
}

void CWnd::GetWindowText(CString &text) const {
  int length = ::GetWindowTextLengthW(m_hWnd);
  std::vector<WCHAR> buffer(static_cast<size_t>(length) + 1, L'\0');
  int got = ::GetWindowTextW(m_hWnd, buffer.data(), length + 1);
  text = CString(buffer.data(), got);
}

void CWnd::SetWindowText(LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }

int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
  if (caption == nullptr)
    caption = AfxGetAppName();
  return sys().MessageBoxW(m_hWnd, text, caption, type);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
  return reinterpret_cast<HICON>(SendMessage(WM_SETICON,
                                             bigIcon ? ICON_BIG : ICON_SMALL,
                                             reinterpret_cast<LPARAM>(icon)));
}

BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }

BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }

int CWnd::GetFocusedControl() const {
  HWND focus = ::GetFocus();
  if (focus == nullptr || !::IsChild(m_hWnd, focus))
    return 0;
  while (::GetParent(focus) != m_hWnd)
    focus = ::GetParent(focus);
  return ::GetDlgCtrlID(focus);
}

void CWnd::GotoDlgCtrl(HWND control) {
  ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control),
                 TRUE);
}

BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

void CWnd::GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }

CMenu *CWnd::GetSystemMenu(BOOL revert) const {
  HMENU menu = ::GetSystemMenu(m_hWnd, revert);
  if (menu == nullptr)
    return nullptr;
  if (!systemMenu_)
    systemMenu_ = std::make_unique<CMenu>();
  systemMenu_->m_hMenu = menu;
  return systemMenu_.get();
}

// A window this layer subclassed keeps the procedure it had before under
// this property; default processing is that procedure, not the bare
// DefWindowProcW, so a dialog keeps its dialog manager.
extern const WCHAR kSuperProcProperty[] = L"Tavorin.SuperProc";

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_HELP) {
    // F1: the framework routes its standard help command to the
    // application object, whose message map decides what help means.
    CWinApp *app = AfxGetApp();
    LRESULT ignored = 0;
    if (app != nullptr &&
        app->OnWndMsg(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0, &ignored))
      return TRUE;
  }
  auto super =
      reinterpret_cast<WNDPROC>(::GetPropW(m_hWnd, kSuperProcProperty));
  if (super != nullptr)
    return ::CallWindowProcW(super, m_hWnd, message, wParam, lParam);
  return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}
