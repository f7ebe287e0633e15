//===- ChunkIo.cpp - What the writer and the verifier share ---------------===//

#include "io/ChunkIo.h"

#include "support/Syscalls.h"

#include <cerrno>
#include <fcntl.h>

namespace tavorin {

// Only O_DIRECT is changed; the other status flags set at open are kept. The result is false if
// either fcntl call fails.
bool SetDirectIo(int fd, bool on) {
  int flags = sys().fcntl(fd, F_GETFL, 0);
  if (flags < 0)
    return false;
  flags = on ? flags | O_DIRECT : flags & ~O_DIRECT;
  return sys().fcntl(fd, F_SETFL, flags) == 0;
}

// pread may return fewer bytes than asked, so reading loops until `count` is reached. EINTR is
// retried. Another error returns the bytes read so far with errno, and end of file returns a short
// count with error 0.
IoResult ReadFully(int fd, void *buffer, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = sys().pread(fd, static_cast<uint8_t *>(buffer) + done,
                            count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return IoResult{done, errno};
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  return IoResult{done, 0};
}

} // namespace tavorin
