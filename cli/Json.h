//===- Json.h - The --json output of plan and list -----------------------===//
//
// Paths are bytes, JSON is UTF-8 text. A text that is valid UTF-8 is given
// as it is; one that is not gets every invalid byte replaced by U+FFFD in
// its field and, so that nothing is lost, a second field named with "_hex"
// after it holding the exact bytes as lowercase hex ("file_hex").
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_JSON_H
#define TAVORIN_CLI_JSON_H

#include "cli/DeviceClass.h"
#include "cli/Plan.h"

#include <string>
#include <vector>

namespace tavorin {

/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool IsValidUtf8(const std::string &text);

/// {"card": {"path", "sectors", "high_capacity"}, "slots": [{"slot",
/// "file", "bytes", "size_tag", "first", "last"}, ...]}
std::string PlanJson(const std::string &cardPath, const Plan &plan);

/// {"devices": [{"device", "sectors", "bytes", "model", "transport",
/// "removable", "accepted", "reason"}, ...]}
std::string DevicesJson(const std::vector<DeviceInfo> &devices);

} // namespace tavorin

#endif // TAVORIN_CLI_JSON_H
