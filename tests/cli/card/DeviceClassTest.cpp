// The device verdict, against small trees that mimic /sys: which disks a
// fuse may write (cards, USB readers, loop devices) and which it must never
// touch (the system's disks, anything mounted or held), and why.

#include "card/DeviceClass.h"
#include "card/InUse.h"

#include "FakeSysfs.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace tavorin;
using fixtures::FakeSysfs;
namespace fs = std::filesystem;

namespace {

// The expected transports go with these parent paths: sdb, under kUsbHost, expects "usb", and sda,
// under kSata, expects "ata".
const char *kUsbHost =
    "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0";
const char *kSata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

// Every test gets a fresh TempDir and SystemView. SetUp builds one tree that holds every device
// the verdict table needs.
class DeviceClass : public ::testing::Test {
protected:
  void SetUp() override {
    FakeSysfs s(dir_.path());
    // The name attribute sits two levels above the block directory, in the parent device directory
    // mmc0:aaaa. SizeAndModelForTheList expects it back as the model, with 15130624 as the sector
    // count.
    s.disk("mmcblk0", "179:0", "platform/soc/mmc_host/mmc0/mmc0:aaaa", 15130624,
           false);
    s.put(s.dir("mmcblk0") + "/../../name", "SD16G");
    // The vendor and model files go in the parent device directory, and the expected model
    // "Generic STORAGE DEVICE" joins them with a space.
    s.disk("sdb", "8:16", kUsbHost, 31116288, true);
    s.put(s.dir("sdb") + "/../../vendor", "Generic");
    s.put(s.dir("sdb") + "/../../model", "STORAGE DEVICE");
    // sdb1 lets the table check that a partition is refused with a pointer to the whole disk, and
    // lets NameFromDeviceNumber resolve 8:17.
    s.partition("sdb", "sdb1", "8:17");
    // A removable USB disk of 0 sectors is expected to read as "no medium".
    s.disk("sdc", "8:32",
           "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0",
           0, true);
    s.disk("sda", "8:0", kSata, 1000215216, false);
    s.put(s.dir("sda") + "/../../model", "Samsung SSD 860");
    s.disk("nvme0n1", "259:0",
           "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", 1000215216,
           false);
    // loop0 has a backing file, so it is accepted and its model is that path. loop1 below has none
    // and 0 sectors, so it is refused and left out of the list.
    s.disk("loop0", "7:0", "virtual", 7800000, false);
    s.put(s.dir("loop0") + "/loop/backing_file", "/home/u/card.img");
    s.disk("loop1", "7:1", "virtual", 0, false);
    // A system running from a USB stick: still never a card.
    s.disk("sdd", "8:48",
           "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host8/target8:0:0/8:0:0:0",
           60063744, true);
    // sdd2 (8:50) is mounted at "/" in sys_.mounts, so the whole of sdd is refused as the running
    // system's root even though it is a removable USB disk.
    s.partition("sdd", "sdd2", "8:50");
    // A card whose boot partition the desktop mounted.
    s.disk("mmcblk1", "179:8", "platform/soc/mmc_host/mmc1/mmc1:bbbb", 15130624,
           false);
    // mmcblk1p1 (179:9) is mounted at /media/u/BOOT, so the refusal of mmcblk1 must come from one
    // of its partitions.
    s.partition("mmcblk1", "mmcblk1p1", "179:9");
    s.disk("mmcblk2", "179:16", "platform/soc/mmc_host/mmc2/mmc2:cccc",
           15130624, false);
    // Overwrites the "0" that disk() wrote, so mmcblk2 reads as read-only.
    s.put(s.dir("mmcblk2") + "/ro", "1");
    // A USB disk under LVM whose logical volume is mounted.
    s.disk("sde", "8:64",
           "pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/host9/target9:0:0/9:0:0:0",
           60063744, true);
    s.partition("sde", "sde1", "8:65");
    s.disk("dm-0", "254:0", "virtual", 60000000, false);
    // dm-0 holds sde1, and dm-0's number 254:0 is mounted on /data. sde is therefore refused for a
    // mount two steps away: partition, then holder.
    s.hold("dm-0", "sde1");
    // A held but unmounted disk (a RAID member, say).
    s.disk(
        "sdf", "8:80",
        "pci0000:00/0000:00:14.0/usb4/4-1/4-1:1.0/host10/target10:0:0/10:0:0:0",
        60063744, true);
    s.disk("md0", "9:0", "virtual", 60000000, false);
    // md0 holds sdf directly and nothing is mounted, so the expected reason names the holder, "in
    // use by md0".
    s.hold("md0", "sdf");
    // Removable but on no bus we know: a removable SCSI drive.
    s.disk("sdg", "8:96", "platform/host11/target11:0:0/11:0:0:0", 2097152,
           true);
    // Fixed disks on every other bus: never cards, whatever they hold.
    s.disk("sdi", "8:128", "pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0",
           2097152, false); // SCSI
    s.disk("sdj", "8:144",
           "pci0000:00/0000:00:1f.0/0000:02:00.0/host3/port-3:0/"
           "end_device-3:0/target3:0:0/3:0:0:0",
           2097152, false); // SAS
    s.disk("sdk", "8:160",
           "pci0000:00/0000:00:05.0/virtio2/host4/target4:0:0/4:0:0:0", 2097152,
           false); // virtio-scsi
    s.disk("vda", "253:0", "pci0000:00/0000:00:04.0/virtio1", 2097152,
           false); // virtio-blk
    s.disk("sdl", "8:176", "platform/host13/target13:0:0/13:0:0:0", 2097152,
           false); // SCSI, on no bus we know
    // Mounted through an anonymous device number (btrfs does that).
    s.disk(
        "sdh", "8:112",
        "pci0000:00/0000:00:14.0/usb5/5-1/5-1:1.0/host12/target12:0:0/12:0:0:0",
        2097152, true);
    // The mount entry for sdh1 carries 0:45 rather than 8:113, and only its source /dev/sdh1 names
    // the partition. The expected "(/srv)" shows that the source is matched as well as the number.
    s.partition("sdh", "sdh1", "8:113");
    // A compressed RAM disk not set up yet: 0 sectors, but no reader.
    s.disk("zram0", "252:0", "virtual", 0, false);

    // Points the code under test at the fake tree instead of /sys.
    sys_.sysfsRoot = dir_.path();

    sys_.askDevices = false;
    // The first three fields of each Mount are the device number, the source and the mount point.
    // The proc entry (0:21) matches no device in the tree.
    sys_.mounts = {{"8:50", "/dev/sdd2", "/", "/", "", ""},
                   {"179:9", "/dev/mmcblk1p1", "/media/u/BOOT", "/", "", ""},
                   {"254:0", "/dev/mapper/vg-data", "/data", "/", "", ""},
                   {"0:45", "/dev/sdh1", "/srv", "/", "", ""},
                   {"0:21", "proc", "/proc", "/", "", ""}};
  }

