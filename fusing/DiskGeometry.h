//===- DiskGeometry.h - The area the disk-geometry request answers into ---===//
//
// Both the capacity query and the card check ask a disk for its geometry;
// only the disk size is read from the answer. One area for both, so the two
// requests hand the system the same 40 bytes in both builds.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_DISKGEOMETRY_H
#define TAVORIN_FUSING_DISKGEOMETRY_H

#include "platform/WinTypes.h"

namespace fusing {

constexpr DWORD kGeometryAreaBytes = 40;

union DiskGeometryArea {
  DISK_GEOMETRY_EX geometry;
  BYTE area[kGeometryAreaBytes];
};

static_assert(sizeof(DISK_GEOMETRY_EX) <= kGeometryAreaBytes,
              "the geometry fits its 40-byte area");
static_assert(sizeof(DiskGeometryArea) == kGeometryAreaBytes,
              "the request is given exactly 40 bytes");

} // namespace fusing

#endif // TAVORIN_FUSING_DISKGEOMETRY_H
