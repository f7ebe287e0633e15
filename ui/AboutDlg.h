//===- AboutDlg.h - The About box with the change history -----------------===//

#ifndef TAVORIN_UI_ABOUTDLG_H
#define TAVORIN_UI_ABOUTDLG_H

#include "platform/CDialog.h"
#include "res/resource.h"

class CAboutDlg : public CDialog {
public:
  enum { IDD = IDD_ABOUTBOX };

  CAboutDlg();
  ~CAboutDlg() override;

protected:
  void DoDataExchange(CDataExchange *dx) override;
  /// Fills the history edit; the focus goes to the first tab stop, OK.
  BOOL OnInitDialog() override;

  DECLARE_MESSAGE_MAP()
};

/// The change history shown in the About box: eight lines, each ended by
/// CR LF, with full-width punctuation as the operators know it.
extern const wchar_t kChangeHistory[];

#endif // TAVORIN_UI_ABOUTDLG_H