  fixtures::TempDir dir_;
  SystemView sys_;
};

// Each case checks four things: acceptance, transport, a piece of the reason, and the path
// /dev/<name>. sdz was never created, so its transport is empty, yet its path is still built from
// the name.
TEST_F(DeviceClass, VerdictForEveryKindOfDevice) {
  struct Case {
    const char *name;
    bool accepted;
    const char *transport;
    const char *reason;
  } cases[] = {
      {"mmcblk0", true, "mmc", "SD/MMC card"},
      {"sdb", true, "usb", "on USB"},
      {"loop0", true, "loop", "loop device (a file stands behind it)"},
      {"sdg", true, "scsi", "removable"},
      {"sda", false, "ata", "fixed ata disk"},
      {"nvme0n1", false, "nvme", "fixed nvme disk"},
      {"sdi", false, "scsi", "fixed scsi disk"},
      {"sdj", false, "scsi", "fixed scsi disk"},
      {"sdk", false, "virtio", "fixed virtio disk"},
      {"vda", false, "virtio", "fixed virtio disk"},
      {"sdl", false, "scsi", "fixed scsi disk"},
      {"sdd", false, "usb", "running system's root"},
      {"mmcblk1", false, "mmc", "mounted file system (/media/u/BOOT)"},
      {"sde", false, "usb", "mounted file system (/data)"},
      {"sdh", false, "usb", "mounted file system (/srv)"},
      {"sdf", false, "usb", "in use by md0"},
      {"sdc", false, "usb", "no medium"},
      {"zram0", false, "virtual", "virtual device"},
      {"mmcblk2", false, "mmc", "read-only"},
      {"loop1", false, "loop", "no file attached"},
      {"sdb1", false, "usb",
       "partition of sdb; give the whole card (/dev/sdb)"},
      {"sdz", false, "", "not a block device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DeviceInfo d = ClassifyDevice(sys_, c.name);
    EXPECT_EQ(d.accepted, c.accepted) << d.reason;
    EXPECT_EQ(d.transport, c.transport);
    // The reason is matched with find, so a longer message passes as long as it contains the
    // expected text.
    EXPECT_NE(d.reason.find(c.reason), std::string::npos) << d.reason;
    EXPECT_EQ(d.path, std::string("/dev/") + c.name);
  }
}

// A loop device over a block device says which one stands behind it.
TEST_F(DeviceClass, ALoopDeviceOverADeviceNamesIt) {
  // The expected reason holds only when /dev/loop0 is a block device on the running system, so the
  // test skips otherwise.
  struct stat st;
  if (::stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode))
    GTEST_SKIP() << "no /dev/loop0 to stand behind a loop device";
  // A second FakeSysfs over the same root: create_directories accepts the directories SetUp made,
  // and its empty dirs_ knows only loop5.
  FakeSysfs s(dir_.path());
  s.disk("loop5", "7:5", "virtual", 100, false);
  s.put(s.dir("loop5") + "/loop/backing_file", "/dev/loop0");
  EXPECT_EQ(ClassifyDevice(sys_, "loop5").reason,
            "loop device (the block device /dev/loop0 stands behind it)");
}

TEST_F(DeviceClass, RootOnLvmMarksTheDiskBelow) {
  // Replaces the mounts, so dm-0 (254:0, held over sde1) is now the root file system. sde's reason
  // then names the root rather than a mount point.
  sys_.mounts = {{"254:0", "/dev/mapper/vg-root", "/", "/", "", ""}};
  DeviceInfo d = ClassifyDevice(sys_, "sde");
  EXPECT_FALSE(d.accepted);
  EXPECT_NE(d.reason.find("root file system"), std::string::npos) << d.reason;
}

TEST_F(DeviceClass, SizeAndModelForTheList) {
  DeviceInfo card = ClassifyDevice(sys_, "mmcblk0");
  EXPECT_EQ(card.sectors, 15130624u);
  EXPECT_EQ(card.model, "SD16G");
  DeviceInfo reader = ClassifyDevice(sys_, "sdb");
  EXPECT_EQ(reader.model, "Generic STORAGE DEVICE");
  EXPECT_TRUE(reader.removable);
  // For a loop device the model is the text of its backing file.
  EXPECT_EQ(ClassifyDevice(sys_, "loop0").model, "/home/u/card.img");
}

TEST_F(DeviceClass, ListSkipsIdleLoopDevicesAndPartitions) {
  std::vector<std::string> names;
  for (const DeviceInfo &d : ListDevices(sys_))
    names.push_back(d.name);
  // The names come back sorted. Partitions (sdb1, sdd2, and so on) and loop1, which has no backing
  // file, are left out, while zram0, the never-created sdz aside, and the holders dm-0 and md0
  // stay in.
  std::vector<std::string> expected = {
      "dm-0", "loop0", "md0", "mmcblk0", "mmcblk1", "mmcblk2", "nvme0n1",
      "sda",  "sdb",   "sdc", "sdd",     "sde",     "sdf",     "sdg",
      "sdh",  "sdi",   "sdj", "sdk",     "sdl",     "vda",     "zram0"};
  EXPECT_EQ(names, expected);
}

TEST_F(DeviceClass, NameFromDeviceNumber) {
  EXPECT_EQ(DeviceNameFromNumber(sys_, 179, 0).value_or(""), "mmcblk0");
  EXPECT_EQ(DeviceNameFromNumber(sys_, 8, 17).value_or(""), "sdb1");
  // 8:200 matches no entry under dev/block, so the optional is empty.
  EXPECT_FALSE(DeviceNameFromNumber(sys_, 8, 200));
}

// The third field is the device number and the fifth the mount point, where \040 decodes to a
// space. The source comes after the " - " separator and the file-system type. The optional fields
// differ in count (one on the second line, two on the third), so a fixed field index for the
// source would fail.
TEST(MountInfo, ReadsNumberSourceAndEscapedMountPoint) {
  std::istringstream in(
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 179:9 / /media/u/my\\040card rw,nosuid shared:5 - vfat "
      "/dev/mmcblk1p1 rw\n"
      "41 28 0:45 /@ /srv rw master:1 shared:2 - btrfs /dev/sdh1 rw\n");
  std::vector<Mount> m = ParseMountInfo(in);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].devNumber, "254:0");
  EXPECT_EQ(m[0].mountPoint, "/");
  EXPECT_EQ(m[1].mountPoint, "/media/u/my card");
  EXPECT_EQ(m[1].source, "/dev/mmcblk1p1");
  EXPECT_EQ(m[2].source, "/dev/sdh1");
}

} // namespace

