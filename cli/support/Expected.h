//===- Expected.h - Errors returned by value, and the exit statuses -----===//
//
// Every step of the fuser returns either its value or one message for the
// operator. Nothing throws across these seams, so a caller always sees where
// a refusal came from and can still say what was (not) written.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_EXPECTED_H
#define TAVORIN_CLI_EXPECTED_H

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace tavorin {

/// Exit statuses that scripts rely on.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // failed while writing or verifying
constexpr int kExitRefused = 2; // refused before anything was written

/// The value of a step that only checks: `Expected<Ok>` either passes or
/// says why not.
struct Ok {};

/// What kind of thing stands in the way, for callers that act on it
/// rather than on the words.
enum class ProblemKind {
  Refused,     // input or a card that must not be used; the default
  InUse,       // the card, or something stacked on or under it, is held
  Unchecked,   // something that had to be checked could not be
  Failed,      // a read, a write or a sync failed part way
  Differs,     // the card does not hold what it should
  Interrupted, // stopped by a signal
};

/// One message for the operator, already naming the slot, file or device.
struct Problem {
  std::string message;
  ProblemKind kind = ProblemKind::Refused;
  /// The message already names the card it is about, so a report about
  /// several cards need not put the card's name in front.
  bool namesCard = false;
};

/// Either a value or the one Problem that stands in its way. A failure is
/// passed up as it is, whatever the caller's value type: `return
/// step.problem();`.
template <typename T> class [[nodiscard]] Expected {
public:
  Expected(T value) : value_(std::move(value)) {}
  Expected(Problem problem) : problem_(std::move(problem)) {}

  explicit operator bool() const { return value_.has_value(); }
  T &operator*() { return *value_; }
  const T &operator*() const { return *value_; }
  T *operator->() { return &*value_; }
  const T *operator->() const { return &*value_; }
  const std::string &error() const { return problem_.message; }
  ProblemKind kind() const { return problem_.kind; }
  const Problem &problem() const { return problem_; }

private:
  std::optional<T> value_;
  Problem problem_;
};

/// The line the operator sees for `message`; the program's name is put in
/// front here and nowhere else.
inline std::string ProblemLine(const std::string &message) {
  return "tavorin: " + message + "\n";
}

inline void PrintProblem(std::FILE *err, const std::string &message) {
  std::fputs(ProblemLine(message).c_str(), err);
}

} // namespace tavorin

#endif // TAVORIN_CLI_EXPECTED_H
