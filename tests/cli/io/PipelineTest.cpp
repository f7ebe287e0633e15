// The pipeline that reads the images once and writes them to several cards:
// what lands on each card file, a card that fails mid-way while the others
// finish, a slow card held to the buffers, a source that fails, the stop
// flag, and the threads and buffers a run costs. Faults and slowness are
// injected through the system-call table, per card descriptor.

#include "io/Pipeline.h"
#include "support/Syscalls.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace tavorin;

namespace {

constexpr size_t kChunk = 8192; // small chunks: many of them in small files
constexpr uint64_t kCardSectors = 4096;

// Per card descriptor: which write call fails, and which card is slow.
struct CardFaults {
  int failAtCall = -1; // 0-based index of the pwrite that fails; -1: none
  int error = EIO;
  bool slow = false;
  std::atomic<int> calls{0};
};
std::mutex gFaultsMutex;
std::map<int, CardFaults *> gFaults;
// While a slow card writes, how far the fastest card ran ahead of it.
const Pipeline *gPipeline = nullptr;
size_t gSlowSink = 0;
std::atomic<uint64_t> gMaxLead{0};

ssize_t faultyPwrite(int fd, const void *buf, size_t count, off_t offset) {
  CardFaults *f = nullptr;
  {
    std::lock_guard<std::mutex> lock(gFaultsMutex);
    auto it = gFaults.find(fd);
    if (it != gFaults.end())
      f = it->second;
  }
  if (f != nullptr) {
    int call = f->calls++;
    if (call == f->failAtCall) {
      errno = f->error;
      return -1;
    }
    if (f->slow && gPipeline != nullptr) {
      // Only to let the others run ahead if they can; what is checked is a
      // count, not a time.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      uint64_t slow = gPipeline->BytesWritten(gSlowSink);
      for (size_t i = 0; i < 3; ++i) {
        uint64_t other = gPipeline->BytesWritten(i);
        uint64_t lead = other > slow ? other - slow : 0;
        uint64_t seen = gMaxLead.load();
        while (lead > seen && !gMaxLead.compare_exchange_weak(seen, lead)) {
        }
      }
    }
  }
  return ::pwrite(fd, buf, count, offset);
}

// Write-back as the kernel fails it: the write itself returns, the
// write-back of the page at `byte` fails later, and the failure is
// reported once, to the first wait or sync on the file that asks, whatever
// range it waits for. With `atStart` the call that starts that page's
// write-back reports it itself.
struct WriteBackFault {
  uint64_t byte = UINT64_MAX;
  bool atStart = false;
  int error = EIO;
  bool failed = false, reported = false;
};
std::map<int, WriteBackFault *> gWriteBack;

WriteBackFault *writeBackFaultOf(int fd) {
  std::lock_guard<std::mutex> lock(gFaultsMutex);
  auto it = gWriteBack.find(fd);
  return it == gWriteBack.end() ? nullptr : it->second;
}

int faultySyncFileRange(int fd, off_t offset, off_t count, unsigned int flags) {
  if (WriteBackFault *f = writeBackFaultOf(fd)) {
    std::lock_guard<std::mutex> lock(gFaultsMutex);
    bool covers = static_cast<uint64_t>(offset) <= f->byte &&
                  f->byte < static_cast<uint64_t>(offset + count);
    if (covers && (flags & SYNC_FILE_RANGE_WRITE) != 0) {
      f->failed = true;
      if (f->atStart && !f->reported) {
        f->reported = true;
        errno = f->error;
        return -1;
      }
    }
    if (f->failed && !f->reported && (flags & SYNC_FILE_RANGE_WAIT_AFTER)) {
      f->reported = true;
      errno = f->error;
      return -1;
    }
  }
  return ::sync_file_range(fd, offset, count, flags);
}

int faultySync(int fd) {
  if (WriteBackFault *f = writeBackFaultOf(fd)) {
    std::lock_guard<std::mutex> lock(gFaultsMutex);
    // What was never started is written back by the sync itself.
    if (!f->reported && f->byte != UINT64_MAX) {
      f->reported = true;
      errno = f->error;
      return -1;
    }
  }
  return ::fdatasync(fd);
}

struct Image {
  std::string label;
  uint64_t tag, first;
  std::vector<uint8_t> bytes;
};

class PipelineRun : public ::testing::Test {
protected:
  void SetUp() override {
    gFaults.clear();
    gPipeline = nullptr;
    gMaxLead = 0;
  }
  void TearDown() override {
    for (int fd : fds_)
      ::close(fd);
    gFaults.clear();
    gPipeline = nullptr;
  }

