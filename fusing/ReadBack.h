//===- ReadBack.h - What reading a written range back found ---------------===//
//
// A write the card reports as done is not yet on the card: counterfeit
// cards that claim a false capacity accept writes near their end (where the
// boot loader and the kernel go) and keep nothing. Only reading the sectors
// back, past every cache, tells.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_READBACK_H
#define TAVORIN_FUSING_READBACK_H

namespace fusing {

enum class ReadBack {
  Same,    // every sector holds what was written
  Differs, // a sector holds something else; its number is given
  Failed,  // the sectors could not be read
};

} // namespace fusing

#endif // TAVORIN_FUSING_READBACK_H
