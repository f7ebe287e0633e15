//===- Verifier.h - Reading the card back, from the device ---------------===//
//
// After the data sync, every size tag and every image is read back and
// compared with what was meant to be written. The reads bypass the page
// cache (O_DIRECT, or the cached pages dropped first where O_DIRECT is not
// available), since the cache would only echo our own writes.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_VERIFIER_H
#define TAVORIN_CLI_VERIFIER_H

#include "cli/Expected.h"
#include "cli/ImageFiles.h"
#include "cli/Plan.h"
#include "cli/Writer.h"

#include <optional>
#include <string>

namespace tavorin {

struct VerifyOutcome {
  Expected<Ok> result = Ok{};        // what differed or failed, if anything
  bool interrupted = false;          // stopped by a signal, not a mismatch
  std::optional<uint64_t> badSector; // the first sector that differs
};

VerifyOutcome VerifyImages(const CardIoContext &ctx, const Plan &plan,
                           ImageFiles &images);

} // namespace tavorin

#endif // TAVORIN_CLI_VERIFIER_H
