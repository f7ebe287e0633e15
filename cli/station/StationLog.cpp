//===- StationLog.cpp - The record of every run, in SQLite ----------------===//

#include "station/StationLog.h"

#include "layout/CardLayout.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <ctime>

namespace tavorin {

namespace {

// Only the error text in Open() uses this name. Each SQL string below spells the table out again,
// so renaming the table means changing all four.
constexpr const char *kTable = "fuse_runs";

// Every column is NOT NULL, so Add() must bind all ten values. id is INTEGER PRIMARY KEY, which
// makes it the rowid that Add() returns through sqlite3_last_insert_rowid().
constexpr const char *kCreate = "CREATE TABLE IF NOT EXISTS fuse_runs ("
                                " id INTEGER PRIMARY KEY,"
                                " time TEXT NOT NULL,"
                                " reader TEXT NOT NULL,"
                                " device TEXT NOT NULL,"
                                " card_sectors INTEGER NOT NULL,"
                                " serial TEXT NOT NULL,"
                                " cid TEXT NOT NULL,"
                                " images TEXT NOT NULL,"
                                " result TEXT NOT NULL,"
                                " message TEXT NOT NULL,"
                                " seconds REAL NOT NULL)";

// The ten placeholders are bound by number in Add(). Their order here must match the indices 1 to
// 10 used there.
constexpr const char *kInsert =
    "INSERT INTO fuse_runs (time, reader, device, card_sectors, serial, cid, "
    "images, result, message, seconds) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// All() reads these columns by index 0 to 10, so a column added or moved here must be changed
// there too.
constexpr const char *kSelect =
    "SELECT id, time, reader, device, card_sectors, serial, cid, images, "
    "result, message, seconds FROM fuse_runs ORDER BY id";

// sqlite3_open_v2 leaves the handle null only when it could not allocate one, which is the case
// the fallback text names.
std::string errorOf(sqlite3 *db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

// The result is always an array, empty when there are no images, so the stored column holds "[]"
// rather than nothing, and imagesFrom() reads that back as no images.
nlohmann::json imagesJson(const std::vector<LoggedImage> &images) {
  nlohmann::json list = nlohmann::json::array();
  for (const LoggedImage &i : images)
    list.push_back({{"slot", i.slot},
                    {"file", i.file},
                    {"format", i.format},
                    {"bytes", i.bytes},
                    {"sha256", i.sha256},
                    {"size_tag", i.sizeTag},
                    {"first", i.first},
                    {"last", i.last}});
  return list;
}

std::vector<LoggedImage> imagesFrom(const std::string &text) {
  std::vector<LoggedImage> images;
  // With exceptions off, text that is not JSON parses to a discarded value instead of throwing.
  // The is_array() check then yields no images, so a damaged column still lets its row be listed.
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array())
    return images;
  for (const nlohmann::json &j : list) {
    if (!j.is_object())
      continue;
    LoggedImage i;
    i.slot = j.value("slot", "");
    i.file = j.value("file", "");
    i.format = j.value("format", "");
    // The type of each default picks what value() returns: uint64_t for bytes and unsigned for the
    // 32-bit fields.
    i.bytes = j.value("bytes", uint64_t{0});
    i.sha256 = j.value("sha256", "");
    i.sizeTag = j.value("size_tag", 0u);
    i.first = j.value("first", 0u);
    i.last = j.value("last", 0u);
    images.push_back(i);
  }
  return images;
}

std::string columnText(sqlite3_stmt *s, int column) {
  // sqlite3_column_text is called before sqlite3_column_bytes so that the length is that of the
  // text form. A NULL column gives a null pointer and so an empty string. Passing the length keeps
  // any NUL bytes inside the text.
  const unsigned char *text = sqlite3_column_text(s, column);
  int bytes = sqlite3_column_bytes(s, column);
  return text ? std::string(reinterpret_cast<const char *>(text),
                            static_cast<size_t>(bytes))
              : std::string();
}

// A row's text as stored, whatever bytes a file name holds: JSON needs
// valid UTF-8, so invalid sequences are replaced for the export only.
nlohmann::json utf8(const std::string &text) {
  // Dumping with the replace handler writes each invalid UTF-8 sequence as U+FFFD. Parsing that
  // result gives back a JSON string that LogJson() can dump strictly.
  return nlohmann::json::parse(nlohmann::json(text).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace

// Steps in order: open the file, set the busy timeout, set synchronous FULL, create the table,
// then prepare insert_ (kept) and the select (discarded). If any step fails, the unique_ptr's
// destructor finalizes and closes whatever was set up.
Expected<std::unique_ptr<StationLog>>
StationLog::Open(const std::string &path) {
  std::unique_ptr<StationLog> log(new StationLog);
  const std::string who = "--db " + path;
  // NOFOLLOW refuses a path that is a symbolic link. FULLMUTEX serializes every use of this
  // connection across threads.
  int rc = sqlite3_open_v2(path.c_str(), &log->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                               SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK)
    return Problem{who + ": " + errorOf(log->db_)};
  // While another connection holds a lock, statements retry for up to 5 seconds before failing
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(log->db_, 5000);
  // A log row is a promise that the card got what it says: it is on disk
  // once Add() returns.
  char *message = nullptr;
  rc = sqlite3_exec(log->db_, "PRAGMA synchronous = FULL", nullptr, nullptr,
                    &message);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(log->db_, kCreate, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // sqlite3_exec allocates its message with SQLite's allocator, so it is freed with
    // sqlite3_free. That call is harmless when the message is null.
    std::string why = message ? message : errorOf(log->db_);
    sqlite3_free(message);
    return Problem{who + ": " + why};
  }
  // A table of that name made by something else would take rows it does
  // not expect; preparing both statements checks every column.
  sqlite3_stmt *select = nullptr;
  if (sqlite3_prepare_v2(log->db_, kInsert, -1, &log->insert_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(log->db_, kSelect, -1, &select, nullptr) !=
          SQLITE_OK) {
    std::string why = errorOf(log->db_);
    sqlite3_finalize(select);
    return Problem{who + ": its table " + kTable +
                   " is not a station log: " + why};
  }
  sqlite3_finalize(select);
  return log;
}

StationLog::~StationLog() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

// insert_ is a single statement shared by every caller. The lock keeps one thread's bindings from
// mixing with another's, and keeps the rowid read at the end tied to this insert.
Expected<int64_t> StationLog::Add(const LogEntry &e) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The replace handler keeps a file name with invalid UTF-8 from making dump() throw.
  std::string images = imagesJson(e.images).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  sqlite3_stmt *s = insert_;
  // A statement left stepped by an earlier call must be reset before it takes new bindings.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  auto text = [s](int i, const std::string &t) {
    // SQLITE_TRANSIENT makes SQLite copy each value, because `images` and the entry's strings need
    // not outlive this call.
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()),
                      SQLITE_TRANSIENT);
  };
  text(1, e.time);
  text(2, e.reader);
  text(3, e.device);
  sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(e.cardSectors));
  text(5, e.serial);
  text(6, e.cid);
  text(7, images);
  text(8, e.result);
  text(9, e.message);
  sqlite3_bind_double(s, 10, e.seconds);
  int rc = sqlite3_step(s);
  // With autocommit, the row is committed once the step returns SQLITE_DONE. Resetting right away
  // leaves the statement holding nothing until the next Add().
  sqlite3_reset(s);
  if (rc != SQLITE_DONE)
    return Problem{"cannot add the run to the log: " + errorOf(db_)};
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

Expected<std::vector<LogEntry>> StationLog::All() {
  // The select is prepared anew on each call, unlike insert_. The lock makes any Add() wait until
  // the whole read is done.
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db_, kSelect, -1, &s, nullptr) != SQLITE_OK)
    return Problem{"cannot read the log: " + errorOf(db_)};
  std::vector<LogEntry> entries;
  int rc;
  // The loop ends on SQLITE_DONE or on any error. The message is taken before finalize, which may
  // change what the connection reports.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    LogEntry e;
    e.id = sqlite3_column_int64(s, 0);
    e.time = columnText(s, 1);
    e.reader = columnText(s, 2);
    e.device = columnText(s, 3);
    e.cardSectors = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
    e.serial = columnText(s, 5);
    e.cid = columnText(s, 6);
    e.images = imagesFrom(columnText(s, 7));
    e.result = columnText(s, 8);
    e.message = columnText(s, 9);
    e.seconds = sqlite3_column_double(s, 10);
    entries.push_back(std::move(e));
  }
  std::string why = errorOf(db_);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE)
    return Problem{"cannot read the log: " + why};
  return entries;
}