  // Card files, each with its own fault switches.
  void makeCards(size_t n) {
    faults_ = std::vector<CardFaults>(n);
    for (size_t i = 0; i < n; ++i) {
      std::string path = dir_ / ("card" + std::to_string(i) + ".img");
      fixtures::MakeCard(path, kCardSectors);
      paths_.push_back(path);
      int fd = ::open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      fds_.push_back(fd);
      gFaults[fd] = &faults_[i];
    }
  }

  // Two images, the second ending in a partial sector and a partial chunk.
  void makeImages(uint64_t rootBytes = 5 * kChunk + 700) {
    images_.push_back({"boot-loader (boot.bin)", 3000, 3001,
                       fixtures::ImageBytes('B', 2 * kChunk)});
    images_.push_back({"rootfs (rootfs.img)", 100, 101,
                       fixtures::ImageBytes('R', rootBytes)});
  }

  // Sources that hand out each image in uneven pieces, as a decompressor
  // does; `failAt` makes the source of image 1 fail at that byte.
  std::vector<PipelineImage> pipelineImages(uint64_t failAt = UINT64_MAX) {
    std::vector<PipelineImage> out;
    for (size_t i = 0; i < images_.size(); ++i) {
      const std::vector<uint8_t> *bytes = &images_[i].bytes;
      auto at = std::make_shared<uint64_t>(0);
      uint64_t fail = i == 1 ? failAt : UINT64_MAX;
      ChunkSource source = [bytes, at, fail](uint8_t *into,
                                             size_t cap) -> Expected<size_t> {
        if (*at >= fail)
          return Problem{"corrupt input"};
        size_t n = static_cast<size_t>(
            std::min<uint64_t>({cap, 3000, bytes->size() - *at, fail - *at}));
        std::memcpy(into, bytes->data() + *at, n);
        *at += n;
        return n;
      };
      out.push_back({images_[i].label, images_[i].tag, images_[i].first,
                     bytes->size(), source});
    }
    return out;
  }

  std::vector<PipelineSink> sinks() {
    std::vector<PipelineSink> out;
    for (size_t i = 0; i < fds_.size(); ++i)
      out.push_back({"card" + std::to_string(i), fds_[i], false, {}, {}});
    return out;
  }

  // The card holds every image behind its size tag, padded with zeros.
  void expectWhole(size_t card) {
    for (const Image &im : images_) {
      uint64_t sectors = (im.bytes.size() + 511) / 512;
      auto tag = fixtures::ReadSectors(paths_[card], im.tag, 1);
      auto want = layout::MakeSizeTag(static_cast<uint32_t>(im.bytes.size()));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), tag.begin()))
          << "size tag of " << im.label << " on card " << card;
      auto got = fixtures::ReadSectors(paths_[card], im.first, sectors);
      std::vector<uint8_t> padded = im.bytes;
      padded.resize(sectors * 512, 0);
      EXPECT_TRUE(got == padded) << im.label << " on card " << card;
    }
  }

  fixtures::TempDir dir_;
  ScopedSyscall<decltype(Syscalls::pwrite)> pwrite_{sys().pwrite, faultyPwrite};
  std::vector<std::string> paths_;
  std::vector<int> fds_;
  std::vector<CardFaults> faults_;
  std::vector<Image> images_;
};

