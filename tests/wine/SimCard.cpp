//===- SimCard.cpp - Tavorin-simcard.exe: the program over a card image ---===//
//
// Wine answers none of the disk requests a fusing run makes, so the whole
// run can only be seen in the real window if the card is simulated. This
// file, linked only into the test variant, lays the simulated card reader
// over the live system-call table before the program starts; everything
// else (window, dialogs, image files, messages) is the real program on the
// real system. The card's sectors go to a card image file on the host,
// where the test reads them back.
//
// The program itself takes no command line, so the card is described by the
// environment the harness gives the variant:
//
//   TAVORIN_SIMCARD_IMAGE   card image file (required, must exist); its size,
//                           rounded down to whole sectors, is the card's
//   TAVORIN_SIMCARD_LETTER  drive letter of the card's volume (default G)
//   TAVORIN_SIMCARD_DISK    physical disk number of the card (default 1)
//   TAVORIN_SIMCARD_DEVICE  what the disk says it is (default usb-reader):
//                           a name from kDevices below
//   TAVORIN_SIMCARD_SLOW_MS milliseconds every read and write takes on top
//                           (default 0, at most 1000): a run of a few
//                           seconds, to watch the window while it writes
//
// A configuration the variant cannot follow ends it before any window opens
// with exit code 3 and the reason on standard error, so a typing mistake in
// a test never turns into a run against some other card.
//
//===----------------------------------------------------------------------===//

#include "platform/Syscalls.h"
#include "platform/cardsim/CardReader.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

constexpr UINT kBadConfiguration = 3;

struct Device {
  const wchar_t *name;
  sim::StorageProperties properties;
  bool media;
  /// The Windows volume (the letter of the Windows directory) lies on this
  /// disk too.
  bool system;
};

// Every kind of disk a run must accept or refuse, by the answers that
// decide it.
const Device kDevices[] = {
    {L"usb-reader", {true, true, BusTypeUsb}, true, false},
    {L"sd-reader", {true, true, BusTypeSd}, true, false},
    {L"mmc-reader", {true, true, BusTypeMmc}, true, false},
    {L"scsi-reader", {true, true, BusTypeScsi}, true, false},
    {L"fixed-disk", {true, false, BusTypeSata}, true, false},
    {L"usb-disk", {true, false, BusTypeUsb}, true, false},
    {L"silent", {false, true, BusTypeUsb}, true, false},
    {L"empty-reader", {true, true, BusTypeUsb}, false, false},
    // A card that answers as one but carries Windows: only the system
    // check can refuse it.
    {L"system-card", {true, true, BusTypeUsb}, true, true},
};

[[noreturn]] void badConfiguration(const std::wstring &why) {
  std::fwprintf(stderr, L"Tavorin-simcard: %ls\n", why.c_str());
  std::fflush(stderr);
  ExitProcess(kBadConfiguration);
}

std::wstring environment(const wchar_t *name, const wchar_t *fallback) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  if (n == 0 && fallback == nullptr)
    badConfiguration(std::wstring(name) + L" is not set");
  if (n == 0)
    return fallback;
  if (n >= 1024)
    badConfiguration(std::wstring(name) + L" is too long");
  return value;
}

char driveLetter(const std::wstring &text) {
  if (text.size() != 1 || !std::iswalpha(text[0]) || text[0] > 0x7F)
    badConfiguration(L"TAVORIN_SIMCARD_LETTER must be one letter, not \"" +
                     text + L"\"");
  return static_cast<char>(std::towupper(text[0]));
}

DWORD diskNumber(const std::wstring &text) {
  wchar_t *end = nullptr;
  unsigned long n = std::wcstoul(text.c_str(), &end, 10);
  if (text.empty() || *end != L'\0' || n > 99)
    badConfiguration(L"TAVORIN_SIMCARD_DISK must be a disk number, not \"" +
                     text + L"\"");
  return static_cast<DWORD>(n);
}

