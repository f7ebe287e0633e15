//===- Text.h - What plan, fuse and list print for people ----------------===//

#ifndef TAVORIN_CLI_TEXT_H
#define TAVORIN_CLI_TEXT_H

#include "cli/DeviceClass.h"
#include "cli/Plan.h"

#include <string>
#include <vector>

namespace tavorin {

/// The card line and one row per slot: size tag, first, last, sectors,
/// bytes, file.
std::string PlanText(const std::string &cardPath,
                     const std::string &description, const Plan &plan);

std::string DevicesText(const std::vector<DeviceInfo> &devices);

} // namespace tavorin

#endif // TAVORIN_CLI_TEXT_H
