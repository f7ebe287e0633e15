//===- TavorinApp.h - The application object ------------------------------===//
//
// The program's start-up: common controls, the main dialog run modally, and
// no message loop afterwards. All work happens inside that one dialog.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_APP_TAVORINAPP_H
#define TAVORIN_APP_TAVORINAPP_H

#include "platform/CWinApp.h"

class CTavorinApp : public CWinApp {
public:
  CTavorinApp();
  ~CTavorinApp() override;

  DECLARE_MESSAGE_MAP()

public:
  /// Runs the main dialog until the operator closes it; always FALSE, so
  /// the framework skips its message loop and ends the program.
  BOOL InitInstance() override;
};

/// The profile key named at start-up. Nothing is ever stored under it.
extern const wchar_t kRegistryKey[];

extern CTavorinApp g_application;

#endif // TAVORIN_APP_TAVORINAPP_H
