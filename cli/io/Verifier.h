//===- Verifier.h - Reading the card back, from the device ---------------===//
//
// Every size tag and every image is read back and compared with what was
// meant to be written: after a fuse, and on its own by `tavorin verify`.
// The reads bypass the page cache (O_DIRECT, or the cached pages dropped
// first where O_DIRECT is not available), since the cache would only echo
// our own writes.
//
// A compressed image is never decompressed a second time after a fuse: the
// card's bytes are hashed chunk by chunk and compared with the digests the
// writer kept, and only the chunk that differs is decompressed again to
// name its first bad sector. Plain images, and every image that `verify`
// compares, are read alongside the card and compared byte for byte.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_VERIFIER_H
#define TAVORIN_CLI_VERIFIER_H

#include "image/ChunkDigests.h"
#include "support/Expected.h"
#include "image/ImageFiles.h"
#include "image/Plan.h"
#include "io/Writer.h"

#include <optional>
#include <string>

namespace tavorin {

struct VerifyOutcome {
  Expected<Ok> result = Ok{};        // what differed or failed, if anything
  bool interrupted = false;          // stopped by a signal, not a mismatch
  std::optional<uint64_t> badSector; // the first sector that differs
  size_t slotIndex = 0; // VerifyImages: the plan's slot it stopped at
};

/// Compares one slot's size tag and image with the card. `written`, when
/// given, holds the digests of what the writer wrote; `afterWrite` words a
/// differing size tag as a failed write rather than another card's.
VerifyOutcome VerifySlot(const CardIoContext &ctx, const PlannedSlot &slot,
                         ImageFile &image, const ChunkDigests *written,
                         bool afterWrite);

/// Every slot of the plan, stopping at the first that is not equal.
/// `written` is the writer's outcome, whose digests spare decompressing a
/// compressed image again; without it every image is read again.
VerifyOutcome VerifyImages(const CardIoContext &ctx, const Plan &plan,
                           ImageFiles &images,
                           const WriteOutcome *written = nullptr);

} // namespace tavorin

#endif // TAVORIN_CLI_VERIFIER_H
