//===- Window.cpp - CWnd over the headless window system ------------------===//
//
// Native only; the twin of win32/Window.cpp. Texts, icons, the system menu
// and messages go to the headless windows; message boxes go through the
// system-call table like every other call, so tests see their owner, text,
// caption and buttons.
//
//===----------------------------------------------------------------------===//

#include "platform/CMenu.h"
#include "platform/CWnd.h"
#include "platform/Syscalls.h"
#include "platform/sim/WindowSystem.h"

// The caption of the framework's own boxes: the application's name.
static const wchar_t kAppName[] = L"Tavorin";

// The link back to this object is cleared only while it still points here, so Send falls back to
// DefaultProc instead of calling a destroyed object, and another object attached to the same
// handle keeps its link.
CWnd::~CWnd() {
  sim::WindowState *w = sim::FromHandle(m_hWnd);
  if (w != nullptr && w->object == this)
    w->object = nullptr;
}

CWnd *CWnd::GetDlgItem(int id) const {
  HWND child = sim::FindChild(m_hWnd, id);
  if (child == nullptr)
    return nullptr;
  // One wrapper per control id is kept and reused, so repeated calls for the same id return the
  // same object. Its handle is set again on each call because the dialog window may have been
  // created anew.
  std::unique_ptr<CWnd> &wrapper = children_[id];
  if (!wrapper)
    wrapper = std::make_unique<CWnd>();
  wrapper->m_hWnd = child;
  return wrapper.get();
}

void CWnd::GetWindowText(CString &text) const {
  sim::WindowState *w = sim::FromHandle(m_hWnd);
  // A dead or unknown handle yields an empty text, not a failure.
  text = w != nullptr ? CString(w->text) : CString();
}

// This goes through Send so that an attached object's WindowProc sees WM_SETTEXT before the
// default behaviour stores the text.
void CWnd::SetWindowText(LPCWSTR text) {
  sim::Send(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

int CWnd::GetWindowTextLength() const {
  return static_cast<int>(sim::Send(m_hWnd, WM_GETTEXTLENGTH, 0, 0));
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
  // Without a caption the framework's boxes carry the application's name, not the "Error" that the
  // simulated MessageBoxW puts in for a null caption.
  return sys().MessageBoxW(m_hWnd, text,
                           caption != nullptr ? caption : kAppName, type);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return sim::Send(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return sim::Post(m_hWnd, message, wParam, lParam) ? TRUE : FALSE;
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
  return reinterpret_cast<HICON>(SendMessage(WM_SETICON,
                                             bigIcon ? ICON_BIG : ICON_SMALL,
                                             reinterpret_cast<LPARAM>(icon)));
}

BOOL CWnd::EnableWindow(BOOL enable) {
  // SetWindowEnabled reports whether the window was enabled before. Like EnableWindow, this
  // returns nonzero when it was disabled before: enabling a disabled window returns TRUE.
  return sim::SetWindowEnabled(m_hWnd, enable != FALSE) ? FALSE : TRUE;
}

BOOL CWnd::IsWindowEnabled() const {
  sim::WindowState *w = sim::FromHandle(m_hWnd);
  return w != nullptr && w->enabled ? TRUE : FALSE;
}

int CWnd::GetFocusedControl() const {
  // The loop climbs from the focused window to its ancestor that is a direct child of this window,
  // so focus inside a control still reports that control's id. It returns 0 when there is no
  // focus.
  const sim::WindowState *dialog = sim::FromHandle(m_hWnd);
  for (const sim::WindowState *w = sim::FromHandle(sim::Focus()); w != nullptr;
       w = w->parent)
    if (w->parent == dialog)
      return w->id;
  return 0;
}

void CWnd::GotoDlgCtrl(HWND control) {
  sim::WindowState *c = sim::FromHandle(control);
  // Only a direct child of this window can take the focus; any other handle is ignored.
  if (c != nullptr && c->parent == sim::FromHandle(m_hWnd))
    sim::SetFocus(control);
}

BOOL CWnd::IsIconic() const {
  sim::WindowState *w = sim::FromHandle(m_hWnd);
  return w != nullptr && w->iconic ? TRUE : FALSE;
}

void CWnd::GetClientRect(LPRECT rect) const {
  sim::WindowState *w = sim::FromHandle(m_hWnd);
  *rect = RECT{};
  // A minimised window reports its fixed iconic client area (36 x 36 unless changed). The
  // rectangle is zeroed first, so a dead handle gives an empty one.
  if (w != nullptr)
    *rect = w->iconic ? w->iconicClient : w->client;
}

CMenu *CWnd::GetSystemMenu(BOOL) const {
  HMENU menu = sim::SystemMenuOf(m_hWnd);
  if (menu == nullptr)
    return nullptr;
  // Each call makes a new wrapper, so a menu pointer from an earlier call no longer points to a
  // live object. The argument is ignored.
  systemMenu_ = std::make_unique<CMenu>(menu);
  return systemMenu_.get();
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return sim::DefaultProc(m_hWnd, message, wParam, lParam);
}

// Attach and Detach only swap the handle; neither touches the WindowState's attached object.
void CWnd::Attach(HWND hwnd) { m_hWnd = hwnd; }

HWND CWnd::Detach() {
  HWND h = m_hWnd;
  m_hWnd = nullptr;
  return h;
}
