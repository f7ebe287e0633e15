//===- Json.h - The --json output of plan and list -----------------------===//

#ifndef TAVORIN_CLI_JSON_H
#define TAVORIN_CLI_JSON_H

#include "cli/DeviceClass.h"
#include "cli/Plan.h"

#include <string>
#include <vector>

namespace tavorin {

/// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string &text);

/// {"card": {"path", "sectors", "high_capacity"}, "slots": [{"slot",
/// "file", "bytes", "size_tag", "first", "last"}, ...]}
std::string PlanJson(const std::string &cardPath, const Plan &plan);

/// {"devices": [{"device", "sectors", "bytes", "model", "transport",
/// "removable", "accepted", "reason"}, ...]}
std::string DevicesJson(const std::vector<DeviceInfo> &devices);

} // namespace tavorin

#endif // TAVORIN_CLI_JSON_H
