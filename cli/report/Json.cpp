//===- Json.cpp - The --json output of plan, verify, inspect and list ----===//

#include "report/Json.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tavorin {

using Json = nlohmann::ordered_json;

namespace {

// Valid UTF-8 goes in unchanged. Otherwise the text is rebuilt: valid sequences are copied, and
// each position where Utf8SequenceAt returns 0 becomes one U+FFFD. A second field, key plus
// "_hex", then holds every byte of the whole original text, not only the bad ones. For example
// "a\xff" is shown as "a" followed by U+FFFD, with hex "61ff".
void putText(Json &object, const std::string &key, const std::string &text) {
  if (IsValidUtf8(text)) {
    object[key] = text;
    return;
  }
  std::string shown, hex;
  for (size_t at = 0; at < text.size();) {
    size_t n = Utf8SequenceAt(text, at);
    // A zero length means no valid sequence starts here. Stepping one byte keeps the loop moving,
    // so three bad bytes in a row give three replacement characters.
    if (n == 0) {
      shown += "\xEF\xBF\xBD"; // U+FFFD
      n = 1;
    } else {
      shown.append(text, at, n);
    }
    at += n;
  }
  // Iterating as unsigned char keeps %02x at exactly two digits for bytes such as 0xff. The
  // three-byte buffer holds the two digits and the terminator.
  for (unsigned char c : text) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  object[key] = shown;
  object[key + "_hex"] = hex;
}

} // namespace

// Returns false at the first position where no valid sequence starts, and true for empty text.
bool IsValidUtf8(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    size_t n = Utf8SequenceAt(text, at);
    if (n == 0)
      return false;
    at += n;
  }
  return true;
}

namespace {

// Shared by the plan, verify, inspect and fuse documents. It gives the card's size only as a
// sector count, and high_capacity comes from the same count.
Json cardObject(const std::string &cardPath, uint32_t cardSectors) {
  Json card = Json::object();
  putText(card, "path", cardPath);
  card["sectors"] = cardSectors;
  card["high_capacity"] = layout::IsHighCapacity(cardSectors);
  return card;
}

// The plan and fuse callers pass null checks; verify passes its own. A slot gets result fields
// only when checks has an entry at its index, so a shorter checks vector leaves the later slots
// without them.
Json planObject(const std::string &cardPath, const Plan &plan,
                const std::vector<BoardWarning> &warnings,
                const std::vector<SlotCheck> *checks) {
  Json slots = Json::array();
  for (size_t i = 0; i < plan.slots.size(); ++i) {
    const PlannedSlot &s = plan.slots[i];
    Json slot = Json::object();
    slot["slot"] = layout::SlotName(s.slot);
    putText(slot, "file", s.file);
    slot["format"] = FormatName(s.format);
    slot["file_bytes"] = s.fileBytes;
    slot["bytes"] = s.bytes;
    slot["size_tag"] = s.sizeTag;
    slot["first"] = s.first;
    slot["last"] = s.last;
    if (checks && i < checks->size()) {
      const SlotCheck &c = (*checks)[i];
      // Indexed by the integer value of SlotCheck::Result, so this array must stay in the enum's
      // order: Equal, Different, Failed, NotChecked.
      const char *names[] = {"equal", "different", "failed", "not checked"};
      slot["result"] = names[static_cast<int>(c.result)];
      if (c.badSector)
        slot["bad_sector"] = *c.badSector;
      if (!c.message.empty())
        putText(slot, "message", c.message);
    }
    slots.push_back(slot);
  }
  Json warned = Json::array();
  for (const BoardWarning &w : warnings)
    warned.push_back(
        {{"slot", layout::SlotName(w.slot)}, {"message", w.message}});
  Json out = Json::object();
  out["card"] = cardObject(cardPath, plan.cardSectors);
  out["slots"] = slots;
  out["warnings"] = warned;
  return out;
}

} // namespace

std::string PlanJson(const std::string &cardPath, const Plan &plan,
                     const std::vector<BoardWarning> &warnings) {
  // dump(2) indents by two spaces; the trailing newline ends the printed document.
  return planObject(cardPath, plan, warnings, nullptr).dump(2) + "\n";
}

std::string VerifyJson(const std::string &cardPath, const Plan &plan,
                       const std::vector<BoardWarning> &warnings,
                       const std::vector<SlotCheck> &checks, bool equal) {
  Json out = planObject(cardPath, plan, warnings, &checks);
  out["equal"] = equal;
  return out.dump(2) + "\n";
}

