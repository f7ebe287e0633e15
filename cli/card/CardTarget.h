//===- CardTarget.h - Opening what --card names ---------------------------===//
//
// The card is either a card image file, whose capacity is its size and which
// is never created or grown, or a block device that the device verdict
// accepts and that we can open exclusively. Everything that could refuse
// the card is decided here, before the first write.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_CARDTARGET_H
#define TAVORIN_CLI_CARDTARGET_H

#include "card/DeviceClass.h"
#include "support/Expected.h"
#include "support/Fd.h"
#include "image/Plan.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace tavorin {

enum class CardOpenMode { Read, Write };

struct OpenedCard {
  bool blockDevice = false;
  uint32_t sectors = 0; // capacity in 512-byte sectors, fractions dropped
  std::string
      description;      // for the plan: "card image file", "SD/MMC card, ..."
  dev_t fileDevice = 0; // identity of a card image file, so that an
  ino_t fileInode = 0;  // image naming the same file can be refused
  UniqueFd fd;
  UniqueFd backingLock; // a loop device card: its file, locked
};

/// Opens `path` once for `access` and judges what was opened, never the
/// path again. A block device is opened with O_EXCL; for writing, a card
/// image file (or the file under a loop device card) is locked, so no
/// second writer shares it. Loop devices over or under the card and other
/// programs holding any of them open are refused (InUse.h).
Expected<OpenedCard> OpenCard(const std::string &path, CardOpenMode access,
                              const SystemView &view);

/// Whether `path` still names the card file opened as `card`: a file
/// renamed over it, replaced, moved away or deleted during the run means
/// the sectors went to a file the operator no longer has under that name,
/// whatever the read-back through the open descriptor said. Block devices
/// always pass: their node does not hold the data.
Expected<Ok> CardStillNamed(const std::string &path, const OpenedCard &card);

} // namespace tavorin

#endif // TAVORIN_CLI_CARDTARGET_H
