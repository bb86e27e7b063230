// The screens of the first three menu entries: General information,
// Archivers and the AKA list with its Edit AKA form. Each edits the tables
// in place and returns the key that ended it; the menu opens the previous
// screen for PgUp and the next one for PgDn.
#pragma once

#include "editor/tables.h"
#include "tui/ui.h"

namespace editor {

int EditGeneral(Editor& editor, tui::Ui& ui);
int EditArchivers(Editor& editor, tui::Ui& ui);
int AkaList(Editor& editor, tui::Ui& ui);

}  // namespace editor
