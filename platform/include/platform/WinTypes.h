//===- WinTypes.h - The Win32 vocabulary the program speaks --------------===//
//
// The Windows build takes these names from the system headers. The native
// build, where the dialog and the fusing code run on the simulated platform,
// gets the small subset the program uses, written here from the documented
// values. Only names the program or its tests use belong in the native half.
//
// Natively wchar_t is 32 bits; nothing in the program depends on the width
// of a wide character, only on text being wide.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_WINTYPES_H
#define TAVORIN_PLATFORM_WINTYPES_H

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <dbt.h>
#include <commctrl.h>
#include <commdlg.h>
#include <strsafe.h>

#else // Native: the simulated platform.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK

// BOOL is an int, not bool, so any nonzero value counts as true; EnableWindow, for one, may return
// a nonzero other than TRUE, which a test against TRUE would miss.
typedef int BOOL;
typedef unsigned char BYTE;
// BOOLEAN is a single byte, unlike BOOL, which keeps byte-sized fields such as RemovableMedia in
// STORAGE_DEVICE_DESCRIPTOR at their layout size.
typedef unsigned char BOOLEAN;
typedef uint16_t WORD;
// Fixed-width types hold DWORD, LONG and ULONG at 32 bits on a 64-bit native host, where long
// would be 64; the structure sizes below depend on it.
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int INT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// These follow the host's pointer width, so WPARAM, LPARAM and LRESULT can carry a pointer, as
// ON_WM_QUERYDRAGICON returns an icon through LRESULT.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef size_t SIZE_T;
typedef wchar_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef BYTE *LPBYTE;

typedef void *HANDLE;
typedef HANDLE HLOCAL;
typedef HANDLE HDEVNOTIFY;
// Each handle kind points to its own never-defined struct, so an HWND cannot be passed where an
// HICON is wanted, and only pointers to them exist.
typedef struct HWND__ *HWND;
typedef struct HMENU__ *HMENU;
typedef struct HICON__ *HICON;
typedef HICON HCURSOR;
typedef struct HDC__ *HDC;
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

// Opaque here: the native build gives these no fields, so they can only be passed along.
typedef void *LPSECURITY_ATTRIBUTES;
typedef void *LPOVERLAPPED;

// The halves are reachable through `u` or directly; on a little-endian host QuadPart 0x100000002
// reads as LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Four, two, two and eight bytes make the 16-byte identifier carried in dbcc_classguid.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;

typedef struct tagRECT {
  LONG left, top, right, bottom;
} RECT, *LPRECT;

typedef struct tagPOINT {
  LONG x, y;
} POINT;

// HRESULT is signed, so failure codes such as E_FAIL, with the top bit set, are negative and S_OK
// is zero.
typedef LONG HRESULT;
#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005L)

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

typedef enum _GET_FILEEX_INFO_LEVELS {
  GetFileExInfoStandard
} GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA;

#define TRUE 1
#define FALSE 0
// All bits set, cast to a pointer: distinct from null, and the value CFile's m_hFile starts at and
// IsOpen compares against.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Truncates the number to 16 bits and carries it in a pointer, so a resource number goes where a
// name is expected; 0x10001 becomes 1.
#define MAKEINTRESOURCEW(i) ((LPWSTR)(ULONG_PTR)(WORD)(i))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xffff))
// MAKEWPARAM(1000, BN_CLICKED) gives 0x000003E8; LOWORD of that is 1000 and HIWORD is 0, the id
// and code a WM_COMMAND entry holds.
#define MAKEWPARAM(l, h)                                                       \
  ((WPARAM)(DWORD)(((WORD)(l)) | ((DWORD)((WORD)(h))) << 16))
// The sublanguage goes above bit 10: MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is (1 << 10) | 0 =
// 0x0400, equal to LANG_USER_DEFAULT.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

// Files and devices.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
// A bit of dwFileAttributes in WIN32_FILE_ATTRIBUTE_DATA, not a share or open flag.
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_SHARE_WRITE 0x00000002u
// Dispositions are plain numbers, not bits, so exactly one is passed to CreateFileW.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
// The move methods SetFilePointerEx takes: from the start, the current position or the end.
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// Control codes passed as DeviceIoControl's code argument.
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000u
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX 0x000700A0u
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u
#define IOCTL_STORAGE_GET_DEVICE_NUMBER 0x002D1080u
#define FSCTL_LOCK_VOLUME 0x00090018u
#define FSCTL_UNLOCK_VOLUME 0x0009001Cu
#define FSCTL_DISMOUNT_VOLUME 0x00090020u

typedef struct _DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
} DISK_EXTENT;

// Extents[1] only starts the array: a caller sizes the buffer for NumberOfDiskExtents entries,
// while sizeof covers just one.
typedef struct _VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
} VOLUME_DISK_EXTENTS;

typedef enum _MEDIA_TYPE {
  Unknown = 0,
  RemovableMedia = 11,
  FixedMedia = 12
} MEDIA_TYPE;

typedef struct _DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
} DISK_GEOMETRY;

// Data[1] marks where more bytes follow DiskSize; sizeof does not include them.
typedef struct _DISK_GEOMETRY_EX {
  DISK_GEOMETRY Geometry;
  LARGE_INTEGER DiskSize;
  BYTE Data[1];
} DISK_GEOMETRY_EX;

typedef enum _STORAGE_PROPERTY_ID {
  StorageDeviceProperty = 0
} STORAGE_PROPERTY_ID;
typedef enum _STORAGE_QUERY_TYPE {
  PropertyStandardQuery = 0
} STORAGE_QUERY_TYPE;

