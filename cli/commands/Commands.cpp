//===- Commands.cpp - plan, fuse, verify, inspect and list ---------------===//

#include "commands/Commands.h"

#include "image/BoardChecks.h"
#include "image/CardImages.h"
#include "card/CardTarget.h"
#include "io/ChunkIo.h"
#include "image/ImageFiles.h"
#include "card/InUse.h"
#include "report/Json.h"
#include "report/Text.h"
#include "support/Syscalls.h"
#include "io/Verifier.h"
#include "io/Writer.h"
#include "station/RunStation.h"

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace tavorin {

namespace {

// A pass over one file or image at a time, shown as a progress line once
// it has lasted a second: a short pass draws nothing, a long one is never
// silent.
class PassLine {
public:
  explicit PassLine(const Environment &env)
      : progress_(env.console.errIsTerminal, env.console.err) {}
  PassLine(const PassLine &) = delete;
  PassLine &operator=(const PassLine &) = delete;
  ~PassLine() { finish(); }

  void operator()(const std::string &label, uint64_t done, uint64_t total) {
    using Clock = std::chrono::steady_clock;
    if (label != label_) {
      finish();
      label_ = label;
      start_ = Clock::now();
      shown_ = 0;
    }
    if (!drawing_ && Clock::now() - start_ >= std::chrono::seconds(1)) {
      progress_.begin(label_, total);
      drawing_ = true;
    }
    if (drawing_ && done > shown_) {
      progress_.advance(done - shown_);
      shown_ = done;
    }
    if (done >= total)
      finish();
  }

private:
  void finish() {
    if (drawing_)
      progress_.end();
    drawing_ = false;
    label_.clear();
  }

  Progress progress_;
  std::string label_;
  bool drawing_ = false;
  uint64_t shown_ = 0;
  std::chrono::steady_clock::time_point start_;
};

struct Prepared {
  std::string path; // as the operator gave it
  OpenedCard card;
  Plan plan;
};

// Every card of a run, checked, and the images they all take.
struct PreparedRun {
  ImageFiles images;
  std::vector<Prepared> cards;
};

const char *commandName(Command command) {
  switch (command) {
  case Command::Plan:
    return "plan";
  case Command::Fuse:
    return "fuse";
  case Command::Verify:
    return "verify";
  case Command::Inspect:
    return "inspect";
  case Command::Station:
    return "station";
  case Command::List:
    return "list";
  }
  return "";
}

// A refusal is told on stderr; with --json a script also gets it as the
// run's one document on stdout.
int refuse(const Environment &env, const Request &request,
           const std::string &message) {
  PrintProblem(env.console.err, message);
  if (request.json)
    std::fputs(RefusalJson(commandName(request.command), message).c_str(),
               env.console.out);
  return kExitRefused;
}

// The card that `tree` shares sectors with, among those opened before
// it: the same device or file through any path, link, loop device,
// partition or overlay.
std::optional<size_t>
givenBefore(const std::vector<StackMember> &tree,
            const std::vector<std::vector<StackMember>> &seen) {
  for (size_t earlier = 0; earlier < seen.size(); ++earlier)
    for (const StackMember &a : tree)
      for (const StackMember &b : seen[earlier])
        if (a.id == b.id)
          return earlier;
  return std::nullopt;
}

// Opens every card before any is used, refusing one given twice (also by
// another path, as a loop device and its file, or through any stack of
// them). A second open of the same card would fail on its lock with a less
// helpful message, so a failed open is checked for that first.
Expected<std::vector<OpenedCard>>
openCards(const std::vector<std::string> &paths, std::vector<UniqueFd> &looked,
          CardOpenMode access, const SystemView &view) {
  std::vector<OpenedCard> cards;
  std::vector<std::vector<StackMember>> seen;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string &path = paths[i];
    auto twice = [&](size_t earlier) {
      return Problem{PrintablePath(path) + ": the same card as " +
                     PrintablePath(paths[earlier]) + "; give each card once"};
    };
    UniqueFd fd(looked[i].valid()
                    ? sys().fcntl(looked[i].get(), F_DUPFD_CLOEXEC, 3)
                    : -1);
    Expected<OpenedCard> card =
        OpenCard(path, access, view, std::move(looked[i]));
    if (!card) {
      struct stat st;
      if (!seen.empty() && fd.valid() && sys().fstat(fd.get(), &st) == 0)
        if (Expected<std::vector<StackMember>> tree = CardStackOf(
                view, FileIdentity::Of(st), fd.get(), PrintablePath(path)))
          if (std::optional<size_t> earlier = givenBefore(*tree, seen))
            return twice(*earlier);
      return card.problem();
    }
    if (std::optional<size_t> earlier = givenBefore(card->tree, seen))
      return twice(*earlier);
    seen.push_back(card->tree);
    cards.push_back(std::move(*card));
  }
  return cards;
}

// Output into the card would land in its sectors: stdout or stderr that is
// the card, or anything in its tree, refuses the run before a word is
// written, and before the other checks, whose refusal would be written
// there too. Stderr on the card is closed off first, so that not even the
// refusal lands in it.
Expected<Ok> outputsOffCards(const std::vector<std::string> &paths,
                             const std::vector<UniqueFd> &looked,
                             const Environment &env) {
  struct Stream {
    std::FILE *file;
    const char *name;
    std::vector<FileIdentity> ids;
  };
  std::vector<Stream> streams;
  for (std::FILE *file : {env.console.err, env.console.out}) {
    int fd = file ? ::fileno(file) : -1;
    struct stat st;
    if (fd < 0 || sys().fstat(fd, &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
      continue;
    const char *name = file == env.console.err ? "stderr" : "stdout";
    Expected<std::vector<FileIdentity>> ids =
        FileIdentitiesOf(env.system, fd, name);
    streams.push_back(
        {file, name,
         ids ? *ids : std::vector<FileIdentity>{FileIdentity::Of(st)}});
  }
  if (streams.empty())
    return Ok{};
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string &path = paths[i];
    const UniqueFd &fd = looked[i];
    struct stat st;
    if (!fd.valid() || sys().fstat(fd.get(), &st) != 0)
      continue; // refused when the card is opened
    std::vector<StackMember> tree;
    if (Expected<std::vector<StackMember>> walked = CardStackOf(
            env.system, FileIdentity::Of(st), fd.get(), PrintablePath(path)))
      tree = std::move(*walked);
    else
      tree.push_back(
          StackMember{FileIdentity::Of(st), "", "", "", false, false});
    for (const Stream &s : streams) {
      std::optional<std::string> place = PlaceInTree(s.ids, tree);
      if (!place)
        continue;
      if (s.file == env.console.err) {
        std::fflush(s.file);
        int null = sys().open("/dev/null", O_WRONLY | O_CLOEXEC, 0);
        if (null < 0 || ::dup2(null, ::fileno(s.file)) < 0)
          std::_Exit(kExitRefused);
        sys().close(null);
      }
      return Problem{std::string(s.name) + " is the card " +
                     PrintablePath(path) +
                     (place->empty() ? "" : " (through " + *place + ")") +
                     ": output would overwrite it; nothing was written"};
    }
  }
  return Ok{};
}

// Every card path, opened once with O_PATH (which opens nothing for I/O):
// every look and the card's own open take the file found here. One that
// cannot be opened stays invalid, for OpenCard to say why.
std::vector<UniqueFd> lookAtCards(const std::vector<std::string> &paths) {
  std::vector<UniqueFd> looked;
  for (const std::string &path : paths)
    looked.emplace_back(sys().open(path.c_str(), O_PATH | O_CLOEXEC, 0));
  return looked;
}

void printNotes(const Environment &env, const std::vector<OpenedCard> &cards) {
  if (!SeesAllProcesses(env.system))
    PrintProblem(env.console.err,
                 "warning: running in a child PID namespace (a container?): "
                 "programs outside it that have the card open cannot be "
                 "seen; mounts and exclusive holders still are");
  for (const OpenedCard &c : cards)
    for (const std::string &note : c.notes)
      PrintProblem(env.console.err, "note: " + note);
}

// Everything that can refuse a run, in the order an operator would fix it:
// the files, then each card, then where the images would land on it. Every
// card is checked before any is written: one refusal refuses them all.
Expected<PreparedRun> prepare(const Request &request, CardOpenMode access,
                              const Environment &env) {
  std::vector<UniqueFd> looked = lookAtCards(request.cards);
  if (Expected<Ok> outputs = outputsOffCards(request.cards, looked, env);
      !outputs)
    return outputs.problem();
  std::vector<SlotRequest> slots = request.slots;
  // Counting a compressed image decompresses all of it: a gigabyte of
  // bzip2 takes most of a minute.
  PassLine measuring(env);
  Expected<ImageFiles> images = OpenImages(
      slots, [&measuring](const std::string &label, uint64_t done,
                          uint64_t total) { measuring(label, done, total); });
  if (!images)
    return images.problem();
  if (Expected<Ok> alone = CheckImagesAlone(slots); !alone)
    return alone.problem();
  PreparedRun run{std::move(*images), {}};
  Expected<std::vector<OpenedCard>> opened =
      openCards(request.cards, looked, access, env.system);
  if (!opened)
    return opened.problem();
  // An image in the card's tree (the card itself, through a link, a loop
  // device, a partition or an overlay) would be overwritten while it is
  // being read, or change the card under a verify.
  for (const SlotRequest &r : slots) {
    const ImageFile &f = run.images[static_cast<size_t>(r.slot)];
    Expected<std::vector<FileIdentity>> ids =
        ImageIdentities(env.system, f, SlotLabel(r.slot, r.file));
    if (!ids)
      return ids.problem();
    for (size_t c = 0; c < opened->size(); ++c)
      if (std::optional<std::string> place =
              PlaceInTree(*ids, (*opened)[c].tree))
        return Problem{ImageOnCardText(
            SlotLabel(r.slot, r.file), *place,
            request.cards.size() > 1 ? request.cards[c] : std::string())};
  }
  printNotes(env, *opened);
  for (size_t c = 0; c < opened->size(); ++c) {
    const std::string &path = request.cards[c];
    OpenedCard *card = &(*opened)[c];
    Expected<Plan> plan = BuildPlan(card->sectors, slots);
    if (!plan)
      return Problem{PrintablePath(path) + ": " + plan.error()};
    run.cards.push_back(Prepared{path, std::move(*card), std::move(*plan)});
  }
  return run;
}

std::string cardList(const PreparedRun &run) {
  std::string list;
  for (const Prepared &p : run.cards)
    list += (list.empty() ? "" : ", ") + PrintablePath(p.path);
  return list;
}

bool confirmed(const PreparedRun &run, const Environment &env) {
  const Plan &plan = run.cards.front().plan;
  std::fprintf(env.console.err,
               "Write %zu image%s to %s, overwriting the sectors above? "
               "Type yes to go on: ",
               plan.slots.size(), plan.slots.size() == 1 ? "" : "s",
               cardList(run).c_str());
  std::fflush(env.console.err);
  // The whole line, however long: only exactly what was asked for goes on.
  std::string text;
  int c;
  while ((c = std::fgetc(env.console.in)) != EOF && c != '\n')
    text += static_cast<char>(c);
  if (c == EOF && text.empty())
    return false;
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  return text == "yes";
}

// Whether output to `f` was delivered, or the system's reason why not;
// flushes first, so that the answer covers everything printed so far.
Expected<Ok> outputDelivered(std::FILE *f) {
  int flushed = std::fflush(f);
  int err = errno;
  if (flushed == 0 && !std::ferror(f))
    return Ok{};
  return Problem{std::strerror(err != 0 ? err : EIO)};
}

// plan and list write nothing on a card; output they could not deliver is
// still a failure, not a result.
int finishOutput(const Environment &env, const char *what) {
  if (Expected<Ok> out = outputDelivered(env.console.out); !out) {
    PrintProblem(env.console.err, std::string("cannot write the ") + what +
                                      " to stdout: " + out.error());
    return kExitFailed;
  }
  return kExitDone;
}

// The board's own limits and what is odd about an image, told but never
// enforced: a developer may mean it. The sectors named are this card's.
std::vector<BoardWarning> warningsFor(const Plan &plan) {
  return PlanWarnings(plan);
}

// Each card's warnings; one that every card shares is told once, one that
// holds for some cards only (sectors on cards of different sizes) names
// its card.
void printWarnings(const Environment &env, const PreparedRun &run) {
  std::vector<std::vector<BoardWarning>> all;
  for (const Prepared &p : run.cards)
    all.push_back(warningsFor(p.plan));
  auto has = [](const std::vector<BoardWarning> &list, const BoardWarning &w) {
    for (const BoardWarning &x : list)
      if (x.slot == w.slot && x.message == w.message)
        return true;
    return false;
  };
  std::string text;
  for (size_t c = 0; c < all.size(); ++c)
    for (const BoardWarning &w : all[c]) {
      bool everywhere = true, before = false;
      for (size_t other = 0; other < all.size(); ++other) {
        everywhere = everywhere && has(all[other], w);
        before = before || (other < c && has(all[other], w));
      }
      if (everywhere && before)
        continue;
      text += WarningsText(run.cards[c].plan, {w},
                           everywhere ? "" : run.cards[c].path);
    }
  std::fputs(text.c_str(), env.console.err);
}

CardIoContext contextFor(const Prepared &p, const Environment &env,
                         Progress *progress) {
  return CardContext(p.path, p.card, env.tuning, progress, env.stop);
}

} // namespace

int RunPlan(const Request &request, const Environment &env) {
  Expected<PreparedRun> run = prepare(request, CardOpenMode::Read, env);
  if (!run)
    return refuse(env, request, run.error());
  printWarnings(env, *run);
  std::vector<std::string> objects;
  for (const Prepared &p : run->cards) {
    if (request.json)
      objects.push_back(PlanJson(p.path, p.plan, warningsFor(p.plan)));
    else
      std::fputs(PlanText(p.path, p.card.description, p.plan).c_str(),
                 env.console.out);
  }
  if (request.json)
    std::fputs(CardsDocument("plan", objects).c_str(), env.console.out);
  return finishOutput(env, "plan");
}

namespace {

// One card's way through a fuse, for the summary and --json.
struct CardRun {
  bool failed = false;
  bool verified = false;
  std::string message;
  std::optional<uint64_t> badSector;
};

// A message about one of several cards names it, unless it already does;
// `lead` goes before the problem's own words.
std::string aboutCard(const Problem &problem, const std::string &card,
                      bool several, const std::string &lead = "") {
  std::string message = lead + problem.message;
  if (!several || problem.namesCard)
    return message;
  return card + ": " + message;
}

// After the write and again after the verify: an image that changed while
// it was read, or a card path that names another file, means the
// card does not hold what was asked for, whatever the read-back said.
// `state` says what the cards still running had been through.
void failWhereTheRunNoLongerHolds(const PreparedRun &run,
                                  std::vector<CardRun> &results,
                                  const std::vector<std::string> &names,
                                  const Environment &env,
                                  const std::string &state) {
  const bool several = results.size() > 1;
  const std::string changed = ChangedSinceOpened(run.images);
  for (size_t c = 0; c < results.size(); ++c) {
    if (results[c].failed)
      continue;
    Problem problem{changed, ProblemKind::Failed};
    if (changed.empty())
      if (Expected<Ok> named =
              CardStillNamed(run.cards[c].path, run.cards[c].card);
          !named)
        problem = named.problem();
    if (problem.message.empty())
      continue;
    results[c].failed = true;
    results[c].verified = false;
    results[c].message = problem.message;
    PrintProblem(env.console.err,
                 aboutCard(problem, names[c], several) + "; " + state);
  }
}

// The card's descriptor is closed here, its result checked: some file
// systems report a failed write only at the close.
void closeCards(PreparedRun &run, std::vector<CardRun> &results,
                const std::vector<std::string> &names, const Environment &env) {
  const bool several = results.size() > 1;
  for (size_t c = 0; c < results.size(); ++c) {
    int fd = run.cards[c].card.fd.release();
    if (fd < 0 || sys().close(fd) == 0 || results[c].failed)
      continue;
    std::string problem = "closing " + names[c] +
                          " failed: " + std::strerror(errno) +
                          "; the card may not hold every sector written";
    results[c].failed = true;
    results[c].verified = false;
    results[c].message = problem;
    PrintProblem(env.console.err,
                 aboutCard(Problem{problem, ProblemKind::Failed, true},
                           names[c], several));
  }
}

} // namespace

int RunFuse(const Request &request, const Environment &env) {
  Expected<PreparedRun> run = prepare(request, CardOpenMode::Write, env);
  if (!run)
    return refuse(env, request, run.error());
  std::vector<Prepared> &cards = run->cards;
  const size_t n = cards.size();
  const bool several = n > 1;
  if (!request.json)
    for (const Prepared &p : cards)
      std::fputs(PlanText(p.path, p.card.description, p.plan).c_str(),
                 env.console.out);
  printWarnings(env, *run);
  // The operator must see the plan before anything is written.
  if (Expected<Ok> out = outputDelivered(env.console.out); !out)
    return refuse(env, request,
                  "cannot write the plan to stdout (" + out.error() +
                      "); nothing was written");
  if (!request.yes) {
    // The question refers to the plan, which --json keeps off stdout.
    if (request.json && env.console.inIsTerminal)
      for (const Prepared &p : cards)
        std::fputs(PlanText(p.path, p.card.description, p.plan).c_str(),
                   env.console.err);
    if (!env.console.inIsTerminal)
      return refuse(env, request,
                    "not writing without --yes: there is no terminal "
                    "to ask on; nothing was written");
    if (!confirmed(*run, env))
      return refuse(env, request,
                    env.stop && *env.stop
                        ? "interrupted at the prompt; nothing was written"
                        : "not confirmed; nothing was written");
  }

  Progress progress(env.console.errIsTerminal && !several, env.console.err);
  std::vector<std::string> names;
  for (const Prepared &p : cards)
    names.push_back(PrintablePath(p.path));
  CardsProgress lines(env.console.errIsTerminal && several, env.console.err,
                      names);
  std::vector<CardWrite> writes;
  for (const Prepared &p : cards)
    writes.push_back(
        CardWrite{contextFor(p, env, several ? nullptr : &progress), &p.plan});
  uint64_t total = 0;
  for (const PlannedSlot &s : cards.front().plan.slots)
    total += s.bytes;

  lines.begin("writing", total);
  // Hashing costs a pass over every byte: chunks only for a verify to
  // come, the whole images only for the JSON report.
  std::vector<WriteOutcome> written = WriteCards(
      writes, run->images,
      [&lines](const std::vector<uint64_t> &bytes,
               const std::vector<bool> &failed) {
        for (size_t c = 0; c < bytes.size(); ++c)
          lines.set(c, bytes[c], failed[c]);
        lines.draw(false);
      },
      DigestChoice{request.verify, request.json});
  lines.draw(true);

  std::vector<CardRun> results(n);
  // Per card, the slot a verify stopped at and whether it differed there.
  std::vector<std::optional<std::pair<size_t, bool>>> checkedSlots(n);
  bool anyWritten = false, anyOk = false;
  for (size_t c = 0; c < n; ++c) {
    anyWritten = anyWritten || WroteAnything(written[c]);
    if (written[c].result) {
      anyOk = true;
      continue;
    }
    results[c].failed = true;
    results[c].message = written[c].result.error();
    PrintProblem(env.console.err,
                 aboutCard(written[c].result.problem(), names[c], several) +
                     "; " + DescribeWritten(cards[c].plan, written[c]));
  }
  failWhereTheRunNoLongerHolds(*run, results, names, env,
                               "every size tag and image had been written");
  anyOk = false;
  for (const CardRun &r : results)
    anyOk = anyOk || !r.failed;
  if (!several && results[0].failed && !request.json) {
    closeCards(*run, results, names, env);
    return anyWritten ? kExitFailed : kExitRefused;
  }

  if (!request.json && !several && anyOk)
    for (const PlannedSlot &s : cards[0].plan.slots)
      std::fprintf(env.console.out, "wrote %s: size tag %u, sectors %u-%u\n",
                   layout::SlotName(s.slot), s.sizeTag, s.first, s.last);
  // A closed stdout does not stop the verify: the card is written either
  // way, and whether it reads back right matters more than the report.
  Expected<Ok> output = outputDelivered(env.console.out);

  if (request.verify && anyOk) {
    // Each card is read back from its own device on its own thread: the
    // cards are as slow to read as to write, and independent.
    std::vector<VerifyOutcome> verified(n);
    std::vector<std::atomic<uint64_t>> counted(n);
    std::vector<std::thread> threads;
    std::atomic<size_t> finished{0};
    lines.begin("verifying", total);
    for (size_t c = 0; c < n; ++c) {
      if (results[c].failed)
        continue;
      writes[c].ctx.verifiedBytes = &counted[c];
      auto one = [&, c] {
        verified[c] = VerifyImages(writes[c].ctx, cards[c].plan, run->images,
                                   &written[c]);
      };
      if (!several) {
        one();
        continue;
      }
      // A card's next chunk read ahead costs a buffer per card; at a
      // card's speed the compare between two reads is too short to matter,
      // so with several cards memory grows by two buffers a card, not three.
      writes[c].ctx.tuning.readAhead = false;
      try {
        threads.emplace_back([&, one] {
          one();
          ++finished;
        });
      } catch (const std::system_error &) {
        one(); // no thread to be had: this card is verified here, slower
      }
    }
    if (several) {
      // The display polls the counters; the threads own everything else.
      while (env.console.errIsTerminal && finished.load() < threads.size()) {
        for (size_t c = 0; c < n; ++c)
          lines.set(c, counted[c].load(), results[c].failed);
        lines.draw(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      for (std::thread &t : threads)
        t.join();
      for (size_t c = 0; c < n; ++c)
        lines.set(c, counted[c].load(),
                  results[c].failed || !verified[c].result);
      lines.draw(true);
    }
    for (size_t c = 0; c < n; ++c) {
      if (results[c].failed)
        continue;
      const VerifyOutcome &v = verified[c];
      if (v.interrupted) {
        results[c].failed = true;
        results[c].message = v.result.error();
        PrintProblem(env.console.err,
                     aboutCard(v.result.problem(), names[c], several) +
                         "; every size tag and image had been written, the "
                         "verify did not finish");
      } else if (!v.result) {
        std::string changed = ChangedSinceOpened(run->images);
        checkedSlots[c] = std::make_pair(v.slotIndex, v.badSector.has_value());
        results[c].failed = true;
        results[c].message = "verify failed: " + v.result.error();
        results[c].badSector = v.badSector;
        PrintProblem(env.console.err,
                     aboutCard(v.result.problem(), names[c], several,
                               "verify failed: ") +
                         "; every size tag and image had been written" +
                         (changed.empty() ? "" : "; " + changed));
      } else {
        results[c].verified = true;
      }
    }
    failWhereTheRunNoLongerHolds(
        *run, results, names, env,
        "every size tag and image had been written and read back equal");
  }
  closeCards(*run, results, names, env);

  bool done = true;
  for (const CardRun &r : results)
    done = done && !r.failed;
  if (request.json) {
    std::vector<std::string> objects;
    for (size_t c = 0; c < n; ++c) {
      FuseCardOutcome o;
      o.cardPath = cards[c].path;
      o.plan = &cards[c].plan;
      o.warnings = warningsFor(cards[c].plan);
      o.result = results[c].failed     ? FuseCardOutcome::Result::Failed
                 : results[c].verified ? FuseCardOutcome::Result::Verified
                                       : FuseCardOutcome::Result::Written;
      o.message = results[c].message;
      o.everything = static_cast<bool>(written[c].result);
      o.anything = WroteAnything(written[c]);
      o.writtenText = written[c].result
                          ? "every size tag and image was written"
                          : DescribeWritten(cards[c].plan, written[c]);
      o.badSector = results[c].badSector;
      for (size_t i = 0; i < cards[c].plan.slots.size(); ++i) {
        SlotWritten w;
        if (i < written[c].slots.size()) {
          const SlotProgress &sp = written[c].slots[i];
          w.sizeTag = sp.tagWritten           ? SlotWritten::Tag::Yes
                      : sp.tagPossiblyWritten ? SlotWritten::Tag::Maybe
                                              : SlotWritten::Tag::No;
          w.sectors = sp.sectorsWritten;
          if (sp.possiblyWritten)
            w.maybe = std::make_pair(sp.possiblyFirst, sp.possiblyLast);
        }
        if (written[c].result && i < written[c].digests.size() &&
            written[c].digests[i] && written[c].digests[i]->hasWhole())
          w.sha256 = written[c].digests[i]->whole();
        if (results[c].verified)
          w.verify = "equal";
        else if (checkedSlots[c] && i < checkedSlots[c]->first)
          w.verify = "equal";
        else if (checkedSlots[c] && i == checkedSlots[c]->first)
          w.verify = checkedSlots[c]->second ? "different" : "failed";
        o.slots.push_back(w);
      }
      objects.push_back(FuseCardJson(o));
    }
    if (output) {
      std::fputs(CardsDocument("fuse", objects, {{"done", done}}).c_str(),
                 env.console.out);
      output = outputDelivered(env.console.out);
    }
  } else if (!several) {
    if (!done)
      return kExitFailed;
    if (output) {
      if (request.verify)
        std::fprintf(env.console.out,
                     "verified: every size tag and image reads back equal "
                     "from %s\n",
                     PrintablePath(cards[0].path).c_str());
      else
        std::fprintf(env.console.out, "done, not verified (--no-verify)\n");
      output = outputDelivered(env.console.out);
    }
  } else if (output) {
    size_t failed = 0;
    for (const CardRun &r : results)
      failed += r.failed ? 1 : 0;
    std::fprintf(env.console.out, "summary: %zu of %zu cards %s, %zu failed\n",
                 n - failed, n,
                 request.verify ? "written and verified"
                                : "written, not verified (--no-verify)",
                 failed);
    for (size_t c = 0; c < n; ++c) {
      std::string line =
          !results[c].failed
              ? (request.verify ? "written and verified"
                                : "written, not verified (--no-verify)")
              : "failed: " + results[c].message + "; " +
                    (written[c].result
                         ? std::string("every size tag and image had been "
                                       "written")
                         : DescribeWritten(cards[c].plan, written[c]));
      std::fprintf(env.console.out, "  %s: %s\n", names[c].c_str(),
                   line.c_str());
    }
    output = outputDelivered(env.console.out);
  }
  if (!output) {
    std::string what;
    for (size_t c = 0; c < n; ++c)
      what += (c == 0 ? "" : "; ") +
              (several ? names[c] + ": " : std::string()) +
              DescribeWritten(cards[c].plan, written[c]) + "; " +
              (results[c].failed     ? "failed"
               : results[c].verified ? "verified"
                                     : "not verified (--no-verify)");
    PrintProblem(env.console.err, "writing the report to stdout failed: " +
                                      output.error() + "; " + what);
    return kExitFailed;
  }
  if (done)
    return kExitDone;
  return anyWritten ? kExitFailed : kExitRefused;
}

namespace {

// Compares one card with the images; whether it holds them all.
bool verifyCard(const Request &request, const Environment &env, Prepared &p,
                ImageFiles &images, std::vector<std::string> &json) {
  if (!request.json)
    std::fputs(PlanText(p.path, p.card.description, p.plan).c_str(),
               env.console.out);
  Progress progress(env.console.errIsTerminal, env.console.err);
  CardIoContext ctx = contextFor(p, env, &progress);
  std::vector<SlotCheck> checks(p.plan.slots.size());
  bool equal = true;
  // A slot that differs does not stop the others from being compared; a
  // read that fails or a signal does.
  for (size_t i = 0; i < p.plan.slots.size(); ++i) {
    const PlannedSlot &s = p.plan.slots[i];
    VerifyOutcome v =
        VerifySlot(ctx, s, images[static_cast<size_t>(s.slot)], nullptr, false);
    SlotCheck &c = checks[i];
    if (v.result) {
      c.result = SlotCheck::Result::Equal;
      if (!request.json)
        std::fprintf(env.console.out, "equal %s: size tag %u, sectors %u-%u\n",
                     layout::SlotName(s.slot), s.sizeTag, s.first, s.last);
      continue;
    }
    equal = false;
    c.message = v.result.error();
    c.badSector = v.badSector;
    PrintProblem(env.console.err,
                 aboutCard(v.result.problem(), PrintablePath(p.path),
                           request.cards.size() > 1));
    if (v.badSector && !v.interrupted) {
      c.result = SlotCheck::Result::Different;
      if (!request.json)
        std::fprintf(env.console.out,
                     "different %s: first differing sector %llu\n",
                     layout::SlotName(s.slot),
                     static_cast<unsigned long long>(*v.badSector));
      continue;
    }
    c.result = SlotCheck::Result::Failed;
    break;
  }
  if (request.json)
    json.push_back(
        VerifyJson(p.path, p.plan, warningsFor(p.plan), checks, equal));
  else if (equal)
    std::fprintf(env.console.out,
                 "equal: every size tag and image reads back equal from %s\n",
                 PrintablePath(p.path).c_str());
  return equal;
}

} // namespace

int RunVerify(const Request &request, const Environment &env) {
  Expected<PreparedRun> run = prepare(request, CardOpenMode::Read, env);
  if (!run)
    return refuse(env, request, run.error());
  printWarnings(env, *run);
  bool equal = true;
  std::vector<std::string> json;
  for (Prepared &p : run->cards) {
    if (env.stop && *env.stop) {
      PrintProblem(env.console.err,
                   "interrupted before verifying " + PrintablePath(p.path));
      equal = false;
      break;
    }
    equal = verifyCard(request, env, p, run->images, json) && equal;
  }
  if (request.json)
    std::fputs(CardsDocument("verify", json, {{"equal", equal}}).c_str(),
               env.console.out);
  int status = finishOutput(env, "result");
  return equal ? status : kExitFailed;
}

namespace {

// Where --save puts each image found: files that must not exist yet, in a
// directory that must. Creating the directory would turn a typo into a
// silently new place. Each image is written under a temporary name in that
// directory and takes its own name only once it is whole and on disk, so
// that a run stopped at any point (a signal, a full disk, a crash) never
// leaves a cut-short file under a name that says it is the image.
class SaveDir {
public:
  Expected<Ok> open(const std::string &dir) {
    dir_ = dir;
    dirFd_ =
        UniqueFd(sys().open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dirFd_.valid())
      return Problem{"--save " + PrintablePath(dir) + ": " +
                     (errno == ENOENT || errno == ENOTDIR
                          ? std::string("not an existing directory (tavorin "
                                        "does not create it)")
                          : std::string(std::strerror(errno)))};
    // Found only at the first image found, a directory that takes no file
    // would cost the whole read of the card first.
    if (sys().faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return Problem{"--save " + PrintablePath(dir) +
                     ": cannot create files "
                     "in it: " +
                     std::strerror(errno) + "; nothing read"};
    for (layout::Slot slot : layout::kRunOrder) {
      struct stat st;
      if (sys().fstatat(dirFd_.get(), fileName(slot).c_str(), &st,
                        AT_SYMLINK_NOFOLLOW) == 0)
        return Problem{pathOf(slot) + " already exists; not overwritten, "
                                      "nothing read"};
    }
    // For syncing the directory, so that a name given is kept; a directory
    // that cannot be read is still written, only that sync is left out.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd_.get());
    syncFd_ = UniqueFd(sys().open(link, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    return Ok{};
  }

  bool active() const { return dirFd_.valid(); }
  std::string pathOf(layout::Slot slot) const {
    return PrintablePath(rawPathOf(slot));
  }
  // As given, for --json, which shows the bytes of a name it cannot print.
  std::string rawPathOf(layout::Slot slot) const {
    return dir_ + "/" + fileName(slot);
  }

  Expected<Ok> take(layout::Slot slot, const uint8_t *data, size_t bytes) {
    if (!current_ || *current_ != slot) {
      if (Expected<Ok> finished = finishCurrent(); !finished)
        return finished;
      // A hidden name of this run's own; O_EXCL never takes over another's.
      for (unsigned attempt = 0; !file_.valid(); ++attempt) {
        temp_ = "." + fileName(slot) + ".tavorin-" +
                std::to_string(::getpid()) +
                (attempt == 0 ? "" : "-" + std::to_string(attempt));
        file_ = UniqueFd(sys().openat(
            dirFd_.get(), temp_.c_str(),
            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!file_.valid() && (errno != EEXIST || attempt >= 100))
          return Problem{"cannot create " + pathOf(slot) + ": " +
                         std::strerror(errno)};
      }
      current_ = slot;
    }
    while (bytes > 0) {
      ssize_t n = sys().write(file_.get(), data, bytes);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return Problem{"writing " + pathOf(slot) +
                       " failed: " + std::strerror(n < 0 ? errno : ENOSPC)};
      data += n;
      bytes -= static_cast<size_t>(n);
    }
    return Ok{};
  }

  // The last file is complete once the inspection ends without an error.
  Expected<Ok> finishCurrent() {
    if (!current_)
      return Ok{};
    // Saved means on disk: a later failure of the write-back would
    // otherwise go unseen.
    const std::string path = pathOf(*current_);
    if (sys().fdatasync(file_.get()) != 0)
      return Problem{"writing " + path + " failed: " + std::strerror(errno)};
    if (sys().close(file_.release()) != 0)
      return Problem{"writing " + path + " failed: " + std::strerror(errno)};
    if (Expected<Ok> named = nameCurrent(); !named)
      return named;
    temp_.clear();
    // The new name itself is on disk only once the directory is.
    if (syncFd_.valid() && sys().fsync(syncFd_.get()) != 0)
      return Problem{"saving " + path + " failed: " + std::strerror(errno)};
    saved_.push_back(*current_);
    current_.reset();
    return Ok{};
  }

  // After a failure: the file being written is partial and is removed.
  std::string dropCurrent() {
    if (!current_)
      return "";
    file_ = UniqueFd();
    if (!temp_.empty())
      sys().unlinkat(dirFd_.get(), temp_.c_str(), 0);
    temp_.clear();
    std::string removed = pathOf(*current_);
    current_.reset();
    return removed;
  }

  const std::vector<layout::Slot> &saved() const { return saved_; }

private:
  static std::string fileName(layout::Slot slot) {
    return std::string(layout::SlotName(slot)) + ".bin";
  }

  // The whole file takes its name, never over a file that appeared there
  // during the run.
  Expected<Ok> nameCurrent() {
    const std::string name = fileName(*current_);
    if (sys().renameat2(dirFd_.get(), temp_.c_str(), dirFd_.get(), name.c_str(),
                        RENAME_NOREPLACE) == 0)
      return Ok{};
    int err = errno;
    // File systems without the no-replace rename: a link fails on an
    // existing name in the same way.
    if (err == EINVAL || err == ENOSYS) {
      if (sys().linkat(dirFd_.get(), temp_.c_str(), dirFd_.get(), name.c_str(),
                       0) == 0) {
        sys().unlinkat(dirFd_.get(), temp_.c_str(), 0);
        return Ok{};
      }
      err = errno;
    }
    if (err == EEXIST)
      return Problem{pathOf(*current_) +
                     " appeared during the inspection; not overwritten"};
    return Problem{"cannot name " + pathOf(*current_) + ": " +
                   std::strerror(err)};
  }

  std::string dir_;
  UniqueFd dirFd_, syncFd_;
  UniqueFd file_;
  std::string temp_; // the current image's name until it is whole
  std::optional<layout::Slot> current_;
  std::vector<layout::Slot> saved_;
};

} // namespace

int RunInspect(const Request &request, const Environment &env) {
  std::vector<UniqueFd> looked = lookAtCards(request.cards);
  if (Expected<Ok> outputs = outputsOffCards(request.cards, looked, env);
      !outputs)
    return refuse(env, request, outputs.error());
  FindOptions options;
  for (layout::Slot slot :
       {layout::Slot::RootFs, layout::Slot::NandBootLoader}) {
    SlotRequest r;
    r.slot = slot;
    bool rootfs = slot == layout::Slot::RootFs;
    r.sectorGiven =
        rootfs ? request.rootfsSectorGiven : request.nandSectorGiven;
    r.sectorText = !r.sectorGiven ? DefaultSectorText(slot)
                   : rootfs       ? request.rootfsSectorText
                                  : request.nandSectorText;
    // Read as strictly as for writing; whether the sector is on this card
    // is a finding, not a refusal.
    Expected<uint32_t> first = TypedFirstSector(r, UINT32_MAX);
    if (!first)
      return refuse(env, request, first.error());
    (rootfs ? options.rootFsSector : options.nandBootSector) = *first;
  }
  // Each image found would be saved under the same name for every card.
  if (request.cards.size() > 1 && !request.saveDir.empty())
    return refuse(env, request,
                  "--save takes one --card; give it one card at a "
                  "time");
  SaveDir save;
  if (!request.saveDir.empty())
    if (Expected<Ok> usable = save.open(request.saveDir); !usable)
      return refuse(env, request, usable.error());
  // Every card opens before any is read, as for the other commands.
  Expected<std::vector<OpenedCard>> opened =
      openCards(request.cards, looked, CardOpenMode::Read, env.system);
  if (!opened)
    return refuse(env, request, opened.error());
  printNotes(env, *opened);
  std::vector<OpenedCard> &cards = *opened;

  std::vector<std::string> json;
  for (size_t c = 0; c < cards.size(); ++c) {
    const OpenedCard *card = &cards[c];
    const std::string &cardArg = request.cards[c];
    const std::string cardPath = PrintablePath(cardArg);
    const int fd = card->fd.get();
    const volatile std::sig_atomic_t *stop = env.stop;
    ReadSectors read = [fd, stop, &cardPath](uint64_t first, uint32_t count,
                                             uint8_t *into) -> Expected<Ok> {
      if (stop && *stop)
        return Problem{"interrupted while reading " + cardPath,
                       ProblemKind::Interrupted};
      size_t bytes = size_t{count} * layout::kSectorBytes;
      IoResult got = ReadFully(
          fd, into, bytes, static_cast<off_t>(first * layout::kSectorBytes));
      if (!got.ok() || got.bytes != bytes)
        return Problem{
            "reading sector " + std::to_string(first) + " of " + cardPath +
            " failed: " +
            (!got.ok() ? std::strerror(got.error) : "the card ended early")};
      return Ok{};
    };
    PassLine hashing(env);
    ImageSink sink;
    if (save.active())
      sink = [&save](layout::Slot slot, const uint8_t *data, size_t bytes) {
        return save.take(slot, data, bytes);
      };
    Expected<std::vector<SlotFinding>> findings = FindCardImages(
        card->sectors, read, options, sink,
        [&hashing](layout::Slot slot, uint64_t done, uint64_t total) {
          hashing(std::string("hashing ") + layout::SlotName(slot), done,
                  total);
        });
    // A signal after the last read still stops the run before the last
    // image is named as saved.
    if (findings && env.stop && *env.stop)
      findings = Problem{"interrupted while reading " + cardPath};
    Expected<Ok> saved = findings ? save.finishCurrent() : Expected<Ok>(Ok{});
    if (!findings || !saved) {
      std::string removed = save.dropCurrent();
      std::string before;
      for (layout::Slot slot : save.saved())
        before += (before.empty() ? "" : ", ") + save.pathOf(slot);
      PrintProblem(
          env.console.err,
          (findings ? saved.error() : findings.error()) +
              (removed.empty() ? "" : "; removed the partial " + removed) +
              (before.empty() ? "" : "; saved before the failure: " + before));
      return kExitFailed;
    }

    std::vector<std::string> savedTo(findings->size());
    for (size_t i = 0; i < findings->size(); ++i)
      for (layout::Slot slot : save.saved())
        if ((*findings)[i].slot == slot)
          savedTo[i] = save.rawPathOf(slot);
    if (request.json) {
      json.push_back(InspectJson(cardArg, card->sectors, *findings, savedTo));
    } else {
      std::fputs(
          InspectText(cardArg, card->description, card->sectors, *findings)
              .c_str(),
          env.console.out);
      for (const std::string &path : savedTo)
        if (!path.empty())
          std::fprintf(env.console.out, "saved %s\n",
                       PrintablePath(path).c_str());
    }
  }
  if (request.json)
    std::fputs(CardsDocument("inspect", json).c_str(), env.console.out);
  return finishOutput(env, "findings");
}

int RunList(const Request &request, const Environment &env) {
  std::vector<DeviceInfo> devices = ListDevices(env.system);
  std::string text = request.json ? DevicesJson(devices) : DevicesText(devices);
  std::fputs(text.c_str(), env.console.out);
  return finishOutput(env, "device list");
}

int RunStationCommand(const Request &request, const Environment &env) {
  StationRequest r;
  r.slots = request.slots;
  r.cards = request.cards;
  r.watch = request.watch;
  r.listen = request.listen;
  r.token = request.token;
  r.tokenGiven = request.tokenGiven;
  r.db = request.db;
  r.autoFuse = request.autoFuse;
  StationEnvironment e;
  e.out = env.console.out;
  e.err = env.console.err;
  e.tuning = env.tuning;
  return RunStation(r, e);
}

namespace {

volatile std::sig_atomic_t gStopAsked = 0;

// The writer stops between chunks and reports what it wrote; dying in the
// middle of a write would leave the operator guessing.
void onStopSignal(int) { gStopAsked = 1; }

} // namespace

const volatile std::sig_atomic_t *CatchStopSignals() {
  // A signal ignored on entry (nohup, a shell's background job) was meant
  // to pass the run by; it stays ignored.
  gStopAsked = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old = {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    ::sigaction(sig, &action, nullptr);
  }
  return &gStopAsked;
}

int RunCommand(const Request &request, const Environment &env) {
  switch (request.command) {
  case Command::Plan:
    return RunPlan(request, env);
  case Command::List:
    return RunList(request, env);
  case Command::Station:
    // It takes its signals itself: the first lets the running fuses end.
    return RunStationCommand(request, env);
  case Command::Inspect:
  case Command::Fuse:
  case Command::Verify: {
    // inspect stops too, so that --save removes the image it had not
    // finished.
    Environment caught = env;
    if (!caught.stop)
      caught.stop = CatchStopSignals();
    if (request.command == Command::Inspect)
      return RunInspect(request, caught);
    if (request.command == Command::Verify)
      return RunVerify(request, caught);
    return RunFuse(request, caught);
  }
  }
  return kExitRefused;
}

} // namespace tavorin
