//===- WindowSystem.cpp - Headless windows for the native build -----------===//

#include "platform/sim/WindowSystem.h"

#include "platform/CWnd.h"
#include "platform/Worker.h"

#include <algorithm>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>

namespace sim {

namespace {

// Each state is keyed by its own address, which is also its HWND (see HandleOf). FromHandle is
// therefore a lookup that rejects handles of destroyed or foreign windows, and the map owns every
// state.
std::map<const WindowState *, std::unique_ptr<WindowState>> gWindows;

struct Posted {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Posted messages are kept oldest first. A kWindowCallMessage entry owns a heap std::function
// through its lParam, so whatever removes such an entry must either run it or delete it.
std::deque<Posted> gQueue;
// This can still name a destroyed window; Focus and SetFocus check it through FromHandle.
HWND gFocus = nullptr;

/// Whether `inner` is `outer` or lies in it.
bool within(const WindowState *inner, const WindowState *outer) {
  for (; inner != nullptr; inner = inner->parent)
    if (inner == outer)
      return true;
  return false;
}

/// A queued call whose window is gone is dropped, as the system drops the
/// messages of a destroyed window.
void dropCall(LPARAM call) {
  delete reinterpret_cast<std::function<void()> *>(call);
}

// The dialog manager's base units for 8-point MS Shell Dlg: 6 x 13 pixels
// per 4 x 8 dialog units.
RECT clientOf(int width, int height) {
  // For example, a 200 x 100 dialog-unit template gives 300 x 162 pixels, since 100 * 13 / 8
  // truncates 162.5 down to 162.
  return RECT{0, 0, width * 6 / 4, height * 13 / 8};
}

WindowState *make(ControlKind kind, int id, const std::wstring &text,
                  WindowState *parent) {
  auto w = std::make_unique<WindowState>();
  w->kind = kind;
  w->id = id;
  w->text = text;
  w->parent = parent;
  WindowState *raw = w.get();
  // The state goes into the map before being linked to its parent, and children are appended in
  // creation order, which is template order.
  gWindows[raw] = std::move(w);
  if (parent != nullptr)
    parent->children.push_back(raw);
  return raw;
}

bool startsWithNoCase(const std::wstring &text, const std::wstring &prefix) {
  if (prefix.size() > text.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towupper(text[i]) != std::towupper(prefix[i]))
      return false;
  return true;
}

bool lessNoCase(const std::wstring &a, const std::wstring &b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
}

LRESULT copyText(const std::wstring &text, WPARAM size, LPARAM buffer) {
  auto *out = reinterpret_cast<WCHAR *>(buffer);
  if (out == nullptr || size == 0)
    return 0;
  // At most size - 1 characters are copied, leaving room for the terminator, and the count
  // excludes it. For example, "Hello" with size 4 copies "Hel" and returns 3.
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
  out[n] = 0;
  return static_cast<LRESULT>(n);
}

LRESULT comboProc(WindowState &w, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case CB_ADDSTRING: {
    std::wstring item = reinterpret_cast<LPCWSTR>(lParam);
    // A sorted list inserts after every entry that compares equal ignoring case, so equal entries
    // keep their order of adding. The result is the new entry's index: adding "B" to {"a", "c"}
    // returns 1.
    auto at = w.sorted ? std::upper_bound(w.items.begin(), w.items.end(), item,
                                          lessNoCase)
                       : w.items.end();
    return w.items.insert(at, item) - w.items.begin();
  }
  case CB_GETCOUNT:
    return static_cast<LRESULT>(w.items.size());
  case CB_GETLBTEXTLEN:
  case CB_GETLBTEXT: {
    // The index is unsigned, so -1 also fails here. CB_GETLBTEXT copies without a size, so the
    // caller's buffer must hold CB_GETLBTEXTLEN + 1 characters.
    if (wParam >= w.items.size())
      return CB_ERR;
    const std::wstring &item = w.items[wParam];
    if (message == CB_GETLBTEXTLEN)
      return static_cast<LRESULT>(item.size());
    auto *out = reinterpret_cast<WCHAR *>(lParam);
    std::copy(item.begin(), item.end(), out);
    out[item.size()] = 0;
    return static_cast<LRESULT>(item.size());
  }
  case CB_SELECTSTRING: {
    // The first entry after `wParam` (wrapping) that begins with the text,
    // regardless of case. An empty text selects nothing here; what the
    // real control makes of it is the control's own business.
    std::wstring prefix = reinterpret_cast<LPCWSTR>(lParam);
    size_t n = w.items.size();
    if (prefix.empty() || n == 0)
      return CB_ERR;
    // For example, with 3 items, wParam 2 wraps to start at 0, and -1 also starts at 0.
    size_t start = wParam == static_cast<WPARAM>(-1) ? 0 : (wParam + 1) % n;
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      if (startsWithNoCase(w.items[i], prefix)) {
        w.selected = static_cast<int>(i);
        w.text = w.items[i];
        return static_cast<LRESULT>(i);
      }
    }
    return CB_ERR;
  }
  case kCbGetCurSel:
    return w.selected;
  case kCbSetCurSel:
    // An index out of range clears the selection but leaves the shown text as it was.
    if (wParam >= w.items.size()) {
      w.selected = -1;
      return CB_ERR;
    }
    w.selected = static_cast<int>(wParam);
    w.text = w.items[wParam];
    return static_cast<LRESULT>(wParam);
  default:
    return 0;
  }
}

} // namespace

