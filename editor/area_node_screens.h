// The screens of the last two menu entries: the Areas list with its Edit
// AREA form (F2 offers PCBoard's conferences), and the Node declarations
// list with its Edit Node form (F2 on the AKA field offers the AKAs) and the
// area selection that links areas to a node. Both lists return the key that
// ended them, for the menu's PgUp/PgDn chaining.
#pragma once

#include "editor/tables.h"
#include "tui/ui.h"

namespace editor {

// Compacts and sorts the area table when it ends.
int AreaList(Editor& editor, tui::Ui& ui);
int NodeList(Editor& editor, tui::Ui& ui);

// The area selection of one node: marks its linked areas among the used
// slots and, after ESC, makes the marked ones its area list.
void SelectNodeAreas(Editor& editor, tui::Ui& ui, EditorNode& node);

}  // namespace editor
