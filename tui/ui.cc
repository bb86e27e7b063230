/*
 * Keeps a stack of framed windows over one screen. Opening a window stores the cursor and
 * attribute of the current one, copies the cells it will cover, draws the frame and narrows the
 * text window to the interior; closing puts the cells back and selects the predecessor. Ui::open
 * owns the records, while ui.current and the previous pointers only refer to them, so a TextWindow
 * pointer is dead once its window is closed.
 */
#include "tui/ui.h"

#include <algorithm>
#include <new>

namespace tui {
namespace {

// The frame is drawn within rows 1 to 24; row 25 is the editor's status line.
constexpr int kFrameBottomRow = platform::kScreenRows - 1;

// A window that reaches row 25, such as top 20 with height 5, is drawn without its lower border.
void FrameCell(Ui& ui, int row, int column, std::uint8_t c, std::uint8_t attribute) {
  if (row > kFrameBottomRow) return;
  ui.screen.PutCell(row, column, platform::Cell{c, attribute});
}

}  // namespace

bool IsMonochrome(const Ui& ui) { return ui.screen.IsMonochrome(); }

int ReadKey(Ui& ui) { return ui.screen.ReadKey(); }

TextWindow* OpenWindow(Ui& ui, int top, int left, int height, int width, std::uint8_t attribute,
                       std::string_view title) {
  // With height 2 the interior is the single row top + 1; a smaller height would put its bottom
  // edge above its top one.
  if (height < 2 || width < 2) return nullptr;
  platform::Screen& screen = ui.screen;
  TextWindow* window = nullptr;
  try {
    auto record = std::make_unique<TextWindow>();
    // Reserves every cell up front, 5 x 11 = 55 for height 4 and width 10, so that saving them
    // later cannot run out of memory halfway. A failure here leaves ui.open and ui.current
    // unchanged.
    record->savedCells.reserve(std::size_t(height + 1) * std::size_t(width + 1));
    ui.open.push_back(std::move(record));
    window = ui.open.back().get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  window->top = top;
  window->left = left;
  window->height = height;
  window->width = width;
  window->attribute = attribute;
  window->previous = ui.current;
  ui.current = window;
  // Read before the text window changes below; SelectWindow puts these values back when the new
  // window closes.
  if (window->previous != nullptr) {
    window->previous->cursorColumn = screen.CursorColumn();
    window->previous->cursorRow = screen.CursorRow();
    window->previous->attribute = screen.Attribute();
  }

  screen.SetWindow({1, 1, kFrameBottomRow, platform::kScreenColumns});
  // The cells are copied before the frame is drawn, or closing would restore the frame itself.
  for (int r = top; r <= top + height; ++r) {
    for (int c = left; c <= left + width; ++c) window->savedCells.push_back(screen.CellAt(r, c));
  }
  screen.SetAttribute(attribute);

  const int bottom = top + height;
  const int right = left + width;
  FrameCell(ui, top, left, 0xDA, attribute);
  FrameCell(ui, top, right, 0xBF, attribute);
  FrameCell(ui, bottom, left, 0xC0, attribute);
  FrameCell(ui, bottom, right, 0xD9, attribute);
  for (int c = left + 1; c < right; ++c) {
    FrameCell(ui, top, c, 0xC4, attribute);
    FrameCell(ui, bottom, c, 0xC4, attribute);
  }
  for (int r = top + 1; r < bottom; ++r) {
    FrameCell(ui, r, left, 0xB3, attribute);
    FrameCell(ui, r, right, 0xB3, attribute);
  }
  // A title longer than the top line is cut at the corner, so that nothing is
  // drawn outside the cells the window saved.
  const std::size_t room = std::size_t(width - 1);
  const std::string_view shown = title.substr(0, std::min(title.size(), room));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    FrameCell(ui, top, left + 1 + int(i), std::uint8_t(shown[i]), attribute);
  }

  screen.SetWindow({top + 1, left + 1, bottom - 1, right - 1});
  screen.ClearWindow();
  return window;
}

void CloseWindow(Ui& ui, TextWindow* window, std::uint8_t attribute) {
  // Only addresses are compared, so null or a window already closed is not dereferenced and ends
  // in the return below.
  const auto owned = std::find_if(ui.open.begin(), ui.open.end(),
                                  [window](const auto& w) { return w.get() == window; });
  if (window == nullptr || owned == ui.open.end()) return;
  platform::Screen& screen = ui.screen;
  std::size_t i = 0;
  // Walks the cells in the same order as the copy in OpenWindow, which keeps i in step with them.
  for (int r = window->top; r <= window->top + window->height; ++r) {
    for (int c = window->left; c <= window->left + window->width; ++c) {
      screen.PutCell(r, c, window->savedCells[i++]);
    }
  }
  if (window->previous != nullptr) {
    SelectWindow(ui, window->previous);
  } else {
    screen.SetAttribute(attribute);
    screen.SetWindow({});
  }
  ui.current = window->previous;
  // A window opened on top of this one and still open now sits on its
  // predecessor, so that no window points at a freed record.
  for (const auto& w : ui.open) {
    if (w->previous == window) w->previous = window->previous;
  }
  // Destroys the record, so it must follow the last use of window. Nothing above adds or removes
  // elements of ui.open, so owned is still valid.
  ui.open.erase(owned);
}

void SelectWindow(Ui& ui, TextWindow* window) {
  if (window == nullptr) return;
  platform::Screen& screen = ui.screen;
  screen.SetWindow({window->top + 1, window->left + 1, window->top + window->height - 1,
                    window->left + window->width - 1});
  screen.MoveCursor(window->cursorColumn, window->cursorRow);
  screen.SetAttribute(window->attribute);
}

void SetCursorShape(Ui& ui, int kind) {
  const bool mono = IsMonochrome(ui);
  switch (kind) {
    case kCursorHidden:
      ui.screen.SetCursorShape({0x20, 0x00});
      break;
    case kCursorNormal:
      ui.screen.SetCursorShape(mono ? platform::CursorShape{11, 12} : platform::CursorShape{6, 7});
      break;
    case kCursorHalfBlock:
      ui.screen.SetCursorShape(mono ? platform::CursorShape{6, 12} : platform::CursorShape{3, 7});
      break;
    // An unknown kind leaves the cursor shape alone.
    default:
      break;
  }
}

platform::CursorShape GetCursorShape(const Ui& ui) { return ui.screen.GetCursorShape(); }

void RestoreCursorShape(Ui& ui, platform::CursorShape shape) { ui.screen.SetCursorShape(shape); }

void PutHotLabel(Ui& ui, std::string_view text, int column, int row, std::uint8_t normal,
                 std::uint8_t hot) {
  platform::Screen& screen = ui.screen;
  const std::uint8_t before = screen.Attribute();
  screen.MoveCursor(column, row);
  screen.SetAttribute(normal);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@') {
      // A trailing '@' prints nothing; in "@@" the second one is printed in hot.
      if (++i == text.size()) break;
      screen.SetAttribute(hot);
      screen.PutChar(std::uint8_t(text[i]));
      screen.SetAttribute(normal);
    } else {
      screen.PutChar(std::uint8_t(text[i]));
    }
  }
  screen.SetAttribute(before);
}

}  // namespace tui
