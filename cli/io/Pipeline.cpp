//===- Pipeline.cpp - One read of the images, written to several cards --===//

#include "io/Pipeline.h"

#include "support/AlignedBuffer.h"
#include "support/Syscalls.h"
#include "io/ChunkIo.h"
#include "io/Tuning.h"
#include "layout/CardLayout.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavorin {

using layout::kSectorBytes;

ChunkSource PreadSource(int fd) {
  auto at = std::make_shared<uint64_t>(0);
  return [fd, at](uint8_t *into, size_t capacity) -> Expected<size_t> {
    IoResult r = ReadFully(fd, into, capacity, static_cast<off_t>(*at));
    if (!r.ok())
      return Problem{std::strerror(r.error)};
    *at += r.bytes;
    return r.bytes;
  };
}

size_t DefaultBufferCount(size_t sinks, unsigned writersPerSink) {
  size_t first = std::max(1u, writersPerSink) + 1;
  return first + 2 * (sinks > 1 ? sinks - 1 : 0);
}

bool PipelineResult::allOk() const {
  if (!readError.empty() || interrupted)
    return false;
  for (const WriteOutcome &o : sinks)
    if (!o.result)
      return false;
  return true;
}

namespace {

// What the threads of the run know about one chunk of one image.
struct Chunk {
  size_t image;
  uint64_t offset; // within the image
  size_t bytes;    // of the image, without padding
};

// Doubtful: handed to the card, but its write-back, or the sync after it,
// failed; some of its sectors may not be on the card.
enum class ChunkState : uint8_t { Open, Claimed, Written, Doubtful };

// A write the card took but that is not known to be on it yet: buffered
// and not yet written back, or not yet behind a sync. Either a chunk
// (`seq`) or an image's size tag (`tagOf`).
struct Unconfirmed {
  uint64_t offset = 0, bytes = 0;
  size_t seq = SIZE_MAX;
  size_t tagOf = SIZE_MAX;
};

// How one write to a card went. A write-back failure is found after the
// write itself returned, and names the range whose write-back failed.
struct WriteResult {
  int error = 0;
  bool writeBack = false;
  Unconfirmed range;
  // Reported by a wait: the kernel tells that some write-back since the
  // last check failed, not which, so the range waited for may be fine and
  // one written after it not.
  bool byWait = false;
};

} // namespace

struct Pipeline::State {
  PipelineOptions options;
  std::vector<PipelineImage> images;
  std::vector<Chunk> chunks;
  size_t chunkBytes = 0;
  uint64_t totalBytes = 0;

  struct Sink {
    PipelineSink config;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> direct{false};
    bool turnedDirectOn = false;

    // Guarded by the run's mutex.
    size_t nextClaim = 0;
    unsigned running = 0; // writer threads not yet ended
    bool dead = false;    // claims nothing more
    std::vector<ChunkState> chunkState;
    std::vector<uint8_t> tagDone, tagMaybe;
    int error = 0;
    std::string message;
    size_t failedChunk = SIZE_MAX;
    size_t failedWritten = 0;
    size_t failedSeq = SIZE_MAX; // the chunk whose failure is reported

    // Writes not yet known to be on the card: buffered ones whose
    // write-back was not yet waited for, in the order written, and direct
    // ones since the last sync. Guarded by their own mutex, so that one
    // card's waits hold up no other.
    std::mutex behindMutex;
    std::deque<Unconfirmed> behind;
    uint64_t behindBytes = 0;
    std::vector<Unconfirmed> unsynced;
    bool rangeSyncWorks = true;
    // Set where a failed write-back is seen: from then on nothing is
    // waited for or taken off the list, since a second wait would find
    // the error gone and call the failed range done.
    bool writeBackBroken = false;

    // Guarded by the run's mutex: a write-back or sync failed, so what the
    // card took since the last confirmed write is in doubt, and so is
    // whatever is written from now on.
    bool writeBackFailed = false;
    uint64_t doubtFirst = UINT64_MAX, doubtLast = 0; // sectors

