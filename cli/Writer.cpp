//===- Writer.cpp - Streaming the size tags and images onto the card -----===//

#include "cli/Writer.h"

#include "cli/AlignedBuffer.h"
#include "cli/ChunkIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tavorin {

using layout::kSectorBytes;

namespace {

class CardWriter {
public:
  CardWriter(const CardIoContext &ctx)
      : ctx_(ctx), direct_(ctx.cardFd, ctx.tuning.directWrites) {}

  // Whether writes go straight to the device: a failed one may then have
  // changed part of what it was given.
  bool direct() const { return direct_.on(); }

  // Writes `count` bytes at `offset`; on a failure, `bytes` is what
  // reached the card before it.
  IoResult write(const uint8_t *data, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
      ssize_t n = ctx_.calls->pwrite(ctx_.cardFd, data + done, count - done,
                                     static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && direct_.fallBack(errno))
        continue;
      if (n < 0)
        return IoResult{done, errno};
      if (n == 0)
        return IoResult{done, ENOSPC};
      done += static_cast<size_t>(n);
    }
    if (!direct_.on())
      writeBehind(offset, count);
    return IoResult{done, 0};
  }

private:
  // Buffered writes alone would pile the whole image up in the page cache
  // and leave the final sync to wait for all of it. Every window is pushed
  // to the device as soon as it is full, and the window before it is
  // waited for and dropped from the cache, so at most two windows are ever
  // dirty. Errors here are left to the final data sync, which sees them.
  void writeBehind(uint64_t offset, size_t count) {
    uint64_t window = ctx_.tuning.syncEveryBytes;
    if (window == 0)
      return;
    if (pendingBytes_ == 0)
      pendingStart_ = offset;
    if (offset != pendingStart_ + pendingBytes_) { // a new image elsewhere
      flushWindow();
      pendingStart_ = offset;
    }
    pendingBytes_ += count;
    if (pendingBytes_ >= window)
      flushWindow();
  }

  void flushWindow() {
    if (pendingBytes_ == 0)
      return;
    ::sync_file_range(ctx_.cardFd, static_cast<off_t>(pendingStart_),
                      static_cast<off_t>(pendingBytes_), SYNC_FILE_RANGE_WRITE);
    if (previousBytes_ != 0) {
      ::sync_file_range(ctx_.cardFd, static_cast<off_t>(previousStart_),
                        static_cast<off_t>(previousBytes_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER);
      ::posix_fadvise(ctx_.cardFd, static_cast<off_t>(previousStart_),
                      static_cast<off_t>(previousBytes_), POSIX_FADV_DONTNEED);
    }
    previousStart_ = pendingStart_;
    previousBytes_ = pendingBytes_;
    pendingStart_ += pendingBytes_;
    pendingBytes_ = 0;
  }

  const CardIoContext &ctx_;
  DirectIo direct_;
  uint64_t pendingStart_ = 0, pendingBytes_ = 0;
  uint64_t previousStart_ = 0, previousBytes_ = 0;
};

} // namespace

