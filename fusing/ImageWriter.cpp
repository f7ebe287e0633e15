//===- ImageWriter.cpp - One image file onto the card, behind its size tag ===//
//
// FuseImage copies the open image file to the card: the whole file is read
// into one heap block first (2 MiB at a time), then the size tag goes out,
// then the data in a single WriteSectors request. VerifyImage then reads
// both back from the card and compares them with that same block. The card
// layout (where the image goes, what the tag holds) comes from
// CardLayout.h, shared with the command line.
//
//===----------------------------------------------------------------------===//

#include "ui/TavorinDlg.h"

#include "layout/CardLayout.h"
#include "fusing/FusingMessages.h"

#include <cstdlib>
#include <cstring>

namespace {

/// The image file is read 2 MiB at a time, as the card is written.
constexpr UINT kReadPiece = 2u << 20;

/// Releases the image block on every way out, also when the file layer
/// throws from the read; the run catches that, and nothing may leak then.
class WriteBufferGuard {
public:
  explicit WriteBufferGuard(BYTE *&buffer) : buffer_(buffer) {}
  ~WriteBufferGuard() {
    if (keep_)
      return;
    std::free(buffer_);
    buffer_ = nullptr;
  }
  WriteBufferGuard(const WriteBufferGuard &) = delete;
  WriteBufferGuard &operator=(const WriteBufferGuard &) = delete;

  /// Leaves the block where it is, for the read-back.
  void Keep() { keep_ = true; }

private:
  BYTE *&buffer_;
  bool keep_ = false;
};

} // namespace

bool CTavorinDlg::FuseImage() {
  ULONGLONG fileLength = m_imageFile.GetLength();
  // The tag holds 32 bits and the layout counts whole sectors in 32 bits;
  // a longer file would be written cut, behind a tag that lies about it.
  if (fileLength > layout::kMaxImageBytes) {
    MessageBox(fusing::TooLargeMessage(m_imageFile.GetFilePath()), L"ERROR",
               MB_OK);
    return false;
  }
  auto length = static_cast<DWORD>(fileLength);
  DWORD allowance =
      fileLength % layout::kSectorBytes != 0 ? layout::kSectorBytes : 0;

  // At least one byte, so that an empty file reaches the read (and its
  // message) rather than a failed allocation of nothing.
  size_t blockBytes = static_cast<size_t>(length) + allowance;
  // A block an earlier image left unverified is of no further use.
  std::free(m_writeBuffer);
  m_writeBuffer = static_cast<BYTE *>(std::malloc(blockBytes ? blockBytes : 1));
  if (m_writeBuffer == nullptr) {
    MessageBox(L"Can not allocate write buffer", L"ERROR", MB_OK);
    return false;
  }
  WriteBufferGuard release(m_writeBuffer);

  // In pieces, with the window's messages answered between them: a large
  // image on a slow stick takes seconds to read. A short read is a failed
  // read: writing the full length would put whatever the block held onto
  // the card.
  DWORD at = 0;
  do {
    UINT want = length - at < kReadPiece ? length - at : kReadPiece;
    UINT read = m_imageFile.Read(m_writeBuffer + at, want);
    if (read == 0 || read != want) {
      MessageBox(L"Can not Read the file", L"ERROR", MB_OK);
      return false;
    }
    at += read;
    if (at < length)
      ReportProgress(0);
  } while (at < length);
  // The tail of the last sector has no meaning to the board; zeros keep
  // two fusings of the same image byte-identical.
  std::memset(m_writeBuffer + length, 0, blockBytes - length);

  layout::SizeTag tag = layout::MakeSizeTag(length);
  if (!WriteSectors(layout::SizeTagSector(m_startSector), 1, tag.data())) {
    MessageBox(L"Can not Write image file to SD card", L"ERROR", MB_OK);
    return false;
  }
  auto sectors = static_cast<int>(layout::SectorsFor(length));
  if (!WriteSectors(static_cast<DWORD>(m_startSector), sectors,
                    m_writeBuffer)) {
    MessageBox(L"Can not Write image file to SD card", L"ERROR", MB_OK);
    return false;
  }
  release.Keep();
  return true;
}

bool CTavorinDlg::VerifyImage(DWORD length) {
  WriteBufferGuard release(m_writeBuffer);
  layout::SizeTag tag = layout::MakeSizeTag(length);
  DWORD bad = 0;
  fusing::ReadBack result = ReadBackSectors(
      layout::SizeTagSector(m_startSector), 1, tag.data(), &bad);
  if (result == fusing::ReadBack::Same)
    result = ReadBackSectors(static_cast<DWORD>(m_startSector),
                             static_cast<int>(layout::SectorsFor(length)),
                             m_writeBuffer, &bad);
  switch (result) {
  case fusing::ReadBack::Same:
    return true;
  case fusing::ReadBack::Differs:
    MessageBox(fusing::ReadBackDiffersMessage(m_imagePath, bad), L"ERROR",
               MB_OK);
    return false;
  case fusing::ReadBack::Failed:
    break;
  }
  MessageBox(fusing::ReadBackFailedMessage(m_imagePath), L"ERROR", MB_OK);
  return false;
}
