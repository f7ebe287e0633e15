// Compressed images: archives made here with the system's compressors, each
// measured and streamed back byte for byte, and each also cut short and
// corrupted - which must never pass as a whole image.

#include "support/AlignedBuffer.h"
#include "support/Fd.h"
#include "image/ImageSource.h"
#include "Fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace tavorin;

namespace {

// Not a whole number of sectors, and spread over several blocks, frames
// and input buffers of every decoder.
constexpr uint64_t kFirstPart = 1'300'001;
constexpr uint64_t kSecondPart = 700'123;

std::vector<uint8_t> wholeImage() {
  std::vector<uint8_t> bytes = fixtures::ImageBytes('R', kFirstPart);
  std::vector<uint8_t> second = fixtures::ImageBytes('S', kSecondPart);
  bytes.insert(bytes.end(), second.begin(), second.end());
  return bytes;
}

struct Archive {
  const char *name;
  // Shell command; $A and $B are the image's two parts, output on stdout.
  const char *command;
  ImageFormat format;
  bool counted;
};

const Archive kArchives[] = {
    {"plain", "cat $A $B", ImageFormat::Plain, false},
    {"gzip", "cat $A $B | gzip -n", ImageFormat::Gzip, true},
    {"gzip_two_members", "gzip -nc $A; gzip -nc $B", ImageFormat::Gzip, true},
    {"xz", "cat $A $B | xz -T1", ImageFormat::Xz, false},
    {"xz_threaded_blocks", "cat $A $B | xz -T2 --block-size=200000",
     ImageFormat::Xz, false},
    {"xz_two_streams", "xz -c $A; xz -c $B", ImageFormat::Xz, false},
    {"bzip2", "cat $A $B | bzip2", ImageFormat::Bzip2, true},
    {"bzip2_two_streams", "bzip2 -c $A; bzip2 -c $B", ImageFormat::Bzip2, true},
    {"zstd_content_size", "cat $A $B > $T; zstd -qc $T", ImageFormat::Zstd,
     false},
    {"zstd_no_content_size", "cat $A $B | zstd -qc --no-content-size",
     ImageFormat::Zstd, true},
    {"zstd_two_frames_one_unsized",
     "zstd -qc $A; zstd -qc --no-content-size $B", ImageFormat::Zstd, true},
    {"zstd_two_sized_frames", "zstd -qc $A; zstd -qc $B", ImageFormat::Zstd,
     false},
    // Skippable frames first and between: how pzstd writes its pieces.
    {"zstd_parallel", "cat $A $B | pzstd -q -p 2 -c", ImageFormat::Zstd, true},
};

class ArchiveTest : public ::testing::TestWithParam<Archive> {
protected:
  // Each archive is made once and shared by the tests of its format.
  static void SetUpTestSuite() { dir_ = new fixtures::TempDir; }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    expected_ = wholeImage();
    if (!std::filesystem::exists(*dir_ / "a")) {
      fixtures::WriteFile(*dir_ / "a", fixtures::ImageBytes('R', kFirstPart));
      fixtures::WriteFile(*dir_ / "b", fixtures::ImageBytes('S', kSecondPart));
    }
    if (std::filesystem::exists(archive()))
      return;
    std::string command = std::string("A='") + (*dir_ / "a") + "' B='" +
                          (*dir_ / "b") + "' T='" + (*dir_ / "t") + "'; (" +
                          GetParam().command + ") > '" + archive() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::string archive() const {
    return *dir_ / (std::string(GetParam().name) + ".archive");
  }
  std::string scratch(const char *what) const {
    return *dir_ / (std::string(GetParam().name) + "." + what);
  }

