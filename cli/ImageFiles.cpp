//===- ImageFiles.cpp - Opening the image files before anything is written ===//

#include "cli/ImageFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace tavorin {

Expected<ImageFiles> OpenImages(std::vector<SlotRequest> &requests) {
  ImageFiles files;
  for (SlotRequest &r : requests) {
    std::string who = SlotLabel(r.slot, r.file);
    UniqueFd fd(::open(r.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
      return Problem{who + ": cannot open the file: " + std::strerror(errno)};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
      return Problem{who + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
      return Problem{who + ": not a regular file"};
    // The kernel reads ahead further for a file that says it is read once
    // from start to end.
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    r.bytes = static_cast<uint64_t>(st.st_size);
    ImageFile &f = files[static_cast<size_t>(r.slot)];
    f.fd = std::move(fd);
    f.bytes = r.bytes;
    f.device = st.st_dev;
    f.inode = st.st_ino;
  }
  return files;
}

} // namespace tavorin
