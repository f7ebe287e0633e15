// The promises of the built program that no real card is needed to break:
// odd files as images or card, numbers that do not fit, another program on
// the card, output that cannot be delivered, a card that reads back wrong,
// a path swapped under the run; and the prompt, interrupts and a lost stdout
// through the fuse command itself.

#include "commands/Commands.h"
#include "report/Json.h"
#include "support/Syscalls.h"

#include "Fixtures.h"
#include "InProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

using fixtures::Outcome;
using fixtures::RunTavorin;

namespace {

// The whole card file, to see that a refused run changed nothing.
std::vector<uint8_t> sectorsAround(const std::string &card,
                                   const std::vector<uint64_t> &sectors) {
  std::vector<uint8_t> all;
  for (uint64_t s : sectors) {
    std::vector<uint8_t> one = fixtures::ReadSectors(card, s, 1);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

class Safety : public ::testing::Test {
protected:
  void SetUp() override {
    card_ = dir_ / "card.img";
    fixtures::MakeCard(card_, 4000000);
    fixtures::WriteFile(dir_ / "zImage", fixtures::ImageBytes('k', 2000000));
    fixtures::WriteFile(dir_ / "root.img", fixtures::ImageBytes('r', 5000000));
    // Something on the card where each run would write.
    int fd = ::open(card_.c_str(), O_WRONLY);
    std::vector<uint8_t> old(512, 0x6f);
    for (uint64_t s : watched_)
      ::pwrite(fd, old.data(), 512, static_cast<off_t>(s * 512));
    ::close(fd);
    before_ = sectorsAround(card_, watched_);
  }

  bool cardUnchanged() { return sectorsAround(card_, watched_) == before_; }

  fixtures::TempDir dir_;
  std::string card_;
  // The kernel's tag and first sector, and rootfs's at 1000.
  std::vector<uint64_t> watched_ = {3990733, 3990734, 999, 1000, 1001};
  std::vector<uint8_t> before_;
};

TEST_F(Safety, OddFilesAndNumbersAreRefusedBeforeWriting) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ / "socket").c_str(),
                 sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(s);
  }
  fixtures::WriteFile(dir_ / "empty-card.img", {});
  fixtures::WriteFile(dir_ / "crumb-card.img", std::vector<uint8_t>(511, 1));
  // 2^32 sectors, one more than a 32-bit sector number reaches (sparse).
  fixtures::MakeCard(dir_ / "huge.img", uint64_t{1} << 32);
  fixtures::MakeCard(dir_ / "huger.img", (uint64_t{1} << 32) + 8);
  // A regular file under /dev is not a card, wherever /dev/shm allows one.
  std::string devFile =
      "/dev/shm/tavorin-test-card-" + std::to_string(::getpid());
  fixtures::MakeCard(devFile, 4000000);
  // Files the kernel makes up: a size of 4096 that yields a few bytes, and
  // a size of 0 that yields many.
  const char *shortFile = "/sys/kernel/uevent_seqnum";
  const char *procFile = "/proc/self/status";

  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> mustSay;
    std::vector<std::string> mustNotSay;
  } cases[] = {
      {"image is a FIFO",
       {"--kernel", "fifo"},
       {"kernel (fifo): not a regular file"},
       {}},
      {"image is a socket",
       {"--kernel", "socket"},
       {"kernel (socket): not a regular file"},
       {}},
      {"image is a device",
       {"--kernel", "/dev/zero"},
       {"kernel (/dev/zero): not a regular file"},
       {}},
      {"sector of 23 digits",
       {"--rootfs", "root.img", "--rootfs-sector", "12345678901234567890123"},
       {"rootfs: --rootfs-sector '12345678901234567890123' lies beyond the "
        "card's end",
        "too large"},
       {"digits only"}},
      {"sector past 32 bits",
       {"--rootfs", "root.img", "--rootfs-sector", "99000000000"},
       {"lies beyond the card's end (4000000 sectors", "too large"},
       {"digits only"}},
      {"sector with leading zeros past the end",
       {"--rootfs", "root.img", "--rootfs-sector", "00004000000"},
       {"'00004000000' lies beyond the card's end (4000000 sectors, last "
        "sector 3999999)"},
       {"digits only", "too large"}},
      {"image on sysfs",
       {"--kernel", shortFile},
       {"kernel (/sys/kernel/uevent_seqnum): a file of the kernel's sysfs file "
        "system, not an image file: "
        "its length cannot be trusted"},
       {}},
      {"image on proc",
       {"--kernel", procFile},
       {"a file of the kernel's proc file system, not an image file"},
       {"empty"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "image on sysfs" &&
        !std::filesystem::exists(shortFile))
      continue;
    std::vector<std::string> args = {"fuse", "--card", card_, "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = RunTavorin(dir_, args);
    EXPECT_EQ(r.exit, 2) << r.err;
    for (const std::string &s : c.mustSay)
      EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    for (const std::string &s : c.mustNotSay)
      EXPECT_EQ(r.err.find(s), std::string::npos) << r.err;
    EXPECT_TRUE(cardUnchanged());
  }

  struct CardCase {
    const char *name;
    std::string card;
    std::vector<std::string> mustSay;
    std::vector<std::string> mustNotSay;
  } cards[] = {
      {"device that is not there",
       "/dev/tavorin-no-such-card",
       {"/dev/tavorin-no-such-card: no such device (is the card inserted?)"},
       {"truncate"}},
      {"regular file under /dev",
       devFile,
       {devFile + ": a regular file under /dev, not a device"},
       {}},
      {"empty card image",
       "empty-card.img",
       {"empty-card.img: the card image is 0 bytes, less than one sector"},
       {"beyond"}},
      {"card image under a sector",
       "crumb-card.img",
       {"the card image is 511 bytes, less than one sector"},
       {}},
      {"card of exactly 2^32 sectors",
       "huge.img",
       {"huge.img: 4294967296 sectors (2.0 TiB) are more than the card layout "
        "can address: at most 4294967295 sectors"},
       {}},
      {"card of more than 2^32 sectors",
       "huger.img",
       {"4294967304 sectors", "at most 4294967295"},
       {}},
      {"card file on sysfs",
       shortFile,
       {std::string(shortFile) + ": a file of the kernel's sysfs file system, "
                                 "not a card image; refused"},
       {}},
  };
  for (const CardCase &c : cards) {
    SCOPED_TRACE(c.name);
    if (c.card == shortFile && !std::filesystem::exists(shortFile))
      continue;
    for (const char *command : {"plan", "fuse"}) {
      std::vector<std::string> args = {command, "--card", c.card, "--kernel",
                                       "zImage"};
      if (std::string(command) == "fuse")
        args.push_back("--yes");
      Outcome r = RunTavorin(dir_, args);
      EXPECT_EQ(r.exit, 2) << r.err;
      for (const std::string &s : c.mustSay)
        EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
      for (const std::string &s : c.mustNotSay)
        EXPECT_EQ(r.err.find(s), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(fixtures::ReadBytes(devFile, uint64_t{3990733} * 512, 512),
            std::vector<uint8_t>(512, 0));
  std::filesystem::remove(devFile);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "huge.img"), uint64_t{1} << 41)
      << "never grown or cut";
}

// Another program on the card file: one that holds its lock, and one that
// merely has it open. Both are refused, the second by PID and name.
TEST_F(Safety, ACardFileThatAnotherProgramHasIsRefused) {
  std::string comm = fixtures::Slurp("/proc/self/comm");
  comm = comm.substr(0, comm.find('\n'));
  struct Case {
    const char *name;
    bool lock;
    std::string mustSay;
  } cases[] = {
      {"locked", true, card_ + ": the card image is locked by another program"},
      {"open", false,
       card_ + " is open in another program: PID " +
           std::to_string(::getpid()) + " (" + comm + ")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Not passed down: the shell and timeout that start the run would be
    // holders too, listed before or after this one as their PIDs fall.
    int fd = ::open(card_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.lock) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }
    Outcome r = RunTavorin(
        dir_, {"fuse", "--card", card_, "--yes", "--kernel", "zImage"});
    ::close(fd);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find(c.mustSay), std::string::npos) << r.err;
    EXPECT_TRUE(cardUnchanged());
  }
  // Once they are gone, the same run goes through.
  Outcome r = RunTavorin(
      dir_, {"fuse", "--card", card_, "--yes", "--kernel", "zImage"});
  EXPECT_EQ(r.exit, 0) << r.err;
}

// A file-size limit meets the write: never a silent death by SIGXFSZ.
TEST_F(Safety, AFileSizeLimitIsAReportedFailure) {
  struct Case {
    const char *name;
    const char *limit; // ulimit -f, in KiB
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> mustSay;
  } cases[] = {
      {"mid-image",
       "2048",
       {"--rootfs", "root.img", "--rootfs-sector", "1000"},
       1,
       // 2 MiB is sector 4096: the tag at 999 and sectors 1000-4095 fit.
       {"writing rootfs (root.img) at sector 4096", std::strerror(EFBIG),
        "written before the failure: rootfs: size tag 999 and 3096 of 9766 "
        "sectors from 1000"}},
      {"before the first write",
       "1024",
       {"--kernel", "zImage"},
       2,
       {"writing the size tag of kernel (zImage) at sector 3990733",
        "nothing was written"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"fuse", "--card", card_, "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r =
        RunTavorin(dir_, args, std::string("ulimit -f ") + c.limit + ";");
    EXPECT_EQ(r.exit, c.exit) << r.err;
    for (const std::string &s : c.mustSay)
      EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("verified"), std::string::npos) << r.out;
  }
}

// Output that cannot be delivered is a failure for every command; for fuse
// before writing, it is a refusal that writes nothing.
TEST_F(Safety, UndeliverableOutputIsAFailure) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string before, stdoutTo;
    int exit;
    std::string mustSay;
  } cases[] = {
      {"plan to a full device",
       {"plan", "--card", card_, "--kernel", "zImage"},
       "",
       "/dev/full",
       1,
       "cannot write the plan to stdout: " +
           std::string(std::strerror(ENOSPC))},
      {"plan --json to a full device",
       {"plan", "--json", "--card", card_, "--kernel", "zImage"},
       "",
       "/dev/full",
       1,
       "cannot write the plan to stdout"},
      {"list to a full device",
       {"list"},
       "",
       "/dev/full",
       1,
       "cannot write the device list to stdout"},
      {"fuse to a full device",
       {"fuse", "--yes", "--card", card_, "--kernel", "zImage"},
       "",
       "/dev/full",
       2,
       "cannot write the plan to stdout (" +
           std::string(std::strerror(ENOSPC)) + "); nothing was written"},
      // A pipe whose reader is gone: EPIPE, not a silent SIGPIPE.
      {"fuse into a closed pipe",
       {"fuse", "--yes", "--card", card_, "--kernel", "zImage"},
       "python3 -c 'import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
       "sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)' ",
       "",
       2,
       "cannot write the plan to stdout (" + std::string(std::strerror(EPIPE)) +
           ")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = RunTavorin(dir_, c.args, c.before, c.stdoutTo);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.mustSay), std::string::npos) << r.err;
    EXPECT_TRUE(cardUnchanged());
  }
  // Messages that cannot be delivered: the run does not pass for success.
  for (const char *command : {"plan", "fuse"}) {
    std::vector<std::string> args = {command, "--card", "missing.img",
                                     "--kernel", "zImage"};
    Outcome r = RunTavorin(dir_, args, "", "", "/dev/full");
    EXPECT_NE(r.exit, 0) << command;
  }
  Outcome help = RunTavorin(dir_, {"--help"}, "", "/dev/full");
  EXPECT_NE(help.exit, 0);
}

// Closed standard descriptors and a low descriptor limit: the card must
// not take fd 0-2 and receive a message, and checks that cannot open what
// they look at refuse rather than pass.
TEST_F(Safety, ClosedOrScarceDescriptorsNeverSilenceTheChecks) {
  const std::string closeAll = "bash -c 'exec \"$@\" <&- >&- 2>&-' closer ";
  std::vector<uint8_t> first = fixtures::ReadSectors(card_, 0, 1);
  struct Case {
    const char *name;
    std::string before;
    bool holder; // another program has the card open
    std::vector<std::string> args;
    std::string mustSay; // when stderr is there to say it
  } cases[] = {
      {"all closed, a fuse", closeAll, false, {"--kernel", "zImage"}, ""},
      {"all closed, a missing image",
       closeAll,
       false,
       {"--kernel", "missing.bin"},
       ""},
      // The limit runs out in the checks, not at the image's open.
      {"hard limit 6, card open elsewhere",
       "ulimit -n 6;",
       true,
       {"--kernel", "zImage"},
       "Too many open files"},
      // The soft limit is raised to the hard one, so the check sees it all.
      {"soft limit 6, card open elsewhere",
       "ulimit -S -n 6;",
       true,
       {"--kernel", "zImage"},
       "is open in another program: PID " + std::to_string(::getpid())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.holder ? ::open(card_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::vector<std::string> args = {"fuse", "--yes", "--card", card_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Whatever the test's runner left open is closed first: the limits
    // count from the standard three alone.
    Outcome r = RunTavorin(dir_, args,
                           "for f in /proc/self/fd/*; do n=${f##*/}; "
                           "[ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; "
                           "done 2>/dev/null; " +
                               c.before);
    if (fd >= 0)
      ::close(fd);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find(c.mustSay), std::string::npos) << r.err;
    EXPECT_TRUE(cardUnchanged());
    EXPECT_EQ(fixtures::ReadSectors(card_, 0, 1), first);
  }
}

// A hang-up mid-run stops it with a report; under nohup (SIGHUP ignored on
// entry) it passes the run by, as the operator asked.
TEST_F(Safety, AHangUpStopsTheRunUnlessItWasIgnored) {
  struct Case {
    const char *name;
    bool ignored; // SIGHUP ignored when the run starts
    int exit;
    const char *mustSay;
  } cases[] = {
      {"handled", false, 1, "interrupted while verifying"},
      {"ignored on entry", true, 0, "verified"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction old = {};
    ::sigaction(SIGHUP, nullptr, &old);
    ::signal(SIGHUP, c.ignored ? SIG_IGN : SIG_DFL);
    fixtures::FileFaults faults(std::filesystem::canonical(card_));
    faults.raiseOnRead(SIGHUP);
    Outcome r = fixtures::RunInProcess(
        dir_.path(), {"fuse", "--yes", "--card", card_, "--kernel", "zImage"});
    ::sigaction(SIGHUP, &old, nullptr);
    std::string said = r.out + r.err;
    EXPECT_EQ(r.exit, c.exit) << said;
    EXPECT_NE(said.find(c.mustSay), std::string::npos) << said;
  }
}

// inspect --save stopped by Ctrl-C, SIGTERM or a hang-up mid-image: the
// image being saved is removed, no half file is left under any name, what
// was saved before is listed, exit 1. A signal ignored on entry passes the
// run by.
TEST_F(Safety, AnInspectSaveStoppedBySignalLeavesNoPartialFile) {
  Outcome fused = RunTavorin(dir_, {"fuse", "--yes", "--no-verify", "--card",
                                    card_, "--kernel", "zImage", "--rootfs",
                                    "root.img", "--rootfs-sector", "1000"});
  ASSERT_EQ(fused.exit, 0) << fused.err;
  struct Case {
    int signal;
    bool ignored; // on entry
    int exit;
  } cases[] = {{SIGINT, false, 1},
               {SIGTERM, false, 1},
               {SIGHUP, false, 1},
               {SIGHUP, true, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) +
                 (c.ignored ? ", ignored" : ""));
    const std::string saveTo = dir_ / "saved";
    std::filesystem::remove_all(saveTo);
    std::filesystem::create_directory(saveTo);
    struct sigaction old = {};
    ::sigaction(c.signal, nullptr, &old);
    ::signal(c.signal, c.ignored ? SIG_IGN : SIG_DFL);
    // From the middle of the root file system's sectors on.
    fixtures::FileFaults faults(std::filesystem::canonical(card_));
    faults.raiseOnRead(c.signal, 1000 * 512 + 3000000, 1000 * 512 + 5000000);
    Outcome r = fixtures::RunInProcess(dir_.path(),
                                       {"inspect", "--card", card_, "--save",
                                        saveTo, "--rootfs-sector", "1000"});
    ::sigaction(c.signal, &old, nullptr);
    const std::string err = r.err;
    EXPECT_EQ(r.exit, c.exit) << err;
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(saveTo))
      left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    if (c.exit == 0) {
      EXPECT_EQ(left, (std::vector<std::string>{"kernel.bin", "rootfs.bin"}));
      continue;
    }
    EXPECT_NE(err.find("tavorin: interrupted while reading " + card_ +
                       "; removed the partial " + saveTo + "/rootfs.bin"),
              std::string::npos)
        << err;
    // The kernel is found first or after: either way, only whole files.
    if (left.empty())
      continue;
    EXPECT_EQ(left, std::vector<std::string>{"kernel.bin"});
    EXPECT_NE(err.find("; saved before the failure: " + saveTo + "/kernel.bin"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fixtures::ReadBytes(saveTo + "/kernel.bin", 0, 3000000) ==
                fixtures::ImageBytes('k', 2000000));
  }
}

TEST_F(Safety, ACardThatReadsBackWrongFailsTheVerify) {
  fixtures::FileFaults faults(std::filesystem::canonical(card_));
  faults.corruptReads();
  Outcome r = fixtures::RunInProcess(
      dir_.path(), {"fuse", "--yes", "--card", card_, "--kernel", "zImage"});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(
      r.err.find(
          "tavorin: verify failed: sector 3990733 on " + card_ +
          ", the size tag of kernel (zImage), differs from what was written"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("verified:"), std::string::npos) << r.out;
}

// The card path becomes a symbolic link to another file right after the
// program first looks at it: the write must still go where it looked, and
// the run fails, since the name no longer leads to what was written.
TEST_F(Safety, APathSwappedAfterTheLookDoesNotRedirectTheWrite) {
  std::string victim = dir_ / "victim.img";
  fixtures::MakeCard(victim, 4000000);
  Outcome r =
      RunTavorin(dir_, {"fuse", "--yes", "--card", card_, "--kernel", "zImage"},
                 "LD_PRELOAD=" + fixtures::Quote(TAVORIN_FAULT_SHIM) +
                     " TAVORIN_SHIM_SWAP=" + fixtures::Quote(card_) +
                     " TAVORIN_SHIM_SWAP_TO=" + fixtures::Quote(victim));
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find(card_ + ": now names another file"), std::string::npos)
      << r.err;
  ASSERT_TRUE(std::filesystem::is_symlink(card_)) << "the swap did not happen";
  EXPECT_EQ(fixtures::ReadSectors(victim, 3990733, 2),
            std::vector<uint8_t>(1024, 0))
      << "the write followed the swapped path";
  std::vector<uint8_t> tag =
      fixtures::ReadSectors(card_ + ".moved", 3990733, 1);
  EXPECT_EQ(tag[508] | (tag[509] << 8) | (tag[510] << 16), 2000000)
      << "the card looked at was not written";
}

// The card takes every write, but the write-back of one page fails
// underneath (a card file on a file system over a full device): the run
// ends with exit 1 naming the write-back, never "done" or "verified", and
// the verify is not blamed. Every slot kind, its first and a later chunk,
// EIO and ENOSPC, reported where the write-back starts or at a later wait.
TEST_F(Safety, AFailedWriteBackIsNamedWithAndWithoutVerify) {
  fixtures::WriteFile(dir_ / "boot.bin", fixtures::ImageBytes('b', 300000));
  fixtures::WriteFile(dir_ / "nand.bin", fixtures::ImageBytes('n', 200000));
  const std::vector<std::string> images = {
      "--boot-loader",      "boot.bin", "--kernel",        "zImage",
      "--rootfs",           "root.img", "--rootfs-sector", "1000",
      "--nand-boot-loader", "nand.bin", "--nand-sector",   "3700000"};
  std::vector<std::string> planArgs = {"plan", "--json", "--card", card_};
  planArgs.insert(planArgs.end(), images.begin(), images.end());
  Outcome planned = RunTavorin(dir_, planArgs);
  ASSERT_EQ(planned.exit, 0) << planned.err;
  const nlohmann::json plan =
      nlohmann::json::parse(planned.out)["cards"][0];
  constexpr uint64_t kChunk = 65536;
  for (const nlohmann::json &slot : plan["slots"])
    for (uint64_t chunk : {0, 2})
      for (int error : {EIO, ENOSPC})
        for (bool verify : {true, false}) {
          const bool atStart = (chunk == 0) == (error == EIO);
          const std::string name = slot["slot"];
          SCOPED_TRACE(name + ", chunk " + std::to_string(chunk) + ", " +
                       std::strerror(error) +
                       (atStart ? ", at its start" : ", at a later wait") +
                       (verify ? "" : ", --no-verify"));
          fixtures::MakeCard(card_, 4000000);
          const uint64_t first = slot["first"].get<uint64_t>();
          const uint64_t failing = first + chunk * kChunk / 512;
          std::vector<std::string> args = {"fuse", "--yes", "--card", card_};
          args.insert(args.end(), images.begin(), images.end());
          if (!verify)
            args.push_back("--no-verify");
          fixtures::FileFaults faults(std::filesystem::canonical(card_));
          faults.failWriteBack(failing * 512 + 7, error, atStart);
          Outcome r = fixtures::RunInProcess(dir_.path(), args, std::nullopt,
                                             "chunk=64K,sync-every=128K");
          EXPECT_EQ(r.exit, 1) << r.err;
          EXPECT_NE(r.err.find(std::strerror(error)), std::string::npos)
              << r.err;
          if (atStart)
            EXPECT_NE(r.err.find("tavorin: writing back sectors " +
                                 std::to_string(failing) + "-"),
                      std::string::npos)
                << r.err;
          else
            EXPECT_TRUE(r.err.find("tavorin: writing back sector") !=
                            std::string::npos ||
                        r.err.find("tavorin: syncing " + card_ + " failed") !=
                            std::string::npos)
                << r.err;
          EXPECT_NE(r.err.find("written before the failure: "),
                    std::string::npos)
              << r.err;
          EXPECT_EQ(r.err.find("verify failed"), std::string::npos) << r.err;
          EXPECT_EQ(r.out.find("verified"), std::string::npos) << r.out;
          EXPECT_EQ(r.out.find("done"), std::string::npos) << r.out;
        }
}

// Paths are bytes: JSON stays valid UTF-8 and loses none of them; the
// table shows control characters and bytes that are not UTF-8 escaped, one
// line per slot.
TEST_F(Safety, PathsThatAreNotTextStayExact) {
  const std::string odd = std::string("k\xff\xfe") + "\n\t" + "\xc3\xa9.bin";
  fixtures::WriteFile(dir_ / odd, fixtures::ImageBytes('k', 1000));
  Outcome json =
      RunTavorin(dir_, {"plan", "--json", "--card", card_, "--kernel", odd});
  ASSERT_EQ(json.exit, 0) << json.err;
  nlohmann::json parsed =
      nlohmann::json::parse(json.out)["cards"][0]; // throws if invalid
  EXPECT_TRUE(tavorin::IsValidUtf8(json.out));
  const nlohmann::json &slot = parsed["slots"][0];
  EXPECT_EQ(slot["file"], "k\xef\xbf\xbd\xef\xbf\xbd\n\t\xc3\xa9.bin");
  EXPECT_EQ(slot["file_hex"], "6bfffe0a09c3a92e62696e");
  EXPECT_FALSE(parsed["card"].contains("path_hex"))
      << "a UTF-8 path needs no second form";

  Outcome text = RunTavorin(dir_, {"plan", "--card", card_, "--kernel", odd});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("  k\\xff\\xfe\\n\\t\xc3\xa9.bin\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3) << text.out;

  Outcome refused =
      RunTavorin(dir_, {"fuse", "--yes", "--card", card_, "--kernel", odd,
                        "--rootfs", "root.img", "--rootfs-sector", "1\n2"});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1)
      << refused.err;
}

// A --save directory whose name is not text: --json gives the saved file's
// own bytes in hex, not those of the escaped form shown in the table.
TEST_F(Safety, SavedPathsThatAreNotTextStayExact) {
  fixtures::WriteFile(dir_ / "zImage", fixtures::ImageBytes('k', 1000));
  ASSERT_EQ(
      RunTavorin(dir_, {"fuse", "--yes", "--card", card_, "--kernel", "zImage"})
          .exit,
      0);
  const std::string odd = std::string("s\xff") + "\x02";
  std::filesystem::create_directory(dir_ / odd);
  Outcome json =
      RunTavorin(dir_, {"inspect", "--json", "--card", card_, "--save", odd});
  ASSERT_EQ(json.exit, 0) << json.err;
  nlohmann::json parsed = nlohmann::json::parse(json.out)["cards"][0];
  EXPECT_TRUE(tavorin::IsValidUtf8(json.out));
  const nlohmann::json &kernel = parsed["slots"][1];
  EXPECT_EQ(kernel["saved"], "s\xef\xbf\xbd\x02/kernel.bin");
  EXPECT_EQ(kernel["saved_hex"], "73ff022f6b65726e656c2e62696e");
  EXPECT_EQ(fixtures::ReadBytes(dir_ / (odd + "/kernel.bin"), 0, 2000),
            fixtures::ImageBytes('k', 1000));
  std::filesystem::remove(dir_ / (odd + "/kernel.bin"));

  Outcome text = RunTavorin(dir_, {"inspect", "--card", card_, "--save", odd});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("saved s\\xff\\x02/kernel.bin\n"), std::string::npos)
      << text.out;
  std::filesystem::remove_all(dir_ / odd);
}

// A program that only reads the card is named by the commands that only
// read, not refused; one that may write is refused by every command.
TEST_F(Safety, ReadOnlyRunsNameReadersAndRefuseWriters) {
  ASSERT_EQ(
      RunTavorin(dir_, {"fuse", "--yes", "--card", card_, "--kernel", "zImage"})
          .exit,
      0);
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char *name;
    int mode;
    std::vector<std::string> args;
    int exit;
    std::string mustSay;
  } cases[] = {
      {"reader, verify",
       O_RDONLY,
       {"verify", "--kernel", "zImage"},
       0,
       "note: " + card_ + " is open for reading in another program: PID " +
           pid},
      {"reader, inspect",
       O_RDONLY,
       {"inspect"},
       0,
       "is open for reading in another program: PID " + pid},
      {"reader, fuse",
       O_RDONLY,
       {"fuse", "--yes", "--kernel", "zImage"},
       2,
       card_ + " is open in another program: PID " + pid},
      {"writer, verify",
       O_RDWR,
       {"verify", "--kernel", "zImage"},
       2,
       card_ + " is open in another program for writing: PID " + pid},
      {"writer, inspect",
       O_WRONLY,
       {"inspect"},
       2,
       "is open in another program for writing: PID " + pid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::open(card_.c_str(), c.mode);
    ASSERT_GE(fd, 0);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--card", card_});
    Outcome r = RunTavorin(dir_, args);
    ::close(fd);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.mustSay), std::string::npos) << r.err;
  }
}

