/*
 * Feeds scripted keys to the caller and, at each request, first records the cells and cursor for
 * later inspection.
 */
#include "platform/headless_screen.h"

namespace platform {

Cell HeadlessScreen::Frame::CellAt(int row, int column) const {
  if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) return Cell{};
  // Rows and columns count from 1, the vector from 0: row 2, column 1 is index kScreenColumns.
  return cells[std::size_t((row - 1) * kScreenColumns + (column - 1))];
}

std::string HeadlessScreen::Frame::Text(int row, int column, int length) const {
  std::string text;
  for (int c = column; c < column + length && c <= kScreenColumns; ++c) {
    text += char(CellAt(row, c).character);
  }
  return text;
}

void HeadlessScreen::QueueKeys(std::initializer_list<int> keys) {
  keys_.insert(keys_.end(), keys.begin(), keys.end());
}

void HeadlessScreen::QueueText(std::string_view text) {
  // Without the cast, characters above 127 would give negative keys where char is signed.
  for (char c : text) keys_.push_back(static_cast<unsigned char>(c));
}

int HeadlessScreen::ReadKey() {
  Frame frame;
  frame.cells.reserve(kScreenRows * kScreenColumns);
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) frame.cells.push_back(CellAt(r, c));
  }
  frame.cursorRow = ScreenCursorRow();
  frame.cursorColumn = ScreenCursorColumn();
  frame.shape = GetCursorShape();
  frames_.push_back(std::move(frame));
  // The frame is stored by now, so the last screen is kept even when the script has run out.
  if (keys_.empty()) throw KeyScriptExhausted();
  const int key = keys_.front();
  keys_.pop_front();
  return key;
}

}  // namespace platform
