//===- Json.cpp - The --json output of plan and list ---------------------===//

#include "cli/Json.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tavorin {

using Json = nlohmann::ordered_json;

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t sequenceAt(const std::string &text, size_t at) {
  // The lambda reads each byte as unsigned, so the range tests below compare 0x80 to 0xFF as
  // numbers rather than as negative chars.
  auto byte = [&text](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  unsigned char c = byte(at);
  if (c < 0x80)
    return 1;
  size_t length = 0;
  // Only the second byte's range depends on the lead byte; any third and fourth byte must lie in
  // 0x80 to 0xBF. For example, E0 80 80 is refused because 0x80 is below the 0xA0 set for E0.
  unsigned char low = 0x80, high = 0xBF; // allowed range of the 2nd byte
  // Continuation bytes 0x80 to 0xBF, the leads C0 and C1, and F5 to FF all reach the final else
  // and give 0.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0)
      low = 0xA0; // overlong
    if (c == 0xED)
      high = 0x9F; // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0)
      low = 0x90; // overlong
    if (c == 0xF4)
      high = 0x8F; // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid, so the byte reads below never go past
  // the string.
  if (at + length > text.size())
    return 0;
  if (byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
      return 0;
  return length;
}

void putText(Json &object, const std::string &key, const std::string &text) {
  // Valid text is stored as it is, with no "_hex" field.
  if (IsValidUtf8(text)) {
    object[key] = text;
    return;
  }
  std::string shown, hex;
  // A bad byte advances the scan by one byte, so after a broken lead the following ASCII bytes are
  // still kept. For example, E2 41 becomes U+FFFD followed by "A".
  for (size_t at = 0; at < text.size();) {
    size_t n = sequenceAt(text, at);
    if (n == 0) {
      shown += "\xEF\xBF\xBD"; // U+FFFD
      n = 1;
    } else {
      shown.append(text, at, n);
    }
    at += n;
  }
  // The hex covers every original byte, valid ones too, so the "_hex" field alone gives back the
  // exact bytes. "%02x" writes two characters plus a NUL, which is why the buffer holds 3.
  for (unsigned char c : text) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  object[key] = shown;
  object[key + "_hex"] = hex;
}

} // namespace

bool IsValidUtf8(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    size_t n = sequenceAt(text, at);
    if (n == 0)
      return false;
    at += n;
  }
  return true;
}

std::string PlanJson(const std::string &cardPath, const Plan &plan) {
  Json card = Json::object();
  putText(card, "path", cardPath);
  card["sectors"] = plan.cardSectors;
  card["high_capacity"] = plan.highCapacity;
  Json slots = Json::array();
  for (const PlannedSlot &s : plan.slots) {
    Json slot = Json::object();
    slot["slot"] = layout::SlotName(s.slot);
    putText(slot, "file", s.file);
    slot["bytes"] = s.bytes;
    slot["size_tag"] = s.sizeTag;
    slot["first"] = s.first;
    slot["last"] = s.last;
    slots.push_back(slot);
  }
  Json out = Json::object();
  out["card"] = card;
  out["slots"] = slots;
  // With ordered_json the keys come out in the order they were set, and dump(2) indents by two
  // spaces.
  return out.dump(2) + "\n";
}

std::string DevicesJson(const std::vector<DeviceInfo> &devices) {
  Json list = Json::array();
  for (const DeviceInfo &d : devices) {
    Json device = Json::object();
    putText(device, "device", d.path);
    device["sectors"] = d.sectors;
    // Bytes are derived from the 512-byte sector count, the same as in the text listing.
    device["bytes"] = d.sectors * 512;
    putText(device, "model", d.model);
    putText(device, "transport", d.transport);
    device["removable"] = d.removable;
    device["accepted"] = d.accepted;
    putText(device, "reason", d.reason);
    list.push_back(device);
  }
  Json out = Json::object();
  out["devices"] = list;
  return out.dump(2) + "\n";
}

} // namespace tavorin