// Output into the card (stdout or stderr opened on it, by any name) would
// land in its sectors: refused before a word is written.
TEST_F(Safety, OutputOnTheCardIsRefusedBeforeAnyWrite) {
  ASSERT_EQ(::link(card_.c_str(), (dir_ / "link.img").c_str()), 0);
  const std::vector<uint8_t> first = fixtures::ReadSectors(card_, 0, 8);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string stdoutTo, stderrTo;
    std::string mustSay;
  } cases[] = {
      {"fuse, stdout on the card",
       {"fuse", "--yes", "--kernel", "zImage"},
       "/dev/null 1<>" + fixtures::Quote(card_),
       "",
       "stdout is the card " + card_},
      {"plan, stdout on a hard link of it",
       {"plan", "--kernel", "zImage"},
       "/dev/null 1<>link.img",
       "",
       "stdout is the card"},
      {"inspect, stdout on the card",
       {"inspect"},
       "/dev/null 1<>card.img",
       "",
       "stdout is the card"},
      {"verify, stderr on the card",
       {"verify", "--kernel", "zImage"},
       "",
       "/dev/null 2<>card.img",
       ""},
      {"fuse, stderr on the card",
       {"fuse", "--yes", "--kernel", "zImage"},
       "",
       "/dev/null 2<>link.img",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--card", card_});
    Outcome r = RunTavorin(dir_, args, "", c.stdoutTo, c.stderrTo);
    EXPECT_EQ(r.exit, 2) << r.err;
    if (!c.mustSay.empty()) {
      EXPECT_NE(r.err.find(c.mustSay), std::string::npos) << r.err;
    }
    EXPECT_TRUE(cardUnchanged());
    EXPECT_EQ(fixtures::ReadSectors(card_, 0, 8), first);
  }
}

