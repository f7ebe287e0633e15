//===- AboutDlg.cpp - The About box ---------------------------------------===//

#include "ui/AboutDlg.h"

const wchar_t kChangeHistory[] =
    L"更新记录：\r\n"
    L"1.2[20140902]更新：\r\n"
    L"    1.增加写入每一个区块的大小，在偏移地址的前一个块的最后4个字节，"
    L"比如根文件系统的起始地址是3600000，则根文件系统的大小会写在3599999"
    L"这个块的最后4个字节，写的时候会写入整个块，但是只有最后4个字节是有效的\r"
    L"\n"
    L"1.1[20120704]更新：\r\n"
    L"    1.修复对WIN7的支持\r\n"
    L"    2.修改布局，使可同时烧写所有所需文件\r\n"
    L"1.0[20120112]：\r\n"
    L"初始发布版本\r\n";

// The count includes the terminator, so any edit to the history text must change 225 as well or
// the build stops.
static_assert(sizeof(kChangeHistory) / sizeof(kChangeHistory[0]) == 225 + 1,
              "the history is 225 characters and its terminator");

CAboutDlg::CAboutDlg() : CDialog(IDD) {}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange *dx) {
  CDialog::DoDataExchange(dx);
}

BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
END_MESSAGE_MAP()

BOOL CAboutDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The edit exists only once the base OnInitDialog has created the controls, and returning TRUE
  // leaves the focus to the dialog manager.
  GetDlgItem(IDC_ABOUT_HISTORY)->SetWindowText(kChangeHistory);
  return TRUE;
}
