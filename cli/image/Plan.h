//===- Plan.h - Where every image of one run goes, checked up front ------===//
//
// A plan is built from the card's capacity and the lengths of the image
// files before a single sector is written; once it exists, every size tag
// and every image is known to lie on the card and to share no sector with
// another. The arithmetic itself is the card layout's (layout/CardLayout.h).
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_PLAN_H
#define TAVORIN_CLI_PLAN_H

#include "support/Expected.h"
#include "image/ImageSource.h"
#include "layout/CardLayout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavorin {

/// Any name as a message or a table line shows it to a person (files, mount
/// points, devices, models): the one escaping every such name goes through.
/// One line, nothing a terminal would act on: control characters as \n,
/// \t, \r or \xNN (C0, DEL), bytes that are not UTF-8 as \xNN, C1
/// controls and the code points that reorder or break a line as \u{NNNN};
/// a backslash doubled, so that every shown name tells its bytes.
std::string PrintablePath(const std::string &path);

/// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t Utf8SequenceAt(const std::string &text, size_t at);

/// "1 sector", "2 sectors".
std::string SectorCount(uint64_t sectors);

/// "rootfs (root-qtopia.img)": how every message names a slot.
std::string SlotLabel(layout::Slot slot, const std::string &file);

/// One slot as the operator asked for it.
struct SlotRequest {
  layout::Slot slot = layout::Slot::BootLoader;
  std::string file;
  uint64_t bytes = 0; // the image's length, measured when opened
  ImageFormat format = ImageFormat::Plain;
  uint64_t fileBytes = 0;    // the file's own length (compressed or not)
  uint64_t ignoredBytes = 0; // after the last stream, ignored (bzip2)
  std::string sectorText;    // typed slots only: the start sector as given
  bool sectorGiven = false;  // false: sectorText is the default
};

struct PlannedSlot {
  layout::Slot slot = layout::Slot::BootLoader;
  std::string file;
  uint32_t bytes = 0; // the image's, decompressed
  ImageFormat format = ImageFormat::Plain;
  uint64_t fileBytes = 0;
  uint64_t ignoredBytes = 0;
  uint32_t sizeTag = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t sectors() const { return last - first + 1; }
};

struct Plan {
  uint32_t cardSectors = 0;
  bool highCapacity = false;
  std::vector<PlannedSlot> slots; // in run order
};

/// The plan for `requests` (any order, at most one per slot) on a card of
/// `cardSectors`, or the first reason it cannot be written.
Expected<Plan> BuildPlan(uint32_t cardSectors,
                         std::vector<SlotRequest> requests);

/// What is wrong with the images whatever the card: an empty image, one
/// too long for a size tag, a start sector that is no number. Checked
/// before any card, so that such a message names no card.
Expected<Ok> CheckImagesAlone(const std::vector<SlotRequest> &requests);

/// The first sector of a typed slot's image on a card of `cardSectors`,
/// read strictly from `r.sectorText`, or why it cannot be one.
Expected<uint32_t> TypedFirstSector(const SlotRequest &r, uint32_t cardSectors);

/// The default start-sector text of a typed slot.
std::string DefaultSectorText(layout::Slot slot);

} // namespace tavorin

#endif // TAVORIN_CLI_PLAN_H
