// The built program on sparse card images: sector-exact results on cards on
// both sides of the high-capacity boundary, the plan in JSON, and every
// refusal leaving the card exactly as it was.

#include "Fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace {

using fixtures::Outcome;

// Runs the program through fixtures::RunTavorin with `dir` as the directory the tests' relative
// names such as card.img and zImage are taken in; every check below reads only the returned exit
// code, out and err.
Outcome tavorin(const fixtures::TempDir &dir,
                const std::vector<std::string> &args) {
  return fixtures::RunTavorin(dir, args);
}

// The sectors of a sparse file that hold data, as (sector, bytes) pairs;
// holes read as zero and are never written by a correct run.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>>
dataSectors(const std::string &path) {
  // Walks the file extent by extent with SEEK_DATA and SEEK_HOLE, so a 2 GB sparse card costs only
  // as many reads as it has data sectors.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
  int fd = ::open(path.c_str(), O_RDONLY);
  off_t end = ::lseek(fd, 0, SEEK_END);
  off_t at = 0;
  while (at < end) {
    // Past the last data extent SEEK_DATA fails, which ends the walk even before `at` reaches
    // `end`.
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0)
      break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // Rounding down to a sector start keeps every entry sector-aligned: data found at byte 1600
    // starts the walk at 1536, sector 3, and each sector below the hole is read once.
    for (off_t s = data / 512 * 512; s < hole; s += 512) {
      std::vector<uint8_t> sector(512);
      ssize_t n = ::pread(fd, sector.data(), 512, s);
      // A short read at the file's end keeps only the bytes read; a failed read leaves an empty
      // sector, which can never equal an expected one.
      sector.resize(n > 0 ? static_cast<size_t>(n) : 0);
      out.emplace_back(static_cast<uint64_t>(s / 512), sector);
    }
    at = hole;
  }
  ::close(fd);
  return out;
}

