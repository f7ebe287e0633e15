//===- Progress.h - Bytes, percent and speed, on a terminal only ---------===//

#ifndef TAVORIN_CLI_PROGRESS_H
#define TAVORIN_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tavorin {

/// One line per image, redrawn in place. Disabled, it prints nothing, so
/// scripts and logs see only the results.
class Progress {
public:
  Progress(bool enabled, std::FILE *out) : enabled_(enabled), out_(out) {}

  void begin(const std::string &label, uint64_t totalBytes);
  void advance(uint64_t bytes);
  void end();

private:
  void draw(bool final);

  bool enabled_;
  std::FILE *out_;
  std::string label_;
  uint64_t total_ = 0, done_ = 0;
  std::chrono::steady_clock::time_point start_, lastDraw_;
};

/// One image's line on `progress` (which may be absent), ended on every
/// way out of the scope that began it.
/// One line per card, redrawn in place together: several cards written or
/// verified at once each show their bytes, percent and speed. Drawn only
/// on a terminal; elsewhere it prints nothing.
class CardsProgress {
public:
  CardsProgress(bool enabled, std::FILE *out, std::vector<std::string> cards)
      : enabled_(enabled), out_(out), cards_(std::move(cards)),
        lines_(cards_.size()) {}

  /// Starts a phase ("writing", "verifying") for every card.
  void begin(const std::string &phase, uint64_t totalBytes);
  /// `done` bytes of the phase on card `card`; `failed` ends its line.
  void set(size_t card, uint64_t done, bool failed = false);
  /// Redraws every line; `final` leaves them on the terminal.
  void draw(bool final);

private:
  struct Line {
    uint64_t done = 0;
    bool failed = false;
  };
  bool enabled_;
  std::FILE *out_;
  std::vector<std::string> cards_;
  std::vector<Line> lines_;
  std::string phase_;
  uint64_t total_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

class ProgressLine {
public:
  ProgressLine(Progress *progress, const std::string &label,
               uint64_t totalBytes)
      : progress_(progress) {
    if (progress_)
      progress_->begin(label, totalBytes);
  }
  ProgressLine(const ProgressLine &) = delete;
  ProgressLine &operator=(const ProgressLine &) = delete;
  ~ProgressLine() {
    if (progress_)
      progress_->end();
  }

  void advance(uint64_t bytes) {
    if (progress_)
      progress_->advance(bytes);
  }

private:
  Progress *progress_;
};

} // namespace tavorin

#endif // TAVORIN_CLI_PROGRESS_H
