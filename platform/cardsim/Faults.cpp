//===- Faults.cpp - Failure switches of the simulated platform ----------===//
//
// Standard C++ only: the simulated card, and with it this table, also runs
// inside the Windows test variant of the program.
//
//===----------------------------------------------------------------------===//

#include "platform/cardsim/Faults.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace sim {

// Supplies the text of the Fault events that CheckAndRecord adds. "?" is returned only for a value
// outside Call.
const char *CallName(Call call) {
  switch (call) {
  case Call::CreateFileW:
    return "CreateFileW";
  case Call::CloseHandle:
    return "CloseHandle";
  case Call::DeviceIoControl:
    return "DeviceIoControl";
  case Call::SetFilePointerEx:
    return "SetFilePointerEx";
  case Call::ReadFile:
    return "ReadFile";
  case Call::WriteFile:
    return "WriteFile";
  case Call::FlushFileBuffers:
    return "FlushFileBuffers";
  case Call::GetFileSizeEx:
    return "GetFileSizeEx";
  case Call::LocalAlloc:
    return "LocalAlloc";
  case Call::RegisterDeviceNotificationW:
    return "RegisterDeviceNotificationW";
  }
  return "?";
}

// Lowers each character with towlower, which depends on the current C locale. Both sides of a path
// match pass through here.
static std::wstring lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) {
    return static_cast<wchar_t>(std::towlower(c));
  });
  return text;
}

void Faults::Add(const Fault &fault) { armed_.push_back({fault, 0, 0}); }

void Faults::Clear() { armed_.clear(); }

// Tries the switches in the order they were added, and the first one that fires wins. A switch
// counts a call as seen only when call, control code (if set) and path part all match. It fires
// from its nth seen call on, until it has fired `times` times, where 0 means no limit. For
// example, with At(2) and Times(1), the first matching call only counts, the second fires, and the
// third passes.
std::optional<Hit> Faults::Check(Call call, const std::wstring &path,
                                 DWORD code) {
  for (Armed &a : armed_) {
    const Fault &f = a.fault;
    if (f.call != call)
      continue;
    if (f.ioctl && *f.ioctl != code)
      continue;
    // An empty path part matches every path. Otherwise the part must occur anywhere in the path,
    // for example L"zImage" inside a full image path.
    if (!f.path.empty() &&
        lower(path).find(lower(f.path)) == std::wstring::npos)
      continue;
    ++a.seen;
    if (a.seen < f.nth)
      continue;
    if (f.times != 0 && a.fired >= f.times)
      continue;
    ++a.fired;
    return Hit{f.error, f.transfer};
  }
  return std::nullopt;
}

// Also counts switches that no call ever matched.
size_t Faults::Unfired() const {
  return static_cast<size_t>(
      std::count_if(armed_.begin(), armed_.end(),
                    [](const Armed &a) { return a.fired == 0; }));
}

// Logs only hits that fail the call. A short-transfer hit is returned without an event, because
// the call itself records what it moved.
std::optional<Hit> CheckAndRecord(Faults &faults, EventLog &log, Call call,
                                  const std::wstring &path, DWORD code) {
  std::optional<Hit> hit = faults.Check(call, path, code);
  if (hit && !hit->transfer) {
    Event e{EventKind::Fault};
    e.path = path;
    const char *name = CallName(call);
    // Widens the name one char at a time, which is enough for the plain ASCII names CallName
    // returns.
    e.text.assign(name, name + std::strlen(name));
    e.code = hit->error;
    log.Add(e);
  }
  return hit;
}

} // namespace sim
