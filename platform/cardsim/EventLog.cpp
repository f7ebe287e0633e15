//===- EventLog.cpp - What happened on the simulated platform ------------===//
//
// Standard C++ only: the Windows test variant records its card with it.
//
//===----------------------------------------------------------------------===//

#include "platform/cardsim/EventLog.h"

#include <algorithm>

namespace sim {

// Fills only kind, path, offset and size; handle, code, owner, text, caption and type keep their
// defaults, so an event that needs any of those is built by the caller and passed to Add instead.
void EventLog::Record(EventKind kind, const std::wstring &path, uint64_t offset,
                      uint64_t size) {
  Event e{kind};
  e.path = path;
  e.offset = offset;
  e.size = size;
  Add(std::move(e));
}

// The name is the first word of every description. "?" is returned only for a value outside the
// enumeration, such as an integer cast to EventKind.
const char *KindName(EventKind kind) {
  switch (kind) {
  case EventKind::Open:
    return "open";
  case EventKind::OpenFailed:
    return "open-failed";
  case EventKind::Close:
    return "close";
  case EventKind::Seek:
    return "seek";
  case EventKind::Write:
    return "write";
  case EventKind::Read:
    return "read";
  case EventKind::Flush:
    return "flush";
  case EventKind::Extents:
    return "extents";
  case EventKind::Geometry:
    return "geometry";
  case EventKind::Properties:
    return "properties";
  case EventKind::Lock:
    return "lock";
  case EventKind::LockRefused:
    return "lock-refused";
  case EventKind::Unlock:
    return "unlock";
  case EventKind::Dismount:
    return "dismount";
  case EventKind::Request9x:
    return "9x";
  case EventKind::Fault:
    return "fault";
  case EventKind::MessageBox:
    return "box";
  case EventKind::Debug:
    return "debug";
  case EventKind::Notify:
    return "notify";
  case EventKind::Beep:
    return "beep";
  case EventKind::Block:
    return "block";
  case EventKind::Unblock:
    return "unblock";
  case EventKind::Taskbar:
    return "taskbar";
  }
  return "?";
}

// Each wchar_t is encoded on its own by its code value: one byte below 0x80, two below 0x800,
// three below 0x10000, four otherwise. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and then
// 0x80|(0xE9&0x3F) = 0xA9.
std::string Narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Starts from the kind's name and appends only the fields that kind carries, as listed beside
// EventKind. For example, a Write of 1024 bytes at 512 on \\.\E: reads "write \\.\E: @512 +1024".
std::string Describe(const Event &e) {
  std::string d = KindName(e.kind);
  switch (e.kind) {
  case EventKind::Seek:
    return d + " " + Narrow(e.path) + " @" + std::to_string(e.offset);
  case EventKind::Write:
  case EventKind::Read:
    return d + " " + Narrow(e.path) + " @" + std::to_string(e.offset) + " +" +
           std::to_string(e.size);
  case EventKind::OpenFailed:
  case EventKind::LockRefused:
    return d + " " + Narrow(e.path) + " error " + std::to_string(e.code);
  case EventKind::Fault:
    return d + " " + Narrow(e.text) + " " + Narrow(e.path) + " error " +
           std::to_string(e.code);
  case EventKind::Request9x:
    return d + " drive " + std::to_string(e.code) + " @" +
           std::to_string(e.offset) + " +" + std::to_string(e.size);
  case EventKind::MessageBox:
    return d + " " + Narrow(e.caption) + ": " + Narrow(e.text);
  case EventKind::Debug:
    return d + " " + Narrow(e.text);
  case EventKind::Notify:
  case EventKind::Beep:
  case EventKind::Unblock:
    return d;
  case EventKind::Block:
    return d + " " + Narrow(e.text);
  // With offset 30 and size 100 this gives "taskbar 30/100".
  case EventKind::Taskbar:
    // A value carries its total; a state change carries none.
    if (e.size != 0)
      return d + " " + std::to_string(e.offset) + "/" + std::to_string(e.size);
    // A state change with code 2 reads "taskbar state 2".
    return d + " state " + std::to_string(e.code);
  // Open, Close, Flush, Extents, Geometry, Properties, Lock, Unlock and Dismount land here: the
  // name and the path.
  default:
    return d + " " + Narrow(e.path);
  }
}

// Copies the matching events in recorded order. For each event it makes a linear search of
// `kinds`, and an empty list keeps every event.
std::vector<Event> EventLog::Of(std::initializer_list<EventKind> kinds) const {
  std::vector<Event> out;
  for (const Event &e : events_)
    if (kinds.size() == 0 ||
        std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end())
      out.push_back(e);
  return out;
}

// Uses the same filter and order as Of, so the description at index i belongs to the event at
// index i of Of(kinds).
std::vector<std::string>
EventLog::Trace(std::initializer_list<EventKind> kinds) const {
  std::vector<std::string> out;
  for (const Event &e : Of(kinds))
    out.push_back(Describe(e));
  return out;
}

// Counts over the whole log, with no filter other than the one kind.
size_t EventLog::Count(EventKind kind) const {
  return static_cast<size_t>(
      std::count_if(events_.begin(), events_.end(),
                    [kind](const Event &e) { return e.kind == kind; }));
}

} // namespace sim
