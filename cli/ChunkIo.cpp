//===- ChunkIo.cpp - What the writer and the verifier share ---------------===//

#include "cli/ChunkIo.h"

#include <fcntl.h>

namespace tavorin {

bool SetDirectIo(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0)
    return false;
  flags = on ? flags | O_DIRECT : flags & ~O_DIRECT;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

} // namespace tavorin
