//===- DiskStore.h - The bytes behind a simulated disk --------------------===//
//
// Two backings, one interface. Memory keeps only the sectors written, over a
// pattern for the rest, so a card of real size (gigabytes) costs nothing and
// a test can list exactly which sectors a run changed. A file backs a disk
// with a card image on the host (sparse where the host allows), for the
// Windows test variant and for byte-exact checks with host tools.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CARDSIM_DISKSTORE_H
#define TAVORIN_PLATFORM_CARDSIM_DISKSTORE_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

constexpr uint64_t kSector = 512;
using SectorBytes = std::array<uint8_t, kSector>;

/// What an unwritten sector of a memory disk holds. SectorNumber fills each
/// sector with its own number (64-bit, least significant byte first, 64
/// times), so a sector written to the wrong place shows at once.
enum class Fill { Zero, SectorNumber };

SectorBytes PatternSector(Fill fill, uint64_t sector);

class DiskStore {
public:
  virtual ~DiskStore() = default;
  /// Whole sectors only; the caller checks bounds and alignment.
  virtual bool WriteSectors(uint64_t first, const uint8_t *data,
                            uint64_t count) = 0;
  virtual bool ReadSectors(uint64_t first, uint8_t *data, uint64_t count) = 0;
  virtual bool Flush() = 0;
};

class MemoryStore : public DiskStore {
public:
  explicit MemoryStore(Fill fill) : fill_(fill) {}
  bool WriteSectors(uint64_t first, const uint8_t *data,
                    uint64_t count) override;
  bool ReadSectors(uint64_t first, uint8_t *data, uint64_t count) override;
  bool Flush() override { return true; }

  Fill GetFill() const { return fill_; }
  /// The sectors written so far with what they hold now, in order.
  const std::map<uint64_t, SectorBytes> &Written() const { return written_; }

private:
  Fill fill_;
  std::map<uint64_t, SectorBytes> written_;
};

class FileStore : public DiskStore {
public:
  /// Opens (or creates) `path` for update; check IsOpen().
  explicit FileStore(const std::string &path);
  ~FileStore() override;
  bool IsOpen() const { return file_ != nullptr; }
  bool WriteSectors(uint64_t first, const uint8_t *data,
                    uint64_t count) override;
  bool ReadSectors(uint64_t first, uint8_t *data, uint64_t count) override;
  bool Flush() override;

private:
  std::FILE *file_ = nullptr;
};

} // namespace sim

#endif // TAVORIN_PLATFORM_CARDSIM_DISKSTORE_H
