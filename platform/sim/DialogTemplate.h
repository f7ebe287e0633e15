//===- DialogTemplate.h - Dialog templates for the headless dialogs ------===//
//
// Native only. The Windows build reads its templates from the resources;
// the headless dialogs need the same controls, in the same order, with the
// same dialog-initialisation data, so the data exchange and the handlers
// meet real controls. res/HeadlessTemplates.cpp holds them.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_SIM_DIALOGTEMPLATE_H
#define TAVORIN_PLATFORM_SIM_DIALOGTEMPLATE_H

#include "platform/WinTypes.h"

#include <vector>

namespace sim {

enum class ControlKind {
  Dialog,
  Edit,
  ComboBox,
  Button,
  DefButton,
  Static,
  GroupBox,
  Icon,
};

struct ControlTemplate {
  int id; // -1 for statics and group boxes
  ControlKind kind;
  const wchar_t *text;
  bool sorted = false; // combo boxes with CBS_SORT
};

/// One entry of the dialog-initialisation data: an add-string request.
struct DialogInitEntry {
  int control;
  const char *text; // 8-bit, as the resource stores it
};

struct DialogTemplate {
  UINT id;
  const wchar_t *caption;
  int width, height; // dialog units
  bool systemMenu;
  std::vector<ControlTemplate> controls; // template order, the tab order
  std::vector<DialogInitEntry> init;
};

/// The template with this resource number, or null.
const DialogTemplate *FindDialogTemplate(UINT id);

/// The string-table entry with this number, or null.
const wchar_t *FindString(UINT id);

} // namespace sim

#endif // TAVORIN_PLATFORM_SIM_DIALOGTEMPLATE_H
