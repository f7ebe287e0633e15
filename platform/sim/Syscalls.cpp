//===- Syscalls.cpp - The system-call table of the simulated platform ----===//
//
// Native only. The simulated host (kernel, host files, message boxes) at the
// bottom, the simulated card reader over it: the same layering the Windows
// test variant uses over the real system.
//
//===----------------------------------------------------------------------===//

#include "platform/Syscalls.h"

#include "platform/cardsim/CardReader.h"
#include "platform/sim/Host.h"
#include "platform/sim/World.h"

namespace sim {

// Built afresh on every reset, because installing a card (a test may put
// its own over a table) rebinds the card layer's entries.
platform::Syscalls BuildTable() {
  platform::Syscalls t{};
  InstallKernel(t);
  InstallHostFiles(t);
  InstallUser(t);
  InstallBusy(t);
  InstallCardSimulation(t, world().card);
  return t;
}

} // namespace sim

namespace platform {

Syscalls &sys() {
  static Syscalls table = sim::BuildTable();
  return table;
}

} // namespace platform
