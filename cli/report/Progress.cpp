//===- Progress.cpp - Bytes, percent and speed, on a terminal only -------===//

#include "report/Progress.h"

#include "support/HumanBytes.h"

namespace tavorin {

using Clock = std::chrono::steady_clock;

// Resets the counters and the clock for a new line, and draws once at once so the label appears
// before the first advance.
void Progress::begin(const std::string &label, uint64_t totalBytes) {
  label_ = label;
  total_ = totalBytes;
  done_ = 0;
  start_ = lastDraw_ = Clock::now();
  if (enabled_)
    draw(false);
}

// The count is kept even when disabled, but a redraw happens only when 100 ms or more have passed
// since the last one.
void Progress::advance(uint64_t bytes) {
  done_ += bytes;
  // A terminal redrawn thousands of times a second slows the copy itself.
  if (enabled_ && Clock::now() - lastDraw_ >= std::chrono::milliseconds(100))
    draw(false);
}

void Progress::end() {
  if (enabled_)
    draw(true);
}

// An empty total shows 100%. Speed is left blank for the first 50 ms, where a tiny interval would
// give a meaningless rate. "\r\033[K" returns to column one and clears the line. The final draw
// adds a newline so that the next output does not overwrite it.
void Progress::draw(bool final) {
  lastDraw_ = Clock::now();
  double seconds = std::chrono::duration<double>(lastDraw_ - start_).count();
  double percent = total_ == 0 ? 100.0
                               : 100.0 * static_cast<double>(done_) /
                                     static_cast<double>(total_);
  std::string speed = seconds > 0.05
                          ? HumanBytes(static_cast<uint64_t>(
                                static_cast<double>(done_) / seconds)) +
                                "/s"
                          : "";
  std::fprintf(out_, "\r\033[K  %-28s %10s of %-10s %5.1f%%  %s%s",
               label_.c_str(), HumanBytes(done_).c_str(),
               HumanBytes(total_).c_str(), percent, speed.c_str(),
               final ? "\n" : "");
  std::fflush(out_);
}

void CardsProgress::begin(const std::string &phase, uint64_t totalBytes) {
  phase_ = phase;
  total_ = totalBytes;
  start_ = Clock::now();
  for (Line &l : lines_)
    l.done = 0;
}

// Indexes beyond the card list are ignored. Failure is sticky: begin clears done but not failed,
// so a card that failed stays "failed" in later phases.
void CardsProgress::set(size_t card, uint64_t done, bool failed) {
  if (card < lines_.size()) {
    lines_[card].done = done;
    lines_[card].failed = lines_[card].failed || failed;
  }
}

// Moves the cursor up by the number of lines drawn last time so the block is redrawn over itself.
// Each line ends in a newline, so the cursor ends up below the block.
void CardsProgress::draw(bool final) {
  if (!enabled_)
    return;
  // Back to the first line of the block drawn last time.
  if (drawn_ && !lines_.empty())
    std::fprintf(out_, "\r\033[%zuA", lines_.size());
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line &l = lines_[i];
    double percent = total_ == 0 ? 100.0
                                 : 100.0 * static_cast<double>(l.done) /
                                       static_cast<double>(total_);
    std::string speed = l.failed ? "failed"
                        : seconds > 0.05
                            ? HumanBytes(static_cast<uint64_t>(
                                  static_cast<double>(l.done) / seconds)) +
                                  "/s"
                            : "";
    std::fprintf(out_, "\r\033[K  %-10s %-20s %10s of %-10s %5.1f%%  %s\n",
                 phase_.c_str(), cards_[i].c_str(), HumanBytes(l.done).c_str(),
                 HumanBytes(total_).c_str(), percent, speed.c_str());
  }
  // After a final draw the next draw starts a new block below, instead of climbing back over the
  // one left on the terminal.
  drawn_ = !final;
  std::fflush(out_);
}

} // namespace tavorin
