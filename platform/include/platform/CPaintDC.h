//===- CPaintDC.h - Painting a window between BeginPaint and EndPaint ----===//
//
// The device context of one WM_PAINT. The headless build keeps a log of what
// was drawn, so a test can see where an icon went.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CPAINTDC_H
#define TAVORIN_PLATFORM_CPAINTDC_H

#include "platform/CWnd.h"
#include "platform/WinTypes.h"

#include <vector>

class CPaintDC {
public:
  explicit CPaintDC(CWnd *window);
  ~CPaintDC();
  CPaintDC(const CPaintDC &) = delete;
  CPaintDC &operator=(const CPaintDC &) = delete;

  BOOL DrawIcon(int x, int y, HICON icon);
  HDC GetSafeHdc() const { return m_hDC; }

  HDC m_hDC = nullptr;

private:
  CWnd *window_;
#ifdef _WIN32
  PAINTSTRUCT paint_;
#endif
};

#ifndef _WIN32
/// The headless system's metrics: SM_CXICON and SM_CYICON are 32 unless a
/// test sets them.
int GetSystemMetrics(int index);

namespace platform {
namespace headless {
struct DrawnIcon {
  HDC dc;
  int x, y;
  HICON icon;
};
/// Icons drawn since the last Reset, in order.
std::vector<DrawnIcon> &DrawnIcons();
void SetSystemMetric(int index, int value);
} // namespace headless
} // namespace platform
#endif

#endif // TAVORIN_PLATFORM_CPAINTDC_H
