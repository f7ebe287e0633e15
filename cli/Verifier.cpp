//===- Verifier.cpp - Reading the card back, from the device -------------===//

#include "cli/Verifier.h"

#include "cli/AlignedBuffer.h"
#include "cli/CardInspect.h"
#include "cli/ChunkIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tavorin {

using layout::kSectorBytes;

namespace {

// Reads the card, bypassing the page cache through direct I/O when the tuning asks for it and
// switching it on succeeds. The destructor switches it off again, so the shared card descriptor is
// left in cached mode.
class CardReader {
public:
  CardReader(const WriteContext &ctx) : ctx_(ctx) {
    direct_ = ctx.tuning.directVerify && SetDirectIo(ctx_.cardFd, true);
  }
  ~CardReader() {
    if (direct_)
      SetDirectIo(ctx_.cardFd, false);
  }

  // Reads exactly `count` bytes at `offset`; returns 0 or an errno value.
  int read(uint8_t *data, size_t count, uint64_t offset) {
    if (!direct_)
      // The sectors were synced before verifying, so the cached copies are
      // clean and can be dropped; the read then comes from the device.
      ::posix_fadvise(ctx_.cardFd, static_cast<off_t>(offset),
                      static_cast<off_t>(count), POSIX_FADV_DONTNEED);
    ssize_t got = ReadFully(*ctx_.calls, ctx_.cardFd, data, count,
                            static_cast<off_t>(offset));
    // If direct I/O rejects the read with EINVAL, this reader drops to cached reads for good and
    // retries the same read. Because direct_ is now false, the retry cannot recurse again.
    if (got < 0 && errno == EINVAL && direct_) {
      SetDirectIo(ctx_.cardFd, false);
      direct_ = false;
      return read(data, count, offset);
    }
    if (got < 0)
      return errno;
    // A short read is reported as EIO. The caller's message then names the sector, not a byte
    // count.
    if (static_cast<size_t>(got) != count)
      return EIO; // the card ended early: it shrank, or lies about its size
    return 0;
  }

private:
  const WriteContext &ctx_;
  bool direct_ = false;
};

// memcmp first: a byte loop would cost as much as the card's read.
size_t firstDifference(const uint8_t *a, const uint8_t *b, size_t count) {
  // When the two buffers are equal, the result is `count`, so callers test for `diff != count`.
  if (std::memcmp(a, b, count) == 0)
    return count;
  return static_cast<size_t>(std::mismatch(a, a + count, b).first - a);
}

// The expected image bytes, from the file itself or its decoder.
class ExpectedBytes {
public:
  ExpectedBytes(const WriteContext &ctx, ImageFile &image, uint64_t bytes)
      : ctx_(ctx), image_(image), bytes_(bytes) {}

  // A plain file needs no decoder and is read at absolute offsets. Any other format opens an
  // ImageReader over the same descriptor, which hands out bytes in order; this is why each read
  // must follow the previous one.
  std::optional<std::string> open() {
    if (image_.format == ImageFormat::Plain)
      return std::nullopt;
    Expected<std::unique_ptr<ImageReader>> r =
        ImageReader::Open(image_.fd.get(), image_.format, bytes_);
    if (!r)
      return r.error();
    reader_ = std::move(*r);
    return std::nullopt;
  }

  // The `want` bytes at `at`, which follows the previous read.
  std::optional<std::string> read(uint8_t *into, size_t want, uint64_t at) {
    // The decoder continues from where it stopped, so `at` is used only on the plain-file path.
    if (reader_) {
      Expected<size_t> n = reader_->Read(into, want);
      if (!n)
        return n.error();
      return std::nullopt;
    }
    ssize_t got = ReadFully(*ctx_.calls, image_.fd.get(), into, want,
                            static_cast<off_t>(at));
    if (got < 0)
      return std::string(std::strerror(errno));
    if (static_cast<size_t>(got) != want)
      return std::string("the file became shorter");
    return std::nullopt;
  }

private:
  const WriteContext &ctx_;
  ImageFile &image_;
  uint64_t bytes_;
  std::unique_ptr<ImageReader> reader_;
};

} // namespace

