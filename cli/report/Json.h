//===- Json.h - The --json output of plan, verify, inspect and list ------===//
//
// Paths are bytes, JSON is UTF-8 text. A text that is valid UTF-8 is given
// as it is; one that is not gets every invalid byte replaced by U+FFFD in
// its field and, so that nothing is lost, a second field named with "_hex"
// after it holding the exact bytes as lowercase hex ("file_hex").
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_JSON_H
#define TAVORIN_CLI_JSON_H

#include "image/BoardChecks.h"
#include "image/CardImages.h"
#include "card/DeviceClass.h"
#include "image/Plan.h"

#include <optional>
#include <string>
#include <vector>

namespace tavorin {

/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool IsValidUtf8(const std::string &text);

/// {"card": {"path", "sectors", "high_capacity"}, "slots": [{"slot",
/// "file", "format", "file_bytes", "bytes", "size_tag", "first", "last"},
/// ...], "warnings": [{"slot", "message"}, ...]}
std::string PlanJson(const std::string &cardPath, const Plan &plan,
                     const std::vector<BoardWarning> &warnings);

/// One slot's verdict for `verify --json`.
struct SlotCheck {
  enum class Result { Equal, Different, Failed, NotChecked };
  Result result = Result::NotChecked;
  std::optional<uint64_t> badSector;
  std::string message; // what differed or failed
};

/// The plan's object with, per slot, "result" ("equal", "different",
/// "failed", "not checked"), "bad_sector" and "message" when not equal,
/// and "equal" for the whole card.
std::string VerifyJson(const std::string &cardPath, const Plan &plan,
                       const std::vector<BoardWarning> &warnings,
                       const std::vector<SlotCheck> &checks, bool equal);

/// {"card": {"path", "sectors", "high_capacity"}, "slots": [{"slot",
/// "found", "size_tag", then "bytes", "first", "last", "sectors", "sha256"
/// ("saved" with --save) or "reason", "why"}, ...]}
std::string InspectJson(const std::string &cardPath, uint32_t cardSectors,
                        const std::vector<SlotFinding> &findings,
                        const std::vector<std::string> &savedTo);

/// Several cards' objects, each as one of the functions above prints it,
/// gathered as {"cards": [...]}.
std::string CardsJson(const std::vector<std::string> &objects);

/// One card's outcome of a fuse.
struct FuseCardOutcome {
  enum class Result { Verified, Written, Failed };
  std::string cardPath;
  Result result = Result::Failed;
  std::string message; // what failed
  std::string written; // after a failure: what the card may hold
  std::optional<uint64_t> badSector;
};

/// {"cards": [{"card", "outcome" ("verified", "written", "failed"), and
/// when failed "message", "written" and perhaps "bad_sector"}, ...],
/// "done": every card done}
std::string FuseJson(const std::vector<FuseCardOutcome> &cards, bool done);

/// {"devices": [{"device", "sectors", "bytes", "model", "transport",
/// "removable", "accepted", "reason"}, ...]}
std::string DevicesJson(const std::vector<DeviceInfo> &devices);

} // namespace tavorin

#endif // TAVORIN_CLI_JSON_H
