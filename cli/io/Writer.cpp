//===- Writer.cpp - Streaming the size tags and images onto the card -----===//

#include "io/Writer.h"

#include "support/AlignedBuffer.h"
#include "support/Syscalls.h"
#include "io/ChunkIo.h"
#include "io/Pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tavorin {

using layout::kSectorBytes;

namespace {

// Which image a card is on, from its bytes written so far: a single card
// shows one progress line per image, as it always has.
class SlotProgressLines {
public:
  SlotProgressLines(Progress *progress, const Plan &plan)
      : progress_(progress), plan_(plan) {}
  ~SlotProgressLines() {
    if (open_)
      progress_->end();
  }

  void update(uint64_t written, bool failed) {
    if (!progress_ || failed)
      return;
    // Image bytes before the current slot.
    while (slot_ < plan_.slots.size()) {
      const PlannedSlot &s = plan_.slots[slot_];
      if (!open_) {
        progress_->begin(std::string("writing ") + layout::SlotName(s.slot),
                         s.bytes);
        open_ = true;
        shown_ = 0;
      }
      uint64_t inSlot = std::min<uint64_t>(written - before_, s.bytes);
      if (inSlot > shown_) {
        progress_->advance(inSlot - shown_);
        shown_ = inSlot;
      }
      if (shown_ < s.bytes)
        break;
      progress_->end();
      open_ = false;
      before_ += s.bytes;
      ++slot_;
    }
  }

private:
  Progress *progress_;
  const Plan &plan_;
  size_t slot_ = 0;
  uint64_t before_ = 0, shown_ = 0;
  bool open_ = false;
};

} // namespace

