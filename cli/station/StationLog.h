//===- StationLog.h - The record of every run, in SQLite ------------------===//
//
// One row per fuse the station ran (or refused at the moment it was asked
// for): when, which reader and which card, every image with its file, its
// SHA-256 and its sectors on that card, the result and how long it took.
// SQLite keeps it in one file that survives a crash of the station between
// two runs (each row is one committed transaction) and that any SQLite tool
// can read; the page shows it and exports it as CSV or JSON.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_STATION_STATIONLOG_H
#define TAVORIN_CLI_STATION_STATIONLOG_H

#include "support/Expected.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavorin {

struct LoggedImage {
  std::string slot;   // "kernel"
  std::string file;   // as given on the command line
  std::string format; // "plain", "gzip", ...
  uint64_t bytes = 0; // the image's length, as its size tag holds it
  std::string sha256; // of the image's bytes, as written on the card
  uint32_t sizeTag = 0, first = 0, last = 0;
};

struct LogEntry {
  int64_t id = 0;
  std::string time;   // the run's start, UTC, "2026-12-13T07:30:05Z"
  std::string reader; // the reader or port the card sat in
  std::string device; // the device path (or card image file)
  uint64_t cardSectors = 0;
  std::string serial; // what sysfs shows, or empty
  std::string cid;    // an SD/MMC card's CID, or empty
  std::vector<LoggedImage> images;
  std::string result; // "done", "failed" or "refused"
  std::string message;
  double seconds = 0;
};

class StationLog {
public:
  /// Opens (creating when missing) the log at `path`. A file that is not
  /// an SQLite database, or one whose table of runs is not this one, is
  /// refused rather than written into.
  static Expected<std::unique_ptr<StationLog>> Open(const std::string &path);
  ~StationLog();
  StationLog(const StationLog &) = delete;
  StationLog &operator=(const StationLog &) = delete;

  /// Appends one run; its id, or why it could not be stored. Safe from any
  /// thread.
  Expected<int64_t> Add(const LogEntry &entry);
  /// Every run, oldest first.
  Expected<std::vector<LogEntry>> All();

private:
  StationLog() = default;
  std::mutex mutex_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr;
};

/// The runs as CSV (RFC 4180: every cell quoted, quotes doubled, CRLF line
/// ends), one line per run and, per slot, its file, SHA-256 and sectors. A
/// cell that a spreadsheet would take for a formula (starting with = + - @,
/// a tab or a carriage return) is given a leading apostrophe.
std::string LogCsv(const std::vector<LogEntry> &entries);

/// One CSV cell, quoted and guarded as LogCsv() does.
std::string CsvCell(const std::string &text);

/// The runs as a JSON array of objects, images as an array each.
std::string LogJson(const std::vector<LogEntry> &entries);

/// "2026-12-13T07:30:05Z" for a time in seconds since the epoch.
std::string UtcTime(int64_t secondsSinceEpoch);

} // namespace tavorin

#endif // TAVORIN_CLI_STATION_STATIONLOG_H
