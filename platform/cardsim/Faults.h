//===- Faults.h - Failure switches of the simulated platform ------------===//
//
// The simulated calls ask this table before they act, so a test can make
// any of them fail with a chosen error code, or complete short, at a chosen
// call. A switch counts only the calls it
// matches (by call, by path, by control code), so "the second write to the
// card" or "the close of the image file" can be named without counting every
// other call the program makes.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CARDSIM_FAULTS_H
#define TAVORIN_PLATFORM_CARDSIM_FAULTS_H

#include "platform/WinTypes.h"
#include "platform/cardsim/EventLog.h"

#include <optional>
#include <string>
#include <vector>

namespace sim {

/// The simulated calls a switch can name.
enum class Call {
  CreateFileW,
  CloseHandle,
  DeviceIoControl,
  SetFilePointerEx,
  ReadFile,
  WriteFile,
  FlushFileBuffers,
  GetFileSizeEx,
  LocalAlloc,
  RegisterDeviceNotificationW,
};

const char *CallName(Call call);

/// One failure switch. Built fluently:
///   Fault(Call::WriteFile).At(2).WithError(ERROR_WRITE_FAULT)
///   Fault(Call::ReadFile).OnPath(L"zImage").Short(100)
///   Fault(Call::DeviceIoControl).OnCode(FSCTL_UNLOCK_VOLUME)
struct Fault {
  explicit Fault(Call c) : call(c) {}

  Fault &At(unsigned n) {
    nth = n;
    return *this;
  }
  /// How many matching calls fail from the nth on; 0 means all of them.
  Fault &Times(unsigned n) {
    times = n;
    return *this;
  }
  Fault &Always() {
    times = 0;
    return *this;
  }
  Fault &WithError(DWORD code) {
    error = code;
    return *this;
  }
  /// Counts only calls whose path contains `part` (case-insensitive).
  Fault &OnPath(const std::wstring &part) {
    path = part;
    return *this;
  }
  Fault &OnCode(DWORD code) {
    ioctl = code;
    return *this;
  }
  /// ReadFile/WriteFile: succeed, but move only `bytes` bytes.
  Fault &Short(DWORD bytes) {
    transfer = bytes;
    return *this;
  }

  Call call;
  unsigned nth = 1;
  unsigned times = 1;
  DWORD error = ERROR_GEN_FAILURE;
  std::wstring path;
  std::optional<DWORD> ioctl;
  std::optional<DWORD> transfer;
};

/// What a switch makes of the call that hit it.
struct Hit {
  DWORD error = ERROR_GEN_FAILURE;
  std::optional<DWORD> transfer; // set: complete short instead of failing
};

class Faults {
public:
  void Add(const Fault &fault);
  void Clear();

  /// Asked by every simulated call before it acts. `path` is the path the
  /// call opens or that the handle was opened on; `code` the control code.
  std::optional<Hit> Check(Call call, const std::wstring &path, DWORD code = 0);

  /// Switches that never fired: a test whose fault did not happen tests
  /// nothing, so it can ask.
  size_t Unfired() const;

private:
  struct Armed {
    Fault fault;
    unsigned seen = 0;
    unsigned fired = 0;
  };
  std::vector<Armed> armed_;
};

/// Asks `faults` before a simulated call acts; a switch that fails the call
/// goes into `log` as a Fault event (a short transfer is no failure: the
/// call records what it moved).
std::optional<Hit> CheckAndRecord(Faults &faults, EventLog &log, Call call,
                                  const std::wstring &path, DWORD code = 0);

} // namespace sim

#endif // TAVORIN_PLATFORM_CARDSIM_FAULTS_H
