//===- SysCalls.cpp - The real system calls --------------------------------===//

#include "cli/SysCalls.h"

#include <unistd.h>

namespace tavorin {

const SysCalls &RealSysCalls() {
  static const SysCalls calls = {::pwrite, ::pread, ::fdatasync};
  return calls;
}

} // namespace tavorin
