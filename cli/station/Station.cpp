//===- Station.cpp - A bench that fuses every card put in ----------------===//

#include "station/Station.h"

#include "card/CardTarget.h"
#include "image/BoardChecks.h"
#include "support/HumanBytes.h"
#include "image/ChunkDigests.h"
#include "report/Text.h"
#include "io/Verifier.h"
#include "io/Writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tavorin {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// One record per appearance of a card, shared by cards_ and by the thread that fuses it. The run's
// shared_ptr keeps it alive even after Gone or run() has removed it from cards_. All fields except
// verified and checking are read and written under the station's mutex_.
struct Station::Card {
  std::string id;
  FoundCard found;
  CardState state;
  // Set by Gone. A gone card is hidden from findLocked and Paths. A busy one stays in cards_ until
  // run() erases it at its end.
  bool gone = false;
  // Makes --auto try each appearance once. A card that was refused, failed or verified is not
  // fused again until it is taken out and put in again.
  bool autoTried = false;
  std::optional<Plan> plan; // from the last check that passed
  std::string description;
  // Reset by apply only when the phase changes. Progress events within one phase therefore measure
  // seconds from the phase's start, not from the last event.
  Clock::time_point phaseStart;
  // Written by the verifier through ctx.verifiedBytes without mutex_. Tick reads it and turns it
  // into Progress events.
  std::atomic<uint64_t> verified{0};
  // Held by a check and by a fuse's own checks, so that a check made
  // meanwhile never holds the card just when its fuse opens it.
  std::mutex checking;
};

namespace {

// Names and paths are shown as bytes may be: JSON needs valid UTF-8.
std::string text(const std::string &raw) { return PrintablePath(raw); }

std::string hexOf(const Sha256 &d) { return HexOf(d); }

} // namespace

// The image is read through ImageReader, so a compressed file is hashed as the bytes it expands
// to. The first open or read error aborts the whole list, naming the slot and file.
Expected<std::vector<StationImage>>
DescribeImages(const std::vector<SlotRequest> &slots, ImageFiles &images) {
  std::vector<StationImage> out;
  // One 4 MiB buffer (4 << 20 bytes) is reused for every image.
  std::vector<uint8_t> buffer(4u << 20);
  for (const SlotRequest &r : slots) {
    // images is indexed by the slot's numeric value, one file per requested slot.
    ImageFile &f = images[static_cast<size_t>(r.slot)];
    Expected<std::unique_ptr<ImageReader>> reader =
        ImageReader::Open(f.fd.get(), f.format, f.bytes);
    if (!reader)
      return Problem{"reading " + SlotLabel(r.slot, r.file) +
                     " failed: " + reader.error()};
    Sha256Stream sha;
    while (true) {
      Expected<size_t> n = (*reader)->Read(buffer.data(), buffer.size());
      if (!n)
        return Problem{"reading " + SlotLabel(r.slot, r.file) +
                       " failed: " + n.error()};
      // A read of zero bytes ends the image. Any other count is hashed and the loop reads again.
      if (*n == 0)
        break;
      sha.Update(buffer.data(), *n);
    }
    StationImage s;
    s.slot = r.slot;
    s.file = r.file;
    s.format = f.format;
    s.fileBytes = f.fileBytes;
    s.bytes = f.bytes;
    s.sha256 = hexOf(sha.Finish());
    // Only these two slots keep the typed first sector. The others stay empty, which ImagesJson
    // shows as counted back from the card's end.
    if (r.slot == layout::Slot::RootFs ||
        r.slot == layout::Slot::NandBootLoader)
      s.sectorText = r.sectorText;
    out.push_back(s);
  }
  return out;
}

// log may be null. run() then writes no log row and treats the entry as added.
Station::Station(std::vector<SlotRequest> slots, ImageFiles images,
                 std::vector<StationImage> described, StationEnvironment env,
                 StationLog *log, bool autoFuse)
    : slots_(std::move(slots)), images_(std::move(images)),
      described_(std::move(described)), env_(env), log_(log), auto_(autoFuse) {}

