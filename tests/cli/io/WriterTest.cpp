// The write and verify paths on card image files: chunk boundaries, partial
// last sectors, and every failure reported with what was written. Faults are
// injected through the system-call table.

#include "io/Verifier.h"
#include "io/Writer.h"
#include "support/Syscalls.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace tavorin;
using layout::Slot;

namespace {

// Switches of the simulated system calls, reset by every test.
struct Faults {
  int pwriteCallsBeforeFailure = -1; // -1: never fail
  int pwriteError = EIO;
  bool fdatasyncFails = false;
  size_t pwriteMaxBytes = 0; // 0: whole writes; otherwise short writes
} gFaults;

ssize_t faultyPwrite(int fd, const void *buf, size_t count, off_t offset) {
  if (gFaults.pwriteCallsBeforeFailure == 0) {
    errno = gFaults.pwriteError;
    return -1;
  }
  if (gFaults.pwriteCallsBeforeFailure > 0)
    --gFaults.pwriteCallsBeforeFailure;
  if (gFaults.pwriteMaxBytes != 0 && count > gFaults.pwriteMaxBytes)
    count = gFaults.pwriteMaxBytes;
  return ::pwrite(fd, buf, count, offset);
}

int faultyFdatasync(int fd) {
  if (gFaults.fdatasyncFails) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}

class Writer : public ::testing::Test {
protected:
  void SetUp() override {
    gFaults = Faults{};
    card_ = dir_ / "card.img";
    fixtures::MakeCard(card_, kCardSectors);
  }

  // Plans, opens and hands back everything a write needs.
  void prepare(std::vector<std::pair<Slot, uint64_t>> images,
               std::vector<std::string> sectors = {}) {
    std::vector<SlotRequest> requests;
    size_t typed = 0;
    for (auto [slot, length] : images) {
      std::string file = dir_ / layout::SlotName(slot);
      fixtures::WriteFile(
          file, fixtures::ImageBytes(layout::SlotName(slot)[0], length));
      SlotRequest r;
      r.slot = slot;
      r.file = file;
      r.bytes = length;
      if (layout::IsTypedSlot(slot)) {
        r.sectorText = sectors.at(typed++);
        r.sectorGiven = true;
      }
      requests.push_back(r);
      UniqueFd fd(::open(file.c_str(), O_RDONLY));
      images_[static_cast<size_t>(slot)].fd = std::move(fd);
    }
    Expected<Plan> plan = BuildPlan(kCardSectors, requests);
    ASSERT_TRUE(plan) << plan.error();
    plan_ = *plan;
    cardFd_ = UniqueFd(::open(card_.c_str(), O_RDWR));
    ctx_.cardFd = cardFd_.get();
    ctx_.cardPath = card_;
    // The faults count write calls: one write in flight at a time keeps
    // "the third write" the same chunk every run. Several in flight are
    // covered by the pipeline's own tests.
    ctx_.tuning.writersPerCard = 1;
    // Small chunks, so that a few KiB cross several chunk boundaries.
    ctx_.tuning.chunkBytes = 4096;
    ctx_.tuning.syncEveryBytes = 8192;
  }

  void expectWrittenExactly() {
    for (const PlannedSlot &s : plan_.slots) {
      SCOPED_TRACE(layout::SlotName(s.slot));
      std::vector<uint8_t> tag = fixtures::ReadSectors(card_, s.sizeTag, 1);
      layout::SizeTag expectedTag = layout::MakeSizeTag(s.bytes);
      EXPECT_TRUE(std::equal(tag.begin(), tag.end(), expectedTag.begin()));
      std::vector<uint8_t> data =
          fixtures::ReadSectors(card_, s.first, s.sectors());
      std::vector<uint8_t> expected =
          fixtures::ImageBytes(layout::SlotName(s.slot)[0], s.bytes);
      expected.resize(uint64_t{s.sectors()} * 512, 0);
      EXPECT_TRUE(data == expected);
      // Neighbours untouched.
      EXPECT_EQ(fixtures::ReadSectors(card_, s.sizeTag - 1, 1),
                std::vector<uint8_t>(512, 0));
      EXPECT_EQ(fixtures::ReadSectors(card_, s.last + 1, 1),
                std::vector<uint8_t>(512, 0));
    }
  }

