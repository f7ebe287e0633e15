// The built program with compressed images, and its verify and inspect
// commands, on sparse card images: archives made here by the real tools,
// whole, cut short and corrupted; cards equal, changed by one byte, too
// small, blank and half written; the board's warnings.

#include "image/ChunkDigests.h"
#include "Fixtures.h"
#include "InProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

using fixtures::Outcome;
using fixtures::RunTavorin;
using nlohmann::json;

constexpr uint32_t kCardSectors = 4000000;
constexpr uint32_t kRootFsFirst = 3600000;
// Three read chunks and a partial sector: a bad byte can land past the
// first chunk, after the size tag went down.
constexpr uint32_t kRootFsBytes = 9 * 1024 * 1024 + 300;

// Bytes no compressor can shrink, so a position in the archive lies at the
// same fraction of the image.
std::vector<uint8_t> noise(uint64_t length, uint64_t seed) {
  // The vector starts zeroed at full length, and the loop then overwrites every byte.
  std::vector<uint8_t> out(length);
  // Seed 1 gives the state the constant plus one. Seed 0 gives a state of 1. The added one keeps a
  // zero seed from starting the xorshift at zero, where it would stay zero and every byte would be
  // 0.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each step takes the byte held in bits 24 to 31 of the state after the three shifts of 13, 7
    // and 17.
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// MakeCard leaves a sparse file, so a card that was never written has no data extent. On such a
// file SEEK_DATA from offset 0 fails, and the negative result reads as blank.
bool cardIsBlank(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  off_t data = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  return data < 0;
}

// Used to change one byte of a file in place, either an archive (to corrupt it) or the card (to
// make verify find a difference).
void flipByte(const std::string &path, uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDWR);
  uint8_t b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(offset)), 1);
  // XOR with a nonzero mask always changes the byte, so the flipped value never equals the one
  // read.
  b ^= 0x5a;
  ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// Gives the digest in the hex form that inspect reports in a slot's "sha256" field, so the two
// strings can be compared directly.
std::string sha256Of(const std::vector<uint8_t> &bytes) {
  tavorin::Sha256Stream s;
  s.Update(bytes.data(), bytes.size());
  return tavorin::HexOf(s.Finish());
}

// The command runs under bash with set -e in front, so any failing step fails the assertion, not
// just the last one. std::system returns 0 only when bash exits with status 0.
void sh(const std::string &command) {
  ASSERT_EQ(
      std::system(
          ("/bin/bash -c " + fixtures::Quote("set -e; " + command)).c_str()),
      0)
      << command;
}