namespace {

// Loop devices found through their backing files, and openers through a
// /proc of symlinks, on fixture trees: the non-root way of looking.
TEST(InUse, LoopDevicesOverACardFileAndItsOpeners) {
  fixtures::TempDir dir;
  const std::string card = dir / "card.img";
  fixtures::MakeCard(card, 100);
  struct stat st;
  ASSERT_EQ(::stat(card.c_str(), &st), 0);
  // The card's identity comes from stat of a real sparse file, so the loop devices are compared
  // against its actual identity.
  const FileIdentity cardId = FileIdentity::Of(st);

  struct Case {
    const char *name;
    std::vector<Mount> mounts;
    bool held;
    const char *backing; // the text in loop/backing_file
    std::vector<std::pair<std::string, std::string>> openers; // pid, fd target
    const char *reason; // empty: not in use
  } cases[] = {
      {"idle loop device over it", {}, false, "", {}, ""},
      {"mounted",
       {{"7:3", "/dev/loop3", "/mnt/fs", "/", "", ""}},
       false,
       "",
       {},
       "C: /dev/loop3 (a loop device over it) holds a mounted file system "
       "(/mnt/fs)"},
      {"held",
       {},
       true,
       "",
       {},
       "C: /dev/loop3 (a loop device over it) is in use by dm-1"},
      {"stacked and mounted",
       {{"7:4", "/dev/loop4", "/mnt/up", "/", "", ""}},
       false,
       "",
       {},
       "C: /dev/loop4 (a loop device over /dev/loop3 (a loop device over it)) "
       "holds a mounted"},
      // A deleted name may live on under a hard link: on the card's own
      // file system, without root, it cannot be told from the card.
      {"deleted store on the card's file system",
       {},
       false,
       " (deleted)",
       {},
       "C: /dev/loop3 is a loop device whose file ("},
      {"deleted store elsewhere is not taken for the card",
       {{"7:3", "/dev/loop3", "/mnt/fs", "/", "", ""}},
       false,
       "/proc/gone.img (deleted)",
       {},
       ""},
      {"open in a program",
       {},
       false,
       "",
       {{"4242", "card.img"}},
       "C is open in another program: PID 4242 (editor)"},
      {"its loop device open in a program",
       {},
       false,
       "",
       {{"77", "loop3"}},
       "C: /dev/loop3 (a loop device over it) is open in another program: PID "
       "77 (editor)"},
      {"a dangling descriptor is passed over",
       {},
       false,
       "",
       {{"12", "gone"}},
       ""},
  };
  // Each case builds its own /sys and /proc under a fresh TempDir, so no device, link or opener
  // carries over between cases.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir root;
    FakeSysfs s(root / "sys");
    s.disk("loop3", "7:3", "virtual", 100, false);
    std::string backing = c.backing;
    // A backing text that starts with "/" is used as it is. Otherwise it is appended to the card's
    // path, so "" names the card itself and " (deleted)" gives "<card> (deleted)".
    s.put(s.dir("loop3") + "/loop/backing_file",
          backing.rfind("/", 0) == 0 ? backing : card + backing);
    // loop4 stands on loop3 through a device node with loop3's number;
    // only the system's own /dev/loop3 is one (making nodes needs root).
    s.disk("loop4", "7:4", "virtual", 100, false);
    // dm-1 exists in every case but holds loop3 only in the "held" case.
    s.disk("dm-1", "254:1", "virtual", 100, false);
    if (c.held)
      s.hold("dm-1", "loop3");
    SystemView sys;
    sys.sysfsRoot = root / "sys";
    sys.askDevices = false;
    sys.procRoot = root / "proc";
    // /proc is created empty so that listing it succeeds. WhatCannotBeSeenIsRefused shows that a
    // missing /proc is refused.
    fs::create_directories(root / "proc");
    sys.mounts = c.mounts;
    struct stat node;
    // True only when the system's /dev/loop3 is a block device numbered 7:3. loop4's backing path
    // and the "loop3" opener both need that real node.
    bool haveLoop3Node = ::stat("/dev/loop3", &node) == 0 &&
                         S_ISBLK(node.st_mode) && node.st_rdev == makedev(7, 3);
    if (haveLoop3Node)
      s.put(s.dir("loop4") + "/loop/backing_file", "/dev/loop3");
    else if (std::string(c.name) == "stacked and mounted")
      continue;
    // Each opener gets proc/<pid>/comm reading "editor", which appears in the expected reasons,
    // and a descriptor link fd/5. The link points at the card, at /dev/loop3, or, for "gone", at a
    // path under the root that is never created.
    for (auto &[pid, target] : c.openers) {
      fs::create_directories(root / ("proc/" + pid + "/fd"));
      std::ofstream(root / ("proc/" + pid + "/comm")) << "editor\n";
      std::string to = target == "card.img" ? card
                       : target == "loop3"  ? "/dev/loop3"
                                            : root / "nothing";
      // Without a real loop3 node this link is left dangling, and the case is skipped just below.
      if (target == "loop3" && !haveLoop3Node)
        to = root / "nothing";
      fs::create_symlink(to, root / ("proc/" + pid + "/fd/5"));
    }
    if (std::string(c.name) == "its loop device open in a program" &&
        !haveLoop3Node)
      continue;
    std::vector<std::string> notes;
    Expected<std::vector<StackMember>> verdict =
        CheckNotInUse(sys, cardId, -1, "C", ::getpid(), CardUse::Write, notes);
    // An empty expected reason means the check must pass; any other must appear in the error.
    if (*c.reason == 0) {
      EXPECT_TRUE(verdict) << verdict.error();
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_NE(verdict.error().find(c.reason), std::string::npos)
        << verdict.error();
  }
}

} // namespace

