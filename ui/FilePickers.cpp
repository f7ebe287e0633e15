//===- FilePickers.cpp - The four Browse buttons --------------------------===//
//
// The four pickers differ only in their constants, so they share one table.
// Their oddities (the boot loader's "nb0" extension beside .bin files, the
// NAND picker's "Binary") are what operators know and are kept.
//
//===----------------------------------------------------------------------===//

#include "platform/CFileDialog.h"
#include "ui/TavorinDlg.h"

namespace {

struct Picker {
  LPCWSTR defaultExtension;
  LPCWSTR fileName;
  LPCWSTR filter;
  int pathEdit;
};

const Picker kBootLoader = {
    L"nb0", L"u-boot-movi.bin",
    L"U-Boot(*.bin)|*.bin|Image(*.nb0)|*.nb0|All(*.*)|*.*|",
    IDC_BOOTLOADER_PATH};
const Picker kKernel = {L"zImage", L"zImage",
                        L"zImage(zImage)|zImage|All(*.*)|*.*|",
                        IDC_KERNEL_PATH};
const Picker kRootFs = {
    L"img", L"root-qtopia.img",
    L"Image file(*.img)|*.img|All(*.*)|*.*|Binary File(*.bin)|*.bin|",
    IDC_ROOTFS_PATH};
const Picker kNandBoot = {L"Binary", L"u-boot.bin",
                          L"Binary File(*.bin)|*.bin|All(*.*)|*.*|",
                          IDC_NANDBOOT_PATH};

void browse(CTavorinDlg &dialog, const Picker &picker) {
  CFileDialog chooser(TRUE, picker.defaultExtension, picker.fileName,
                      OFN_FILEMUSTEXIST, picker.filter);
  if (chooser.DoModal() == IDOK)
    dialog.GetDlgItem(picker.pathEdit)->SetWindowText(chooser.GetPathName());
}

} // namespace

void CTavorinDlg::OnBrowseBootLoader() { browse(*this, kBootLoader); }
void CTavorinDlg::OnBrowseKernel() { browse(*this, kKernel); }
void CTavorinDlg::OnBrowseRootFs() { browse(*this, kRootFs); }
void CTavorinDlg::OnBrowseNandBoot() { browse(*this, kNandBoot); }