std::string InspectJson(const std::string &cardPath, uint32_t cardSectors,
                        const std::vector<SlotFinding> &findings,
                        const std::vector<std::string> &savedTo) {
  // Indexed by the integer value of f.absence, so the order of these strings is tied to the order
  // of Absence's values.
  const char *reasons[] = {"found", "not on card", "no tag", "does not fit",
                           "points elsewhere"};
  Json slots = Json::array();
  for (size_t i = 0; i < findings.size(); ++i) {
    const SlotFinding &f = findings[i];
    Json slot = Json::object();
    slot["slot"] = layout::SlotName(f.slot);
    slot["found"] = f.found();
    // A slot whose place is not on the card has no sector for its tag.
    if (f.absence == Absence::NotOnCard)
      slot["size_tag"] = nullptr;
    else
      slot["size_tag"] = f.tagSector;
    if (f.found()) {
      slot["bytes"] = f.length;
      slot["first"] = f.firstSector;
      slot["last"] = f.lastSector;
      slot["sectors"] = f.sectors;
      slot["sha256"] = HexOf(f.sha256);
      // savedTo may be shorter than findings, and an empty entry means nothing was saved for that
      // slot. Either way the field is left out.
      if (i < savedTo.size() && !savedTo[i].empty())
        putText(slot, "saved", savedTo[i]);
    } else {
      slot["reason"] = reasons[static_cast<int>(f.absence)];
      slot["why"] = f.why;
    }
    slots.push_back(slot);
  }
  Json out = Json::object();
  out["card"] = cardObject(cardPath, cardSectors);
  out["slots"] = slots;
  return out.dump(2) + "\n";
}

std::string
CardsDocument(const std::string &command, const std::vector<std::string> &cards,
              const std::vector<std::pair<std::string, bool>> &extra) {
  Json list = Json::array();
  // Each card string is parsed back into JSON so that it nests as an object rather than a quoted
  // string. nlohmann's parse throws on malformed text.
  for (const std::string &o : cards)
    list.push_back(Json::parse(o));
  Json out = Json::object();
  out["format_version"] = kJsonFormatVersion;
  out["command"] = command;
  out["cards"] = list;
  // The extra fields are added after "cards"; a key equal to an existing one overwrites that
  // field.
  for (const auto &[key, value] : extra)
    out[key] = value;
  return out.dump(2) + "\n";
}

std::string RefusalJson(const std::string &command,
                        const std::string &message) {
  Json out = Json::object();
  out["format_version"] = kJsonFormatVersion;
  // An empty command is given as null rather than as an empty string.
  if (command.empty())
    out["command"] = nullptr;
  else
    putText(out, "command", command);
  out["refused"] = true;
  putText(out, "message", message);
  out["cards"] = Json::array();
  return out.dump(2) + "\n";
}

std::string FuseCardJson(const FuseCardOutcome &c) {
  // Builds the full plan object, then copies its parts into a new object. Because ordered_json
  // keeps insertion order, "card", "outcome" and "written" come before "slots" and "warnings".
  Json card = planObject(c.cardPath, *c.plan, c.warnings, nullptr);
  using R = FuseCardOutcome::Result;
  Json out = Json::object();
  out["card"] = card["card"];
  out["outcome"] = c.result == R::Verified  ? "verified"
                   : c.result == R::Written ? "written"
                                            : "failed";
  if (c.result == R::Failed) {
    putText(out, "message", c.message);
    if (c.badSector)
      out["bad_sector"] = *c.badSector;
  }
  Json written = Json::object();
  written["everything"] = c.everything;
  written["anything"] = c.anything;
  putText(written, "text", c.writtenText);
  out["written"] = written;
  Json slots = card["slots"];
  // Bounded by both sizes, so plan slots beyond c.slots keep only their plan fields.
  for (size_t i = 0; i < slots.size() && i < c.slots.size(); ++i) {
    const SlotWritten &w = c.slots[i];
    Json one = Json::object();
    one["size_tag"] = w.sizeTag == SlotWritten::Tag::Yes     ? "yes"
                      : w.sizeTag == SlotWritten::Tag::Maybe ? "maybe"
                                                             : "no";
    one["sectors"] = w.sectors;
    // A failed write's possible range is given as a two-element array [first, last].
    if (w.maybe)
      one["maybe_sectors"] = {w.maybe->first, w.maybe->second};
    slots[i]["written"] = one;
    slots[i]["verify"] = w.verify;
    if (w.sha256)
      slots[i]["sha256"] = HexOf(*w.sha256);
  }
  out["slots"] = slots;
  out["warnings"] = card["warnings"];
  return out.dump(2) + "\n";
}

std::string DevicesJson(const std::vector<DeviceInfo> &devices) {
  Json list = Json::array();
  for (const DeviceInfo &d : devices) {
    Json device = Json::object();
    putText(device, "device", d.path);
    device["sectors"] = d.sectors;
    // 512-byte sectors: 62333952 sectors give 31914983424 bytes.
    device["bytes"] = d.sectors * 512;
    putText(device, "model", d.model);
    putText(device, "transport", d.transport);
    device["removable"] = d.removable;
    device["accepted"] = d.accepted;
    putText(device, "reason", d.reason);
    list.push_back(device);
  }
  Json out = Json::object();
  out["format_version"] = kJsonFormatVersion;
  out["command"] = "list";
  out["devices"] = list;
  return out.dump(2) + "\n";
}

} // namespace tavorin