// The archives are made once: compressing costs more than fusing.
class Commands : public ::testing::Test {
protected:
  // Runs once for the whole suite, before any test. The rootfs is incompressible noise, and the
  // compressed copies all decode to it. rootfs-2.gz is two gzip members back to back, split after
  // byte 4000000. The xz file is cut into 1 MiB blocks. rootfs-unsized.zst is compressed from
  // stdin with --no-content-size, so its frame states no length. The boot loader is 600 whole
  // sectors (307200 bytes), so it draws no length warning.
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir;
    rootfs_ = new std::vector<uint8_t>(noise(kRootFsBytes, 1));
    fixtures::WriteFile(*dir_ / "rootfs.img", *rootfs_);
    fixtures::WriteFile(*dir_ / "zImage", fixtures::ImageBytes('k', 2000000));
    fixtures::WriteFile(*dir_ / "u-boot-movi.bin",
                        fixtures::ImageBytes('b', 512 * 600));
    fixtures::WriteFile(*dir_ / "u-boot.bin",
                        fixtures::ImageBytes('n', 200000));
    sh("cd " + fixtures::Quote(dir_->path()) +
       " && gzip -nc rootfs.img > rootfs.gz"
       " && head -c 4000000 rootfs.img | gzip -nc > rootfs-2.gz"
       " && tail -c +4000001 rootfs.img | gzip -nc >> rootfs-2.gz"
       " && xz -0 -T2 --block-size=1MiB -c rootfs.img > rootfs.xz"
       " && bzip2 -c rootfs.img > rootfs.bz2"
       " && zstd -q -c rootfs.img > rootfs.zst"
       " && zstd -q -c --no-content-size < rootfs.img > rootfs-unsized.zst"
       " && gzip -nc zImage > zImage.gz");
  }
  // Frees what SetUpTestSuite allocated; dir_ and rootfs_ are shared by every test and live until
  // here.
  static void TearDownTestSuite() {
    delete dir_;
    delete rootfs_;
  }

  // Each test gets a new card at the default size. Loops inside a test call MakeCard again so that
  // each case also starts from a card of its own.
  void SetUp() override {
    card_ = *dir_ / "card.img";
    fixtures::MakeCard(card_, kCardSectors);
  }
  // The card goes after each test, while the images and archives stay for the rest of the suite.
  void TearDown() override { std::filesystem::remove(card_); }

  // The program runs with dir_ as its directory, so image names such as "rootfs.xz" are given
  // relative to it.
  Outcome run(const std::vector<std::string> &args,
              const std::string &before = "") {
    return RunTavorin(*dir_, args, before);
  }

  // A copy of `archive` cut to half its length, or with one byte flipped
  // at three quarters of it.
  std::string damaged(const std::string &archive, bool cut) {
    // For a 1000-byte archive, the ".cut" copy keeps 500 bytes, and the ".bad" copy has byte 750
    // flipped. overwrite_existing lets a leftover copy of the same name be replaced.
    std::string name = archive + (cut ? ".cut" : ".bad");
    std::filesystem::copy_file(
        *dir_ / archive, *dir_ / name,
        std::filesystem::copy_options::overwrite_existing);
    uint64_t size = std::filesystem::file_size(*dir_ / name);
    if (cut)
      std::filesystem::resize_file(*dir_ / name, size / 2);
    else
      flipByte(*dir_ / name, size * 3 / 4);
    return name;
  }

  // With the default first sector, this reads 9437484 bytes starting at byte 3600000 * 512 =
  // 1843200000 of the card.
  std::vector<uint8_t> cardRootFs(uint32_t first = kRootFsFirst) {
    return fixtures::ReadBytes(card_, uint64_t{first} * 512, kRootFsBytes);
  }

  // Static pointers so that the suite-level fixture can build these once and share them across all
  // test instances.
  static fixtures::TempDir *dir_;
  static std::vector<uint8_t> *rootfs_;
  std::string card_;
};

fixtures::TempDir *Commands::dir_ = nullptr;
std::vector<uint8_t> *Commands::rootfs_ = nullptr;

struct Archive {
  const char *file;
  const char *format;
  // A byte flipped inside the data: found by the measuring pass (exit 2,
  // nothing written) where the length is counted, only while writing
  // (exit 1) where the format states it.
  int corruptExit;
};
// xz and the sized zstd frame state their decoded length, so a flipped byte is only met while
// writing (exit 1). gzip, bzip2 and the unsized zstd are decoded to be measured, so the same flip
// is refused before any write (exit 2).
const Archive kArchives[] = {
    {"rootfs.gz", "gzip", 2},  {"rootfs-2.gz", "gzip", 2},
    {"rootfs.xz", "xz", 1},    {"rootfs.bz2", "bzip2", 2},
    {"rootfs.zst", "zstd", 1}, {"rootfs-unsized.zst", "zstd", 2},
};

