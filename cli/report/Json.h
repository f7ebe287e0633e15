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

/// The version of the documents below; it grows only when a field changes
/// its meaning or goes away, never for a field added.
constexpr int kJsonFormatVersion = 1;

/// The one document a card command prints, for one card or many alike:
/// {"format_version", "command", "cards": [...], then `extra`'s fields}.
/// `cards` are objects as the functions above print them.
std::string
CardsDocument(const std::string &command, const std::vector<std::string> &cards,
              const std::vector<std::pair<std::string, bool>> &extra = {});

/// What a refused run (exit 2) prints with --json: {"format_version",
/// "command", "refused": true, "message", "cards": []}.
std::string RefusalJson(const std::string &command, const std::string &message);

/// One slot's fate in a fuse.
struct SlotWritten {
  enum class Tag { No, Yes, Maybe };
  Tag sizeTag = Tag::No;
  uint64_t sectors = 0; // image sectors written, from the first
  std::optional<std::pair<uint64_t, uint64_t>> maybe; // a failed write's
  std::optional<Sha256> sha256;                       // of the image
  const char *verify = "not checked"; // "equal", "different", "failed"
};

/// One card's outcome of a fuse.
struct FuseCardOutcome {
  enum class Result { Verified, Written, Failed };
  std::string cardPath;
  const Plan *plan = nullptr;
  std::vector<BoardWarning> warnings;
  Result result = Result::Failed;
  std::string message;                       // what failed
  bool everything = false, anything = false; // written
  std::string writtenText;                   // what the card may hold, in words
  std::vector<SlotWritten> slots;            // parallel to plan->slots
  std::optional<uint64_t> badSector;
};

/// The card's plan object with "outcome" ("verified", "written",
/// "failed"), "message" and "bad_sector" when failed, "written":
/// {"everything", "anything", "text"}, and per slot "written":
/// {"size_tag": "yes"/"no"/"maybe", "sectors", "maybe_sectors": [first,
/// last]}, "verify" and "sha256".
std::string FuseCardJson(const FuseCardOutcome &card);

/// {"devices": [{"device", "sectors", "bytes", "model", "transport",
/// "removable", "accepted", "reason"}, ...]}
std::string DevicesJson(const std::vector<DeviceInfo> &devices);

} // namespace tavorin

#endif // TAVORIN_CLI_JSON_H
