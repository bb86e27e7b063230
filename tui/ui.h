// The toolkit's state and its window layer: framed windows that save what
// lies under them and stack on each other, cursor shapes, hot-letter labels
// and keys. All of it works on the Ui object that the program passes in;
// the screen behind it is a terminal or, in tests, a headless screen.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/screen.h"
#include "tui/keys.h"
#include "tui/palette.h"

namespace tui {

// A fatal condition: the program gives the screen back, prints what() on
// standard output and ends with exit code 1.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TextWindow {
  int top = 1;                 // screen row and column of the frame's corner
  int left = 1;
  int height = 0;              // the frame covers rows top..top+height
  int width = 0;               // and columns left..left+width
  std::uint8_t attribute = 0x07;
  int cursorColumn = 1;        // saved while another window is current
  int cursorRow = 1;
  bool active = false;
  std::vector<platform::Cell> savedCells;   // (height+1) x (width+1), row by row
  TextWindow* previous = nullptr;
};

struct Ui {
  Ui(platform::Screen& screen, const Palette& palette) : screen(screen), palette(palette) {}
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  platform::Screen& screen;
  Palette palette;
  TextWindow* current = nullptr;                   // top of the window stack
  std::vector<std::unique_ptr<TextWindow>> open;   // the open windows, owned
};

// True for a display without colours.
bool IsMonochrome(const Ui& ui);

int ReadKey(Ui& ui);

// Opens a framed window over rows top..top+height and columns
// left..left+width and makes its interior the text window. Null when memory
// is short, or when the window has no interior (height or width below 2).
// An empty title means none.
TextWindow* OpenWindow(Ui& ui, int top, int left, int height, int width,
                       std::uint8_t attribute, std::string_view title = {});
// attribute is used only when no window remains open.
void CloseWindow(Ui& ui, TextWindow* window, std::uint8_t attribute);
// Makes the window's interior the text window without changing the stack.
void SelectWindow(Ui& ui, TextWindow* window);

inline constexpr int kCursorHidden = 0;
inline constexpr int kCursorNormal = 1;
inline constexpr int kCursorHalfBlock = 2;
void SetCursorShape(Ui& ui, int kind);
platform::CursorShape GetCursorShape(const Ui& ui);
void RestoreCursorShape(Ui& ui, platform::CursorShape shape);

// Prints text at (column, row) of the current window in normal; an '@' is
// not printed and the character after it is printed in hot.
void PutHotLabel(Ui& ui, std::string_view text, int column, int row, std::uint8_t normal,
                 std::uint8_t hot);

}  // namespace tui