HWND CreateDialogWindow(const DialogTemplate &tmpl, HWND owner) {
  // The dialog is top-level: its owner is recorded but it has no parent. Edit and combo controls
  // start with empty text whatever the template says.
  WindowState *dialog = make(ControlKind::Dialog, 0, tmpl.caption, nullptr);
  dialog->owner = owner;
  dialog->hasSystemMenu = tmpl.systemMenu;
  dialog->client = clientOf(tmpl.width, tmpl.height);
  for (const ControlTemplate &c : tmpl.controls) {
    WindowState *control = make(
        c.kind, c.id,
        c.kind == ControlKind::Edit || c.kind == ControlKind::ComboBox ? L""
                                                                       : c.text,
        dialog);
    control->sorted = c.sorted;
  }
  return HandleOf(dialog);
}

void DestroyWindow(HWND window) {
  WindowState *w = FromHandle(window);
  if (w == nullptr)
    return;
  // Only direct children are erased. Messages posted to them stay queued and find a dead handle
  // when Pump delivers them.
  for (WindowState *child : w->children)
    gWindows.erase(child);
  if (w->parent != nullptr) {
    auto &siblings = w->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), w),
                   siblings.end());
  }
  // The messages that survive keep their relative order.
  auto dropped =
      std::remove_if(gQueue.begin(), gQueue.end(),
                     [window](const Posted &p) { return p.window == window; });
  for (auto it = dropped; it != gQueue.end(); ++it)
    if (it->message == platform::kWindowCallMessage)
      dropCall(it->lParam);
  gQueue.erase(dropped, gQueue.end());
  gWindows.erase(w);
}

WindowState *FromHandle(HWND window) {
  auto it = gWindows.find(reinterpret_cast<const WindowState *>(window));
  return it != gWindows.end() ? it->second.get() : nullptr;
}

HWND HandleOf(const WindowState *state) {
  return reinterpret_cast<HWND>(const_cast<WindowState *>(state));
}

HWND FindChild(HWND parent, int id) {
  WindowState *w = FromHandle(parent);
  if (w == nullptr)
    return nullptr;
  for (WindowState *child : w->children)
    if (child->id == id)
      return HandleOf(child);
  return nullptr;
}

LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowState *w = FromHandle(window);
  // A message to a dead handle answers 0. An attached object decides itself whether the default
  // behaviour runs, through CWnd::DefWindowProc.
  if (w == nullptr)
    return 0;
  if (w->object != nullptr)
    return w->object->WindowProc(message, wParam, lParam);
  return DefaultProc(window, message, wParam, lParam);
}