// Order matters. The first call stops new and --auto fuses, the second makes running ones stop
// between chunks, and the third joins every thread. A std::thread still joinable when destroyed
// calls std::terminate.
Station::~Station() {
  StopAccepting();
  Interrupt();
  WaitForRuns();
}

// Every change bumps version_ under mutex_. Each WaitForChange caller wakes and compares it with
// the version it last saw.
void Station::changed() {
  ++version_;
  changedCv_.notify_all();
}

void Station::notice(const std::string &message) {
  notices_.push_back(message);
  PrintProblem(env_.err, message);
  changed();
}

// Apply returns nothing for an event the current state does not take. The card then stays as it is
// and the version is not bumped.
void Station::apply(Card &card, const CardEvent &event) {
  std::optional<CardState> next = Apply(card.state, event);
  if (!next)
    return;
  if (next->phase != card.state.phase)
    card.phaseStart = Clock::now();
  card.state = std::move(*next);
  changed();
}

// The caller holds mutex_. Gone cards never match, so a stale page cannot fuse a card that left
// its reader.
std::shared_ptr<Station::Card> Station::findLocked(const std::string &id) {
  for (const std::shared_ptr<Card> &c : cards_)
    if (c->id == id && !c->gone)
      return c;
  return nullptr;
}

// Same path, same key, not gone and not fresh means the watcher saw a card already shown, so
// nothing happens. Anything else makes a new Card with a new id.
void Station::Appeared(const FoundCard &found, bool fresh) {
  std::shared_ptr<Card> card;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Card> &c : cards_)
      if (c->found.path == found.path && !c->gone &&
          c->found.key == found.key && !fresh)
        return;
    // Once stopping, no new card is shown.
    if (stopping_)
      return;
    card = std::make_shared<Card>();
    // Ids count up from card-1 and are never reused within one station.
    card->id = "card-" + std::to_string(nextId_++);
    card->found = found;
    card->phaseStart = Clock::now();
  }
  Gone(found.path); // a card swapped in the same reader is a new card
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gone ran without mutex_ held because it locks mutex_ itself. The new card is pushed only
    // after it, so Gone does not mark the new card.
    cards_.push_back(card);
    changed();
  }
  // The check runs outside mutex_ because it opens the card and later takes mutex_ itself.
  check(card);
}

// The caller must not hold mutex_. Every card shown at this path is marked gone. A card not busy
// is erased at once; a busy one is erased by run() when its fuse ends.
void Station::Gone(const std::string &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = cards_.begin(); it != cards_.end();) {
    Card &c = **it;
    if (c.found.path != path || c.gone) {
      ++it;
      continue;
    }
    c.gone = true;
    changed();
    // One being fused stays on the page until its run ends and is logged.
    if (c.state.busy)
      ++it;
    else
      it = cards_.erase(it);
  }
}

std::vector<std::string> Station::Paths() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> paths;
  for (const std::shared_ptr<Card> &c : cards_)
    if (!c->gone)
      paths.push_back(c->found.path);
  return paths;
}

// try_to_lock means a check never waits behind a fuse that is checking the card; it just skips the
// round. Recheck will try again.
void Station::check(const std::shared_ptr<Card> &card) {
  std::unique_lock<std::mutex> checking(card->checking, std::try_to_lock);
  if (!checking.owns_lock())
    return; // its fuse is checking it now
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A claimed or gone card is not checked, so opening it here cannot race its fuse.
    if (card->state.busy || card->gone)
      return;
  }
  // The same checks as `fuse`, made for writing, then let go at once: the
  // card is held only while it is being fused.
  SystemView sys = ReadSystemView();
  Expected<OpenedCard> opened =
      OpenCard(card->found.path, CardOpenMode::Write, sys);
  std::optional<Plan> plan;
  std::string why, description;
  if (!opened) {
    why = opened.error();
  } else {
    description = opened->description;
    Expected<Plan> p =
        PlanForCard(card->found.path, *opened, slots_, images_, sys, false);
    if (p)
      plan = std::move(*p);
    else
      why = p.error();
  }
  opened = Problem{""}; // closes the card before anyone else may want it
  // Released before mutex_ is taken. A fuse that was blocked on checking can then open the card,
  // which is already closed.
  checking.unlock();

  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because the card may have been claimed or removed while it was open without
  // mutex_.
  if (card->state.busy || card->gone)
    return;
  // Replaced even by an empty plan, so a refused card shows no stale plan.
  card->plan = plan;
  if (!description.empty())
    card->description = description;
  CardEvent event{plan ? CardEvent::Kind::Accepted : CardEvent::Kind::Refused,
                  why};
  apply(*card, event);
  // fuseLocked runs here with mutex_ still held, which it requires. Waiting is the phase an
  // accepted check leaves, so only accepted cards are fused.
  if (auto_ && !stopping_ && !card->autoTried &&
      card->state.phase == CardPhase::Waiting) {
    card->autoTried = true;
    fuseLocked(card);
  }
}

