//===- HeadlessTemplates.cpp - The dialog templates, for headless dialogs -===//
//
// Native only. The controls of each template in template order (which is
// the tab order), with the dialog-initialisation data, so that a headless
// dialog has the same controls as the real one. Kept in step with the
// resource script by hand: ids, kinds, texts and order.
//
//===----------------------------------------------------------------------===//

#include "platform/sim/DialogTemplate.h"
#include "res/resource.h"

namespace sim {

namespace {

using K = ControlKind;

// The main dialog's template lists its controls in tab order, so a control's position in this list
// must match its place in the resource script. Entries with id -1 are labels and group boxes that
// no code addresses by number. The initialisation list gives the drive-letter combo box 23
// strings, one per letter from D to Z in that order, the same entries the real dialog's
// initialisation data adds to that box.
const DialogTemplate kMainDialog = {
    IDD_TAVORIN_DIALOG,
    L"Tavorin for Veltrane https://www.veltrane.example/",
    316,
    297,
    true,
    {
        {IDC_DRIVE_LETTER, K::ComboBox, L"", true},
        {IDC_DRIVE_SIZE, K::Edit, L""},
        {IDC_CLEAR_ALL, K::Button, L"Clear All"},
        {IDC_BOOTLOADER_PATH, K::Edit, L""},
        {IDC_BOOTLOADER_BROWSE, K::Button, L"Browse"},
        {IDC_BOOTLOADER_FROM, K::Edit, L""},
        {IDC_BOOTLOADER_TO, K::Edit, L""},
        {IDC_BOOTLOADER_DRIVE, K::Edit, L""},
        {IDC_KERNEL_PATH, K::Edit, L""},
        {IDC_KERNEL_BROWSE, K::Button, L"Browse"},
        {IDC_KERNEL_FROM, K::Edit, L""},
        {IDC_KERNEL_TO, K::Edit, L""},
        {IDC_KERNEL_DRIVE, K::Edit, L""},
        {IDC_ROOTFS_SECTOR, K::Edit, L""},
        {IDC_ROOTFS_PATH, K::Edit, L""},
        {IDC_ROOTFS_BROWSE, K::Button, L"Browse"},
        {IDC_ROOTFS_FROM, K::Edit, L""},
        {IDC_ROOTFS_TO, K::Edit, L""},
        {IDC_ROOTFS_DRIVE, K::Edit, L""},
        {IDC_START, K::DefButton, L"START"},
        {-1, K::Static, L"Image File:"},
        {-1, K::Static, L"Drive Size"},
        {-1, K::Static, L"SD/MMC Drive"},
        {-1, K::Static, L"The image file will be fused from "},
        {-1, K::Static, L"to"},
        {-1, K::Static, L"on driver"},
        {-1, K::GroupBox,
         L"BootLoader(~536KB)-shoud u-boot-movi.bin for SD boot"},
        {-1, K::Static, L"Image File:"},
        {-1, K::Static, L"The image file will be fused from "},
        {-1, K::Static, L"to"},
        {-1, K::Static, L"on driver"},
        {-1, K::GroupBox, L"Kernel(~4MB)"},
        {-1, K::GroupBox,
         L"Specific Sector-should be root-qtopia.img for root file system"},
        {-1, K::Static, L"Sector"},
        {-1, K::Static, L"Image File:"},
        {-1, K::Static, L"The image file will be fused from "},
        {-1, K::Static, L"to"},
        {-1, K::Static, L"on driver"},
        {IDC_NANDBOOT_SECTOR, K::Edit, L""},
        {IDC_NANDBOOT_PATH, K::Edit, L""},
        {IDC_NANDBOOT_BROWSE, K::Button, L"Browse"},
        {IDC_NANDBOOT_FROM, K::Edit, L""},
        {IDC_NANDBOOT_TO, K::Edit, L""},
        {IDC_NANDBOOT_DRIVE, K::Edit, L""},
        {-1, K::Static, L"Sector"},
        {-1, K::Static, L"Image File:"},
        {-1, K::Static, L"The image file will be fused from "},
        {-1, K::Static, L"to"},
        {-1, K::Static, L"on driver"},
        {-1, K::GroupBox,
         L"Specific Sector-should be u-boot.bin for nand boot"},
    },
    {
        {IDC_DRIVE_LETTER, "D"}, {IDC_DRIVE_LETTER, "E"},
        {IDC_DRIVE_LETTER, "F"}, {IDC_DRIVE_LETTER, "G"},
        {IDC_DRIVE_LETTER, "H"}, {IDC_DRIVE_LETTER, "I"},
        {IDC_DRIVE_LETTER, "J"}, {IDC_DRIVE_LETTER, "K"},
        {IDC_DRIVE_LETTER, "L"}, {IDC_DRIVE_LETTER, "M"},
        {IDC_DRIVE_LETTER, "N"}, {IDC_DRIVE_LETTER, "O"},
        {IDC_DRIVE_LETTER, "P"}, {IDC_DRIVE_LETTER, "Q"},
        {IDC_DRIVE_LETTER, "R"}, {IDC_DRIVE_LETTER, "S"},
        {IDC_DRIVE_LETTER, "T"}, {IDC_DRIVE_LETTER, "U"},
        {IDC_DRIVE_LETTER, "V"}, {IDC_DRIVE_LETTER, "W"},
        {IDC_DRIVE_LETTER, "X"}, {IDC_DRIVE_LETTER, "Y"},
        {IDC_DRIVE_LETTER, "Z"},
    },
};

// IDC_ABOUT_HISTORY has the same number (1006) as IDC_DRIVE_SIZE, which works because each lookup
// stays inside one template. The empty initialisation list means no control of this box gets
// strings added when it opens.
const DialogTemplate kAboutBox = {
    IDD_ABOUTBOX,
    L"About Tavorin",
    235,
    145,
    true,
    {
        {-1, K::Icon, L""},
        {-1, K::Static, L"Tavorin for Veltrane V1.2"},
        {-1, K::Static, L"Copyright (C) The Tavorin authors"},
        {IDOK, K::DefButton, L"OK"},
        {IDC_ABOUT_HISTORY, K::Edit, L""},
    },
    {},
};

// Every template the program shows; a new one is one more line here.
const DialogTemplate *const kTemplates[] = {
    &kMainDialog,
    &kAboutBox,
};

} // namespace

// Searches kTemplates from the start and returns the first template whose id matches, so if two
// templates shared an id, the later one could never be found.
const DialogTemplate *FindDialogTemplate(UINT id) {
  for (const DialogTemplate *t : kTemplates)
    if (t->id == id)
      return t;
  // Any id not in kTemplates ends here, for example IDR_MAINFRAME (128), which is not a dialog
  // template.
  return nullptr;
}

// Only IDS_ABOUTBOX (101) has text in this table; every other id yields null, so this table
// answers only the string lookups listed here. The '&' marks the menu item's access letter, as in
// any Win32 menu text.
const wchar_t *FindString(UINT id) {
  return id == IDS_ABOUTBOX ? L"&About Tavorin..." : nullptr;
}

} // namespace sim
