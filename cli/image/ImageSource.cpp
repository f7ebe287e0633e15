//===- ImageSource.cpp - Plain and compressed images, streamed -----------===//

#include "image/ImageSource.h"

#include "support/Syscalls.h"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

namespace tavorin {

// Compressed input is read in pieces of this size: large enough that the
// reads cost nothing next to decompression, small next to a decoder's own
// memory.
static constexpr size_t kInputBytes = 1 << 20;

static std::string readFailure(int error) {
  return std::string("cannot read the file: ") + std::strerror(error);
}

// One pread() that retries on signals; returns -1 with errno on failure.
static ssize_t preadFully(int fd, uint8_t *into, size_t bytes, uint64_t at) {
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = sys().pread(fd, into + done, bytes - done,
                            static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

static std::string count(uint64_t n) { return std::to_string(n); }

const char *FormatName(ImageFormat format) {
  switch (format) {
  case ImageFormat::Plain:
    return "plain";
  case ImageFormat::Gzip:
    return "gzip";
  case ImageFormat::Xz:
    return "xz";
  case ImageFormat::Bzip2:
    return "bzip2";
  case ImageFormat::Zstd:
    return "zstd";
  }
  return "?";
}

ImageFormat FormatOfMagic(const uint8_t *head, size_t bytes) {
  auto starts = [&](std::initializer_list<uint8_t> magic) {
    return bytes >= magic.size() &&
           std::equal(magic.begin(), magic.end(), head);
  };
  if (starts({0x1f, 0x8b}))
    return ImageFormat::Gzip;
  if (starts({0xfd, '7', 'z', 'X', 'Z', 0x00}))
    return ImageFormat::Xz;
  if (starts({'B', 'Z', 'h'}))
    return ImageFormat::Bzip2;
  if (starts({0x28, 0xb5, 0x2f, 0xfd}))
    return ImageFormat::Zstd;
  // A zstd file may open with a skippable frame (magic 0x184D2A50-5F, least
  // significant byte first): pzstd puts one before every frame.
  if (bytes >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A &&
      head[2] == 0x4D && head[3] == 0x18)
    return ImageFormat::Zstd;
  return ImageFormat::Plain;
}

const char *UnreadFormatOfMagic(const uint8_t *head, size_t bytes) {
  auto starts = [&](std::initializer_list<uint8_t> magic) {
    return bytes >= magic.size() &&
           std::equal(magic.begin(), magic.end(), head);
  };
  struct Magic {
    std::initializer_list<uint8_t> bytes;
    const char *name;
  };
  static const Magic kMagics[] = {
      {{0x04, 0x22, 0x4d, 0x18}, "lz4"},
      {{0x02, 0x21, 0x4c, 0x18}, "lz4 (legacy)"},
      {{'P', 'K', 0x03, 0x04}, "zip"},
      {{'P', 'K', 0x05, 0x06}, "zip"},
      {{'7', 'z', 0xbc, 0xaf, 0x27, 0x1c}, "7z"},
      {{'L', 'Z', 'I', 'P'}, "lzip"},
      {{0x89, 'L', 'Z', 'O', 0x00, 0x0d, 0x0a, 0x1a, 0x0a}, "lzop"},
      {{'R', 'a', 'r', '!', 0x1a, 0x07}, "rar"},
      {{0x1f, 0x9d}, "compress (.Z)"},
      {{0x1f, 0xa0}, "compress (.Z, LZH)"},
  };
  for (const Magic &m : kMagics)
    if (starts(m.bytes))
      return m.name;
  // lzma-alone has no magic: a properties byte (lc=3, lp=0, pb=2 for
  // every preset), a dictionary size that is 2^n or 2^n + 2^(n-1), and
  // the image's length or "unknown" (all ones).
  if (bytes >= 13 && head[0] == 0x5d) {
    uint32_t dict = static_cast<uint32_t>(head[1]) |
                    static_cast<uint32_t>(head[2]) << 8 |
                    static_cast<uint32_t>(head[3]) << 16 |
                    static_cast<uint32_t>(head[4]) << 24;
    uint32_t top = dict == 0 ? 0 : 1u << (31 - __builtin_clz(dict));
    bool dictOk = dict >= 4096 && (dict == top || dict == top + top / 2);
    bool unknown =
        std::all_of(head + 5, head + 13, [](uint8_t b) { return b == 0xff; });
    bool sized = head[10] == 0 && head[11] == 0 && head[12] == 0;
    if (dictOk && (unknown || sized))
      return "lzma";
  }
  return nullptr;
}

Expected<ImageFormat> DetectFormat(int fd) {
  uint8_t head[kMagicBytes] = {};
  ssize_t n = preadFully(fd, head, sizeof head, 0);
  if (n < 0)
    return Problem{readFailure(errno)};
  return FormatOfMagic(head, static_cast<size_t>(n));
}

static Expected<uint64_t> fileBytes(int fd) {
  struct stat st;
  if (sys().fstat(fd, &st) != 0)
    return Problem{readFailure(errno)};
  return static_cast<uint64_t>(st.st_size);
}

//===----------------------------------------------------------------------===//
// The compressed input: one fixed buffer, refilled by pread() from an offset
// of its own.
//===----------------------------------------------------------------------===//

namespace {

class Input {
public:
  explicit Input(int fd) : fd_(fd), buffer_(kInputBytes) {}

  const uint8_t *data() const { return buffer_.data() + begin_; }
  size_t available() const { return end_ - begin_; }
  void consume(size_t n) { begin_ += n; }
  /// Bytes of the file handed out so far.
  uint64_t position() const { return offset_ - available(); }
  /// True once every byte of the file was handed out.
  bool exhausted() const { return eof_ && begin_ == end_; }

  /// Hands out every byte left; whether all of them were zeros, and how
  /// many there were.
  Expected<std::pair<bool, uint64_t>> drain() {
    bool zeros = true;
    uint64_t count = 0;
    while (true) {
      if (Expected<Ok> p = ensure(1); !p)
        return p.problem();
      if (available() == 0)
        return std::make_pair(zeros, count);
      zeros = zeros && std::all_of(data(), data() + available(),
                                   [](uint8_t b) { return b == 0; });
      count += available();
      consume(available());
    }
  }

  /// Reads until at least `want` bytes are buffered or the file ends.
  Expected<Ok> ensure(size_t want) {
    if (available() >= want || eof_)
      return Ok{};
    std::memmove(buffer_.data(), data(), available());
    end_ -= begin_;
    begin_ = 0;
    // `want` is a few bytes at most, so there is always room to read into.
    while (end_ < want && !eof_) {
      ssize_t n = preadFully(fd_, buffer_.data() + end_, buffer_.size() - end_,
                             offset_);
      if (n < 0)
        return Problem{readFailure(errno)};
      if (n == 0)
        eof_ = true;
      end_ += static_cast<size_t>(n);
      offset_ += static_cast<uint64_t>(n);
    }
    return Ok{};
  }

private:
  int fd_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t offset_ = 0;
  bool eof_ = false;
};

/// What one call into a decompression library did.
struct Step {
  size_t consumed = 0;
  size_t produced = 0;
  bool streamEnd = false;        // a stream, member or frame ended just now
  const char *corrupt = nullptr; // the library's reason, when it refused
};

/// The loop every format shares: feed input, collect output, find the end
/// of each stream, and tell a cut short file from a corrupt one.
class CompressedReader : public ImageReader {
public:
  CompressedReader(int fd, ImageFormat format, uint64_t length)
      : ImageReader(format, length), input_(fd) {}

protected:
  virtual Step step(const uint8_t *in, size_t inBytes, uint8_t *out,
                    size_t outBytes, bool lastInput) = 0;
  /// Called when a stream ended and more bytes follow: true when they start
  /// another stream (and the decoder is ready for it).
  virtual bool nextStream(const uint8_t *head, size_t bytes) = 0;
  /// Bytes of the next stream's magic to look at after a stream's end.
  virtual size_t magicBytes() const = 0;
  bool failed_ = false; // the library could not be set up

  uint64_t inputPosition() const override { return input_.position(); }

  Expected<size_t> Produce(uint8_t *into, size_t bytes) override {
    if (failed_)
      return Problem{std::string("cannot set up the ") + FormatName(format_) +
                     " decoder"};
    size_t out = 0;
    while (out < bytes && !finished_) {
      if (Expected<Ok> p = input_.ensure(1); !p)
        return p.problem();
      Step s = step(input_.data(), input_.available(), into + out, bytes - out,
                    input_.exhausted() || input_.available() == 0);
      input_.consume(s.consumed);
      out += s.produced;
      decoded_ += s.produced;
      if (s.corrupt)
        return Problem{std::string("corrupt ") + FormatName(format_) +
                       " data after " + count(decoded_) + " image bytes (" +
                       s.corrupt + ")"};
      if (s.streamEnd) {
        if (Expected<Ok> p = input_.ensure(magicBytes()); !p)
          return p.problem();
        if (input_.available() == 0) {
          finished_ = true;
        } else if (!nextStream(input_.data(), input_.available())) {
          // What follows the last stream is judged as the format's own
          // tool judges it: gzip takes zeros (padding from tape and block
          // devices) and refuses anything else, bzip2 ignores anything
          // with a warning; xz and zstd refuse anything but their own
          // padding, which their decoders take themselves.
          Expected<std::pair<bool, uint64_t>> rest = input_.drain();
          if (!rest)
            return rest.problem();
          bool accepted = format_ == ImageFormat::Bzip2 ||
                          (format_ == ImageFormat::Gzip && rest->first);
          if (!accepted)
            return Problem{
                std::string("the file holds other data after its "
                            "last ") +
                FormatName(format_) +
                (format_ == ImageFormat::Gzip ? " member" : " stream")};
          if (format_ == ImageFormat::Bzip2)
            ignoredBytes_ = rest->second;
          finished_ = true;
        }
        continue;
      }
      if (s.consumed == 0 && s.produced == 0 && input_.exhausted())
        return Problem{std::string("the ") + FormatName(format_) +
                       " data is cut short: it ends after " + count(decoded_) +
                       " image bytes"};
    }
    return out;
  }

private:
  Input input_;
  uint64_t decoded_ = 0;
  bool finished_ = false;
};

// Library counters are unsigned int in zlib and libbz2.
static unsigned clampUint(size_t n) {
  return static_cast<unsigned>(std::min<size_t>(n, UINT_MAX));
}

class GzipReader final : public CompressedReader {
public:
  GzipReader(int fd, uint64_t length)
      : CompressedReader(fd, ImageFormat::Gzip, length) {
    // 16 + 15: gzip wrapping only, the largest window.
    failed_ = ::inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK;
  }
  ~GzipReader() override {
    if (!failed_)
      ::inflateEnd(&z_);
  }

private:
  Step step(const uint8_t *in, size_t inBytes, uint8_t *out, size_t outBytes,
            bool) override {
    z_.next_in = const_cast<Bytef *>(in);
    z_.avail_in = clampUint(inBytes);
    z_.next_out = out;
    z_.avail_out = clampUint(outBytes);
    int r = ::inflate(&z_, Z_NO_FLUSH);
    Step s;
    s.consumed = clampUint(inBytes) - z_.avail_in;
    s.produced = clampUint(outBytes) - z_.avail_out;
    s.streamEnd = r == Z_STREAM_END;
    if (r == Z_DATA_ERROR || r == Z_NEED_DICT)
      s.corrupt = z_.msg ? z_.msg : "invalid data";
    else if (r == Z_MEM_ERROR || r == Z_STREAM_ERROR)
      s.corrupt = "the decoder failed";
    return s;
  }
  bool nextStream(const uint8_t *head, size_t bytes) override {
    // A gzip file may hold several members one after the other; the image
    // is all of them. Anything else after a member is not image data.
    if (FormatOfMagic(head, bytes) != ImageFormat::Gzip)
      return false;
    return ::inflateReset(&z_) == Z_OK;
  }
  size_t magicBytes() const override { return 2; }

  z_stream z_{};
};

class Bzip2Reader final : public CompressedReader {
public:
  Bzip2Reader(int fd, uint64_t length)
      : CompressedReader(fd, ImageFormat::Bzip2, length) {
    failed_ = ::BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK;
  }
  ~Bzip2Reader() override {
    if (!failed_)
      ::BZ2_bzDecompressEnd(&bz_);
  }

private:
  Step step(const uint8_t *in, size_t inBytes, uint8_t *out, size_t outBytes,
            bool) override {
    bz_.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(in));
    bz_.avail_in = clampUint(inBytes);
    bz_.next_out = reinterpret_cast<char *>(out);
    bz_.avail_out = clampUint(outBytes);
    int r = ::BZ2_bzDecompress(&bz_);
    Step s;
    s.consumed = clampUint(inBytes) - bz_.avail_in;
    s.produced = clampUint(outBytes) - bz_.avail_out;
    s.streamEnd = r == BZ_STREAM_END;
    if (r == BZ_DATA_ERROR || r == BZ_DATA_ERROR_MAGIC)
      s.corrupt = "invalid data";
    else if (r != BZ_OK && r != BZ_STREAM_END)
      s.corrupt = "the decoder failed";
    return s;
  }
  bool nextStream(const uint8_t *head, size_t bytes) override {
    // Parallel compressors write one bzip2 stream per piece.
    if (FormatOfMagic(head, bytes) != ImageFormat::Bzip2)
      return false;
    ::BZ2_bzDecompressEnd(&bz_);
    bz_ = bz_stream{};
    failed_ = ::BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK;
    return !failed_;
  }
  size_t magicBytes() const override { return 3; }

  bz_stream bz_{};
};

// The threaded decoder keeps several blocks in flight; this caps what it may
// take for that, and it falls back to one thread beyond it rather than fail.
static uint64_t xzThreadingMemory() {
  uint64_t physical = ::lzma_physmem();
  uint64_t quarter = physical ? physical / 4 : (256ull << 20);
  return std::min<uint64_t>(quarter, 256ull << 20);
}

static const char *xzReason(lzma_ret r) {
  switch (r) {
  case LZMA_FORMAT_ERROR:
    return "not in the xz format";
  case LZMA_OPTIONS_ERROR:
    return "unsupported options";
  case LZMA_DATA_ERROR:
    return "invalid data";
  case LZMA_MEM_ERROR:
  case LZMA_MEMLIMIT_ERROR:
    return "not enough memory to decode it";
  default:
    return "the decoder failed";
  }
}

class XzReader final : public CompressedReader {
public:
  XzReader(int fd, uint64_t length)
      : CompressedReader(fd, ImageFormat::Xz, length) {
    lzma_mt mt{};
    // Concatenated streams and stream padding are part of the format; the
    // decoder handles both and sees the end only once told the input ended.
    mt.flags = LZMA_CONCATENATED;
    mt.threads = std::max(1u, std::thread::hardware_concurrency());
    mt.memlimit_threading = xzThreadingMemory();
    mt.memlimit_stop = UINT64_MAX;
    failed_ = ::lzma_stream_decoder_mt(&x_, &mt) != LZMA_OK;
  }
  ~XzReader() override { ::lzma_end(&x_); }

private:
  Step step(const uint8_t *in, size_t inBytes, uint8_t *out, size_t outBytes,
            bool lastInput) override {
    x_.next_in = in;
    x_.avail_in = inBytes;
    x_.next_out = out;
    x_.avail_out = outBytes;
    lzma_ret r = ::lzma_code(&x_, lastInput ? LZMA_FINISH : LZMA_RUN);
    Step s;
    s.consumed = inBytes - x_.avail_in;
    s.produced = outBytes - x_.avail_out;
    s.streamEnd = r == LZMA_STREAM_END;
    // LZMA_BUF_ERROR is "no progress possible": at the input's end that is a
    // file cut short, which the shared loop reports.
    if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR)
      s.corrupt = xzReason(r);
    return s;
  }
  bool nextStream(const uint8_t *, size_t) override { return false; }
  size_t magicBytes() const override { return 1; }

  lzma_stream x_ = LZMA_STREAM_INIT;
};

// The largest zstd window decoded: the decoder holds one window of image
// bytes, so this is also what a zstd image may cost in memory.
constexpr int kZstdWindowLogMax = 31;

class ZstdReader final : public CompressedReader {
public:
  ZstdReader(int fd, uint64_t length)
      : CompressedReader(fd, ImageFormat::Zstd, length),
        z_(::ZSTD_createDStream()) {
    // zstd's default limit (128 MiB) refuses the windows that `--long` and
    // the high levels make; 2 GiB is the largest the format allows on
    // 64-bit systems, as `zstd -d --memory=2GB` reads them.
    failed_ = z_ == nullptr || ::ZSTD_isError(::ZSTD_DCtx_setParameter(
                                   z_, ZSTD_d_windowLogMax, kZstdWindowLogMax));
  }
  ~ZstdReader() override { ::ZSTD_freeDStream(z_); }

private:
  Step step(const uint8_t *in, size_t inBytes, uint8_t *out, size_t outBytes,
            bool) override {
    ZSTD_inBuffer src{in, inBytes, 0};
    ZSTD_outBuffer dst{out, outBytes, 0};
    size_t r = ::ZSTD_decompressStream(z_, &dst, &src);
    Step s;
    s.consumed = src.pos;
    s.produced = dst.pos;
    if (::ZSTD_isError(r))
      s.corrupt = ::ZSTD_getErrorName(r);
    else
      s.streamEnd = r == 0; // a frame is complete and flushed
    return s;
  }
  // The decoder reads the next frame's magic itself and refuses other data.
  bool nextStream(const uint8_t *, size_t) override { return true; }
  size_t magicBytes() const override { return 1; }

  ZSTD_DStream *z_;
};

class PlainReader final : public ImageReader {
public:
  PlainReader(int fd, uint64_t length)
      : ImageReader(ImageFormat::Plain, length), fd_(fd) {}

private:
  Expected<size_t> Produce(uint8_t *into, size_t bytes) override {
    ssize_t n = preadFully(fd_, into, bytes, offset_);
    if (n < 0)
      return Problem{readFailure(errno)};
    offset_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }

  int fd_;
  uint64_t offset_ = 0;
};

} // namespace

//===----------------------------------------------------------------------===//
// Lengths the format states.
//===----------------------------------------------------------------------===//

// The xz index lists every block's uncompressed size; liblzma finds it from
// the file's end, seeking as it needs, and checks the stream headers and
// footers on the way, so a file cut short is found here.
static Expected<uint64_t> xzStatedLength(int fd, uint64_t fileSize) {
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_index *index = nullptr;
  if (::lzma_file_info_decoder(&strm, &index, UINT64_MAX, fileSize) != LZMA_OK)
    return Problem{"cannot set up the xz index reader"};
  std::vector<uint8_t> buffer(kInputBytes);
  uint64_t at = 0;
  lzma_ret r = LZMA_OK;
  while (true) {
    if (strm.avail_in == 0) {
      ssize_t n = preadFully(fd, buffer.data(), buffer.size(), at);
      if (n < 0) {
        int error = errno;
        ::lzma_end(&strm);
        return Problem{readFailure(error)};
      }
      strm.next_in = buffer.data();
      strm.avail_in = static_cast<size_t>(n);
      at += static_cast<uint64_t>(n);
    }
    r = ::lzma_code(&strm, LZMA_RUN);
    if (r == LZMA_SEEK_NEEDED) {
      at = strm.seek_pos;
      strm.avail_in = 0;
      continue;
    }
    if (r != LZMA_OK)
      break;
  }
  ::lzma_end(&strm);
  // The index is found from the file's end, so a file cut short and one
  // whose end is damaged look the same here.
  if (r != LZMA_STREAM_END)
    return Problem{std::string("the xz data is cut short or corrupt: its "
                               "end holds no valid index (") +
                   xzReason(r) + ")"};
  uint64_t length = ::lzma_index_uncompressed_size(index);
  ::lzma_index_end(index, nullptr);
  return length;
}

static uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A zstd frame may state its content size; the length is stated only when
// every frame does. Walking the frames reads each block's 3-byte header and
// nothing of its data, so it costs little and finds a file cut short. An
// empty optional: some frame does not state its size, so the length must be
// counted.
// The longest frame header the format allows.
static constexpr size_t kZstdHeaderMax = 18;

// The window a frame's header asks for; none for a single-segment frame,
// whose window is its content and whose size is checked as the image's.
static std::optional<uint64_t> zstdWindowBytes(const uint8_t *head) {
  if ((head[4] >> 5) & 1)
    return std::nullopt;
  unsigned exponent = head[5] >> 3, mantissa = head[5] & 7;
  uint64_t base = uint64_t{1} << (10 + exponent);
  return base + base / 8 * mantissa;
}

static Expected<std::optional<uint64_t>> zstdStatedLength(int fd,
                                                          uint64_t fileSize) {
  uint64_t at = 0, total = 0;
  auto cut = [&] {
    return Problem{"the zstd data is cut short: a frame ends past the "
                   "file's end"};
  };
  while (at < fileSize) {
    uint8_t head[kZstdHeaderMax] = {};
    ssize_t n = preadFully(fd, head, sizeof head, at);
    if (n < 0)
      return Problem{readFailure(errno)};
    size_t got = static_cast<size_t>(n);
    if (got < 4)
      return cut();
    uint32_t magic = le32(head);
    if ((magic & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START) {
      if (got < 8)
        return cut();
      at += 8 + uint64_t{le32(head + 4)};
      if (at > fileSize)
        return cut();
      continue;
    }
    if (magic != ZSTD_MAGICNUMBER)
      return Problem{"corrupt zstd data (not a zstd frame at byte " +
                     count(at) + ")"};
    unsigned long long size = ::ZSTD_getFrameContentSize(head, got);
    if (size == ZSTD_CONTENTSIZE_ERROR)
      return got < kZstdHeaderMax
                 ? Problem{cut()}
                 : Problem{"corrupt zstd data (a frame header at byte " +
                           count(at) + " is invalid)"};
    // The decoder refuses a frame whose window is larger than it allows,
    // however short its data; a stated length must not let such a file
    // pass until the first write.
    if (std::optional<uint64_t> window = zstdWindowBytes(head);
        window && *window > (uint64_t{1} << kZstdWindowLogMax))
      return Problem{"the zstd frame at byte " + count(at) + " needs a " +
                     count(*window >> 20) +
                     " MiB window; at most 2048 MiB (--long=31) is decoded"};
    if (size == ZSTD_CONTENTSIZE_UNKNOWN)
      return std::optional<uint64_t>();
    total += size;
    // Frame header: magic, descriptor, window, dictionary id, content size.
    uint8_t descriptor = head[4];
    unsigned sizeFlag = descriptor >> 6;
    bool singleSegment = (descriptor >> 5) & 1;
    bool checksum = (descriptor >> 2) & 1;
    static const unsigned kDictIdBytes[4] = {0, 1, 2, 4};
    static const unsigned kSizeBytes[4] = {0, 2, 4, 8};
    uint64_t headerBytes =
        5 + (singleSegment ? 0 : 1) + kDictIdBytes[descriptor & 3] +
        (sizeFlag == 0 && singleSegment ? 1 : kSizeBytes[sizeFlag]);
    at += headerBytes;
    for (bool last = false; !last;) {
      uint8_t block[3];
      n = preadFully(fd, block, sizeof block, at);
      if (n < 0)
        return Problem{readFailure(errno)};
      if (n < 3)
        return cut();
      uint32_t word = block[0] | block[1] << 8 | block[2] << 16;
      last = word & 1;
      unsigned type = (word >> 1) & 3;
      uint32_t blockSize = word >> 3;
      if (type == 3)
        return Problem{"corrupt zstd data (a block at byte " + count(at) +
                       " has the reserved type)"};
      at += 3 + (type == 1 ? 1 : blockSize); // type 1 repeats one byte
    }
    if (checksum)
      at += 4;
    if (at > fileSize)
      return cut();
  }
  return std::optional<uint64_t>(total);
}

//===----------------------------------------------------------------------===//
// The reader.
//===----------------------------------------------------------------------===//

ImageReader::~ImageReader() = default;

Expected<std::unique_ptr<ImageReader>>
ImageReader::Open(int fd, ImageFormat format, uint64_t length) {
  std::unique_ptr<ImageReader> reader;
  switch (format) {
  case ImageFormat::Plain:
    reader = std::make_unique<PlainReader>(fd, length);
    break;
  case ImageFormat::Gzip:
    reader = std::make_unique<GzipReader>(fd, length);
    break;
  case ImageFormat::Xz:
    reader = std::make_unique<XzReader>(fd, length);
    break;
  case ImageFormat::Bzip2:
    reader = std::make_unique<Bzip2Reader>(fd, length);
    break;
  case ImageFormat::Zstd:
    reader = std::make_unique<ZstdReader>(fd, length);
    break;
  }
  return reader;
}

Expected<size_t> ImageReader::Read(uint8_t *into, size_t bytes) {
  size_t want =
      static_cast<size_t>(std::min<uint64_t>(bytes, length_ - delivered_));
  size_t got = 0;
  while (got < want) {
    Expected<size_t> n = Produce(into + got, want - got);
    if (!n)
      return n.problem();
    if (*n == 0)
      break;
    got += *n;
  }
  delivered_ += got;
  if (got < want)
    return Problem{"the image ends after " + count(delivered_) +
                   " bytes, but measured " + count(length_)};
  if (want > 0 && delivered_ == length_) {
    // Decode to the file's end: its last checksums are checked there, and
    // an image that grew since it was measured shows here.
    uint8_t scratch[4096];
    Expected<size_t> more = Produce(scratch, sizeof scratch);
    if (!more)
      return more.problem();
    if (*more > 0)
      return Problem{"the image holds more than the " + count(length_) +
                     " bytes measured"};
  }
  return got;
}

Expected<Ok> ImageReader::SkipTo(uint64_t at) {
  std::vector<uint8_t> scratch(kInputBytes);
  while (delivered_ < at) {
    size_t step = static_cast<size_t>(
        std::min<uint64_t>(scratch.size(), at - delivered_));
    Expected<size_t> n = Read(scratch.data(), step);
    if (!n)
      return n.problem();
    if (*n == 0)
      return Problem{"the image ends before byte " + count(at)};
  }
  return Ok{};
}

Expected<ImageLength> MeasureImage(int fd, ImageFormat format, uint64_t limit,
                                   const PassTicker &tick) {
  Expected<uint64_t> fileSize = fileBytes(fd);
  if (!fileSize)
    return fileSize.problem();
  if (format == ImageFormat::Plain)
    return ImageLength{*fileSize, false, *fileSize > limit};
  if (format == ImageFormat::Xz) {
    Expected<uint64_t> stated = xzStatedLength(fd, *fileSize);
    if (!stated)
      return stated.problem();
    return ImageLength{*stated, false, *stated > limit};
  }
  if (format == ImageFormat::Zstd) {
    Expected<std::optional<uint64_t>> stated = zstdStatedLength(fd, *fileSize);
    if (!stated)
      return stated.problem();
    if (stated->has_value())
      return ImageLength{**stated, false, **stated > limit};
  }
  // Counting: decompress everything once, into a buffer that is reused.
  Expected<std::unique_ptr<ImageReader>> reader =
      ImageReader::Open(fd, format, UINT64_MAX);
  if (!reader)
    return reader.problem();
  std::vector<uint8_t> scratch(4u << 20);
  uint64_t total = 0;
  while (true) {
    Expected<size_t> n = (*reader)->Produce(scratch.data(), scratch.size());
    if (!n)
      return n.problem();
    if (*n == 0)
      break;
    total += *n;
    if (tick)
      tick((*reader)->inputPosition(), *fileSize);
    if (total > limit)
      return ImageLength{total, true, true};
  }
  if (tick)
    tick(*fileSize, *fileSize);
  return ImageLength{total, true, false, (*reader)->ignoredBytes()};
}

} // namespace tavorin
