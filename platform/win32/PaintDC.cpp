//===- PaintDC.cpp - The device context of one WM_PAINT -------------------===//
//
// Implementation here must contain only Win32 specific code.
//
//===----------------------------------------------------------------------===//

#include "platform/CPaintDC.h"

CPaintDC::CPaintDC(CWnd *window) : window_(window), paint_{} {
  m_hDC = ::BeginPaint(window_->GetSafeHwnd(), &paint_);
}

CPaintDC::~CPaintDC() { ::EndPaint(window_->GetSafeHwnd(), &paint_); }

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
  return ::DrawIcon(m_hDC, x, y, icon);
}
