// The image writer: the size tag, then the data, each through WriteSectors;
// the whole file read before anything is written.

#include "FuserFixture.h"

#include "layout/CardLayout.h"

#include <filesystem>
#include <optional>

using sim::EventKind;
using sim::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The card's size in sectors for every test here, so writes near sectors 2000 and 5000 sit well
// inside it.
constexpr uint64_t kCard = 3900000;

// Each test starts with a card in reader E as physical disk 1, with the fuser's drive and size
// fields set to match that card, so FuseImage and VerifyImage can be called directly.
class ImageWriterTest : public FuserTest {
protected:
  void SetUp() override {
    FuserTest::SetUp();
    disk_ = &card().InsertCard('E', 1, kCard);
    fuser().m_driveIndex = 4;
    fuser().m_physicalDrive = 1;
    fuser().m_totalSectors = kCard;
  }

  /// Opens `path` as the run would and fuses it at `first`.
  bool Fuse(const std::wstring &path, int first) {
    // The image is opened the way the run opens it. Close is reached only when FuseImage returns;
    // the test that makes it throw closes the file itself.
    EXPECT_TRUE(fuser().m_imageFile.Open(path.c_str(), 0));
    fuser().m_startSector = first;
    bool ok = fuser().FuseImage();
    fuser().m_imageFile.Close();
    return ok;
  }

  // Every sector the store records as written, by number. The lists it is compared with below are
  // ascending, so a stray or missing write shows as a difference.
  std::vector<uint64_t> WrittenSectors() const {
    std::vector<uint64_t> out;
    for (const auto &entry : disk_->Memory()->Written())
      out.push_back(entry.first);
    return out;
  }

  // Points at the disk InsertCard returned. Tests that clear the card insert a new disk and
  // repoint this, since WrittenSectors reads through it.
  sim::Disk *disk_ = nullptr;
};

// length is the image's size in bytes and sectors is the number of data sectors it needs, rounded
// up. tail is the length, low byte first: 1025 is 0x401, so the tail is 01 04 00 00, and it needs
// three sectors because 1025 is more than 2 × 512.
struct TagCase {
  size_t length;
  uint32_t sectors;
  std::array<uint8_t, 4> tail; // bytes 508..511 of the size tag
};

class SizeTagTest : public ImageWriterTest,
                    public ::testing::WithParamInterface<TagCase> {};

