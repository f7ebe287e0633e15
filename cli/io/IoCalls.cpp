//===- IoCalls.cpp - The real I/O calls ------------------------------===//

#include "io/IoCalls.h"

namespace tavorin {

const IoCalls &RealIoCalls() {
  static const IoCalls calls = {::pwrite, ::pread, ::fdatasync};
  return calls;
}

} // namespace tavorin
