//===- FusingRun.cpp - One fusing run over the four slots ----------------===//
//
// Identifies the card behind the chosen letter, then handles the four slots
// in their fixed order. The first failure ends the run with one message;
// what was written before it stays on the card.
//
// The run refuses a disk that is not a removable card (the system disk, a
// fixed disk, an empty reader, a disk that cannot say what it is); it
// refuses a typed start sector that is not a plain number before anything
// is written; it refuses an image before any of its sectors is written when
// it is empty, would not fit the size tag, would lie beyond the card's last
// sector, or would land on a sector an earlier slot of the same run wrote;
// it reads every image back from the card once it is written and stops at
// the first that does not match; and failures the file layer throws
// (length, read, close) end the run with its own messages instead of the
// framework's. Sectors are reported unsigned, so cards of more than 1 TiB
// show theirs as they are.
//
// What the run shows (its boxes, the card's size, its progress and each
// slot's range) goes to the RunReport at the moment it happens; reading
// the operator's input is the window's part, done before the run.
//
//===----------------------------------------------------------------------===//

#include "fusing/CardFuser.h"

#include "fusing/FusingMessages.h"
#include "layout/CardLayout.h"
#include "platform/Syscalls.h"

#include <optional>
#include <string>

namespace {

struct SlotNames {
  const wchar_t *sector; // how a message names a typed slot's sector edit
  const wchar_t *image;  // how the caption names the image during the run
};

// In run order (layout::kRunOrder).
const SlotNames kSlotNames[fusing::kSlotCount] = {
    {nullptr, L"Boot loader"},
    {nullptr, L"Kernel"},
    {L"root file system", L"Root file system"},
    {L"NAND boot loader", L"NAND boot loader"},
};

/// Releases the image block however a slot ends.
class SlotBlock {
public:
  explicit SlotBlock(fusing::ImageBlock &block) : block_(block) {}
  ~SlotBlock() { block_.Release(); }
  SlotBlock(const SlotBlock &) = delete;
  SlotBlock &operator=(const SlotBlock &) = delete;

private:
  fusing::ImageBlock &block_;
};

} // namespace