std::vector<WriteOutcome> WriteCards(const std::vector<CardWrite> &cards,
                                     ImageFiles &images,
                                     const WriteTicker &onTick,
                                     DigestChoice choice) {
  std::vector<WriteOutcome> outcomes(cards.size());
  if (cards.empty())
    return outcomes;
  const Plan &plan = *cards.front().plan;
  const CardIoContext &first = cards.front().ctx;
  for (size_t c = 0; c < cards.size(); ++c) {
    outcomes[c].slots.resize(plan.slots.size());
    outcomes[c].digests.resize(plan.slots.size());
  }
  auto failAll = [&](const std::string &message) {
    for (WriteOutcome &o : outcomes)
      o.result = Problem{message};
    return outcomes;
  };

  // Digests are taken on the reading thread, once for every card: a
  // compressed image's chunks so that no card's verify decompresses it
  // again. A plain image is hashed only for a report: SHA-256 on the
  // reading thread held a fast device to a third of dd's speed, and its
  // verify simply reads the file again.
  std::vector<std::shared_ptr<ChunkDigests>> digests;
  std::vector<std::unique_ptr<ImageReader>> decoders;
  std::vector<PipelineImage> run;
  for (const PlannedSlot &s : plan.slots) {
    ImageFile &image = images[static_cast<size_t>(s.slot)];
    const std::string who = SlotLabel(s.slot, s.file);
    PipelineImage p;
    p.label = who;
    p.sizeTagSector = s.sizeTag;
    p.firstSector = s.first;
    p.bytes = s.bytes;
    const int fd = image.fd.get();
    if (image.format != ImageFormat::Plain) {
      Expected<std::unique_ptr<ImageReader>> opened =
          ImageReader::Open(fd, image.format, s.bytes);
      if (!opened)
        return failAll("reading " + who + " failed: " + opened.error());
      ImageReader *reader = opened->get();
      decoders.push_back(std::move(*opened));
      p.source = [reader](uint8_t *into, size_t capacity) {
        return reader->Read(into, capacity);
      };
      p.sourceSaysWhere = true;
    } else {
      ChunkSource plain = PreadSource(fd);
      if (first.tuning.prefetchNextChunk) {
        // The kernel reads the file's next chunk while this one is handed
        // out, so the reading thread seldom waits for the disk.
        auto at = std::make_shared<uint64_t>(0);
        // Several chunks ahead: the reading thread is only as far ahead as
        // the buffers allow, and a cold file needs its reads in flight
        // longer than one chunk's write takes. The page cache holds them,
        // not this process.
        const uint64_t ahead = 4 * uint64_t{ChunkBytes(first.tuning)};
        plain = [plain, fd, at, ahead](uint8_t *into,
                                       size_t capacity) -> Expected<size_t> {
          Expected<size_t> n = plain(into, capacity);
          if (n) {
            *at += *n;
            sys().posix_fadvise(fd, static_cast<off_t>(*at),
                                static_cast<off_t>(ahead), POSIX_FADV_WILLNEED);
          }
          return n;
        };
      }
      p.source = std::move(plain);
    }
    bool chunks = choice.compressedChunks && image.format != ImageFormat::Plain;
    digests.push_back(chunks || choice.whole
                          ? std::make_shared<ChunkDigests>(kDigestChunkBytes,
                                                           chunks, choice.whole)
                          : nullptr);
    run.push_back(std::move(p));
  }

  std::vector<PipelineSink> sinks;
  for (const CardWrite &card : cards) {
    PipelineSink sink;
    sink.name = card.ctx.cardPath;
    sink.fd = card.ctx.cardFd;
    sink.direct = card.ctx.tuning.directWrites;
    for (const PlannedSlot &s : card.plan->slots) {
      sink.sizeTagSectors.push_back(s.sizeTag);
      sink.firstSectors.push_back(s.first);
    }
    sinks.push_back(std::move(sink));
  }

  PipelineOptions options;
  options.chunkBytes = ChunkBytes(first.tuning);
  options.writersPerSink = first.tuning.writersPerCard;
  options.syncEveryBytes = first.tuning.syncEveryBytes;
  options.stop = first.stop;
  std::vector<uint64_t> lengths;
  for (const PipelineImage &p : run)
    lengths.push_back(p.bytes);
  options.onChunk = [&digests, lengths](size_t image, uint64_t offset,
                                        const uint8_t *data, size_t bytes) {
    if (!digests[image])
      return;
    digests[image]->Update(data, bytes);
    if (offset + bytes == lengths[image])
      digests[image]->Finish();
  };
  // The display needs the pipeline's counters, so the hook is bound once
  // the pipeline exists.
  std::function<void()> tick;
  options.onTick = [&tick] {
    if (tick)
      tick();
  };
  Pipeline pipeline(std::move(options), std::move(run), std::move(sinks));

  SlotProgressLines lines(cards.size() == 1 ? first.progress : nullptr, plan);
  std::vector<uint64_t> written(cards.size());
  std::vector<bool> failed(cards.size());
  tick = [&] {
    for (size_t c = 0; c < cards.size(); ++c) {
      written[c] = pipeline.BytesWritten(c);
      failed[c] = pipeline.SinkFailed(c);
    }
    if (cards.size() == 1)
      lines.update(written[0], failed[0]);
    if (onTick)
      onTick(written, failed);
  };
  // The first line starts with the run, so its speed counts from there.
  if (cards.size() == 1)
    lines.update(0, false);
  PipelineResult result = pipeline.Run();

  const uint64_t total = pipeline.TotalBytes();
  for (size_t c = 0; c < cards.size() && c < result.sinks.size(); ++c) {
    WriteOutcome &o = outcomes[c];
    o.result = result.sinks[c].result;
    o.slots = result.sinks[c].slots;
    if (o.result && pipeline.BytesWritten(c) == total)
      o.digests = digests;
  }
  return outcomes;
}

WriteOutcome WriteImages(const CardIoContext &ctx, const Plan &plan,
                         ImageFiles &images) {
  return WriteCards({CardWrite{ctx, &plan}}, images).front();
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

CardIoContext CardContext(const std::string &path, const OpenedCard &card,
                          const IoTuning &tuning,
                          Progress *progress,
                          const volatile std::sig_atomic_t *stop) {
  CardIoContext ctx;
  ctx.cardFd = card.fd.get();
  ctx.cardPath = PrintablePath(path);
  ctx.tuning = tuning;
  ctx.tuning.directWrites = card.blockDevice ? tuning.directWritesToDevices
                                             : tuning.directWritesToFiles;
  ctx.progress = progress;
  ctx.stop = stop;
  return ctx;
}

} // namespace tavorin
