//===- MediaNotices.cpp - Media arrival and removal boxes -----------------===//

#include "ui/MediaNotices.h"

#include "platform/BoundedFormat.h"
#include "platform/Syscalls.h"
#include "ui/TavorinDlg.h"

#include <cstdio>
#include <cstring>

// The system headers only declare the class; no import library exports it,
// so the program defines it, as INITGUID would.
#ifdef _WIN32
extern "C"
#endif
    const GUID GUID_DEVINTERFACE_VOLUME = {
        0x53F5630D,
        0xB6BF,
        0x11D0,
        {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

int RegisterVolumeNotification(HWND window, GUID interfaceClass,
                               HDEVNOTIFY *notifyHandle) {
  // The record is 32 bytes on every build; the name is empty.
  DEV_BROADCAST_DEVICEINTERFACE_W filter;
  // Zeroing first leaves every field not set below, padding included, at zero.
  std::memset(&filter, 0, sizeof(filter));
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_reserved = 0;
  filter.dbcc_classguid = interfaceClass;
  filter.dbcc_name[0] = 0;

  *notifyHandle = sys().RegisterDeviceNotificationW(
      window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  // The handle is stored even when it is null, so the caller sees a failure in it as well as in
  // the result.
  if (*notifyHandle == nullptr) {
    std::printf("RegisterDeviceNotification failed: %d\n",
                static_cast<int>(sys().GetLastError()));
    return 0;
  }
  return 1;
}

void ShowMediaNotice(HWND owner, WPARAM eventType, LPARAM eventData) {
  const wchar_t *format = nullptr;
  if (eventType == DBT_DEVICEARRIVAL)
    format = L"Drive %lc: Media has arrived.\n";
  else if (eventType == DBT_DEVICEREMOVECOMPLETE)
    format = L"Drive %lc: Media was removed.\n";
  else
    return;

  // Only the common header can be read until its type shows that the record is a volume one.
  auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(eventData);
  if (header->dbch_devicetype != DBT_DEVTYP_VOLUME)
    return;
  auto *volume = reinterpret_cast<const DEV_BROADCAST_VOLUME *>(eventData);
  // A volume event without DBTF_MEDIA set shows no box.
  if ((volume->dbcv_flags & DBTF_MEDIA) == 0)
    return;

  WCHAR text[80];
  // The letter is widened to wint_t to match the %lc in the format.
  FormatBounded(
      text, format,
      static_cast<wint_t>(DriveLetterFromUnitMask(volume->dbcv_unitmask)));
  sys().MessageBoxW(owner, text, L"WM_DEVICECHANGE", MB_OK);
}

char DriveLetterFromUnitMask(DWORD unitMask) {
  int n = 0;
  // Clear bits are shifted out from the bottom: mask 0x14 (bits 2 and 4) stops after two shifts
  // and gives 'C', while mask 0 runs all 26 steps and gives '['.
  while (n < 26 && (unitMask & 1u) == 0) {
    unitMask >>= 1;
    ++n;
  }
  return static_cast<char>('A' + n);
}