// Candidates are collected under mutex_, then checked after releasing it. check() takes mutex_
// itself, and std::mutex is not recursive.
void Station::Recheck() {
  std::vector<std::shared_ptr<Card>> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Card> &c : cards_)
      if (!c->gone && !c->state.busy &&
          (c->state.phase == CardPhase::Waiting ||
           c->state.phase == CardPhase::Refused))
        idle.push_back(c);
  }
  for (const std::shared_ptr<Card> &c : idle)
    check(c);
}

// Nothing is published when verified has not moved, so an idle verify bumps no version. For
// example, 64 MiB read 8 s into Verifying sends Progress with 64 MiB and 8 s.
void Station::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Card> &c : cards_)
    if (c->state.phase == CardPhase::Verifying) {
      uint64_t bytes = c->verified.load();
      if (bytes == c->state.done)
        continue;
      double seconds =
          std::chrono::duration<double>(Clock::now() - c->phaseStart).count();
      apply(*c, CardEvent{CardEvent::Kind::Progress, "", bytes, 0, seconds});
    }
}

// The caller holds mutex_. If Apply refuses Claimed, the state cannot be fused now (already busy,
// refused or done) and the answer is Busy.
FuseAnswer Station::fuseLocked(const std::shared_ptr<Card> &card) {
  if (stopping_)
    return FuseAnswer::Stopping;
  std::optional<CardState> claimed =
      Apply(card->state, CardEvent{CardEvent::Kind::Claimed, "", 0, 0, 0});
  if (!claimed)
    return FuseAnswer::Busy;
  card->state = *claimed;
  changed();
  // A thread that ended keeps its stack until joined: a station that runs
  // for days joins each one at the next start.
  for (auto it = runs_.begin(); it != runs_.end();) {
    // ended_ lists threads whose run() has returned; only those can be joined without waiting.
    auto done = std::find(ended_.begin(), ended_.end(), it->get_id());
    if (done == ended_.end()) {
      ++it;
      continue;
    }
    ended_.erase(done);
    it->join(); // it only unwinds now; it takes no lock again
    it = runs_.erase(it);
  }
  // Counted before the thread exists, so a WaitForRuns that takes mutex_ next already waits for
  // this run. run() decrements it under the same mutex.
  ++running_;
  try {
    runs_.emplace_back([this, card] { run(card); });
  } catch (const std::system_error &e) {
    --running_;
    // The card was already claimed, so the failed start is recorded as a refusal and leaves the
    // card not busy.
    apply(*card, CardEvent{CardEvent::Kind::Refused,
                           std::string("cannot start the fuse: ") + e.what()});
    return FuseAnswer::Busy;
  }
  return FuseAnswer::Started;
}

// Unknown covers both an id never given and a card that has gone.
FuseAnswer Station::Fuse(const std::string &id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Card> card = findLocked(id);
  if (!card)
    return FuseAnswer::Unknown;
  return fuseLocked(card);
}

// Cards that fuseLocked answers Busy or Stopping for are left out of the returned ids without any
// message.
std::vector<std::string> Station::FuseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> started;
  for (const std::shared_ptr<Card> &c : cards_)
    if (!c->gone && !c->state.busy && c->state.phase == CardPhase::Waiting &&
        fuseLocked(c) == FuseAnswer::Started)
      started.push_back(c->id);
  return started;
}