std::string CsvCell(const std::string &text) {
  // Examples: "=1+2" becomes "'=1+2" inside quotes, a"b becomes "a""b" inside quotes, and an empty
  // text becomes "".
  std::string cell = "\"";
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                        text[0] == '@' || text[0] == '\t' || text[0] == '\r'))
    cell += '\'';
  for (char c : text) {
    if (c == '"')
      cell += '"';
    cell += c;
  }
  return cell + "\"";
}

std::string LogCsv(const std::vector<LogEntry> &entries) {
  std::vector<std::string> header = {
      "id",     "time", "reader", "device",  "card_sectors",
      "serial", "cid",  "result", "message", "seconds"};
  // The ten fixed columns come first, then three per slot in kRunOrder. Each row below walks the
  // same order, so cells line up with this header.
  for (layout::Slot slot : layout::kRunOrder)
    for (const char *what : {"file", "sha256", "sectors"})
      header.push_back(std::string(layout::SlotName(slot)) + "_" + what);
  std::string out;
  auto line = [&out](const std::vector<std::string> &cells) {
    for (size_t i = 0; i < cells.size(); ++i)
      out += (i ? "," : "") + CsvCell(cells[i]);
    out += "\r\n";
  };
  line(header);
  for (const LogEntry &e : entries) {
    char seconds[32];
    // One decimal place, so 12.345 seconds is written as 12.3.
    std::snprintf(seconds, sizeof seconds, "%.1f", e.seconds);
    std::vector<std::string> cells = {std::to_string(e.id),
                                      e.time,
                                      e.reader,
                                      e.device,
                                      std::to_string(e.cardSectors),
                                      e.serial,
                                      e.cid,
                                      e.result,
                                      e.message,
                                      seconds};
    for (layout::Slot slot : layout::kRunOrder) {
      const LoggedImage *found = nullptr;
      // If two images name the same slot, the last one is the one exported.
      for (const LoggedImage &i : e.images)
        if (i.slot == layout::SlotName(slot))
          found = &i;
      if (!found) {
        // For a slot the run did not write, three empty cells keep the later slots' columns in
        // place.
        cells.insert(cells.end(), {"", "", ""});
        continue;
      }
      cells.push_back(found->file);
      cells.push_back(found->sha256);
      // The sectors cell reads "tag first-last": a size tag of 3 with sectors 2048 to 4095 gives
      // "3 2048-4095".
      cells.push_back(std::to_string(found->sizeTag) + " " +
                      std::to_string(found->first) + "-" +
                      std::to_string(found->last));
    }
    line(cells);
  }
  return out;
}

std::string LogJson(const std::vector<LogEntry> &entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const LogEntry &e : entries) {
    nlohmann::json images = imagesJson(e.images);
    // Each image's file, and below the reader, device, serial, cid and message, passes through
    // utf8(). The final strict dump() needs valid UTF-8 in the strings it writes.
    for (nlohmann::json &i : images)
      i["file"] = utf8(i["file"].get<std::string>());
    list.push_back({{"id", e.id},
                    {"time", e.time},
                    {"reader", utf8(e.reader)},
                    {"device", utf8(e.device)},
                    {"card_sectors", e.cardSectors},
                    {"serial", utf8(e.serial)},
                    {"cid", utf8(e.cid)},
                    {"images", images},
                    {"result", e.result},
                    {"message", utf8(e.message)},
                    {"seconds", e.seconds}});
  }
  // The output is indented two spaces and ends with a newline.
  return list.dump(2) + "\n";
}

std::string UtcTime(int64_t secondsSinceEpoch) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

} // namespace tavorin