    WriteOutcome outcome;
  };
  std::vector<std::unique_ptr<Sink>> sinks;

  std::vector<std::unique_ptr<AlignedBuffer>> buffers;
  std::vector<std::unique_ptr<AlignedBuffer>> tags; // one sector per image
  std::vector<size_t> refs; // per buffer: cards yet to write it

  std::mutex mutex;
  std::condition_variable changed;
  size_t produced = 0;
  bool producerDone = false;
  bool stopped = false;
  std::string readError;
  unsigned threadsRunning = 0;

  std::atomic<size_t> threadsStarted{0};
  size_t buffersAllocated = 0;
  bool ran = false;

  // The flag is set by a signal handler on whichever thread took the
  // signal and read here by every thread: an atomic load keeps that well
  // defined.
  bool stopAsked() const {
    return options.stop != nullptr &&
           __atomic_load_n(options.stop, __ATOMIC_RELAXED) != 0;
  }

  static uint64_t tagSector(const Sink &sink, const PipelineImage &image,
                            size_t i) {
    return i < sink.config.sizeTagSectors.size() ? sink.config.sizeTagSectors[i]
                                                 : image.sizeTagSector;
  }
  static uint64_t firstSector(const Sink &sink, const PipelineImage &image,
                              size_t i) {
    return i < sink.config.firstSectors.size() ? sink.config.firstSectors[i]
                                               : image.firstSector;
  }

  void produce();
  void writeChunks(Sink &sink);
  WriteResult writeOnce(Sink &sink, const uint8_t *data, size_t count,
                        const Unconfirmed &what, size_t &written);
  WriteResult writeBehind(Sink &sink, const Unconfirmed &what);
  void doubtUnconfirmedLocked(Sink &sink);
  void dropLocked(Sink &sink);
  void finish(Sink &sink);
};

Pipeline::Pipeline(PipelineOptions options, std::vector<PipelineImage> images,
                   std::vector<PipelineSink> sinks)
    : state_(std::make_unique<State>()) {
  State &s = *state_;
  s.options = std::move(options);
  s.images = std::move(images);
  s.chunkBytes = std::max(s.options.chunkBytes, kIoAlignment);
  s.chunkBytes -= s.chunkBytes % kIoAlignment;
  for (size_t i = 0; i < s.images.size(); ++i) {
    uint64_t bytes = s.images[i].bytes;
    s.totalBytes += bytes;
    for (uint64_t at = 0; at < bytes; at += s.chunkBytes)
      s.chunks.push_back(
          {i, at,
           static_cast<size_t>(std::min<uint64_t>(s.chunkBytes, bytes - at))});
  }
  for (PipelineSink &config : sinks) {
    auto sink = std::make_unique<State::Sink>();
    sink->config = std::move(config);
    sink->chunkState.assign(s.chunks.size(), ChunkState::Open);
    sink->tagDone.assign(s.images.size(), 0);
    sink->tagMaybe.assign(s.images.size(), 0);
    sink->outcome.slots.resize(s.images.size());
    s.sinks.push_back(std::move(sink));
  }
}

Pipeline::~Pipeline() = default;

uint64_t Pipeline::BytesWritten(size_t sink) const {
  return state_->sinks.at(sink)->bytes.load();
}
uint64_t Pipeline::TotalBytes() const { return state_->totalBytes; }
bool Pipeline::SinkFailed(size_t sink) const {
  return state_->sinks.at(sink)->failed.load();
}
size_t Pipeline::ThreadsStarted() const {
  return state_->threadsStarted.load();
}
size_t Pipeline::BuffersAllocated() const { return state_->buffersAllocated; }

