//===- SysFiles.cpp - Small files and directories, through the call table -===//

#include "support/SysFiles.h"

#include "support/Syscalls.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>

namespace tavorin {

// Reads small files whole, lists directories, resolves paths and tests existence, each through
// sys() so a test can swap any call. A missing file is told apart from an unreadable one.
FileText ReadFileText(const std::string &path) {
  FileText f;
  int fd = sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) {
    // A missing file leaves both present and error unset; every other open failure keeps its
    // errno.
    if (errno != ENOENT)
      f.error = errno;
    return f;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = sys().read(fd, buf, sizeof buf);
    // An interrupted read is retried, not taken as a failure.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      f.error = errno;
      break;
    }
    if (n == 0)
      break;
    f.text.append(buf, static_cast<size_t>(n));
  }
  sys().close(fd);
  // A read that fails midway keeps its partial text but is not present.
  f.present = f.error == 0;
  return f;
}

int ListDirectory(const std::string &dir, std::vector<std::string> &names) {
  DIR *d = sys().opendir(dir.c_str());
  if (!d)
    return errno ? errno : EIO;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    struct dirent *e = sys().readdir(d);
    if (!e) {
      error = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    // Names are appended, so anything already in the vector stays.
    names.emplace_back(e->d_name);
  }
  sys().closedir(d);
  return error;
}

std::optional<std::string> RealPath(const std::string &path) {
  char resolved[PATH_MAX];
  if (!sys().realpath(path.c_str(), resolved))
    return std::nullopt;
  return std::string(resolved);
}

bool PathExists(const std::string &path) {
  struct stat st;
  return sys().stat(path.c_str(), &st) == 0;
}

} // namespace tavorin
