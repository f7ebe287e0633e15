//===- CDialog.cpp - Data exchange and standard commands of dialogs -------===//
//
// The parts of a dialog that do not touch the window system. Creating,
// running and ending the dialog live in win32/Dialog.cpp and sim/Dialog.cpp.
//
//===----------------------------------------------------------------------===//

#include "platform/CDialog.h"

void DDX_Text(CDataExchange *dx, int id, CString &value) {
  CWnd *control = dx->m_pDlgWnd->GetDlgItem(id);
  if (control == nullptr)
    return;
  if (dx->m_bSaveAndValidate)
    control->GetWindowText(value);
  else
    control->SetWindowText(value);
}

void DDX_CBString(CDataExchange *dx, int id, CString &value) {
  CWnd *control = dx->m_pDlgWnd->GetDlgItem(id);
  if (control == nullptr)
    return;
  if (dx->m_bSaveAndValidate) {
    control->GetWindowText(value);
    return;
  }
  LRESULT found = control->SendMessage(
      CB_SELECTSTRING, static_cast<WPARAM>(-1),
      reinterpret_cast<LPARAM>(static_cast<LPCWSTR>(value)));
  if (found == CB_ERR)
    control->SetWindowText(value);
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

void CDialog::DoDataExchange(CDataExchange *) {}

BOOL CDialog::OnInitDialog() {
  ExecuteDlgInit();
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  UpdateData(TRUE);
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
