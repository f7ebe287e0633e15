//===- FileDialog.cpp - The open-file picker, played by a test ------------===//
//
// Native only; the twin of win32/FileDialog.cpp. The test's picker sees the
// dialog's settings and chooses a path or cancels; without one the picker
// is cancelled, as an operator closing it would.
//
//===----------------------------------------------------------------------===//

#include "platform/CFileDialog.h"

namespace platform {
namespace headless {

static FilePicker &picker() {
  static FilePicker current;
  return current;
}

void SetFilePicker(FilePicker chooser) { picker() = std::move(chooser); }

} // namespace headless
} // namespace platform

INT_PTR CFileDialog::DoModal() {
  const platform::headless::FilePicker &choose = platform::headless::picker();
  CString chosen;
  if (!choose || !choose(*this, chosen))
    return IDCANCEL;
  m_pathName = chosen;
  return IDOK;
}