  static constexpr uint32_t kCardSectors = 20000;
  fixtures::TempDir dir_;
  ScopedSyscall<decltype(Syscalls::pwrite)> pwrite_{sys().pwrite, faultyPwrite};
  ScopedSyscall<decltype(Syscalls::fdatasync)> fdatasync_{sys().fdatasync,
                                                          faultyFdatasync};
  std::string card_;
  ImageFiles images_;
  Plan plan_;
  UniqueFd cardFd_;
  CardIoContext ctx_;
};

TEST_F(Writer, StreamsAcrossChunksAndPadsTheLastSector) {
  struct Case {
    const char *name;
    size_t chunk;
    bool direct;
    bool readAhead;
  } cases[] = {{"buffered, small chunks", 4096, false, true},
               {"direct, small chunks", 4096, true, true},
               {"buffered, chunk larger than any image", 1 << 20, false, true},
               // The sequential path, one buffer reused for every chunk.
               {"buffered, no read-ahead", 4096, false, false},
               {"direct, no read-ahead", 4096, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Lengths on, just under and just over chunk and sector boundaries.
    prepare({{Slot::BootLoader, 8193},
             {Slot::Kernel, 4096},
             {Slot::RootFs, 12287},
             {Slot::NandBootLoader, 1}},
            {"100", "200"});
    ctx_.tuning.chunkBytes = c.chunk;
    ctx_.tuning.directWrites = c.direct;
    ctx_.tuning.readAhead = c.readAhead;
    WriteOutcome out = WriteImages(ctx_, plan_, images_);
    ASSERT_TRUE(out.result) << out.result.error();
    expectWrittenExactly();
    VerifyOutcome v = VerifyImages(ctx_, plan_, images_);
    EXPECT_TRUE(v.result) << v.result.error();
  }
}

TEST_F(Writer, ShortWritesAreContinued) {
  prepare({{Slot::RootFs, 10000}}, {"300"});
  gFaults.pwriteMaxBytes = 1000;
  WriteOutcome out = WriteImages(ctx_, plan_, images_);
  ASSERT_TRUE(out.result) << out.result.error();
  expectWrittenExactly();
}

TEST_F(Writer, FailuresSayWhatWasWritten) {
  struct Case {
    const char *name;
    int pwritesBefore;
    bool syncFails;
    std::vector<const char *> mustSay;
  } cases[] = {
      {"first size tag",
       0,
       false,
       {"size tag of boot-loader", "at sector", "nothing was written"}},
      {"boot loader's first data chunk",
       1,
       false,
       {"writing boot-loader", "at sector ", "boot-loader: size tag",
        "0 of 3 sectors"}},
      // The boot loader's tag and data (one chunk), the kernel's tag and two
      // of its three chunks of 8, 8 and 4 sectors.
      {"kernel's third chunk",
       2 + 1 + 2,
       false,
       {"writing kernel", "boot-loader (size tag", "kernel: size tag",
        "16 of 20 sectors"}},
      {"final sync", -1, true, {"syncing", "may not be on the card"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    prepare({{Slot::BootLoader, 1500}, {Slot::Kernel, 10000}});
    ctx_.tuning.chunkBytes = 4096;
    // Buffered: a failed write changed nothing (direct writes are below).
    ctx_.tuning.directWrites = false;
    gFaults.pwriteCallsBeforeFailure = c.pwritesBefore;
    gFaults.fdatasyncFails = c.syncFails;
    WriteOutcome out = WriteImages(ctx_, plan_, images_);
    ASSERT_FALSE(out.result);
    std::string text = out.result.error() + "; " + DescribeWritten(plan_, out);
    for (const char *word : c.mustSay)
      EXPECT_NE(text.find(word), std::string::npos) << text;
  }
}

TEST_F(Writer, StopsWhenAskedAndSaysWhere) {
  prepare({{Slot::RootFs, 20000}}, {"300"});
  volatile std::sig_atomic_t stop = 1;
  ctx_.stop = &stop;
  WriteOutcome out = WriteImages(ctx_, plan_, images_);
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().find("interrupted"), std::string::npos)
      << out.result.error();
  // Stopped before its first chunk, so not even the size tag went down.
  EXPECT_EQ(DescribeWritten(plan_, out), "nothing was written");
  EXPECT_FALSE(WroteAnything(out));
}

TEST_F(Writer, AnImageThatShrinksIsAFailureNotShortData) {
  prepare({{Slot::RootFs, 20000}}, {"300"});
  ASSERT_EQ(::truncate((dir_ / "rootfs").c_str(), 5000), 0);
  WriteOutcome out = WriteImages(ctx_, plan_, images_);
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().find("became shorter"), std::string::npos)
      << out.result.error();
}

TEST_F(Writer, VerifyNamesTheFirstBadSector) {
  struct Case {
    const char *name;
    uint64_t sector; // relative to rootfs's first sector; -1: its size tag
    int64_t badAt;
  } cases[] = {{"size tag", 0, -1},
               {"first data sector", 0, 0},
               {"sector in a later chunk", 0, 13},
               {"padding after the image's end", 0, 19}};
  for (bool readAhead : {true, false})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (readAhead ? ", read-ahead" : ", no read-ahead"));
      SetUp();
      prepare({{Slot::BootLoader, 700}, {Slot::RootFs, 9800}}, {"300"});
      ctx_.tuning.readAhead = readAhead;
      WriteOutcome out = WriteImages(ctx_, plan_, images_);
      ASSERT_TRUE(out.result) << out.result.error();
      const PlannedSlot &rootfs = plan_.slots[1];
      uint64_t bad = c.badAt < 0
                         ? rootfs.sizeTag
                         : rootfs.first + static_cast<uint64_t>(c.badAt);
      // The last byte of the sector, so the comparison must look at all of it.
      uint8_t flipped = static_cast<uint8_t>(
          fixtures::ReadBytes(card_, bad * 512 + 511, 1)[0] ^ 0x40);
      ASSERT_EQ(::pwrite(cardFd_.get(), &flipped, 1,
                         static_cast<off_t>(bad * 512 + 511)),
                1);
      ::fdatasync(cardFd_.get());
      VerifyOutcome v = VerifyImages(ctx_, plan_, images_);
      ASSERT_FALSE(v.result);
      ASSERT_TRUE(v.badSector);
      EXPECT_EQ(*v.badSector, bad) << v.result.error();
      EXPECT_NE(v.result.error().find("sector " + std::to_string(bad)),
                std::string::npos)
          << v.result.error();
      EXPECT_NE(v.result.error().find("rootfs"), std::string::npos)
          << v.result.error();
    }
}