// Device names are for devices: a regular file reached through /dev (a
// link there, a path that climbs into it, a path longer than PATH_MAX on a
// file system mounted there) is not a card.
TEST_F(Safety, AFileReachedThroughDevIsNotACard) {
  if (!std::filesystem::is_directory("/dev/shm") ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm";
  const std::string tag = std::to_string(::getpid());
  const std::string link = "/dev/shm/tavorin-test-link-" + tag;
  const std::string deep = "/dev/shm/tavorin-test-deep-" + tag;
  std::filesystem::create_symlink(card_, link);
  std::filesystem::create_symlink(link, dir_ / "via-dev");
  // Deeper than PATH_MAX, made one name at a time.
  std::string component(200, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  int at = ::open(deep.c_str(), O_PATH | O_DIRECTORY);
  std::string cdSteps = "cd " + deep;
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(at, component.c_str(), 0700), 0);
    int next = ::openat(at, component.c_str(), O_PATH | O_DIRECTORY);
    ::close(at);
    at = next;
    cdSteps += " && cd " + component;
  }
  int deepCard =
      ::openat(at, "card.img", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(deepCard, 0);
  ASSERT_EQ(::ftruncate(deepCard, 4000000LL * 512), 0);
  ::close(deepCard);
  ::close(at);

  struct Case {
    const char *name;
    std::string card;
    std::string before;
  } cases[] = {
      {"a link under /dev to the card file", link, ""},
      {"a link to a link under /dev", "via-dev", ""},
      {"a path that climbs into /dev", "../../dev/shm/tavorin-test-link-" + tag,
       ""},
      {"longer than PATH_MAX, from its own directory", "card.img",
       cdSteps + " &&"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = RunTavorin(
        dir_, {"fuse", "--yes", "--card", c.card, "--kernel", dir_ / "zImage"},
        c.before);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("a regular file under /dev, not a device"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(cardUnchanged());
  }
  std::filesystem::remove(link);
  EXPECT_EQ(std::system(("rm -rf " + fixtures::Quote(deep)).c_str()), 0);
}

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {{"", true},
               {"plain", true},
               {"\xc3\xa9", true},
               {"\xf0\x9f\x92\xbe", true},
               {"\xff", false},
               {"\xc3", false},
               {"\xc0\xaf", false},
               {"\xe0\x80\xaf", false},
               {"\xed\xa0\x80", false},
               {"\xf4\x90\x80\x80", false},
               {"\xe2\x82", false}};
  for (const Case &c : cases)
    EXPECT_EQ(tavorin::IsValidUtf8(c.text), c.valid)
        << testing::PrintToString(c.text);
}

// The fuse command itself, with its console and system calls in hand.
class FuseCommand : public Safety {
protected:
  int run(std::vector<const char *> args) {
    std::vector<const char *> argv = {"tavorin",  "fuse",
                                      "--card",   card_.c_str(),
                                      "--kernel", (dir_ / "zImage").c_str()};
    kernelPath_ = dir_ / "zImage";
    argv[5] = kernelPath_.c_str();
    argv.insert(argv.end(), args.begin(), args.end());
    tavorin::ParsedArguments parsed =
        tavorin::ParseArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(parsed.request) << parsed.err;
    env_.system = tavorin::ReadSystemView();
    env_.console.err = err_;
    return tavorin::RunFuse(*parsed.request, env_);
  }
  std::string errText() {
    std::fflush(err_);
    return fixtures::Slurp(errPath_);
  }
  void SetUp() override {
    Safety::SetUp();
    errPath_ = dir_ / "stderr.txt";
    err_ = std::fopen(errPath_.c_str(), "w+");
    outPath_ = dir_ / "stdout.txt";
    out_ = std::fopen(outPath_.c_str(), "w+");
    env_.console.out = out_;
  }
  void TearDown() override {
    std::fclose(err_);
    std::fclose(out_);
  }
  std::string kernelPath_, errPath_, outPath_;
  std::FILE *err_ = nullptr, *out_ = nullptr;
  tavorin::Environment env_;
};

TEST_F(FuseCommand, ThePromptTakesExactlyYes) {
  struct Case {
    const char *answer;
    int exit;
  } cases[] = {{"yes\n", 0}, {"yes", 0},          {"yes\r\n", 0}, {"y\n", 2},
               {"YES\n", 2}, {"yes please\n", 2}, {" yes\n", 2},  {"", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.answer)));
    std::string answer = c.answer;
    std::FILE *in = answer.empty()
                        ? std::fopen("/dev/null", "r")
                        : fmemopen(answer.data(), answer.size(), "r");
    env_.console.in = in;
    env_.console.inIsTerminal = true;
    EXPECT_EQ(run({"--no-verify"}), c.exit) << errText();
    std::fclose(in);
  }
  EXPECT_NE(errText().find("Type yes to go on: "), std::string::npos);
}

