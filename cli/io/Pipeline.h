//===- Pipeline.h - One read of the images, written to several cards ----===//
//
// A run reads every image once, on one producer thread, into a fixed set of
// aligned chunk buffers, and each card (sink) takes the chunks in order on
// its own writer threads. A buffer is filled again only once every card
// still writing has written it, so memory is the buffer count times the
// chunk size whatever the images' sizes, and a slow card holds the others
// back only by as many chunks as there are buffers. The threads live for the
// whole run: starting one per chunk cost more than the chunk's write on a
// fast device.
//
// What lands on each card is what the single-card writer puts there: per
// image, its size tag (written only once the image's first chunk is in
// hand, so a file that cannot be read leaves no tag claiming an image that
// is not there), then the image in whole sectors, its last partial sector
// padded with zeros; then one data sync per card.
//
// A card whose write fails is dropped: its outcome says what it was given
// and what may have changed, and the other cards finish. A write-back that
// fails after its write returned fails the card the same way, and every
// write not yet confirmed on it is then in doubt, never called written.
// A source that fails, or the stop flag, ends the run for every card
// between chunks.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_PIPELINE_H
#define TAVORIN_CLI_PIPELINE_H

#include "support/Expected.h"
#include "io/Writer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavorin {

/// Fills `into` with up to `capacity` of the image's next bytes and returns
/// how many it wrote; 0 at the image's end. A short fill is fine: the
/// pipeline asks again until the chunk is full.
using ChunkSource =
    std::function<Expected<size_t>(uint8_t *into, size_t capacity)>;

/// A source reading a plain file with pread from its first byte. The
/// descriptor stays the caller's.
ChunkSource PreadSource(int fd);

/// One image of the run, in run order.
struct PipelineImage {
  std::string label;      // names the image in messages ("rootfs (rootfs.img)")
  uint64_t sizeTagSector; // where its one-sector size tag goes
  uint64_t firstSector;   // where its first byte goes
  uint64_t bytes;         // its exact length, as the size tag says
  ChunkSource source;
  /// The source's messages already say where in the image it failed (a
  /// decoder's do), so the byte offset is left out of them.
  bool sourceSaysWhere = false;
};

/// One card.
struct PipelineSink {
  std::string name; // the device as the operator named it, for messages
  int fd = -1;      // opened for writing; stays the caller's
  /// Write with O_DIRECT; a target that refuses it is written buffered.
  bool direct = true;
  /// Per image, in run order: where this card wants its size tag and first
  /// sector, when that differs from the image's own (cards of different
  /// sizes place the end-counted images differently). Empty: the image's.
  std::vector<uint64_t> sizeTagSectors, firstSectors;
};

struct PipelineOptions {
  /// Bytes per chunk: a whole number of kIoAlignment blocks.
  size_t chunkBytes = 4u << 20;
  /// Writes in flight on each card at once, each on its own thread: one
  /// O_DIRECT write leaves a fast device idle between requests.
  unsigned writersPerSink = 2;
  /// Chunk buffers; 0 picks writersPerSink + 1 for the first card and two
  /// more for each further card (8 MiB a card with 4 MiB chunks).
  size_t buffers = 0;
  /// With buffered writes, push every this many bytes to the device and
  /// drop them from the cache, so the final sync does not wait on the whole
  /// image. 0: only the final sync.
  uint64_t syncEveryBytes = 64u << 20;
  /// Set by a signal handler; every thread stops between chunks.
  const volatile std::sig_atomic_t *stop = nullptr;
  /// Called on the producer thread with each chunk before any card gets it
  /// (image index in run order, offset within the image, the image's bytes
  /// without padding), so a digest is computed once for all cards.
  std::function<void(size_t image, uint64_t offset, const uint8_t *data,
                     size_t bytes)>
      onChunk;
  /// Called on the thread that called Run() about every `tickEvery` while
  /// the run lasts, and once at its end: the place for a progress display.
  std::function<void()> onTick;
  std::chrono::milliseconds tickEvery{200};
};

struct PipelineResult {
  /// One per sink, in the order given. Each one's `slots` is parallel to
  /// the images, so DescribeWritten() tells what a card holds.
  std::vector<WriteOutcome> sinks;
  /// Set when an image could not be read; then no card is done.
  std::string readError;
  bool interrupted = false;
  /// Whether every card is done.
  bool allOk() const;
};

class Pipeline {
public:
  Pipeline(PipelineOptions options, std::vector<PipelineImage> images,
           std::vector<PipelineSink> sinks);
  ~Pipeline();
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;

  /// Writes every image to every card and returns once every thread has
  /// ended. Called once.
  PipelineResult Run();

  /// Bytes of the images written to `sink` so far (without size tags and
  /// padding); safe from any thread, also during Run().
  uint64_t BytesWritten(size_t sink) const;
  /// The images' bytes: what BytesWritten() reaches on a card that is done.
  uint64_t TotalBytes() const;
  /// Whether `sink` failed (and was dropped); safe during Run().
  bool SinkFailed(size_t sink) const;

  /// For tests: threads started and chunk buffers allocated by Run().
  size_t ThreadsStarted() const;
  size_t BuffersAllocated() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The buffer count PipelineOptions::buffers = 0 stands for.
size_t DefaultBufferCount(size_t sinks, unsigned writersPerSink);

} // namespace tavorin

#endif // TAVORIN_CLI_PIPELINE_H
