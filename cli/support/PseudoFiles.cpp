//===- PseudoFiles.cpp - Files that the kernel makes up as they are read -===//

#include "support/PseudoFiles.h"

#include "support/Syscalls.h"

#include <sys/statfs.h>

namespace tavorin {

std::optional<std::string> PseudoFileSystemOf(int fd) {
  // By number, as <linux/magic.h> has them; some are missing from older
  // headers, so all are spelled out here.
  static const struct {
    unsigned long magic;
    const char *name;
  } kPseudo[] = {
      {0x9fa0, "proc"},
      {0x62656572, "sysfs"},
      {0x64626720, "debugfs"},
      {0x74726163, "tracefs"},
      {0x27e0eb, "cgroup"},
      {0x63677270, "cgroup2"},
      {0x73636673, "securityfs"},
      {0x62656570, "configfs"},
      {0xcafe4a11, "bpf"},
      {0x6165676c, "pstore"},
      {0xde5e81e4, "efivarfs"},
      {0xf97cff8c, "selinuxfs"},
      {0x43415d53, "smackfs"},
      {0x65735543, "fusectl"},
      {0x42494e4d, "binfmt_misc"},
      {0x6e736673, "nsfs"},
  };
  struct statfs fs;
  if (sys().fstatfs(fd, &fs) != 0)
    return std::nullopt;
  for (const auto &p : kPseudo)
    if (static_cast<unsigned long>(fs.f_type) == p.magic)
      return std::string(p.name);
  return std::nullopt;
}

} // namespace tavorin