// Ctrl-C at the prompt: the read ends empty, but the answer was not "no".
TEST_F(FuseCommand, AnInterruptAtThePromptIsReportedAsOne) {
  volatile std::sig_atomic_t stop = 1;
  std::FILE *in = std::fopen("/dev/null", "r");
  env_.console.in = in;
  env_.console.inIsTerminal = true;
  env_.stop = &stop;
  EXPECT_EQ(run({"--no-verify"}), 2);
  std::fclose(in);
  std::string err = errText();
  EXPECT_NE(err.find("tavorin: interrupted at the prompt; nothing was written"),
            std::string::npos)
      << err;
  EXPECT_TRUE(cardUnchanged());
}

volatile std::sig_atomic_t gStop = 0;
int stopAtSync(int fd) {
  gStop = 1; // as Ctrl-C right after the write, before the verify
  return ::fdatasync(fd);
}

TEST_F(FuseCommand, AnInterruptDuringTheVerifyIsReportedAsOne) {
  gStop = 0;
  env_.stop = &gStop;
  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::fdatasync)> sync(
      tavorin::sys().fdatasync, stopAtSync);
  EXPECT_EQ(run({"--yes"}), 1);
  std::string err = errText();
  EXPECT_NE(err.find("tavorin: interrupted while verifying kernel"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("every size tag and image had been written, the verify "
                     "did not finish"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("verify failed"), std::string::npos) << err;
}

// What another program does to a file while the run goes on, at the first
// sync of a card (the end of its write) or at the first read after it (in
// the verify).
std::function<void()> gAtSync, gInVerify;
bool gSynced = false;
int syncThenAct(int fd) {
  gSynced = true;
  if (auto act = std::exchange(gAtSync, nullptr))
    act();
  return ::fdatasync(fd);
}
ssize_t readThenAct(int fd, void *buf, size_t count, off_t offset) {
  if (gSynced)
    if (auto act = std::exchange(gInVerify, nullptr))
      act();
  return ::pread(fd, buf, count, offset);
}
// The run's reads and syncs, each first doing what the case asks.
struct Acting {
  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::pread)> read{
      tavorin::sys().pread, readThenAct};
  tavorin::ScopedSyscall<decltype(tavorin::Syscalls::fdatasync)> sync{
      tavorin::sys().fdatasync, syncThenAct};
};

