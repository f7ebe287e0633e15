//===- FusingRun.cpp - The START button: one fusing run -------------------===//
//
// Identifies the card behind the chosen letter, then handles the four slots
// in their fixed order. The first failure ends the run with one message;
// what was written before it stays on the card.
//
// The run refuses a disk that is not a removable card (the system disk, a
// fixed disk, an empty reader, a disk that cannot say what it is); it
// refuses a typed start sector that is not a plain number before anything
// is written; it refuses an image before any
// of its sectors is written when it is empty, would not fit the size tag,
// would lie beyond the card's last sector, or would land on a sector an
// earlier slot of the same run wrote; it reads every image back from the
// card once it is written and stops at the first that does not match; and
// failures the file layer throws (length, read, close) end the run with its
// own messages instead of the framework's. Sectors are shown unsigned, so
// cards of more than 1 TiB show theirs as they are.
//
// While the run goes on, the window answers its messages between chunks,
// takes no input and shows how far the run is (ui/RunWindow.h).
//
//===----------------------------------------------------------------------===//

#include "ui/TavorinDlg.h"

#include "layout/CardLayout.h"
#include "fusing/FusingMessages.h"
#include "platform/BoundedFormat.h"
#include "platform/Syscalls.h"
#include "ui/RunWindow.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct SlotControls {
  layout::Slot slot;
  int path;
  int sector; // start-sector edit of a typed slot, else 0
  int first;
  int last;
  int drive;
  const wchar_t *name;  // how a message names a typed slot's sector edit
  const wchar_t *image; // how the caption names the image during the run
};

constexpr size_t kSlotCount = 4;

const SlotControls kSlots[kSlotCount] = {
    {layout::Slot::BootLoader, IDC_BOOTLOADER_PATH, 0, IDC_BOOTLOADER_FROM,
     IDC_BOOTLOADER_TO, IDC_BOOTLOADER_DRIVE, nullptr, L"Boot loader"},
    {layout::Slot::Kernel, IDC_KERNEL_PATH, 0, IDC_KERNEL_FROM, IDC_KERNEL_TO,
     IDC_KERNEL_DRIVE, nullptr, L"Kernel"},
    {layout::Slot::RootFs, IDC_ROOTFS_PATH, IDC_ROOTFS_SECTOR, IDC_ROOTFS_FROM,
     IDC_ROOTFS_TO, IDC_ROOTFS_DRIVE, L"root file system", L"Root file system"},
    {layout::Slot::NandBootLoader, IDC_NANDBOOT_PATH, IDC_NANDBOOT_SECTOR,
     IDC_NANDBOOT_FROM, IDC_NANDBOOT_TO, IDC_NANDBOOT_DRIVE,
     L"NAND boot loader", L"NAND boot loader"},
};

void showNumber(CTavorinDlg &dlg, int id, uint32_t value) {
  // Unsigned, and room for every 32-bit value: a sign or a cut number would
  // show a wrong sector.
  WCHAR text[12];
  FormatBounded(text, L"%u", static_cast<unsigned>(value));
  dlg.GetDlgItem(id)->SetWindowText(text);
}

/// A typed start sector: decimal digits, with spaces (or tabs) before and
/// after them and nowhere else, of at most 32 bits. Anything else ("3 600
/// 000", "3,600,000", "3.6e6", a sign, an empty edit) is no number at all:
/// read by the C library's lenient rules, each of these would be a small
/// number and put an image over the card's partition table. The digits
/// follow the command line's rule, so both front ends take the same texts.
std::optional<uint32_t> parseTypedSector(const std::wstring &text) {
  auto isBlank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin]))
    ++begin;
  while (end > begin && isBlank(text[end - 1]))
    --end;
  std::string digits;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < L'0' || text[i] > L'9')
      return std::nullopt;
    digits += static_cast<char>(text[i]);
  }
  return layout::ParseStrictSector(digits);
}

/// Reads the start sector of every typed slot that will be written, before
/// the first slot is: a mistyped number must stop the run while the card
/// is still as it was. False after the message naming the edit.
bool readTypedSectors(CTavorinDlg &dlg, uint32_t (&sectors)[kSlotCount]) {
  for (size_t i = 0; i < kSlotCount; ++i) {
    const SlotControls &slot = kSlots[i];
    if (!layout::IsTypedSlot(slot.slot))
      continue;
    CString path;
    dlg.GetDlgItem(slot.path)->GetWindowText(path);
    if (path.IsEmpty())
      continue;
    dlg.GetDlgItem(slot.sector)->GetWindowText(dlg.m_fromText);
    std::optional<uint32_t> sector = parseTypedSector(dlg.m_fromText.str());
    if (!sector) {
      dlg.MessageBox(fusing::BadSectorMessage(slot.name, dlg.m_fromText),
                     L"ERROR", MB_OK);
      return false;
    }
    sectors[i] = *sector;
  }
  return true;
}

