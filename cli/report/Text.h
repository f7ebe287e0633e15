//===- Text.h - What the commands print for people -----------------------===//

#ifndef TAVORIN_CLI_TEXT_H
#define TAVORIN_CLI_TEXT_H

#include "image/BoardChecks.h"
#include "image/CardImages.h"
#include "card/DeviceClass.h"
#include "image/Plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavorin {

/// The card line and one row per slot: size tag, first, last, sectors,
/// bytes (the image's), file (with its format and own length when it is
/// compressed).
std::string PlanText(const std::string &cardPath,
                     const std::string &description, const Plan &plan);

/// "tavorin: warning: boot-loader (u-boot.bin): ...", one line each; with
/// `card`, "tavorin: warning: <card>: boot-loader (u-boot.bin): ...".
std::string WarningsText(const Plan &plan,
                         const std::vector<BoardWarning> &warnings,
                         const std::string &card = "");

/// The card line and one line per slot: where its image is, its length and
/// SHA-256, or why none was found.
std::string InspectText(const std::string &cardPath,
                        const std::string &description, uint32_t cardSectors,
                        const std::vector<SlotFinding> &findings);

std::string DevicesText(const std::vector<DeviceInfo> &devices);

} // namespace tavorin

#endif // TAVORIN_CLI_TEXT_H
