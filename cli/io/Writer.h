//===- Writer.h - Streaming the size tags and images onto the cards -------===//
//
// Per slot in run order: the image's first chunk is read, then the size tag
// is written, then the image in chunks through fixed buffers, a final
// partial sector padded with zeros; then one data sync per card so that
// success means the sectors are on the device. Every card of a run is
// written at once from one read of each image (see Pipeline.h); memory is
// the buffers, whatever the image size.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_WRITER_H
#define TAVORIN_CLI_WRITER_H

#include "card/CardTarget.h"
#include "image/ChunkDigests.h"
#include "support/Expected.h"
#include "image/ImageFiles.h"
#include "image/Plan.h"
#include "report/Progress.h"
#include "io/Tuning.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavorin {

/// How far one slot got: the outcome is also what the operator is told
/// after a failure.
struct SlotProgress {
  bool tagWritten = false;
  bool tagPossiblyWritten = false; // its write failed after it may have begun
  uint64_t sectorsWritten = 0;
  // The sectors of a failed write: some of them may have changed.
  bool possiblyWritten = false;
  uint64_t possiblyFirst = 0, possiblyLast = 0;
};

struct WriteOutcome {
  Expected<Ok> result = Ok{};      // what failed, if anything did
  std::vector<SlotProgress> slots; // parallel to plan.slots
  /// Parallel to plan.slots: the digests taken of each image as it was
  /// written (see DigestChoice); shared by every card of the run. Null
  /// where none was asked for.
  std::vector<std::shared_ptr<ChunkDigests>> digests;
};

struct CardIoContext {
  int cardFd = -1;
  std::string cardPath;
  IoTuning tuning;
  Progress *progress = nullptr;
  /// Set by a signal handler; the writer stops between chunks.
  const volatile std::sig_atomic_t *stop = nullptr;
  /// When set, the verifier adds each image byte it has compared, so that
  /// a display on another thread can follow several cards at once.
  std::atomic<uint64_t> *verifiedBytes = nullptr;
};

/// How the writer and the verifier reach an opened card: its descriptor,
/// `tuning`, O_DIRECT as the card's kind (device or file)
/// allows.
CardIoContext CardContext(const std::string &path, const OpenedCard &card,
                          const IoTuning &tuning,
                          Progress *progress,
                          const volatile std::sig_atomic_t *stop);

/// One card of a run.
struct CardWrite {
  CardIoContext ctx;
  const Plan *plan = nullptr;
};

/// Called on the caller's thread a few times a second while the cards are
/// written, with each card's image bytes written so far and whether it has
/// failed.
using WriteTicker = std::function<void(const std::vector<uint64_t> &written,
                                       const std::vector<bool> &failed)>;

/// Which digests a run takes as it reads each image: SHA-256 per chunk of
/// a compressed image, so that its verify need not decompress it again
/// (plain images are simply read again), and of every whole image, for a
/// report. Each costs a pass over every byte; none is taken unasked.
struct DigestChoice {
  bool compressedChunks = true;
  bool whole = false;
};

/// Writes every card at once, reading each image once. The plans must
/// hold the same slots in the same order; they differ only in where the
/// end-counted images land on cards of different sizes. The first card's
/// `stop` and `tuning` govern the run. One outcome per card, in order.
std::vector<WriteOutcome> WriteCards(const std::vector<CardWrite> &cards,
                                     ImageFiles &images,
                                     const WriteTicker &onTick = {},
                                     DigestChoice digests = {});

/// One card; its progress goes to ctx.progress, one line per image.
WriteOutcome WriteImages(const CardIoContext &ctx, const Plan &plan,
                         ImageFiles &images);

/// "nothing was written" or "written: boot-loader (size tag 3899412,
/// sectors 3899413-3899998), rootfs: size tag and 100 of 19532 sectors".
std::string DescribeWritten(const Plan &plan, const WriteOutcome &outcome);

/// Whether the card may have changed: false only when the run stopped
/// before any write could reach it.
bool WroteAnything(const WriteOutcome &outcome);

} // namespace tavorin

#endif // TAVORIN_CLI_WRITER_H