/// The bytes a whole run writes and reads back: each image's sectors and
/// its size tag, twice. Measured before the first slot, without opening the
/// files; a file that cannot be measured counts nothing here and fails at
/// its own slot as it would have.
ULONGLONG runBytes(const CTavorinDlg &dlg) {
  ULONGLONG total = 0;
  for (const SlotControls &slot : kSlots) {
    CString path;
    dlg.GetDlgItem(slot.path)->GetWindowText(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path.IsEmpty() ||
        !sys().GetFileAttributesExW(path, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      continue;
    ULONGLONG length =
        static_cast<ULONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    if (length == 0 || length > layout::kMaxImageBytes)
      continue;
    total += 2 *
             (1 + static_cast<ULONGLONG>(
                      layout::SectorsFor(static_cast<uint32_t>(length)))) *
             layout::kSectorBytes;
  }
  return total;
}

/// Frees the image block however the slot ends; after a verified image
/// VerifyImage has already done so.
class ImageBlock {
public:
  explicit ImageBlock(BYTE *&block) : block_(block) {}
  ~ImageBlock() {
    std::free(block_);
    block_ = nullptr;
  }
  ImageBlock(const ImageBlock &) = delete;
  ImageBlock &operator=(const ImageBlock &) = delete;

private:
  BYTE *&block_;
};

void refuse(CTavorinDlg &dlg, const CString &message) {
  dlg.m_imageFile.Abort();
  dlg.MessageBox(message, L"ERROR", MB_OK);
}

/// Handles one slot; false ends the run (its message already shown).
/// `typedSector` is the slot's start sector when the operator types it.
bool fuseSlot(CTavorinDlg &dlg, const SlotControls &slot, uint32_t typedSector,
              RunWindow &run) {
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
  // Nothing to read is a failed read, wherever the image would have gone.
  if (fileLength == 0) {
    refuse(dlg, L"Can not Read the file");
    return false;
  }

  if (layout::IsTypedSlot(slot.slot)) {
    dlg.m_startSector = static_cast<int>(typedSector);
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

  ImageBlock block(dlg.m_writeBuffer);
  run.Stage(slot.image, false);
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

  showNumber(dlg, slot.first, static_cast<uint32_t>(dlg.m_startSector));
  showNumber(
      dlg, slot.last,
      static_cast<uint32_t>(layout::LastSector(dlg.m_startSector, length)));
  dlg.GetDlgItem(slot.drive)->SetWindowText(dlg.m_driveLetter);

  // The fields show where the image went; a card that lost some of it ends
  // the run here, before a later image is trusted to the same card.
  run.Stage(slot.image, true);
  if (!dlg.VerifyImage(length)) {
    dlg.m_imageFile.Abort();
    return false;
  }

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
  // From here until the run returns, the window answers but takes no input.
  RunWindow run(*this);
  m_writtenExtents.clear();

  if (!SelectDrive()) {
    MessageBox(L"Choose SDMMC card drvie", L"ERROR", MB_OK);
    return;
  }
  m_physicalDrive =
      GetPhysicalDriveNumber(static_cast<char>('a' + m_driveIndex));
  if (m_physicalDrive == -1) {
    MessageBox(L"Can't Read Physic Drive Name", L"ERROR", MB_OK);
    return;
  }
  // Before the size is shown or a sector written: a refused disk leaves
  // the dialog as it was, and an empty reader is named as such rather than
  // as a capacity that cannot be read.
  fusing::CardVerdict verdict = CheckRemovableCard();
  if (verdict != fusing::CardVerdict::Card) {
    MessageBox(fusing::RefusalMessage(verdict, m_driveLetter), L"ERROR", MB_OK);
    return;
  }
  if (!GetDriveSectors()) {
    MessageBox(L"Can not Get Whole Sector size", L"ERROR", MB_OK);
    return;
  }

  uint32_t typedSectors[kSlotCount] = {};
  if (!readTypedSectors(*this, typedSectors))
    return;
  run.SetTotal(runBytes(*this));
  for (size_t i = 0; i < kSlotCount; ++i)
    if (!fuseSlot(*this, kSlots[i], typedSectors[i], run))
      return;

  // The writing is over: the box comes up over the window as it was.
  run.End();
  MessageBox(L"Fusing image done", L"NOTICE", MB_OK);
}
