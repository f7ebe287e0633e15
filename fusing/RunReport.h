//===- RunReport.h - What a fusing run tells the window it runs for -------===//
//
// The run owns the card; the window owns the screen. Everything the run has
// to show goes through this interface, at the moment it happens: a box the
// operator must close, the card's size, how far the run is, and the range
// an image now holds. The dialog implements it; tests record it.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_RUNREPORT_H
#define TAVORIN_FUSING_RUNREPORT_H

#include "platform/CString.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>

namespace fusing {

class RunReport {
public:
  virtual ~RunReport() = default;

  /// A modal box with one OK button, owned by the window; returns when the
  /// operator has closed it. Every box but the closing notice ends the run:
  /// after it the run only lets go of what it holds.
  virtual void Box(const CString &text, const wchar_t *caption) = 0;
  /// The card's capacity is known: "%u sectors".
  virtual void DriveSize(const CString &text) = 0;
  /// The bytes the whole run writes and reads back, size tags included.
  virtual void Total(ULONGLONG bytes) = 0;
  /// The image now written (`checking` false) or read back; `image` names
  /// it and outlives the run.
  virtual void Stage(const wchar_t *image, bool checking) = 0;
  /// `bytes` more written or read back; 0 while an image file is read.
  virtual void Progress(ULONGLONG bytes) = 0;
  /// The image of slot `slot` (0 to 3, in run order) lies at sectors
  /// `first` to `last` of the card in drive `driveLetter`: written and read
  /// back equal.
  virtual void SlotWritten(size_t slot, uint32_t first, uint32_t last,
                           const CString &driveLetter) = 0;
  /// The worker has let go of the card, so the window may act again; only
  /// the closing notice follows.
  virtual void Finished() = 0;
};

} // namespace fusing

#endif // TAVORIN_FUSING_RUNREPORT_H
