//===- CFileDialog.h - The open-file picker ------------------------------===//
//
// The framework's file dialog, as much as the Browse buttons use: an open
// picker with a default extension, an initial name, flags and a filter
// written as "description|pattern|...|". The Windows build shows the
// system's picker; the headless build hands the call to whatever a test
// installed, which sees every argument and chooses the result.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CFILEDIALOG_H
#define TAVORIN_PLATFORM_CFILEDIALOG_H

#include "platform/CString.h"
#include "platform/CWnd.h"
#include "platform/WinTypes.h"

#include <functional>
#include <string>

class CFileDialog {
public:
  CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension = nullptr,
              LPCWSTR fileName = nullptr, DWORD flags = 0,
              LPCWSTR filter = nullptr, CWnd *parent = nullptr,
              DWORD structSize = 0, BOOL vistaStyle = TRUE)
      : m_bOpenFileDialog(openFileDialog), m_defaultExtension(defaultExtension),
        m_fileName(fileName), m_flags(flags), m_filter(FilterFromBars(filter)),
        m_pParentWnd(parent), m_structSize(structSize),
        m_bVistaStyle(vistaStyle) {}
  virtual ~CFileDialog() = default;

  /// IDOK when a file was chosen, IDCANCEL otherwise.
  virtual INT_PTR DoModal();

  /// The full path of the chosen file.
  CString GetPathName() const { return m_pathName; }

  /// The system wants the filter's parts divided by NUL characters and the
  /// whole ended by two; the program writes them divided by "|".
  static std::wstring FilterFromBars(LPCWSTR filter) {
    std::wstring parts = filter != nullptr ? filter : L"";
    for (wchar_t &c : parts)
      if (c == L'|')
        c = L'\0';
    parts.push_back(L'\0');
    return parts;
  }

  BOOL m_bOpenFileDialog;
  CString m_defaultExtension;
  CString m_fileName;
  DWORD m_flags;
  std::wstring m_filter; // NUL-separated, as the system takes it
  CWnd *m_pParentWnd;
  DWORD m_structSize;
  BOOL m_bVistaStyle;
  CString m_pathName;
};

#ifndef _WIN32
namespace platform {
namespace headless {
/// Plays the operator of every picker shown: it receives the picker and
/// returns true with `chosen` set for OK, false for Cancel. Without one
/// installed, every picker is cancelled.
using FilePicker = std::function<bool(const CFileDialog &, CString &chosen)>;
void SetFilePicker(FilePicker picker);
} // namespace headless
} // namespace platform
#endif

#endif // TAVORIN_PLATFORM_CFILEDIALOG_H
