//===- SysFiles.h - Small files and directories, through the call table --===//
//
// The kernel's answers in sysfs and proc are small files and directories
// read whole; these read them through the system-call table, so a test can
// make any of them fail or stand a fixture tree in for them.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_SUPPORT_SYSFILES_H
#define TAVORIN_CLI_SUPPORT_SYSFILES_H

#include <optional>
#include <string>
#include <vector>

namespace tavorin {

/// A whole file. Absent (the file is not there) is told apart from
/// unreadable, which must not pass for "nothing there".
struct FileText {
  bool present = false;
  std::string text;
  int error = 0; // errno of a failed open or read; 0 when absent or read
};

FileText ReadFileText(const std::string &path);

/// The names in a directory, without "." and "..": 0, or the errno that
/// stopped the listing (never a shorter list).
int ListDirectory(const std::string &dir, std::vector<std::string> &names);

/// The path with every link and "..", resolved; nothing if it leads
/// nowhere.
std::optional<std::string> RealPath(const std::string &path);

/// Whether the path leads to something (links followed).
bool PathExists(const std::string &path);

} // namespace tavorin

#endif // TAVORIN_CLI_SUPPORT_SYSFILES_H
