//===- CardImages.h - Which boot images a card holds, and where -----------===//
//
// Reads a card without writing it and reports, slot by slot, whether an
// image is there. A slot counts as found when its size tag (a sector of
// zeros with a non-zero length in its last four bytes) sits exactly where the
// layout puts the tag of an image of that length, and the data it announces
// lies on the card:
//   - kernel: the tag in front of the kernel's fixed first sector;
//   - boot loader: its place depends on its length, so the sectors below
//     the card's end, down to just above the kernel's size tag, are searched
//     for a tag whose length puts it exactly where it is (every boot loader
//     that fuse writes without a warning, up to kBootLoaderRoomBytes); the
//     highest such tag wins (it is the one written last);
//   - root file system and NAND boot loader: the tag in front of the given
//     (or default) first sector.
// A found image's data is hashed (SHA-256 over exactly its length) and may
// be handed to a sink, so saving it costs no second read.
//
// Pure logic over a sector-reading callback: tests run it on cards in
// memory, the program on the card's descriptor.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_CARDIMAGES_H
#define TAVORIN_CLI_CARDIMAGES_H

#include "image/ChunkDigests.h"
#include "support/Expected.h"
#include "layout/CardLayout.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavorin {

/// Reads `count` sectors from `first` into `into`, or says why not.
using ReadSectors =
    std::function<Expected<Ok>(uint64_t first, uint32_t count, uint8_t *into)>;

/// Receives a found image's bytes in order, in pieces; a Problem stops the
/// search.
using ImageSink = std::function<Expected<Ok>(
    layout::Slot slot, const uint8_t *data, size_t bytes)>;

using layout::SizeTagLength;

enum class Absence {
  None,            // found
  NotOnCard,       // the slot's place is not on this card
  NoTag,           // no size tag where one belongs
  DoesNotFit,      // a tag whose image would not lie on the card
  PointsElsewhere, // boot loader: only tags whose length places them elsewhere
};

struct SlotFinding {
  layout::Slot slot = layout::Slot::BootLoader;
  Absence absence = Absence::NoTag;
  uint64_t tagSector = 0;   // the tag read (where it was expected, if none)
  uint32_t length = 0;      // the tag's length, when there is a tag
  uint64_t firstSector = 0; // found: the image's data
  uint64_t lastSector = 0;
  uint32_t sectors = 0;
  Sha256 sha256{};
  std::string why; // not found: the reason, for the operator

  bool found() const { return absence == Absence::None; }
};

struct FindOptions {
  uint32_t rootFsSector = layout::kDefaultRootFsSector;
  uint32_t nandBootSector = layout::kDefaultNandBootSector;
};

/// One finding per slot, in run order; an error only when a read fails or
/// the sink refuses.
/// `tick` follows the hashing of each image found: its bytes so far.
using FindTicker =
    std::function<void(layout::Slot slot, uint64_t done, uint64_t total)>;

Expected<std::vector<SlotFinding>> FindCardImages(uint32_t cardSectors,
                                                  const ReadSectors &read,
                                                  const FindOptions &options,
                                                  const ImageSink &sink = {},
                                                  const FindTicker &tick = {});

} // namespace tavorin

#endif // TAVORIN_CLI_CARDIMAGES_H
