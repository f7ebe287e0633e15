//===- BoardChecks.cpp - Images the board would not start as meant -------===//

#include "image/BoardChecks.h"

namespace tavorin {

using layout::kSectorBytes;

static std::string num(uint64_t n) { return std::to_string(n); }

std::vector<BoardWarning> BoardWarnings(uint32_t cardSectors,
                                        std::optional<uint64_t> bootLoaderBytes,
                                        std::optional<uint64_t> kernelBytes) {
  std::vector<BoardWarning> warnings;
  const uint32_t shift =
      layout::IsHighCapacity(cardSectors) ? layout::kHighCapacityShift : 0;
  // The boot ROM's 16 sectors end where a boot loader of whole sectors
  // ends: 3 sectors before the card's end, 1027 on high-capacity cards.
  const uint64_t romLast = uint64_t{cardSectors} - 3 - shift;
  const std::string rom =
      "the 16 sectors the boot ROM reads as its first stage (" +
      (romLast >= kFirstStageSectors - 1
           ? num(romLast - (kFirstStageSectors - 1)) + "-" + num(romLast)
           : "up to " + num(romLast) + ", partly before the card") +
      ")";
  // The boot loader starts L / 512 whole sectors below the card's end minus
  // 2, so its data ends on romLast when L is a whole number of sectors and
  // one sector later otherwise. Then the ROM's 16 sectors hold the image's
  // 8 KiB that end L % 512 bytes before the image's end.
  // Shorter than the ROM's 16 sectors, the image holds no 8 KiB to give:
  // the window starts below it, with its size tag and what lies there.
  const uint64_t window = uint64_t{kFirstStageSectors} * kSectorBytes;
  if (bootLoaderBytes && *bootLoaderBytes < window) {
    uint64_t inWindow = *bootLoaderBytes - *bootLoaderBytes % kSectorBytes;
    warnings.push_back(
        {layout::Slot::BootLoader,
         "its length, " + num(*bootLoaderBytes) +
             " bytes, is less than the 8 KiB of " + rom + ": those hold " +
             num(window - inWindow) +
             " bytes from below the image (its size tag and what lies "
             "there) and then " +
             (inWindow == *bootLoaderBytes ? std::string("the whole image")
              : inWindow == 0
                  ? std::string("none of the image")
                  : "only the image's first " + num(inWindow) + " bytes")});
  } else if (bootLoaderBytes && *bootLoaderBytes % kSectorBytes != 0) {
    uint64_t tail = *bootLoaderBytes % kSectorBytes;
    warnings.push_back(
        {layout::Slot::BootLoader,
         "its length, " + num(*bootLoaderBytes) +
             " bytes, is not a multiple of 512: its last sector lands on "
             "sector " +
             num(romLast + 1) + ", one past " + rom +
             ", which then hold the 8 KiB ending " + num(tail) +
             " bytes before the image's end instead of its last 8 KiB"});
  }
  // A card too small for the kernel's place has no kernel to lose.
  if (bootLoaderBytes && *bootLoaderBytes > kBootLoaderRoomBytes &&
      romLast > kBootLoaderRoomSectors) {
    uint64_t kernelFirst = romLast - kBootLoaderRoomSectors;
    warnings.push_back(
        {layout::Slot::BootLoader,
         "it is " + num(*bootLoaderBytes) + " bytes, more than the " +
             num(kBootLoaderRoomBytes) +
             " that fit above the kernel's place: it covers the kernel's "
             "first sector (" +
             num(kernelFirst) +
             "), so a kernel on the card is lost, and inspect does not "
             "search that far for a boot loader"});
  }
  if (kernelBytes && *kernelBytes > kKernelLoadBytes) {
    uint64_t first = romLast - kBootLoaderRoomSectors;
    warnings.push_back(
        {layout::Slot::Kernel,
         "it is " + num(*kernelBytes) +
             " bytes, longer than the 4 MiB the board's boot loader loads "
             "(8192 sectors, " +
             num(first) + "-" + num(first + 8191) +
             "): the board would load only its first 4 MiB"});
  }
  return warnings;
}

} // namespace tavorin
