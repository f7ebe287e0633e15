//===- Menu.cpp - CMenu over the headless window system -------------------===//
//
// Native only; the twin of win32/Menu.cpp.
//
//===----------------------------------------------------------------------===//

#include "platform/CMenu.h"
#include "platform/sim/WindowSystem.h"

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, LPCWSTR text) {
  std::vector<sim::MenuItem> *items = sim::MenuItems(m_hMenu);
  if (items == nullptr)
    return FALSE;
  items->push_back({flags, id, text != nullptr ? text : L""});
  return TRUE;
}
