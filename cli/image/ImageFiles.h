//===- ImageFiles.h - Opening the image files before anything is written -===//

#ifndef TAVORIN_CLI_IMAGEFILES_H
#define TAVORIN_CLI_IMAGEFILES_H

#include "support/Expected.h"
#include "support/Fd.h"
#include "image/BoardChecks.h"
#include "image/ImageSource.h"
#include "image/Plan.h"

#include <array>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tavorin {

struct ImageFile {
  UniqueFd fd;
  ImageFormat format = ImageFormat::Plain;
  uint64_t fileBytes = 0; // the file as it lies on disk
  uint64_t bytes = 0;     // the image, decompressed: what the size tag holds
  dev_t device = 0;
  ino_t inode = 0;
  std::string label;             // "kernel (zImage)", for messages
  struct timespec modified = {}; // as opened, to tell a file changed
  struct timespec changed = {};  // in place while it was written
};

/// Image files indexed by slot, kept open from the check to the last write
/// so that the file that was measured is the file that is written.
using ImageFiles = std::array<ImageFile, 4>;

/// Opens every requested file, tells its format by its first bytes and
/// measures the image's exact length, recording it in `requests`. A
/// compressed file that is corrupt or cut short where measuring can see it,
/// or whose image is too long for a size tag, is refused here.
/// `tick` follows a pass that decompresses a file to count its image,
/// named by the slot's label.
using ImagePassTicker = std::function<void(const std::string &label,
                                           uint64_t done, uint64_t total)>;
Expected<ImageFiles> OpenImages(std::vector<SlotRequest> &requests,
                                const ImagePassTicker &tick = {});

/// What the operator should know about one image that is written anyway:
/// a name that promises a compressed format its bytes do not hold, and
/// data after the last stream that the format's own tool ignores.
std::vector<BoardWarning> ImageWarnings(const PlannedSlot &slot);

/// "kernel (zImage): the file changed while it was being written" for each
/// open image whose size, modification or change time differs from the one
/// seen at opening, joined by "; "; empty when none did. Asked when the
/// write ends and after the verify: a card written from a file that moved
/// under the read holds neither its old nor its new content for sure, even
/// when the read-back matched.
std::string ChangedSinceOpened(const ImageFiles &files);

} // namespace tavorin

#endif // TAVORIN_CLI_IMAGEFILES_H
