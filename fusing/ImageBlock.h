//===- ImageBlock.h - The one heap block an image is written from --------===//
//
// The image writer reads a whole image into memory, writes it, and the
// read-back compares the card with that same block. One owner holds it from
// the read to the end of its slot, and nothing else frees it.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_IMAGEBLOCK_H
#define TAVORIN_FUSING_IMAGEBLOCK_H

#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdlib>

namespace fusing {

class ImageBlock {
public:
  ImageBlock() = default;
  ~ImageBlock() { Release(); }
  ImageBlock(const ImageBlock &) = delete;
  ImageBlock &operator=(const ImageBlock &) = delete;

  /// A block of `bytes` (at least one) in place of the old one; false when
  /// the heap has none, and then no block is held.
  bool Allocate(size_t bytes) {
    Release();
    bytes_ = static_cast<BYTE *>(std::malloc(bytes != 0 ? bytes : 1));
    return bytes_ != nullptr;
  }

  void Release() {
    std::free(bytes_);
    bytes_ = nullptr;
  }

  BYTE *data() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }

private:
  BYTE *bytes_ = nullptr;
};

} // namespace fusing

#endif // TAVORIN_FUSING_IMAGEBLOCK_H
