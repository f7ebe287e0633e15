//===- HumanBytes.h - Lengths as people read them -------------------------===//
//
// Shared by the card's messages, the plan's text and the progress line, so a
// length reads the same wherever it is shown.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_HUMANBYTES_H
#define TAVORIN_CLI_HUMANBYTES_H

#include <cstdint>
#include <string>

namespace tavorin {

/// "7.4 GiB", for people.
std::string HumanBytes(uint64_t bytes);

} // namespace tavorin

#endif // TAVORIN_CLI_HUMANBYTES_H
