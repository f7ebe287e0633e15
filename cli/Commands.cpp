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

namespace tavorin {

namespace {

struct Prepared {
  OpenedCard card;
  ImageFiles images;
  Plan plan;
};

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

} // namespace

int RunPlan(const Request &request, const Environment &env) {
  Expected<Prepared> p = prepare(request, CardOpenMode::Read, env);
  if (!p)
    return refuse(env, p.error());
  std::string text = request.json
                         ? PlanJson(request.card, p->plan)
                         : PlanText(request.card, p->card.description, p->plan);
  std::fputs(text.c_str(), env.console.out);
  return finishOutput(env, "plan");
}

int RunFuse(const Request &request, const Environment &env) {
  Expected<Prepared> p = prepare(request, CardOpenMode::Write, env);
  if (!p)
    return refuse(env, p.error());
  std::fputs(PlanText(request.card, p->card.description, p->plan).c_str(),
             env.console.out);
  // The operator must see the plan before anything is written.
  if (Expected<Ok> out = outputDelivered(env.console.out); !out)
    return refuse(env, "cannot write the plan to stdout (" + out.error() +
                           "); nothing written");
  if (!request.yes) {
    if (!env.console.inIsTerminal)
      return refuse(env, "not writing without --yes: there is no terminal "
                         "to ask on; nothing written");
    if (!confirmed(request, *p, env))
      return refuse(env, "not confirmed; nothing written");
  }

  Progress progress(env.console.errIsTerminal, env.console.err);
  CardIoContext ctx;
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
  if (!written.result) {
    PrintProblem(env.console.err, written.result.error() + "; " +
                                      DescribeWritten(p->plan, written));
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
    VerifyOutcome verified = VerifyImages(ctx, p->plan, p->images);
    if (verified.interrupted) {
      PrintProblem(env.console.err,
                   verified.result.error() +
                       "; every size tag and image had been written, the "
                       "verify did not finish");
      return kExitFailed;
    }
    if (!verified.result) {
      PrintProblem(env.console.err,
                   "verify failed: " + verified.result.error() +
                       "; every size tag and image had been written");
      return kExitFailed;
    }
    verdict = "verified";
  }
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

int RunList(const Request &request, const Environment &env) {
  std::vector<DeviceInfo> devices = ListDevices(env.system);
  std::string text = request.json ? DevicesJson(devices) : DevicesText(devices);
  std::fputs(text.c_str(), env.console.out);
  return finishOutput(env, "device list");
}

} // namespace tavorin
