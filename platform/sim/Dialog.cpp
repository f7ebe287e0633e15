//===- Dialog.cpp - CDialog on the headless window system -----------------===//
//
// Native only; the twin of win32/Dialog.cpp. A dialog is made from its
// template (res/HeadlessTemplates.cpp), initialised as the dialog manager
// would (OnInitDialog after the controls exist), and then played by the
// test's operator instead of a message loop.
//
//===----------------------------------------------------------------------===//

#include "platform/CDialog.h"
#include "platform/CMenu.h"
#include "platform/sim/DialogTemplate.h"
#include "platform/sim/Headless.h"
#include "platform/sim/WindowSystem.h"

#include <algorithm>
#include <map>

namespace {

std::map<UINT, std::function<void(CDialog &)>> gPlayers;

// The dialogs open now, innermost last: a dialog made without a parent is
// owned by the innermost one, as the framework hands it the active window.
std::vector<CDialog *> gOpen;

} // namespace

struct DialogAccess {
  static bool Create(CDialog &d) {
    const sim::DialogTemplate *t = sim::FindDialogTemplate(d.m_templateId);
    if (t == nullptr)
      return false;
    HWND owner = d.m_pParentWnd != nullptr ? d.m_pParentWnd->m_hWnd
                 : !gOpen.empty()          ? gOpen.back()->m_hWnd
                                           : nullptr;
    d.Attach(sim::CreateDialogWindow(*t, owner));
    sim::FromHandle(d.m_hWnd)->object = &d;
    d.endResult_ = IDCANCEL;
    gOpen.push_back(&d);
    d.OnInitDialog();
    return true;
  }

  static void Destroy(CDialog &d) {
    gOpen.erase(std::remove(gOpen.begin(), gOpen.end(), &d), gOpen.end());
    sim::DestroyWindow(d.Detach());
  }

  static bool Ended(const CDialog &d) {
    sim::WindowState *w = sim::FromHandle(d.m_hWnd);
    return w == nullptr || w->ended;
  }
};

CDialog::CDialog(UINT templateId, CWnd *parent)
    : m_templateId(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() {
  if (sim::FromHandle(m_hWnd) != nullptr)
    DialogAccess::Destroy(*this);
}

INT_PTR CDialog::DoModal() {
  if (!DialogAccess::Create(*this))
    return -1;
  sim::WindowState *w = sim::FromHandle(m_hWnd);
  bool ownerWasEnabled = sim::SetWindowEnabled(w->owner, false);
  auto player = gPlayers.find(m_templateId);
  if (player != gPlayers.end() && !DialogAccess::Ended(*this))
    player->second(*this);
  sim::Pump();
  // Whatever the operator left open ends as Escape would end it.
  int result = DialogAccess::Ended(*this) ? endResult_ : IDCANCEL;
  HWND owner = w->owner;
  DialogAccess::Destroy(*this);
  sim::SetWindowEnabled(owner, ownerWasEnabled);
  return result;
}

void CDialog::EndDialog(int result) {
  endResult_ = result;
  if (sim::WindowState *w = sim::FromHandle(m_hWnd))
    w->ended = true;
}

void CDialog::ExecuteDlgInit() {
  const sim::DialogTemplate *t = sim::FindDialogTemplate(m_templateId);
  if (t == nullptr)
    return;
  for (const sim::DialogInitEntry &entry : t->init) {
    CWnd *control = GetDlgItem(entry.control);
    if (control == nullptr)
      continue;
    // The resource holds 8-bit texts; the control takes wide ones.
    std::wstring text(entry.text,
                      entry.text + std::char_traits<char>::length(entry.text));
    control->SendMessage(CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(text.c_str()));
  }
}

namespace sim {

HeadlessDialog::HeadlessDialog(CDialog &dialog) : dialog_(dialog) {
  DialogAccess::Create(dialog_);
}

HeadlessDialog::~HeadlessDialog() {
  if (FromHandle(dialog_.m_hWnd) != nullptr)
    DialogAccess::Destroy(dialog_);
}

std::wstring HeadlessDialog::Text(int id) const {
  WindowState *w = FromHandle(FindChild(dialog_.m_hWnd, id));
  return w != nullptr ? w->text : std::wstring();
}

void HeadlessDialog::SetText(int id, const std::wstring &text) {
  Send(FindChild(dialog_.m_hWnd, id), WM_SETTEXT, 0,
       reinterpret_cast<LPARAM>(text.c_str()));
}

void HeadlessDialog::Click(int id) {
  HWND button = FindChild(dialog_.m_hWnd, id);
  WindowState *b = FromHandle(button);
  if (b != nullptr && b->enabled && State().enabled)
    SetFocus(button);
  Send(button, kBmClick, 0, 0);
  Pump();
}

void HeadlessDialog::SendCommand(int id) {
  Send(dialog_.m_hWnd, WM_COMMAND,
       MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
  Pump();
}

void HeadlessDialog::Focus(int id) { SetFocus(FindChild(dialog_.m_hWnd, id)); }

int HeadlessDialog::Focused() const { return dialog_.GetFocusedControl(); }

std::vector<std::wstring> HeadlessDialog::ComboItems(int id) const {
  WindowState *w = FromHandle(FindChild(dialog_.m_hWnd, id));
  return w != nullptr ? w->items : std::vector<std::wstring>();
}

const WindowState &HeadlessDialog::State() const {
  return *FromHandle(dialog_.m_hWnd);
}

void OnModal(UINT templateId, std::function<void(CDialog &)> play) {
  gPlayers[templateId] = std::move(play);
}

void ClearModalPlayers() { gPlayers.clear(); }

} // namespace sim
