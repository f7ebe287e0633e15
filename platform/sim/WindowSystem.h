//===- WindowSystem.h - Headless windows for the native build -------------===//
//
// Native only. Just enough of a window system for the dialogs to run without
// a screen: windows made from templates, child controls with their texts and
// combo-box lists, a system menu, icons, the minimised state, enabling, and
// a queue for posted messages. A window with a C++ object attached (a
// dialog) receives its messages through that object's WindowProc; controls
// answer with their default behaviour.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_SIM_WINDOWSYSTEM_H
#define TAVORIN_PLATFORM_SIM_WINDOWSYSTEM_H

#include "platform/WinTypes.h"
#include "platform/sim/DialogTemplate.h"

#include <string>
#include <vector>

class CWnd;

namespace sim {

// Messages the headless controls answer beyond the program's vocabulary.
constexpr UINT kCbGetCurSel = 0x0147;
constexpr UINT kCbSetCurSel = 0x014E;
constexpr UINT kBmClick = 0x00F5;
constexpr UINT kScRestore = 0xF120;

struct MenuItem {
  UINT flags;
  UINT_PTR id;
  std::wstring text;
};

struct WindowState {
  ControlKind kind = ControlKind::Dialog;
  int id = 0;
  std::wstring text;
  WindowState *parent = nullptr;
  HWND owner = nullptr;
  std::vector<WindowState *> children; // template order
  CWnd *object = nullptr;              // receives the window's messages
  bool enabled = true;
  bool iconic = false;
  RECT client{};
  RECT iconicClient{0, 0, 36, 36};
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  bool hasSystemMenu = false;
  std::vector<MenuItem> systemMenu;
  // Combo boxes.
  bool sorted = false;
  std::vector<std::wstring> items;
  int selected = -1;
  // Dialogs.
  bool ended = false;
};

/// A dialog window with the template's controls; owned by `owner`.
HWND CreateDialogWindow(const DialogTemplate &tmpl, HWND owner);
/// Destroys a window and its children; the handle is dead afterwards.
void DestroyWindow(HWND window);

/// The live window behind a handle, or null.
WindowState *FromHandle(HWND window);
HWND HandleOf(const WindowState *state);
HWND FindChild(HWND parent, int id);

/// Through the attached object's WindowProc, or the default behaviour.
LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefaultProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/// Delivers the posted messages, in order, until none is left; then runs a
/// started worker job (Worker.cpp), and delivers what it posted, until
/// neither is left.
void Pump();
/// Runs the oldest worker job waiting, unless one runs already; false when
/// none ran.
bool RunReadyWorker();
/// Forgets every worker job that never ran.
void ResetWorkers();

/// The window with the keyboard focus, or null. Disabling or destroying it
/// (or a window it lies in) takes the focus away, as the system does.
HWND Focus();
void SetFocus(HWND window);

/// Returns whether the window was enabled before.
bool SetWindowEnabled(HWND window, bool enabled);

/// The system menu as a menu handle, and the items behind one.
HMENU SystemMenuOf(HWND window);
std::vector<MenuItem> *MenuItems(HMENU menu);

/// Destroys every window and drops the posted messages.
void ResetWindows();

} // namespace sim

#endif // TAVORIN_PLATFORM_SIM_WINDOWSYSTEM_H
