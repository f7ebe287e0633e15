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

} // namespace tavorin

#endif // TAVORIN_CLI_PROGRESS_H
