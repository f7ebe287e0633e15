//===- CardFuser.h - The card state and every operation on the card ------===//
//
// One fusing run, from the chosen drive letter to the last image read back:
// card access (the disk behind the letter, its capacity, raw sector writes
// under the volume lock or through the Windows 9x service, reads past the
// system's cache), the check that the disk is a card, the image writer and
// the run over the four slots. The fuser owns the card's state between
// these operations; what the operator typed reaches it as a RunRequest, and
// what the operator must see leaves it through a RunReport.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_CARDFUSER_H
#define TAVORIN_FUSING_CARDFUSER_H

#include "fusing/CardCheck.h"
#include "fusing/ImageBlock.h"
#include "fusing/ReadBack.h"
#include "fusing/RunReport.h"
#include "layout/CardLayout.h"
#include "platform/CFile.h"
#include "platform/CString.h"

#include <array>
#include <vector>

namespace fusing {

constexpr size_t kSlotCount = layout::kRunOrder.size();

/// What the operator gave for one run, read from the window before it.
struct RunRequest {
  /// The drive text as typed or chosen; only "D" to "Z" name a drive.
  CString driveLetter;
  /// Each slot's path, in run order; an empty path skips the slot.
  std::array<CString, kSlotCount> paths;
  /// The start-sector text of each typed slot (unused for the others).
  std::array<CString, kSlotCount> sectors;
};

/// The bytes a run writes and reads back for `paths`: each image's sectors
/// and its size tag, twice. Measured without opening the files; a file that
/// cannot be measured counts nothing and fails at its own slot.
ULONGLONG RunBytes(const std::array<CString, kSlotCount> &paths);

/// A typed start sector: decimal digits with blanks around them, at most
/// 32 bits. Empty for anything else.
std::optional<uint32_t> ParseTypedSector(const CString &text);

class CardFuser {
public:
  explicit CardFuser(RunReport &report) : report_(report) {}
  CardFuser(const CardFuser &) = delete;
  CardFuser &operator=(const CardFuser &) = delete;

  /// One whole run; every failure ends it with one box.
  void Run(const RunRequest &request);

  // Card access.
  /// Takes `driveText` as the chosen drive; 1 when it is "D" to "Z".
  int SelectDrive(const CString &driveText);
  int GetPhysicalDriveNumber(char letter);
  int GetDriveSectors();
  int LockVolume(HANDLE *volume);
  int UnlockVolume(HANDLE volume);
  int WriteSectors(DWORD startSector, int sectorCount, const BYTE *buffer);
  /// Reads `sectorCount` sectors from `startSector` past the system's cache
  /// and compares them with `expected`; on Differs, `firstDifferent` is the
  /// number of the first sector that does not hold what it should.
  ReadBack ReadBackSectors(DWORD startSector, int sectorCount,
                           const BYTE *expected, DWORD *firstDifferent);
  /// What the disk `m_physicalDrive` is; the run writes only to a Card.
  CardVerdict CheckRemovableCard();

  // Image writer.
  /// Writes the open image behind its size tag. On success the image's
  /// sectors stay in m_writeBuffer for VerifyImage.
  bool FuseImage();
  /// Reads back the size tag and the sectors FuseImage wrote for an image of
  /// `length` bytes and compares them; shows its own message when they
  /// differ or cannot be read.
  bool VerifyImage(DWORD length);

  // The card's state, in the order it is set up.
  CString m_driveLetter;
  int m_driveIndex = 0;
  CString m_driveSizeText;
  CString m_imagePath;
  DWORD m_totalSectors = 0;
  ImageBlock m_writeBuffer;
  int m_startSector = 0;
  CFile m_imageFile;
  int m_physicalDrive = -1;
  /// Sectors (size tags included) that earlier slots of the current run
  /// wrote; a later slot may not land on any of them.
  std::vector<layout::Extent> m_writtenExtents;

private:
  bool fuseSlot(size_t index, uint32_t typedSector);
  bool readTypedSectors(const RunRequest &request,
                        std::array<uint32_t, kSlotCount> &sectors);
  void refuse(const CString &message);

  RunReport &report_;
};

/// The error trace: one debugger-output line naming a failed system call,
/// its error code and the system's text for it.
void ReportLastError(LPCWSTR label);

} // namespace fusing

#endif // TAVORIN_FUSING_CARDFUSER_H