TEST_F(PipelineRun, EveryCardHoldsEveryImageWhateverTheWritersAndBuffers) {
  struct Case {
    size_t cards;
    unsigned writers;
    size_t buffers; // 0: the default
  } cases[] = {{1, 1, 0}, {1, 2, 0}, {1, 4, 0},
               {3, 1, 1}, {3, 2, 0}, {4, 3, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.cards) + " cards, " +
                 std::to_string(c.writers) + " writers, " +
                 std::to_string(c.buffers) + " buffers");
    TearDown();
    paths_.clear();
    fds_.clear();
    images_.clear();
    makeCards(c.cards);
    makeImages();
    PipelineOptions o;
    o.chunkBytes = kChunk;
    o.writersPerSink = c.writers;
    o.buffers = c.buffers;
    // The producer sees every byte once, in order, whatever the cards.
    std::vector<std::vector<uint8_t>> seen(images_.size());
    o.onChunk = [&](size_t image, uint64_t offset, const uint8_t *data,
                    size_t bytes) {
      EXPECT_EQ(offset, seen[image].size());
      seen[image].insert(seen[image].end(), data, data + bytes);
    };
    Pipeline p(o, pipelineImages(), sinks());
    PipelineResult r = p.Run();
    ASSERT_TRUE(r.allOk());
    for (size_t i = 0; i < c.cards; ++i) {
      EXPECT_TRUE(r.sinks[i].result);
      EXPECT_EQ(p.BytesWritten(i), p.TotalBytes());
      expectWhole(i);
    }
    for (size_t i = 0; i < images_.size(); ++i)
      EXPECT_TRUE(seen[i] == images_[i].bytes);
    // One reader and the writers for the whole run: no thread per chunk.
    EXPECT_EQ(p.ThreadsStarted(), 1 + c.cards * c.writers);
    EXPECT_EQ(p.BuffersAllocated(),
              c.buffers ? c.buffers : DefaultBufferCount(c.cards, c.writers));
  }
}

TEST_F(PipelineRun, ACardThatFailsIsDroppedAndTheOthersFinish) {
  // Call 0 is the rootfs's size tag, 1.. its chunks: the third chunk fails.
  makeCards(3);
  makeImages();
  faults_[1].failAtCall = 3;
  PipelineOptions o;
  o.chunkBytes = kChunk;
  o.writersPerSink = 1;
  std::swap(images_[0], images_[1]); // rootfs first, as in a run
  Pipeline p(o, pipelineImages(), sinks());
  PipelineResult r = p.Run();
  EXPECT_FALSE(r.allOk());
  EXPECT_TRUE(r.readError.empty());
  EXPECT_TRUE(r.sinks[0].result);
  EXPECT_TRUE(r.sinks[2].result);
  expectWhole(0);
  expectWhole(2);
  const WriteOutcome &bad = r.sinks[1];
  EXPECT_FALSE(bad.result);
  EXPECT_TRUE(p.SinkFailed(1));
  EXPECT_EQ(bad.result.error(),
            "writing rootfs (rootfs.img) at sector 133 on card1 "
            "failed: Input/output error");
  EXPECT_EQ(bad.slots[0].sectorsWritten, 32u);
  EXPECT_FALSE(bad.slots[1].tagWritten);
}

