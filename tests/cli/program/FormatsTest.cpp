// Files as people compress them: zstd with the large windows of --long, the
// formats tavorin does not read and names that promise a format the bytes do
// not hold, and the trailing bytes each compressor's own test accepts. The
// built program on small card images.

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using fixtures::Outcome;
using fixtures::RunTavorin;

constexpr uint32_t kCardSectors = 20000;
constexpr uint32_t kRootFsFirst = 100;

void sh(const std::string &command) {
  ASSERT_EQ(
      std::system(
          ("/bin/bash -c " + fixtures::Quote("set -e; " + command)).c_str()),
      0)
      << command;
}

bool cardIsBlank(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  off_t data = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  return data < 0;
}

// One zstd frame that states its content size and holds `data` in one raw
// block, with the window its header asks for: 2^windowLog bytes. It is what
// `zstd --long` makes of a file larger than the window, in a few bytes.
std::vector<uint8_t> zstdFrame(unsigned windowLog,
                               const std::vector<uint8_t> &data) {
  std::vector<uint8_t> f = {0x28, 0xb5, 0x2f, 0xfd};
  f.push_back(0x80); // a 4-byte content size, not single-segment, no checksum
  f.push_back(static_cast<uint8_t>((windowLog - 10) << 3));
  uint32_t size = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i)
    f.push_back(static_cast<uint8_t>(size >> (8 * i)));
  uint32_t block = size << 3 | 1; // the last block, raw
  for (int i = 0; i < 3; ++i)
    f.push_back(static_cast<uint8_t>(block >> (8 * i)));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

class Formats : public ::testing::Test {
protected:
  void SetUp() override {
    card_ = dir_ / "card.img";
    fixtures::MakeCard(card_, kCardSectors);
    image_ = fixtures::ImageBytes('r', 300000);
    fixtures::WriteFile(dir_ / "rootfs.img", image_);
  }

  Outcome run(std::vector<std::string> args) { return RunTavorin(dir_, args); }
  Outcome fuse(const std::string &file) {
    return run({"fuse", "--yes", "--card", card_, "--rootfs", file,
                "--rootfs-sector", std::to_string(kRootFsFirst)});
  }
  Outcome plan(const std::string &file) {
    return run({"plan", "--card", card_, "--rootfs", file, "--rootfs-sector",
                std::to_string(kRootFsFirst)});
  }
  bool cardHoldsImage() {
    return fixtures::ReadBytes(card_, uint64_t{kRootFsFirst} * 512,
                               image_.size()) == image_;
  }

  fixtures::TempDir dir_;
  std::string card_;
  std::vector<uint8_t> image_;
};

TEST_F(Formats, ZstdWindowsUpTo2GiBAreReadAndPlanAgreesWithFuse) {
  sh("cd " + fixtures::Quote(dir_.path()) +
     " && zstd -q --long=28 -c < rootfs.img > long28-unsized.zst"
     " && zstd -q --long=31 -c < rootfs.img > long31-unsized.zst");
  fixtures::WriteFile(dir_ / "long28.zst", zstdFrame(28, image_));
  fixtures::WriteFile(dir_ / "long31.zst", zstdFrame(31, image_));
  fixtures::WriteFile(dir_ / "window4g.zst", zstdFrame(32, image_));
  struct Case {
    const char *file;
    bool accepted;
  } cases[] = {
      {"long28-unsized.zst", true}, // counted: decoded while measuring
      {"long31-unsized.zst", true},
      {"long28.zst", true}, // stated: decoded only while writing
      {"long31.zst", true},
      {"window4g.zst", false}, // more than the format allows on 64 bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    fixtures::MakeCard(card_, kCardSectors);
    Outcome p = plan(c.file);
    Outcome f = fuse(c.file);
    if (c.accepted) {
      EXPECT_EQ(p.exit, 0) << p.err;
      EXPECT_EQ(f.exit, 0) << f.err;
      EXPECT_TRUE(cardHoldsImage());
    } else {
      EXPECT_EQ(p.exit, 2) << p.err;
      EXPECT_EQ(f.exit, 2) << f.err;
      EXPECT_EQ(p.err, f.err) << "plan and fuse give different reasons";
      EXPECT_NE(f.err.find("window"), std::string::npos) << f.err;
      EXPECT_TRUE(cardIsBlank(card_));
    }
  }
}