// The wall clock stamps the log row; the steady clock times the run, so a clock change cannot make
// seconds negative.
void Station::run(std::shared_ptr<Card> card) {
  const auto wallStart = std::chrono::system_clock::now();
  const Clock::time_point start = Clock::now();
  const std::string &path = card->found.path;
  LogEntry entry;
  entry.time = UtcTime(std::chrono::duration_cast<std::chrono::seconds>(
                           wallStart.time_since_epoch())
                           .count());
  entry.reader = card->found.reader;
  entry.device = path;
  entry.cardSectors = card->found.sectors;
  entry.serial = card->found.serial;
  entry.cid = card->found.cid;

  // The fuse's own checks, holding the card from here to the end.
  std::unique_lock<std::mutex> checking(card->checking);
  const SystemView sys = ReadSystemView();
  Expected<OpenedCard> opened = OpenCard(path, CardOpenMode::Write, sys);
  std::optional<Plan> plan;
  std::string refusal;
  if (!opened) {
    refusal = opened.error();
  } else if (opened->sectors != card->found.sectors) {
    refusal = text(path) + ": not the card that was put in (it had " +
              std::to_string(card->found.sectors) + " sectors, this one " +
              std::to_string(opened->sectors) +
              "); take it out and put it in again";
  } else if (std::string changedFiles = ChangedSinceOpened(images_);
             !changedFiles.empty()) {
    // Keeps the text before ": the file", which names the changed file. If that text is absent,
    // find gives npos and the whole string is kept.
    refusal = changedFiles.substr(0, changedFiles.find(": the file")) +
              ": the file changed since the station started; restart the "
              "station to fuse it";
  } else {
    Expected<Plan> p = PlanForCard(path, *opened, slots_, images_, sys, false);
    if (p)
      plan = std::move(*p);
    else
      refusal = p.error();
  }
  // Released after the checks; the card itself stays open through write and verify.
  checking.unlock();

  // Builds the log row from every station image. Images whose slot is in the plan get its size tag
  // and first and last sectors.
  auto finish = [&](const std::string &result, const std::string &message) {
    entry.result = result;
    entry.message = message;
    entry.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A refused run wrote nothing: its sectors stay empty.
    const Plan *logged = plan ? &*plan : nullptr;
    for (const StationImage &d : described_) {
      LoggedImage i;
      i.slot = layout::SlotName(d.slot);
      i.file = d.file;
      i.format = FormatName(d.format);
      i.bytes = d.bytes;
      i.sha256 = d.sha256;
      if (logged)
        for (const PlannedSlot &s : logged->slots)
          if (s.slot == d.slot) {
            i.sizeTag = s.sizeTag;
            i.first = s.first;
            i.last = s.last;
          }
      entry.images.push_back(i);
    }
    Expected<int64_t> added = log_ ? log_->Add(entry) : Expected<int64_t>(0);
    // The log is added before mutex_ is taken, so a slow log write holds up no other card or page.
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted whether or not Add succeeded. A failed add also becomes a notice naming the card's
    // result.
    ++logged_;
    if (!added)
      notice(text(path) + ": " + added.error() + " (the card is " + result +
             ")");
    changed();
  };

  // Each run is logged before its card shows how it ended, so that a page
  // that sees the end finds the row.
  if (!plan) {
    finish("refused", refusal);
    std::lock_guard<std::mutex> lock(mutex_);
    apply(*card, CardEvent{CardEvent::Kind::Refused, refusal});
  } else {
    // The sum of every planned slot's bytes; slots of 1, 2 and 4 MiB give a total of 7 MiB for
    // Started.
    uint64_t total = 0;
    for (const PlannedSlot &s : plan->slots)
      total += s.bytes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      card->plan = plan;
      apply(*card, CardEvent{CardEvent::Kind::Started, "", 0, total, 0});
    }
    // Each run's stop is the station's own: a signal first lets the
    // running fuses finish, and only a second one stops them.
    CardIoContext ctx =
        CardContext(path, *opened, env_.tuning, nullptr, &interrupt_);
    // Called with mutex_ free, since the progress callback takes it. The vectors hold one entry
    // per card written, and here there is only one.
    std::vector<WriteOutcome> written =
        WriteCards({CardWrite{ctx, &*plan}}, images_,
                   [this, &card](const std::vector<uint64_t> &bytes,
                                 const std::vector<bool> &) {
                     std::lock_guard<std::mutex> lock(mutex_);
                     double seconds = std::chrono::duration<double>(
                                          Clock::now() - card->phaseStart)
                                          .count();
                     apply(*card, CardEvent{CardEvent::Kind::Progress, "",
                                            bytes.front(), 0, seconds});
                   });
    const WriteOutcome &w = written.front();
    // As `fuse` checks after the write and after the verify: an image that
    // changed while it was read, or a card path that names another file,
    // means the card does not hold what was asked for.
    auto noLongerHolds = [&]() -> std::string {
      std::string changedFiles = ChangedSinceOpened(images_);
      if (!changedFiles.empty())
        return changedFiles;
      Expected<Ok> named = CardStillNamed(path, *opened);
      return named ? std::string() : named.error();
    };
    std::string failure;
    // Only the first failure is kept: write error, then a change after writing, then the verify,
    // then a change after verifying.
    if (!w.result) {
      failure = w.result.error() + "; " + DescribeWritten(*plan, w);
    } else if (std::string gone = noLongerHolds(); !gone.empty()) {
      failure = gone + "; every size tag and image had been written";
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        apply(*card, CardEvent{CardEvent::Kind::Written});
      }
      // From here the verifier counts bytes into the card's atomic, and Tick publishes them.
      ctx.verifiedBytes = &card->verified;
      VerifyOutcome v = VerifyImages(ctx, *plan, images_, &w);
      if (v.interrupted) {
        failure = v.result.error() + "; every size tag and image had been "
                                     "written, the verify did not finish";
      } else if (!v.result) {
        std::string changedFiles = ChangedSinceOpened(images_);
        failure = "verify failed: " + v.result.error() +
                  "; every size tag and image had been written" +
                  (changedFiles.empty() ? "" : "; " + changedFiles);
      } else if (std::string after = noLongerHolds(); !after.empty()) {
        failure = after + "; every size tag and image had been written and "
                          "read back equal";
      }
    }
    // Some file systems report a failed write only at the close.
    int fd = opened->fd.release();
    // The fd is released so its close result can be seen here. A close error counts only when
    // nothing failed before.
    if (fd >= 0 && tavorin::sys().close(fd) != 0 && failure.empty())
      failure = "closing " + text(path) + " failed: " + std::strerror(errno) +
                "; the card may not hold every sector written";
    finish(failure.empty() ? "done" : "failed", failure);
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure.empty())
      apply(*card, CardEvent{CardEvent::Kind::Verified});
    else
      apply(*card, CardEvent{CardEvent::Kind::Failed, failure});
  }
  // On the refused path this closes the card. On the written path the fd was already released and
  // closed, so nothing closes twice.
  opened = Problem{""};

  std::lock_guard<std::mutex> lock(mutex_);
  // A card that Gone kept because it was busy leaves the page now, after its row is logged.
  if (card->gone)
    cards_.erase(std::remove(cards_.begin(), cards_.end(), card), cards_.end());
  --running_;
  // A thread cannot join itself. Its id is left for the next fuseLocked, or for WaitForRuns, to
  // join.
  ended_.push_back(std::this_thread::get_id());
  changed();
  runsCv_.notify_all();
}

