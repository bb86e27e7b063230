// marlset's start-up and main loop: the command line, the screen with its
// title and status line, the start-up notice, the main menu of six
// screens with PgUp/PgDn chaining, and the leaving question that decides
// whether MARLOCK.NEW is written.
#pragma once

#include <string>
#include <vector>

#include "editor/tables.h"
#include "platform/screen.h"
#include "tui/palette.h"
#include "tui/ui.h"

namespace editor {

// The answer of the leaving question.
inline constexpr int kAnswerYes = 1;
inline constexpr int kAnswerNo = 2;

// The arguments after the program name: the path of CNAMES.@@@ and, in any
// case and anywhere after it, /m. Sets conferencePath and monochrome; the
// abnormal exit with the usage text when there is no argument.
void ReadArguments(Editor& editor, const std::vector<std::string>& args);

// The editor's background: the title row, the shaded rows and the status
// line "Press F1 for help".
void DrawEditorScreen(platform::Screen& screen);

// The monochrome set for /m or a display without colours, else the colours.
const tui::Palette& ChoosePalette(bool monochrome, const platform::Screen& screen);

// Everything after the screen is drawn: the notice window, reading
// MARLOCK.CFG, the main menu, writing MARLOCK.NEW after "Yes", and the
// screen cleared. Returns the answer of the leaving question.
int RunEditorSession(Editor& editor, tui::Ui& ui);

// The menu loop; returns kAnswerYes or kAnswerNo, having written
// MARLOCK.NEW for Yes.
int MainMenu(Editor& editor, tui::Ui& ui);

// The program: arguments, conference list, terminal, session. Fatal
// conditions are printed on standard output after the terminal is given
// back. Returns the exit status.
int EditorMain(const std::vector<std::string>& args);

}  // namespace editor