typedef struct _STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY;

typedef enum _STORAGE_BUS_TYPE {
  BusTypeUnknown = 0x00,
  BusTypeScsi = 0x01,
  BusTypeAtapi = 0x02,
  BusTypeAta = 0x03,
  BusType1394 = 0x04,
  BusTypeSsa = 0x05,
  BusTypeFibre = 0x06,
  BusTypeUsb = 0x07,
  BusTypeRAID = 0x08,
  BusTypeiScsi = 0x09,
  BusTypeSas = 0x0A,
  BusTypeSata = 0x0B,
  BusTypeSd = 0x0C,
  BusTypeMmc = 0x0D,
  BusTypeVirtual = 0x0E,
  BusTypeFileBackedVirtual = 0x0F,
  BusTypeSpaces = 0x10,
  BusTypeNvme = 0x11
} STORAGE_BUS_TYPE;

// The four offsets count from the start of this same buffer, and zero means the string is absent.
typedef struct _STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR;

typedef struct _STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
} STORAGE_DEVICE_NUMBER;

// Error codes.
#define ERROR_SUCCESS 0u
// The u suffix makes the codes unsigned, matching the DWORD that GetLastError returns.
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_READY 21u
#define ERROR_SECTOR_NOT_FOUND 27u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MEDIA_IN_DRIVE 1112u

// Error text and debugger output.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
// With ALLOCATE_BUFFER, FormatMessageW allocates the text itself, and the caller releases it
// through LocalFree.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define LANG_USER_DEFAULT 0x0400
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
// LPTR is fixed memory filled with zeros: 0x0000 | 0x0040 = 0x0040.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Message boxes.
#define MB_OK 0x00000000u
// Button sets fill the low bits and icons the bits above, combined with |; MB_ICONWARNING and
// MB_ICONEXCLAMATION share 0x30.
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_ICONEXCLAMATION 0x00000030u
#define IDOK 1
// Results of MessageBox and DoModal; a CDialog's endResult_ starts at IDCANCEL.
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

// Window messages.
#define WM_NULL 0x0000
#define WM_DESTROY 0x0002
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_ICONERASEBKGND 0x0027
#define WM_NEXTDLGCTL 0x0028
#define WM_QUERYDRAGICON 0x0037
#define WM_SETICON 0x0080
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_DEVICECHANGE 0x0219
#define WM_USER 0x0400
#define WM_APP 0x8000
// Since BN_CLICKED is 0, ON_COMMAND and ON_BN_CLICKED write the same code into their entries.
#define BN_CLICKED 0
#define ICON_SMALL 0
#define ICON_BIG 1

#define SC_CLOSE 0xF060
#define SC_MINIMIZE 0xF020
#define SM_CXICON 11
#define SM_CYICON 12
// MF_STRING is 0, so AppendMenu with flags 0 appends a text entry.
#define MF_STRING 0x00000000u
#define MF_SEPARATOR 0x00000800u

// Combo boxes.
#define CB_GETCOUNT 0x0146
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_ADDSTRING 0x0143
#define CB_SELECTSTRING 0x014D
// Negative, so it cannot be mistaken for a valid index or count.
#define CB_ERR (-1)

// Device-change notices.
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEQUERYREMOVE 0x8001
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVNODES_CHANGED 0x0007
#define DBT_DEVTYP_VOLUME 0x00000002u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u
#define DBTF_MEDIA 0x0001
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u

// Every broadcast structure opens with these three fields, so a receiver reads dbch_devicetype
// first and only then the longer structure.
typedef struct _DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  // One bit per drive letter, bit 0 for A, so 0x4 names drive C.
  DWORD dbcv_unitmask;
  WORD dbcv_flags;
} DEV_BROADCAST_VOLUME, *PDEV_BROADCAST_VOLUME;

typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  // The name runs past the declared single character; dbcc_size gives the real extent.
  WCHAR dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W;

// File pickers.
#define OFN_FILEMUSTEXIST 0x00001000u

// Common controls.
#define ICC_WIN95_CLASSES 0x000000FFu

#endif // _WIN32

// The Windows 9x VWIN32 service is gone from every system header; its
// request blocks are defined here for both builds.
#ifndef VWIN32_DIOC_DOS_DRIVEINFO
#define VWIN32_DIOC_DOS_DRIVEINFO 6
#endif

#pragma pack(push, 1)
/// Parameter block of Int 21h function 7305h (extended absolute disk
/// read/write); packed, because the service reads it byte for byte.
struct DISKIO {
  // dwBuffer is a 32-bit address, which Syscalls::Address32 supplies for a buffer on either build.
  DWORD dwStartSector;
  WORD wSectors;
  DWORD dwBuffer;
};
#pragma pack(pop)

/// Register block exchanged with the VWIN32 service, in and out.
struct DIOC_REGISTERS {
  // Seven 32-bit registers, each a DWORD even on a 64-bit host.
  DWORD reg_EBX;
  DWORD reg_EDX;
  DWORD reg_ECX;
  DWORD reg_EAX;
  DWORD reg_EDI;
  DWORD reg_ESI;
  DWORD reg_Flags;
};

// With pack(1) the fields sum to 4 + 2 + 4 = 10; default alignment would pad wSectors to 12.
static_assert(sizeof(DISKIO) == 10, "DISKIO is a packed 10-byte block");
// Seven DWORD fields of four bytes each make 28, with no padding possible.
static_assert(sizeof(DIOC_REGISTERS) == 28, "seven 32-bit registers");

#endif // TAVORIN_PLATFORM_WINTYPES_H
