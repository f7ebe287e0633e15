//===- AlignedBuffer.h - A fixed buffer that O_DIRECT accepts ------------===//

#ifndef TAVORIN_CLI_ALIGNEDBUFFER_H
#define TAVORIN_CLI_ALIGNEDBUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace tavorin {

/// One allocation for the whole run: the memory a fuse needs is fixed by
/// the tuning, never by the size of an image.
class AlignedBuffer {
public:
  AlignedBuffer(size_t bytes, size_t alignment) : size_(bytes) {
    void *p = nullptr;
    if (::posix_memalign(&p, alignment, bytes) == 0)
      data_ = static_cast<uint8_t *>(p);
  }
  AlignedBuffer(const AlignedBuffer &) = delete;
  AlignedBuffer &operator=(const AlignedBuffer &) = delete;
  ~AlignedBuffer() { std::free(data_); }

  bool valid() const { return data_ != nullptr; }
  uint8_t *data() { return data_; }
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

private:
  uint8_t *data_ = nullptr;
  size_t size_;
};

} // namespace tavorin

#endif // TAVORIN_CLI_ALIGNEDBUFFER_H
