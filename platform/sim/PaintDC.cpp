//===- PaintDC.cpp - The device context of one WM_PAINT, headless ---------===//
//
// Native only; the twin of win32/PaintDC.cpp. Nothing is drawn: every icon
// drawn is recorded with its place, and the system metrics a test needs can
// be set.
//
//===----------------------------------------------------------------------===//

#include "platform/CPaintDC.h"

#include <map>

namespace platform {
namespace headless {

std::vector<DrawnIcon> &DrawnIcons() {
  static std::vector<DrawnIcon> icons;
  return icons;
}

static std::map<int, int> &metrics() {
  static std::map<int, int> values = {{SM_CXICON, 32}, {SM_CYICON, 32}};
  return values;
}

void SetSystemMetric(int index, int value) { metrics()[index] = value; }

} // namespace headless
} // namespace platform

int GetSystemMetrics(int index) {
  auto &values = platform::headless::metrics();
  auto it = values.find(index);
  return it != values.end() ? it->second : 0;
}

CPaintDC::CPaintDC(CWnd *window) : window_(window) {
  // A distinct token per window, so a test can tell whose context drew.
  m_hDC = reinterpret_cast<HDC>(window_->GetSafeHwnd());
}

CPaintDC::~CPaintDC() = default;

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
  platform::headless::DrawnIcons().push_back({m_hDC, x, y, icon});
  return TRUE;
}
