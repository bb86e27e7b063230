// Helpers for the tests of the editor's data side: a headless screen with a
// toolkit and an editor state on it, configuration texts built from lines,
// and searches in the frames the screen recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "editor/tables.h"
#include "platform/headless_screen.h"
#include "tui/palette.h"
#include "tui/ui.h"

namespace editor_testing {

struct EditorRig {
  platform::HeadlessScreen screen;
  tui::Ui ui{screen, tui::kColourPalette};
  editor::Editor editor;

  // True when some row of the screen as it stood at any key read holds text.
  bool EverShown(std::string_view text) const {
    for (const auto& frame : screen.Frames()) {
      for (int row = 1; row <= platform::kScreenRows; ++row) {
        if (frame.Text(row, 1, platform::kScreenColumns).find(text) != std::string::npos) return true;
      }
    }
    return false;
  }
  // How many key reads saw text on the screen.
  int FramesShowing(std::string_view text) const {
    int n = 0;
    for (const auto& frame : screen.Frames()) {
      for (int row = 1; row <= platform::kScreenRows; ++row) {
        if (frame.Text(row, 1, platform::kScreenColumns).find(text) != std::string::npos) {
          ++n;
          break;
        }
      }
    }
    return n;
  }
};

// Lines joined with LF, each ended by one.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Pads or keeps text to width, for comparing whole fields.
inline std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace editor_testing
