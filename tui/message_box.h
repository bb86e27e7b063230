// A centred message box with buttons, and the help window.
#pragma once

#include <string_view>

#include "tui/ui.h"

namespace tui {

// text and buttons are lists separated by ';'; no buttons means "OK".
// Returns 0 for ESC or an empty text, else the number (from 1) of the
// button chosen with ENTER or its first letter. The screen, the text window,
// the cursor and the attribute are as before when it returns.
int MessageBox(Ui& ui, std::string_view text, std::string_view buttons = {});

// A help window with text printed from its (1, 1), closed by one key.
// Returns 0, or 1 when the window cannot be opened (the editor then ends
// through its abnormal exit "Cannot allocate memory").
int ShowHelp(Ui& ui, int top, int left, int height, int width, std::string_view text);

}  // namespace tui