// For every archive, plan must report the format, the decoded length and the archive's own size,
// and fuse must leave the exact image on the card.
TEST_F(Commands, CompressedImagesAreFusedByteForByte) {
  for (const Archive &a : kArchives) {
    SCOPED_TRACE(a.file);
    fixtures::MakeCard(card_, kCardSectors);
    Outcome plan = run({"plan", "--json", "--card", card_, "--rootfs", a.file});
    ASSERT_EQ(plan.exit, 0) << plan.err;
    json slot = json::parse(plan.out)["cards"][0]["slots"][0];
    EXPECT_EQ(slot["format"], a.format);
    EXPECT_EQ(slot["bytes"], kRootFsBytes);
    EXPECT_EQ(slot["file_bytes"], std::filesystem::file_size(*dir_ / a.file));
    // 9437484 bytes round up to 18433 sectors, so the last sector is 3600000 + 18433 - 1 =
    // 3618432.
    EXPECT_EQ(slot["last"], kRootFsFirst + (kRootFsBytes + 511) / 512 - 1);

    Outcome fuse = run({"fuse", "--yes", "--card", card_, "--rootfs", a.file});
    ASSERT_EQ(fuse.exit, 0) << fuse.err;
    EXPECT_NE(fuse.out.find("verified:"), std::string::npos) << fuse.out;
    // The size tag is the sector just below the image, 3599999. Its last four bytes hold the image
    // length, little-endian.
    std::vector<uint8_t> tag =
        fixtures::ReadSectors(card_, kRootFsFirst - 1, 1);
    EXPECT_EQ(tag[508] | tag[509] << 8 | tag[510] << 16 | tag[511] << 24,
              static_cast<int>(kRootFsBytes));
    EXPECT_TRUE(cardRootFs() == *rootfs_);
    // The image ends 300 bytes into its last sector, so the remaining 212 bytes of that sector
    // must read as zeros.
    std::vector<uint8_t> tail = fixtures::ReadBytes(
        card_, uint64_t{kRootFsFirst} * 512 + kRootFsBytes, 512 - 300);
    EXPECT_EQ(tail, std::vector<uint8_t>(512 - 300, 0))
        << "the last sector is padded with zeros";
  }
}

