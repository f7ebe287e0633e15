//===- BoardChecks.h - Images the board would not start as meant ---------===//
//
// The layout places any image the card can hold, but the Veltrane board reads
// less than the layout allows: its boot ROM loads the first stage from the 16
// sectors that end 3 sectors before the card's end (1027 on high-capacity
// cards), which is where the last 8 KiB of a boot loader of whole sectors
// land; its boot loader loads the kernel as 8192 sectors; and a boot loader
// long enough to reach the kernel's size tag takes the kernel's place. Images
// that miss these are still written - a developer may mean it - but the
// operator is told.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_BOARDCHECKS_H
#define TAVORIN_CLI_BOARDCHECKS_H

#include "layout/CardLayout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavorin {

/// The kernel area the board's boot loader reads: 8192 sectors.
constexpr uint64_t kKernelLoadBytes = 8192ull * layout::kSectorBytes;

/// The boot ROM's first stage: 16 sectors.
constexpr uint32_t kFirstStageSectors = 16;

/// The places a boot loader's size tag can have, from the highest (that of
/// an image shorter than a sector) down to just above the kernel's first
/// sector: 1074 + 8192 - 3, on every card.
constexpr uint32_t kBootLoaderRoomSectors = 9263;

/// The longest boot loader that leaves the kernel's place alone. Longer
/// ones cover the kernel's first sector, and are warned about.
constexpr uint64_t kBootLoaderRoomBytes =
    uint64_t{kBootLoaderRoomSectors} * layout::kSectorBytes - 1;

struct BoardWarning {
  layout::Slot slot = layout::Slot::BootLoader;
  std::string message; // without the slot's label, which the caller adds
};

/// Warnings for the images of one run on a card of `cardSectors`, by their
/// decompressed lengths; a slot without an image is absent. The sectors
/// named are this card's.
std::vector<BoardWarning> BoardWarnings(uint32_t cardSectors,
                                        std::optional<uint64_t> bootLoaderBytes,
                                        std::optional<uint64_t> kernelBytes);

} // namespace tavorin

#endif // TAVORIN_CLI_BOARDCHECKS_H
