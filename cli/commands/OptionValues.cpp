//===- OptionValues.cpp - An option's value that is another option --------===//

#include "commands/OptionValues.h"

#include <cstring>

namespace tavorin {

namespace {

// Each option that takes a separate value, paired with the words its usage error uses for what was
// missing. TakesValue and OptionWithoutValue both read this table, so a new valued option is added
// here once.
const struct {
  const char *option;
  const char *needs;
} kValued[] = {
    {"--card", "a path"},
    {"--boot-loader", "a path"},
    {"--kernel", "a path"},
    {"--rootfs", "a path"},
    {"--nand-boot-loader", "a path"},
    {"--rootfs-sector", "a sector number"},
    {"--nand-sector", "a sector number"},
    {"--save", "a directory"},
    {"--listen", "an address"},
    {"--token", "a token"},
    {"--db", "a file"},
    {"--watch", "a pattern"},
};

} // namespace

bool TakesValue(const std::string &option) {
  for (const auto &v : kValued)
    if (option == v.option)
      return true;
  return false;
}

// The loop stops one word before the end, because a valued option given last has nothing after it
// to check. For example, "--card --kernel k.bin" gives "--card needs a path, not --kernel". A word
// such as "--card=x" never equals an entry, so it is passed over.
std::optional<std::string> OptionWithoutValue(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0)
      return std::nullopt; // what follows is operands, not options
    for (const auto &v : kValued)
      if (std::strcmp(argv[i], v.option) == 0 &&
          std::strncmp(argv[i + 1], "--", 2) == 0)
        return std::string(v.option) + " needs " + v.needs + ", not " +
               argv[i + 1];
  }
  return std::nullopt;
}

} // namespace tavorin
