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
#include "card/InUse.h"
#include "image/Plan.h"

#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

namespace tavorin {

enum class CardOpenMode { Read, Write };

struct OpenedCard {
  bool blockDevice = false;
  uint32_t sectors = 0; // capacity in 512-byte sectors, fractions dropped
  std::string
      description; // for the plan: "card image file", "SD/MMC card, ..."
  UniqueFd fd;
  UniqueFd backingLock; // a loop device card: its file, locked
  // Everything that shares the card's sectors (InUse.h): a card given
  // twice, an image or an output on the card are told by these.
  std::vector<StackMember> tree;
  std::vector<std::string> notes; // readers named, not refused
};

/// Whether `path` names a regular file by way of /dev: the path or any
/// symbolic link it passes through lies under /dev, or the file lies on a
/// file system mounted there. Device names are for devices; decided
/// without PATH_MAX, so a long path cannot slip past. An error when it
/// cannot be told.
Expected<bool> ReachedThroughDev(const std::string &path, int fd,
                                 const SystemView &view);

/// Opens `path` once for `access` and judges what was opened, never the
/// path again. A block device is opened with O_EXCL; for writing, a card
/// image file (or the file under a loop device card) is locked, so no
/// second writer shares it. Loop devices over or under the card and other
/// programs holding any of them open are refused (InUse.h).
/// `looked`, when given, is `path` as already opened with O_PATH by an
/// earlier look; the card is then that file, whatever the path names now.
Expected<OpenedCard> OpenCard(const std::string &path, CardOpenMode access,
                              const SystemView &view,
                              UniqueFd looked = UniqueFd());

/// Whether `path` still names the card file opened as `card`: a file
/// renamed over it, replaced, moved away or deleted during the run means
/// the sectors went to a file the operator no longer has under that name,
/// whatever the read-back through the open descriptor said. Block devices
/// always pass: their node does not hold the data.
Expected<Ok> CardStillNamed(const std::string &path, const OpenedCard &card);

} // namespace tavorin

#endif // TAVORIN_CLI_CARDTARGET_H