namespace {

// What the non-root look cannot be sure of is refused, never passed: a
// file name with a newline, swap, and listings that fail.
TEST(InUse, WhatCannotBeSeenIsRefused) {
  // Each case removes or fakes one thing the check relies on, and each must end in a refusal,
  // never a pass.
  struct Case {
    const char *name;
    const char *cardName;
    bool mounted; // loop3 over the card, mounted
    bool swap;    // the card listed in /proc/swaps
    bool noProc;  // /proc cannot be listed
    bool noBlock; // /sys/block cannot be listed
    const char *mountsError;
    const char *reason;
  } cases[] = {
      {"newline in the name, mounted", "a\nb.img", true, false, false, false,
       "", "C: /dev/loop3 (a loop device over it) holds a mounted file system"},
      {"the card file is swap", "my card.img", false, true, false, false, "",
       "C is in use as swap; refused (swapoff it first)"},
      {"processes cannot be listed", "card.img", false, false, true, false, "",
       "cannot check whether C is in use: No such file or directory"},
      {"loop devices cannot be listed", "card.img", false, false, false, true,
       "", "cannot check whether C is in use: No such file or directory"},
      {"mounts cannot be read", "card.img", false, false, false, false,
       "/proc/self/mountinfo: Too many open files",
       "cannot check whether C is in use: /proc/self/mountinfo: Too many open "
       "files"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    const std::string card = dir / c.cardName;
    // The card's name may hold a newline or a space, which the mount and swap checks must still
    // match.
    fixtures::MakeCard(card, 100);
    struct stat st;
    ASSERT_EQ(::stat(card.c_str(), &st), 0);
    fixtures::TempDir root;
    FakeSysfs s(root / "sys");
    s.disk("loop3", "7:3", "virtual", 100, false);
    s.put(s.dir("loop3") + "/loop/backing_file", card);
    if (c.noBlock)
      fs::remove_all(root / "sys/block");
    SystemView sys;
    sys.sysfsRoot = root / "sys";
    sys.askDevices = false;
    sys.procRoot = root / "proc";
    // The given error text is expected back inside "cannot check whether C is in use: ".
    sys.mountsError = c.mountsError;
    if (c.mounted)
      sys.mounts = {{"7:3", "/dev/loop3", "/mnt/fs", "/", "", ""}};
    // When noProc is set, /proc is never created, so listing processes fails.
    if (!c.noProc)
      fs::create_directories(root / "proc");
    // Writes a /proc/swaps with a header and one file entry, with spaces written as \040. "my
    // card.img" has a space, so the escaped form must still be matched to the card.
    if (c.swap) {
      std::string escaped;
      for (char ch : card)
        escaped += ch == ' ' ? std::string("\\040") : std::string(1, ch);
      std::ofstream(root / "proc/swaps")
          << "Filename\tType\tSize\tUsed\tPriority\n"
          << escaped << "\tfile\t100\t0\t-2\n";
    }
    std::vector<std::string> notes;
    Expected<std::vector<StackMember>> verdict = CheckNotInUse(
        sys, FileIdentity::Of(st), -1, "C", ::getpid(), CardUse::Write, notes);
    // Every case here must be refused.
    ASSERT_FALSE(verdict);
    EXPECT_NE(verdict.error().find(c.reason), std::string::npos)
        << verdict.error();
  }
}

} // namespace

namespace {

// The card's whole tree on fixture trees, however deep or wide: loop
// devices stacked in both directions, partitions of any number (major 259
// too) and what stands on them, down to the disk at the bottom.
TEST(CardTree, EveryDepthEveryPartitionEveryStack) {
  fixtures::TempDir dir;
  const std::string card = dir / "card.img";
  fixtures::MakeCard(card, 100);
  struct stat st;
  ASSERT_EQ(::stat(card.c_str(), &st), 0);
  // loopName(3) is "loop3" and loopNumber(3) is "7:3". mounted builds an ext4 mount at
  // /mnt/<name>.
  auto loopName = [](int n) { return "loop" + std::to_string(n); };
  auto loopNumber = [](int n) { return "7:" + std::to_string(n); };
  auto mounted = [](const std::string &number, const std::string &name) {
    return Mount{number, "/dev/" + name, "/mnt/" + name, "/", "ext4", ""};
  };

  struct Case {
    std::string name;
    int stack;           // loop0..loopN-1, each over the one before
    bool overSystemDisk; // loop0 over /dev/sda, else over the card file
    bool partitions;     // loop0 has partitions 1 and 3
    std::vector<std::pair<std::string, std::string>> extra; // loop, backing
    std::vector<Mount> mounts;
    std::string heldPartition; // held by dm-2
    int cardLoop;              // the card is this loop device; -1: the file
    std::string reason;
  };
  std::vector<Case> cases;
  // For depths 9 and 20 there are two cases each. In the first, the card is the top loop device of
  // a chain that ends on /dev/sda. For depth 9, loop0 sits on /dev/sda, loop1 to loop8 each sit on
  // the one before, and the card is loop8 (7:8).
  for (int depth : {9, 20}) {
    cases.push_back({"card on " + std::to_string(depth) +
                         " loop devices over the system disk",
                     depth,
                     true,
                     false,
                     {},
                     {mounted("8:1", "sda1")},
                     "",
                     depth - 1,
                     ""});
    // Turns sda1's mount into the root file system, so the card is refused for standing on the
    // system disk.
    cases.back().mounts[0].mountPoint = "/";
    cases.back().reason = "C: stands on /dev/sda, which holds the running "
                          "system's root file system";
    // In the second case the card is the file and the top loop device is mounted. For depth 9 the
    // reason begins "/dev/loop8 (a loop device over /dev/loop7 (a loop device over", and only that
    // prefix is checked.
    cases.push_back({"the top of " + std::to_string(depth) +
                         " loop devices over the card file is mounted",
                     depth,
                     false,
                     false,
                     {},
                     {mounted(loopNumber(depth - 1), loopName(depth - 1))},
                     "",
                     -1,
                     "C: /dev/" + loopName(depth - 1) +
                         " (a loop device over /dev/" + loopName(depth - 2) +
                         " (a loop device over"});
  }
  for (const char *part : {"1", "3"}) {
    std::string p = std::string("loop0p") + part;
    // The partition number and the minor differ: partition 1 is 259:0 and partition 3 is 259:2.
    std::string number = std::string("259:") + (part[0] == '1' ? "0" : "2");
    cases.push_back({std::string("partition ") + part + " mounted",
                     1,
                     false,
                     true,
                     {},
                     {mounted(number, p)},
                     "",
                     -1,
                     "C: /dev/" + p +
                         " (a partition of /dev/loop0 (a loop device over "
                         "it)) holds a mounted file system (/mnt/" +
                         p + ")"});
    // A loop device backed by the partition's node, and mounted, must be traced back through the
    // partition to the card.
    cases.push_back(
        {std::string("a loop device over partition ") + part + " mounted",
         1,
         false,
         true,
         {{"loop5", "/dev/" + p}},
         {mounted("7:5", "loop5")},
         "",
         -1,
         "C: /dev/loop5 (a loop device over /dev/" + p +
             " (a partition of /dev/loop0 (a loop device over "
             "it))) holds a mounted file system"});
    // dm-2 holds the partition, with nothing mounted.
    cases.push_back({std::string("partition ") + part + " held",
                     1,
                     false,
                     true,
                     {},
                     {},
                     p,
                     -1,
                     "C: /dev/" + p +
                         " (a partition of /dev/loop0 (a loop "
                         "device over it)) is in use by dm-2"});
    // The card is loop0 itself (cardLoop 0), so the partition is described as "a partition of it".
    cases.push_back({std::string("the card device, a loop over partition ") +
                         part + " mounted",
                     1,
                     false,
                     true,
                     {{"loop5", "/dev/" + p}},
                     {mounted("7:5", "loop5")},
                     "",
                     0,
                     "C: /dev/loop5 (a loop device over /dev/" + p +
                         " (a partition of it)) holds a mounted file system"});
  }
  // The chain runs up from loop0 through partition 3, loop5 and loop6, and only the top, loop6, is
  // mounted.
  cases.push_back({"loop over loop over partition over loop",
                   1,
                   false,
                   true,
                   {{"loop5", "/dev/loop0p3"}, {"loop6", "/dev/loop5"}},
                   {mounted("7:6", "loop6")},
                   "",
                   -1,
                   "C: /dev/loop6 (a loop device over /dev/loop5 (a loop "
                   "device over /dev/loop0p3"});
  // With no reason, the check must pass and return every member of the tree.
  cases.push_back(
      {"partitions, nothing on them", 1, false, true, {}, {}, "", -1, ""});
  cases.push_back({"20 idle loop devices over the card file",
                   20,
                   false,
                   false,
                   {},
                   {},
                   "",
                   -1,
                   ""});

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir root;
    FakeSysfs s(root / "sys");
    // sda and sda1 are in every tree, but they matter only when loop0 stands on /dev/sda.
    s.disk("sda", "8:0", kSata, 1000215216, false);
    s.partition("sda", "sda1", "8:1");
    for (int n = 0; n < c.stack; ++n) {
      s.disk(loopName(n), loopNumber(n), "virtual", 100, false);
      // Loop device n > 0 stands on the node of loop n-1. loop0 stands on /dev/sda or on the card
      // file.
      std::string backing = n > 0              ? "/dev/" + loopName(n - 1)
                            : c.overSystemDisk ? "/dev/sda"
                                               : card;
      s.put(s.dir(loopName(n)) + "/loop/backing_file", backing);
    }
    if (c.partitions) {
      s.partition("loop0", "loop0p1", "259:0");
      s.partition("loop0", "loop0p3", "259:2");
    }
    for (auto &[name, backing] : c.extra) {
      // The number comes from the name: "loop5" gives substr(4) = "5", so 7:5.
      s.disk(name, "7:" + name.substr(4), "virtual", 100, false);
      s.put(s.dir(name) + "/loop/backing_file", backing);
    }
    if (!c.heldPartition.empty()) {
      s.disk("dm-2", "254:2", "virtual", 100, false);
      s.hold("dm-2", c.heldPartition);
    }
    SystemView sys;
    sys.sysfsRoot = root / "sys";
    sys.askDevices = false;
    sys.procRoot = root / "proc";
    fs::create_directories(root / "proc");
    sys.mounts = c.mounts;
    FileIdentity cardId = FileIdentity::Of(st);
    // The file identity is replaced by a block device numbered 7:cardLoop, so the card is that
    // loop device and not the file.
    if (c.cardLoop >= 0) {
      cardId = FileIdentity();
      cardId.block = true;
      cardId.rdev = makedev(7, static_cast<unsigned>(c.cardLoop));
    }
    std::vector<std::string> notes;
    Expected<std::vector<StackMember>> verdict =
        CheckNotInUse(sys, cardId, -1, "C", ::getpid(), CardUse::Write, notes);
    if (c.reason.empty()) {
      ASSERT_TRUE(verdict) << verdict.error();
      // Every device of the tree is in it, whichever end the card is.
      EXPECT_EQ(verdict->size(),
                static_cast<size_t>(c.stack) + 1 + (c.partitions ? 2 : 0));
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_NE(verdict.error().find(c.reason), std::string::npos)
        << verdict.error();
  }
}

// A tree too large to check is refused, never passed half-checked.
TEST(CardTree, ATreeTooLargeToCheckIsRefused) {
  fixtures::TempDir dir;
  const std::string card = dir / "card.img";
  fixtures::MakeCard(card, 100);
  struct stat st;
  ASSERT_EQ(::stat(card.c_str(), &st), 0);
  fixtures::TempDir root;
  FakeSysfs s(root / "sys");
  SystemView sys;
  // The loop devices made below, each directly over the card, number exactly maxTreeMembers, and
  // the check is expected to refuse.
  sys.maxTreeMembers = 64;
  for (size_t n = 0; n < sys.maxTreeMembers; ++n) {
    std::string name = "loop" + std::to_string(n);
    s.disk(name, "7:" + std::to_string(n), "virtual", 100, false);
    s.put(s.dir(name) + "/loop/backing_file", card);
  }
  sys.sysfsRoot = root / "sys";
  sys.askDevices = false;
  sys.procRoot = root / "proc";
  fs::create_directories(root / "proc");
  std::vector<std::string> notes;
  Expected<std::vector<StackMember>> verdict = CheckNotInUse(
      sys, FileIdentity::Of(st), -1, "C", ::getpid(), CardUse::Write, notes);
  ASSERT_FALSE(verdict);
  EXPECT_NE(verdict.error().find("too many to check; refused"),
            std::string::npos)
      << verdict.error();
}

// Names that come from the system (a mount point, a store's file name, a
// model) are shown escaped in every message.
TEST(CardTree, NamesFromTheSystemAreEscaped) {
  fixtures::TempDir dir;
  // The card's name holds a raw \x1b byte. Its reason from ClassifyDevice must not carry that byte
  // through.
  const std::string card = dir / "card\x1b[2J.img";
  fixtures::MakeCard(card, 100);
  struct stat st;
  ASSERT_EQ(::stat(card.c_str(), &st), 0);
  fixtures::TempDir root;
  FakeSysfs s(root / "sys");
  s.disk("loop3", "7:3", "virtual", 100, false);
  s.put(s.dir("loop3") + "/loop/backing_file", card);
  SystemView sys;
  sys.sysfsRoot = root / "sys";
  sys.askDevices = false;
  sys.procRoot = root / "proc";
  fs::create_directories(root / "proc");
  sys.mounts = {{"7:3", "/dev/loop3",
                 "/mnt/\xc2\x9b"
                 "31mred\n",
                 "/", "ext4", ""}};
  std::vector<std::string> notes;
  Expected<std::vector<StackMember>> verdict = CheckNotInUse(
      sys, FileIdentity::Of(st), -1, "C", ::getpid(), CardUse::Write, notes);
  ASSERT_FALSE(verdict);
  EXPECT_NE(verdict.error().find("(/mnt/\\u{009b}31mred\\n)"),
            std::string::npos)
      << verdict.error();
  DeviceInfo d = ClassifyDevice(sys, "loop3");
  EXPECT_EQ(d.reason.find('\x1b'), std::string::npos) << d.reason;
}

// In a child PID namespace the processes outside are hidden; the first
// namespace has a fixed number.
TEST(CardTree, AChildPidNamespaceIsTold) {
  // Only the text of the fake proc/self/ns/pid link differs between the cases: the first must read
  // as seeing every process, the second not.
  struct Case {
    const char *link;
    bool seesAll;
  } cases[] = {{"pid:[4026531836]", true}, {"pid:[4026532981]", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link);
    fixtures::TempDir root;
    fs::create_directories(root / "proc/self/ns");
    fs::create_symlink(c.link, root / "proc/self/ns/pid");
    SystemView sys;
    sys.procRoot = root / "proc";
    EXPECT_EQ(SeesAllProcesses(sys), c.seesAll);
  }
}

} // namespace
