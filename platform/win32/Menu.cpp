//===- Menu.cpp - CMenu over a real menu ----------------------------------===//
//
// Implementation here must contain only Win32 specific code.
//
//===----------------------------------------------------------------------===//

#include "platform/CMenu.h"

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, LPCWSTR text) {
  return ::AppendMenuW(m_hMenu, flags, id, text);
}
