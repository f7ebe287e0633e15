//===- CWnd.cpp - Message-map dispatch, the same in both builds -----------===//

#include "platform/CWnd.h"

const MessageMap *CCmdTarget::GetThisMessageMap() {
  static const MessageMapEntry entries[] = {{0, 0, 0, nullptr}};
  static const MessageMap map = {nullptr, entries};
  return &map;
}

static bool matches(const MessageMapEntry &entry, UINT message, WPARAM wParam) {
  if (entry.message != message)
    return false;
  if (message != WM_COMMAND)
    return true;
  // Commands are told apart by control and notification; a menu command or
  // accelerator carries code 0 or 1 and is taken by an ON_COMMAND entry.
  UINT id = LOWORD(wParam);
  UINT code = HIWORD(wParam);
  return entry.id == id &&
         (entry.code == code || (entry.code == 0 && code <= 1));
}

bool CCmdTarget::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam,
                          LRESULT *result) {
  for (const MessageMap *map = GetMessageMap(); map != nullptr;
       map = map->base != nullptr ? map->base() : nullptr) {
    for (const MessageMapEntry *e = map->entries; e->handler != nullptr; ++e) {
      if (!matches(*e, message, wParam))
        continue;
      LRESULT r = e->handler(*this, wParam, lParam);
      if (result != nullptr)
        *result = r;
      return true;
    }
  }
  return false;
}

const MessageMap *CWnd::GetThisMessageMap() {
  static const MessageMapEntry entries[] = {{0, 0, 0, nullptr}};
  static const MessageMap map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result))
    result = DefWindowProc(message, wParam, lParam);
  return result;
}