  UniqueFd open(const std::string &path) const {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // Every byte through the reader, in pieces of `piece` bytes.
  Expected<std::vector<uint8_t>> readAll(int fd, ImageFormat format,
                                         uint64_t length, size_t piece) {
    Expected<std::unique_ptr<ImageReader>> reader =
        ImageReader::Open(fd, format, length);
    if (!reader)
      return reader.problem();
    AlignedBuffer buffer(piece, 4096);
    std::vector<uint8_t> out;
    while (true) {
      Expected<size_t> n = (*reader)->Read(buffer.data(), piece);
      if (!n)
        return n.problem();
      if (*n == 0)
        return out;
      out.insert(out.end(), buffer.data(), buffer.data() + *n);
    }
  }

  // A damaged archive may be refused when measured or when read, but never
  // read through to the end as an image.
  void expectRefused(const std::string &path) {
    UniqueFd fd = open(path);
    Expected<ImageLength> length = MeasureImage(fd.get(), GetParam().format);
    if (!length) {
      EXPECT_FALSE(length.error().empty());
      return;
    }
    EXPECT_FALSE(length->counted)
        << "a counted length decompresses everything and must have failed";
    Expected<std::vector<uint8_t>> bytes =
        readAll(fd.get(), GetParam().format, length->bytes, 65536);
    EXPECT_FALSE(bytes) << "read " << bytes->size() << " bytes as whole";
  }

  static fixtures::TempDir *dir_;
  std::vector<uint8_t> expected_;
};

fixtures::TempDir *ArchiveTest::dir_ = nullptr;

// Damaged archives: compressed formats only, since any bytes are a plain
// image.
class DamagedArchiveTest : public ArchiveTest {};

TEST_P(ArchiveTest, MeasuredExactlyAndStreamedByteForByte) {
  UniqueFd fd = open(archive());
  ASSERT_TRUE(fd.valid());
  Expected<ImageFormat> format = DetectFormat(fd.get());
  ASSERT_TRUE(format) << format.error();
  EXPECT_EQ(*format, GetParam().format);

  Expected<ImageLength> length = MeasureImage(fd.get(), *format);
  ASSERT_TRUE(length) << length.error();
  EXPECT_EQ(length->bytes, expected_.size());
  EXPECT_EQ(length->counted, GetParam().counted);

  // A chunk size of the writer's kind, and an odd one that splits sectors.
  for (size_t piece : {size_t{1} << 18, size_t{4097}}) {
    Expected<std::vector<uint8_t>> bytes =
        readAll(fd.get(), *format, length->bytes, piece);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(*bytes == expected_) << "piece " << piece;
  }
}

TEST_P(ArchiveTest, ALengthOtherThanTheImagesIsAnError) {
  UniqueFd fd = open(archive());
  uint64_t real = expected_.size();
  Expected<std::vector<uint8_t>> shorter =
      readAll(fd.get(), GetParam().format, real - 1, 65536);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "the image holds more than the " +
                                 std::to_string(real - 1) + " bytes measured");
  Expected<std::vector<uint8_t>> longer =
      readAll(fd.get(), GetParam().format, real + 1, 65536);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "the image ends after " + std::to_string(real) +
                                " bytes, but measured " +
                                std::to_string(real + 1));
}

TEST_P(DamagedArchiveTest, CutShortIsRefused) {
  std::vector<uint8_t> bytes =
      fixtures::ReadBytes(archive(), 0, std::filesystem::file_size(archive()));
  // Half of it, and all but the last byte (a trailing checksum or size).
  for (size_t keep : {bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(keep);
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + keep);
    fixtures::WriteFile(scratch("cut"), cut);
    expectRefused(scratch("cut"));
  }
}

TEST_P(DamagedArchiveTest, CorruptedIsRefused) {
  std::vector<uint8_t> bytes =
      fixtures::ReadBytes(archive(), 0, std::filesystem::file_size(archive()));
  // In the data near the start, in the middle, and near the end.
  for (size_t at : {size_t{40}, bytes.size() / 2, bytes.size() - 20}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bad = bytes;
    bad[at] ^= 0x55;
    fixtures::WriteFile(scratch("bad"), bad);
    expectRefused(scratch("bad"));
  }
}

// Refused, except by bzip2, whose own tool ignores such data: the bytes
// ignored are counted, so that the operator can be told.
TEST_P(DamagedArchiveTest, OtherDataAfterTheLastStreamIsRefused) {
  std::vector<uint8_t> bytes =
      fixtures::ReadBytes(archive(), 0, std::filesystem::file_size(archive()));
  bytes.insert(bytes.end(), {'j', 'u', 'n', 'k', '!', '!', '!', '!'});
  fixtures::WriteFile(scratch("trailing"), bytes);
  if (GetParam().format != ImageFormat::Bzip2) {
    expectRefused(scratch("trailing"));
    return;
  }
  UniqueFd fd = open(scratch("trailing"));
  Expected<ImageLength> length = MeasureImage(fd.get(), GetParam().format);
  ASSERT_TRUE(length) << length.error();
  EXPECT_EQ(length->bytes, expected_.size());
  EXPECT_EQ(length->ignoredBytes, 8u);
}

