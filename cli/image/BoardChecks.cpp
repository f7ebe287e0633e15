//===- BoardChecks.cpp - Images the board would not start as meant -------===//

#include "image/BoardChecks.h"

namespace tavorin {

using layout::kSectorBytes;

std::vector<BoardWarning> BoardWarnings(std::optional<uint64_t> bootLoaderBytes,
                                        std::optional<uint64_t> kernelBytes) {
  std::vector<BoardWarning> warnings;
  // The boot loader starts L / 512 whole sectors below the card's end minus
  // 2, so its data ends on the third sector from the end when L is a whole
  // number of sectors - the last sector the boot ROM reads - and one sector
  // later otherwise. Then the ROM's 16 sectors hold the image's 8 KiB that
  // end L % 512 bytes before the image's end.
  // Shorter than the ROM's 16 sectors, the image holds no 8 KiB to give:
  // the window starts below it, with its size tag and what lies there.
  const uint64_t window = uint64_t{kFirstStageSectors} * kSectorBytes;
  if (bootLoaderBytes && *bootLoaderBytes < window) {
    uint64_t inWindow = *bootLoaderBytes - *bootLoaderBytes % kSectorBytes;
    warnings.push_back(
        {layout::Slot::BootLoader,
         "its length, " + std::to_string(*bootLoaderBytes) +
             " bytes, is less than the 8 KiB the boot ROM reads from the 16 "
             "sectors ending 3 sectors before the card's end: those hold " +
             std::to_string(window - inWindow) +
             " bytes from below the image (its size tag and what lies "
             "there) and then " +
             (inWindow == *bootLoaderBytes ? std::string("the whole image")
              : inWindow == 0              ? std::string("none of the image")
                                           : "only the image's first " +
                                    std::to_string(inWindow) + " bytes")});
  } else if (bootLoaderBytes && *bootLoaderBytes % kSectorBytes != 0) {
    uint64_t tail = *bootLoaderBytes % kSectorBytes;
    warnings.push_back(
        {layout::Slot::BootLoader,
         "its length, " + std::to_string(*bootLoaderBytes) +
             " bytes, is not a multiple of 512: its last sector lands on "
             "the card's second-to-last sector, and the boot ROM, which "
             "reads the 16 sectors ending 3 sectors before the card's end, "
             "gets the 8 KiB ending " +
             std::to_string(tail) +
             " bytes before the image's end instead of its last 8 KiB"});
  }
  if (kernelBytes && *kernelBytes > kKernelLoadBytes)
    warnings.push_back(
        {layout::Slot::Kernel,
         "it is " + std::to_string(*kernelBytes) +
             " bytes, longer than the 4 MiB (8192 sectors) the board's boot "
             "loader loads: the board would load only its first 4 MiB"});
  return warnings;
}

// The board's own limits, told but never enforced: a developer may mean it.
std::vector<BoardWarning> PlanWarnings(const Plan &plan) {
  std::optional<uint64_t> bootLoader, kernel;
  for (const PlannedSlot &s : plan.slots) {
    if (s.slot == layout::Slot::BootLoader)
      bootLoader = s.bytes;
    if (s.slot == layout::Slot::Kernel)
      kernel = s.bytes;
  }
  return BoardWarnings(bootLoader, kernel);
}

} // namespace tavorin
