//===- Commands.cpp - plan, fuse, verify, inspect and list ---------------===//

#include "cli/Commands.h"

#include "cli/BoardChecks.h"
#include "cli/CardInspect.h"
#include "cli/CardTarget.h"
#include "cli/ChunkIo.h"
#include "cli/ImageFiles.h"
#include "cli/Json.h"
#include "cli/Text.h"
#include "cli/Verifier.h"
#include "cli/Writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tavorin {

namespace {

// The three things every card command needs, produced together by prepare so none is used without
// the others having passed.
struct Prepared {
  OpenedCard card;
  ImageFiles images;
  Plan plan;
};

// Prints the message and gives the "refused" exit status, for failures that come before anything
// is written.
int refuse(const Environment &env, const std::string &message) {
  PrintProblem(env.console.err, message);
  return kExitRefused;
}

// Everything that can refuse a run, in the order an operator would fix it:
// the files, then the card, then where the images would land.
Expected<Prepared> prepare(const Request &request, CardOpenMode access,
                           const Environment &env) {
  std::vector<SlotRequest> slots = request.slots;
  Expected<ImageFiles> images = OpenImages(slots);
  if (!images)
    return images.problem();
  Expected<OpenedCard> card = OpenCard(request.card, access, env.system);
  if (!card)
    return card.problem();
  // Fusing a card image onto itself would overwrite the image while it is
  // being read.
  if (!card->blockDevice)
    for (const SlotRequest &r : slots) {
      // The opened images are indexed by the slot's enum value.
      const ImageFile &f = (*images)[static_cast<size_t>(r.slot)];
      // Comparing device and inode catches the same file reached by another path or a hard link.
      // Block devices skip this check.
      if (f.device == card->fileDevice && f.inode == card->fileInode)
        return Problem{SlotLabel(r.slot, r.file) +
                       ": this file is the card itself"};
    }
  // Runs only after the card is open, since the plan is laid out against the card's sector count.
  Expected<Plan> plan = BuildPlan(card->sectors, slots);
  if (!plan)
    return Problem{PrintablePath(request.card) + ": " + plan.error()};
  Prepared p{std::move(*card), std::move(*images), std::move(*plan)};
  return p;
}

// Reads the answer one character at a time up to the newline or EOF. "yes" followed by CRLF is
// accepted, while "Yes", " yes" or an empty line are not.
bool confirmed(const Request &request, const Prepared &p,
               const Environment &env) {
  std::fprintf(env.console.err,
               "Write %zu image%s to %s, overwriting the sectors above? "
               "Type yes to go on: ",
               p.plan.slots.size(), p.plan.slots.size() == 1 ? "" : "s",
               PrintablePath(request.card).c_str());
  std::fflush(env.console.err);
  // The whole line, however long: only exactly what was asked for goes on.
  std::string text;
  int c;
  while ((c = std::fgetc(env.console.in)) != EOF && c != '\n')
    text += static_cast<char>(c);
  // EOF with nothing typed is a plain no; EOF after some text still compares that text, so "yes"
  // without a newline goes on.
  if (c == EOF && text.empty())
    return false;
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  return text == "yes";
}

// Whether output to `f` was delivered, or the system's reason why not;
// flushes first, so that the answer covers everything printed so far.
Expected<Ok> outputDelivered(std::FILE *f) {
  // errno is taken right after the flush. If the stream was already in error but the flush itself
  // returned 0, errno may be 0, and EIO is reported instead.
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

// The board's own limits, told but never enforced: a developer may mean it.
std::vector<BoardWarning> warningsFor(const Plan &plan) {
  // Only the boot loader and kernel sizes feed the warnings; a slot absent from the plan stays
  // empty, and a slot listed twice keeps its last size.
  std::optional<uint64_t> bootLoader, kernel;
  for (const PlannedSlot &s : plan.slots) {
    if (s.slot == layout::Slot::BootLoader)
      bootLoader = s.bytes;
    if (s.slot == layout::Slot::Kernel)
      kernel = s.bytes;
  }
  return BoardWarnings(bootLoader, kernel);
}

void printWarnings(const Environment &env, const Plan &plan,
                   const std::vector<BoardWarning> &warnings) {
  std::fputs(WarningsText(plan, warnings).c_str(), env.console.err);
}

// O_DIRECT is chosen by the card's kind, from separate tuning for devices and for image files.
// `progress` is not owned and must outlive every use of the context.
CardIoContext contextFor(const Prepared &p, const std::string &cardPath,
                        const Environment &env, Progress *progress) {
  CardIoContext ctx;
  ctx.cardFd = p.card.fd.get();
  ctx.cardPath = PrintablePath(cardPath);
  ctx.calls = env.calls;
  ctx.tuning = env.tuning;
  ctx.tuning.directWrites = p.card.blockDevice
                                ? env.tuning.directWritesToDevices
                                : env.tuning.directWritesToFiles;
  ctx.progress = progress;
  ctx.stop = env.stop;
  return ctx;
}

} // namespace

// Opens the card read-only, so a plan never takes the image lock. Warnings go to stderr, and the
// plan, as text or JSON, goes to stdout.
int RunPlan(const Request &request, const Environment &env) {
  Expected<Prepared> p = prepare(request, CardOpenMode::Read, env);
  if (!p)
    return refuse(env, p.error());
  std::vector<BoardWarning> warnings = warningsFor(p->plan);
  printWarnings(env, p->plan, warnings);
  std::string text = request.json
                         ? PlanJson(request.card, p->plan, warnings)
                         : PlanText(request.card, p->card.description, p->plan);
  std::fputs(text.c_str(), env.console.out);
  return finishOutput(env, "plan");
}

// The order is fixed: prepare for writing, show the plan and warnings, make sure stdout took them,
// ask, write, verify, then report. Each refusal before WriteImages leaves the card untouched.
int RunFuse(const Request &request, const Environment &env) {
  Expected<Prepared> p = prepare(request, CardOpenMode::Write, env);
  if (!p)
    return refuse(env, p.error());
  std::fputs(PlanText(request.card, p->card.description, p->plan).c_str(),
             env.console.out);
  printWarnings(env, p->plan, warningsFor(p->plan));
  // The operator must see the plan before anything is written.
  if (Expected<Ok> out = outputDelivered(env.console.out); !out)
    return refuse(env, "cannot write the plan to stdout (" + out.error() +
                           "); nothing was written");
  // With --yes the prompt is skipped entirely. Without it, only a terminal on stdin can give
  // consent.
  if (!request.yes) {
    if (!env.console.inIsTerminal)
      return refuse(env, "not writing without --yes: there is no terminal "
                         "to ask on; nothing was written");
    // The stop flag tells an interrupted prompt apart from an answer other than yes; both refuse.
    if (!confirmed(request, *p, env))
      return refuse(env, env.stop && *env.stop
                             ? "interrupted at the prompt; nothing was written"
                             : "not confirmed; nothing was written");
  }

  Progress progress(env.console.errIsTerminal, env.console.err);
  CardIoContext ctx = contextFor(*p, request.card, env, &progress);

  WriteOutcome written = WriteImages(ctx, p->plan, p->images);
  if (!written.result) {
    PrintProblem(env.console.err, written.result.error() + "; " +
                                      DescribeWritten(p->plan, written));
    // Failed once any sector has been written; refused when the write stopped before touching the
    // card.
    return WroteAnything(written) ? kExitFailed : kExitRefused;
  }
  for (const PlannedSlot &s : p->plan.slots)
    std::fprintf(env.console.out, "wrote %s: size tag %u, sectors %u-%u\n",
                 layout::SlotName(s.slot), s.sizeTag, s.first, s.last);
  // A closed stdout does not stop the verify: the card is written either
  // way, and whether it reads back right matters more than the report.
  Expected<Ok> output = outputDelivered(env.console.out);
  std::string verdict = "not verified (--no-verify)";
  if (request.verify) {
    // Passes the write outcome to the verifier along with the plan and images.
    VerifyOutcome verified = VerifyImages(ctx, p->plan, p->images, &written);
    if (verified.interrupted) {
      PrintProblem(env.console.err,
                   verified.result.error() +
                       "; every size tag and image had been written, the "
                       "verify did not finish");
      return kExitFailed;
    }
    if (!verified.result) {
      // Names any image file that changed since it was opened, which can explain a mismatch
      // between what was written and what is read back.
      std::string changed = ChangedSinceOpened(p->images);
      PrintProblem(env.console.err,
                   "verify failed: " + verified.result.error() +
                       "; every size tag and image had been written" +
                       (changed.empty() ? "" : "; " + changed));
      return kExitFailed;
    }
    verdict = "verified";
  }
  // The final line is printed only while stdout still works. Otherwise one stderr message says
  // what was written and the verdict.
  if (output) {
    if (request.verify)
      std::fprintf(env.console.out,
                   "verified: every size tag and image reads back equal from "
                   "%s\n",
                   PrintablePath(request.card).c_str());
    else
      std::fprintf(env.console.out, "done, not verified (--no-verify)\n");
    output = outputDelivered(env.console.out);
  }
  if (!output) {
    PrintProblem(env.console.err,
                 "writing the report to stdout failed: " + output.error() +
                     "; " + DescribeWritten(p->plan, written) + "; " + verdict);
    return kExitFailed;
  }
  return kExitDone;
}

// With --json, stdout carries only the JSON document; the per-slot lines are left out, but
// problems still go to stderr.
int RunVerify(const Request &request, const Environment &env) {
  Expected<Prepared> p = prepare(request, CardOpenMode::Read, env);
  if (!p)
    return refuse(env, p.error());
  std::vector<BoardWarning> warnings = warningsFor(p->plan);
  if (!request.json)
    std::fputs(PlanText(request.card, p->card.description, p->plan).c_str(),
               env.console.out);
  printWarnings(env, p->plan, warnings);

  Progress progress(env.console.errIsTerminal, env.console.err);
  CardIoContext ctx = contextFor(*p, request.card, env, &progress);
  std::vector<SlotCheck> checks(p->plan.slots.size());
  bool equal = true;
  // A slot that differs does not stop the others from being compared; a
  // read that fails or a signal does.
  for (size_t i = 0; i < p->plan.slots.size(); ++i) {
    const PlannedSlot &s = p->plan.slots[i];
    VerifyOutcome v = VerifySlot(ctx, s, p->images[static_cast<size_t>(s.slot)],
                                 nullptr, false);
    SlotCheck &c = checks[i];
    std::string who = SlotLabel(s.slot, s.file);
    if (v.result) {
      c.result = SlotCheck::Result::Equal;
      if (!request.json)
        std::fprintf(env.console.out,
                     "equal %s: size tag %u, sectors %u-%u\n",
                     layout::SlotName(s.slot), s.sizeTag, s.first, s.last);
      continue;
    }
    equal = false;
    c.message = v.result.error();
    c.badSector = v.badSector;
    PrintProblem(env.console.err, v.result.error());
    // Different only when a differing sector is known and no signal came. Any other failure marks
    // the slot Failed and stops the loop, so the remaining checks keep their default values.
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
    std::fputs(
        VerifyJson(request.card, p->plan, warnings, checks, equal).c_str(),
        env.console.out);
  else if (equal)
    std::fprintf(env.console.out,
                 "equal: every size tag and image reads back equal from %s\n",
                 PrintablePath(request.card).c_str());
  // A card that differs gives kExitFailed even when the output was delivered; with equal slots,
  // the output result alone decides.
  int status = finishOutput(env, "result");
  return equal ? status : kExitFailed;
}

namespace {

// Where --save puts each image found: files that must not exist yet, in a
// directory that must. Creating the directory would turn a typo into a
// silently new place.
class SaveDir {
public:
  // Every check comes before the card is read: the directory exists, files can be made in it, and
  // no target name is taken yet. O_PATH keeps a handle for the later openat calls without reading
  // the directory.
  Expected<Ok> open(const std::string &dir) {
    dir_ = dir;
    dirFd_ = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd_.valid())
      return Problem{"--save " + PrintablePath(dir) + ": " +
                     (errno == ENOENT || errno == ENOTDIR
                          ? std::string("not an existing directory (tavorin "
                                        "does not create it)")
                          : std::string(std::strerror(errno)))};
    // Found only at the first image found, a directory that takes no file
    // would cost the whole read of the card first.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return Problem{"--save " + PrintablePath(dir) + ": cannot create files "
                     "in it: " + std::strerror(errno) + "; nothing read"};
    // AT_SYMLINK_NOFOLLOW makes any symlink at a target name, even a dangling one, count as
    // already existing.
    for (layout::Slot slot : layout::kRunOrder) {
      struct stat st;
      if (::fstatat(dirFd_.get(), fileName(slot).c_str(), &st,
                    AT_SYMLINK_NOFOLLOW) == 0)
        return Problem{pathOf(slot) + " already exists; not overwritten, "
                                      "nothing read"};
    }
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

  // Calls for the same slot append to its open file. A new slot first syncs and closes the
  // previous one, so data must arrive grouped by slot; a slot that came back after another would
  // meet its own file and fail on O_EXCL.
  Expected<Ok> take(layout::Slot slot, const uint8_t *data, size_t bytes) {
    if (!current_ || *current_ != slot) {
      if (Expected<Ok> finished = finishCurrent(); !finished)
        return finished;
      // O_EXCL: a file that appeared since the check is not overwritten
      // either.
      file_ = UniqueFd(::openat(dirFd_.get(), fileName(slot).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC |
                                    O_NOFOLLOW,
                                0644));
      if (!file_.valid())
        return Problem{"cannot create " + pathOf(slot) + ": " +
                       std::strerror(errno)};
      current_ = slot;
    }
    // Short writes are resumed and EINTR is retried. A write that returns 0 is reported as ENOSPC.
    while (bytes > 0) {
      ssize_t n = ::write(file_.get(), data, bytes);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return Problem{"writing " + pathOf(slot) + " failed: " +
                       std::strerror(n < 0 ? errno : ENOSPC)};
      data += n;
      bytes -= static_cast<size_t>(n);
    }
    return Ok{};
  }

  // The last file is complete once the inspection ends without an error.
  Expected<Ok> finishCurrent() {
    // Nothing open means nothing to finish, as when no image was found.
    if (!current_)
      return Ok{};
    // Saved means on disk: a later failure of the write-back would
    // otherwise go unseen.
    if (::fdatasync(file_.get()) != 0)
      return Problem{"writing " + pathOf(*current_) +
                     " failed: " + std::strerror(errno)};
    // The descriptor is closed only after a sync succeeds. On failure current_ stays set, so
    // dropCurrent can still remove the file.
    file_.reset();
    saved_.push_back(*current_);
    current_.reset();
    return Ok{};
  }

  // After a failure: the file being written is partial and is removed.
  std::string dropCurrent() {
    // Returns the printable path of the removed file, or an empty string when no file was open.
    if (!current_)
      return "";
    file_ = UniqueFd();
    ::unlinkat(dirFd_.get(), fileName(*current_).c_str(), 0);
    std::string removed = pathOf(*current_);
    current_.reset();
    return removed;
  }

  const std::vector<layout::Slot> &saved() const { return saved_; }

private:
  // Each slot's file is its slot name plus ".bin", inside the --save directory.
  static std::string fileName(layout::Slot slot) {
    return std::string(layout::SlotName(slot)) + ".bin";
  }

  std::string dir_;
  UniqueFd dirFd_;
  UniqueFd file_;
  std::optional<layout::Slot> current_;
  std::vector<layout::Slot> saved_;
};

} // namespace

// The sector options are parsed first, then --save is checked, then the card is opened, so every
// refusal happens before any sector is read.
int RunInspect(const Request &request, const Environment &env) {
  InspectOptions options;
  for (layout::Slot slot : {layout::Slot::RootFs, layout::Slot::NandBootLoader}) {
    SlotRequest r;
    r.slot = slot;
    bool rootfs = slot == layout::Slot::RootFs;
    // Without the option, the slot's default text is parsed by the same rules as one the user
    // typed.
    r.sectorGiven = rootfs ? request.rootfsSectorGiven : request.nandSectorGiven;
    r.sectorText = !r.sectorGiven ? DefaultSectorText(slot)
                   : rootfs       ? request.rootfsSectorText
                                  : request.nandSectorText;
    // Read as strictly as for writing; whether the sector is on this card
    // is a finding, not a refusal.
    Expected<uint32_t> first = TypedFirstSector(r, UINT32_MAX);
    if (!first)
      return refuse(env, first.error());
    (rootfs ? options.rootFsSector : options.nandBootSector) = *first;
  }
  SaveDir save;
  if (!request.saveDir.empty())
    if (Expected<Ok> usable = save.open(request.saveDir); !usable)
      return refuse(env, usable.error());
  Expected<OpenedCard> card = OpenCard(request.card, CardOpenMode::Read, env.system);
  if (!card)
    return refuse(env, card.error());

  const std::string cardPath = PrintablePath(request.card);
  const int fd = card->fd.get();
  const IoCalls *calls = env.calls;
  // cardPath is captured by reference and stays valid because InspectCard returns before
  // RunInspect does. A read that returns fewer bytes than asked is reported as the card ending
  // early.
  ReadSectors read = [fd, calls, &cardPath](uint64_t first, uint32_t count,
                                            uint8_t *into) -> Expected<Ok> {
    // Widens count before multiplying, so the product cannot wrap in 32 bits.
    size_t bytes = size_t{count} * layout::kSectorBytes;
    IoResult got = ReadFully(*calls, fd, into, bytes,
                             static_cast<off_t>(first * layout::kSectorBytes));
    if (!got.ok() || got.bytes != bytes)
      return Problem{"reading sector " + std::to_string(first) + " of " +
                     cardPath + " failed: " +
                     (!got.ok() ? std::strerror(got.error)
                                : "the card ended early")};
    return Ok{};
  };
  // Stays empty without --save.
  ImageSink sink;
  if (save.active())
    sink = [&save](layout::Slot slot, const uint8_t *data, size_t bytes) {
      return save.take(slot, data, bytes);
    };
  Expected<std::vector<SlotFinding>> findings =
      InspectCard(card->sectors, read, options, sink);
  // The last file is synced only if the inspection succeeded. On failure there is nothing to
  // finish, and the partial file is dropped below.
  Expected<Ok> saved = findings ? save.finishCurrent() : Expected<Ok>(Ok{});
  if (!findings || !saved) {
    // Files completed before the failure are kept and named; only the partial one is removed.
    std::string removed = save.dropCurrent();
    std::string before;
    for (layout::Slot slot : save.saved())
      before += (before.empty() ? "" : ", ") + save.pathOf(slot);
    PrintProblem(env.console.err,
                 (findings ? saved.error() : findings.error()) +
                     (removed.empty() ? "" : "; removed the partial " + removed) +
                     (before.empty() ? "" : "; saved before the failure: " + before));
    return kExitFailed;
  }

  // One entry per finding, empty for findings that were not saved, so the JSON and text outputs
  // can show each saved path next to its finding.
  std::vector<std::string> savedTo(findings->size());
  for (size_t i = 0; i < findings->size(); ++i)
    for (layout::Slot slot : save.saved())
      if ((*findings)[i].slot == slot)
        savedTo[i] = save.rawPathOf(slot);
  if (request.json) {
    std::fputs(InspectJson(request.card, card->sectors, *findings, savedTo)
                   .c_str(),
               env.console.out);
  } else {
    std::fputs(InspectText(request.card, card->description, card->sectors,
                           *findings)
                   .c_str(),
               env.console.out);
    for (const std::string &path : savedTo)
      if (!path.empty())
        std::fprintf(env.console.out, "saved %s\n",
                     PrintablePath(path).c_str());
  }
  return finishOutput(env, "findings");
}

// Opens no card; it only reports what the system view lists.
int RunList(const Request &request, const Environment &env) {
  std::vector<DeviceInfo> devices = ListDevices(env.system);
  std::string text = request.json ? DevicesJson(devices) : DevicesText(devices);
  std::fputs(text.c_str(), env.console.out);
  return finishOutput(env, "device list");
}

} // namespace tavorin
