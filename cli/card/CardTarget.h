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
#include "image/ImageFiles.h"
#include "image/Plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace tavorin {

enum class CardOpenMode { Read, Write };

struct OpenedCard {
  bool blockDevice = false;
  uint32_t sectors = 0; // capacity in 512-byte sectors, fractions dropped
  // Sizes when opened, looked at again at the end: the card's (file or
  // device), and that of the file under a loop device card.
  uint64_t bytes = 0;
  uint64_t backingBytes = 0;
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

/// An open image file by every number it is known by (through a stacking
/// file system, its lower file too), for finding it in a card's tree.
Expected<std::vector<FileIdentity>> ImageIdentities(const SystemView &sys,
                                                    const ImageFile &image,
                                                    const std::string &label);

/// Where a file known by `ids` lies in a card's tree, if it does: the card
/// itself (an empty label), or a device or file that shares its sectors.
std::optional<std::string> PlaceInTree(const std::vector<FileIdentity> &ids,
                                       const std::vector<StackMember> &tree);

/// "kernel (zImage): this file is the card itself", or "... is part of the
/// card (PLACE)"; `card`, when not empty, is named after it.
std::string ImageOnCardText(const std::string &label, const std::string &place,
                            const std::string &card);

/// The checks of one opened card against the open images, as a run of
/// `fuse` makes them: no image in the card's tree (it would be overwritten
/// while it is read), then the plan (every slot on the card, none sharing
/// a sector). `several` names the card in the first message too.
Expected<Plan> PlanForCard(const std::string &path, const OpenedCard &card,
                           const std::vector<SlotRequest> &slots,
                           const ImageFiles &images, const SystemView &sys,
                           bool several);

/// Whether `path` still names the card file opened as `card`: a file
/// renamed over it, replaced, moved away or deleted during the run means
/// the sectors went to a file the operator cannot reach by that name,
/// whatever the read-back through the open descriptor said. Block devices
/// pass that part: their node does not hold the data. A card (file or
/// device, or the file under a loop device card) whose size is not what it
/// was when opened fails too: it was truncated or grown under the run, so
/// sectors written before were lost or the places measured from its end
/// moved.
Expected<Ok> CardStillNamed(const std::string &path, const OpenedCard &card);

} // namespace tavorin

#endif // TAVORIN_CLI_CARDTARGET_H