TEST_P(SizeTagTest, TagThenWholeSectorsAndNothingElse) {
  const TagCase &c = GetParam();
  std::wstring image = MakeImage("image.bin", c.length);
  // With the first data sector at 2000, the tag goes one below it at 1999. For 1025 bytes the
  // writes cover 1999 to 2002 and nothing else.
  ASSERT_TRUE(Fuse(image, 2000));

  std::vector<uint64_t> expected;
  for (uint64_t s = 1999; s < 2000 + c.sectors; ++s)
    expected.push_back(s);
  EXPECT_EQ(WrittenSectors(), expected);

  sim::SectorBytes tag = disk_->Sector(1999);
  EXPECT_EQ((std::array<uint8_t, 4>{tag[508], tag[509], tag[510], tag[511]}),
            c.tail);
  std::vector<uint8_t> data = CardBytes(1, 2000, c.sectors);
  std::vector<uint8_t> file = ReadHostFile(image);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), data.begin()));
  // data is sectors × 512 bytes. For 1025 bytes, the 511 bytes after the file's end in sector 2002
  // must all be zero.
  EXPECT_TRUE(std::all_of(data.begin() + static_cast<long>(file.size()),
                          data.end(), [](uint8_t b) { return b == 0; }))
      << "the last sector's tail is zeroed";
  // Two WriteSectors calls: the tag alone, then all data in one request.
  EXPECT_EQ(world().log.Count(EventKind::Lock), 2u);
  EXPECT_THAT(sim::Boxes(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SizeTagTest,
    ::testing::Values(TagCase{1024, 2, {0x00, 0x04, 0x00, 0x00}},
                      TagCase{1025, 3, {0x01, 0x04, 0x00, 0x00}},
                      TagCase{1, 1, {0x01, 0x00, 0x00, 0x00}},
                      TagCase{300000, 586, {0xE0, 0x93, 0x04, 0x00}}));

TEST_F(ImageWriterTest, EveryFailureShowsOneMessageAndWritesNoData) {
  struct Case {
    const char *name;
    size_t length;
    std::vector<Fault> faults;
    std::vector<std::string> boxes;
    std::vector<uint64_t> written; // sectors changed on the card
  };
  const std::string kWriteFailed =
      "box ERROR: Can not Write image file to SD card";
  // "data write fails" arms the second write to the physical drive, so the tag at 4999 is already
  // on the card while no data sector is. "tag write fails" arms the first write, so nothing
  // changes.
  const Case cases[] = {
      {"empty file", 0, {}, {"box ERROR: Can not Read the file"}, {}},
      {"short read",
       4096,
       {Fault(sim::Call::ReadFile).Short(100)},
       {"box ERROR: Can not Read the file"},
       {}},
      {"tag write fails",
       4096,
       {Fault(sim::Call::WriteFile).OnPath(L"PhysicalDrive")},
       {kWriteFailed},
       {}},
      {"data write fails",
       4096,
       {Fault(sim::Call::WriteFile).OnPath(L"PhysicalDrive").At(2)},
       {kWriteFailed},
       {4999}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh card, log and fault list, or one case's writes and faults would show
    // in the next.
    card().Clear();
    disk_ = &card().InsertCard('E', 1, kCard);
    world().log.Clear();
    world().faults.Clear();
    for (const Fault &f : c.faults)
      world().faults.Add(f);
    std::wstring image = MakeImage("failing.bin", c.length);
    EXPECT_FALSE(Fuse(image, 5000));
    EXPECT_EQ(sim::Boxes(), c.boxes);
    EXPECT_EQ(WrittenSectors(), c.written);
    // Each armed fault must have fired, so the case failed at the call it meant to.
    EXPECT_EQ(world().faults.Unfired(), 0u);
  }
}

TEST_F(ImageWriterTest, ARefusedLockShowsTheNoticeThenTheWriteMessage) {
  // One other user of volume E makes the lock refused. The notice comes first, then the same error
  // as a failed write, and no sector is touched.
  card().FindVolume('E')->inUse = 1;
  EXPECT_FALSE(Fuse(MakeImage("locked.bin", 512), 5000));
  EXPECT_THAT(sim::Boxes(),
              ElementsAre(::testing::StartsWith("box NOTICE: Cann't lock"),
                          "box ERROR: Can not Write image file to SD card"));
  EXPECT_THAT(WrittenSectors(), IsEmpty());
}

TEST_F(ImageWriterTest, ATagBelowSectorZeroIsRefusedByTheCard) {
  // First sector 0 puts the tag at 4294967295, beyond any card.
  EXPECT_FALSE(Fuse(MakeImage("zero.bin", 512), 0));
  EXPECT_THAT(sim::Boxes(),
              ElementsAre("box ERROR: Can not Write image file to SD card"));
  EXPECT_THAT(WrittenSectors(), IsEmpty());
}

TEST_F(ImageWriterTest, AFileTooLongForTheSizeTagIsRefusedUnread) {
  std::wstring image = MakeImage("huge.bin", 0);
  // resize_file makes the file one byte longer than layout::kMaxImageBytes without writing data.
  // No Read event shows the length is checked before any read.
  std::filesystem::resize_file(std::string(image.begin(), image.end()),
                               layout::kMaxImageBytes + 1);
  EXPECT_FALSE(Fuse(image, 5000));
  EXPECT_THAT(sim::Boxes(),
              ElementsAre("box ERROR: Image file is too large for the card "
                          "layout (at most 4294966784 bytes): " +
                          sim::Narrow(image)));
  EXPECT_EQ(world().log.Count(EventKind::Read), 0u);
  EXPECT_THAT(WrittenSectors(), IsEmpty());
}

// What the card holds after the writes, read back past the cache: the size
// tag first, then the data, the first sector that differs named.
TEST_F(ImageWriterTest, TheReadBackComparesTagAndDataWithWhatWasWritten) {
  struct Case {
    const char *name;
    // From this sector on, the card keeps no write but still reports it done. 4999 loses the tag
    // and all the data, and 5005 loses only the last data sector, so the sector named is the first
    // that differs.
    std::optional<uint64_t> dropsWritesFrom;
    std::vector<Fault> faults; // armed after the writes
    std::string box;           // with the image's path after it
  };
  const std::string kDiffers = "box ERROR: Image read back from the SD card "
                               "differs from the file at sector ";
  // 3000 bytes at 5000: the tag at 4999, data in 5000 to 5005.
  const Case cases[] = {
      {"all there", {}, {}, ""},
      {"tag lost", 4999, {}, kDiffers + "4999: "},
      {"last sector lost", 5005, {}, kDiffers + "5005: "},
      {"tag unreadable",
       {},
       {Fault(sim::Call::ReadFile).OnPath(L"PhysicalDrive")},
       "box ERROR: Can not Read back the image from the SD card: "},
      {"data unreadable",
       {},
       {Fault(sim::Call::ReadFile).OnPath(L"PhysicalDrive").At(2)},
       "box ERROR: Can not Read back the image from the SD card: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    card().Clear();
    disk_ = &card().InsertCard('E', 1, kCard);
    disk_->dropsWritesFrom = c.dropsWritesFrom;
    world().faults.Clear();
    world().log.Clear();
    std::wstring image = MakeImage("verified.bin", 3000);
    // Set because the read-back's messages end with the image's path.
    fuser().m_imagePath = image.c_str();
    ASSERT_TRUE(Fuse(image, 5000));
    EXPECT_TRUE(fuser().m_writeBuffer) << "kept for the read-back";
    // Faults armed after Fuse hit only the read-back. The first read of the physical drive is the
    // tag, and At(2), the second read, is the data.
    for (const Fault &f : c.faults)
      world().faults.Add(f);
    EXPECT_EQ(fuser().VerifyImage(3000), c.box.empty());
    if (c.box.empty())
      EXPECT_THAT(sim::Boxes(), IsEmpty());
    else
      EXPECT_THAT(sim::Boxes(), ElementsAre(c.box + sim::Narrow(image)));
    EXPECT_EQ(world().faults.Unfired(), 0u);
  }
}

TEST_F(ImageWriterTest, AFailingReadThrowsAndWritesNothing) {
  // This unfiltered fault hits the first ReadFile, which reads the image file, before anything
  // goes to the card.
  world().faults.Add(Fault(sim::Call::ReadFile));
  std::wstring image = MakeImage("throws.bin", 2048);
  ASSERT_TRUE(fuser().m_imageFile.Open(image.c_str(), 0));
  fuser().m_startSector = 5000;
  // The read failure comes out of FuseImage as a thrown CFileException pointer rather than a false
  // return; Delete frees it.
  try {
    fuser().FuseImage();
    ADD_FAILURE() << "the file layer throws";
  } catch (CFileException *e) {
    e->Delete();
  }
  // Abort closes the image file that Close never reached, so no handle is left for the fixture's
  // end-of-test check.
  fuser().m_imageFile.Abort();
  EXPECT_THAT(WrittenSectors(), IsEmpty());
}

} // namespace