LRESULT DefaultProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowState *w = FromHandle(window);
  if (w == nullptr)
    return 0;
  switch (message) {
  case WM_SETTEXT:
    // A null text clears the window's text.
    w->text = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : L"";
    return TRUE;
  case WM_GETTEXT:
    return copyText(w->text, wParam, lParam);
  case WM_GETTEXTLENGTH:
    return static_cast<LRESULT>(w->text.size());
  case WM_SETICON: {
    // Any wParam other than ICON_BIG goes to the small slot. The previous icon is returned so
    // SetIcon can hand it back.
    HICON &slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
    HICON previous = slot;
    slot = reinterpret_cast<HICON>(lParam);
    return reinterpret_cast<LRESULT>(previous);
  }
  case WM_SYSCOMMAND:
    // Masking drops the low four bits, so 0xF063 still counts as SC_CLOSE (0xF060).
    switch (wParam & 0xFFF0) {
    case SC_CLOSE:
      // The close goes through Send so an attached object sees WM_CLOSE first; a dialog's default
      // turns it into a Cancel click.
      return Send(window, WM_CLOSE, 0, 0);
    case SC_MINIMIZE:
      w->iconic = true;
      return 0;
    case kScRestore:
      w->iconic = false;
      return 0;
    default:
      return 0;
    }
  case WM_CLOSE:
    // The dialog manager turns the close box into Cancel.
    if (w->kind == ControlKind::Dialog)
      return Send(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return 0;
  case WM_DEVICECHANGE:
  case WM_QUERYENDSESSION: // the session may end
    return TRUE;
  case kBmClick:
    // A click is lost when the button or its parent is disabled, for example while a message box
    // runs. Otherwise the parent gets BN_CLICKED with the button's id and handle.
    if (!w->enabled || w->parent == nullptr || !w->parent->enabled)
      return 0;
    return Send(HandleOf(w->parent), WM_COMMAND,
                MAKEWPARAM(static_cast<WORD>(w->id), BN_CLICKED),
                reinterpret_cast<LPARAM>(window));
  default:
    break;
  }
  // Only combo boxes answer messages not handled above; every other window answers 0.
  if (w->kind == ControlKind::ComboBox)
    return comboProc(*w, message, wParam, lParam);
  return 0;
}

bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A dead handle is refused. The lParam then stays with the caller, which is why the worker's
  // post releases its closure only on success.
  if (FromHandle(window) == nullptr)
    return false;
  gQueue.push_back({window, message, wParam, lParam});
  return true;
}

void Pump() {
  do {
    while (!gQueue.empty()) {
      // Each entry is copied and popped before delivery, because a handler may post more messages
      // or destroy windows. After the queue runs dry, one ready worker job runs, and whatever it
      // posted is drained in turn.
      Posted p = gQueue.front();
      gQueue.pop_front();
      if (p.message != platform::kWindowCallMessage)
        Send(p.window, p.message, p.wParam, p.lParam);
      else if (FromHandle(p.window) != nullptr)
        platform::RunWindowCall(p.lParam);
      else
        dropCall(p.lParam);
    }
  } while (RunReadyWorker());
}

HWND Focus() { return FromHandle(gFocus) != nullptr ? gFocus : nullptr; }

void SetFocus(HWND window) {
  gFocus = FromHandle(window) != nullptr ? window : nullptr;
}

bool SetWindowEnabled(HWND window, bool enabled) {
  WindowState *w = FromHandle(window);
  if (w == nullptr)
    return false;
  bool was = w->enabled;
  w->enabled = enabled;
  // Disabling the window that holds the focus, or one that contains it, takes the focus away. A
  // dead gFocus maps to null, and within answers false for it.
  if (!enabled && within(FromHandle(gFocus), w))
    gFocus = nullptr;
  return was;
}

HMENU SystemMenuOf(HWND window) {
  WindowState *w = FromHandle(window);
  if (w == nullptr || !w->hasSystemMenu)
    return nullptr;
  // The handle is the address of the window's item vector. MenuItems finds it again by scanning
  // every window, so the menu handle dies with its window.
  return reinterpret_cast<HMENU>(&w->systemMenu);
}

std::vector<MenuItem> *MenuItems(HMENU menu) {
  for (auto &entry : gWindows)
    if (reinterpret_cast<HMENU>(&entry.second->systemMenu) == menu)
      return &entry.second->systemMenu;
  return nullptr;
}

void ResetWindows() {
  // Posted entries do not own their closures, so window calls are deleted before the queue is
  // cleared. Worker jobs that never ran are forgotten last.
  for (const Posted &p : gQueue)
    if (p.message == platform::kWindowCallMessage)
      dropCall(p.lParam);
  gQueue.clear();
  gWindows.clear();
  gFocus = nullptr;
  ResetWorkers();
}

} // namespace sim
