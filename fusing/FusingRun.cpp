//===- FusingRun.cpp - The START button: one fusing run -------------------===//
//
// Identifies the card behind the chosen letter, then handles the four slots
// in their fixed order. The first failure ends the run with one message;
// what was written before it stays on the card.
//
// The run refuses a disk that is not a removable card (the system disk, a
// fixed disk, an empty reader, a disk that cannot say what it is); it
// refuses an image before any of its sectors is written when it would not
// fit the size tag, would lie beyond the card's last sector, or would land
// on a sector an earlier slot of the same run wrote; and failures the file
// layer throws (length, read, close) end the run with its own messages
// instead of the framework's.
//
//===----------------------------------------------------------------------===//

#include "ui/TavorinDlg.h"

#include "layout/CardLayout.h"
#include "fusing/FusingMessages.h"
#include "platform/BoundedFormat.h"

namespace {

struct SlotControls {
  layout::Slot slot;
  int path;
  int sector; // start-sector edit of a typed slot, else 0
  int first;
  int last;
  int drive;
};

const SlotControls kSlots[] = {
    {layout::Slot::BootLoader, IDC_BOOTLOADER_PATH, 0, IDC_BOOTLOADER_FROM,
     IDC_BOOTLOADER_TO, IDC_BOOTLOADER_DRIVE},
    {layout::Slot::Kernel, IDC_KERNEL_PATH, 0, IDC_KERNEL_FROM, IDC_KERNEL_TO,
     IDC_KERNEL_DRIVE},
    {layout::Slot::RootFs, IDC_ROOTFS_PATH, IDC_ROOTFS_SECTOR, IDC_ROOTFS_FROM,
     IDC_ROOTFS_TO, IDC_ROOTFS_DRIVE},
    {layout::Slot::NandBootLoader, IDC_NANDBOOT_PATH, IDC_NANDBOOT_SECTOR,
     IDC_NANDBOOT_FROM, IDC_NANDBOOT_TO, IDC_NANDBOOT_DRIVE},
};

void showNumber(CTavorinDlg &dlg, int id, int value) {
  // Room for every 32-bit value: a cut number would show a wrong sector.
  WCHAR text[12];
  FormatBounded(text, L"%d", value);
  dlg.GetDlgItem(id)->SetWindowText(text);
}

void refuse(CTavorinDlg &dlg, const CString &message) {
  dlg.m_imageFile.Abort();
  dlg.MessageBox(message, L"ERROR", MB_OK);
}

/// Handles one slot; false ends the run (its message already shown).
bool fuseSlot(CTavorinDlg &dlg, const SlotControls &slot) {
  dlg.GetDlgItem(slot.path)->GetWindowText(dlg.m_imagePath);
  if (dlg.m_imagePath.IsEmpty())
    return true;
  if (!dlg.m_imageFile.Open(dlg.m_imagePath, 0)) {
    dlg.MessageBox(L"Can not Open the " + dlg.m_imagePath, L"ERROR", MB_OK);
    return false;
  }

  ULONGLONG fileLength = 0;
  try {
    fileLength = dlg.m_imageFile.GetLength();
  } catch (CFileException *e) {
    e->Delete();
    refuse(dlg, L"Can not Read the file");
    return false;
  }
  auto length = static_cast<uint32_t>(fileLength);

  if (layout::IsTypedSlot(slot.slot)) {
    dlg.GetDlgItem(slot.sector)->GetWindowText(dlg.m_fromText);
    dlg.m_startSector = layout::ParseLenientSector(dlg.m_fromText.str());
  } else {
    dlg.m_startSector =
        layout::EndRelativeFirstSector(slot.slot, dlg.m_totalSectors, length);
  }

  layout::PlacementCheck check = layout::CheckPlacement(
      dlg.m_startSector, fileLength, dlg.m_totalSectors, dlg.m_writtenExtents);
  switch (check.problem) {
  case layout::PlacementProblem::None:
    break;
  case layout::PlacementProblem::TooLarge:
    refuse(dlg, fusing::TooLargeMessage(dlg.m_imagePath));
    return false;
  case layout::PlacementProblem::BeyondCardEnd:
    refuse(dlg, fusing::BeyondCardEndMessage(dlg.m_imagePath));
    return false;
  case layout::PlacementProblem::Overlaps:
    refuse(dlg, fusing::OverlapMessage(dlg.m_imagePath));
    return false;
  }

  bool written = false;
  try {
    written = dlg.FuseImage();
  } catch (CFileException *e) {
    e->Delete();
    refuse(dlg, L"Can not Read the file");
    return false;
  }
  if (!written) {
    dlg.m_imageFile.Abort();
    return false;
  }
  dlg.m_writtenExtents.push_back(layout::ExtentOf(dlg.m_startSector, length));

  showNumber(dlg, slot.first, dlg.m_startSector);
  showNumber(dlg, slot.last, layout::LastSector(dlg.m_startSector, length));
  dlg.GetDlgItem(slot.drive)->SetWindowText(dlg.m_driveLetter);

  try {
    dlg.m_imageFile.Close();
  } catch (CFileException *e) {
    e->Delete();
    dlg.MessageBox(fusing::CloseFailedMessage(dlg.m_imagePath), L"ERROR",
                   MB_OK);
    return false;
  }
  return true;
}

} // namespace

void CTavorinDlg::OnStart() {
  m_writtenExtents.clear();

  if (!SelectDrive()) {
    MessageBox(L"Choose SDMMC card drvie", L"ERROR", MB_OK);
    return;
  }
  m_physicalDrive = GetPhysicalDriveNumber(static_cast<char>('a' + m_driveIndex));
  if (m_physicalDrive == -1) {
    MessageBox(L"Can't Read Physic Drive Name", L"ERROR", MB_OK);
    return;
  }
  // Before the size is shown or a sector written: a refused disk leaves
  // the dialog as it was, and an empty reader is named as such rather than
  // as a capacity that cannot be read.
  fusing::CardVerdict verdict = CheckRemovableCard();
  if (verdict != fusing::CardVerdict::Card) {
    MessageBox(fusing::RefusalMessage(verdict, m_driveLetter), L"ERROR",
               MB_OK);
    return;
  }
  if (!GetDriveSectors()) {
    MessageBox(L"Can not Get Whole Sector size", L"ERROR", MB_OK);
    return;
  }

  for (const SlotControls &slot : kSlots)
    if (!fuseSlot(*this, slot))
      return;

  MessageBox(L"Fusing image done", L"NOTICE", MB_OK);
}
