// A block device card without root: a card image file that the system-call
// table shows as the USB disk sdx, with a fixture sysfs around it. Every
// call the commands make on the device is made to fail in turn, and the
// kernel's in-use answers (a held device, a busy exclusive open, a probe
// that cannot be made) are given, so that each is seen to refuse or fail
// as it should, with nothing written where nothing may be.

#include "support/Syscalls.h"

#include "FakeSysfs.h"
#include "Fixtures.h"
#include "InProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

using fixtures::Outcome;
using tavorin::ScopedSyscall;
using tavorin::sys;
using tavorin::Syscalls;

namespace {

constexpr uint64_t kCardSectors = 4000000;
const char *const kUsbHost =
    "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0";

// What the fake device answers, and the one fault of the case. Calls come
// from several threads (the writers, the read-ahead), hence the lock.
struct FakeDevice {
  std::mutex mutex;
  dev_t fileDev = 0;
  ino_t fileIno = 0;
  dev_t rdev = makedev(8, 16);
  uint64_t bytes = kCardSectors * 512;
  int readOnly = 0;
  bool held = false; // another holder: an exclusive open fails with EBUSY
  // The loop device over the card, /dev/loop9, to its exclusive probe:
  // 0 free, else the errno of the failed open.
  int loopProbe = 0;

