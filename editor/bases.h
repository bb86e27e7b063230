// Checks made while MARLOCK.NEW is written: missing directories are created
// on request with all their missing parents, missing PCBoard message bases as
// empty bases (a header record and an empty index). "Stop checking" switches
// a kind of check off for the rest of the writing.
#pragma once

#include <cstddef>
#include <string_view>

#include "editor/tables.h"
#include "tui/ui.h"

namespace editor {

inline constexpr std::size_t kBaseHeaderSize = 128;
inline constexpr std::size_t kBaseIndexSize = 16384;

// Fills the header and index images; sets baseCreationEnabled.
void PrepareBaseImages(Editor& editor, tui::Ui& ui);

// value: a directory exactly as written to MARLOCK.NEW (trimmed).
void CheckDirectory(Editor& editor, tui::Ui& ui, std::string_view value);

// path: the area's basePath as written (lower case, cut to its column);
// msgsName: its message file name (lower case, first word, maybe empty).
void CheckMessageBase(Editor& editor, tui::Ui& ui, std::string_view path,
                      std::string_view msgsName);

// Creates the directory and every missing parent; true when it exists
// afterwards.
bool MakeDirectoryPath(std::string_view path);

}  // namespace editor
