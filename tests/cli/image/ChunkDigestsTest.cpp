// Digests kept while writing: the same list whatever the piece sizes, the
// first differing chunk found, and the first bad sector named from a
// decompression started again.

#include "image/ChunkDigests.h"
#include "support/Fd.h"
#include "Fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace tavorin;

namespace {

// The chunk size used by every case here: 65536 bytes.
constexpr uint64_t kChunk = 64 * 1024;

// Feeds data in pieces of `piece` bytes, the last one shorter. Finish closes a final partial
// chunk.
ChunkDigests digestsOf(const std::vector<uint8_t> &data, size_t piece) {
  ChunkDigests d(kChunk);
  for (size_t at = 0; at < data.size(); at += piece)
    d.Update(data.data() + at, std::min(piece, data.size() - at));
  d.Finish();
  return d;
}

TEST(Sha256Stream, KnownDigests) {
  Sha256Stream sha;
  EXPECT_EQ(HexOf(sha.Finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Finish leaves the stream empty again, so "abc" fed in two pieces after it digests alone.
  sha.Update(abc, 1);
  sha.Update(abc + 1, 2);
  EXPECT_EQ(HexOf(sha.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ChunkDigests, TheSameListWhateverThePieces) {
  // 5 whole chunks plus 777 bytes give 6 digests, the last covering just those 777 bytes.
  std::vector<uint8_t> data = fixtures::ImageBytes('B', 5 * kChunk + 777);
  ChunkDigests byChunk = digestsOf(data, kChunk);
  ASSERT_EQ(byChunk.chunks().size(), 6u);
  EXPECT_EQ(byChunk.bytes(), data.size());
  // Each chunk's digest is the SHA-256 of exactly that chunk.
  Sha256Stream sha;
  sha.Update(data.data() + 5 * kChunk, 777);
  EXPECT_EQ(byChunk.chunks()[5], sha.Finish());
  sha.Update(data.data(), data.size());
  EXPECT_EQ(byChunk.whole(), sha.Finish());

  // These piece sizes cross chunk boundaries in different places, yet the lists must be equal.
  for (size_t piece : {size_t{1000}, size_t{kChunk - 1}, size_t{3 * kChunk}}) {
    ChunkDigests other = digestsOf(data, piece);
    EXPECT_EQ(other.chunks(), byChunk.chunks()) << piece;
    EXPECT_EQ(other.whole(), byChunk.whole()) << piece;
  }
}

TEST(ChunkDigests, FirstDifferingChunk) {
  std::vector<uint8_t> data = fixtures::ImageBytes('B', 4 * kChunk + 10);
  ChunkDigests written = digestsOf(data, 4096);
  EXPECT_FALSE(FirstDifferingChunk(written, digestsOf(data, 8192)));

  std::vector<uint8_t> flipped = data;
  flipped[2 * kChunk + 5] ^= 1;
  flipped[3 * kChunk] ^= 1;
  // Both chunk 2 and chunk 3 differ; only the first, 2, is reported.
  EXPECT_EQ(FirstDifferingChunk(written, digestsOf(flipped, 4096)), 2u);

  std::vector<uint8_t> lastByte = data;
  lastByte.back() ^= 0x80;
  EXPECT_EQ(FirstDifferingChunk(written, digestsOf(lastByte, 4096)), 4u);

  // The data without its last 10 bytes has no fifth chunk. The missing chunk 4 counts as
  // differing.
  std::vector<uint8_t> shorter(data.begin(), data.begin() + 4 * kChunk);
  EXPECT_EQ(FirstDifferingChunk(written, digestsOf(shorter, 4096)), 4u);
}

TEST(ChunkDigests, FirstDifferingByte) {
  std::vector<uint8_t> a = fixtures::ImageBytes('C', 20000);
  std::vector<uint8_t> b = a;
  EXPECT_FALSE(FirstDifferingByte(a.data(), b.data(), a.size()));
  b[19999] ^= 1;
  b[12345] ^= 1;
  EXPECT_EQ(FirstDifferingByte(a.data(), b.data(), a.size()), 12345u);
  // The limit is exclusive, so byte 12345 itself is not compared.
  EXPECT_FALSE(FirstDifferingByte(a.data(), b.data(), 12345));
}

TEST(ChunkDigests, FirstBadSectorFromTheCompressedSourceReadAgain) {
  fixtures::TempDir dir;
  std::vector<uint8_t> image = fixtures::ImageBytes('K', 7 * kChunk + 300);
  fixtures::WriteFile(dir / "img", image);
  // gzip -n leaves the name and time out of the header, and -k keeps img beside img.gz. The
  // command needs gzip on the PATH.
  ASSERT_EQ(std::system(("gzip -nk '" + (dir / "img") + "'").c_str()), 0);
  UniqueFd fd(::open((dir / "img.gz").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  struct Case {
    size_t chunk;
    size_t byte; // within the chunk
  };
  // Byte 511 and byte 512 of chunk 3 fall in adjacent sectors. Chunk 3 starts at byte 196608, so
  // they give 1000000+384 and 1000000+385. Chunk 7 holds only 300 bytes.
  const Case cases[] = {{0, 0}, {3, 511}, {3, 512}, {7, 299}};
  const uint64_t first = 1000000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chunk * kChunk + c.byte);
    size_t start = c.chunk * kChunk;
    size_t bytes = std::min<size_t>(kChunk, image.size() - start);
    std::vector<uint8_t> card(image.begin() + start,
                              image.begin() + start + bytes);
    card[c.byte] ^= 0x10;
    Expected<uint64_t> sector =
        FirstBadSector(fd.get(), ImageFormat::Gzip, image.size(), kChunk,
                       c.chunk, card.data(), first);
    ASSERT_TRUE(sector) << sector.error();
    EXPECT_EQ(*sector, first + (start + c.byte) / 512);
  }

  std::vector<uint8_t> same(image.begin(), image.begin() + kChunk);
  // An equal chunk yields no sector. The error says the two reads disagreed with the earlier
  // digests.
  Expected<uint64_t> none = FirstBadSector(
      fd.get(), ImageFormat::Gzip, image.size(), kChunk, 0, same.data(), first);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "chunk 0 of the image, read again, equals the "
                          "card's: the image or the card read differently "
                          "the second time");
}

} // namespace
