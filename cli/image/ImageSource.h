//===- ImageSource.h - Plain and compressed images, streamed -------------===//
//
// An image may reach the fuser plain or compressed with gzip, xz, bzip2 or
// zstd; its first bytes decide which, never its name (a format that is not
// read here is named, so that it is not taken for a plain image). The size tag
// needs the image's exact length before the first sector is written, so
// measuring is a step of its own: the length is taken from the format only
// where the format states it exactly (the xz index, zstd frame content sizes)
// and is counted by decompressing everything otherwise, which also finds a
// corrupt or cut short file before the card is touched.
//
// Everything here works on a descriptor the caller opened and checked, reads
// it with pread() only (so several readers can share it, and a reader can be
// started again from the top), returns its errors by value and prints
// nothing. Messages name neither the slot nor the file: the caller puts the
// slot's label in front.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_IMAGESOURCE_H
#define TAVORIN_CLI_IMAGESOURCE_H

#include "support/Expected.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tavorin {

enum class ImageFormat { Plain, Gzip, Xz, Bzip2, Zstd };

/// "plain", "gzip", "xz", "bzip2", "zstd".
const char *FormatName(ImageFormat format);

/// The format whose magic bytes start `head`; Plain for anything else,
/// including a file too short to hold a magic.
ImageFormat FormatOfMagic(const uint8_t *head, size_t bytes);

/// Reads the first bytes of `fd` and names its format.
Expected<ImageFormat> DetectFormat(int fd);

/// The name of a compressed or archive format that `head` starts with and
/// that is not read here ("lz4", "zip", "lzma", ...), or null. Such a file
/// is almost never a plain image that happens to start that way.
const char *UnreadFormatOfMagic(const uint8_t *head, size_t bytes);

/// The first bytes UnreadFormatOfMagic() looks at.
constexpr size_t kMagicBytes = 13;

/// The image's exact length, and how it was learnt.
struct ImageLength {
  uint64_t bytes = 0;
  bool counted = false;      // true: decompressed once to count it
  bool beyondLimit = false;  // longer than the limit asked for; a counted
                             // `bytes` is then only a lower bound
  uint64_t ignoredBytes = 0; // bzip2: data after the last stream, which
                             // bzip2 itself ignores with a warning
};

/// Told now and then how far a long pass over a file has got: its bytes
/// read so far, of `total`.
using PassTicker = std::function<void(uint64_t done, uint64_t total)>;

/// The decompressed length of the image in `fd`. A file that is corrupt or
/// cut short is an error wherever this pass can see it: everything for a
/// counted length; the headers, the index and the file's end for a stated
/// one (a corrupt block inside such a file shows only while reading).
/// Counting stops once the image proves longer than `limit`: no image that
/// long can be written, and a small file of zeros may expand without end.
Expected<ImageLength> MeasureImage(int fd, ImageFormat format,
                                   uint64_t limit = UINT64_MAX,
                                   const PassTicker &tick = {});

/// Streams the image's bytes, decompressed, into the caller's buffers. The
/// memory it holds is the decoder's plus one fixed input buffer, whatever the
/// image's size. It is used by one thread at a time, which need not be the
/// thread that opened it.
class ImageReader {
public:
  /// A reader from the image's first byte. `length` is what MeasureImage
  /// found: the image must have exactly that many bytes, and a reader that
  /// finds more or fewer reports it as an error.
  static Expected<std::unique_ptr<ImageReader>> Open(int fd, ImageFormat format,
                                                     uint64_t length);

  virtual ~ImageReader();

  /// Fills `into` with the next min(`bytes`, bytes left) image bytes and
  /// returns how many it wrote; 0 once the whole image was delivered. The
  /// read that delivers the last byte also checks that the file ends there
  /// (trailing checksums, no further data), so an image that reads to its
  /// end without error is whole.
  Expected<size_t> Read(uint8_t *into, size_t bytes);

  /// Bytes after the last stream that the format's own tool ignores:
  /// known once the image was read to its end.
  uint64_t ignoredBytes() const { return ignoredBytes_; }

  /// Image bytes delivered so far.
  uint64_t delivered() const { return delivered_; }
  uint64_t length() const { return length_; }

  /// Reads and drops image bytes up to offset `at` (not before the current
  /// position): how a reader started again from the top reaches one chunk.
  Expected<Ok> SkipTo(uint64_t at);

protected:
  friend Expected<ImageLength> MeasureImage(int fd, ImageFormat format,
                                            uint64_t limit,
                                            const PassTicker &tick);

  /// Bytes of the file consumed so far.
  virtual uint64_t inputPosition() const { return 0; }

  ImageReader(ImageFormat format, uint64_t length)
      : format_(format), length_(length) {}

  /// The next decompressed bytes, at most `bytes`; 0 only when the data
  /// ended cleanly and the file holds nothing after it.
  virtual Expected<size_t> Produce(uint8_t *into, size_t bytes) = 0;

  ImageFormat format_;
  uint64_t ignoredBytes_ = 0;

private:
  uint64_t length_;
  uint64_t delivered_ = 0;
};

} // namespace tavorin

#endif // TAVORIN_CLI_IMAGESOURCE_H
