//===- StationLoopTest.cpp - tavorin station over HTTP on loop devices ----===//
//
// Root only (the program exits 77, skipped, otherwise): real block devices
// come and go under the station as cards do in a reader. A loop device
// offered with --card appears once something is attached to it and
// disappears when it is detached; attached again it is a new card with a
// new id. One mounted while it waits is refused at the next check, and
// waits again once unmounted. A fuse writes what `tavorin fuse` writes.
// Every loop device and mount made here is undone on any exit.
//
//===----------------------------------------------------------------------===//

#include "StationProcess.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using fixtures::TempDir;
using nlohmann::json;
using station_test::GetJson;
using station_test::StationProcess;
using station_test::WaitForCards;

std::string output(const std::string &command) {
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
      out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Loop devices and mounts made by the test, undone whatever happens.
class Devices {
public:
  ~Devices() {
    for (const std::string &m : mounts_)
      std::system(("umount " + fixtures::Quote(m) + " 2>/dev/null").c_str());
    for (const std::string &l : loops_)
      Detach(l);
  }
  std::string Attach(const std::string &file, const std::string &loop = "") {
    std::string dev =
        output(std::string("losetup ") + (loop.empty() ? "-f" : "") +
               " --show " + loop + " " + fixtures::Quote(file));
    if (!dev.empty())
      loops_.push_back(dev);
    return dev;
  }
  void Detach(const std::string &loop) {
    std::system(("losetup -d " + loop + " 2>/dev/null").c_str());
    // The device may take a moment to show it has no medium any more.
    for (int i = 0;
         i < 50 && output("cat /sys/block/" + loop.substr(5) + "/size") != "0";
         ++i)
      ::usleep(20000);
  }
  bool Mount(const std::string &dev, const std::string &dir) {
    std::filesystem::create_directories(dir);
    // The station's checks hold the device exclusively for a moment every
    // few seconds, as an automounter would find it too: try again.
    for (int i = 0; i < 20; ++i) {
      if (std::system(
              ("mount " + dev + " " + fixtures::Quote(dir) + " 2>/dev/null")
                  .c_str()) == 0) {
        mounts_.push_back(dir);
        return true;
      }
      ::usleep(100000);
    }
    return false;
  }
  void Unmount(const std::string &dir) {
    std::system(("umount " + fixtures::Quote(dir)).c_str());
    mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), dir),
                  mounts_.end());
  }

private:
  std::vector<std::string> loops_, mounts_;
};

json cardOf(const json &cards, const std::string &path) {
  for (const json &c : cards["cards"])
    if (c["path"] == path && !c["gone"].get<bool>())
      return c;
  return nullptr;
}

TEST(StationLoopTest, CardsComeAndGoAsDevicesDo) {
  TempDir dir;
  Devices devices;
  fixtures::WriteFile(dir / "zImage", fixtures::ImageBytes('K', 300001));
  fixtures::MakeCard(dir / "card.img", 131072);
  ASSERT_EQ(
      std::system(
          ("mkfs.ext4 -q -F " + fixtures::Quote(dir / "card.img")).c_str()),
      0);
  const std::string loop = devices.Attach(dir / "card.img");
  ASSERT_FALSE(loop.empty());

  StationProcess station({"--kernel", dir / "zImage", "--listen", "127.0.0.1:0",
                          "--card", loop, "--db", dir / "log.sqlite"},
                         dir / "err.txt");
  int port = station.WaitForPort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  json cards = WaitForCards(client, [&](const json &c) {
    return cardOf(c, loop).is_object() && cardOf(c, loop)["state"] == "waiting";
  });
  ASSERT_TRUE(cardOf(cards, loop).is_object()) << cards.dump();
  const std::string first = cardOf(cards, loop)["id"];
  EXPECT_NE(cardOf(cards, loop)["reader"].get<std::string>().find("card.img"),
            std::string::npos);

  // Mounted while it waits: refused at the next check, named as mounted.
  ASSERT_TRUE(devices.Mount(loop, dir / "mnt"));
  cards = WaitForCards(client, [&](const json &c) {
    return cardOf(c, loop)["state"] == "refused";
  });
  ASSERT_EQ(cardOf(cards, loop)["state"], "refused") << cards.dump();
  EXPECT_NE(cardOf(cards, loop)["why"].get<std::string>().find("mounted"),
            std::string::npos);
  // A fuse asked for now is refused by its own checks and logged so.
  auto res =
      client.Post(("/api/cards/" + first + "/fuse").c_str(),
                  {{"X-Tavorin-Token", station.Token()}}, "", "text/plain");
  ASSERT_TRUE(res);
  cards = WaitForCards(client, [&](const json &) {
    return GetJson(client, "/api/log").size() == 1;
  });
  json log = GetJson(client, "/api/log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["result"], "refused");
  devices.Unmount(dir / "mnt");
  cards = WaitForCards(client, [&](const json &c) {
    return cardOf(c, loop)["state"] == "waiting";
  });
  ASSERT_EQ(cardOf(cards, loop)["state"], "waiting") << cards.dump();

  // Taken out: gone from the page. Put in again: a new card.
  devices.Detach(loop);
  cards =
      WaitForCards(client, [&](const json &c) { return c["cards"].empty(); });
  ASSERT_TRUE(cards["cards"].empty()) << cards.dump();
  ASSERT_EQ(devices.Attach(dir / "card.img", loop), loop);
  cards = WaitForCards(client, [&](const json &c) {
    return cardOf(c, loop)["state"] == "waiting";
  });
  ASSERT_EQ(cardOf(cards, loop)["state"], "waiting") << cards.dump();
  const std::string second = cardOf(cards, loop)["id"];
  EXPECT_NE(second, first);
  res = client.Post(("/api/cards/" + first + "/fuse").c_str(),
                    {{"X-Tavorin-Token", station.Token()}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404); // the old id names nothing now

  res = client.Post(("/api/cards/" + second + "/fuse").c_str(),
                    {{"X-Tavorin-Token", station.Token()}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  cards = WaitForCards(client, [&](const json &c) {
    return cardOf(c, loop)["state"] == "done";
  });
  ASSERT_EQ(cardOf(cards, loop)["state"], "done") << cards.dump();

  // What `tavorin fuse` writes on a card image of the same size.
  fixtures::MakeCard(dir / "ref.img", 131072);
  ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + fixtures::Quote(dir / "ref.img") +
                         " && " + fixtures::Quote(TAVORIN_BINARY) +
                         " fuse --yes --card " +
                         fixtures::Quote(dir / "ref.img") + " --kernel " +
                         fixtures::Quote(dir / "zImage") + " >/dev/null")
                            .c_str()),
            0);
  // The file systems differ in their own ids, so only the kernel's place
  // is compared: the size tag and the image, counted back from the end.
  const json plan = cardOf(cards, loop)["plan"];
  ASSERT_EQ(plan.size(), 1u);
  const uint64_t at = plan[0]["size_tag"].get<uint64_t>() * 512;
  const uint64_t bytes = (plan[0]["last"].get<uint64_t>() -
                          plan[0]["size_tag"].get<uint64_t>() + 1) *
                         512;
  EXPECT_EQ(fixtures::ReadBytes(loop, at, bytes),
            fixtures::ReadBytes(dir / "ref.img", at, bytes));
  station.Signal(SIGTERM);
  EXPECT_EQ(station.Wait(), 0);
}

} // namespace

int main(int argc, char **argv) {
  if (::geteuid() != 0 || std::system("command -v losetup >/dev/null") != 0) {
    std::puts("skipped: needs root and losetup");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
