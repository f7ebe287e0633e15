//===- Progress.h - Bytes, percent and speed, on a terminal only ---------===//

#ifndef TAVORIN_CLI_PROGRESS_H
#define TAVORIN_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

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
