//===- StationApiTest.cpp - tavorin station over HTTP, on card image files
//-===//
//
// The real program, driven through its JSON API with cpp-httplib's client as
// a page would drive it: what it lists, what it refuses, what it writes
// (byte for byte what `tavorin fuse` writes), what it logs, and how it stops.
//
//===----------------------------------------------------------------------===//

#include "StationProcess.h"

#include "Fixtures.h"
#include "station/StationLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>

namespace {

using fixtures::TempDir;
using nlohmann::json;
using station_test::CardAt;
using station_test::GetJson;
using station_test::StationProcess;
using station_test::WaitForCards;

// Images that name their own sectors, and the arguments that give them.
struct Images {
  // The kernel has 300001 bytes, which is 585 whole sectors plus 481 bytes, so its last sector
  // ends in padding. The rootfs has 3 MiB, which is 6144 sectors from sector 20000, so it ends at
  // 26143. A card of 15000 sectors therefore cannot hold it.
  explicit Images(const TempDir &dir) {
    fixtures::WriteFile(dir / "boot.bin", fixtures::ImageBytes('B', 8192));
    fixtures::WriteFile(dir / "zImage", fixtures::ImageBytes('K', 300001));
    fixtures::WriteFile(dir / "rootfs.img",
                        fixtures::ImageBytes('R', 3u << 20));
    args = {"--boot-loader",   dir / "boot.bin", "--kernel",
            dir / "zImage",    "--rootfs",       dir / "rootfs.img",
            "--rootfs-sector", "20000"};
  }
  // These are the image options shared by the station and by `tavorin fuse`, so both place the
  // same images in the same way.
  std::vector<std::string> args;
};

// Takes a by value and appends b after it. Lines such as images.args + {...} build a new list and
// leave images.args unchanged.
std::vector<std::string> operator+(std::vector<std::string> a,
                                   const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The four-iterator std::equal also compares the lengths, so a card one byte longer or shorter
// than the reference compares unequal.
bool sameBytes(const std::string &a, const std::string &b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return std::equal(
      std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

// What `tavorin fuse` writes on a card of `sectors`, for comparing.
std::string fusedReference(const TempDir &dir, const Images &images,
                           uint64_t sectors, const std::string &name) {
  // Makes a fresh card of the same size outside the watched bench directory, so the station never
  // sees it. It then fuses that card with the real binary through the shell, quoting each argument
  // and discarding the output.
  fixtures::MakeCard(dir / name, sectors);
  std::string command = fixtures::Quote(TAVORIN_BINARY) +
                        " fuse --yes --card " + fixtures::Quote(dir / name);
  for (const std::string &a : images.args)
    command += " " + fixtures::Quote(a);
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value. A zero status means both the shell and fuse exited with 0.
  EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
  return dir / name;
}

// The header the station checks before it acts. The token sent as a query parameter is refused on
// loopback but accepted elsewhere, as the tests below show.
httplib::Headers withToken(const std::string &token) {
  return {{"X-Tavorin-Token", token}};
}

// Used to show the station's standard error when it did not start. A missing file yields an empty
// string.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The flow is: the watched cards are listed and checked, the two that fit are fused together, and
// their bytes are compared with `tavorin fuse`. Then the log is read as JSON and CSV, one card is
// fused again, and the station stops on SIGTERM.
TEST(StationApiTest, FusesEveryAcceptedCardAsFuseDoesAndLogsIt) {
  TempDir dir;
  Images images(dir);
  std::filesystem::create_directory(dir / "bench");
  fixtures::MakeCard(dir / "bench/card-a.img", 60000);
  fixtures::MakeCard(dir / "bench/card-b.img", 80000);
  fixtures::MakeCard(dir / "bench/small.img", 15000); // rootfs does not fit
  // Listening on port 0 lets the kernel choose a free port. WaitForPort reports which one was
  // bound, or 0 when the station exited instead.
  StationProcess station(
      images.args + std::vector<std::string>{"--listen", "127.0.0.1:0",
                                             "--watch", dir / "bench/*.img",
                                             "--db", dir / "log.sqlite"},
      dir / "err.txt");
  int port = station.WaitForPort();
  ASSERT_GT(port, 0) << readFile(dir / "err.txt");
  httplib::Client client("127.0.0.1", port);
  const std::string token = station.Token();
  // No --token was given, so the station made one of 64 characters.
  ASSERT_EQ(token.size(), 64u);

  // WaitForCards polls until the predicate holds or it gives up, returning the last listing. The
  // ASSERT after it reports a timeout together with that listing.
  json cards = WaitForCards(client, [](const json &c) {
    return c["cards"].size() == 3 &&
           CardAt(c, "small.img")["state"] == "refused" &&
           CardAt(c, "card-a.img")["state"] == "waiting";
  });
  ASSERT_EQ(cards["cards"].size(), 3u) << cards.dump();
  EXPECT_NE(CardAt(cards, "small.img")["why"].get<std::string>().find(
                "beyond the card's end"),
            std::string::npos);
  // Cards are named by ids only.
  for (const json &c : cards["cards"])
    EXPECT_EQ(c["id"].get<std::string>().find('/'), std::string::npos);

  json imagesJson = GetJson(client, "/api/images");
  ASSERT_EQ(imagesJson["images"].size(), 3u);
  // The images are listed in the order of the arguments: boot loader, kernel, rootfs. Only the
  // rootfs has a fixed place.
  EXPECT_EQ(imagesJson["images"][2]["where"], "from sector 20000");

  // Live updates come as server-sent events.
  std::string events;
  httplib::Client sse("127.0.0.1", port);
  // Appends each chunk and returns false once a blank line ends the first event. Returning false
  // stops the otherwise endless stream, so events holds only that first event.
  sse.Get("/api/events", [&](const char *data, size_t n) {
    events.append(data, n);
    return events.find("\n\n") == std::string::npos;
  });
  EXPECT_EQ(events.rfind("retry: 1000\nevent: state\ndata: {", 0), 0u)
      << events;

  // Status 202 means the runs were started and not finished. Only the two waiting cards start,
  // because small.img stays refused.
  auto res = client.Post("/api/fuse-all", withToken(token), "", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(json::parse(res->body)["started"].size(), 2u);

  cards = WaitForCards(client, [](const json &c) {
    return CardAt(c, "card-a.img")["state"] == "done" &&
           CardAt(c, "card-b.img")["state"] == "done";
  });
  ASSERT_EQ(CardAt(cards, "card-a.img")["state"], "done") << cards.dump();
  ASSERT_EQ(CardAt(cards, "card-b.img")["state"], "done") << cards.dump();
  EXPECT_EQ(CardAt(cards, "card-a.img")["percent"], 100);
  EXPECT_EQ(CardAt(cards, "small.img")["state"], "refused");

  // Each card fused by the station must equal, byte for byte, a card of the same size written by
  // `tavorin fuse` with the same images.
  EXPECT_TRUE(sameBytes(dir / "bench/card-a.img",
                        fusedReference(dir, images, 60000, "ref-a.img")));
  EXPECT_TRUE(sameBytes(dir / "bench/card-b.img",
                        fusedReference(dir, images, 80000, "ref-b.img")));

  // There is one row per run. Each row's digests must match /api/images entry by entry, in the
  // same order.
  json log = GetJson(client, "/api/log?format=json");
  ASSERT_EQ(log.size(), 2u) << log.dump();
  for (const json &row : log) {
    EXPECT_EQ(row["result"], "done");
    EXPECT_EQ(row["reader"], "card image file");
    ASSERT_EQ(row["images"].size(), 3u);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(row["images"][i]["sha256"], imagesJson["images"][i]["sha256"]);
  }
  // Nothing is assumed about the order of the log, so the row for card-b is chosen by its device
  // name.
  const json &b =
      log[0]["device"].get<std::string>().find("card-b") != std::string::npos
          ? log[0]
          : log[1];
  EXPECT_EQ(b["card_sectors"], 80000);
  // The kernel, counted back from this card's own end, as planned for it.
  const json planned = CardAt(cards, "card-b.img")["plan"];
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(b["images"][1]["first"], planned[1]["first"]);
  EXPECT_EQ(b["images"][1]["size_tag"], planned[1]["size_tag"]);

  auto csv = client.Get("/api/log?format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  // The CSV holds a header line and two rows, so it has three newlines when each line ends with
  // one.
  EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), 3);

  // A second fuse of a done card is a new run.
  std::string id = CardAt(cards, "card-a.img")["id"];
  res = client.Post(("/api/cards/" + id + "/fuse").c_str(), withToken(token),
                    "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  // card-a is already done before the new run starts, so the predicate waits for the third log row
  // and not only for the state.
  WaitForCards(client, [&](const json &c) {
    return GetJson(client, "/api/log").size() == 3 &&
           CardAt(c, "card-a.img")["state"] == "done";
  });
  EXPECT_EQ(GetJson(client, "/api/log").size(), 3u);

  // A clean stop on SIGTERM exits with status 0.
  station.Signal(SIGTERM);
  EXPECT_EQ(station.Wait(), 0);
}

// Each request must get exactly its status and must not start a run. Missing, wrong or
// query-string tokens give 401. Another Origin or Host gives 403, even with the token or for a
// GET. Actions by GET, unknown ids and path-like ids give 404. An unknown log format gives 400,
// and DELETE gives 405.
TEST(StationApiTest, ActionsNeedTheTokenAndNameOnlyCardsOffered) {
  TempDir dir;
  Images images(dir);
  fixtures::MakeCard(dir / "card.img", 60000);
  StationProcess station(
      images.args + std::vector<std::string>{"--listen", "127.0.0.1:0",
                                             "--card", dir / "card.img", "--db",
                                             dir / "log.sqlite"},
      dir / "err.txt");
  int port = station.WaitForPort();
  ASSERT_GT(port, 0) << readFile(dir / "err.txt");
  const std::string token = station.Token();
  httplib::Client client("127.0.0.1", port);
  json cards = WaitForCards(client, [](const json &c) {
    return c["cards"].size() == 1 && c["cards"][0]["state"] == "waiting";
  });
  ASSERT_EQ(cards["cards"].size(), 1u);
  const std::string id = cards["cards"][0]["id"];

  const struct {
    const char *name;
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "POST", "/api/fuse-all", {}, 401},
      {"wrong token", "POST", "/api/fuse-all", withToken(token + "0"), 401},
      {"token as a parameter", "POST", "/api/fuse-all?token=" + token, {}, 401},
      {"another origin",
       "POST",
       "/api/fuse-all",
       {{"X-Tavorin-Token", token}, {"Origin", "http://evil.example"}},
       403},
      {"another host name",
       "GET",
       "/api/cards",
       {{"Host", "evil.example:" + std::to_string(port)}},
       403},
      {"an action by GET", "GET", "/api/fuse-all", {}, 404},
      {"a card by GET", "GET", "/api/cards/" + id + "/fuse", {}, 404},
      {"an unknown card", "POST", "/api/cards/card-999/fuse", withToken(token),
       404},
      {"a path for a card", "POST", "/api/cards/%2Fdev%2Fsda/fuse",
       withToken(token), 404},
      {"a path for a card, plain", "POST",
       "/api/cards/" + (dir / "card.img") + "/fuse", withToken(token), 404},
      {"a log format", "GET", "/api/log?format=xml", {}, 400},
      {"another method", "DELETE", "/api/cards", withToken(token), 405},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Dispatches on the case's method. Every method other than GET and POST in the table is
    // DELETE.
    httplib::Result res =
        c.method == "GET" ? client.Get(c.path.c_str(), c.headers)
        : c.method == "POST"
            ? client.Post(c.path.c_str(), c.headers, "", "text/plain")
            : client.Delete(c.path.c_str(), c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  // Nothing was written by any of them.
  EXPECT_TRUE(GetJson(client, "/api/log").empty());
  // Together with the empty log, the card still waiting shows that none of the requests started a
  // run.
  EXPECT_EQ(GetJson(client, "/api/cards")["cards"][0]["state"], "waiting");

  // The page carries the token on a loopback address, escapes nothing of
  // its own into markup, and says where its script comes from.
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  // On loopback the page embeds the token in a content attribute. The header limits scripts to the
  // station's own origin, and the script never uses innerHTML.
  EXPECT_NE(page->body.find("content=\"" + token + "\""), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy")
                .find("script-src 'self'"),
            std::string::npos);
  auto script = client.Get("/station.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body.find("innerHTML"), std::string::npos);

  auto res = client.Post(("/api/cards/" + id + "/fuse").c_str(),
                         withToken(token), "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  // SIGINT arrives while the run just started is still going. The station still exits with 0, and
  // the log and card read after the exit must show that run finished.
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 0);
  // The run that was going when the signal came finished and was logged.
  auto log = tavorin::StationLog::Open(dir / "log.sqlite");
  ASSERT_TRUE(log);
  auto rows = (*log)->All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].result, "done");
  EXPECT_TRUE(sameBytes(dir / "card.img",
                        fusedReference(dir, images, 60000, "ref.img")));
}

TEST(StationApiTest, ElsewhereThanLoopbackEverythingNeedsTheToken) {
  TempDir dir;
  Images images(dir);
  StationProcess station(
      images.args + std::vector<std::string>{"--listen", "0.0.0.0:0", "--db",
                                             dir / "log.sqlite"},
      dir / "err.txt");
  int port = station.WaitForPort();
  ASSERT_GT(port, 0) << readFile(dir / "err.txt");
  const std::string token = station.Token();
  // On failure, the station's standard output is printed beside the bad token length.
  ASSERT_EQ(token.size(), 64u) << station.Out();
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/api/cards");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(GetJson(client, "/api/cards?token=" + token).is_object());
  EXPECT_TRUE(GetJson(client, "/api/cards", withToken(token)).is_object());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find(token), std::string::npos);
  station.Signal(SIGTERM);
  EXPECT_EQ(station.Wait(), 0);
}

// Two watched cards share one station, and one of them fails in the middle of its write. The other
// must still reach done, and both runs must be logged.
TEST(StationApiTest, OneFailingCardStopsNoOther) {
  TempDir dir;
  Images images(dir);
  std::filesystem::create_directory(dir / "bench");
  fixtures::MakeCard(dir / "bench/fits.img", 40000);
  fixtures::MakeCard(dir / "bench/beyond.img", 200000);
  StationProcess station(
      images.args + std::vector<std::string>{"--listen", "127.0.0.1:0",
                                             "--watch", dir / "bench/*.img",
                                             "--db", dir / "log.sqlite"},
      dir / "err.txt");
  int port = station.WaitForPort();
  ASSERT_GT(port, 0) << readFile(dir / "err.txt");
  // Writes past 40 MB fail for the station (as on a full disk): the
  // kernel at the end of the bigger card cannot be written.
  struct rlimit limit = {40u << 20, 40u << 20};
  // RLIMIT_FSIZE is set on the running station, with both soft and hard limits at 40 MiB (41943040
  // bytes), before any fuse starts. fits.img is 40000 sectors, or 20480000 bytes, so it fits.
  // beyond.img is 200000 sectors, or 102400000 bytes, and the kernel at its end lies past the
  // limit.
  ASSERT_EQ(::prlimit(station.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  httplib::Client client("127.0.0.1", port);
  WaitForCards(client, [](const json &c) {
    return CardAt(c, "fits.img")["state"] == "waiting" &&
           CardAt(c, "beyond.img")["state"] == "waiting";
  });
  auto res = client.Post("/api/fuse-all", withToken(station.Token()), "",
                         "text/plain");
  ASSERT_TRUE(res);
  json cards = WaitForCards(client, [](const json &c) {
    return CardAt(c, "fits.img")["state"] == "done" &&
           CardAt(c, "beyond.img")["state"] == "failed";
  });
  ASSERT_EQ(CardAt(cards, "fits.img")["state"], "done") << cards.dump();
  ASSERT_EQ(CardAt(cards, "beyond.img")["state"], "failed") << cards.dump();
  std::string why = CardAt(cards, "beyond.img")["why"];
  // A write past RLIMIT_FSIZE fails with EFBIG, whose system message is "File too large". The
  // failed card's reason carries that message.
  EXPECT_NE(why.find("File too large"), std::string::npos) << why;
  json log = GetJson(client, "/api/log");
  // Both runs are logged, the failed one included.
  ASSERT_EQ(log.size(), 2u);
  station.Signal(SIGTERM);
  EXPECT_EQ(station.Wait(), 0);
}

// Each bad start must never listen, must exit with status 2, and must name the problem on standard
// error. The first station holds a port so that one case finds it taken.
TEST(StationApiTest, RefusedAtStartAsFuseRefuses) {
  TempDir dir;
  Images images(dir);
  fixtures::WriteFile(dir / "not-a-db",
                      std::vector<uint8_t>(2048, static_cast<uint8_t>('x')));
  // A port that is taken.
  StationProcess first(
      images.args + std::vector<std::string>{"--listen", "127.0.0.1:0", "--db",
                                             dir / "first.sqlite"},
      dir / "first.txt");
  int taken = first.WaitForPort();
  ASSERT_GT(taken, 0);
  // A valid kernel and log path, to which each case adds the one option it gets wrong.
  const std::vector<std::string> kernel = {"--kernel", dir / "zImage", "--db",
                                           dir / "log.sqlite"};
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {"no image", {"--listen", "127.0.0.1:0"}, "no image given"},
      {"a missing image", {"--kernel", dir / "nothing"}, "nothing"},
      {"a bad sector",
       {"--rootfs", dir / "rootfs.img", "--rootfs-sector", "12ab"},
       "--rootfs-sector"},
      {"no port", kernel + std::vector<std::string>{"--listen", "127.0.0.1"},
       "not HOST:PORT"},
      {"a port too high",
       kernel + std::vector<std::string>{"--listen", "127.0.0.1:65536"},
       "from 1 to 65535"},
      {"a short token", kernel + std::vector<std::string>{"--token", "secret"},
       "at least 16"},
      {"a port in use",
       kernel + std::vector<std::string>{"--listen",
                                         "127.0.0.1:" + std::to_string(taken)},
       "cannot listen"},
      {"not a log",
       {"--kernel", dir / "zImage", "--db", dir / "not-a-db", "--listen",
        "127.0.0.1:0"},
       "not a database"},
      {"an option for a value", {"--kernel", "--db"}, "needs a path"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StationProcess station(c.args, dir / "err.txt");
    EXPECT_EQ(station.WaitForPort(), 0);
    // Status 2 marks a refused start, as distinct from the 0 of a clean stop.
    EXPECT_EQ(station.Wait(), 2);
    std::string err = readFile(dir / "err.txt");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // The first station is stopped only after all cases, so its port stays taken throughout "a port
  // in use".
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

} // namespace
