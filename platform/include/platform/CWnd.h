//===- CWnd.h - Windows, command targets and message maps -----------------===//
//
// The framework's window wrapper, in the spirit of small Win32 dialog
// classes: one window handle, tiny control helpers, and a message map that
// binds messages and button clicks to handler members. The portable part
// (message-map dispatch) lives in CWnd.cpp; everything that touches a real
// or simulated window lives in win32/Window.cpp or sim/Window.cpp.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CWND_H
#define TAVORIN_PLATFORM_CWND_H

#include "platform/CString.h"
#include "platform/WinTypes.h"

#include <map>
#include <memory>

class CCmdTarget;
class CMenu;

/// One entry of a message map. `code` and `id` are used for WM_COMMAND
/// only (notification code and control identifier).
struct MessageMapEntry {
  UINT message;
  UINT code;
  UINT id;
  LRESULT (*handler)(CCmdTarget &self, WPARAM wParam, LPARAM lParam);
};

struct MessageMap {
  const MessageMap *(*base)();    // null for the root
  const MessageMapEntry *entries; // ends with a null handler
};

class CCmdTarget {
public:
  virtual ~CCmdTarget() = default;
  virtual const MessageMap *GetMessageMap() const {
    return GetThisMessageMap();
  }
  static const MessageMap *GetThisMessageMap();

  /// Runs the first handler of the map chain that takes this message.
  /// Returns false when no entry matches.
  bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result);
};

class CWnd : public CCmdTarget {
public:
  CWnd() = default;
  ~CWnd() override;
  CWnd(const CWnd &) = delete;
  CWnd &operator=(const CWnd &) = delete;

  HWND m_hWnd = nullptr;
  HWND GetSafeHwnd() const { return m_hWnd; }

  /// The child control with this identifier, or null. The wrapper belongs
  /// to this window and stays valid while the window exists.
  CWnd *GetDlgItem(int id) const;

  void GetWindowText(CString &text) const;
  void SetWindowText(LPCWSTR text);
  int GetWindowTextLength() const;

  /// A modal box owned by this window. Without a caption the box takes the
  /// application's name, as the framework does.
  int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  /// Returns nonzero when the window was disabled before, as the system
  /// does.
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;

  /// The identifier of this dialog's control that has the keyboard focus
  /// (or holds the window that has it, as a combo box holds its edit
  /// field), or 0 when the focus is elsewhere.
  int GetFocusedControl() const;
  /// Moves the focus to `control`, one of this dialog's controls, as Tab
  /// does: the default button follows it.
  void GotoDlgCtrl(HWND control);

  HICON SetIcon(HICON icon, BOOL bigIcon);
  BOOL IsIconic() const;
  void GetClientRect(LPRECT rect) const;

  /// The window's system menu (revert = FALSE keeps it as it is), or null.
  CMenu *GetSystemMenu(BOOL revert) const;

  /// Sees every message first. The default runs the message map, then the
  /// default processing; overrides pass messages on by calling it.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  /// Binds this object to a window handle (and back), for the dialog
  /// procedure and for child wrappers.
  void Attach(HWND hwnd);
  HWND Detach();

  static const MessageMap *GetThisMessageMap();
  const MessageMap *GetMessageMap() const override {
    return GetThisMessageMap();
  }

private:
  mutable std::map<int, std::unique_ptr<CWnd>> children_;
  mutable std::unique_ptr<CMenu> systemMenu_;
};

// Message-map macros, used as the framework's are:
//   BEGIN_MESSAGE_MAP(CTavorinDlg, CDialog)
//     ON_BN_CLICKED(1000, &CTavorinDlg::OnStart)
//   END_MESSAGE_MAP()
#define DECLARE_MESSAGE_MAP()                                                  \
public:                                                                        \
  static const MessageMap *GetThisMessageMap();                                \
  const MessageMap *GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                 \
  const MessageMap *theClass::GetMessageMap() const {                          \
    return GetThisMessageMap();                                                \
  }                                                                            \
  const MessageMap *theClass::GetThisMessageMap() {                            \
    [[maybe_unused]] typedef theClass ThisClass;                               \
    typedef baseClass TheBaseClass;                                            \
    static const MessageMapEntry entries[] = {

#define END_MESSAGE_MAP()                                                      \
  { 0, 0, 0, nullptr }                                                         \
  }                                                                            \
  ;                                                                            \
  static const MessageMap map = {&TheBaseClass::GetThisMessageMap, entries};   \
  return &map;                                                                 \
  }

#define ON_COMMAND(id, memberFxn)                                              \
  {WM_COMMAND, 0, static_cast<UINT>(id),                                       \
   [](CCmdTarget &self, WPARAM, LPARAM) -> LRESULT {                           \
     (static_cast<ThisClass &>(self).*(memberFxn))();                          \
     return 0;                                                                 \
   }},

#define ON_BN_CLICKED(id, memberFxn)                                           \
  {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id),                              \
   [](CCmdTarget &self, WPARAM, LPARAM) -> LRESULT {                           \
     (static_cast<ThisClass &>(self).*(memberFxn))();                          \
     return 0;                                                                 \
   }},

#define ON_WM_SYSCOMMAND()                                                     \
  {WM_SYSCOMMAND, 0, 0,                                                        \
   [](CCmdTarget &self, WPARAM wParam, LPARAM lParam) -> LRESULT {             \
     static_cast<ThisClass &>(self).OnSysCommand(static_cast<UINT>(wParam),    \
                                                 lParam);                      \
     return 0;                                                                 \
   }},

#define ON_WM_PAINT()                                                          \
  {WM_PAINT, 0, 0, [](CCmdTarget &self, WPARAM, LPARAM) -> LRESULT {           \
     static_cast<ThisClass &>(self).OnPaint();                                 \
     return 0;                                                                 \
   }},

#define ON_WM_QUERYDRAGICON()                                                  \
  {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget &self, WPARAM, LPARAM) -> LRESULT {   \
     return reinterpret_cast<LRESULT>(                                         \
         static_cast<ThisClass &>(self).OnQueryDragIcon());                    \
   }},

#endif // TAVORIN_PLATFORM_CWND_H