  // The fault: the calls of `call` on the card after the first `skip` fail
  // with `error`.
  std::string call;
  int error = 0;
  int skip = 0;
  // An open, or an fstat of a descriptor, fails only when its flags hold
  // all of these.
  int flagsWith = 0;
  int exclusiveOpens = 0;
} gDevice;

bool isCard(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_dev == gDevice.fileDev &&
         st.st_ino == gDevice.fileIno;
}
bool isCardFd(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && isCard(st);
}
bool isCardPath(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 && isCard(st);
}
// Whether this call on the card fails: every one after the first `skip`,
// as a device that has begun to fail keeps failing. Early looks that pass
// a failure by (the check that the outputs are not the card) cannot hide
// it from the open that follows.
bool failHere(const char *call) {
  std::lock_guard<std::mutex> lock(gDevice.mutex);
  if (gDevice.call != call)
    return false;
  if (gDevice.skip > 0) {
    --gDevice.skip;
    return false;
  }
  errno = gDevice.error;
  return true;
}
void asDevice(struct stat *st) {
  st->st_mode = S_IFBLK | (st->st_mode & 07777);
  st->st_rdev = gDevice.rdev;
  st->st_size = 0;
}

int fakeOpen(const char *path, int flags, mode_t mode) {
  if (std::strcmp(path, "/dev/loop9") == 0) {
    // Only the exclusive probe is answered; the loop driver cannot be
    // asked, so the store is found through the file that sysfs names.
    if (!(flags & O_EXCL)) {
      errno = ENOENT;
      return -1;
    }
    if (gDevice.loopProbe != 0) {
      errno = gDevice.loopProbe;
      return -1;
    }
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (!isCardPath(path))
    return ::open(path, flags, mode);
  if ((flags & O_EXCL) && !(flags & O_PATH)) {
    ++gDevice.exclusiveOpens;
    if (gDevice.held) {
      errno = EBUSY;
      return -1;
    }
  }
  if ((flags & gDevice.flagsWith) == gDevice.flagsWith && failHere("open"))
    return -1;
  return ::open(path, flags, mode);
}
int fakeFstat(int fd, struct stat *st) {
  int r = ::fstat(fd, st);
  if (r != 0 || !isCard(*st))
    return r;
  int flags = ::fcntl(fd, F_GETFL);
  if ((flags & gDevice.flagsWith) == gDevice.flagsWith && failHere("fstat"))
    return -1;
  asDevice(st);
  return 0;
}
int fakeStat(const char *path, struct stat *st) {
  int r = ::stat(path, st);
  if (r != 0 || !isCard(*st))
    return r;
  asDevice(st);
  return 0;
}
int fakeIoctl(int fd, unsigned long request, void *argument) {
  if (!isCardFd(fd))
    return ::ioctl(fd, request, argument);
  if (request == BLKGETSIZE64) {
    if (failHere("ioctl BLKGETSIZE64"))
      return -1;
    *static_cast<uint64_t *>(argument) = gDevice.bytes;
    return 0;
  }
  if (request == BLKROGET) {
    if (failHere("ioctl BLKROGET"))
      return -1;
    *static_cast<int *>(argument) = gDevice.readOnly;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}
int fakeFcntl(int fd, int command, int argument) {
  if (command == F_SETFL && isCardFd(fd) && failHere("fcntl"))
    return -1;
  return ::fcntl(fd, command, argument);
}
ssize_t fakePwrite(int fd, const void *buffer, size_t count, off_t offset) {
  if (isCardFd(fd) && failHere("pwrite"))
    return -1;
  return ::pwrite(fd, buffer, count, offset);
}
ssize_t fakePread(int fd, void *buffer, size_t count, off_t offset) {
  if (isCardFd(fd) && failHere("pread"))
    return -1;
  return ::pread(fd, buffer, count, offset);
}
int fakeFdatasync(int fd) {
  if (isCardFd(fd) && failHere("fdatasync"))
    return -1;
  return ::fdatasync(fd);
}
int fakeSyncFileRange(int fd, off_t offset, off_t count, unsigned flags) {
  if (isCardFd(fd) && failHere("sync_file_range"))
    return -1;
  return ::sync_file_range(fd, offset, count, flags);
}
int fakeFadvise(int fd, off_t offset, off_t length, int advice) {
  if (isCardFd(fd) && failHere("posix_fadvise"))
    return EINVAL; // this one returns its error
  return ::posix_fadvise(fd, offset, length, advice);
}
// Calls on the fixture sysfs and proc: the part of the path tells which.
std::string gSysfs, gProc;
char *fakeRealpath(const char *path, char *resolved) {
  if (std::string(path).rfind(gSysfs + "/dev/block/", 0) == 0 &&
      failHere("realpath"))
    return nullptr;
  return ::realpath(path, resolved);
}
DIR *fakeOpendir(const char *path) {
  if ((std::string(path) == gSysfs + "/block" && failHere("opendir sysfs")) ||
      (std::string(path) == gProc && failHere("opendir proc")))
    return nullptr;
  return ::opendir(path);
}
ssize_t fakeRead(int fd, void *buffer, size_t count) {
  if (fixtures::PathOfFd(fd).rfind(gSysfs, 0) == 0 && failHere("read sysfs"))
    return -1;
  return ::read(fd, buffer, count);
}

class BlockDevice : public ::testing::Test {
protected:
  void SetUp() override { fresh(); }

  // A new card, sysfs and proc, and no fault yet.
  void fresh() {
    dir_ = std::make_unique<fixtures::TempDir>();
    card_ = std::filesystem::canonical(dir_->path()).string() + "/sdx.img";
    fixtures::MakeCard(card_, kCardSectors);
    fixtures::WriteFile(*dir_ / "zImage", fixtures::ImageBytes('k', 2000000));
    struct stat st;
    ::stat(card_.c_str(), &st);
    gDevice.call.clear();
    gDevice.error = gDevice.skip = gDevice.flagsWith = 0;
    gDevice.fileDev = st.st_dev;
    gDevice.fileIno = st.st_ino;
    gDevice.bytes = kCardSectors * 512;
    gDevice.readOnly = 0;
    gDevice.held = false;
    gDevice.loopProbe = 0;
    gDevice.exclusiveOpens = 0;

    fixtures::FakeSysfs s(*dir_ / "sys");
    s.disk("sdx", "8:16", kUsbHost, kCardSectors, true);
    s.put(s.dir("sdx") + "/../../vendor", "Generic");
    s.put(s.dir("sdx") + "/../../model", "Card Reader");
    std::filesystem::create_directories(*dir_ / "proc");
    gSysfs = *dir_ / "sys";
    gProc = *dir_ / "proc";
    view_.sysfsRoot = gSysfs;
    view_.procRoot = gProc;
    view_.askDevices = true;
  }

  // A loop device over the card, as the kernel lists it.
  void loopOverTheCard() {
    fixtures::FakeSysfs s(*dir_ / "sys");
    s.disk("loop9", "7:9", "virtual", kCardSectors, false);
    s.put(s.dir("loop9") + "/loop/backing_file", card_);
  }

  Outcome run(std::vector<std::string> args) {
    std::vector<std::string> all = {args.front(), "--card", card_};
    all.insert(all.end(), args.begin() + 1, args.end());
    return fixtures::RunInProcess(dir_->path(), all, view_);
  }

  // `text` with CARD standing for the card's path.
  std::string named(std::string text) const {
    for (size_t at; (at = text.find("CARD")) != std::string::npos;)
      text.replace(at, 4, card_);
    return text;
  }

  // The card as a sparse file: nothing written keeps it free of data.
  bool blank() {
    int fd = ::open(card_.c_str(), O_RDONLY);
    off_t data = ::lseek(fd, 0, SEEK_DATA);
    ::close(fd);
    return data < 0;
  }

  std::unique_ptr<fixtures::TempDir> dir_;
  std::string card_;
  tavorin::SystemView view_;

  ScopedSyscall<decltype(Syscalls::open)> open_{sys().open, fakeOpen};
  ScopedSyscall<decltype(Syscalls::fstat)> fstat_{sys().fstat, fakeFstat};
  ScopedSyscall<decltype(Syscalls::stat)> stat_{sys().stat, fakeStat};
  ScopedSyscall<decltype(Syscalls::ioctl)> ioctl_{sys().ioctl, fakeIoctl};
  ScopedSyscall<decltype(Syscalls::fcntl)> fcntl_{sys().fcntl, fakeFcntl};
  ScopedSyscall<decltype(Syscalls::pwrite)> pwrite_{sys().pwrite, fakePwrite};
  ScopedSyscall<decltype(Syscalls::pread)> pread_{sys().pread, fakePread};
  ScopedSyscall<decltype(Syscalls::fdatasync)> sync_{sys().fdatasync,
                                                     fakeFdatasync};
  ScopedSyscall<decltype(Syscalls::sync_file_range)> range_{
      sys().sync_file_range, fakeSyncFileRange};
  ScopedSyscall<decltype(Syscalls::posix_fadvise)> advise_{sys().posix_fadvise,
                                                           fakeFadvise};
  ScopedSyscall<decltype(Syscalls::realpath)> realpath_{sys().realpath,
                                                        fakeRealpath};
  ScopedSyscall<decltype(Syscalls::opendir)> opendir_{sys().opendir,
                                                      fakeOpendir};
  ScopedSyscall<decltype(Syscalls::read)> read_{sys().read, fakeRead};
};

// The fake itself: the card passes as the USB disk and is written whole.
TEST_F(BlockDevice, AFreeDeviceIsWrittenAndVerified) {
  Outcome r = run({"fuse", "--yes", "--kernel", "zImage"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("card " + card_ +
                       ": 4000000 sectors (1.9 GiB); on USB, Generic Card "
                       "Reader"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("verified"), std::string::npos) << r.out;
  EXPECT_EQ(gDevice.exclusiveOpens, 1) << "the card is opened exclusively";
  std::vector<uint8_t> tag = fixtures::ReadSectors(card_, 3990733, 1);
  EXPECT_EQ(tag[508] | (tag[509] << 8) | (tag[510] << 16), 2000000);
}

// Each call on the device fails in turn. Before the first write the run is
// refused with nothing written; after it, the run fails and says what was
// written; calls whose failure only costs speed pass unseen.
TEST_F(BlockDevice, EveryCallOnTheDeviceThatFailsIsReported) {
  struct Case {
    const char *call;
    int error;
    int skip;      // matching calls that succeed first
    int flagsWith; // for open and fstat: only with these flags
    int exit;
    std::string mustSay; // empty: a run that succeeds
    bool blank;          // nothing may reach the card
  } cases[] = {
      {"open", EACCES, 0, O_PATH, 2, ": " + std::string(std::strerror(EACCES)),
       true},
      {"open", EACCES, 0, O_EXCL, 2,
       "(/dev/sdx): cannot open the device: " +
           std::string(std::strerror(EACCES)),
       true},
      {"open", ENOMEDIUM, 0, O_EXCL, 2,
       "cannot open the device: " + std::string(std::strerror(ENOMEDIUM)),
       true},
      {"fstat", EIO, 0, O_PATH, 2, ": " + std::string(std::strerror(EIO)),
       true},
      {"fstat", EIO, 0, O_RDWR, 2,
       "(/dev/sdx): the device changed while being opened; refused", true},
      {"ioctl BLKGETSIZE64", ENOTTY, 0, 0, 2,
       "(/dev/sdx): cannot read the device's size: " +
           std::string(std::strerror(ENOTTY)),
       true},
      // Not knowing the switch is no refusal: a write would meet it.
      {"ioctl BLKROGET", EINVAL, 0, 0, 0, "", false},
      {"realpath", EIO, 0, 0, 2,
       "the kernel does not list this block device, so it cannot be "
       "checked; refused",
       true},
      {"opendir sysfs", EACCES, 0, 0, 2,
       std::string("cannot check whether CARD (/dev/sdx) is in use: ") +
           std::strerror(EACCES),
       true},
      // An attribute that cannot be read is never taken for a good one.
      {"read sysfs", EIO, 0, 0, 2,
       "(/dev/sdx): cannot be judged: its size in sysfs: " +
           std::string(std::strerror(EIO)) + "; refused",
       true},
      {"opendir proc", EMFILE, 0, 0, 2,
       std::string("cannot check whether CARD (/dev/sdx) is in use: ") +
           std::strerror(EMFILE),
       true},
      // O_DIRECT refused: written through the cache instead.
      {"fcntl", EINVAL, 0, 0, 0, "", false},
      {"pwrite", EIO, 0, 0, 1,
       std::string("writing the size tag of kernel (zImage) at sector 3990733 "
                   "on CARD failed: ") +
           std::strerror(EIO),
       false},
      {"pwrite", ENOSPC, 1, 0, 1,
       std::string(
           "writing kernel (zImage) at sector 3990734 on CARD failed: ") +
           std::strerror(ENOSPC) +
           "; written before the failure: kernel: size tag 3990733 and 0 of "
           "3907 sectors",
       false},
      {"sync_file_range", EIO, 0, 0, 0, "", false},
      {"posix_fadvise", EINVAL, 0, 0, 0, "", false},
      {"fdatasync", EIO, 0, 0, 1,
       std::string("syncing CARD failed: ") + std::strerror(EIO) + "; sectors ",
       false},
      {"pread", EIO, 0, 0, 1,
       std::string("verify failed: reading back the size tag of kernel "
                   "(zImage) at sector 3990733 on CARD failed: ") +
           std::strerror(EIO),
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.call) + std::string(" ") +
                 std::strerror(c.error) + " after " + std::to_string(c.skip));
    fresh();
    gDevice.call = c.call;
    gDevice.error = c.error;
    gDevice.skip = c.skip;
    gDevice.flagsWith = c.flagsWith;
    Outcome r = run({"fuse", "--yes", "--kernel", "zImage"});
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.mustSay.empty()) {
      EXPECT_NE(r.out.find("verified"), std::string::npos) << r.out << r.err;
    } else
      EXPECT_NE(r.err.find(named(c.mustSay)), std::string::npos) << r.err;
    if (c.blank) {
      EXPECT_TRUE(blank()) << "written after a refusal";
    }
    EXPECT_EQ(r.err.find("verified"), std::string::npos) << r.err;
  }
}

// The kernel's in-use answers: a device held by another (its exclusive
// open busy), and a loop device over the card that is held, free, or
// cannot be probed. A run that drops O_EXCL, or takes EBUSY for free,
// writes a card that someone else is using.
TEST_F(BlockDevice, TheKernelsInUseAnswersRefuseTheRun) {
  struct Case {
    const char *name;
    bool held;
    bool loop;
    int loopProbe;
    std::vector<std::string> command;
    int exit;
    std::string mustSay;
  } cases[] = {
      {"held",
       true,
       false,
       0,
       {"fuse", "--yes"},
       2,
       "CARD (/dev/sdx): the device is in use (mounted, or held by another "
       "program); refused"},
      {"held, read by verify",
       true,
       false,
       0,
       {"verify"},
       2,
       "the device is in use"},
      {"held, read by inspect",
       true,
       false,
       0,
       {"inspect"},
       2,
       "the device is in use"},
      {"loop device over it held",
       false,
       true,
       EBUSY,
       {"fuse", "--yes"},
       2,
       "(/dev/sdx): /dev/loop9 (a loop device over it) is in use (mounted, "
       "maybe in another mount namespace, swap, a journal, or held by "
       "another program); refused"},
      {"loop device over it, no right to probe",
       false,
       true,
       EACCES,
       {"fuse", "--yes"},
       2,
       "(/dev/sdx): /dev/loop9 (a loop device over it) cannot be checked "
       "without root; detach it or run as root"},
      {"loop device over it, probe fails",
       false,
       true,
       EIO,
       {"fuse", "--yes"},
       2,
       std::string(
           "cannot check whether CARD (/dev/sdx) is in use: /dev/loop9: ") +
           std::strerror(EIO)},
      {"loop device over it, free", false, true, 0, {"fuse", "--yes"}, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    gDevice.held = c.held;
    if (c.loop)
      loopOverTheCard();
    gDevice.loopProbe = c.loopProbe;
    std::vector<std::string> args = c.command;
    if (args.front() != "inspect") {
      args.push_back("--kernel");
      args.push_back("zImage");
    }
    Outcome r = run(args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (!c.mustSay.empty()) {
      EXPECT_NE(r.err.find(named(c.mustSay)), std::string::npos) << r.err;
    }
    if (c.exit != 0) {
      EXPECT_TRUE(blank()) << "written while in use";
    }
  }
}

// The layout numbers sectors in 32 bits: a device of exactly 2^32-1
// sectors is taken whole, one sector more is refused; a fraction of a
// sector is dropped.
TEST_F(BlockDevice, TheLargestDeviceTheLayoutAddresses) {
  struct Case {
    uint64_t bytes;
    int exit;
    std::string mustSay;
  } cases[] = {
      {uint64_t{4294967295} * 512, 0, "4294967295 sectors"},
      {uint64_t{4294967295} * 512 + 511, 0, "4294967295 sectors"},
      {uint64_t{4294967296} * 512, 2,
       "4294967296 sectors (2.0 TiB) are more than the card layout can "
       "address: at most 4294967295 sectors"},
      {511, 2, "the device has no medium; refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    fresh();
    gDevice.bytes = c.bytes;
    Outcome r = run({"plan", "--kernel", "zImage"});
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE((c.exit == 0 ? r.out : r.err).find(c.mustSay), std::string::npos)
        << r.out << r.err;
  }
}

TEST_F(BlockDevice, AReadOnlyDeviceIsRefusedForWritingOnly) {
  gDevice.readOnly = 1;
  Outcome fuse = run({"fuse", "--yes", "--kernel", "zImage"});
  EXPECT_EQ(fuse.exit, 2);
  EXPECT_NE(fuse.err.find("(/dev/sdx): the device is read-only; refused"),
            std::string::npos)
      << fuse.err;
  EXPECT_TRUE(blank());
  Outcome plan = run({"plan", "--kernel", "zImage"});
  EXPECT_EQ(plan.exit, 0) << plan.err;
}

} // namespace
