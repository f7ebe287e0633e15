//===- ChunkDigests.cpp - What was written, remembered chunk by chunk ----===//

#include "image/ChunkDigests.h"

#include "layout/CardLayout.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <openssl/evp.h>

namespace tavorin {

// Each byte becomes two lowercase digits, high nibble first; 0xa5 gives "a5".
std::string HexOf(const Sha256 &digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// libcrypto picks the processor's SHA instructions at run time, which keeps
// hashing far ahead of any card.
struct Sha256Stream::State {
  // The context lives and dies with the State; its use goes through the unique_ptr state_.
  EVP_MD_CTX *ctx = ::EVP_MD_CTX_new();
  ~State() { ::EVP_MD_CTX_free(ctx); }
};

// The digest is started at construction, so Update may be called at once.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  ::EVP_DigestInit_ex(state_->ctx, ::EVP_sha256(), nullptr);
}

// Defaulted here, where State is a complete type, as unique_ptr's deleter needs it.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream &&) noexcept = default;
Sha256Stream &Sha256Stream::operator=(Sha256Stream &&) noexcept = default;

// Shared by every stream in the process. Relaxed order suffices because only the running total is
// read.
static std::atomic<uint64_t> gBytesHashed{0};

void Sha256Stream::Update(const uint8_t *data, size_t bytes) {
  ::EVP_DigestUpdate(state_->ctx, data, bytes);
  gBytesHashed.fetch_add(bytes, std::memory_order_relaxed);
}

// This is a process-wide total. A ChunkDigests that wants both chunks and the whole counts each
// byte twice.
uint64_t Sha256Stream::BytesHashed() {
  return gBytesHashed.load(std::memory_order_relaxed);
}

// Re-initialising after the final step lets the same stream begin a new digest; ChunkDigests
// reuses chunk_ this way for every chunk.
Sha256 Sha256Stream::Finish() {
  Sha256 digest{};
  unsigned size = 0;
  ::EVP_DigestFinal_ex(state_->ctx, digest.data(), &size);
  ::EVP_DigestInit_ex(state_->ctx, ::EVP_sha256(), nullptr);
  return digest;
}

// When chunks are wanted, chunkBytes must be above zero, or take stays 0 and Update never leaves
// its loop.
ChunkDigests::ChunkDigests(uint64_t chunkBytes, bool chunks, bool whole)
    : chunkBytes_(chunkBytes), wantChunks_(chunks), wantWhole_(whole) {}

void ChunkDigests::Update(const uint8_t *data, size_t bytes) {
  if (wantWhole_)
    all_.Update(data, bytes);
  bytes_ += bytes;
  // Input is split at chunk boundaries. For example, with chunkBytes 4096, inChunk_ 3000 and 2000
  // new bytes, 1096 close the chunk and 904 start the next.
  while (wantChunks_ && bytes > 0) {
    size_t take =
        static_cast<size_t>(std::min<uint64_t>(bytes, chunkBytes_ - inChunk_));
    chunk_.Update(data, take);
    data += take;
    bytes -= take;
    inChunk_ += take;
    if (inChunk_ == chunkBytes_) {
      chunks_.push_back(chunk_.Finish());
      inChunk_ = 0;
    }
  }
}

void ChunkDigests::Finish() {
  // Adds the digest of a trailing partial chunk. Without chunks wanted, inChunk_ stays 0 and
  // nothing is added.
  if (inChunk_ > 0)
    chunks_.push_back(chunk_.Finish());
  inChunk_ = 0;
  if (wantWhole_)
    whole_ = all_.Finish();
}

// Gives the first index where the digests differ. If one list is a prefix of the other, it gives
// the index just past the shorter, so 5 against 3 equal chunks gives 3. It gives nullopt only for
// equal lists.
std::optional<size_t> FirstDifferingChunk(const ChunkDigests &written,
                                          const ChunkDigests &readBack) {
  const auto &a = written.chunks();
  const auto &b = readBack.chunks();
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i)
    if (a[i] != b[i])
      return i;
  if (a.size() != b.size())
    return common;
  return std::nullopt;
}

Expected<size_t> ReadImageChunk(int fd, ImageFormat format, uint64_t length,
                                uint64_t chunkBytes, size_t index,
                                uint8_t *into) {
  // For example, length 10000 with chunkBytes 4096: index 2 starts at 8192 and wants 1808 bytes,
  // while index 3 starts at 12288 and is refused.
  uint64_t start = chunkBytes * index;
  if (start >= length)
    return Problem{"the image has no chunk " + std::to_string(index)};
  // A fresh reader is opened and skipped forward on every call.
  Expected<std::unique_ptr<ImageReader>> reader =
      ImageReader::Open(fd, format, length);
  if (!reader)
    return reader.problem();
  if (Expected<Ok> p = (*reader)->SkipTo(start); !p)
    return p.problem();
  size_t want =
      static_cast<size_t>(std::min<uint64_t>(chunkBytes, length - start));
  size_t got = 0;
  while (got < want) {
    Expected<size_t> n = (*reader)->Read(into + got, want - got);
    if (!n)
      return n.problem();
    // A reader returning 0 ends the loop early, so the count returned may be below want.
    if (*n == 0)
      break;
    got += *n;
  }
  return got;
}

Expected<uint64_t> FirstBadSector(int fd, ImageFormat format, uint64_t length,
                                  uint64_t chunkBytes, size_t index,
                                  const uint8_t *cardChunk,
                                  uint64_t firstSector) {
  // Sized to a whole chunk, the most ReadImageChunk can fill.
  std::vector<uint8_t> image(static_cast<size_t>(chunkBytes));
  Expected<size_t> got =
      ReadImageChunk(fd, format, length, chunkBytes, index, image.data());
  if (!got)
    return got.problem();
  std::optional<size_t> at = FirstDifferingByte(image.data(), cardChunk, *got);
  if (!at)
    return Problem{"chunk " + std::to_string(index) +
                   " of the image, read again, equals the card's: the image "
                   "or the card read differently the second time"};
  // Maps the byte offset to a card sector. With 1 MiB chunks, index 2 and a difference at byte
  // 1000, (2097152 + 1000) / 512 = 4097 sectors past firstSector.
  return firstSector + (chunkBytes * index + *at) / layout::kSectorBytes;
}

} // namespace tavorin