// Works in one of two modes. With `written`, each card chunk is hashed and compared with the
// digests taken while writing, and the image is consulted again only to name a bad sector. Without
// it, the image is read again and compared byte for byte. `afterWrite` chooses how a wrong size
// tag is worded.
VerifyOutcome VerifySlot(const WriteContext &ctx, const PlannedSlot &s,
                         ImageFile &image, const ChunkDigests *written,
                         bool afterWrite) {
  VerifyOutcome out;
  const size_t chunk = ChunkBytes(ctx.tuning);
  const bool ahead = ctx.tuning.readAhead;
  // With read-ahead the card's next chunk lands in one buffer while the
  // other is compared.
  AlignedBuffer card(chunk, kIoAlignment),
      cardNext(ahead ? chunk : 0, kIoAlignment),
      expected(written ? 0 : chunk, kIoAlignment);
  // A buffer that a mode does not use has size 0, so only the buffers this mode needs are checked.
  if (!card.valid() || (ahead && !cardNext.valid()) ||
      (!written && !expected.valid())) {
    out.error = "cannot allocate verify buffers";
    return out;
  }
  CardReader reader(ctx);
  const std::string onCard = " on " + ctx.cardPath;
  const std::string who = SlotLabel(s.slot, s.file);
  const char *source =
      image.format == ImageFormat::Plain ? "the file" : "the image";

  layout::SizeTag tag = layout::MakeSizeTag(s.bytes);
  // The size tag sector is checked before any image data. If it is wrong, the slot's recorded
  // length cannot be trusted.
  if (int err = reader.read(card.data(), kSectorBytes,
                            uint64_t{s.sizeTag} * kSectorBytes)) {
    out.error = "reading back the size tag of " + who + " at sector " +
                std::to_string(s.sizeTag) + onCard +
                " failed: " + std::strerror(err);
    return out;
  }
  if (std::memcmp(card.data(), tag.data(), kSectorBytes) != 0) {
    out.badSector = s.sizeTag;
    if (afterWrite) {
      out.error = "sector " + std::to_string(s.sizeTag) + onCard +
                  ", the size tag of " + who +
                  ", differs from what was written";
    } else {
      // When there was no write just before, the message says what the card holds: another length,
      // or no tag at all.
      std::optional<uint32_t> length = SizeTagLength(card.data());
      out.error = "sector " + std::to_string(s.sizeTag) + onCard +
                  ", the size tag of " + who + ", " +
                  (length ? "holds " + std::to_string(*length) +
                                " bytes, not the image's " +
                                std::to_string(s.bytes)
                          : std::string("is not a size tag"));
    }
    return out;
  }

  ExpectedBytes imageBytes(ctx, image, s.bytes);
  if (!written) {
    if (std::optional<std::string> e = imageBytes.open()) {
      out.error = "reading " + who + " again failed: " + *e;
      return out;
    }
  }
  // readBack uses the same chunk size as the digests recorded while writing, so chunk i of each
  // list covers the same bytes.
  ChunkDigests readBack(written ? written->chunkBytes() : kDigestChunkBytes);
  size_t checked = 0; // chunks of readBack compared so far

  const uint64_t base = uint64_t{s.first} * kSectorBytes;
  const uint64_t bytes = s.bytes;
  // The last read is rounded up to whole sectors. The bytes past the image's end are checked
  // separately below.
  auto readCard = [&reader, base, bytes, chunk](uint8_t *into, uint64_t at) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - at));
    size_t padded = RoundUpToSectors(want);
    ReadResult r;
    r.error = reader.read(into, padded, base + at);
    return r;
  };
  ChunkStream cardReads(ahead, card.data(), cardNext.data(), bytes, chunk,
                        readCard);

  // A chunk whose digest differs: read it from the card once more and let
  // the image's source, decompressed up to that chunk, name the sector.
  auto badChunk = [&](size_t index) {
    // The bad chunk is read from the card once more into its own buffer. FirstBadSector then
    // compares it with the image's source, decoded up to this chunk, to find the first sector that
    // differs.
    VerifyOutcome bad;
    const uint64_t chunkBytes = written->chunkBytes();
    const uint64_t start = chunkBytes * index;
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(chunkBytes, bytes - start));
    AlignedBuffer again(RoundUpToSectors(want), kIoAlignment);
    if (!again.valid()) {
      bad.error = "cannot allocate a buffer to find the bad sector of " + who;
      return bad;
    }
    if (int err = reader.read(again.data(), RoundUpToSectors(want),
                              base + start)) {
      bad.error = "reading back " + who + " at sector " +
                  std::to_string((base + start) / kSectorBytes) + onCard +
                  " failed: " + std::strerror(err);
      return bad;
    }
    Expected<uint64_t> sector =
        FirstBadSector(image.fd.get(), image.format, bytes, chunkBytes, index,
                       again.data(), s.first);
    // If the sector cannot be found, the message gives the chunk's whole sector range, and
    // badSector points at the chunk's first sector.
    if (!sector) {
      bad.error = "the card differs from what was written in " + who +
                  "'s sectors " + std::to_string(s.first + start / kSectorBytes) +
                  "-" +
                  std::to_string(s.first +
                                 (start + RoundUpToSectors(want)) / kSectorBytes -
                                 1) +
                  ", but finding the first bad one failed: " + sector.error();
      bad.badSector = s.first + start / kSectorBytes;
      return bad;
    }
    bad.badSector = *sector;
    bad.error = "sector " + std::to_string(*sector) + onCard + " (" + who +
                ", its sector " + std::to_string(*sector - s.first) +
                ") differs from what was written";
    return bad;
  };
  // `checked` lives across calls, so each completed chunk digest is compared only once. A chunk
  // beyond the count of recorded digests counts as differing.
  auto newlyDiffering = [&]() -> std::optional<size_t> {
    const std::vector<Sha256> &mine = readBack.chunks();
    for (; checked < mine.size(); ++checked)
      if (checked >= written->chunks().size() ||
          mine[checked] != written->chunks()[checked])
        return checked;
    return std::nullopt;
  };

  if (ctx.progress)
    ctx.progress->begin(std::string("verifying ") + layout::SlotName(s.slot),
                        s.bytes);
  // Ends the progress line on every return below, errors and interruptions included.
  struct EndProgress {
    Progress *p;
    ~EndProgress() {
      if (p)
        p->end();
    }
  } endProgress{ctx.progress};
  uint64_t done = 0;
  while (done < s.bytes) {
    // The stop flag is polled once per chunk, so an interruption takes effect within one chunk.
    if (ctx.stop && *ctx.stop) {
      out.interrupted = true;
      out.error = "interrupted while verifying " + who;
      return out;
    }
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(chunk, s.bytes - done));
    size_t padded = RoundUpToSectors(want);
    // The file is read while the card's chunk is on its way.
    std::optional<std::string> sourceError;
    // The image is read before taking the card's chunk, so with read-ahead the two reads overlap.
    // Zeroing the padding matches the zeros after the image's end on the card.
    if (!written) {
      sourceError = imageBytes.read(expected.data(), want, done);
      if (!sourceError)
        std::memset(expected.data() + want, 0, padded - want);
    }
    uint8_t *data = nullptr;
    ReadResult fromCard = cardReads.current(data);
    if (sourceError) {
      out.error = "reading " + who + " again at byte " + std::to_string(done) +
                  " failed: " + *sourceError;
      return out;
    }
    uint64_t offset = base + done;
    if (fromCard.error != 0) {
      out.error = "reading back " + who + " at sector " +
                  std::to_string(offset / kSectorBytes) + onCard +
                  " failed: " + std::strerror(fromCard.error);
      return out;
    }
    if (written) {
      // Finish is called on the final chunk, so a last partial digest chunk is closed before it is
      // compared.
      readBack.Update(data, want);
      if (done + want == s.bytes)
        readBack.Finish();
      // The zeros after the image's last byte are no part of its digest.
      for (size_t at = want; at < padded; ++at)
        if (data[at] != 0) {
          // The padding is not part of the digest, so a nonzero byte there is reported at its
          // exact sector.
          uint64_t sector = (offset + at) / kSectorBytes;
          out.badSector = sector;
          out.error = "sector " + std::to_string(sector) + onCard + " (" +
                      who + ", its sector " + std::to_string(sector - s.first) +
                      ") differs from what was written";
          return out;
        }
      if (std::optional<size_t> index = newlyDiffering())
        return badChunk(*index);
      cardReads.startNext();
    } else {
      // Here the next card read starts before the compare of this chunk, so the two overlap.
      cardReads.startNext();
      size_t diff = firstDifference(data, expected.data(), padded);
      if (diff != padded) {
        uint64_t sector = (offset + diff) / kSectorBytes;
        out.badSector = sector;
        out.error = "sector " + std::to_string(sector) + onCard + " (" + who +
                    ", its sector " + std::to_string(sector - s.first) +
                    ") differs from " + source;
        return out;
      }
    }
    done += want;
    if (ctx.progress)
      ctx.progress->advance(want);
  }
  if (written && readBack.whole() != written->whole()) {
    // Equal chunks with a different whole: the lists differ in length.
    if (std::optional<size_t> index = FirstDifferingChunk(*written, readBack))
      return badChunk(*index);
  }
  out.ok = true;
  return out;
}

// Checks the slots in plan order and stops at the first one that fails. Digests are matched to
// slots by their position in the plan, while image files are indexed by slot number. With no
// WriteOutcome, each slot is compared byte for byte and a wrong size tag is worded as found, not
// as written.
VerifyOutcome VerifyImages(const WriteContext &ctx, const Plan &plan,
                           ImageFiles &images, const WriteOutcome *written) {
  for (size_t i = 0; i < plan.slots.size(); ++i) {
    const PlannedSlot &s = plan.slots[i];
    const ChunkDigests *digests = nullptr;
    if (written && i < written->digests.size())
      digests = written->digests[i].get();
    VerifyOutcome v = VerifySlot(ctx, s, images[static_cast<size_t>(s.slot)],
                                 digests, written != nullptr);
    if (!v.ok)
      return v;
  }
  VerifyOutcome out;
  out.ok = true;
  return out;
}

} // namespace tavorin
