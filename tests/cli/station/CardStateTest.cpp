//===- CardStateTest.cpp - The moves of one card of the station ----------===//

#include "station/CardState.h"

#include <gtest/gtest.h>

namespace tavorin {
namespace {

using Kind = CardEvent::Kind;

// Builds a CardState from only the fields a row cares about. The defaults give an idle card with
// no progress and no reason, so most rows name just a phase and perhaps the busy flag.
CardState at(CardPhase phase, bool busy = false, uint64_t done = 0,
             uint64_t total = 0, std::string why = {}) {
  CardState s;
  s.phase = phase;
  s.busy = busy;
  s.done = done;
  s.total = total;
  s.why = std::move(why);
  return s;
}

// One row of the transition table: a starting state, an event, and whether Apply must accept it.
// When allowed is false, the to, busy and why fields are never read, because the loop moves on to
// the next row.
struct Move {
  const char *name;
  CardState from;
  CardEvent event;
  bool allowed;
  CardPhase to;
  bool busy;
  const char *why;
};

// Rows pin the rules of Apply. A claim sets busy and keeps the phase. Idle checks leave Done and
// Failed as they are. A busy card ignores Accepted. A refusal during a fuse's own checks clears
// busy. Started needs a claim, and Done comes only from Verifying.
TEST(CardStateTest, EveryMoveOfTheTable) {
  const Move moves[] = {
      // Checks while the card waits: the verdict is shown.
      {"accepted",
       at(CardPhase::Waiting),
       {Kind::Accepted},
       true,
       CardPhase::Waiting,
       false,
       ""},
      {"refused",
       at(CardPhase::Waiting),
       {Kind::Refused, "mounted"},
       true,
       CardPhase::Refused,
       false,
       "mounted"},
      {"unmounted meanwhile",
       at(CardPhase::Refused, false, 0, 0, "mounted"),
       {Kind::Accepted},
       true,
       CardPhase::Waiting,
       false,
       ""},
      // A run's end stays on the page; an idle check does not overwrite it.
      {"done stays",
       at(CardPhase::Done, false, 9, 9),
       {Kind::Refused, "x"},
       true,
       CardPhase::Done,
       false,
       ""},
      {"failed stays",
       at(CardPhase::Failed, false, 1, 9, "EIO"),
       {Kind::Accepted},
       true,
       CardPhase::Failed,
       false,
       "EIO"},
      // A fuse: claimed, its own checks, then written and verified.
      {"claimed",
       at(CardPhase::Waiting),
       {Kind::Claimed},
       true,
       CardPhase::Waiting,
       true,
       ""},
      {"claimed twice",
       at(CardPhase::Waiting, true),
       {Kind::Claimed},
       false,
       CardPhase::Waiting,
       true,
       ""},
      {"claimed while writing",
       at(CardPhase::Writing, true),
       {Kind::Claimed},
       false,
       CardPhase::Writing,
       true,
       ""},
      {"fused again after done",
       at(CardPhase::Done, false, 9, 9),
       {Kind::Claimed},
       true,
       CardPhase::Done,
       true,
       ""},
      {"retried after a failure",
       at(CardPhase::Failed, false, 1, 9, "EIO"),
       {Kind::Claimed},
       true,
       CardPhase::Failed,
       true,
       "EIO"},
      {"idle check of a claimed card",
       at(CardPhase::Waiting, true),
       {Kind::Accepted},
       false,
       CardPhase::Waiting,
       true,
       ""},
      {"its fuse's checks refuse",
       at(CardPhase::Waiting, true),
       {Kind::Refused, "mounted"},
       true,
       CardPhase::Refused,
       false,
       "mounted"},
      {"started",
       at(CardPhase::Waiting, true),
       {Kind::Started, "", 0, 100},
       true,
       CardPhase::Writing,
       true,
       ""},
      {"started unclaimed",
       at(CardPhase::Waiting),
       {Kind::Started, "", 0, 100},
       false,
       CardPhase::Waiting,
       false,
       ""},
      {"refused while writing",
       at(CardPhase::Writing, true, 5, 100),
       {Kind::Refused, "x"},
       false,
       CardPhase::Writing,
       true,
       ""},
      {"written",
       at(CardPhase::Writing, true, 100, 100),
       {Kind::Written},
       true,
       CardPhase::Verifying,
       true,
       ""},
      {"written before writing",
       at(CardPhase::Waiting, true),
       {Kind::Written},
       false,
       CardPhase::Waiting,
       true,
       ""},
      {"verified",
       at(CardPhase::Verifying, true, 100, 100),
       {Kind::Verified},
       true,
       CardPhase::Done,
       false,
       ""},
      // Done only through a verify.
      {"verified while writing",
       at(CardPhase::Writing, true, 100, 100),
       {Kind::Verified},
       false,
       CardPhase::Writing,
       true,
       ""},
      {"write failed",
       at(CardPhase::Writing, true, 5, 100),
       {Kind::Failed, "EIO at 7"},
       true,
       CardPhase::Failed,
       false,
       "EIO at 7"},
      {"verify failed",
       at(CardPhase::Verifying, true, 5, 100),
       {Kind::Failed, "differs"},
       true,
       CardPhase::Failed,
       false,
       "differs"},
      {"failed while waiting",
       at(CardPhase::Waiting),
       {Kind::Failed, "x"},
       false,
       CardPhase::Waiting,
       false,
       ""},
      {"progress while waiting",
       at(CardPhase::Waiting),
       {Kind::Progress, "", 5, 0, 1},
       false,
       CardPhase::Waiting,
       false,
       ""},
  };
  for (const Move &m : moves) {
    SCOPED_TRACE(m.name);
    // Apply returns an empty optional when the event is not allowed from that state, so
    // has_value() is the allowed column.
    std::optional<CardState> next = Apply(m.from, m.event);
    // ASSERT rather than EXPECT, so that a refused move that should have been allowed never
    // reaches the dereferences below.
    ASSERT_EQ(next.has_value(), m.allowed);
    if (!next)
      continue;
    // The phases are compared through PhaseName, so a mismatch prints readable names instead of
    // enum numbers.
    EXPECT_STREQ(PhaseName(next->phase), PhaseName(m.to));
    EXPECT_EQ(next->busy, m.busy);
    // The reason is checked even when it is empty. For example, "unmounted meanwhile" must clear
    // "mounted", and "retried after a failure" must keep "EIO" while the card is busy again.
    EXPECT_EQ(next->why, m.why);
  }
}

// A Progress event carries bytes in its third number and seconds in its fifth, with done starting
// at 0 in each case. The percentage is done*100/total rounded down and capped at 100. The speed is
// bytes over seconds. 50 of 200 bytes in 2 s gives 25% and 25 B/s. 2 of 3 gives 66%. A total of 0
// gives 0%, and 15 of 10 gives 100%.
TEST(CardStateTest, ProgressPercentAndSpeed) {
  struct Case {
    CardState from;
    uint64_t bytes;
    double seconds;
    unsigned percent;
    double speed;
  } cases[] = {
      {at(CardPhase::Writing, true, 0, 200), 50, 2, 25, 25},
      {at(CardPhase::Writing, true, 0, 3), 2, 0, 66, 0}, // rounds down
      {at(CardPhase::Verifying, true, 0, 10), 10, 5, 100, 2},
      {at(CardPhase::Writing, true, 0, 0), 0, 1, 0, 0}, // nothing to write
      {at(CardPhase::Writing, true, 0, 10), 15, 1, 100, 15},
  };
  for (const Case &c : cases) {
    std::optional<CardState> next =
        Apply(c.from, CardEvent{Kind::Progress, "", c.bytes, 0, c.seconds});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->percent(), c.percent);
    // A zero duration gives a speed of 0 rather than a division by zero, as the 2-of-3 case shows.
    EXPECT_DOUBLE_EQ(next->bytesPerSecond, c.speed);
  }
  // A new phase starts from nothing; done is whole.
  std::optional<CardState> verifying =
      Apply(at(CardPhase::Writing, true, 10, 10), CardEvent{Kind::Written});
  // Written moves the card to Verifying with done set back to 0 and total kept at 10, so the
  // verify shows 0% at its start.
  ASSERT_TRUE(verifying);
  EXPECT_EQ(verifying->percent(), 0u);
  EXPECT_EQ(verifying->total, 10u);
  // Verified gives Done at 100%. canFuse is true, which matches the "fused again after done" row
  // where a claim on Done is allowed.
  std::optional<CardState> done = Apply(*verifying, CardEvent{Kind::Verified});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->percent(), 100u);
  EXPECT_TRUE(done->canFuse());
}

} // namespace
} // namespace tavorin
