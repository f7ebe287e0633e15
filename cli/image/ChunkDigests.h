//===- ChunkDigests.h - What was written, remembered chunk by chunk ------===//
//
// Verifying a compressed image must not decompress it a second time, so the
// image is hashed while it is written: one SHA-256 per fixed-size chunk and
// one of the whole. Reading the card back yields the same list; the first
// chunk whose digests differ holds the first bad sector, and only that
// chunk's source is read again to name it.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_CHUNKDIGESTS_H
#define TAVORIN_CLI_CHUNKDIGESTS_H

#include "support/Expected.h"
#include "image/ImageSource.h"
#include "layout/CardLayout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavorin {

using Sha256 = std::array<uint8_t, 32>;

/// Lower-case hexadecimal, as sha256sum prints it.
std::string HexOf(const Sha256 &digest);

/// SHA-256 over data given in pieces.
class Sha256Stream {
public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream &) = delete;
  Sha256Stream &operator=(const Sha256Stream &) = delete;
  Sha256Stream(Sha256Stream &&) noexcept;
  Sha256Stream &operator=(Sha256Stream &&) noexcept;

  void Update(const uint8_t *data, size_t bytes);
  /// The digest of everything given; the stream starts over afterwards.
  Sha256 Finish();

  /// Bytes hashed by every stream of the process so far: hashing is the
  /// costliest step after decompressing, so tests and benchmarks hold it
  /// to what a run uses.
  static uint64_t BytesHashed();

private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A digest per chunk is 32 bytes per 4 MiB: 32 KiB for the largest image.
constexpr uint64_t kDigestChunkBytes = 4u << 20;

/// The digests of one image's bytes, in order, whatever the sizes of the
/// pieces they arrive in.
class ChunkDigests {
public:
  /// `chunkBytes` must be a whole number of sectors, so that a chunk's
  /// first byte starts a sector on the card. Each kind of digest costs a
  /// pass of SHA-256 over every byte, so only those asked for are taken:
  /// `chunks` for comparing, `whole` for reporting.
  explicit ChunkDigests(uint64_t chunkBytes = kDigestChunkBytes,
                        bool chunks = true, bool whole = true);

  void Update(const uint8_t *data, size_t bytes);
  /// Closes the last, partial chunk; call once after the last Update.
  void Finish();

  uint64_t chunkBytes() const { return chunkBytes_; }
  uint64_t bytes() const { return bytes_; }
  const std::vector<Sha256> &chunks() const { return chunks_; }
  /// SHA-256 of all the bytes; valid after Finish, when asked for.
  const Sha256 &whole() const { return whole_; }
  bool hasWhole() const { return wantWhole_; }
  bool hasChunks() const { return wantChunks_; }

private:
  uint64_t chunkBytes_;
  bool wantChunks_, wantWhole_;
  uint64_t bytes_ = 0;
  uint64_t inChunk_ = 0;
  Sha256Stream chunk_, all_;
  std::vector<Sha256> chunks_;
  Sha256 whole_{};
};

/// The first chunk whose digest differs, counting a chunk only one side
/// has as different; none when both lists are equal.
std::optional<size_t> FirstDifferingChunk(const ChunkDigests &written,
                                          const ChunkDigests &readBack);

using layout::FirstDifferingByte;

/// Reads chunk `index` (of `chunkBytes`) of the image again from its start,
/// decompressing what lies before it, into `into` (chunkBytes long);
/// returns how many image bytes the chunk holds.
Expected<size_t> ReadImageChunk(int fd, ImageFormat format, uint64_t length,
                                uint64_t chunkBytes, size_t index,
                                uint8_t *into);

/// The card sector that holds the first byte where chunk `index` of the
/// image differs from `cardChunk` (the same chunk as read back from the
/// card); the image's data starts at `firstSector`. An error when the
/// chunk's source cannot be read again, or when it now equals the card.
Expected<uint64_t> FirstBadSector(int fd, ImageFormat format, uint64_t length,
                                  uint64_t chunkBytes, size_t index,
                                  const uint8_t *cardChunk,
                                  uint64_t firstSector);

} // namespace tavorin

#endif // TAVORIN_CLI_CHUNKDIGESTS_H
