//===- ChunkIo.h - What the writer and the verifier share -----------------===//
//
// Both stream an image in chunks of the same size, one read kept ahead in a
// second buffer, and both switch the card between O_DIRECT and buffered
// I/O. Keeping that here means the buffer hand-over, the subtle part, is
// written once.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_CHUNKIO_H
#define TAVORIN_CLI_CHUNKIO_H

#include "io/ReadAhead.h"
#include "io/Tuning.h"
#include "layout/CardLayout.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavorin {

/// The tuned chunk size, made a whole number of O_DIRECT blocks.
inline size_t ChunkBytes(const IoTuning &tuning) {
  size_t chunk = std::max(tuning.chunkBytes, kIoAlignment);
  return chunk - chunk % kIoAlignment;
}

/// `bytes` rounded up to whole sectors: what goes to or comes from the card
/// for an image's last, partial chunk.
inline size_t RoundUpToSectors(size_t bytes) {
  return (bytes + layout::kSectorBytes - 1) / layout::kSectorBytes *
         layout::kSectorBytes;
}

/// Switches O_DIRECT on the open descriptor; false when the system refuses.
/// The card is opened once (exclusively), so the mode is changed in place.
bool SetDirectIo(int fd, bool on);

/// O_DIRECT on the card while this lives, when wanted and the system takes
/// it; buffered again at the end.
class DirectIo {
public:
  DirectIo(int fd, bool wanted)
      : fd_(fd), on_(wanted && SetDirectIo(fd, true)) {}
  DirectIo(const DirectIo &) = delete;
  DirectIo &operator=(const DirectIo &) = delete;
  ~DirectIo() {
    if (on_)
      SetDirectIo(fd_, false);
  }

  bool on() const { return on_; }

  /// Some targets take O_DIRECT at open but refuse its I/O with EINVAL (a
  /// device whose logical block is larger than a sector). Then the card
  /// goes buffered, which every target takes, and true says to try again.
  bool fallBack(int error) {
    if (error != EINVAL || !on_)
      return false;
    SetDirectIo(fd_, false);
    on_ = false;
    return true;
  }

private:
  int fd_;
  bool on_;
};

/// Reads exactly `count` bytes at `offset`, short only at end of file.
IoResult ReadFully(int fd, void *buffer, size_t count, off_t offset);

/// Reads a range of `bytes` in chunks, in order, into two buffers: while
/// the caller works on the current chunk, the next one is read into the
/// other buffer. With one buffer (no read-ahead) each read runs when its
/// chunk is asked for, after the caller is done with the buffer.
class ChunkStream {
public:
  using ReadChunk = std::function<IoResult(uint8_t *into, uint64_t at)>;

  ChunkStream(bool ahead, uint8_t *first, uint8_t *second, uint64_t bytes,
              size_t chunk, ReadChunk read)
      : ahead_(ahead), buffers_{first, ahead ? second : first}, bytes_(bytes),
        chunk_(chunk), read_(std::move(read)), reads_(ahead) {
    if (bytes_ > 0)
      start(0);
  }

  /// Waits for the current chunk's read; `data` receives its buffer.
  IoResult current(uint8_t *&data) {
    data = buffers_[current_];
    return reads_.finish();
  }

  /// Starts reading the chunk after the current one, if there is one.
  void startNext() {
    uint64_t next = at_ + std::min<uint64_t>(chunk_, bytes_ - at_);
    if (next >= bytes_)
      return;
    at_ = next;
    current_ = ahead_ ? 1 - current_ : current_;
    start(current_);
  }

private:
  void start(int buffer) {
    uint8_t *into = buffers_[buffer];
    uint64_t at = at_;
    reads_.start([this, into, at] { return read_(into, at); });
  }

  bool ahead_;
  uint8_t *buffers_[2];
  uint64_t bytes_;
  size_t chunk_;
  ReadChunk read_;
  uint64_t at_ = 0;
  int current_ = 0;
  // Last, so that it is destroyed first: its destructor waits for a read
  // still in flight, which uses the members above.
  ReadAhead reads_;
};

} // namespace tavorin

#endif // TAVORIN_CLI_CHUNKIO_H