void appendTo(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "ab");
  std::fputs("more", f);
  std::fclose(f);
}

// An image whose size, modification time or change time moved while the
// run read it: a copy still running, an editor saving, a chmod. The run
// fails even when the read-back matched, and says which file it was.
TEST_F(FuseCommand, AnImageChangedDuringTheRunFailsTheRun) {
  ASSERT_EQ(std::system(("gzip -c " + fixtures::Quote(dir_ / "root.img") +
                         " >" + fixtures::Quote(dir_ / "root.img.gz"))
                            .c_str()),
            0);
  const std::string kernel = dir_ / "zImage", gz = dir_ / "root.img.gz";
  struct Change {
    const char *name;
    std::string file;
    std::function<void()> act;
  } changes[] = {
      {"rewritten in place", kernel,
       [&] {
         int fd = ::open(kernel.c_str(), O_WRONLY);
         const char byte = 0x21;
         ::pwrite(fd, &byte, 1, 1000);
         ::close(fd);
       }},
      {"grown", kernel, [&] { appendTo(kernel); }},
      {"touched", kernel,
       [&] {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
         ::utimensat(AT_FDCWD, kernel.c_str(), times, 0);
       }},
      {"its mode changed", kernel, [&] { ::chmod(kernel.c_str(), 0600); }},
      {"compressed, grown", gz, [&] { appendTo(gz); }},
  };
  for (const Change &c : changes)
    for (bool inVerify : {false, true})
      for (bool verify : {true, false}) {
        if (inVerify && !verify)
          continue;
        SCOPED_TRACE(
            std::string(c.name) +
            (inVerify ? ", during the verify" : ", at the write's end") +
            (verify ? "" : ", --no-verify"));
        TearDown();
        SetUp();
        ASSERT_EQ(std::system(("gzip -c " + fixtures::Quote(dir_ / "root.img") +
                               " >" + fixtures::Quote(gz))
                                  .c_str()),
                  0);
        gSynced = false;
        (inVerify ? gInVerify : gAtSync) = c.act;
        Acting acting;
        std::vector<const char *> args = {"--yes", "--rootfs", gz.c_str(),
                                          "--rootfs-sector", "1000"};
        if (!verify)
          args.push_back("--no-verify");
        EXPECT_EQ(run(args), 1);
        std::string err = errText();
        std::string label = c.file == gz ? "rootfs (" : "kernel (";
        EXPECT_NE(err.find(label + c.file +
                           "): the file changed while it was being written"),
                  std::string::npos)
            << err;
        std::string out = fixtures::Slurp(outPath_);
        EXPECT_EQ(out.find("verified"), std::string::npos) << out;
        EXPECT_EQ(out.find("done"), std::string::npos) << out;
      }
}