void Pipeline::State::produce() {
  const size_t count = buffers.size();
  for (size_t seq = 0; seq < chunks.size(); ++seq) {
    const Chunk &c = chunks[seq];
    const size_t slot = seq % count;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The stop flag is set by a signal handler, which cannot notify.
      while (refs[slot] != 0 && !stopped && !stopAsked())
        changed.wait_for(lock, std::chrono::milliseconds(50));
      bool anyLive = std::any_of(sinks.begin(), sinks.end(),
                                 [](const auto &k) { return !k->dead; });
      if (stopped || stopAsked() || !anyLive) {
        stopped = stopped || stopAsked();
        break;
      }
    }
    uint8_t *data = buffers[slot]->data();
    size_t got = 0;
    std::string problem;
    while (got < c.bytes) {
      Expected<size_t> n = images[c.image].source(data + got, c.bytes - got);
      if (!n) {
        problem = n.error();
        break;
      }
      if (*n == 0) {
        problem = "the file became shorter while being written";
        break;
      }
      got += *n;
    }
    if (!problem.empty()) {
      std::lock_guard<std::mutex> lock(mutex);
      readError = "reading " + images[c.image].label +
                  (images[c.image].sourceSaysWhere
                       ? std::string()
                       : " at byte " + std::to_string(c.offset + got)) +
                  " failed: " + problem;
      break;
    }
    // The format gives the bytes past the image's end no meaning; zeros
    // make a written card the same every time.
    size_t padded = RoundUpToSectors(c.bytes);
    std::memset(data + c.bytes, 0, padded - c.bytes);
    if (options.onChunk)
      options.onChunk(c.image, c.offset, data, c.bytes);
    std::lock_guard<std::mutex> lock(mutex);
    size_t live = 0;
    for (const auto &k : sinks)
      live += k->dead ? 0 : 1;
    refs[slot] = live;
    ++produced;
    changed.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex);
  producerDone = true;
  changed.notify_all();
}

// Called with the mutex held: the card takes no more chunks, and those
// published for it that it never claimed are given back.
void Pipeline::State::dropLocked(Sink &sink) {
  if (sink.dead)
    return;
  sink.dead = true;
  for (size_t seq = sink.nextClaim; seq < produced; ++seq)
    --refs[seq % buffers.size()];
  sink.nextClaim = produced;
  changed.notify_all();
}

WriteResult Pipeline::State::writeOnce(Sink &sink, const uint8_t *data,
                                       size_t count, const Unconfirmed &what,
                                       size_t &written) {
  written = 0;
  bool fellBack = false;
  const uint64_t offset = what.offset;
  while (written < count) {
    ssize_t n = sys().pwrite(sink.config.fd, data + written, count - written,
                             static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR)
      continue;
    // Some targets take O_DIRECT at open but refuse its writes (a device
    // whose logical block is larger than a sector): go buffered, which
    // every target takes, and keep going.
    if (n < 0 && errno == EINVAL && !fellBack && sink.turnedDirectOn) {
      fellBack = true;
      if (sink.direct.exchange(false))
        SetDirectIo(sink.config.fd, false);
      continue;
    }
    if (n < 0)
      return WriteResult{errno, false, what};
    if (n == 0)
      return WriteResult{ENOSPC, false, what};
    written += static_cast<size_t>(n);
  }
  if (!sink.direct.load())
    return writeBehind(sink, what);
  // The device may still hold it in its cache until the final sync.
  std::lock_guard<std::mutex> lock(sink.behindMutex);
  sink.unsynced.push_back(what);
  return WriteResult{};
}

