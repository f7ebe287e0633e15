//===- CWinApp.h - The application object and the program's entry --------===//
//
// One application object per program, constructed statically. The entry
// routine (wWinMain in the Windows build) finds it, fills in the module's
// handle and name, and runs InitInstance; a program whose InitInstance
// returns FALSE goes straight to ExitInstance and ends. The headless build
// has no entry of its own: a test calls AfxWinMain itself.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CWINAPP_H
#define TAVORIN_PLATFORM_CWINAPP_H

#include "platform/CString.h"
#include "platform/CWnd.h"
#include "platform/WinTypes.h"

#ifndef ID_HELP
#define ID_HELP 0xE146 // 57670, the framework's standard help command
#endif

class CWinApp : public CCmdTarget {
public:
  /// With no name, the entry routine takes the executable's file name
  /// without its extension.
  explicit CWinApp(LPCWSTR appName = nullptr);
  ~CWinApp() override;
  CWinApp(const CWinApp &) = delete;
  CWinApp &operator=(const CWinApp &) = delete;

  /// FALSE ends the program without a message loop.
  virtual BOOL InitInstance();
  virtual int ExitInstance();
  /// The message loop, for programs whose InitInstance succeeds.
  virtual int Run();

  /// Only names the profile's place under HKEY_CURRENT_USER\Software; the
  /// program keeps no profile, so nothing is created there.
  void SetRegistryKey(LPCWSTR key);

  HICON LoadIcon(UINT id) const;

  /// The framework's standard help command: context help from a help file
  /// named after the executable.
  void OnHelp();

  LPCWSTR m_pszAppName = nullptr;
  LPCWSTR m_pszRegistryKey = nullptr;
  LPCWSTR m_pszHelpFilePath = nullptr;
  HINSTANCE m_hInstance = nullptr;
  CWnd *m_pMainWnd = nullptr;

  static const MessageMap *GetThisMessageMap();
  const MessageMap *GetMessageMap() const override {
    return GetThisMessageMap();
  }

private:
  friend int AfxWinMain(HINSTANCE instance, LPCWSTR modulePath);
  CString appName_;
  CString registryKey_;
  CString helpFilePath_;
};

/// The program's one application object, or null before it is constructed.
CWinApp *AfxGetApp();

/// The application object constructed last, or null; each half decides
/// what AfxGetApp makes of null.
CWinApp *AfxRegisteredApp();

/// The application's name: the caption of the framework's own boxes.
LPCWSTR AfxGetAppName();

/// The dialogs could host ActiveX controls; neither of ours does, so there
/// is nothing to set up.
inline void AfxEnableControlContainer() {}

/// A string of the program's string table; FALSE (and an empty text) when
/// there is none with this number.
BOOL AfxLoadString(UINT id, CString &text);

/// The entry: names the application after `modulePath`, runs InitInstance
/// and then the message loop or ExitInstance; returns the exit code.
int AfxWinMain(HINSTANCE instance, LPCWSTR modulePath);

#endif // TAVORIN_PLATFORM_CWINAPP_H