// Reads that fail in the read-ahead thread must come back as the same
// failures, naming the file, as on the sequential path.
TEST_F(Writer, ImageReadFailuresSurviveTheReadAheadThread) {
  for (bool readAhead : {true, false}) {
    SCOPED_TRACE(readAhead ? "read-ahead" : "no read-ahead");
    SetUp();
    prepare({{Slot::RootFs, 20000}}, {"300"});
    ctx_.tuning.readAhead = readAhead;
    // A directory in place of the image: every read fails with EISDIR.
    images_[static_cast<size_t>(Slot::RootFs)].fd =
        UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY));
    WriteOutcome out = WriteImages(ctx_, plan_, images_);
    ASSERT_FALSE(out.result);
    EXPECT_NE(out.result.error().find("reading rootfs"), std::string::npos)
        << out.result.error();
    EXPECT_NE(out.result.error().find(std::strerror(EISDIR)), std::string::npos)
        << out.result.error();
    // The first chunk never came, so no size tag may claim the image.
    EXPECT_FALSE(WroteAnything(out));
    EXPECT_EQ(fixtures::ReadSectors(card_, plan_.slots[0].sizeTag, 1),
              std::vector<uint8_t>(512, 0));
  }
}

// A direct write that fails may have changed any of its sectors before the
// device gave up; the report must not claim they are untouched.
TEST_F(Writer, AFailedDirectWriteNamesTheSectorsItMayHaveChanged) {
  struct Case {
    const char *name;
    int pwritesBefore;
    int error;
    bool direct;
    bool possibly; // the failed chunk (or tag) is reported as maybe written
  } cases[] = {
      {"direct, data chunk", 3, EIO, true, true},
      {"direct, size tag", 0, EIO, true, true},
      {"direct, file-size limit (checked before writing)", 3, EFBIG, true,
       false},
      {"buffered, data chunk", 3, EIO, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    prepare({{Slot::RootFs, 20000}}, {"300"});
    ctx_.tuning.directWrites = c.direct;
    gFaults.pwriteCallsBeforeFailure = c.pwritesBefore;
    gFaults.pwriteError = c.error;
    WriteOutcome out = WriteImages(ctx_, plan_, images_);
    ASSERT_FALSE(out.result);
    std::string text = DescribeWritten(plan_, out);
    if (c.pwritesBefore == 0) {
      EXPECT_EQ(text.find("size tag (sector 299) may have been written") !=
                    std::string::npos,
                c.possibly)
          << text;
      EXPECT_EQ(WroteAnything(out), c.possibly);
      continue;
    }
    // Tag, then chunks of 8 sectors from 300: the third chunk is 316-323.
    EXPECT_NE(text.find("16 of 40 sectors from 300"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("sectors 316-323 (the failed write) may have been "
                        "written in part") != std::string::npos,
              c.possibly)
        << text;
  }
}

TEST(Tuning, TextVariantsAreAppliedOrRefused) {
  struct Case {
    const char *text;
    const char *refused; // "" when accepted
  } cases[] = {
      {"", ""},
      {"chunk=8M,direct-files=1,direct-devices=0,sync-every=0,prefetch=0,read-"
       "ahead=0",
       ""},
      {"chunk=6000", "chunk=6000"}, // O_DIRECT needs whole 4 KiB blocks
      {"chunk=0", "chunk=0"},
      {"chunk=1G", "chunk=1G"},
      {"chunk=-4K", "chunk=-4K"},
      {"direct-files=yes", "direct-files=yes"},
      {"verify=0", "verify=0"}, // no knob turns the verify reads to the cache
      {"read-ahead", "read-ahead"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    IoTuning t;
    Expected<Ok> applied = ApplyTuningText(t, c.text);
    std::string refused = c.refused;
    EXPECT_EQ(applied ? "" : applied.error(),
              refused.empty()
                  ? ""
                  : "TAVORIN_TUNING: cannot use \"" + refused + "\"");
  }
  IoTuning t;
  ASSERT_TRUE(ApplyTuningText(t, "chunk=8M,direct-files=1,direct-devices=0,"
                                 "sync-every=128K,prefetch=0,read-ahead=0"));
  EXPECT_EQ(t.chunkBytes, 8u << 20);
  EXPECT_TRUE(t.directWritesToFiles);
  EXPECT_FALSE(t.directWritesToDevices);
  EXPECT_EQ(t.syncEveryBytes, 128u << 10);
  EXPECT_FALSE(t.prefetchNextChunk);
  EXPECT_FALSE(t.readAhead);
  EXPECT_TRUE(t.directVerify);
}

} // namespace

namespace {

// SHA-256 is the costliest step after decompressing: each image is hashed
// at most once per pass that uses it, and not at all when nothing does.
TEST_F(Writer, HashesOnlyWhatARunUses) {
  struct Case {
    const char *name;
    bool gzip;
    DigestChoice choice;
    uint64_t writeHashes, verifyHashes; // times the image's bytes
  } cases[] = {
      {"plain, verify", false, {true, false}, 0, 0},
      {"plain, verify, report", false, {true, true}, 1, 0},
      {"gzip, no verify", true, {false, false}, 0, 0},
      {"gzip, verify", true, {true, false}, 1, 1},
      {"gzip, verify, report", true, {true, true}, 2, 1},
  };
  const uint64_t bytes = 300000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    prepare({{Slot::RootFs, bytes}}, {"300"});
    ImageFile &image = images_[static_cast<size_t>(Slot::RootFs)];
    if (c.gzip) {
      std::string file = dir_ / "rootfs";
      ASSERT_EQ(std::system(("gzip -nf '" + file + "'").c_str()), 0);
      image.fd = UniqueFd(::open((file + ".gz").c_str(), O_RDONLY));
      image.format = ImageFormat::Gzip;
    }
    uint64_t before = Sha256Stream::BytesHashed();
    std::vector<WriteOutcome> out =
        WriteCards({CardWrite{ctx_, &plan_}}, images_, {}, c.choice);
    ASSERT_TRUE(out[0].result) << out[0].result.error();
    uint64_t written = Sha256Stream::BytesHashed() - before;
    EXPECT_EQ(written, c.writeHashes * bytes);
    if (c.choice.whole) {
      ASSERT_TRUE(out[0].digests[0]);
      Sha256Stream sha;
      std::vector<uint8_t> expected = fixtures::ImageBytes('r', bytes);
      sha.Update(expected.data(), expected.size());
      EXPECT_EQ(out[0].digests[0]->whole(), sha.Finish());
    }
    before = Sha256Stream::BytesHashed();
    VerifyOutcome v = VerifyImages(ctx_, plan_, images_, &out[0]);
    EXPECT_TRUE(v.result) << v.result.error();
    EXPECT_EQ(Sha256Stream::BytesHashed() - before, c.verifyHashes * bytes);
  }
}

} // namespace
