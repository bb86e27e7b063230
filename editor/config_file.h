// Reading MARLOCK.CFG into the editor's tables and writing the edited tables
// to MARLOCK.NEW, both in the current directory. MARLOCK.CFG is never
// written. Fatal conditions throw tui::FatalError carrying the exact text to
// print (with its line break); main prints it after giving back the screen
// and ends with exit code 1.
#pragma once

#include <string_view>

#include "editor/tables.h"
#include "tui/ui.h"

namespace editor {

inline constexpr std::string_view kConfigFileName = "MARLOCK.CFG";
inline constexpr std::string_view kNewConfigFileName = "MARLOCK.NEW";

enum class ReadStatus {
  kRead,                 // MARLOCK.CFG was read
  kEmptyConfiguration,   // it could not be opened and the sysop chose "Yes"
};

// Prints "  Reading configuration..." into the current window (the start-up
// notice) and fills the tables; areaCount is set afterwards. Call once,
// after InitEditorConfiguration. When MARLOCK.CFG cannot be opened, asks
// whether to continue; "No" or ESC throws the abnormal exit "Cannot open cfg
// file". Throws for a line over 1024 characters and for a bad NODE line.
ReadStatus ReadEditorConfiguration(Editor& editor, tui::Ui& ui);

// The same reading without the question and the notice, from any text:
// used by ReadEditorConfiguration and by tests. Throws as above.
void ParseEditorConfiguration(Editor& editor, std::string_view text);

// Writes MARLOCK.NEW, checking directories and message bases on the way
// (message boxes) and showing progress on the status line (row 25). The
// tables are changed in place (paths and file names lower-cased and cut to
// their column). Throws "Cannot open output file!" when the file cannot be
// created.
void WriteEditorConfiguration(Editor& editor, tui::Ui& ui);

// The bytes of MARLOCK.NEW for the tables, without checks or screen output.
// Changes the tables in place as the writer does.
std::string FormatEditorConfiguration(Editor& editor);

}  // namespace editor
