//===- StationLogTest.cpp - The record of every run, and its exports ----===//

#include "station/StationLog.h"

#include "Fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace tavorin {
namespace {

// Builds one run with a fixed reader, card and two images. Only device and result vary; the
// message is an error text when result is "failed" and empty otherwise.
LogEntry entry(const std::string &device, const std::string &result) {
  LogEntry e;
  e.time = "2026-12-13T07:30:05Z";
  e.reader = "usb Generic SD at USB port 1-1.3";
  e.device = device;
  e.cardSectors = 15523840;
  e.cid = "035344534c30384780d24c3d1400e700";
  e.result = result;
  e.message = result == "failed" ? "writing rootfs failed: EIO" : "";
  e.seconds = 12.25;
  // Per image, the second value reads back as `file`, the fourth as `bytes` and the seventh as
  // `first`. The last three numbers export to CSV as one cell, e.g. "15513549 15513550-15517456".
  e.images = {{"kernel", "zImage", "plain", 2000000, std::string(64, 'a'),
               15513549, 15513550, 15517456},
              {"rootfs", "root.img.xz", "xz", 30000000, std::string(64, 'b'),
               3599999, 3600000, 3658593}};
  return e;
}

// CsvCell wraps every cell in double quotes and doubles any quote inside. Text that begins with =,
// +, -, @, a tab or a carriage return also gets an apostrophe inside the opening quote, so a
// spreadsheet reads it as text. An embedded newline stays as it is inside the quotes.
TEST(StationLogTest, CsvCellsAreQuotedAndNeverFormulas) {
  const struct {
    const char *text;
    const char *cell;
  } cases[] = {
      {"", "\"\""},
      {"/dev/sdb", "\"/dev/sdb\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "\"'+1\""},
      {"-1+2", "\"'-1+2\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tcmd", "\"'\tcmd\""},
      {"\rcmd", "\"'\rcmd\""},
      {"a=b", "\"a=b\""}, // only a leading sign starts a formula
  };
  // The streamed text names which case failed.
  for (const auto &c : cases)
    EXPECT_EQ(CsvCell(c.text), c.cell) << c.text;
}

TEST(StationLogTest, RunsComeBackAsStoredAndExportAsOneLineEach) {
  fixtures::TempDir dir;
  // The file does not exist yet in the fresh directory, so this also checks that Open creates it.
  Expected<std::unique_ptr<StationLog>> log =
      StationLog::Open(dir / "station.sqlite");
  ASSERT_TRUE(log) << log.error();
  // This device name mixes a formula sign, a comma and double quotes, so one value exercises both
  // the CSV quoting and the JSON escaping.
  LogEntry odd = entry("/tmp/=cmd|' /C calc'!A0,\"x\".img", "failed");
  ASSERT_TRUE((*log)->Add(entry("/dev/sdb", "done")));
  ASSERT_TRUE((*log)->Add(odd));
  Expected<std::vector<LogEntry>> all = (*log)->All();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // In a fresh database the first stored run gets id 1, and All returns runs in the order they
  // were added.
  EXPECT_EQ((*all)[0].id, 1);
  EXPECT_EQ((*all)[1].device, odd.device);
  EXPECT_EQ((*all)[1].message, odd.message);
  ASSERT_EQ((*all)[1].images.size(), 2u);
  EXPECT_EQ((*all)[1].images[1].file, "root.img.xz");
  EXPECT_EQ((*all)[1].images[1].first, 3600000u);
  EXPECT_EQ((*all)[1].images[1].bytes, 30000000u);

  // Lines end in CRLF. Splitting only on "\r\n" keeps a bare newline inside a quoted cell from
  // being taken as a row break. Text after the last CRLF is dropped.
  std::string csv = LogCsv(*all);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = csv.find("\r\n", at)) != std::string::npos;
       at = end + 2)
    lines.push_back(csv.substr(at, end - at));
  // One header line plus one line per run.
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 matches only at the start, so this checks the header begins with these
  // four columns.
  EXPECT_EQ(lines[0].rfind("\"id\",\"time\",\"reader\",\"device\"", 0), 0u);
  EXPECT_NE(lines[0].find("\"kernel_sha256\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"15513549 15513550-15517456\""), std::string::npos);
  // The file name is one cell, its quotes doubled; the slot without an
  // image gives empty cells.
  EXPECT_NE(lines[2].find("\"/tmp/=cmd|' /C calc'!A0,\"\"x\"\".img\""),
            std::string::npos);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 9), ",\"\",\"\",\"\"");

  // LogJson gives an array with one object per run; each image keeps its sha256 and the cid stays
  // a plain string.
  nlohmann::json json = nlohmann::json::parse(LogJson(*all));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["result"], "done");
  EXPECT_EQ(json[1]["device"], odd.device);
  EXPECT_EQ(json[1]["images"][0]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(json[0]["cid"], "035344534c30384780d24c3d1400e700");

  // Rows outlive the process that wrote them.
  log = Problem{""};
  Expected<std::unique_ptr<StationLog>> again =
      StationLog::Open(dir / "station.sqlite");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->All()->size(), 2u);
}

// The bytes 0xff 0xfe are not valid UTF-8, yet LogJson still yields parsable JSON and keeps the
// readable prefix. How the bad bytes come out is not checked.
TEST(StationLogTest, NamesThatAreNotUtf8StillExportAsJson) {
  LogEntry e = entry(std::string("/tmp/card\xff\xfe.img"), "done");
  nlohmann::json json = nlohmann::json::parse(LogJson({e}));
  EXPECT_EQ(json[0]["device"].get<std::string>().rfind("/tmp/card", 0), 0u);
}

// Each path fails Open in a different way, and each error must contain the quoted words. A plain
// file is "not a database". A SQLite file holding some other table "is not a station log". A
// directory, or a path under a missing directory, gives a message naming the --db option.
TEST(StationLogTest, WhatIsNotAStationLogIsRefused) {
  fixtures::TempDir dir;
  fixtures::WriteFile(dir / "notes.txt",
                      std::vector<uint8_t>(4096, static_cast<uint8_t>('x')));
  // A valid SQLite database whose only table is not the station's.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "other.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE fuse_runs (name TEXT)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::filesystem::create_directory(dir / "adir");
  const struct {
    std::string path;
    const char *says;
  } cases[] = {
      {dir / "notes.txt", "not a database"},
      {dir / "other.sqlite", "is not a station log"},
      {dir / "adir", "--db"},
      {dir / "missing/dir/log.sqlite", "--db"},
  };
  for (const auto &c : cases) {
    Expected<std::unique_ptr<StationLog>> log = StationLog::Open(c.path);
    ASSERT_FALSE(log) << c.path;
    EXPECT_NE(log.error().find(c.says), std::string::npos) << log.error();
  }
}

// UtcTime formats seconds since the epoch to whole seconds with a trailing Z; 0 is the epoch
// itself.
TEST(StationLogTest, UtcTimes) {
  EXPECT_EQ(UtcTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcTime(1797147005), "2026-12-13T07:30:05Z");
}

} // namespace
} // namespace tavorin
