//===- EventLog.h - What happened on the simulated platform --------------===//
//
// Every simulated call that changes or reveals something leaves one event,
// in order: opens and closes, positions, writes, flushes, locks, requests of
// the 9x service, message boxes and debugger output. Tests assert on the
// events themselves, or on their one-line descriptions, which read like a
// trace: "write \\.\PhysicalDrive1 @4294967296 +2097152".
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CARDSIM_EVENTLOG_H
#define TAVORIN_PLATFORM_CARDSIM_EVENTLOG_H

#include "platform/WinTypes.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sim {

enum class EventKind {
  Open,        // path, handle, code = access
  OpenFailed,  // path, code = error
  Close,       // path, handle
  Seek,        // path, offset
  Write,       // path, offset, size = bytes written
  Read,        // path, offset, size = bytes read
  Flush,       // path
  Extents,     // path: the disk-extents request
  Geometry,    // path: the geometry request
  Properties,  // path: the storage-property request
  Lock,        // path
  LockRefused, // path, code = error
  Unlock,      // path
  Dismount,    // path
  Request9x,   // code = drive (1 = A), offset = start sector, size = sectors
  Fault,       // path, text = the call a switch failed, code = error
  MessageBox,  // owner, text, caption, type
  Debug,       // text
  Notify,      // RegisterDeviceNotificationW
  Beep,        // type
  Block,       // owner, text = the shutdown reason given
  Unblock,     // owner: the reason withdrawn
  Taskbar,     // owner, code = progress state, or offset = done of size
};

const char *KindName(EventKind kind);

struct Event {
  explicit Event(EventKind k) : kind(k) {}

  EventKind kind;
  std::wstring path;
  HANDLE handle = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;
  DWORD code = 0;
  HWND owner = nullptr;
  std::wstring text;
  std::wstring caption;
  UINT type = 0;
};

/// "open \\.\E:", "seek \\.\PhysicalDrive1 @512", "box ERROR: Can not ...".
std::string Describe(const Event &event);

/// UTF-8 of a wide text, for descriptions and host paths.
std::string Narrow(const std::wstring &text);

class EventLog {
public:
  void Add(Event event) { events_.push_back(std::move(event)); }
  /// Adds an event of `kind` on `path` at `offset`, moving `size` bytes.
  void Record(EventKind kind, const std::wstring &path, uint64_t offset = 0,
              uint64_t size = 0);
  void Clear() { events_.clear(); }

  const std::vector<Event> &Events() const { return events_; }

  /// The events of the given kinds, in order (all kinds when empty).
  std::vector<Event> Of(std::initializer_list<EventKind> kinds = {}) const;

  /// Their descriptions.
  std::vector<std::string>
  Trace(std::initializer_list<EventKind> kinds = {}) const;

  size_t Count(EventKind kind) const;

private:
  std::vector<Event> events_;
};

} // namespace sim

#endif // TAVORIN_PLATFORM_CARDSIM_EVENTLOG_H
