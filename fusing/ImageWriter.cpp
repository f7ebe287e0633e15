//===- ImageWriter.cpp - One image file onto the card, behind its size tag ===//
//
// FuseImage copies the open image file to the card: the whole file is read
// into one heap block first (2 MiB at a time), then the size tag goes out,
// then the data in a single WriteSectors request. VerifyImage then reads
// both back from the card and compares them with that same block, which the
// run releases when the slot ends. The card layout (where the image goes,
// what the tag holds) comes from CardLayout.h, shared with the command line.
//
//===----------------------------------------------------------------------===//

#include "fusing/CardFuser.h"

#include "fusing/FusingMessages.h"
#include "layout/CardLayout.h"

#include <cstring>

namespace {

/// The image file is read 2 MiB at a time, as the card is written.
constexpr UINT kReadPiece = 2u << 20;

} // namespace

namespace fusing {

bool CardFuser::FuseImage() {
  ULONGLONG fileLength = m_imageFile.GetLength();
  // The tag holds 32 bits and the layout counts whole sectors in 32 bits;
  // a longer file would be written cut, behind a tag that lies about it.
  if (fileLength > layout::kMaxImageBytes) {
    report_.Box(TooLargeMessage(m_imageFile.GetFilePath()), L"ERROR");
    return false;
  }
  auto length = static_cast<DWORD>(fileLength);
  DWORD allowance =
      fileLength % layout::kSectorBytes != 0 ? layout::kSectorBytes : 0;

  // At least one byte, so that an empty file reaches the read (and its
  // message) rather than a failed allocation of nothing. A block an earlier
  // image left behind is of no further use.
  size_t blockBytes = static_cast<size_t>(length) + allowance;
  if (!m_writeBuffer.Allocate(blockBytes)) {
    report_.Box(L"Can not allocate write buffer", L"ERROR");
    return false;
  }
  BYTE *block = m_writeBuffer.data();

  // In pieces, with the window told between them: a large image on a slow
  // stick takes seconds to read. A short read is a failed read: writing the
  // full length would put whatever the block held onto the card.
  DWORD at = 0;
  do {
    UINT want = length - at < kReadPiece ? length - at : kReadPiece;
    UINT read = m_imageFile.Read(block + at, want);
    if (read == 0 || read != want) {
      report_.Box(L"Can not Read the file", L"ERROR");
      return false;
    }
    at += read;
    if (at < length)
      report_.Progress(0);
  } while (at < length);
  // The tail of the last sector has no meaning to the board; zeros keep
  // two fusings of the same image byte-identical.
  std::memset(block + length, 0, blockBytes - length);

  layout::SizeTag tag = layout::MakeSizeTag(length);
  if (!WriteSectors(layout::SizeTagSector(m_startSector), 1, tag.data())) {
    report_.Box(L"Can not Write image file to SD card", L"ERROR");
    return false;
  }
  auto sectors = static_cast<int>(layout::SectorsFor(length));
  if (!WriteSectors(static_cast<DWORD>(m_startSector), sectors, block)) {
    report_.Box(L"Can not Write image file to SD card", L"ERROR");
    return false;
  }
  return true;
}

bool CardFuser::VerifyImage(DWORD length) {
  layout::SizeTag tag = layout::MakeSizeTag(length);
  DWORD bad = 0;
  ReadBack result = ReadBackSectors(layout::SizeTagSector(m_startSector), 1,
                                    tag.data(), &bad);
  if (result == ReadBack::Same)
    result = ReadBackSectors(static_cast<DWORD>(m_startSector),
                             static_cast<int>(layout::SectorsFor(length)),
                             m_writeBuffer.data(), &bad);
  switch (result) {
  case ReadBack::Same:
    return true;
  case ReadBack::Differs:
    report_.Box(ReadBackDiffersMessage(m_imagePath, bad), L"ERROR");
    return false;
  case ReadBack::Failed:
    break;
  }
  report_.Box(ReadBackFailedMessage(m_imagePath), L"ERROR");
  return false;
}

} // namespace fusing