WriteOutcome WriteImages(const CardIoContext &ctx, const Plan &plan,
                         ImageFiles &images) {
  WriteOutcome out;
  out.slots.resize(plan.slots.size());
  out.digests.resize(plan.slots.size());
  const size_t chunk = ChunkBytes(ctx.tuning);
  const bool ahead = ctx.tuning.readAhead;
  // With read-ahead one buffer is written while the other is filled.
  AlignedBuffer first(chunk, kIoAlignment),
      second(ahead ? chunk : 0, kIoAlignment);
  AlignedBuffer tagBuffer(kSectorBytes, kIoAlignment);
  if (!first.valid() || (ahead && !second.valid()) || !tagBuffer.valid()) {
    out.result = Problem{"cannot allocate a write buffer of " +
                         std::to_string(chunk) + " bytes"};
    return out;
  }
  const std::string onCard = " on " + ctx.cardPath;
  CardWriter writer(ctx);

  for (size_t i = 0; i < plan.slots.size(); ++i) {
    const PlannedSlot &s = plan.slots[i];
    ImageFile &image = images[static_cast<size_t>(s.slot)];
    const std::string who = SlotLabel(s.slot, s.file);

    const int fd = image.fd.get();
    const uint64_t bytes = s.bytes;
    // A compressed image is decompressed on the read-ahead thread, straight
    // into the chunk buffer, and hashed there too: the card never waits for
    // either while the decoder keeps up.
    std::unique_ptr<ImageReader> decoder;
    std::shared_ptr<ChunkDigests> digests;
    if (image.format != ImageFormat::Plain) {
      Expected<std::unique_ptr<ImageReader>> opened =
          ImageReader::Open(fd, image.format, bytes);
      if (!opened) {
        out.result = Problem{"reading " + who + " failed: " + opened.error()};
        return out;
      }
      decoder = std::move(*opened);
      digests = std::make_shared<ChunkDigests>();
      out.digests[i] = digests;
    }
    // The decoder's own words for a failed read; set on the reading thread,
    // read here only after that read was waited for.
    std::string decodeError;
    ImageReader *reader = decoder.get();
    ChunkDigests *hashes = digests.get();
    auto readChunk = [&ctx, fd, bytes, chunk, reader, hashes,
                      &decodeError](uint8_t *into, uint64_t at) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - at));
      if (reader) {
        Expected<size_t> n = reader->Read(into, want);
        if (!n) {
          decodeError = n.error();
          return IoResult{0, EIO};
        }
        hashes->Update(into, *n);
        if (reader->delivered() == bytes)
          hashes->Finish();
        return IoResult{*n, 0};
      }
      IoResult r =
          ReadFully(*ctx.calls, fd, into, want, static_cast<off_t>(at));
      if (ctx.tuning.prefetchNextChunk && at + want < bytes)
        ::posix_fadvise(fd, static_cast<off_t>(at + want),
                        static_cast<off_t>(chunk), POSIX_FADV_WILLNEED);
      return r;
    };
    ChunkStream stream(ahead, first.data(), second.data(), bytes, chunk,
                       readChunk);

    ProgressLine line(ctx.progress,
                      std::string("writing ") + layout::SlotName(s.slot),
                      s.bytes);
    uint64_t done = 0;
    while (done < s.bytes) {
      if (ctx.stop && *ctx.stop) {
        out.result = Problem{"interrupted while writing " + who};
        return out;
      }
      size_t want =
          static_cast<size_t>(std::min<uint64_t>(chunk, s.bytes - done));
      uint8_t *data = nullptr;
      IoResult got = stream.current(data);
      if (!got.ok() || got.bytes != want) {
        // A decoder's message says where in the image it failed.
        out.result = Problem{
            "reading " + who +
            (decodeError.empty() ? " at byte " + std::to_string(done) : "") +
            " failed: " +
            (!decodeError.empty() ? decodeError
             : !got.ok()          ? std::strerror(got.error)
                                  : "the file became shorter while being written")};
        return out;
      }
      // The size tag goes down only once the image's first chunk is in
      // hand: a file that cannot be read leaves no tag claiming an image
      // that is not there.
      if (done == 0) {
        layout::SizeTag tag = layout::MakeSizeTag(s.bytes);
        std::memcpy(tagBuffer.data(), tag.data(), tag.size());
        IoResult put = writer.write(tagBuffer.data(), kSectorBytes,
                                    uint64_t{s.sizeTag} * kSectorBytes);
        if (int err = put.error) {
          // A refused size (the file-size limit) is checked before any
          // byte moves; a direct write that failed otherwise may have
          // reached the sector.
          out.slots[i].tagPossiblyWritten = writer.direct() && err != EFBIG;
          out.result = Problem{"writing the size tag of " + who +
                               " at sector " + std::to_string(s.sizeTag) +
                               onCard + " failed: " + std::strerror(err)};
          return out;
        }
        out.slots[i].tagWritten = true;
      }
      stream.startNext();
      // The format gives the bytes past the image's end no meaning; zeros
      // make a written card the same every time.
      size_t padded = RoundUpToSectors(want);
      std::memset(data + want, 0, padded - want);
      uint64_t offset = (uint64_t{s.first} * kSectorBytes) + done;
      IoResult put = writer.write(data, padded, offset);
      if (int err = put.error) {
        const size_t written = put.bytes;
        out.slots[i].sectorsWritten += written / kSectorBytes;
        // A failed direct write may have changed any sector it was given
        // before the device gave up; a buffered one copies nothing when it
        // fails.
        if (writer.direct() && err != EFBIG) {
          out.slots[i].possiblyFirst = (offset + written) / kSectorBytes;
          out.slots[i].possiblyLast = (offset + padded) / kSectorBytes - 1;
          out.slots[i].possiblyWritten = true;
        }
        out.result = Problem{"writing " + who + " at sector " +
                             std::to_string((offset + written) / kSectorBytes) +
                             onCard + " failed: " + std::strerror(err)};
        return out;
      }
      done += want;
      out.slots[i].sectorsWritten += padded / kSectorBytes;
      line.advance(want);
    }
  }

  // Without this a card pulled right after "done" could still lose sectors
  // that sat in a cache; O_DIRECT alone does not empty the device's cache.
  if (ctx.calls->fdatasync(ctx.cardFd) != 0) {
    out.result =
        Problem{"syncing " + ctx.cardPath + " failed: " + std::strerror(errno) +
                "; some written sectors may not be on the card"};
    return out;
  }
  return out;
}

std::string DescribeWritten(const Plan &plan, const WriteOutcome &outcome) {
  std::string text;
  for (size_t i = 0; i < plan.slots.size() && i < outcome.slots.size(); ++i) {
    const PlannedSlot &s = plan.slots[i];
    const SlotProgress &p = outcome.slots[i];
    std::string part = layout::SlotName(s.slot);
    if (p.tagPossiblyWritten) {
      part += ": its size tag (sector " + std::to_string(s.sizeTag) +
              ") may have been written";
    } else if (!p.tagWritten) {
      break;
    } else if (p.sectorsWritten == s.sectors()) {
      part += " (size tag " + std::to_string(s.sizeTag) + ", sectors " +
              std::to_string(s.first) + "-" + std::to_string(s.last) + ")";
    } else {
      part += ": size tag " + std::to_string(s.sizeTag) + " and " +
              std::to_string(p.sectorsWritten) + " of " +
              std::to_string(s.sectors()) + " sectors from " +
              std::to_string(s.first);
      if (p.possiblyWritten)
        part += "; sectors " + std::to_string(p.possiblyFirst) + "-" +
                std::to_string(p.possiblyLast) +
                " (the failed write) may have been written in part";
    }
    text += (text.empty() ? "" : ", ") + part;
  }
  if (text.empty())
    return "nothing was written";
  return "written before the failure: " + text;
}

bool WroteAnything(const WriteOutcome &outcome) {
  for (const SlotProgress &p : outcome.slots)
    if (p.tagWritten || p.tagPossiblyWritten)
      return true;
  return false;
}

} // namespace tavorin