TEST_F(PipelineRun, AFailedWriteReportsWhatTheCardHolds) {
  // Chunks of 8192 bytes are 16 sectors. Table: which pwrite fails on the
  // one card, with which error, buffered or direct, and what its outcome
  // says of the rootfs (image 0 here) and the boot loader behind it. A
  // direct write that fails may have changed what it was given; a buffered
  // one, or one refused for its size, changed nothing.
  struct Case {
    int failAtCall;
    int error;
    bool direct;
    std::string message;
    bool rootTag, rootTagMaybe;
    uint64_t rootSectors;
    uint64_t maybeFirst, maybeLast; // 0, 0: nothing in doubt
  } cases[] = {
      {0, EIO, false,
       "writing the size tag of rootfs (rootfs.img) at sector 100 on card0 "
       "failed: Input/output error",
       false, false, 0, 0, 0},
      {0, EIO, true,
       "writing the size tag of rootfs (rootfs.img) at sector 100 on card0 "
       "failed: Input/output error",
       false, true, 0, 0, 0},
      {3, ENOSPC, false,
       "writing rootfs (rootfs.img) at sector 133 on card0 failed: No space "
       "left on device",
       true, false, 32, 0, 0},
      {3, EIO, true,
       "writing rootfs (rootfs.img) at sector 133 on card0 failed: "
       "Input/output error",
       true, false, 32, 133, 148},
      {3, EFBIG, true,
       "writing rootfs (rootfs.img) at sector 133 on card0 failed: File too "
       "large",
       true, false, 32, 0, 0},
      {7, EFBIG, false,
       "writing the size tag of boot-loader (boot.bin) at sector 3000 on "
       "card0 failed: File too large",
       true, false, 82, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message + (c.direct ? " (direct)" : " (buffered)"));
    TearDown();
    paths_.clear();
    fds_.clear();
    images_.clear();
    makeCards(1);
    makeImages();
    std::swap(images_[0], images_[1]);
    faults_[0].failAtCall = c.failAtCall;
    faults_[0].error = c.error;
    PipelineOptions o;
    o.chunkBytes = kChunk;
    o.writersPerSink = 1;
    std::vector<PipelineSink> s = sinks();
    s[0].direct = c.direct;
    Pipeline p(o, pipelineImages(), s);
    PipelineResult r = p.Run();
    const WriteOutcome &out = r.sinks[0];
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), c.message);
    EXPECT_EQ(out.slots[0].tagWritten, c.rootTag);
    EXPECT_EQ(out.slots[0].tagPossiblyWritten, c.rootTagMaybe);
    EXPECT_EQ(out.slots[0].sectorsWritten, c.rootSectors);
    EXPECT_EQ(out.slots[0].possiblyWritten, c.maybeFirst != 0);
    if (c.maybeFirst != 0) {
      EXPECT_EQ(out.slots[0].possiblyFirst, c.maybeFirst);
      EXPECT_EQ(out.slots[0].possiblyLast, c.maybeLast);
    }
    EXPECT_FALSE(out.slots[1].tagWritten);
    // The descriptor is handed back as it was given: buffered.
    EXPECT_EQ(::fcntl(fds_[0], F_GETFL) & O_DIRECT, 0);
  }
}

TEST_F(PipelineRun, WithWritesInFlightAFailureStillSaysWhatIsWhole) {
  // Several writes at once finish in any order: what the outcome calls
  // written must be on the card, and the sectors in doubt start right
  // after it.
  for (int failAt : {2, 5, 9}) {
    SCOPED_TRACE("write call " + std::to_string(failAt) + " fails");
    TearDown();
    paths_.clear();
    fds_.clear();
    images_.clear();
    makeCards(1);
    makeImages(20 * kChunk + 300);
    std::swap(images_[0], images_[1]);
    faults_[0].failAtCall = failAt;
    PipelineOptions o;
    o.chunkBytes = kChunk;
    o.writersPerSink = 4;
    std::vector<PipelineSink> s = sinks();
    s[0].direct = true;
    Pipeline p(o, pipelineImages(), s);
    PipelineResult r = p.Run();
    const SlotProgress &root = r.sinks[0].slots[0];
    ASSERT_FALSE(r.sinks[0].result);
    // The size tag goes with the first chunk, which need not be the first
    // write to start: when the tag's write is the one that fails, nothing
    // of the image may be claimed.
    if (!root.tagWritten) {
      EXPECT_EQ(root.sectorsWritten, 0u);
      continue;
    }
    auto got = fixtures::ReadSectors(paths_[0], 101, root.sectorsWritten);
    std::vector<uint8_t> want(images_[0].bytes.begin(),
                              images_[0].bytes.begin() +
                                  static_cast<long>(root.sectorsWritten * 512));
    EXPECT_TRUE(got == want);
    ASSERT_TRUE(root.possiblyWritten);
    EXPECT_EQ(root.possiblyFirst, 101 + root.sectorsWritten);
    EXPECT_GE(root.possiblyLast, root.possiblyFirst);
    EXPECT_LT(root.possiblyLast, 101 + images_[0].bytes.size() / 512 + 1);
  }
}

