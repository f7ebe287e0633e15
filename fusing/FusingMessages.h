//===- FusingMessages.h - Texts of the checks the run adds ----------------===//
//
// The run refuses an image before any of its sectors is written when it
// cannot be placed safely, and stops when an image it wrote does not read
// back. Each text names the file or the edit, because the operator fills
// four slots and must know which one to fix.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_FUSINGMESSAGES_H
#define TAVORIN_FUSING_FUSINGMESSAGES_H

#include "fusing/CardCheck.h"
#include "platform/BoundedFormat.h"
#include "platform/CString.h"

namespace fusing {

inline CString TooLargeMessage(const CString &path) {
  return L"Image file is too large for the card layout (at most 4294966784 "
         L"bytes): " +
         path;
}

inline CString BeyondCardEndMessage(const CString &path) {
  return L"Image does not fit on the card: " + path;
}

inline CString OverlapMessage(const CString &path) {
  return L"Image would overwrite an image written before it: " + path;
}

/// The first sector that did not hold what was written; the run ends there.
inline CString ReadBackDiffersMessage(const CString &path, DWORD sector) {
  WCHAR number[12];
  FormatBounded(number, L"%u", static_cast<unsigned>(sector));
  CString text = L"Image read back from the SD card differs from the file at "
                 L"sector ";
  text += number;
  text += L": ";
  text += path;
  return text;
}

inline CString ReadBackFailedMessage(const CString &path) {
  return L"Can not Read back the image from the SD card: " + path;
}

/// A start-sector edit whose text is no sector number. `field` names the
/// slot ("root file system"); the text is shown as typed.
inline CString BadSectorMessage(const wchar_t *field, const CString &text) {
  CString message = L"Sector of the ";
  message += field;
  message += L" must be a whole number (digits only, at most 4294967295), "
             L"not \"";
  message += text;
  message += L"\"; nothing was written";
  return message;
}

inline CString CloseFailedMessage(const CString &path) {
  return L"Can not Close the " + path;
}

/// The refusal of a disk that is not a card; `letter` is the drive text
/// ("E"), so the operator sees which choice to change.
inline CString RefusalMessage(CardVerdict verdict, const CString &letter) {
  switch (verdict) {
  case CardVerdict::SystemDisk:
    return L"Drive " + letter +
           L": is on the disk that holds Windows; nothing was written";
  case CardVerdict::NotACard:
    return L"Drive " + letter +
           L": is not a removable SD/MMC card; nothing was written";
  case CardVerdict::NoCard:
    return L"There is no card in drive " + letter + L":; nothing was written";
  case CardVerdict::Unknown:
  case CardVerdict::Card:
    break;
  }
  return L"Can not tell whether drive " + letter +
         L": is an SD/MMC card; nothing was written";
}

} // namespace fusing

#endif // TAVORIN_FUSING_FUSINGMESSAGES_H
