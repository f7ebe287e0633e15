//===- Verifier.cpp - Reading the card back, from the device -------------===//

#include "cli/Verifier.h"

#include "cli/AlignedBuffer.h"
#include "cli/ChunkDigests.h"
#include "cli/ChunkIo.h"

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
    if (!direct_.on())
      // The sectors were synced before verifying, so the cached copies are
      // clean and can be dropped; the read then comes from the device.
      ::posix_fadvise(ctx_.cardFd, static_cast<off_t>(offset),
                      static_cast<off_t>(count), POSIX_FADV_DONTNEED);
    IoResult got = ReadFully(*ctx_.calls, ctx_.cardFd, data, count,
                             static_cast<off_t>(offset));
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

} // namespace

VerifyOutcome VerifyImages(const CardIoContext &ctx, const Plan &plan,
                           ImageFiles &images) {
  VerifyOutcome out;
  const size_t chunk = ChunkBytes(ctx.tuning);
  const bool ahead = ctx.tuning.readAhead;
  // With read-ahead the card's next chunk lands in one buffer while the
  // other is compared.
  AlignedBuffer card(chunk, kIoAlignment),
      cardNext(ahead ? chunk : 0, kIoAlignment), expected(chunk, kIoAlignment);
  if (!card.valid() || (ahead && !cardNext.valid()) || !expected.valid()) {
    out.result = Problem{"cannot allocate verify buffers"};
    return out;
  }
  CardReadBack reader(ctx);
  const std::string onCard = " on " + ctx.cardPath;

  for (const PlannedSlot &s : plan.slots) {
    ImageFile &image = images[static_cast<size_t>(s.slot)];
    const std::string who = SlotLabel(s.slot, s.file);
    layout::SizeTag tag = layout::MakeSizeTag(s.bytes);
    if (IoResult got = reader.read(card.data(), kSectorBytes,
                                   uint64_t{s.sizeTag} * kSectorBytes);
        !got.ok()) {
      out.result = Problem{"reading back the size tag of " + who +
                           " at sector " + std::to_string(s.sizeTag) + onCard +
                           " failed: " + std::strerror(got.error)};
      return out;
    }
    if (std::memcmp(card.data(), tag.data(), kSectorBytes) != 0) {
      out.badSector = s.sizeTag;
      out.result = Problem{"sector " + std::to_string(s.sizeTag) + onCard +
                           ", the size tag of " + who +
                           ", differs from what was written"};
      return out;
    }

    const uint64_t base = uint64_t{s.first} * kSectorBytes;
    const uint64_t bytes = s.bytes;
    auto readCard = [&reader, base, bytes, chunk](uint8_t *into, uint64_t at) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - at));
      size_t padded = RoundUpToSectors(want);
      return reader.read(into, padded, base + at);
    };
    ChunkStream cardReads(ahead, card.data(), cardNext.data(), bytes, chunk,
                          readCard);

    ProgressLine line(ctx.progress,
                      std::string("verifying ") + layout::SlotName(s.slot),
                      s.bytes);
    uint64_t done = 0;
    while (done < s.bytes) {
      if (ctx.stop && *ctx.stop) {
        out.interrupted = true;
        out.result = Problem{"interrupted while verifying " + who};
        return out;
      }
      size_t want =
          static_cast<size_t>(std::min<uint64_t>(chunk, s.bytes - done));
      size_t padded = RoundUpToSectors(want);
      // The file is read while the card's chunk is on its way.
      IoResult got = ReadFully(*ctx.calls, image.fd.get(), expected.data(),
                               want, static_cast<off_t>(done));
      uint8_t *data = nullptr;
      IoResult fromCard = cardReads.current(data);
      if (!got.ok() || got.bytes != want) {
        out.result = Problem{
            "reading " + who + " again at byte " + std::to_string(done) +
            " failed: " +
            (!got.ok() ? std::strerror(got.error) : "the file became shorter")};
        return out;
      }
      std::memset(expected.data() + want, 0, padded - want);
      uint64_t offset = base + done;
      if (!fromCard.ok()) {
        out.result = Problem{"reading back " + who + " at sector " +
                             std::to_string(offset / kSectorBytes) + onCard +
                             " failed: " + std::strerror(fromCard.error)};
        return out;
      }
      cardReads.startNext();
      if (std::optional<size_t> diff =
              FirstDifferingByte(data, expected.data(), padded)) {
        uint64_t sector = (offset + *diff) / kSectorBytes;
        out.badSector = sector;
        out.result =
            Problem{"sector " + std::to_string(sector) + onCard + " (" + who +
                    ", its sector " + std::to_string(sector - s.first) +
                    ") differs from the file"};
        return out;
      }
      done += want;
      line.advance(want);
    }
  }
  return out;
}

} // namespace tavorin
