//===- Dialog.cpp - Modal dialogs through the system's dialog manager -----===//
//
// Implementation here must contain only Win32 specific code.
//
// One static dialog procedure serves every dialog. On WM_INITDIALOG it binds
// the window to its CDialog and subclasses the window, so that from then on
// every message reaches CWnd::WindowProc first (message map, then default
// processing) and the default processing is the dialog manager's own
// procedure, which in turn asks this dialog procedure and gets "not
// handled". The one exception is a call a worker thread queued for the
// window (Worker.h), which is run at once. A handler never lets an
// exception unwind through the system's frames: it is reported in the
// framework's standard box instead.
//
//===----------------------------------------------------------------------===//

#include "platform/CDialog.h"
#include "platform/CFile.h"
#include "platform/CMenu.h"
#include "platform/CWinApp.h"
#include "platform/Syscalls.h"
#include "platform/Worker.h"

#include <new>
#include <string>

extern const WCHAR kSuperProcProperty[];

namespace {

// The resource type of dialog-initialisation data.
const LPCWSTR kDlgInitType = MAKEINTRESOURCEW(240);
// The 16-bit message numbers the resource compiler stores.
const WORD kCbAddString16 = 0x0403;
const WORD kLbAddString16 = 0x0401;

CWnd *boundWindow(HWND hwnd) {
  return reinterpret_cast<CWnd *>(::GetWindowLongPtrW(hwnd, DWLP_USER));
}

void reportHandlerFailure(HWND owner, const std::wstring &text) {
  sys().MessageBoxW(owner, text.c_str(), AfxGetAppName(),
                    MB_OK | MB_ICONWARNING);
}

template <typename Body> LRESULT guarded(HWND hwnd, Body body) {
  try {
    return body();
  } catch (CFileException *e) {
    reportHandlerFailure(hwnd, L"A file error occurred while reading " +
                                   e->m_strFileName.str() + L".");
    e->Delete();
  } catch (CException *e) {
    reportHandlerFailure(hwnd, L"An unexpected error occurred.");
    e->Delete();
  } catch (const std::bad_alloc &) {
    reportHandlerFailure(hwnd, L"Out of memory.");
  }
  return 0;
}

LRESULT CALLBACK subclassProc(HWND hwnd, UINT message, WPARAM wParam,
                              LPARAM lParam) {
  auto super = reinterpret_cast<WNDPROC>(::GetPropW(hwnd, kSuperProcProperty));
  CWnd *wnd = boundWindow(hwnd);
  if (message == WM_NCDESTROY || wnd == nullptr) {
    if (message == WM_NCDESTROY) {
      ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(super));
      ::RemovePropW(hwnd, kSuperProcProperty);
      ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
      if (wnd != nullptr) {
        // Nothing may refer to the object once its window is gone.
        CWinApp *app = AfxGetApp();
        if (app != nullptr && app->m_pMainWnd == wnd)
          app->m_pMainWnd = nullptr;
        wnd->Detach();
      }
    }
    return ::CallWindowProcW(super, hwnd, message, wParam, lParam);
  }
  // A call a worker queued for this window's thread; nothing else sees it.
  if (message == platform::kWindowCallMessage)
    return guarded(hwnd, [&]() -> LRESULT {
      platform::RunWindowCall(lParam);
      return 0;
    });
  return guarded(hwnd,
                 [&] { return wnd->WindowProc(message, wParam, lParam); });
}

} // namespace

struct DialogAccess {
  static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM,
                                     LPARAM lParam) {
    if (message != WM_INITDIALOG)
      return FALSE; // the dialog manager does the rest
    auto *dialog = reinterpret_cast<CDialog *>(lParam);
    dialog->Attach(hwnd);
    ::SetWindowLongPtrW(
        hwnd, DWLP_USER,
        reinterpret_cast<LONG_PTR>(static_cast<CWnd *>(dialog)));
    LONG_PTR super = ::SetWindowLongPtrW(
        hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&subclassProc));
    ::SetPropW(hwnd, kSuperProcProperty, reinterpret_cast<HANDLE>(super));
    return guarded(hwnd, [&]() -> LRESULT { return dialog->OnInitDialog(); });
  }
};

CDialog::CDialog(UINT templateId, CWnd *parent)
    : m_templateId(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
  CWinApp *app = AfxGetApp();
  HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr;
  // Without a parent, the application's main window owns the box, so it
  // takes no input while the box is open.
  if (owner == nullptr && app != nullptr && app->m_pMainWnd != nullptr &&
      app->m_pMainWnd != this)
    owner = app->m_pMainWnd->GetSafeHwnd();
  HINSTANCE instance = app != nullptr && app->m_hInstance != nullptr
                           ? app->m_hInstance
                           : ::GetModuleHandleW(nullptr);
  endResult_ = IDCANCEL;
  INT_PTR result = ::DialogBoxParamW(instance, MAKEINTRESOURCEW(m_templateId),
                                     owner, &DialogAccess::dialogProc,
                                     reinterpret_cast<LPARAM>(this));
  // Also when no window was ever made: the object dies soon after.
  if (app != nullptr && app->m_pMainWnd == this)
    app->m_pMainWnd = nullptr;
  return result;
}

void CDialog::EndDialog(int result) {
  endResult_ = result;
  ::EndDialog(m_hWnd, result);
}

// The resource holds, per entry: control id (16 bits), message (16 bits),
// data length (32 bits) and the data; a control id of 0 ends the list. The
// strings are 8-bit, as the resource compiler stores them.
void CDialog::ExecuteDlgInit() {
  CWinApp *app = AfxGetApp();
  HMODULE module = app != nullptr && app->m_hInstance != nullptr
                       ? app->m_hInstance
                       : ::GetModuleHandleW(nullptr);
  HRSRC found =
      ::FindResourceW(module, MAKEINTRESOURCEW(m_templateId), kDlgInitType);
  if (found == nullptr)
    return;
  HGLOBAL loaded = ::LoadResource(module, found);
  const BYTE *data = loaded != nullptr
                         ? static_cast<const BYTE *>(::LockResource(loaded))
                         : nullptr;
  if (data == nullptr)
    return;
  const BYTE *end = data + ::SizeofResource(module, found);
  while (data + 8 <= end) {
    WORD control = static_cast<WORD>(data[0] | data[1] << 8);
    WORD message = static_cast<WORD>(data[2] | data[3] << 8);
    DWORD length = static_cast<DWORD>(data[4] | data[5] << 8 | data[6] << 16 |
                                      static_cast<DWORD>(data[7]) << 24);
    if (control == 0)
      break;
    data += 8;
    if (length > static_cast<DWORD>(end - data))
      break;
    std::string narrow(reinterpret_cast<const char *>(data), length);
    data += length;
    UINT wide = message == kCbAddString16   ? CB_ADDSTRING
                : message == kLbAddString16 ? LB_ADDSTRING
                                            : 0;
    if (wide == 0)
      continue;
    narrow = narrow.c_str(); // the stored text may carry its own zero
    int size = ::MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, nullptr, 0);
    std::wstring text(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, &text[0], size);
    ::SendDlgItemMessageW(m_hWnd, control, wide, 0,
                          reinterpret_cast<LPARAM>(text.c_str()));
  }
}
