//===- Json.cpp - The --json output of plan and list ---------------------===//

#include "cli/Json.h"

#include <cstdio>

namespace tavorin {

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        // Paths are bytes; UTF-8 passes through as it is.
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

static const char *boolText(bool value) { return value ? "true" : "false"; }

std::string PlanJson(const std::string &cardPath, const Plan &plan) {
  std::string out = "{\n  \"card\": {\"path\": " + JsonString(cardPath) +
                    ", \"sectors\": " + std::to_string(plan.cardSectors) +
                    ", \"high_capacity\": " + boolText(plan.highCapacity) +
                    "},\n  \"slots\": [";
  for (size_t i = 0; i < plan.slots.size(); ++i) {
    const PlannedSlot &s = plan.slots[i];
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"slot\": " +
           JsonString(layout::SlotName(s.slot)) +
           ", \"file\": " + JsonString(s.file) +
           ", \"bytes\": " + std::to_string(s.bytes) +
           ", \"size_tag\": " + std::to_string(s.sizeTag) +
           ", \"first\": " + std::to_string(s.first) +
           ", \"last\": " + std::to_string(s.last) + "}";
  }
  return out + "\n  ]\n}\n";
}

std::string DevicesJson(const std::vector<DeviceInfo> &devices) {
  std::string out = "{\n  \"devices\": [";
  for (size_t i = 0; i < devices.size(); ++i) {
    const DeviceInfo &d = devices[i];
    out += std::string(i == 0 ? "\n" : ",\n") +
           "    {\"device\": " + JsonString(d.path) +
           ", \"sectors\": " + std::to_string(d.sectors) +
           ", \"bytes\": " + std::to_string(d.sectors * 512) +
           ", \"model\": " + JsonString(d.model) +
           ", \"transport\": " + JsonString(d.transport) +
           ", \"removable\": " + boolText(d.removable) +
           ", \"accepted\": " + boolText(d.accepted) +
           ", \"reason\": " + JsonString(d.reason) + "}";
  }
  return out + "\n  ]\n}\n";
}

} // namespace tavorin
