// A headless screen filled with a pattern and a toolkit on it, for the tui
// tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/headless_screen.h"
#include "tui/ui.h"

namespace tui_testing {

using platform::Cell;

class TuiTest {
 public:
  explicit TuiTest(bool monochrome = false)
      : screen(monochrome), ui(screen, monochrome ? tui::kMonochromePalette : tui::kColourPalette) {
    // Every cell differs from its neighbours, so that a cell restored in the
    // wrong place shows.
    for (int r = 1; r <= platform::kScreenRows; ++r) {
      for (int c = 1; c <= platform::kScreenColumns; ++c) {
        screen.PutCell(r, c, Cell{std::uint8_t('A' + (r * 7 + c) % 26), std::uint8_t(r % 16)});
      }
    }
  }

  std::vector<Cell> Cells() const {
    std::vector<Cell> cells;
    for (int r = 1; r <= platform::kScreenRows; ++r) {
      for (int c = 1; c <= platform::kScreenColumns; ++c) cells.push_back(screen.CellAt(r, c));
    }
    return cells;
  }

  // The attribute of each cell of (row, column .. column+length-1).
  std::vector<std::uint8_t> Attributes(const platform::HeadlessScreen::Frame& frame, int row,
                                       int column, int length) const {
    std::vector<std::uint8_t> attributes;
    for (int c = column; c < column + length; ++c) attributes.push_back(frame.CellAt(row, c).attribute);
    return attributes;
  }

  platform::HeadlessScreen screen;
  tui::Ui ui;
};

}  // namespace tui_testing
