//===- Scenarios.h - What the harness does with the Tavorin window --------===//
//
// The suite's cases on Tavorin.exe, and the whole runs over the simulated
// card on Tavorin-simcard.exe.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_TESTS_WINE_SCENARIOS_H
#define TAVORIN_TESTS_WINE_SCENARIOS_H

#include <string>
#include <vector>

namespace harness {

/// Every case of the suite, each reported on a line; returns the failures.
int runSuite(const std::wstring &exe);

/// The card the variant lays over its system calls, given to it through
/// the environment it inherits.
struct SimulatedCard {
  std::wstring image;
  std::wstring letter;
  std::wstring device;
  std::wstring slowMs; // empty: the card at full speed

  void Export() const;
};

/// A whole run that must end with the NOTICE box; writes the result fields
/// to `fieldsOut`, one "id text" a line.
void fuseOverCard(const SimulatedCard &card, const std::wstring &exe,
                  const std::wstring &fieldsOut,
                  const std::vector<std::wstring> &images);

/// A whole run slowed down by the variant, watched while it writes: the
/// window answers within 100 ms and is not taken for hung, the caption's
/// percent rises, START is disabled, closing and a second START change
/// nothing, a media notice sent during the run returns at once and the
/// percent rises on; afterwards the usual caption, the notice after the
/// run's box, the focus where it was and the fields as `fuseOverCard`.
/// With `pictureRequest`, the window's rectangle is handed to the script
/// there for a picture once the run is 30% through.
void watchRun(const SimulatedCard &card, const std::wstring &exe,
              const std::wstring &fieldsOut,
              const std::vector<std::wstring> &images,
              const std::wstring &pictureRequest);

/// A run that must end with the ERROR box `message` and leave the fields
/// as they were; with `rootFsSector`, that text typed as the root file
/// system's start sector.
void refuseCard(const SimulatedCard &card, const std::wstring &exe,
                const std::wstring &message,
                const std::vector<std::wstring> &images,
                const std::wstring *rootFsSector);

} // namespace harness

#endif
