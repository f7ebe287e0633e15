//===- Commands.cpp - plan, fuse and list --------------------------------===//

#include "cli/Commands.h"

#include "cli/CardTarget.h"
#include "cli/ImageFiles.h"
#include "cli/Json.h"
#include "cli/Text.h"
#include "cli/Verifier.h"
#include "cli/Writer.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace tavorin {

namespace {

struct Prepared {
  Card card;
  ImageFiles images;
  Plan plan;
};

int refuse(const Environment &env, const std::string &message) {
  std::fprintf(env.console.err, "tavorin: %s\n", message.c_str());
  return kExitRefused;
}

// Everything that can refuse a run, in the order an operator would fix it:
// the files, then the card, then where the images would land.
Expected<Prepared> prepare(const Request &request, CardAccess access,
                           const Environment &env) {
  std::vector<SlotRequest> slots = request.slots;
  Expected<ImageFiles> images = OpenImages(slots);
  if (!images)
    return Problem{images.error()};
  Expected<Card> card = OpenCard(request.card, access, env.system);
  if (!card)
    return Problem{card.error()};
  // Fusing a card image onto itself would overwrite the image while it is
  // being read.
  if (!card->blockDevice)
    for (const SlotRequest &r : slots) {
      const ImageFile &f = (*images)[static_cast<size_t>(r.slot)];
      if (f.device == card->fileDevice && f.inode == card->fileInode)
        return Problem{SlotLabel(r.slot, r.file) +
                       ": this file is the card itself"};
    }
  Expected<Plan> plan = BuildPlan(card->sectors, slots);
  if (!plan)
    return Problem{PrintablePath(request.card) + ": " + plan.error()};
  Prepared p{std::move(*card), std::move(*images), std::move(*plan)};
  return p;
}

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
  if (c == EOF && text.empty())
    return false;
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  return text == "yes";
}

// Why output to `f` failed, if it did; flushes first, so that what is
// reported covers everything printed so far.
std::optional<std::string> outputError(std::FILE *f) {
  int flushed = std::fflush(f);
  int err = errno;
  if (flushed == 0 && !std::ferror(f))
    return std::nullopt;
  return std::string(std::strerror(err != 0 ? err : EIO));
}

// plan and list write nothing on a card; output they could not deliver is
// still a failure, not a result.
int finishOutput(const Environment &env, const char *what) {
  if (std::optional<std::string> e = outputError(env.console.out)) {
    std::fprintf(env.console.err, "tavorin: cannot write the %s to stdout: %s\n",
                 what, e->c_str());
    return kExitFailed;
  }
  return kExitDone;
}

} // namespace

int RunPlan(const Request &request, const Environment &env) {
  Expected<Prepared> p = prepare(request, CardAccess::Read, env);
  if (!p)
    return refuse(env, p.error());
  std::string text = request.json
                         ? PlanJson(request.card, p->plan)
                         : PlanText(request.card, p->card.description, p->plan);
  std::fputs(text.c_str(), env.console.out);
  return finishOutput(env, "plan");
}

int RunFuse(const Request &request, const Environment &env) {
  Expected<Prepared> p = prepare(request, CardAccess::Write, env);
  if (!p)
    return refuse(env, p.error());
  std::fputs(PlanText(request.card, p->card.description, p->plan).c_str(),
             env.console.out);
  // The operator must see the plan before anything is written.
  if (std::optional<std::string> e = outputError(env.console.out))
    return refuse(env, "cannot write the plan to stdout (" + *e +
                           "); nothing written");
  if (!request.yes) {
    if (!env.console.inIsTerminal)
      return refuse(env, "not writing without --yes: there is no terminal "
                         "to ask on; nothing written");
    if (!confirmed(request, *p, env))
      return refuse(env, "not confirmed; nothing written");
  }

  Progress progress(env.console.errIsTerminal, env.console.err);
  WriteContext ctx;
  ctx.cardFd = p->card.fd.get();
  ctx.cardPath = PrintablePath(request.card);
  ctx.calls = env.calls;
  ctx.tuning = env.tuning;
  ctx.tuning.directWrites = p->card.blockDevice
                                ? env.tuning.directWritesToDevices
                                : env.tuning.directWritesToFiles;
  ctx.progress = &progress;
  ctx.stop = env.stop;

  WriteOutcome written = WriteImages(ctx, p->plan, p->images);
  if (!written.ok) {
    std::fprintf(env.console.err, "tavorin: %s; %s\n", written.error.c_str(),
                 DescribeWritten(p->plan, written).c_str());
    return WroteAnything(written) ? kExitFailed : kExitRefused;
  }
  for (const PlannedSlot &s : p->plan.slots)
    std::fprintf(env.console.out, "wrote %s: size tag %u, sectors %u-%u\n",
                 layout::SlotName(s.slot), s.sizeTag, s.first, s.last);
  // A closed stdout does not stop the verify: the card is written either
  // way, and whether it reads back right matters more than the report.
  std::optional<std::string> lostOutput = outputError(env.console.out);
  std::string verdict = "not verified (--no-verify)";
  if (request.verify) {
    VerifyOutcome verified = VerifyImages(ctx, p->plan, p->images, &written);
    if (verified.interrupted) {
      std::fprintf(env.console.err,
                   "tavorin: %s; every size tag and image had been written, "
                   "the verify did not finish\n",
                   verified.error.c_str());
      return kExitFailed;
    }
    if (!verified.ok) {
      std::fprintf(env.console.err,
                   "tavorin: verify failed: %s; every size tag and image had "
                   "been written\n",
                   verified.error.c_str());
      return kExitFailed;
    }
    verdict = "verified";
  }
  if (!lostOutput) {
    if (request.verify)
      std::fprintf(env.console.out,
                   "verified: every size tag and image reads back equal from "
                   "%s\n",
                   PrintablePath(request.card).c_str());
    else
      std::fprintf(env.console.out, "done, not verified (--no-verify)\n");
    lostOutput = outputError(env.console.out);
  }
  if (lostOutput) {
    std::fprintf(env.console.err,
                 "tavorin: writing the report to stdout failed: %s; %s; %s\n",
                 lostOutput->c_str(), DescribeWritten(p->plan, written).c_str(),
                 verdict.c_str());
    return kExitFailed;
  }
  return kExitDone;
}

int RunList(const Request &request, const Environment &env) {
  std::vector<DeviceInfo> devices = ListDevices(env.system);
  std::string text = request.json ? DevicesJson(devices) : DevicesText(devices);
  std::fputs(text.c_str(), env.console.out);
  return finishOutput(env, "device list");
}

} // namespace tavorin
