// The pick lists: PCBoard's conferences from CNAMES.@@@ for the Edit AREA
// form, and the AKAs in use for the Edit Node form.
#pragma once

#include <string_view>

#include "editor/tables.h"
#include "tui/ui.h"

namespace editor {

// Reads the conference list into editor.conferences. Call once at start-up,
// before the screen is drawn. Throws tui::FatalError with the abnormal exit
// "Cannot open CNAMES.@@@" when the file cannot be opened.
void ReadConferenceList(Editor& editor, std::string_view path);

// The Edit AREA field from which F2 came.
enum class PickField { kName, kFile, kPath };

// The conference pick list; ENTER copies the chosen conference into slot
// (Name: echoTag, basePath and msgsName; File: msgsName; Path: basePath).
void PickConference(Editor& editor, tui::Ui& ui, PickField field, EditorArea& slot);

// The AKA pick list; current is the node's useAkaText. Returns the AKA slot
// chosen, or -1 (ESC, or no AKA in use).
int PickAka(Editor& editor, tui::Ui& ui, std::string_view current);

}  // namespace editor
