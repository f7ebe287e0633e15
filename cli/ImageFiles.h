//===- ImageFiles.h - Opening the image files before anything is written -===//

#ifndef TAVORIN_CLI_IMAGEFILES_H
#define TAVORIN_CLI_IMAGEFILES_H

#include "cli/Expected.h"
#include "cli/Fd.h"
#include "cli/Plan.h"

#include <array>
#include <sys/types.h>
#include <vector>

namespace tavorin {

struct ImageFile {
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

/// Image files indexed by slot, kept open from the check to the last write
/// so that the file that was measured is the file that is written.
using ImageFiles = std::array<ImageFile, 4>;

/// Opens every requested file and records its length in `requests`.
Expected<ImageFiles> OpenImages(std::vector<SlotRequest> &requests);

} // namespace tavorin

#endif // TAVORIN_CLI_IMAGEFILES_H
