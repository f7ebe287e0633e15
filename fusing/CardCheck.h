//===- CardCheck.h - Is the disk behind the letter a card? ---------------===//
//
// The operator may choose any letter from D to Z, and a second hard disk, a
// USB backup drive or the disk Windows runs from can sit behind any of them.
// Before the run writes a sector it asks what the disk is; whatever answer
// is not "a card" ends the run.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_CARDCHECK_H
#define TAVORIN_FUSING_CARDCHECK_H

namespace fusing {

enum class CardVerdict {
  Card,       // removable media on a card bus, with a card in it
  SystemDisk, // the disk holds the Windows system volume
  NotACard,   // fixed, or on a bus no card reader uses
  NoCard,     // a reader with no card in it
  Unknown,    // the disk does not say what it is
};

} // namespace fusing

#endif // TAVORIN_FUSING_CARDCHECK_H
