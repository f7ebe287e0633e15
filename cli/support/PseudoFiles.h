//===- PseudoFiles.h - Files that the kernel makes up as they are read ---===//
//
// Files in /proc, /sys and their kin are the kernel's answers, made when
// read: their length is not what they hold (often 0, often 4096), and
// writing into them changes the system, not a disk. They are neither card
// images nor image files.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_PSEUDOFILES_H
#define TAVORIN_CLI_PSEUDOFILES_H

#include <optional>
#include <string>

namespace tavorin {

/// The name of the kernel's pseudo file system that `fd` lies on ("proc",
/// "sysfs", ...), or nothing for a file system that stores files.
std::optional<std::string> PseudoFileSystemOf(int fd);

} // namespace tavorin

#endif // TAVORIN_CLI_PSEUDOFILES_H
