//===- FusingMessages.h - Texts of the checks the run adds ----------------===//
//
// The run refuses an image before any of its sectors is written when it
// cannot be placed safely. Each text names the file, because the operator
// fills four slots and must know which one to fix.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_FUSINGMESSAGES_H
#define TAVORIN_FUSING_FUSINGMESSAGES_H

#include "platform/CString.h"

namespace fusing {

inline CString TooLargeMessage(const CString &path) {
  return L"Image file is too large for the card layout (at most 4294966784 "
         L"bytes): " + path;
}

inline CString BeyondCardEndMessage(const CString &path) {
  return L"Image does not fit on the card: " + path;
}

inline CString OverlapMessage(const CString &path) {
  return L"Image would overwrite an image written before it: " + path;
}

inline CString CloseFailedMessage(const CString &path) {
  return L"Can not Close the " + path;
}

} // namespace fusing

#endif // TAVORIN_FUSING_FUSINGMESSAGES_H