// Twelve runs: each archive once cut to half its length and once with a flipped byte.
TEST_F(Commands, CutShortOrCorruptArchivesAreRefusedOrReported) {
  for (const Archive &a : kArchives) {
    for (bool cut : {true, false}) {
      std::string file = damaged(a.file, cut);
      SCOPED_TRACE(file);
      fixtures::MakeCard(card_, kCardSectors);
      Outcome r = run({"fuse", "--yes", "--card", card_, "--rootfs", file});
      // Cut short, every format shows it before writing: the counted ones
      // by decoding, xz by its missing index, zstd by a frame that runs
      // past the file's end.
      int exit = cut ? 2 : a.corruptExit;
      EXPECT_EQ(r.exit, exit) << r.err;
      EXPECT_EQ(r.err.rfind("tavorin: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("rootfs (" + file + ")"), std::string::npos)
          << r.err;
      // A refusal must leave the card blank and print no plan. A failure while writing must report
      // that the size tag at 3599999 went down first.
      if (exit == 2) {
        EXPECT_TRUE(cardIsBlank(card_)) << "written although refused";
        EXPECT_EQ(r.out, "") << "no plan for a file that cannot be measured";
      } else {
        EXPECT_NE(
            r.err.find(
                "written before the failure: rootfs: size tag 3599999 and "),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("verified"), std::string::npos);
      }
      // Removes the damaged copy so it cannot show up in the next archive's case.
      std::filesystem::remove(*dir_ / file);
    }
  }
}

TEST_F(Commands, CompressedFilesWhoseImageCannotBeWrittenAreRefused) {
  // A zstd frame that states 5 GiB of content and holds one short block:
  // its stated length is refused before anything decodes it.
  sh("cd " + fixtures::Quote(dir_->path()) +
     " && gzip -nc < /dev/null > empty.gz"
     " && printf "
     "'\\x28\\xb5\\x2f\\xfd\\xe0\\x00\\x00\\x00\\x40\\x01\\x00\\x00\\x00"
     "\\x43\\x1f\\x00\\x00' > too-long.zst");
  struct Case {
    const char *file, *mustSay;
  } cases[] = {
      {"empty.gz", "rootfs (empty.gz): the gzip file holds an empty image\n"},
      {"too-long.zst",
       "tavorin: rootfs (too-long.zst): the zstd file holds an image of more "
       "than 4294966784 bytes; the size tag holds at most 4294966784 (4 GiB - "
       "512 bytes)\n"},
  };
  // Both files must be refused with exit 2, with only that one line on stderr and nothing written
  // on the card.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Outcome r = run({"fuse", "--yes", "--card", card_, "--rootfs", c.file});
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find(c.mustSay), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(cardIsBlank(card_));
    std::filesystem::remove(*dir_ / c.file);
  }
}

// The card keeps one byte wrong; the verify after the write names its
// sector, from the file for a plain image and from the chunk digests for
// a compressed one.
TEST_F(Commands, AByteTheCardDoesNotKeepIsNamedByTheVerify) {
  // 6 MiB + 1234 bytes is sector 12290 of the image, so the card sector is 3600000 + 12290 =
  // 3612290.
  const uint64_t badByte = 6 * 1024 * 1024 + 1234; // in the second chunk
  const uint64_t badSector = kRootFsFirst + badByte / 512;
  for (const char *file : {"rootfs.img", "rootfs.xz", "rootfs-unsized.zst"}) {
    SCOPED_TRACE(file);
    fixtures::MakeCard(card_, kCardSectors);
    // The fault is keyed to the card's canonical path and acts in this process, so the run goes
    // through RunInProcess rather than the built program. The write goes through, but the
    // read-back at that byte sees a changed value.
    fixtures::FileFaults faults(std::filesystem::canonical(card_));
    faults.corruptReads(uint64_t{kRootFsFirst} * 512 + badByte);
    Outcome r = fixtures::RunInProcess(
        dir_->path(), {"fuse", "--yes", "--card", card_, "--rootfs", file});
    EXPECT_EQ(r.exit, 1) << r.err;
    std::string what =
        std::string(file) == "rootfs.img" ? "the file" : "what was written";
    EXPECT_NE(r.err.find("tavorin: verify failed: sector " +
                         std::to_string(badSector) + " on " + card_ +
                         " (rootfs (" + file + "), its sector " +
                         std::to_string(badSector - kRootFsFirst) +
                         ") differs from " + what),
              std::string::npos)
        << r.err;
  }
}

// verify must compare and report but never write. The card's modification time, taken after the
// deliberate flip, must be unchanged at the end.
TEST_F(Commands, VerifyComparesWithoutWriting) {
  Outcome fuse = run({"fuse", "--yes", "--card", card_, "--kernel", "zImage",
                      "--rootfs", "rootfs.img"});
  ASSERT_EQ(fuse.exit, 0) << fuse.err;

  // Equal, the images given plain or compressed.
  Outcome equal = run({"verify", "--card", card_, "--kernel", "zImage.gz",
                       "--rootfs", "rootfs.xz"});
  EXPECT_EQ(equal.exit, 0) << equal.err;
  EXPECT_NE(
      equal.out.find("equal: every size tag and image reads back equal from " +
                     card_),
      std::string::npos)
      << equal.out;
  Outcome asJson =
      run({"verify", "--json", "--card", card_, "--rootfs", "rootfs.zst"});
  EXPECT_EQ(asJson.exit, 0) << asJson.err;
  json j = json::parse(asJson.out);
  EXPECT_EQ(j["equal"], true);
  EXPECT_EQ(j["cards"][0]["slots"][0]["result"], "equal");

  // One byte of the kernel changed: the kernel is named with its sector,
  // and the root file system is still compared.
  const uint64_t kernelFirst = 3990734, kernelByte = 1500000;
  flipByte(card_, kernelFirst * 512 + kernelByte);
  const std::string sector = std::to_string(kernelFirst + kernelByte / 512);
  struct stat before;
  ASSERT_EQ(::stat(card_.c_str(), &before), 0);
  // The plain and gzip kernels must name the same sector. The rootfs given alongside must still be
  // compared and found equal.
  for (const char *kernel : {"zImage", "zImage.gz"}) {
    SCOPED_TRACE(kernel);
    Outcome r = run({"verify", "--card", card_, "--kernel", kernel, "--rootfs",
                     "rootfs.gz"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("tavorin: sector " + sector + " on " + card_ +
                         " (kernel (" + kernel + "), its sector " +
                         std::to_string(kernelByte / 512) + ") differs from "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("different kernel: first differing sector " + sector),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("equal rootfs:"), std::string::npos) << r.out;
  }
  Outcome different =
      run({"verify", "--json", "--card", card_, "--kernel", "zImage"});
  EXPECT_EQ(different.exit, 1);
  j = json::parse(different.out);
  EXPECT_EQ(j["equal"], false);
  EXPECT_EQ(j["cards"][0]["slots"][0]["result"], "different");
  EXPECT_EQ(j["cards"][0]["slots"][0]["bad_sector"],
            kernelFirst + kernelByte / 512);

  // Another image in the slot: its size tag says so.
  Outcome other = run({"verify", "--card", card_, "--rootfs", "u-boot.bin"});
  EXPECT_EQ(other.exit, 1);
  EXPECT_NE(other.err.find("the size tag of rootfs (u-boot.bin), holds " +
                           std::to_string(kRootFsBytes) +
                           " bytes, not the image's 200000"),
            std::string::npos)
      << other.err;

  // A card too small for the layout is refused, not called different.
  std::string tiny = *dir_ / "tiny.img";
  // A card too small for the layout is an error in the input (exit 2), not a difference (exit 1).
  fixtures::MakeCard(tiny, 9266);
  Outcome small = run({"verify", "--card", tiny, "--kernel", "zImage"});
  EXPECT_EQ(small.exit, 2) << small.err;
  EXPECT_NE(small.err.find("too small"), std::string::npos) << small.err;
  std::filesystem::remove(tiny);

  struct stat after;
  ASSERT_EQ(::stat(card_.c_str(), &after), 0);
  // Both seconds and nanoseconds are compared, so a write within the same second still shows.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec)
      << "verify wrote to the card";
}

// In the last case, the rootfs is written at sector 3700000 but inspect looks at the default
// place, so nothing is found there.
TEST_F(Commands, InspectFindsWhatWasFused) {
  struct Case {
    const char *name;
    std::vector<std::string> fuse; // empty: a blank card
    std::vector<std::string> inspect;
    std::vector<const char *> found; // slots, in run order
  } cases[] = {
      {"all four",
       {"--boot-loader", "u-boot-movi.bin", "--kernel", "zImage.gz", "--rootfs",
        "rootfs.xz", "--nand-boot-loader", "u-boot.bin"},
       {},
       {"boot-loader", "kernel", "rootfs", "nand-boot-loader"}},
      {"blank", {}, {}, {}},
      {"some slots, one elsewhere",
       {"--kernel", "zImage", "--rootfs", "rootfs.img", "--rootfs-sector",
        "3700000"},
       {"--rootfs-sector", "3700000"},
       {"kernel", "rootfs"}},
      {"the root file system looked for at its default place",
       {"--rootfs", "rootfs.img", "--rootfs-sector", "3700000"},
       {},
       {}},
  };
  // Expected contents per slot name, used to check the length and digest of every slot inspect
  // finds.
  const std::map<std::string, std::vector<uint8_t>> images = {
      {"boot-loader", fixtures::ImageBytes('b', 512 * 600)},
      {"kernel", fixtures::ImageBytes('k', 2000000)},
      {"rootfs", *rootfs_},
      {"nand-boot-loader", fixtures::ImageBytes('n', 200000)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::MakeCard(card_, kCardSectors);
    if (!c.fuse.empty()) {
      std::vector<std::string> args = {"fuse", "--yes", "--card", card_};
      args.insert(args.end(), c.fuse.begin(), c.fuse.end());
      Outcome fused = run(args);
      ASSERT_EQ(fused.exit, 0) << fused.err;
    }
    std::vector<std::string> args = {"inspect", "--json", "--card", card_};
    args.insert(args.end(), c.inspect.begin(), c.inspect.end());
    Outcome r = run(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    json j = json::parse(r.out)["cards"][0];
    // inspect reports all four slots whether found or not. Each slot that is not found must carry
    // a nonempty "why".
    ASSERT_EQ(j["slots"].size(), 4u);
    for (const json &slot : j["slots"]) {
      std::string name = slot["slot"];
      SCOPED_TRACE(name);
      bool expected =
          std::find(c.found.begin(), c.found.end(), name) != c.found.end();
      EXPECT_EQ(slot["found"], expected) << slot.dump();
      if (expected) {
        EXPECT_EQ(slot["bytes"], images.at(name).size());
        EXPECT_EQ(slot["sha256"], sha256Of(images.at(name)));
      } else {
        EXPECT_FALSE(slot["why"].get<std::string>().empty());
      }
    }
    // Removing "--json" at index 1 gives the text form. It must print five lines for every case,
    // whichever slots were found.
    args.erase(args.begin() + 1); // the same, as text
    Outcome text = run(args);
    EXPECT_EQ(text.exit, 0);
    EXPECT_EQ(
        static_cast<size_t>(std::count(text.out.begin(), text.out.end(), '\n')),
        5u)
        << text.out;
  }
}

TEST_F(Commands, InspectSavesFoundImagesAndNeverOverwrites) {
  ASSERT_EQ(run({"fuse", "--yes", "--card", card_, "--kernel", "zImage.gz",
                 "--rootfs", "rootfs.bz2"})
                .exit,
            0);
  std::string saveTo = *dir_ / "saved";
  std::filesystem::remove_all(saveTo);
  std::filesystem::create_directory(saveTo);

  Outcome r = run({"inspect", "--card", card_, "--save", saveTo});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fixtures::ReadBytes(saveTo + "/kernel.bin", 0, 3000000) ==
              fixtures::ImageBytes('k', 2000000));
  EXPECT_TRUE(fixtures::ReadBytes(saveTo + "/rootfs.bin", 0,
                                  kRootFsBytes + 1) == *rootfs_);
  EXPECT_FALSE(std::filesystem::exists(saveTo + "/boot-loader.bin"))
      << "nothing found, nothing saved";
  EXPECT_NE(r.out.find("saved " + saveTo + "/kernel.bin\n"), std::string::npos)
      << r.out;

  // Again into the same place: refused before reading, the files kept.
  fixtures::WriteFile(saveTo + "/rootfs.bin", {1, 2, 3});
  Outcome again = run({"inspect", "--card", card_, "--save", saveTo});
  EXPECT_EQ(again.exit, 2);
  EXPECT_EQ(again.err, "tavorin: " + saveTo +
                           "/kernel.bin already exists; not overwritten, "
                           "nothing read\n");
  EXPECT_EQ(std::filesystem::file_size(saveTo + "/rootfs.bin"), 3u);

  // A --save directory that does not exist is refused and must not be created.
  Outcome missing =
      run({"inspect", "--card", card_, "--save", *dir_ / "nowhere"});
  EXPECT_EQ(missing.exit, 2);
  EXPECT_NE(missing.err.find("not an existing directory"), std::string::npos)
      << missing.err;
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "nowhere"));

  // A directory that takes no file is refused before the card is read, not
  // found at the first image after reading up to it.
  std::string readOnly = *dir_ / "read-only";
  std::filesystem::create_directory(readOnly);
  // Root ignores mode bits, so for root the directory is bind-mounted on itself and remounted
  // read-only, and EROFS is expected. Other users get mode 0555 and EACCES. If the root remount
  // fails, the check is skipped.
  bool mounted = false, bound = false;
  if (::geteuid() ==
      0) { // root writes into any mode; a read-only mount stops it
    mounted = ::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND,
                      nullptr) == 0;
    bound = mounted && ::mount(nullptr, readOnly.c_str(), nullptr,
                               MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  } else {
    ::chmod(readOnly.c_str(), 0555);
  }
  if (::geteuid() != 0 || bound) {
    Outcome denied = run({"inspect", "--card", card_, "--save", readOnly});
    EXPECT_EQ(denied.exit, 2);
    EXPECT_EQ(denied.err,
              "tavorin: --save " + readOnly + ": cannot create files in it: " +
                  std::strerror(bound ? EROFS : EACCES) + "; nothing read\n");
  }
  // The lazy unmount and the mode reset undo either path, so the directory can be written again.
  if (mounted)
    ::umount2(readOnly.c_str(), MNT_DETACH);
  ::chmod(readOnly.c_str(), 0755);

  // Trailing characters after the digits make the sector number invalid, so the run stops with
  // exit 2.
  Outcome badSector = run({"inspect", "--card", card_, "--nand-sector", "12x"});
  EXPECT_EQ(badSector.exit, 2);
  EXPECT_NE(
      badSector.err.find("--nand-sector '12x' is not a whole sector number"),
      std::string::npos)
      << badSector.err;
  std::filesystem::remove_all(saveTo);
}

// 300000 bytes is not a whole number of sectors, and 4300000 exceeds 4 MiB (4194304). The 4 MiB
// kernel sits exactly at the limit and the 307200-byte boot loader is whole sectors, so the second
// case draws no warning.
TEST_F(Commands, BoardWarningsAreToldNeverRefused) {
  fixtures::WriteFile(*dir_ / "odd-boot.bin",
                      fixtures::ImageBytes('b', 300000));
  fixtures::WriteFile(*dir_ / "big-kernel", fixtures::ImageBytes('k', 4300000));
  fixtures::WriteFile(*dir_ / "4m-kernel", fixtures::ImageBytes('k', 4 << 20));
  const std::string bootWarning =
      "tavorin: warning: boot-loader (odd-boot.bin): its length, 300000 bytes, "
      "is not a "
      "multiple of 512";
  const std::string kernelWarning = "tavorin: warning: kernel (big-kernel): it "
                                    "is 4300000 bytes, longer than the 4 MiB";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> warned; // slots, in order
  } cases[] = {
      {{"--boot-loader", "odd-boot.bin", "--kernel", "big-kernel"},
       {"boot-loader", "kernel"}},
      {{"--boot-loader", "u-boot-movi.bin", "--kernel", "4m-kernel"}, {}},
  };
  for (const Case &c : cases) {
    // verify runs after fuse has written the same images, so all three commands exit 0. The
    // warnings are told each time but never turn into a refusal.
    for (const char *command : {"plan", "fuse", "verify"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args = {command, "--card", card_};
      if (std::string(command) == "fuse")
        args.push_back("--yes");
      args.insert(args.end(), c.args.begin(), c.args.end());
      Outcome r = run(args);
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(r.err.find(bootWarning) != std::string::npos, !c.warned.empty())
          << r.err;
      EXPECT_EQ(r.err.find(kernelWarning) != std::string::npos,
                !c.warned.empty())
          << r.err;
      // stderr must hold exactly one line per warning and nothing else.
      EXPECT_EQ(
          static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')),
          c.warned.size())
          << r.err;
      // The JSON warnings, in slot order, are checked for plan and verify only, which keeps fuse
      // from writing the card a second time.
      if (std::string(command) != "fuse") {
        args.push_back("--json");
        json j = json::parse(run(args).out)["cards"][0];
        std::vector<std::string> slots;
        for (const json &w : j["warnings"])
          slots.push_back(w["slot"]);
        EXPECT_EQ(slots, c.warned);
      }
    }
  }
}

} // namespace

namespace {

// Each command must appear at the start of a help line, indented by two spaces and followed by a
// space.
TEST(Help, ListsEveryCommand) {
  fixtures::TempDir dir;
  Outcome help = RunTavorin(dir, {"--help"});
  EXPECT_EQ(help.exit, 0);
  for (const char *command : {"plan", "fuse", "verify", "inspect", "list"})
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "),
              std::string::npos)
        << command << " missing from:\n"
        << help.out;
}

} // namespace
