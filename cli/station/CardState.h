//===- CardState.h - Where one card of the station stands ----------------===//
//
// Every card the station shows is in one phase: waiting to be fused,
// refused (and why), writing, verifying, done, or failed (and why). The
// moves between them are one pure function, so that what the page shows
// can never contradict what happened: a card reaches done only through a
// verify, and no check or second request can touch a card while it is
// being written.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_STATION_CARDSTATE_H
#define TAVORIN_CLI_STATION_CARDSTATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tavorin {

enum class CardPhase { Waiting, Refused, Writing, Verifying, Done, Failed };

/// "waiting", "refused", "writing", "verifying", "done", "failed".
const char *PhaseName(CardPhase phase);

struct CardState {
  CardPhase phase = CardPhase::Waiting;
  /// A fuse has been asked for and not yet ended: no other may start, and
  /// no check changes the phase meanwhile.
  bool busy = false;
  std::string why;    // refused or failed: the reason, for the operator
  uint64_t done = 0;  // bytes of the current phase (writing, verifying)
  uint64_t total = 0; // bytes the phase reaches
  double bytesPerSecond = 0;

  /// 0-100, whole percent of the current phase; 100 once done.
  unsigned percent() const;
  /// Whether a fuse may be asked for now.
  bool canFuse() const { return !busy; }
};

struct CardEvent {
  enum class Kind {
    Accepted, // the checks passed (on appearing, or checked again)
    Refused,  // the checks refused it: `why`
    Claimed,  // a fuse was asked for; its checks run next
    Started,  // the checks passed for the fuse; `total` bytes to write
    Progress, // `bytes` of the phase done after `seconds`
    Written,  // every size tag and image written and synced
    Verified, // everything read back equal
    Failed,   // writing or verifying failed: `why`
  };
  CardEvent(Kind k, std::string reason = {}, uint64_t doneBytes = 0,
            uint64_t totalBytes = 0, double elapsed = 0)
      : kind(k), why(std::move(reason)), bytes(doneBytes), total(totalBytes),
        seconds(elapsed) {}

  Kind kind;
  std::string why;
  uint64_t bytes = 0;
  uint64_t total = 0;
  double seconds = 0;
};

/// The state after `event`, or none when the event cannot happen in
/// `state` (a progress report for a card not being written, a second fuse
/// of a busy card).
std::optional<CardState> Apply(const CardState &state, const CardEvent &event);

} // namespace tavorin

#endif // TAVORIN_CLI_STATION_CARDSTATE_H
