//===- DiskStore.cpp - The bytes behind a simulated disk ------------------===//
//
// Standard C++ and C stdio only: the Windows test variant backs its card
// with a FileStore over a card image.
//
//===----------------------------------------------------------------------===//

#include "platform/cardsim/DiskStore.h"

#include <cstring>

namespace sim {

SectorBytes PatternSector(Fill fill, uint64_t sector) {
  SectorBytes s{};
  if (fill == Fill::Zero)
    return s;
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<uint8_t>(sector >> (8 * (i % 8)));
  return s;
}

bool MemoryStore::WriteSectors(uint64_t first, const uint8_t *data,
                               uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    std::memcpy(written_[first + i].data(), data + i * kSector, kSector);
  return true;
}

bool MemoryStore::ReadSectors(uint64_t first, uint8_t *data, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    auto it = written_.find(first + i);
    SectorBytes s =
        it != written_.end() ? it->second : PatternSector(fill_, first + i);
    std::memcpy(data + i * kSector, s.data(), kSector);
  }
  return true;
}

// Offsets beyond 2 GiB need the 64-bit seek of each C library.
static bool seekTo(std::FILE *file, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

FileStore::FileStore(const std::string &path) {
  file_ = std::fopen(path.c_str(), "r+b");
  if (file_ == nullptr)
    file_ = std::fopen(path.c_str(), "w+b");
}

FileStore::~FileStore() {
  if (file_ != nullptr)
    std::fclose(file_);
}

bool FileStore::WriteSectors(uint64_t first, const uint8_t *data,
                             uint64_t count) {
  if (!seekTo(file_, first * kSector))
    return false;
  size_t bytes = static_cast<size_t>(count * kSector);
  // Flushed at once, so a test (or host tool) reading the image while the
  // simulation still holds it sees every sector written so far.
  return std::fwrite(data, 1, bytes, file_) == bytes && std::fflush(file_) == 0;
}

bool FileStore::ReadSectors(uint64_t first, uint8_t *data, uint64_t count) {
  if (!seekTo(file_, first * kSector))
    return false;
  size_t bytes = static_cast<size_t>(count * kSector);
  size_t got = std::fread(data, 1, bytes, file_);
  // Past the end of a short image the card reads as zeros.
  std::memset(data + got, 0, bytes - got);
  return true;
}

bool FileStore::Flush() { return std::fflush(file_) == 0; }

} // namespace sim
