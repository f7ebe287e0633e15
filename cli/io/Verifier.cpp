//===- Verifier.cpp - Reading the card back, from the device -------------===//

#include "io/Verifier.h"

#include "support/AlignedBuffer.h"
#include "support/Syscalls.h"
#include "image/CardImages.h"
#include "io/ChunkIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tavorin {

using layout::kSectorBytes;

namespace {

class CardReadBack {
public:
  CardReadBack(const CardIoContext &ctx)
      : ctx_(ctx), direct_(ctx.cardFd, ctx.tuning.directVerify) {}

  // Reads exactly `count` bytes at `offset`.
  IoResult read(uint8_t *data, size_t count, uint64_t offset) {
    // The sectors were synced before verifying, so the cached copies are
    // clean and can be dropped; the read then comes from the device. Kept,
    // they would only echo what was written: that is no verify.
    if (!direct_.on())
      if (int err = sys().posix_fadvise(ctx_.cardFd, static_cast<off_t>(offset),
                                        static_cast<off_t>(count),
                                        POSIX_FADV_DONTNEED);
          err != 0)
        return IoResult{0, err};
    IoResult got =
        ReadFully(ctx_.cardFd, data, count, static_cast<off_t>(offset));
    if (direct_.fallBack(got.error))
      return read(data, count, offset);
    if (got.ok() && got.bytes != count)
      got.error =
          EIO; // the card ended early: it shrank, or lies about its size
    return got;
  }

private:
  const CardIoContext &ctx_;
  DirectIo direct_;
};

// The image's bytes as they should be on the card: from the file itself,
// or decompressed from it.
class ExpectedBytes {
public:
  ExpectedBytes(const CardIoContext &ctx, ImageFile &image, uint64_t bytes)
      : ctx_(ctx), image_(image), bytes_(bytes) {}

  Expected<Ok> open() {
    if (image_.format == ImageFormat::Plain)
      return Ok{};
    Expected<std::unique_ptr<ImageReader>> r =
        ImageReader::Open(image_.fd.get(), image_.format, bytes_);
    if (!r)
      return r.problem();
    reader_ = std::move(*r);
    return Ok{};
  }

  // The `want` bytes at `at`, which follows the previous read.
  Expected<Ok> read(uint8_t *into, size_t want, uint64_t at) {
    if (reader_) {
      Expected<size_t> n = reader_->Read(into, want);
      if (!n)
        return n.problem();
      return Ok{};
    }
    IoResult got =
        ReadFully(image_.fd.get(), into, want, static_cast<off_t>(at));
    if (!got.ok())
      return Problem{std::strerror(got.error)};
    if (got.bytes != want)
      return Problem{"the file became shorter"};
    return Ok{};
  }

private:
  const CardIoContext &ctx_;
  ImageFile &image_;
  uint64_t bytes_;
  std::unique_ptr<ImageReader> reader_;
};

// The slot's size tag, read back into `sector` and compared whole: every
// byte counts. A tag that differs is named for what it holds when the run
// did not just write it.
bool sizeTagMatches(CardReadBack &reader, uint8_t *sector, const PlannedSlot &s,
                    const std::string &who, const std::string &onCard,
                    bool afterWrite, VerifyOutcome &out) {
  layout::SizeTag tag = layout::MakeSizeTag(s.bytes);
  if (IoResult got =
          reader.read(sector, kSectorBytes, uint64_t{s.sizeTag} * kSectorBytes);
      !got.ok()) {
    out.result = Problem{"reading back the size tag of " + who + " at sector " +
                             std::to_string(s.sizeTag) + onCard +
                             " failed: " + std::strerror(got.error),
                         ProblemKind::Failed, true};
    return false;
  }
  if (std::memcmp(sector, tag.data(), kSectorBytes) == 0)
    return true;
  out.badSector = s.sizeTag;
  std::string what = "sector " + std::to_string(s.sizeTag) + onCard +
                     ", the size tag of " + who + ", ";
  if (afterWrite) {
    what += "differs from what was written";
  } else if (std::optional<uint32_t> length = SizeTagLength(sector)) {
    what += "holds " + std::to_string(*length) + " bytes, not the image's " +
            std::to_string(s.bytes);
  } else {
    what += "is not a size tag";
  }
  out.result = Problem{what, ProblemKind::Differs, true};
  return false;
}

} // namespace

