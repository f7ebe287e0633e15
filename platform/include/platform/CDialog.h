//===- CDialog.h - Modal dialogs from templates, with data exchange -------===//
//
// A dialog made from a template resource. The Windows build runs it through
// the system's dialog manager with one static dialog procedure; the native
// build makes it headless on the simulated window system, where a test plays
// the operator. Data exchange (UpdateData with DDX_Text and DDX_CBString) is
// the same in both.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CDIALOG_H
#define TAVORIN_PLATFORM_CDIALOG_H

#include "platform/CWnd.h"

class CDataExchange {
public:
  CDataExchange(CWnd *dialog, BOOL saveAndValidate)
      : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate; // TRUE: controls to members
  CWnd *m_pDlgWnd;
};

/// An edit's whole text to or from `value`.
void DDX_Text(CDataExchange *dx, int id, CString &value);

/// A combo box's edit text to `value`; back, the first list entry that
/// begins with `value` is selected, or else the edit text is set.
void DDX_CBString(CDataExchange *dx, int id, CString &value);

class CDialog : public CWnd {
public:
  explicit CDialog(UINT templateId, CWnd *parent = nullptr);
  ~CDialog() override;

  /// Shows the dialog modally; returns the value given to EndDialog, or -1
  /// when the dialog could not be created.
  virtual INT_PTR DoModal();

  /// Runs the template's initialisation data and the first data exchange.
  virtual BOOL OnInitDialog();

  /// Controls to members (TRUE) or members to controls (FALSE).
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  void EndDialog(int result);

  UINT GetTemplateId() const { return m_templateId; }

protected:
  virtual void DoDataExchange(CDataExchange *dx);
  virtual void OnOK();
  virtual void OnCancel();

  /// Sends the template's dialog-initialisation data (the combo-box
  /// entries) to the controls.
  void ExecuteDlgInit();

  UINT m_templateId;
  CWnd *m_pParentWnd;

  DECLARE_MESSAGE_MAP()

private:
  friend struct DialogAccess;
  int endResult_ = IDCANCEL;
};

#endif // TAVORIN_PLATFORM_CDIALOG_H