// Buffered writes alone would pile the whole image up in the page cache
// and leave the final sync to wait for all of it. Each chunk's write-back
// is started at once, and once more than a window is outstanding the
// oldest chunks are waited for and dropped from the cache. The kernel
// reports a failed write-back once, to the first wait or sync that asks:
// every such call is checked here, or the final sync would find nothing
// and call a failed card done.
WriteResult Pipeline::State::writeBehind(Sink &sink, const Unconfirmed &what) {
  const int fd = sink.config.fd;
  std::lock_guard<std::mutex> lock(sink.behindMutex);
  sink.behind.push_back(what);
  sink.behindBytes += what.bytes;
  if (options.syncEveryBytes == 0 || !sink.rangeSyncWorks ||
      sink.writeBackBroken)
    return WriteResult{};
  if (sys().sync_file_range(fd, static_cast<off_t>(what.offset),
                            static_cast<off_t>(what.bytes),
                            SYNC_FILE_RANGE_WRITE) != 0) {
    int err = errno;
    // A file system without it leaves every check to the final sync.
    if (err == ENOSYS || err == ESPIPE || err == EINVAL) {
      sink.rangeSyncWorks = false;
      return WriteResult{};
    }
    sink.writeBackBroken = true;
    return WriteResult{err, true, what};
  }
  while (sink.behindBytes > options.syncEveryBytes && sink.behind.size() > 1) {
    Unconfirmed oldest = sink.behind.front();
    // On failure it stays listed: its sectors are in doubt.
    if (sys().sync_file_range(fd, static_cast<off_t>(oldest.offset),
                              static_cast<off_t>(oldest.bytes),
                              SYNC_FILE_RANGE_WAIT_BEFORE |
                                  SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      sink.writeBackBroken = true;
      return WriteResult{errno, true, oldest, true};
    }
    sink.behind.pop_front();
    sink.behindBytes -= oldest.bytes;
    // Dropping the written pages only keeps the cache small; pages it
    // keeps are clean and lose nothing.
    sys().posix_fadvise(fd, static_cast<off_t>(oldest.offset),
                        static_cast<off_t>(oldest.bytes), POSIX_FADV_DONTNEED);
  }
  return WriteResult{};
}

// Called with the run's mutex held once a write-back or sync failed: the
// kernel does not say which pages failed, so every write not yet confirmed
// may have been lost, size tags included.
void Pipeline::State::doubtUnconfirmedLocked(Sink &sink) {
  sink.writeBackFailed = true;
  std::lock_guard<std::mutex> lock(sink.behindMutex);
  auto doubt = [&sink](const Unconfirmed &u) {
    if (u.seq != SIZE_MAX)
      sink.chunkState[u.seq] = ChunkState::Doubtful;
    if (u.tagOf != SIZE_MAX) {
      sink.tagDone[u.tagOf] = 0;
      sink.tagMaybe[u.tagOf] = 1;
    }
    sink.doubtFirst = std::min(sink.doubtFirst, u.offset / kSectorBytes);
    sink.doubtLast =
        std::max(sink.doubtLast, (u.offset + u.bytes) / kSectorBytes - 1);
  };
  for (const Unconfirmed &u : sink.behind)
    doubt(u);
  for (const Unconfirmed &u : sink.unsynced)
    doubt(u);
}

void Pipeline::State::writeChunks(Sink &sink) {
  const std::string onCard = " on " + sink.config.name;
  for (;;) {
    size_t seq;
    {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        if (sink.dead || !readError.empty())
          break;
        if (stopAsked() || stopped) {
          stopped = true;
          changed.notify_all();
          break;
        }
        if (sink.nextClaim < produced)
          break;
        if (producerDone)
          break;
        changed.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (sink.dead || !readError.empty() || stopped ||
          sink.nextClaim >= produced) {
        if (--sink.running == 0)
          finish(sink);
        --threadsRunning;
        changed.notify_all();
        return;
      }
      seq = sink.nextClaim++;
      sink.chunkState[seq] = ChunkState::Claimed;
    }

    const Chunk &c = chunks[seq];
    const PipelineImage &image = images[c.image];
    const uint8_t *data = buffers[seq % buffers.size()]->data();
    WriteResult r;
    size_t written = 0;
    bool tagFailed = false;
    // The first chunk is in hand (the producer read it), so the size tag
    // may go down: it never claims an image that could not be read.
    if (c.offset == 0) {
      Unconfirmed tag;
      tag.offset = tagSector(sink, image, c.image) * kSectorBytes;
      tag.bytes = kSectorBytes;
      tag.tagOf = c.image;
      r = writeOnce(sink, tags[c.image]->data(), kSectorBytes, tag, written);
      tagFailed = r.error != 0 && !r.writeBack;
    }
    const size_t padded = RoundUpToSectors(c.bytes);
    const uint64_t offset =
        firstSector(sink, image, c.image) * kSectorBytes + c.offset;
    if (r.error == 0) {
      Unconfirmed chunk;
      chunk.offset = offset;
      chunk.bytes = padded;
      chunk.seq = seq;
      r = writeOnce(sink, data, padded, chunk, written);
    }
    const int err = r.error;
    // Whether the chunk's own write returned: its bytes reached the card,
    // or its cache, whatever the write-back did after.
    const bool dataSent =
        err == 0 || (r.writeBack && r.range.tagOf == SIZE_MAX);

    std::lock_guard<std::mutex> lock(mutex);
    if (r.writeBack)
      doubtUnconfirmedLocked(sink);
    // After a failed write-back nothing written is known to stay.
    if (c.offset == 0 && !tagFailed)
      (sink.writeBackFailed ? sink.tagMaybe : sink.tagDone)[c.image] = 1;
    if (dataSent) {
      sink.chunkState[seq] =
          sink.writeBackFailed ? ChunkState::Doubtful : ChunkState::Written;
      sink.bytes += c.bytes;
    } else if (tagFailed || r.writeBack) {
      // The chunk behind a tag that failed was never sent: nothing of it
      // is in doubt.
      sink.chunkState[seq] = ChunkState::Open;
    }
    if (err == 0) {
      // done
    } else if (r.writeBack) {
      if (sink.error == 0) {
        sink.failedSeq = seq;
        sink.error = err;
        sink.failed = true;
        sink.failedChunk = SIZE_MAX;
        const uint64_t from = r.range.offset / kSectorBytes;
        const uint64_t to = (r.range.offset + r.range.bytes) / kSectorBytes - 1;
        const size_t of =
            r.range.seq != SIZE_MAX ? chunks[r.range.seq].image : r.range.tagOf;
        sink.message = "writing back " +
                       (from == to ? "sector " + std::to_string(from)
                                   : "sectors " + std::to_string(from) + "-" +
                                         std::to_string(to)) +
                       " (" + images[of].label + ")" +
                       (r.byWait ? ", or a range written after them," : "") +
                       onCard + " failed: " + std::strerror(err);
      }
    } else if (sink.error == 0 ||
               (seq < sink.failedSeq && !sink.writeBackFailed)) {
      // With writes in flight a later chunk can fail first (a file-size
      // limit refuses it at once while an earlier one is part written);
      // the earliest failure is the one that says what the card holds.
      sink.failedSeq = seq;
      sink.error = err;
      sink.failed = true;
      // A refused size (the file-size limit) is checked before any byte
      // moves; a direct write that failed otherwise may have reached the
      // sectors it was given.
      bool maybe = sink.direct.load() && err != EFBIG;
      if (tagFailed) {
        sink.tagMaybe[c.image] = maybe ? 1 : 0;
        sink.message = "writing the size tag of " + image.label +
                       " at sector " +
                       std::to_string(tagSector(sink, image, c.image)) +
                       onCard + " failed: " + std::strerror(err);
        sink.failedChunk = SIZE_MAX;
      } else {
        sink.failedChunk = seq;
        sink.failedWritten = written;
        sink.message = "writing " + image.label + " at sector " +
                       std::to_string((offset + written) / kSectorBytes) +
                       onCard + " failed: " + std::strerror(err);
      }
    }
    if (err != 0)
      dropLocked(sink);
    --refs[seq % buffers.size()];
    changed.notify_all();
  }
}

// Called with the mutex held by the card's last writer thread to end.
void Pipeline::State::finish(Sink &sink) {
  WriteOutcome &out = sink.outcome;
  const bool complete = sink.error == 0 && readError.empty() && !stopped &&
                        sink.nextClaim == chunks.size() && !sink.dead;
  // Whether the card was last written direct: a failed direct write may
  // have reached its sectors, a failed buffered one did not.
  const bool wasDirect = sink.direct.load();
  if (sink.turnedDirectOn && sink.direct.exchange(false))
    SetDirectIo(sink.config.fd, false);
  // Without this a card pulled right after "done" could still lose sectors
  // that sat in a cache; O_DIRECT alone does not empty the device's cache.
  // A card that failed or stopped is synced too, so that what it is said
  // to hold is on it. Cards sync one after another here only if their last
  // threads end together; each sync is one card's own.
  if (sys().fdatasync(sink.config.fd) != 0) {
    const int err = errno;
    doubtUnconfirmedLocked(sink);
    if (sink.error == 0) {
      sink.error = err;
      sink.message =
          "syncing " + sink.config.name + " failed: " + std::strerror(err) +
          (sink.doubtFirst <= sink.doubtLast
               ? "; sectors " + std::to_string(sink.doubtFirst) + "-" +
                     std::to_string(sink.doubtLast) +
                     ", written since the last confirmed write, may not be "
                     "on the card"
               : "; some written sectors may not be on the card");
    }
  } else {
    std::lock_guard<std::mutex> lock(sink.behindMutex);
    sink.behind.clear();
    sink.behindBytes = 0;
    sink.unsynced.clear();
  }

  const bool maybeOnFailure =
      sink.writeBackFailed ||
      (sink.error != 0 && wasDirect && sink.error != EFBIG);
  // What each image holds: its tag, the chunks written without a gap from
  // its start, and the sectors that may have changed past them.
  for (size_t i = 0, seq = 0; i < images.size(); ++i) {
    SlotProgress &p = out.slots[i];
    p.tagWritten = sink.tagDone[i] != 0;
    p.tagPossiblyWritten = sink.tagMaybe[i] != 0;
    const uint64_t first = firstSector(sink, images[i], i);
    uint64_t sectors = 0;
    bool gap = false;
    uint64_t lastTouched = 0;
    bool touchedPastGap = false;
    for (; seq < chunks.size() && chunks[seq].image == i; ++seq) {
      const Chunk &c = chunks[seq];
      uint64_t chunkSectors = RoundUpToSectors(c.bytes) / kSectorBytes;
      ChunkState st = sink.chunkState[seq];
      if (!gap && st == ChunkState::Written) {
        sectors += chunkSectors;
        continue;
      }
      if (!gap) {
        gap = true;
        if (seq == sink.failedChunk)
          sectors += sink.failedWritten / kSectorBytes;
      }
      bool failedHere = seq == sink.failedChunk && maybeOnFailure;
      if (st == ChunkState::Written || st == ChunkState::Doubtful ||
          failedHere || (st == ChunkState::Claimed && maybeOnFailure)) {
        touchedPastGap = true;
        lastTouched = first + c.offset / kSectorBytes + chunkSectors - 1;
      }
    }
    p.sectorsWritten = sectors;
    if (touchedPastGap) {
      p.possiblyWritten = true;
      p.possiblyFirst = first + sectors;
      p.possiblyLast = lastTouched;
    }
  }

  if (sink.error != 0) {
    out.result = Problem{sink.message, ProblemKind::Failed, true};
  } else if (!readError.empty()) {
    out.result = Problem{readError, ProblemKind::Failed};
  } else if (!complete) {
    size_t next = std::min(sink.nextClaim, chunks.size() - 1);
    out.result = Problem{chunks.empty() ? "interrupted"
                                        : "interrupted while writing " +
                                              images[chunks[next].image].label,
                         ProblemKind::Interrupted};
  }
  if (!complete || sink.error != 0)
    sink.failed = true;
}

PipelineResult Pipeline::Run() {
  State &s = *state_;
  PipelineResult result;
  if (s.ran) {
    result.readError = "the pipeline ran already";
    return result;
  }
  s.ran = true;

  const unsigned writers = std::max(1u, s.options.writersPerSink);
  size_t count = s.options.buffers != 0
                     ? s.options.buffers
                     : DefaultBufferCount(s.sinks.size(), writers);
  count = std::max<size_t>(1, std::min(count, s.chunks.size()));
  auto failAll = [&](const std::string &message) {
    for (auto &sink : s.sinks) {
      sink->outcome.result = Problem{message};
      sink->failed = true;
      result.sinks.push_back(sink->outcome);
    }
    return result;
  };
  for (size_t i = 0; i < count; ++i) {
    auto b = std::make_unique<AlignedBuffer>(s.chunkBytes, kIoAlignment);
    if (!b->valid())
      return failAll("cannot allocate a write buffer of " +
                     std::to_string(s.chunkBytes) + " bytes");
    s.buffers.push_back(std::move(b));
    ++s.buffersAllocated;
  }
  for (const PipelineImage &image : s.images) {
    auto t = std::make_unique<AlignedBuffer>(kSectorBytes, kIoAlignment);
    if (!t->valid())
      return failAll("cannot allocate a write buffer of " +
                     std::to_string(kSectorBytes) + " bytes");
    std::memset(t->data(), 0, kSectorBytes);
    layout::SizeTag tag =
        layout::MakeSizeTag(static_cast<uint32_t>(image.bytes));
    std::memcpy(t->data(), tag.data(), tag.size());
    s.tags.push_back(std::move(t));
  }
  s.refs.assign(s.buffers.size(), 0);

  for (auto &sink : s.sinks)
    if (sink->config.direct && SetDirectIo(sink->config.fd, true)) {
      sink->turnedDirectOn = true;
      sink->direct = true;
    }

  std::vector<std::thread> threads;
  auto start = [&](auto fn) {
    try {
      threads.emplace_back(fn);
      ++s.threadsStarted;
      return true;
    } catch (const std::system_error &) {
      return false;
    }
  };
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.threadsRunning = 0;
  }
  for (auto &sink : s.sinks) {
    State::Sink *k = sink.get();
    // Every writer of the card is counted before any starts: one that ends
    // at once (a stop asked already) must not look like the card's last.
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      k->running += writers;
      s.threadsRunning += writers;
    }
    for (unsigned w = 0; w < writers; ++w) {
      if (start([&s, k] { s.writeChunks(*k); }))
        continue;
      std::lock_guard<std::mutex> lock(s.mutex);
      k->running -= writers - w;
      s.threadsRunning -= writers - w;
      if (w == 0) {
        k->message = "cannot start a thread to write " + k->config.name;
        k->error = EAGAIN;
        s.dropLocked(*k);
        k->outcome.result = Problem{k->message, ProblemKind::Failed, true};
        k->failed = true;
      } else if (k->running == 0) {
        s.finish(*k); // the writers that did start have ended already
      }
      s.changed.notify_all();
      break;
    }
  }
  if (!start([&s] { s.produce(); })) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.readError = "cannot start a thread to read the images";
    s.producerDone = true;
    s.changed.notify_all();
  }

  {
    std::unique_lock<std::mutex> lock(s.mutex);
    auto lastTick = std::chrono::steady_clock::now();
    while (s.threadsRunning != 0 || !s.producerDone) {
      s.changed.wait_until(lock, lastTick + s.options.tickEvery);
      auto now = std::chrono::steady_clock::now();
      if (now - lastTick < s.options.tickEvery)
        continue;
      lastTick = now;
      if (s.options.onTick) {
        lock.unlock();
        s.options.onTick();
        lock.lock();
      }
    }
  }
  for (std::thread &t : threads)
    t.join();
  if (s.options.onTick)
    s.options.onTick();

  result.readError = s.readError;
  result.interrupted = s.stopped;
  for (auto &sink : s.sinks)
    result.sinks.push_back(sink->outcome);
  return result;
}

} // namespace tavorin