std::string archiveName(const ::testing::TestParamInfo<Archive> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveTest, ::testing::ValuesIn(kArchives),
                         archiveName);
// The first archive is the plain image.
INSTANTIATE_TEST_SUITE_P(Formats, DamagedArchiveTest,
                         ::testing::ValuesIn(std::begin(kArchives) + 1,
                                             std::end(kArchives)),
                         archiveName);

TEST(ImageFormat, ChosenByMagicNotByName) {
  struct Case {
    std::vector<uint8_t> head;
    ImageFormat format;
  };
  const Case cases[] = {
      {{0x1f, 0x8b, 0x08}, ImageFormat::Gzip},
      {{0xfd, '7', 'z', 'X', 'Z', 0x00}, ImageFormat::Xz},
      {{0xfd, '7', 'z', 'X', 'Z', 0x01}, ImageFormat::Plain},
      {{'B', 'Z', 'h', '9'}, ImageFormat::Bzip2},
      {{0x28, 0xb5, 0x2f, 0xfd}, ImageFormat::Zstd},
      {{0x28, 0xb5, 0x2f}, ImageFormat::Plain},      // too short for the magic
      {{0x50, 0x2a, 0x4d, 0x18}, ImageFormat::Zstd}, // a skippable frame
      {{0x5f, 0x2a, 0x4d, 0x18}, ImageFormat::Zstd},
      {{0x60, 0x2a, 0x4d, 0x18}, ImageFormat::Plain},
      {{0x50, 0x2a, 0x4d}, ImageFormat::Plain},
      // Formats not read here stay plain images, lz4's magic being close
      // to zstd's skippable frames.
      {{0x04, 0x22, 0x4d, 0x18}, ImageFormat::Plain},       // lz4
      {{0x5d, 0x00, 0x00, 0x80, 0x00}, ImageFormat::Plain}, // lzma-alone
      {{'P', 'K', 0x03, 0x04}, ImageFormat::Plain},         // zip
      {{0x1f}, ImageFormat::Plain},
      {{}, ImageFormat::Plain},
      {{'B', 'Z', 'x'}, ImageFormat::Plain},
  };
  for (const Case &c : cases)
    EXPECT_EQ(FormatOfMagic(c.head.data(), c.head.size()), c.format)
        << testing::PrintToString(c.head);

  // A file named like an archive that is not one is a plain image.
  fixtures::TempDir dir;
  fixtures::WriteFile(dir / "zImage.gz", fixtures::ImageBytes('K', 1000));
  UniqueFd fd(::open((dir / "zImage.gz").c_str(), O_RDONLY | O_CLOEXEC));
  Expected<ImageFormat> format = DetectFormat(fd.get());
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, ImageFormat::Plain);
}

TEST(ImageReader, StartedAgainReachesAnyOffset) {
  fixtures::TempDir dir;
  std::vector<uint8_t> image = fixtures::ImageBytes('N', 3'000'000);
  fixtures::WriteFile(dir / "img", image);
  ASSERT_EQ(std::system(("xz -T1 -k '" + (dir / "img") + "'").c_str()), 0);
  UniqueFd fd(::open((dir / "img.xz").c_str(), O_RDONLY | O_CLOEXEC));
  Expected<std::unique_ptr<ImageReader>> reader =
      ImageReader::Open(fd.get(), ImageFormat::Xz, image.size());
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->SkipTo(2'500'001));
  std::vector<uint8_t> bytes(1000);
  Expected<size_t> n = (*reader)->Read(bytes.data(), bytes.size());
  ASSERT_TRUE(n) << n.error();
  EXPECT_TRUE(
      std::equal(bytes.begin(), bytes.end(), image.begin() + 2'500'001));
}

} // namespace

