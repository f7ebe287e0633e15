//===- CMenu.h - A menu, as much as the system menu needs -----------------===//

#ifndef TAVORIN_PLATFORM_CMENU_H
#define TAVORIN_PLATFORM_CMENU_H

#include "platform/WinTypes.h"

class CMenu {
public:
  explicit CMenu(HMENU menu = nullptr) : m_hMenu(menu) {}
  /// Appends an entry at the end: MF_SEPARATOR, or MF_STRING with its text.
  BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCWSTR text = nullptr);
  HMENU m_hMenu;
};

#endif // TAVORIN_PLATFORM_CMENU_H