// The card file is renamed over, deleted, moved away, truncated or grown
// during the run: the sectors went to a file the operator no longer has
// under that name, or no longer where that card needs them.
TEST_F(FuseCommand, ACardFileReplacedDuringTheRunFailsTheRun) {
  struct Change {
    const char *name;
    std::function<void(const std::string &)> act;
    const char *mustSay;
  } changes[] = {
      {"renamed over",
       [](const std::string &card) {
         fixtures::MakeCard(card + ".new", 4000000);
         std::rename((card + ".new").c_str(), card.c_str());
       },
       ": now names another file: the card file was renamed over or "
       "replaced during the run"},
      {"deleted", [](const std::string &card) { ::unlink(card.c_str()); },
       ": the card file was deleted during the run"},
      {"moved away",
       [](const std::string &card) {
         std::rename(card.c_str(), (card + ".moved").c_str());
       },
       ": the card file was moved away or removed during the run"},
      // Sectors written before a cut are gone, later ones grow the file
      // back as holes; the cut here spares the kernel, so the read-back
      // alone would pass.
      {"truncated",
       [](const std::string &card) {
         ::truncate(card.c_str(), 512 * 3999000LL);
       },
       ": the card changed size during the run (2048000000 bytes when "
       "opened, 2047488000 now): truncated or grown by another program"},
      // The places measured from the card's end have moved.
      {"grown",
       [](const std::string &card) {
         ::truncate(card.c_str(), 512 * 4000001LL);
       },
       ": the card changed size during the run (2048000000 bytes when "
       "opened, 2048000512 now): truncated or grown by another program"},
  };
  for (const Change &c : changes)
    for (bool inVerify : {false, true})
      for (bool verify : {true, false}) {
        if (inVerify && !verify)
          continue;
        SCOPED_TRACE(
            std::string(c.name) +
            (inVerify ? ", during the verify" : ", at the write's end") +
            (verify ? "" : ", --no-verify"));
        TearDown();
        SetUp();
        gSynced = false;
        std::string card = card_;
        (inVerify ? gInVerify : gAtSync) = [&c, card] { c.act(card); };
        Acting acting;
        std::vector<const char *> args = {"--yes"};
        if (!verify)
          args.push_back("--no-verify");
        EXPECT_EQ(run(args), 1);
        std::string err = errText();
        EXPECT_NE(err.find(card_ + c.mustSay), std::string::npos) << err;
        std::string out = fixtures::Slurp(outPath_);
        EXPECT_EQ(out.find("verified"), std::string::npos) << out;
        EXPECT_EQ(out.find("done"), std::string::npos) << out;
      }
}