const Device &device(const std::wstring &name) {
  for (const Device &d : kDevices)
    if (name == d.name)
      return d;
  badConfiguration(L"TAVORIN_SIMCARD_DEVICE \"" + name +
                   L"\" is none of the known kinds");
}

uint64_t imageBytes(const std::wstring &path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    badConfiguration(L"no card image file " + path);
  uint64_t bytes =
      (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  bytes -= bytes % sim::kSector;
  if (bytes == 0)
    badConfiguration(L"the card image " + path + L" is smaller than a sector");
  return bytes;
}

/// The C library opens the image with a narrow path.
std::string narrowPath(const std::wstring &path) {
  int n = WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, &out[0], n, nullptr,
                      nullptr);
  out.resize(out.size() - 1);
  return out;
}

char windowsLetter() {
  wchar_t directory[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryW(directory, MAX_PATH + 1);
  if (n < 2 || directory[1] != L':')
    badConfiguration(L"the Windows directory has no drive letter");
  return static_cast<char>(std::towupper(directory[0]));
}

DWORD slowMs(const std::wstring &text) {
  wchar_t *end = nullptr;
  unsigned long n = std::wcstoul(text.c_str(), &end, 10);
  if (text.empty() || *end != L'\0' || n > 1000)
    badConfiguration(L"TAVORIN_SIMCARD_SLOW_MS must be 0 to 1000, not \"" +
                     text + L"\"");
  return static_cast<DWORD>(n);
}

// The card's transfers, each preceded by the slow-down.
DWORD gSlowMs = 0;
decltype(platform::Syscalls::ReadFile) gCardReadFile = nullptr;
decltype(platform::Syscalls::WriteFile) gCardWriteFile = nullptr;

BOOL WINAPI slowReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                         LPOVERLAPPED overlapped) {
  Sleep(gSlowMs);
  return gCardReadFile(file, buffer, size, read, overlapped);
}

BOOL WINAPI slowWriteFile(HANDLE file, LPCVOID buffer, DWORD size,
                          LPDWORD written, LPOVERLAPPED overlapped) {
  Sleep(gSlowMs);
  return gCardWriteFile(file, buffer, size, written, overlapped);
}

/// Built before the program's entry runs, gone after it returns.
struct Simulation {
  sim::EventLog log;
  sim::Faults faults;
  sim::CardReader card{log, faults};

  Simulation() {
    std::wstring image = environment(L"TAVORIN_SIMCARD_IMAGE", nullptr);
    char letter = driveLetter(environment(L"TAVORIN_SIMCARD_LETTER", L"G"));
    DWORD number = diskNumber(environment(L"TAVORIN_SIMCARD_DISK", L"1"));
    const Device &kind =
        device(environment(L"TAVORIN_SIMCARD_DEVICE", L"usb-reader"));
    gSlowMs = slowMs(environment(L"TAVORIN_SIMCARD_SLOW_MS", L"0"));
    uint64_t bytes = imageBytes(image);

    sim::Disk *disk = card.AddFileDisk(number, narrowPath(image), bytes);
    if (disk == nullptr)
      badConfiguration(L"cannot open the card image " + image);
    disk->properties = kind.properties;
    disk->media = kind.media;
    card.AddVolume(letter, {{number, 0, bytes}});
    if (kind.system) {
      char system = windowsLetter();
      if (system == letter)
        badConfiguration(L"the card's letter is the Windows volume's");
      card.AddVolume(system, {{number, 0, bytes}});
    }
    sim::InstallCardSimulation(platform::sys(), card);
    if (gSlowMs != 0) {
      gCardReadFile = platform::sys().ReadFile;
      gCardWriteFile = platform::sys().WriteFile;
      platform::sys().ReadFile = slowReadFile;
      platform::sys().WriteFile = slowWriteFile;
    }
  }
  ~Simulation() { sim::RemoveCardSimulation(platform::sys()); }
  Simulation(const Simulation &) = delete;
  Simulation &operator=(const Simulation &) = delete;
};

Simulation gSimulation;

} // namespace
