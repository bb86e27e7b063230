#include "platform/screen.h"

#include <algorithm>

namespace platform {
namespace {

// The display glyphs of code page 437.
constexpr char16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Scan codes of the letter keys A..Z.
constexpr std::uint8_t kLetterScanCodes[26] = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,
};

bool OnScreen(int row, int column) {
  return row >= 1 && row <= kScreenRows && column >= 1 && column <= kScreenColumns;
}

}  // namespace

namespace key {

int FunctionKey(int n) {
  if (n >= 1 && n <= 10) return (0x3A + n) << 8;
  if (n == 11) return kF11;
  if (n == 12) return kF12;
  return 0;
}

int AltLetter(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return 0;
  return kLetterScanCodes[letter - 'A'] << 8;
}

}  // namespace key

char32_t Cp437ToUnicode(std::uint8_t c) { return kCp437[c]; }

int UnicodeToCp437(char32_t u) {
  if (u >= 0x20 && u < 0x7F) return int(u);
  for (int c = 1; c < 256; ++c) {
    if (kCp437[c] == u) return c;
  }
  return -1;
}

Screen::Screen() = default;
Screen::~Screen() = default;

Cell Screen::CellAt(int row, int column) const {
  if (!OnScreen(row, column)) return Cell{};
  return cells_[(row - 1) * kScreenColumns + (column - 1)];
}

void Screen::PutCell(int row, int column, Cell cell) {
  if (!OnScreen(row, column)) return;
  cells_[(row - 1) * kScreenColumns + (column - 1)] = cell;
}

void Screen::SetWindow(ScreenRect window) {
  window.top = std::clamp(window.top, 1, kScreenRows);
  window.left = std::clamp(window.left, 1, kScreenColumns);
  window.bottom = std::clamp(window.bottom, window.top, kScreenRows);
  window.right = std::clamp(window.right, window.left, kScreenColumns);
  window_ = window;
  cursor_row_ = window.top;
  cursor_column_ = window.left;
}

void Screen::MoveCursor(int column, int row) {
  const int r = window_.top + row - 1;
  const int c = window_.left + column - 1;
  if (r < window_.top || r > window_.bottom || c < window_.left || c > window_.right) return;
  cursor_row_ = r;
  cursor_column_ = c;
}

void Screen::PutChar(std::uint8_t c) {
  switch (c) {
    case '\a':
      Bell();
      return;
    case '\b':
      if (cursor_column_ > window_.left) --cursor_column_;
      return;
    case '\n':
      if (cursor_row_ < window_.bottom) {
        ++cursor_row_;
      } else {
        ScrollWindowUp();
      }
      return;
    case '\r':
      cursor_column_ = window_.left;
      return;
    default:
      PutCell(cursor_row_, cursor_column_, Cell{c, attribute_});
      cursor_column_ = cursor_column_ < window_.right ? cursor_column_ + 1 : window_.left;
      return;
  }
}

void Screen::Print(std::string_view text) {
  for (char c : text) PutChar(std::uint8_t(c));
}

void Screen::ClearWindow() {
  for (int r = window_.top; r <= window_.bottom; ++r) {
    for (int c = window_.left; c <= window_.right; ++c) PutCell(r, c, Cell{' ', attribute_});
  }
  cursor_row_ = window_.top;
  cursor_column_ = window_.left;
}

void Screen::ScrollWindowUp() {
  for (int r = window_.top; r < window_.bottom; ++r) {
    for (int c = window_.left; c <= window_.right; ++c) PutCell(r, c, CellAt(r + 1, c));
  }
  for (int c = window_.left; c <= window_.right; ++c) {
    PutCell(window_.bottom, c, Cell{' ', attribute_});
  }
}

std::string Screen::Text(int row, int column, int length) const {
  std::string text;
  for (int c = std::max(column, 1); c < column + length && c <= kScreenColumns; ++c) {
    text += char(CellAt(row, c).character);
  }
  return text;
}

}  // namespace platform
