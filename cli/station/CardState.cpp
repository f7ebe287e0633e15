//===- CardState.cpp - Where one card of the station stands --------------===//

#include "station/CardState.h"

namespace tavorin {

// Maps each card phase to the name the page shows, and moves a card's state through one pure
// function, Apply, which returns none for an event the state cannot take. A fuse goes Claimed,
// Started, any number of Progress, Written, then Verified to reach done, or Failed from writing or
// verifying. Accepted and Refused set waiting or refused between runs. Claimed sets the busy flag
// and it stays set through writing and verifying; done, failed and a refusal build a fresh state,
// and that clears it.
const char *PhaseName(CardPhase phase) {
  switch (phase) {
  case CardPhase::Waiting:
    return "waiting";
  case CardPhase::Refused:
    return "refused";
  case CardPhase::Writing:
    return "writing";
  case CardPhase::Verifying:
    return "verifying";
  case CardPhase::Done:
    return "done";
  case CardPhase::Failed:
    return "failed";
  }
  return "unknown";
}

// Only writing and verifying have progress, so every other phase shows 0, except done, which shows
// 100.
unsigned CardState::percent() const {
  if (phase == CardPhase::Done)
    return 100;
  if (phase != CardPhase::Writing && phase != CardPhase::Verifying)
    return 0;
  if (total == 0)
    return 0;
  // Progress past the total is capped at 100. For example, done 750 of total 1000 gives 75, and a
  // total of 0 gives 0 above instead of a division.
  uint64_t p = done >= total ? 100 : done * 100 / total;
  return static_cast<unsigned>(p);
}

namespace {

bool moving(const CardState &s) {
  return s.phase == CardPhase::Writing || s.phase == CardPhase::Verifying;
}

// A fresh state in phase p, with busy false, why empty, and done and speed zero, so each caller
// sets whatever it carries over.
CardState phase(CardPhase p, uint64_t total = 0) {
  CardState s;
  s.phase = p;
  s.total = total;
  return s;
}

} // namespace

std::optional<CardState> Apply(const CardState &state, const CardEvent &event) {
  using Kind = CardEvent::Kind;
  switch (event.kind) {
  case Kind::Accepted:
  case Kind::Refused: {
    // A fuse's own checks come back as a refusal of the busy card; a check
    // made while idle must not overwrite what a run ended with, since that
    // result is what the operator needs to see until the card is taken out.
    if (state.busy) {
      // While busy, Accepted never applies and neither event touches a writing or verifying card.
      // A Refused in the checking step between Claimed and Started ends the claim as refused and
      // clears busy.
      if (event.kind == Kind::Accepted || moving(state))
        return std::nullopt;
    } else if (state.phase == CardPhase::Done ||
               state.phase == CardPhase::Failed) {
      // An idle done or failed card takes the check, returning a state rather than none, but keeps
      // its result.
      return state;
    }
    CardState next = phase(event.kind == Kind::Accepted ? CardPhase::Waiting
                                                        : CardPhase::Refused);
    next.why = event.kind == Kind::Refused ? event.why : std::string();
    return next;
  }
  case Kind::Claimed: {
    // A second claim of a busy card is none, so only one fuse runs at a time.
    if (state.busy)
      return std::nullopt;
    CardState next = state;
    next.busy = true;
    return next;
  }
  case Kind::Started: {
    // Started needs a claim and a card not already moving. It sets done to 0 and takes total from
    // the event.
    if (!state.busy || moving(state))
      return std::nullopt;
    CardState next = phase(CardPhase::Writing, event.total);
    next.busy = true;
    return next;
  }
  case Kind::Progress: {
    if (!moving(state))
      return std::nullopt;
    CardState next = state;
    next.done = event.bytes;
    // Bytes and seconds are both counted from the start of the phase, so the speed is an average
    // over it. For example, 50,000,000 bytes after 10 seconds gives 5,000,000 per second, and 0
    // seconds gives 0.
    next.bytesPerSecond = event.seconds > 0
                              ? static_cast<double>(event.bytes) / event.seconds
                              : 0;
    return next;
  }
  case Kind::Written: {
    if (state.phase != CardPhase::Writing)
      return std::nullopt;
    // The readback covers the same bytes, so done restarts at 0 with the same total.
    CardState next = phase(CardPhase::Verifying, state.total);
    next.busy = true;
    return next;
  }
  case Kind::Verified: {
    if (state.phase != CardPhase::Verifying)
      return std::nullopt;
    CardState next = phase(CardPhase::Done, state.total);
    // Done is set to total so that a finished card reads as complete.
    next.done = state.total;
    return next;
  }
  case Kind::Failed: {
    if (!moving(state))
      return std::nullopt;
    CardState next = phase(CardPhase::Failed, state.total);
    // A failed card keeps how far its phase got, along with the reason.
    next.done = state.done;
    next.why = event.why;
    return next;
  }
  }
  return std::nullopt;
}

} // namespace tavorin