namespace {

// What follows the last stream, judged as `gzip -t` and `bzip2 -t` judge
// it: gzip takes zeros (tools and tapes pad with them) and refuses anything
// else; bzip2 ignores anything, which the caller is told as ignored bytes.
TEST(ImageReader, TrailingBytesAreJudgedAsTheFormatsOwnToolDoes) {
  struct Case {
    const char *name, *compress, *tail;
    ImageFormat format;
    bool accepted;
    uint64_t ignored;
  } cases[] = {
      {"gzip_zeros", "gzip -nc", "head -c 512 /dev/zero", ImageFormat::Gzip,
       true, 0},
      {"gzip_one_zero", "gzip -nc", "head -c 1 /dev/zero", ImageFormat::Gzip,
       true, 0},
      {"gzip_garbage", "gzip -nc", "printf garbage", ImageFormat::Gzip, false,
       0},
      {"gzip_zeros_then_garbage", "gzip -nc", "head -c 100 /dev/zero; printf x",
       ImageFormat::Gzip, false, 0},
      {"bzip2_zeros", "bzip2 -c", "head -c 512 /dev/zero", ImageFormat::Bzip2,
       true, 512},
      {"bzip2_garbage", "bzip2 -c", "printf garbage", ImageFormat::Bzip2, true,
       7},
      {"xz_garbage", "xz -c", "printf garbage", ImageFormat::Xz, false, 0},
      {"zstd_garbage", "zstd -qc --no-content-size", "printf garbage",
       ImageFormat::Zstd, false, 0},
  };
  fixtures::TempDir dir;
  std::vector<uint8_t> image = fixtures::ImageBytes('Z', 5000);
  fixtures::WriteFile(dir / "img", image);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir / c.name;
    std::string command = "(" + std::string(c.compress) + " '" + (dir / "img") +
                          "'; " + c.tail + ") > '" + file + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    Expected<ImageLength> length = MeasureImage(fd.get(), c.format);
    if (!c.accepted && !length)
      continue;
    ASSERT_TRUE(length) << length.error();
    if (!c.accepted) {
      // A stated length: the reader finds the data at the end.
      Expected<std::unique_ptr<ImageReader>> reader =
          ImageReader::Open(fd.get(), c.format, length->bytes);
      ASSERT_TRUE(reader);
      std::vector<uint8_t> out(8192);
      EXPECT_FALSE((*reader)->Read(out.data(), out.size()));
      continue;
    }
    EXPECT_EQ(length->bytes, image.size());
    EXPECT_EQ(length->ignoredBytes, c.ignored);
    Expected<std::unique_ptr<ImageReader>> reader =
        ImageReader::Open(fd.get(), c.format, length->bytes);
    ASSERT_TRUE(reader);
    std::vector<uint8_t> out(8192);
    Expected<size_t> n = (*reader)->Read(out.data(), out.size());
    ASSERT_TRUE(n) << n.error();
    out.resize(*n);
    EXPECT_EQ(out, image);
  }
}

} // namespace