// A card whose write-back fails, buffered writes having returned: the card
// fails naming the sectors, nothing from the failing page on is called
// written, and the other cards finish whole. The class: the first or a
// later chunk of either image, the start of a write-back or a later wait
// (or the final sync) reporting it, EIO or ENOSPC, one writer or several.
TEST_F(PipelineRun, AFailedWriteBackFailsTheCardAndNamesItsSectors) {
  struct Where {
    const char *name;
    size_t image;   // in run order: 0 rootfs, 1 boot loader
    uint64_t chunk; // within the image
  } wheres[] = {{"rootfs, first chunk", 0, 0},
                {"rootfs, a later chunk", 0, 3},
                {"boot loader, first chunk", 1, 0},
                {"boot loader, last chunk", 1, 1}};
  for (const Where &w : wheres)
    for (bool atStart : {true, false})
      for (int error : {EIO, ENOSPC})
        for (unsigned writers : {1u, 3u}) {
          SCOPED_TRACE(std::string(w.name) +
                       (atStart ? ", at its start" : ", at a later wait") +
                       ", " + std::strerror(error) + ", " +
                       std::to_string(writers) + " writers");
          TearDown();
          paths_.clear();
          fds_.clear();
          images_.clear();
          gWriteBack.clear();
          makeCards(3);
          makeImages();
          std::swap(images_[0], images_[1]);
          const Image &im = images_[w.image];
          const uint64_t failing = im.first + w.chunk * (kChunk / 512);
          WriteBackFault fault;
          fault.byte = failing * 512 + 100;
          fault.atStart = atStart;
          fault.error = error;
          gWriteBack[fds_[1]] = &fault;
          PipelineOptions o;
          o.chunkBytes = kChunk;
          o.writersPerSink = writers;
          o.syncEveryBytes = 2 * kChunk;
          ScopedSyscall<decltype(Syscalls::fdatasync)> sync(sys().fdatasync,
                                                            faultySync);
          ScopedSyscall<decltype(Syscalls::sync_file_range)> range(
              sys().sync_file_range, faultySyncFileRange);
          Pipeline p(o, pipelineImages(), sinks());
          PipelineResult r = p.Run();
          EXPECT_TRUE(r.sinks[0].result);
          EXPECT_TRUE(r.sinks[2].result);
          expectWhole(0);
          expectWhole(2);
          const WriteOutcome &bad = r.sinks[1];
          ASSERT_FALSE(bad.result);
          EXPECT_TRUE(p.SinkFailed(1));
          const std::string message = bad.result.error();
          EXPECT_NE(message.find(std::strerror(error)), std::string::npos)
              << message;
          if (atStart) {
            uint64_t last =
                failing +
                std::min<uint64_t>(kChunk,
                                   im.bytes.size() - w.chunk * kChunk + 511) /
                    512 -
                1;
            EXPECT_EQ(message,
                      "writing back sectors " + std::to_string(failing) + "-" +
                          std::to_string(last) + " (" + im.label +
                          ") on card1 failed: " + std::strerror(error));
          } else {
            EXPECT_TRUE(message.find("writing back sector") == 0 ||
                        message.find("syncing card1 failed: ") == 0)
                << message;
          }
          // The range named is not called written either.
          unsigned long long named = 0;
          if (std::sscanf(message.c_str(), "writing back sector%*[s ]%llu",
                          &named) == 1) {
            for (size_t i = 0; i < images_.size(); ++i) {
              if (images_[i].first <= named &&
                  named <
                      images_[i].first + images_[i].bytes.size() / 512 + 1) {
                EXPECT_LE(images_[i].first + bad.slots[i].sectorsWritten, named)
                    << message;
              }
            }
          }
          // Nothing at or after the failing page is called written: it is
          // either in doubt or not claimed at all. (With several writers a
          // later image's tag can be written back, and stay, before the
          // failing page's write-back starts.)
          for (size_t i = 0; i < images_.size(); ++i) {
            const SlotProgress &sp = bad.slots[i];
            if (i > w.image && writers == 1) {
              EXPECT_FALSE(sp.tagWritten) << images_[i].label;
              continue;
            }
            if (i != w.image || !sp.tagWritten)
              continue;
            EXPECT_LE(images_[i].first + sp.sectorsWritten, failing);
            ASSERT_TRUE(sp.possiblyWritten);
            EXPECT_LE(sp.possiblyFirst, failing);
            EXPECT_GE(sp.possiblyLast, failing);
          }
        }
  gWriteBack.clear();
}

