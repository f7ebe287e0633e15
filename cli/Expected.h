//===- Expected.h - Errors returned by value, and the exit statuses -----===//
//
// Every step of the fuser returns either its value or one message for the
// operator. Nothing throws across these seams, so a caller always sees where
// a refusal came from and can still say what was (not) written.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_EXPECTED_H
#define TAVORIN_CLI_EXPECTED_H

#include <optional>
#include <string>
#include <utility>

namespace tavorin {

/// Exit statuses that scripts rely on.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // failed while writing or verifying
constexpr int kExitRefused = 2; // refused before anything was written

/// The value of a step that only checks: it either passes or says why not.
struct Ok {};

/// One message for the operator, already naming the slot, file or device.
struct Problem {
  std::string message;
};

template <typename T> class Expected {
public:
  Expected(T value) : value_(std::move(value)) {}
  Expected(Problem problem) : problem_(std::move(problem)) {}

  explicit operator bool() const { return value_.has_value(); }
  T &operator*() { return *value_; }
  const T &operator*() const { return *value_; }
  T *operator->() { return &*value_; }
  const T *operator->() const { return &*value_; }
  const std::string &error() const { return problem_.message; }

private:
  std::optional<T> value_;
  Problem problem_;
};

} // namespace tavorin

#endif // TAVORIN_CLI_EXPECTED_H