namespace {

// A stated length is trusted for the size tag, so a frame whose stated
// content size is wrong must fail while reading, never pass as whole.
// A skippable frame that claims more bytes than the file holds is a file
// cut short, found before anything is written - first or after a frame.
TEST(MeasureImage, ASkippableZstdFramePastTheEndIsCutShort) {
  fixtures::TempDir dir;
  fixtures::WriteFile(dir / "img", fixtures::ImageBytes('Z', 5000));
  ASSERT_EQ(std::system(("zstd -qk '" + (dir / "img") + "'").c_str()), 0);
  std::vector<uint8_t> frame = fixtures::ReadBytes(dir / "img.zst", 0, 100000);
  const std::vector<uint8_t> skippable = {0x50, 0x2a, 0x4d, 0x18, 0x40,
                                          0x42, 0x0f, 0x00, 'a',  'b'};
  struct Case {
    const char *name;
    bool skippableFirst;
  } cases[] = {{"before the frame", true}, {"after the frame", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.skippableFirst ? skippable : frame;
    const std::vector<uint8_t> &rest = c.skippableFirst ? frame : skippable;
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    fixtures::WriteFile(dir / "cut.zst", bytes);
    UniqueFd fd(::open((dir / "cut.zst").c_str(), O_RDONLY | O_CLOEXEC));
    Expected<ImageFormat> format = DetectFormat(fd.get());
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, ImageFormat::Zstd);
    Expected<ImageLength> length = MeasureImage(fd.get(), ImageFormat::Zstd);
    ASSERT_FALSE(length) << length->bytes;
    EXPECT_EQ(length.error(),
              "the zstd data is cut short: a frame ends past the file's end");
  }
}

TEST(ImageReader, AWrongStatedZstdContentSizeFailsTheRead) {
  fixtures::TempDir dir;
  std::vector<uint8_t> image = fixtures::ImageBytes('Z', 5000);
  fixtures::WriteFile(dir / "img", image);
  ASSERT_EQ(
      std::system(("zstd -qk --no-check '" + (dir / "img") + "'").c_str()), 0);
  std::vector<uint8_t> bytes = fixtures::ReadBytes(dir / "img.zst", 0, 100000);
  // Single segment, two-byte content size (stored minus 256) after the
  // descriptor.
  ASSERT_EQ(bytes[4] >> 5, 0b011) << "unexpected frame header";
  bytes[5] = static_cast<uint8_t>(bytes[5] + 1);
  fixtures::WriteFile(dir / "img.zst", bytes);

  UniqueFd fd(::open((dir / "img.zst").c_str(), O_RDONLY | O_CLOEXEC));
  Expected<ImageLength> length = MeasureImage(fd.get(), ImageFormat::Zstd);
  ASSERT_TRUE(length) << length.error();
  EXPECT_EQ(length->bytes, 5001u);
  Expected<std::unique_ptr<ImageReader>> reader =
      ImageReader::Open(fd.get(), ImageFormat::Zstd, length->bytes);
  std::vector<uint8_t> out(8192);
  Expected<size_t> n = (*reader)->Read(out.data(), out.size());
  ASSERT_FALSE(n);
}

} // namespace

namespace {

// A few KiB of gzip can expand to gigabytes; counting stops at the limit.
TEST(MeasureImage, StopsCountingPastTheLimit) {
  fixtures::TempDir dir;
  std::string zeros = dir / "zeros.gz";
  ASSERT_EQ(
      std::system(
          ("head -c 50000000 /dev/zero | gzip -n > '" + zeros + "'").c_str()),
      0);
  UniqueFd fd(::open(zeros.c_str(), O_RDONLY | O_CLOEXEC));
  struct Case {
    uint64_t limit;
    bool beyond;
  };
  for (Case c : {Case{1'000'000, true}, Case{50'000'000, false}}) {
    Expected<ImageLength> length =
        MeasureImage(fd.get(), ImageFormat::Gzip, c.limit);
    ASSERT_TRUE(length) << length.error();
    EXPECT_EQ(length->beyondLimit, c.beyond) << c.limit;
    if (c.beyond)
      EXPECT_LT(length->bytes, 50'000'000u) << "counting went on";
    else
      EXPECT_EQ(length->bytes, 50'000'000u);
  }
}

} // namespace

namespace {

// Counting decompresses the whole file, which may take most of a minute: the
// pass says how far it got, in bytes of the file, up to all of them.
TEST(MeasureImage, ACountingPassTellsHowFarItGot) {
  fixtures::TempDir dir;
  fixtures::WriteFile(dir / "img", fixtures::ImageBytes('M', 9'000'000));
  ASSERT_EQ(std::system(("bzip2 -1 '" + (dir / "img") + "'").c_str()), 0);
  UniqueFd fd(::open((dir / "img.bz2").c_str(), O_RDONLY | O_CLOEXEC));
  const uint64_t fileBytes = std::filesystem::file_size(dir / "img.bz2");
  std::vector<std::pair<uint64_t, uint64_t>> ticks;
  Expected<ImageLength> length =
      MeasureImage(fd.get(), ImageFormat::Bzip2, UINT64_MAX,
                   [&ticks](uint64_t done, uint64_t total) {
                     ticks.emplace_back(done, total);
                   });
  ASSERT_TRUE(length) << length.error();
  ASSERT_GE(ticks.size(), 2u);
  for (size_t i = 1; i < ticks.size(); ++i)
    EXPECT_LE(ticks[i - 1].first, ticks[i].first);
  for (const auto &t : ticks)
    EXPECT_EQ(t.second, fileBytes);
  EXPECT_EQ(ticks.back().first, fileBytes);
}

} // namespace