TEST_F(PipelineRun, ASlowCardHoldsTheOthersBackOnlyAsFarAsTheBuffers) {
  makeCards(3);
  makeImages(60 * kChunk);
  faults_[2].slow = true;
  PipelineOptions o;
  o.chunkBytes = kChunk;
  o.writersPerSink = 2;
  Pipeline p(o, pipelineImages(), sinks());
  gPipeline = &p;
  gSlowSink = 2;
  PipelineResult r = p.Run();
  gPipeline = nullptr;
  ASSERT_TRUE(r.allOk());
  for (size_t i = 0; i < 3; ++i)
    expectWhole(i);
  size_t buffers = DefaultBufferCount(3, 2);
  EXPECT_EQ(p.BuffersAllocated(), buffers);
  // A card can be ahead of the slow one by the chunks in the buffers, and
  // the slow one's own writes in flight are among them.
  EXPECT_LE(gMaxLead.load(), buffers * kChunk);
}

TEST_F(PipelineRun, AnUnreadableImageEndsTheRunForEveryCard) {
  struct Case {
    uint64_t failAt;
    std::string message;
    uint64_t rootSectors;
  } cases[] = {
      // The first chunk could not be read: no size tag claims the image.
      {100, "reading rootfs (rootfs.img) at byte 100 failed: corrupt input", 0},
      {2 * kChunk + 5,
       "reading rootfs (rootfs.img) at byte 16389 failed: corrupt input", 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    TearDown();
    paths_.clear();
    fds_.clear();
    images_.clear();
    makeCards(2);
    makeImages();
    // Image 1, the rootfs, is the one whose source fails.
    PipelineOptions o;
    o.chunkBytes = kChunk;
    o.writersPerSink = 1;
    o.buffers = 1; // so that what was written before the failure is exact
    Pipeline p(o, pipelineImages(c.failAt), sinks());
    PipelineResult r = p.Run();
    EXPECT_EQ(r.readError, c.message);
    for (size_t i = 0; i < 2; ++i) {
      const WriteOutcome &out = r.sinks[i];
      EXPECT_FALSE(out.result);
      EXPECT_EQ(out.result.error(), c.message);
      EXPECT_TRUE(out.slots[0].tagWritten); // the boot loader is whole
      EXPECT_EQ(out.slots[1].tagWritten, c.rootSectors > 0);
      EXPECT_EQ(out.slots[1].sectorsWritten, c.rootSectors);
      if (c.rootSectors == 0) {
        EXPECT_EQ(fixtures::ReadSectors(paths_[i], 100, 1),
                  std::vector<uint8_t>(512, 0));
      }
    }
  }
}

TEST_F(PipelineRun, TheStopFlagEndsEveryCardBetweenChunks) {
  makeCards(2);
  makeImages(40 * kChunk);
  static volatile std::sig_atomic_t stop = 0;
  stop = 0;
  PipelineOptions o;
  o.chunkBytes = kChunk;
  o.writersPerSink = 2;
  o.stop = &stop;
  size_t produced = 0;
  o.onChunk = [&](size_t, uint64_t, const uint8_t *, size_t) {
    if (++produced == 5) // as a signal handler on another thread would
      __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
  };
  Pipeline p(o, pipelineImages(), sinks());
  PipelineResult r = p.Run();
  EXPECT_TRUE(r.interrupted);
  EXPECT_FALSE(r.allOk());
  // The producer stops at its next chunk; nothing more than the buffers
  // held is written after the flag.
  EXPECT_EQ(produced, 5u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(r.sinks[i].result);
    EXPECT_EQ(r.sinks[i].result.error().rfind("interrupted while writing ", 0),
              0u)
        << r.sinks[i].result.error();
    EXPECT_LE(p.BytesWritten(i), 5 * kChunk);
  }
}

TEST(PipelineSource, PreadSourceReadsAFileToItsEnd) {
  fixtures::TempDir dir;
  auto bytes = fixtures::ImageBytes('K', 3 * kChunk + 11);
  fixtures::WriteFile(dir / "k.img", bytes);
  int fd = ::open((dir / "k.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ChunkSource source = PreadSource(fd);
  std::vector<uint8_t> got(bytes.size() + 100);
  size_t at = 0;
  for (;;) {
    Expected<size_t> n = source(got.data() + at, 5000);
    ASSERT_TRUE(n);
    if (*n == 0)
      break;
    at += *n;
  }
  got.resize(at);
  EXPECT_TRUE(got == bytes);
  ::close(fd);
}

} // namespace