// The length goes little-endian into bytes 508 to 511, the rest zero: 300000 (0x493E0) gives E0 93
// 04 00.
std::vector<uint8_t> sizeTag(uint32_t length) {
  std::vector<uint8_t> tag(512, 0);
  for (int i = 0; i < 4; ++i)
    tag[508 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
  return tag;
}

// One image slot: its name, the option that names its file, the file and its length; the name's
// first letter is what makeImages passes to ImageBytes.
struct Image {
  const char *slot;
  const char *option;
  const char *file;
  uint32_t bytes;
};
// The reference card's image lengths; the boot loader's and the root file
// system's end in a partial sector.
const Image kImages[] = {
    {"boot-loader", "--boot-loader", "u-boot-movi.bin", 300000},
    {"kernel", "--kernel", "zImage", 2000000},
    {"rootfs", "--rootfs", "root-qtopia.img", 10000000},
    {"nand-boot-loader", "--nand-boot-loader", "u-boot.bin", 200000}};

void makeImages(const fixtures::TempDir &dir) {
  for (const Image &i : kImages)
    fixtures::WriteFile(dir / i.file, fixtures::ImageBytes(i.slot[0], i.bytes));
}

// Only the card and the four option and file pairs, in kImages order; the callers put the command
// in front and add flags such as --json or --yes at the end.
std::vector<std::string> allSlots(const std::string &card) {
  std::vector<std::string> args = {"--card", card};
  for (const Image &i : kImages) {
    args.push_back(i.option);
    args.push_back(i.file);
  }
  return args;
}

// Card sizes sit on both sides of 4194304 sectors; only the last two are high-capacity, and there
// the boot loader and kernel start 1023 sectors lower although the card is one sector larger.
TEST(EndToEnd, FusesSectorExactOnCardsOfSeveralSizes) {
  struct Case {
    uint32_t card;
    bool high;
    uint32_t bootFirst, kernelFirst;
  } cases[] = {{3900000, false, 3899413, 3890734},
               {4194304, false, 4193717, 4185038},
               {4194305, true, 4192694, 4184015},
               {15000000, true, 14998389, 14989710}};
  fixtures::TempDir dir;
  makeImages(dir);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.card);
    std::string card = dir / ("card-" + std::to_string(c.card) + ".img");
    fixtures::MakeCard(card, c.card);
    // Rootfs and the NAND boot loader are at fixed sectors on every card size; the boot loader and
    // kernel follow the card's end.
    uint32_t firsts[4] = {c.bootFirst, c.kernelFirst, 3600000, 3800000};

    std::vector<std::string> args = allSlots(card);
    args.insert(args.begin(), "plan");
    args.push_back("--json");
    Outcome plan = tavorin(dir, args);
    ASSERT_EQ(plan.exit, 0) << plan.err;
    nlohmann::ordered_json expectedPlan = {
        {"card",
         {{"path", card}, {"sectors", c.card}, {"high_capacity", c.high}}},
        {"slots", nlohmann::ordered_json::array()}};
    for (size_t i = 0; i < 4; ++i) {
      // Last sector is first plus the length rounded up to whole sectors, minus one: the kernel's
      // 2000000 bytes take 3907 sectors, so on the 3900000-sector card it ends at 3894640.
      uint32_t last = firsts[i] + (kImages[i].bytes + 511) / 512 - 1;
      // The size tag is the sector just before each image.
      expectedPlan["slots"].push_back({{"slot", kImages[i].slot},
                                       {"file", kImages[i].file},
                                       {"format", "plain"},
                                       {"file_bytes", kImages[i].bytes},
                                       {"bytes", kImages[i].bytes},
                                       {"size_tag", firsts[i] - 1},
                                       {"first", firsts[i]},
                                       {"last", last}});
    }
    // The boot loader's length is not whole sectors: told, not refused.
    expectedPlan["warnings"] = nlohmann::ordered_json::array();
    // The sectors named are this card's: 1024 lower on high-capacity ones.
    const uint32_t romLast = c.card - 3 - (c.high ? 1024 : 0);
    // On the 3900000-sector card romLast is 3899997, and the boot loader's 586 sectors end at
    // 3899998; its last sector holds 300000 - 585*512 = 480 bytes, hence the 480 in the message.
    expectedPlan["warnings"].push_back(
        {{"slot", "boot-loader"},
         {"message",
          "its length, 300000 bytes, is not a multiple of 512: its last sector "
          "lands on sector " +
              std::to_string(romLast + 1) +
              ", one past the 16 sectors the boot ROM reads as its first "
              "stage (" +
              std::to_string(romLast - 15) + "-" + std::to_string(romLast) +
              "), which then hold the 8 KiB ending 480 bytes before the "
              "image's end instead of its last 8 KiB"}});
    // Key order too: scripts that read it as text see the documented one.
    nlohmann::ordered_json document = {
        {"format_version", 1}, {"command", "plan"}, {"cards", {expectedPlan}}};
    // Parsing and dumping again drops whitespace differences, while ordered_json keeps key order
    // in the comparison.
    EXPECT_EQ(nlohmann::ordered_json::parse(plan.out).dump(), document.dump())
        << plan.out;
    EXPECT_TRUE(dataSectors(card).empty()) << "plan wrote to the card";

    // Sentinels just outside every image and its tag catch an off-by-one.
    std::set<uint64_t> sentinels;
    // A sentinel two sectors before each image (one before its tag) and one just past its last
    // sector; on the 4194304-sector card the boot loader's end sentinel is the card's last sector,
    // 4194303.
    for (size_t i = 0; i < 4; ++i) {
      uint32_t last = firsts[i] + (kImages[i].bytes + 511) / 512 - 1;
      sentinels.insert(firsts[i] - 2);
      sentinels.insert(uint64_t{last} + 1);
    }
    {
      // Written before the fuse, so an image or tag written one sector too wide overwrites a 0xEE
      // marker.
      int fd = ::open(card.c_str(), O_WRONLY);
      std::vector<uint8_t> marker(512, 0xEE);
      for (uint64_t s : sentinels)
        ASSERT_EQ(::pwrite(fd, marker.data(), 512, static_cast<off_t>(s * 512)),
                  512);
      ::close(fd);
    }

    args = allSlots(card);
    args.insert(args.begin(), "fuse");
    args.push_back("--yes");
    Outcome fuse = tavorin(dir, args);
    ASSERT_EQ(fuse.exit, 0) << fuse.err;
    // The warning must be the first thing on stderr, and the single newline means nothing else
    // follows it.
    EXPECT_EQ(
        fuse.err.rfind("tavorin: warning: boot-loader (u-boot-movi.bin): ", 0),
        0u)
        << fuse.err;
    EXPECT_EQ(std::count(fuse.err.begin(), fuse.err.end(), '\n'), 1)
        << "the warning only: no progress or prompts without a terminal; "
        << fuse.err;
    EXPECT_NE(fuse.out.find("verified"), std::string::npos) << fuse.out;

    // A write past the end of a regular file would grow it rather than fail, so the size is
    // checked apart from the sector contents.
    struct stat st;
    ASSERT_EQ(::stat(card.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{c.card} * 512)
        << "card grew";

    // Every sector that holds data must be a tag, an image sector or a
    // sentinel, and hold exactly what it should.
    std::map<uint64_t, std::vector<uint8_t>> expected;
    for (size_t i = 0; i < 4; ++i) {
      expected[firsts[i] - 1] = sizeTag(kImages[i].bytes);
      std::vector<uint8_t> bytes =
          fixtures::ImageBytes(kImages[i].slot[0], kImages[i].bytes);
      // Zero padding to whole sectors: the kernel's last sector holds 128 image bytes then 384
      // zeros.
      bytes.resize((bytes.size() + 511) / 512 * 512, 0);
      for (size_t s = 0; s < bytes.size() / 512; ++s)
        expected[firsts[i] + s] = std::vector<uint8_t>(
            bytes.begin() + static_cast<long>(s * 512),
            bytes.begin() + static_cast<long>(s * 512 + 512));
    }
    for (uint64_t s : sentinels)
      expected[s] = std::vector<uint8_t>(512, 0xEE);
    // Counting matches proves that every expected sector was found among the data sectors, not
    // only that those found are right.
    size_t seen = 0;
    for (auto &[sector, bytes] : dataSectors(card)) {
      auto it = expected.find(sector);
      if (it == expected.end()) {
        // Sectors the filesystem allocates around real writes read back as zero, so only non-zero
        // data outside the map counts as a stray write.
        EXPECT_EQ(bytes, std::vector<uint8_t>(512, 0))
            << "stray write at sector " << sector;
        continue;
      }
      ++seen;
      EXPECT_TRUE(bytes == it->second) << "sector " << sector;
    }
    EXPECT_EQ(seen, expected.size());
    std::filesystem::remove(card);
  }
}