// A format that is not read is never written as if it were the image:
// the board would not boot from it, and a verify would still say "equal".
TEST_F(Formats, CompressedFormatsNotReadAreRefusedNotWrittenRaw) {
  sh("cd " + fixtures::Quote(dir_.path()) +
     " && lz4 -q -c rootfs.img > rootfs.img.lz4"
     " && lz4 -q -l -c rootfs.img > rootfs.img.legacy"
     " && xz --format=lzma -c rootfs.img > rootfs.img.lzma"
     " && zip -q rootfs.zip rootfs.img");
  struct Case {
    const char *file, *format;
  } cases[] = {
      {"rootfs.img.lz4", "lz4"},
      {"rootfs.img.legacy", "lz4 (legacy)"},
      {"rootfs.img.lzma", "lzma"},
      {"rootfs.zip", "zip"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    for (Outcome r : {plan(c.file), fuse(c.file)}) {
      EXPECT_EQ(r.exit, 2) << r.err;
      EXPECT_EQ(r.err, "tavorin: rootfs (" + std::string(c.file) +
                           "): " + c.format +
                           " data, which tavorin does not read (it reads "
                           "gzip, xz, bzip2 and zstd); decompress it first\n");
    }
    EXPECT_TRUE(cardIsBlank(card_));
  }
}

// What follows the data, and what a name promises, judged as the format's
// own tools judge them; what is written anyway is never written silently.
TEST_F(Formats, OddEndsAndNamesAreToldWhenWritten) {
  sh("cd " + fixtures::Quote(dir_.path()) +
     " && cp rootfs.img plain.img.gz && cp rootfs.img plain.zst"
     " && (gzip -nc rootfs.img; head -c 4096 /dev/zero) > zeros.gz"
     " && (bzip2 -c rootfs.img; printf 'junk!') > junk.bz2");
  struct Case {
    const char *file;
    const char *warning; // empty: none
  } cases[] = {
      {"plain.img.gz", "its name ends in .gz, but it holds no gzip data: it "
                       "is written as it is, a plain image of 300000 bytes"},
      {"plain.zst", "its name ends in .zst, but it holds no zstd data: it is "
                    "written as it is, a plain image of 300000 bytes"},
      {"zeros.gz", ""},
      {"junk.bz2", "5 bytes after its last bzip2 stream are no bzip2 data; "
                   "ignored, as bzip2 itself ignores them"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    fixtures::MakeCard(card_, kCardSectors);
    Outcome r = fuse(c.file);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(cardHoldsImage());
    std::string expected = *c.warning ? "tavorin: warning: rootfs (" +
                                            std::string(c.file) +
                                            "): " + c.warning + "\n"
                                      : "";
    EXPECT_EQ(r.err, expected);
  }
}

// `verify` reads an image for the first time: a corrupt one is told as a
// failed read of the file, not as a read "again".
TEST_F(Formats, VerifyOfACorruptArchiveSaysWhatFailed) {
  sh("cd " + fixtures::Quote(dir_.path()) +
     " && head -c 2000000 /dev/urandom > noise.img && xz -0 -c noise.img > "
     "noise.xz && cp noise.xz bad.xz"
     " && printf '\\x55' | dd of=bad.xz bs=1 seek=14 conv=notrunc "
     "status=none"); // in the block header, whose checksum then fails
  fixtures::MakeCard(card_, kCardSectors);
  ASSERT_EQ(fuse("noise.xz").exit, 0);
  Outcome r = run({"verify", "--card", card_, "--rootfs", "bad.xz",
                   "--rootfs-sector", std::to_string(kRootFsFirst)});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find("reading rootfs (bad.xz) at byte "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("again"), std::string::npos) << r.err;
}

// What is wrong with an image whatever the card names no card, however many
// cards the run has.
TEST_F(Formats, ImageOnlyErrorsNameNoCard) {
  fixtures::WriteFile(dir_ / "empty", {});
  fixtures::MakeCard(dir_ / "b.img", kCardSectors);
  struct Case {
    std::vector<std::string> slot;
    const char *message;
  } cases[] = {
      {{"--kernel", "empty"}, "tavorin: kernel (empty): the file is empty\n"},
      {{"--rootfs", "rootfs.img", "--rootfs-sector", "12x"},
       "tavorin: rootfs: --rootfs-sector '12x' is not a whole sector number "
       "(digits only, no sign)\n"},
  };
  for (const Case &c : cases)
    for (bool two : {false, true}) {
      std::vector<std::string> args = {"plan", "--card", card_};
      if (two) {
        args.push_back("--card");
        args.push_back(dir_ / "b.img");
      }
      args.insert(args.end(), c.slot.begin(), c.slot.end());
      Outcome r = run(args);
      EXPECT_EQ(r.exit, 2);
      EXPECT_EQ(r.err, c.message);
    }
}

} // namespace
