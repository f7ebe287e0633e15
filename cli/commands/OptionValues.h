//===- OptionValues.h - An option's value that is another option ----------===//
//
// "--card --kernel k.bin" forgot the card's path; taken literally, the
// parser would complain about k.bin and leave the operator puzzled. Such a
// command line is named for what it is before it is parsed.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_OPTIONVALUES_H
#define TAVORIN_CLI_OPTIONVALUES_H

#include <optional>
#include <string>

namespace tavorin {

/// Whether `option` ("--kernel") takes a value; every other option is a
/// flag.
bool TakesValue(const std::string &option);

/// The usage error for the first option that takes a value (a path or a
/// sector) but is followed by another option ("--card needs a path, not
/// --kernel"), or nothing. A value may still start with "--" when given
/// as --card=--odd-name.
std::optional<std::string> OptionWithoutValue(int argc, char **argv);

} // namespace tavorin

#endif // TAVORIN_CLI_OPTIONVALUES_H