int closeFails(int fd) {
  ::close(fd);
  errno = EIO; // as a network file system reports a lost write at the close
  return -1;
}
int dropFails(int, off_t, off_t, int) { return EINVAL; }

// The last calls of a run fail: the card's close, or the dropping of the
// cached pages before a buffered read-back (which would then compare the
// cache with itself). Neither is a success.
TEST_F(FuseCommand, TheCloseAndTheCacheDropAreChecked) {
  struct Case {
    const char *name;
    decltype(tavorin::Syscalls::close) close;
    decltype(tavorin::Syscalls::posix_fadvise) fadvise;
    bool verify;
    std::string mustSay;
  } cases[] = {
      {"close, verified", closeFails, nullptr, true,
       "tavorin: closing " + card_ + " failed: " + std::strerror(EIO)},
      {"close, --no-verify", closeFails, nullptr, false,
       "tavorin: closing " + card_ + " failed: " + std::strerror(EIO)},
      {"cache drop", nullptr, dropFails, true, std::strerror(EINVAL)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    tavorin::Syscalls &calls = tavorin::sys();
    tavorin::ScopedSyscall<decltype(tavorin::Syscalls::close)> close(
        calls.close, c.close ? c.close : calls.close);
    tavorin::ScopedSyscall<decltype(tavorin::Syscalls::posix_fadvise)> fadvise(
        calls.posix_fadvise, c.fadvise ? c.fadvise : calls.posix_fadvise);
    env_.tuning.directVerify = false;
    std::vector<const char *> args = {"--yes"};
    if (!c.verify)
      args.push_back("--no-verify");
    EXPECT_EQ(run(args), 1);
    std::string err = errText();
    EXPECT_NE(err.find(c.mustSay), std::string::npos) << err;
    std::string out = fixtures::Slurp(outPath_);
    EXPECT_EQ(out.find("verified"), std::string::npos) << out;
    EXPECT_EQ(out.find("done"), std::string::npos) << out;
  }
}

// stdout goes away after the plan was shown: the card is still written and
// verified, and the run ends as a failure that says so.
TEST_F(FuseCommand, ALostStdoutStillVerifiesAndFails) {
  struct Sink {
    int writesLeft;
  } sink{1}; // the plan, then nothing
  cookie_io_functions_t io = {};
  io.write = [](void *cookie, const char *, size_t size) -> ssize_t {
    Sink *s = static_cast<Sink *>(cookie);
    if (s->writesLeft-- <= 0) {
      errno = EPIPE;
      return -1;
    }
    return static_cast<ssize_t>(size);
  };
  std::FILE *out = fopencookie(&sink, "w", io);
  ASSERT_NE(out, nullptr);
  env_.console.out = out;
  EXPECT_EQ(run({"--yes"}), 1);
  std::fclose(out);
  std::string err = errText();
  EXPECT_NE(err.find("tavorin: writing the report to stdout failed: " +
                     std::string(std::strerror(EPIPE)) +
                     "; written before the failure: kernel (size tag 3990733, "
                     "sectors 3990734-3994640); verified"),
            std::string::npos)
      << err;
  std::vector<uint8_t> tag = fixtures::ReadSectors(card_, 3990733, 1);
  EXPECT_EQ(tag[508] | (tag[509] << 8) | (tag[510] << 16), 2000000);
}

} // namespace
