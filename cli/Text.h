//===- Text.h - What plan, fuse and list print for people ----------------===//

#ifndef TAVORIN_CLI_TEXT_H
#define TAVORIN_CLI_TEXT_H

#include "cli/DeviceClass.h"
#include "cli/Plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavorin {

/// The card line and one row per slot: size tag, first, last, sectors,
/// bytes, file.
std::string PlanText(const std::string &cardPath,
                     const std::string &description, const Plan &plan);

/// "7.4 GiB", for people.
std::string HumanBytes(uint64_t bytes);

std::string DevicesText(const std::vector<DeviceInfo> &devices);

} // namespace tavorin

#endif // TAVORIN_CLI_TEXT_H
