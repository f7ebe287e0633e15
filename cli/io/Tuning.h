//===- Tuning.h - The knobs of the write and verify paths ---------------===//
//
// All speed-related choices live here so that a benchmark against dd can
// change them in one place. None of them changes what lands on the card.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_TUNING_H
#define TAVORIN_CLI_TUNING_H

#include "support/Expected.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavorin {

struct IoTuning {
  /// Bytes moved per read of an image and per write to the card. Large
  /// enough that per-call cost vanishes, small enough that memory stays a
  /// few MiB whatever the image size. Must be a multiple of kIoAlignment.
  size_t chunkBytes = 4u << 20;

  /// Write with O_DIRECT: no second copy in the page cache, and the card's
  /// own speed is seen by the progress display. Targets that refuse it
  /// (tmpfs, devices with a logical block above 512 bytes) fall back to
  /// buffered writes by themselves. The writer reads only `directWrites`;
  /// the fuse command sets it from the two policies below by the target.
  bool directWrites = true;
  /// Measured against dd: on block devices (loop) O_DIRECT was faster than
  /// buffered writes; on card image files buffered writes with write-behind
  /// were faster than O_DIRECT.
  bool directWritesToDevices = true;
  bool directWritesToFiles = false;

  /// With buffered writes, start writeback of what is dirty every this many
  /// bytes, so that the final sync does not wait on gigabytes at once and
  /// the page cache does not fill with one image. 0 = only the final sync.
  uint64_t syncEveryBytes = 64u << 20;

  /// Ask the kernel to read the image's next chunk while the current one is
  /// being written, so that reading and writing overlap without a thread.
  bool prefetchNextChunk = true;

  /// Writes in flight on each card at once, each from its own long-lived
  /// thread: with one, a fast device sits idle between requests. Two kept
  /// a loop device over this disk as busy as dd; more only cost memory.
  unsigned writersPerCard = 2;

  /// When verifying, read the card's next chunk while the current one is
  /// compared, so that the card is never idle waiting for the compare.
  /// Costs one more chunk buffer.
  bool readAhead = true;

  /// Read back through O_DIRECT when verifying, so that the comparison sees
  /// the device and not the page cache we just filled.
  bool directVerify = true;
};

/// O_DIRECT wants buffers aligned to the device's logical block; a page is
/// enough for every device we accept.
constexpr size_t kIoAlignment = 4096;

/// The defaults the tool runs with.
inline IoTuning DefaultTuning() { return IoTuning{}; }

/// Applies "knob=value,..." (chunk=8M, direct-devices=0, direct-files=1,
/// sync-every=64M, prefetch=0, writers=2, read-ahead=0) so that the benchmark
/// can measure variants of one binary against dd in one run. Verification
/// always reads from the device; no knob turns that off. Refuses the first
/// item it does not understand.
Expected<Ok> ApplyTuningText(IoTuning &tuning, const std::string &text);

} // namespace tavorin

#endif // TAVORIN_CLI_TUNING_H
