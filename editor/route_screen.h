// The screen of the last menu entry: the netmail routes, the ROUTE lines in
// the order marlock tries them, with an Edit ROUTE form. ENTER edits the
// current route (on the blank slot after the last one, a new route), Ins
// puts a new route before the current one, Del deletes it. A route marlock
// would refuse is refused on the screen with the reason. Returns the key
// that ended it, for the menu's PgUp/PgDn chaining.
#pragma once

#include "editor/tables.h"
#include "tui/ui.h"

namespace editor {

int RouteList(Editor& editor, tui::Ui& ui);

}  // namespace editor
