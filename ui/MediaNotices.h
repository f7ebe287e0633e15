//===- MediaNotices.h - Telling the operator when media come and go ------===//
//
// The dialog registers for volume device-interface notices when it opens;
// its window procedure shows a box for every media arrival or removal
// before the message's usual processing. The notices change nothing of the
// dialog or of a fusing run.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_UI_MEDIANOTICES_H
#define TAVORIN_UI_MEDIANOTICES_H

#include "platform/WinTypes.h"

#ifndef _WIN32
/// The device-interface class of volumes,
/// {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}; the system headers declare it
/// on Windows.
extern const GUID GUID_DEVINTERFACE_VOLUME;
#endif

/// Registers `window` for notices about device interfaces of
/// `interfaceClass`; stores the handle (null on failure) through
/// `notifyHandle`. On failure writes one line with the system's error code
/// to standard output and returns 0; otherwise 1.
int RegisterVolumeNotification(HWND window, GUID interfaceClass,
                               HDEVNOTIFY *notifyHandle);

/// Shows the box for one WM_DEVICECHANGE when it is a volume arrival or
/// removal that concerns the media; other events are passed over and their
/// data is not read.
void ShowMediaNotice(HWND owner, WPARAM eventType, LPARAM eventData);

/// The letter of the lowest drive in a unit mask (bit 0 is A); '[' when
/// none of the 26 drive bits is set.
char DriveLetterFromUnitMask(DWORD unitMask);

#endif // TAVORIN_UI_MEDIANOTICES_H