TEST(EndToEnd, EveryRefusalLeavesTheCardAsItWas) {
  fixtures::TempDir dir;
  makeImages(dir);
  std::filesystem::create_directory(dir / "a-directory");
  fixtures::WriteFile(dir / "empty.bin", {});
  const std::string card = dir / "card.img";
  fixtures::MakeCard(card, 4000000);
  // At 9266 sectors this card is the one too small for the kernel alone.
  fixtures::MakeCard(dir / "tiny.img", 9266);
  {
    // Something already on the card that a stray write would change.
    int fd = ::open(card.c_str(), O_WRONLY);
    std::vector<uint8_t> old = fixtures::ImageBytes('X', 4096);
    // Only the first 512 bytes of the 4096 are written to each sector, among them sector 3600000
    // where rootfs goes by default and the card's last sector.
    for (uint64_t s : {1u, 3599990u, 3600000u, 3890734u, 3999999u})
      ::pwrite(fd, old.data(), 512, static_cast<off_t>(s * 512));
    ::close(fd);
  }
  // Every case is compared with this snapshot, so a stray write in any one case shows up in that
  // case.
  auto before = dataSectors(card);

  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *mustSay;
  } cases[] = {
      {"image missing",
       {"fuse", "--card", "card.img", "--yes", "--kernel", "nope.bin"},
       "kernel (nope.bin): cannot open"},
      {"image is a directory",
       {"fuse", "--card", "card.img", "--yes", "--rootfs", "a-directory"},
       "rootfs (a-directory): not a regular file"},
      {"image empty",
       {"fuse", "--card", "card.img", "--yes", "--kernel", "zImage",
        "--boot-loader", "empty.bin"},
       "boot-loader (empty.bin): the file is empty"},
      {"sector not a number",
       {"fuse", "--card", "card.img", "--yes", "--rootfs", "root-qtopia.img",
        "--rootfs-sector", "36e5"},
       "--rootfs-sector '36e5' is not a whole sector number"},
      {"sector zero",
       {"fuse", "--card", "card.img", "--yes", "--nand-boot-loader",
        "u-boot.bin", "--nand-sector", "0"},
       "nand-boot-loader: --nand-sector '0' must be at least 1"},
      {"sector beyond the end",
       {"fuse", "--card", "card.img", "--yes", "--rootfs", "root-qtopia.img",
        "--rootfs-sector", "4000000"},
       "beyond the card's end"},
      {"image runs past the end",
       {"fuse", "--card", "card.img", "--yes", "--rootfs", "root-qtopia.img",
        "--rootfs-sector", "3999000"},
       "run past the card's end"},
      {"overlap",
       {"fuse", "--card", "card.img", "--yes", "--rootfs", "root-qtopia.img",
        "--nand-boot-loader", "u-boot.bin", "--nand-sector", "3610000"},
       "nand-boot-loader (u-boot.bin): sectors 3609999-3610390 (size tag "
       "included) overlap rootfs"},
      {"card too small",
       {"fuse", "--card", "tiny.img", "--yes", "--kernel", "zImage"},
       "too small"},
      {"card missing",
       {"fuse", "--card", "missing.img", "--yes", "--kernel", "zImage"},
       "missing.img: no such card image"},
      {"card is a directory",
       {"fuse", "--card", "a-directory", "--yes", "--kernel", "zImage"},
       "neither a card image file nor a block device"},
      {"card is a character device",
       {"fuse", "--card", "/dev/null", "--yes", "--kernel", "zImage"},
       "neither"},
      {"image is the card",
       {"fuse", "--card", "card.img", "--yes", "--rootfs", "card.img"},
       "this file is the card itself"},
      {"no --yes and no terminal",
       {"fuse", "--card", "card.img", "--kernel", "zImage"},
       "no terminal"},
      {"usage error",
       {"fuse", "--card", "card.img", "--yes"},
       "no image given"},
      {"card path forgotten",
       {"fuse", "--yes", "--card", "--kernel", "zImage"},
       "tavorin: --card needs a path, not --kernel"},
      {"image path forgotten",
       {"fuse", "--card", "card.img", "--kernel", "--yes"},
       "--kernel needs a path, not --yes"},
      {"sector forgotten",
       {"fuse", "--card", "card.img", "--rootfs", "root-qtopia.img",
        "--rootfs-sector", "--yes"},
       "--rootfs-sector needs a sector number, not --yes"},
      {"plan writes nothing either",
       {"plan", "--card", "card.img", "--kernel", "zImage", "--boot-loader",
        "u-boot-movi.bin"},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = tavorin(dir, c.args);
    bool isPlan = c.args[0] == "plan";
    // Every refusal exits 2; the plan case exits 0, and its empty mustSay matches any stderr.
    EXPECT_EQ(r.exit, isPlan ? 0 : 2) << r.err;
    EXPECT_NE(r.err.find(c.mustSay), std::string::npos) << r.err;
    if (!isPlan) {
      // A refusal gives exactly one line on stderr, so an earlier partial message cannot hide
      // behind the final one.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1)
          << "one message: " << r.err;
    }
    EXPECT_TRUE(dataSectors(card) == before) << "the card changed";
    EXPECT_EQ(std::filesystem::file_size(card), uint64_t{4000000} * 512);
    // A refusal over a missing card image must not create that file.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.img"));
  }
}

} // namespace