// Only the first call bumps the version.
void Station::StopAccepting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopping_) {
    stopping_ = true;
    changed();
  }
}

// Written without mutex_. Each run's card context was given interrupt_'s address, and the writer
// and verifier watch it.
void Station::Interrupt() { interrupt_ = 1; }

// Waits until running_ is 0, so each run() has logged and decremented. The threads are then taken
// out and joined after unlocking; they are only unwinding and take no lock again.
void Station::WaitForRuns() {
  std::unique_lock<std::mutex> lock(mutex_);
  runsCv_.wait(lock, [this] { return running_ == 0; });
  std::vector<std::thread> runs = std::move(runs_);
  runs_.clear();
  ended_.clear();
  lock.unlock();
  for (std::thread &t : runs)
    t.join();
}

bool Station::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

uint64_t Station::Version() {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

// Returns at once if version_ already differs from seen. On timeout it returns a value equal to
// seen.
uint64_t Station::WaitForChange(uint64_t seen,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changedCv_.wait_for(lock, timeout, [&] { return version_ != seen; });
  return version_;
}

std::vector<std::string> Station::Notices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

// Built entirely under mutex_, so the page sees one consistent version.
std::string Station::CardsJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json cards = Json::array();
  for (const std::shared_ptr<Card> &c : cards_) {
    const CardState &s = c->state;
    Json plan = Json::array();
    // The board's warnings name this card's sectors, so each card has its
    // own.
    Json warnings = Json::array();
    if (c->plan) {
      for (const PlannedSlot &p : c->plan->slots)
        plan.push_back({{"slot", layout::SlotName(p.slot)},
                        {"size_tag", p.sizeTag},
                        {"first", p.first},
                        {"last", p.last}});
      for (const BoardWarning &w : PlanWarnings(*c->plan)) {
        std::string who = layout::SlotName(w.slot);
        for (const PlannedSlot &p : c->plan->slots)
          if (p.slot == w.slot)
            who = SlotLabel(p.slot, p.file);
        warnings.push_back(text(who + ": " + w.message));
      }
    }
    cards.push_back(
        {{"id", c->id},
         {"path", text(c->found.path)},
         {"reader", text(c->found.reader)},
         {"serial", text(c->found.serial)},
         {"cid", text(c->found.cid)},
         {"sectors", c->found.sectors},
         {"bytes", c->found.sectors * layout::kSectorBytes},
         {"size", HumanBytes(c->found.sectors * layout::kSectorBytes)},
         {"description", text(c->description)},
         {"state", PhaseName(s.phase)},
         {"why", text(s.why)},
         {"percent", s.percent()},
         {"done", s.done},
         {"total", s.total},
         {"speed", static_cast<uint64_t>(s.bytesPerSecond)},
         {"speed_text",
          s.bytesPerSecond > 0
              ? HumanBytes(static_cast<uint64_t>(s.bytesPerSecond)) + "/s"
              : std::string()},
         {"busy", s.busy},
         {"can_fuse", s.canFuse() && !stopping_ && !c->gone},
         {"gone", c->gone},
         {"plan", plan},
         {"warnings", warnings}});
  }
  Json notices = Json::array();
  for (const std::string &n : notices_)
    notices.push_back(text(n));
  Json all = {{"cards", cards},    {"stopping", stopping_},
              {"auto", auto_},     {"notices", notices},
              {"logged", logged_}, {"version", version_}};
  // Invalid UTF-8 is replaced rather than thrown on.
  return all.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// No lock is needed: described_ is set in the constructor and never changed.
std::string Station::ImagesJson() const {
  Json images = Json::array();
  for (const StationImage &d : described_) {
    std::string where =
        d.sectorText.empty()
            ? "counted back from the card's end"
            : "from sector " + std::to_string(std::strtoull(
                                   d.sectorText.c_str(), nullptr, 10));
    images.push_back({{"slot", layout::SlotName(d.slot)},
                      {"file", text(d.file)},
                      {"format", FormatName(d.format)},
                      {"file_bytes", d.fileBytes},
                      {"bytes", d.bytes},
                      {"sha256", d.sha256},
                      {"sectors", (d.bytes + layout::kSectorBytes - 1) /
                                      layout::kSectorBytes},
                      {"where", where}});
  }
  return Json{{"images", images}}.dump(-1, ' ', false,
                                       Json::error_handler_t::replace);
}

} // namespace tavorin