VerifyOutcome VerifySlot(const CardIoContext &ctx, const PlannedSlot &s,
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
  if (!card.valid() || (ahead && !cardNext.valid()) ||
      (!written && !expected.valid())) {
    out.result = Problem{"cannot allocate verify buffers"};
    return out;
  }
  CardReadBack reader(ctx);
  const std::string onCard = " on " + ctx.cardPath;
  const std::string who = SlotLabel(s.slot, s.file);
  // `verify` reads the image for the first time; only after a write is it
  // read again.
  const std::string readAgain = afterWrite ? " again" : "";
  const char *source =
      image.format == ImageFormat::Plain ? "the file" : "the image";
  // A plain image's bad sector is found by reading the file again, so the
  // file is what the card is said to differ from.
  const char *writtenFrom =
      image.format == ImageFormat::Plain ? "the file" : "what was written";

  if (!sizeTagMatches(reader, card.data(), s, who, onCard, afterWrite, out))
    return out;

  ExpectedBytes imageBytes(ctx, image, s.bytes);
  if (!written)
    if (Expected<Ok> opened = imageBytes.open(); !opened) {
      out.result =
          Problem{"reading " + who + readAgain + " failed: " + opened.error(),
                  ProblemKind::Failed};
      return out;
    }
  // The card's chunks only: nothing compares a digest of the whole.
  ChunkDigests readBack(written ? written->chunkBytes() : kDigestChunkBytes,
                        written != nullptr, false);
  size_t checked = 0; // chunks of readBack compared so far

  const uint64_t base = uint64_t{s.first} * kSectorBytes;
  const uint64_t bytes = s.bytes;
  auto readCard = [&reader, base, bytes, chunk](uint8_t *into, uint64_t at) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - at));
    size_t padded = RoundUpToSectors(want);
    return reader.read(into, padded, base + at);
  };
  ChunkStream cardReads(ahead, card.data(), cardNext.data(), bytes, chunk,
                        readCard);

  auto differs = [&](uint64_t sector, const char *from) {
    out.badSector = sector;
    out.result =
        Problem{"sector " + std::to_string(sector) + onCard + " (" + who +
                    ", its sector " + std::to_string(sector - s.first) +
                    ") differs from " + from,
                ProblemKind::Differs, true};
    return out;
  };
  // A chunk whose digest differs: read it from the card once more and let
  // the image's source, decompressed up to that chunk, name the sector.
  auto badChunk = [&](size_t index) {
    const uint64_t chunkBytes = written->chunkBytes();
    const uint64_t start = chunkBytes * index;
    const size_t padded = RoundUpToSectors(
        static_cast<size_t>(std::min<uint64_t>(chunkBytes, bytes - start)));
    const uint64_t firstOfChunk = s.first + start / kSectorBytes;
    AlignedBuffer again(padded, kIoAlignment);
    if (!again.valid()) {
      out.result = Problem{"cannot allocate a buffer to find the bad sector "
                           "of " +
                           who};
      return out;
    }
    if (IoResult got = reader.read(again.data(), padded, base + start);
        !got.ok()) {
      out.result = Problem{"reading back " + who + " at sector " +
                               std::to_string(firstOfChunk) + onCard +
                               " failed: " + std::strerror(got.error),
                           ProblemKind::Failed, true};
      return out;
    }
    Expected<uint64_t> sector =
        FirstBadSector(image.fd.get(), image.format, bytes, chunkBytes, index,
                       again.data(), s.first);
    if (!sector) {
      out.badSector = firstOfChunk;
      out.result =
          Problem{"sectors " + std::to_string(firstOfChunk) + "-" +
                      std::to_string(firstOfChunk + padded / kSectorBytes - 1) +
                      onCard + " (" + who +
                      ") differ from what was written, but finding the "
                      "first bad one failed: " +
                      sector.error(),
                  ProblemKind::Differs, true};
      return out;
    }
    return differs(*sector, writtenFrom);
  };
  auto newlyDiffering = [&]() -> std::optional<size_t> {
    const std::vector<Sha256> &mine = readBack.chunks();
    for (; checked < mine.size(); ++checked)
      if (checked >= written->chunks().size() ||
          mine[checked] != written->chunks()[checked])
        return checked;
    return std::nullopt;
  };

  ProgressLine line(ctx.progress,
                    std::string("verifying ") + layout::SlotName(s.slot),
                    s.bytes);
  uint64_t done = 0;
  while (done < s.bytes) {
    if (ctx.stop && *ctx.stop) {
      out.interrupted = true;
      out.result = Problem{"interrupted while verifying " + who,
                           ProblemKind::Interrupted};
      return out;
    }
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(chunk, s.bytes - done));
    size_t padded = RoundUpToSectors(want);
    // The file is read while the card's chunk is on its way.
    Expected<Ok> fromImage = Ok{};
    if (!written) {
      fromImage = imageBytes.read(expected.data(), want, done);
      if (fromImage)
        std::memset(expected.data() + want, 0, padded - want);
    }
    uint8_t *data = nullptr;
    IoResult fromCard = cardReads.current(data);
    if (!fromImage) {
      out.result =
          Problem{"reading " + who + readAgain + " at byte " +
                      std::to_string(done) + " failed: " + fromImage.error(),
                  ProblemKind::Failed};
      return out;
    }
    uint64_t offset = base + done;
    if (!fromCard.ok()) {
      out.result = Problem{"reading back " + who + " at sector " +
                               std::to_string(offset / kSectorBytes) + onCard +
                               " failed: " + std::strerror(fromCard.error),
                           ProblemKind::Failed, true};
      return out;
    }
    if (written) {
      readBack.Update(data, want);
      if (done + want == s.bytes)
        readBack.Finish();
      // The zeros after the image's last byte are no part of its digest.
      for (size_t at = want; at < padded; ++at)
        if (data[at] != 0)
          return differs((offset + at) / kSectorBytes, writtenFrom);
      if (std::optional<size_t> index = newlyDiffering())
        return badChunk(*index);
      cardReads.startNext();
    } else {
      cardReads.startNext();
      if (std::optional<size_t> diff =
              FirstDifferingByte(data, expected.data(), padded))
        return differs((offset + *diff) / kSectorBytes, source);
    }
    done += want;
    line.advance(want);
    if (ctx.verifiedBytes)
      *ctx.verifiedBytes += want;
  }
  // Equal chunks so far but lists of different lengths.
  if (written && readBack.chunks().size() != written->chunks().size())
    if (std::optional<size_t> index = FirstDifferingChunk(*written, readBack))
      return badChunk(*index);
  return out;
}

VerifyOutcome VerifyImages(const CardIoContext &ctx, const Plan &plan,
                           ImageFiles &images, const WriteOutcome *written) {
  for (size_t i = 0; i < plan.slots.size(); ++i) {
    const PlannedSlot &s = plan.slots[i];
    const ChunkDigests *digests = nullptr;
    if (written && i < written->digests.size())
      digests = written->digests[i].get();
    // Digests of the whole image only are for reports, not for comparing.
    if (digests && !digests->hasChunks())
      digests = nullptr;
    VerifyOutcome v = VerifySlot(ctx, s, images[static_cast<size_t>(s.slot)],
                                 digests, written != nullptr);
    v.slotIndex = i;
    if (!v.result)
      return v;
  }
  return VerifyOutcome{};
}

} // namespace tavorin
