//===- FileDialog.cpp - The system's open-file picker ---------------------===//
//
// Implementation here must contain only Win32 specific code.
//
//===----------------------------------------------------------------------===//

#include "platform/CFileDialog.h"
#include "platform/CWinApp.h"

#include <vector>

INT_PTR CFileDialog::DoModal() {
  std::vector<WCHAR> chosen(MAX_PATH, L'\0');
  if (!m_fileName.IsEmpty())
    ::lstrcpynW(chosen.data(), m_fileName, static_cast<int>(chosen.size()));

  OPENFILENAMEW ofn{};
  ofn.lStructSize = m_structSize != 0 ? m_structSize : sizeof(ofn);
  // Without a parent the application's main window owns the picker, as it
  // owns every other box, so it takes no input while the picker is open.
  HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr;
  CWinApp *app = AfxGetApp();
  if (owner == nullptr && app != nullptr && app->m_pMainWnd != nullptr)
    owner = app->m_pMainWnd->GetSafeHwnd();
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = m_filter.size() > 1 ? m_filter.c_str() : nullptr;
  ofn.lpstrFile = chosen.data();
  ofn.nMaxFile = static_cast<DWORD>(chosen.size());
  ofn.lpstrDefExt =
      m_defaultExtension.IsEmpty() ? nullptr : m_defaultExtension.GetString();
  // The explorer-style picker is the new style on every system that has it.
  ofn.Flags = m_flags | OFN_EXPLORER;

  BOOL ok =
      m_bOpenFileDialog ? ::GetOpenFileNameW(&ofn) : ::GetSaveFileNameW(&ofn);
  if (!ok)
    return IDCANCEL;
  m_pathName = chosen.data();
  return IDOK;
}
