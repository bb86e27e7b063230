// The editor's text screen: 25 rows of 80 cells, each a code page 437
// character and a PC attribute byte, with the clipping text window and the
// cursor rules of a PC console. The toolkit writes only to this buffer; a
// back end (TerminalScreen, HeadlessScreen) shows it and supplies the keys as
// PC key codes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;

struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = 0x07;    // low nibble foreground, high nibble background
  bool operator==(const Cell&) const = default;
};

// The PC cursor as start and end scan lines; bit 5 of start hides it.
struct CursorShape {
  std::uint8_t start = 6;
  std::uint8_t end = 7;
  bool Hidden() const { return (start & 0x20) != 0; }
  bool operator==(const CursorShape&) const = default;
};

// A rectangle of the screen, rows and columns from 1, bounds included.
struct ScreenRect {
  int top = 1;
  int left = 1;
  int bottom = kScreenRows;
  int right = kScreenColumns;
  bool operator==(const ScreenRect&) const = default;
};

// Key codes as the PC keyboard gives them: the character code for ordinary
// keys, the scan code times 256 for extended keys.
namespace key {
inline constexpr int kBackspace = 8;
inline constexpr int kTab = 9;
inline constexpr int kEnter = 13;
inline constexpr int kCtrlU = 21;
inline constexpr int kCtrlY = 25;
inline constexpr int kEscape = 27;
inline constexpr int kSpace = 32;
inline constexpr int kShiftTab = 0x0F00;
inline constexpr int kF1 = 0x3B00;
inline constexpr int kF2 = 0x3C00;
inline constexpr int kF10 = 0x4400;
inline constexpr int kF11 = 0x8500;
inline constexpr int kF12 = 0x8600;
inline constexpr int kHome = 0x4700;
inline constexpr int kUp = 0x4800;
inline constexpr int kPgUp = 0x4900;
inline constexpr int kLeft = 0x4B00;
inline constexpr int kRight = 0x4D00;
inline constexpr int kEnd = 0x4F00;
inline constexpr int kDown = 0x5000;
inline constexpr int kPgDn = 0x5100;
inline constexpr int kIns = 0x5200;
inline constexpr int kDel = 0x5300;
inline constexpr int kCtrlLeft = 0x7300;
inline constexpr int kCtrlRight = 0x7400;
inline constexpr int kCtrlEnd = 0x7500;
inline constexpr int kCtrlPgDn = 0x7600;
inline constexpr int kCtrlHome = 0x7700;
inline constexpr int kCtrlPgUp = 0x8400;
inline constexpr int kCtrlUp = 0x8D00;
inline constexpr int kCtrlDown = 0x9100;

// F1..F12 for n = 1..12; 0 for any other n.
int FunctionKey(int n);
// Alt with a letter (either case): the letter key's scan code times 256;
// 0 for anything but a letter.
int AltLetter(char letter);
}  // namespace key

// Code page 437 and Unicode. The control codes map to their display glyphs
// (0x01 is U+263A); 0x00 maps to U+0020. UnicodeToCp437 gives -1 for a
// character the code page lacks.
char32_t Cp437ToUnicode(std::uint8_t c);
int UnicodeToCp437(char32_t u);

class Screen {
 public:
  Screen();
  virtual ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Cells by screen row and column from 1. Outside the screen a read gives
  // a blank and a write does nothing.
  Cell CellAt(int row, int column) const;
  void PutCell(int row, int column, Cell cell);

  // The text window, clamped to the screen; the cursor goes to its (1, 1).
  void SetWindow(ScreenRect window);
  ScreenRect Window() const { return window_; }
  void SetAttribute(std::uint8_t attribute) { attribute_ = attribute; }
  std::uint8_t Attribute() const { return attribute_; }

  // The cursor, in window coordinates from (1, 1), columns first. A position
  // outside the window is ignored.
  void MoveCursor(int column, int row);
  int CursorColumn() const { return cursor_column_ - window_.left + 1; }
  int CursorRow() const { return cursor_row_ - window_.top + 1; }
  // The cursor on the screen.
  int ScreenCursorRow() const { return cursor_row_; }
  int ScreenCursorColumn() const { return cursor_column_; }

  // Writes at the cursor in the current attribute. CR, LF, BS and BEL act
  // as on the PC console; at the right edge the cursor continues at the left
  // edge of the same row, so a full-width line never scrolls.
  void PutChar(std::uint8_t c);
  void Print(std::string_view text);
  // Blanks the window in the current attribute; cursor to (1, 1).
  void ClearWindow();

  void SetCursorShape(CursorShape shape) { shape_ = shape; }
  CursorShape GetCursorShape() const { return shape_; }

  // The characters from (row, column), at most to the end of the row; for
  // tests and diagnostics.
  std::string Text(int row, int column, int length) const;

  // Back end. ReadKey shows the buffer and waits for one key.
  virtual int ReadKey() = 0;
  virtual bool IsMonochrome() const = 0;
  // Makes what is in the buffer visible.
  virtual void Refresh() = 0;

 protected:
  virtual void Bell() = 0;

 private:
  void ScrollWindowUp();

  std::array<Cell, kScreenRows * kScreenColumns> cells_;
  ScreenRect window_;
  std::uint8_t attribute_ = 0x07;
  int cursor_row_ = 1;       // on the screen
  int cursor_column_ = 1;
  CursorShape shape_;
};

}  // namespace platform