namespace fusing {

/// Decimal digits, with spaces (or tabs) before and after them and nowhere
/// else, of at most 32 bits. Anything else ("3 600 000", "3,600,000",
/// "3.6e6", a sign, an empty edit) is no number at all: read by the C
/// library's lenient rules, each of these would be a small number and put
/// an image over the card's partition table. The digits follow the command
/// line's rule, so both front ends take the same texts.
std::optional<uint32_t> ParseTypedSector(const CString &typed) {
  const std::wstring &text = typed.str();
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

ULONGLONG RunBytes(const std::array<CString, kSlotCount> &paths) {
  ULONGLONG total = 0;
  for (const CString &path : paths) {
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

/// Reads the start sector of every typed slot that will be written, before
/// the first slot is: a mistyped number must stop the run while the card
/// is still as it was. False after the message naming the edit.
bool CardFuser::readTypedSectors(const RunRequest &request,
                                 std::array<uint32_t, kSlotCount> &sectors) {
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (!layout::IsTypedSlot(layout::kRunOrder[i]) ||
        request.paths[i].IsEmpty())
      continue;
    std::optional<uint32_t> sector = ParseTypedSector(request.sectors[i]);
    if (!sector) {
      report_.Box(BadSectorMessage(kSlotNames[i].sector, request.sectors[i]),
                  L"ERROR");
      return false;
    }
    sectors[i] = *sector;
  }
  return true;
}

void CardFuser::refuse(const CString &message) {
  m_imageFile.Abort();
  report_.Box(message, L"ERROR");
}

/// Handles one slot; false ends the run (its message already shown).
/// `typedSector` is the slot's start sector when the operator types it.
bool CardFuser::fuseSlot(size_t index, uint32_t typedSector) {
  const layout::Slot slot = layout::kRunOrder[index];
  const wchar_t *image = kSlotNames[index].image;
  if (m_imagePath.IsEmpty())
    return true;
  if (!m_imageFile.Open(m_imagePath, 0)) {
    report_.Box(L"Can not Open the " + m_imagePath, L"ERROR");
    return false;
  }

  ULONGLONG fileLength = 0;
  try {
    fileLength = m_imageFile.GetLength();
  } catch (CFileException *e) {
    e->Delete();
    refuse(L"Can not Read the file");
    return false;
  }
  auto length = static_cast<uint32_t>(fileLength);
  // Nothing to read is a failed read, wherever the image would have gone.
  if (fileLength == 0) {
    refuse(L"Can not Read the file");
    return false;
  }

  if (layout::IsTypedSlot(slot))
    m_startSector = static_cast<int>(typedSector);
  else
    m_startSector =
        layout::EndRelativeFirstSector(slot, m_totalSectors, length);

  layout::PlacementCheck check = layout::CheckPlacement(
      m_startSector, fileLength, m_totalSectors, m_writtenExtents);
  switch (check.problem) {
  case layout::PlacementProblem::None:
    break;
  case layout::PlacementProblem::TooLarge:
    refuse(TooLargeMessage(m_imagePath));
    return false;
  case layout::PlacementProblem::BeyondCardEnd:
    refuse(BeyondCardEndMessage(m_imagePath));
    return false;
  case layout::PlacementProblem::Overlaps:
    refuse(OverlapMessage(m_imagePath));
    return false;
  }

  SlotBlock block(m_writeBuffer);
  report_.Stage(image, false);
  bool written = false;
  try {
    written = FuseImage();
  } catch (CFileException *e) {
    e->Delete();
    refuse(L"Can not Read the file");
    return false;
  }
  if (!written) {
    m_imageFile.Abort();
    return false;
  }
  m_writtenExtents.push_back(layout::ExtentOf(m_startSector, length));

  // A card that lost some of the image ends the run here, before a later
  // image is trusted to the same card; only an image read back whole is
  // reported where it lies.
  report_.Stage(image, true);
  if (!VerifyImage(length)) {
    m_imageFile.Abort();
    return false;
  }
  report_.SlotWritten(
      index, static_cast<uint32_t>(m_startSector),
      static_cast<uint32_t>(layout::LastSector(m_startSector, length)),
      m_driveLetter);

  try {
    m_imageFile.Close();
  } catch (CFileException *e) {
    e->Delete();
    report_.Box(CloseFailedMessage(m_imagePath), L"ERROR");
    return false;
  }
  return true;
}

void CardFuser::Run(const RunRequest &request) {
  m_writtenExtents.clear();

  if (!SelectDrive(request.driveLetter)) {
    report_.Box(L"Choose SDMMC card drvie", L"ERROR");
    return;
  }
  m_physicalDrive =
      GetPhysicalDriveNumber(static_cast<char>('a' + m_driveIndex));
  if (m_physicalDrive == -1) {
    report_.Box(L"Can't Read Physic Drive Name", L"ERROR");
    return;
  }
  // Before the size is shown or a sector written: a refused disk leaves
  // the window as it was, and an empty reader is named as such rather than
  // as a capacity that cannot be read.
  CardVerdict verdict = CheckRemovableCard();
  if (verdict != CardVerdict::Card) {
    report_.Box(RefusalMessage(verdict, m_driveLetter), L"ERROR");
    return;
  }
  if (!GetDriveSectors()) {
    report_.Box(L"Can not Get Whole Sector size", L"ERROR");
    return;
  }

  std::array<uint32_t, kSlotCount> typedSectors{};
  if (!readTypedSectors(request, typedSectors))
    return;
  report_.Total(RunBytes(request.paths));
  for (size_t i = 0; i < kSlotCount; ++i) {
    m_imagePath = request.paths[i];
    if (!fuseSlot(i, typedSectors[i]))
      return;
  }

  // The writing is over: the box comes up over the window as it was.
  report_.Finished();
  report_.Box(L"Fusing image done", L"NOTICE");
}

} // namespace fusing
