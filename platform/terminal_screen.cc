#include "platform/terminal_screen.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace platform {
namespace {

// How long the rest of an escape sequence may take once its start is in;
// a terminal writes a sequence at once, so this only covers slow links.
constexpr int kSequenceWaitMs = 30;
// ncurses' wait after a lone ESC before it is taken as the ESC key.
constexpr int kEscapeDelayMs = 25;
// Consecutive failed blocking reads after which the input counts as gone.
constexpr int kMaxFailedReads = 50;

// PC colour numbers (blue = 1, red = 4) to curses colours (red = 1, blue = 4).
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Code page 437 on a terminal without UTF-8: the line-drawing set where it
// has the shape, ASCII itself, '?' for the rest.
chtype AsciiFallback(std::uint8_t c) {
  switch (c) {
    case 0x00: return ' ';
    case 0xB3: case 0xBA: return ACS_VLINE;
    case 0xC4: case 0xCD: return ACS_HLINE;
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
    case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
    case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
    case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
    case 0xC3: case 0xC6: case 0xC7: case 0xCC: return ACS_LTEE;
    case 0xB4: case 0xB5: case 0xB6: case 0xB9: return ACS_RTEE;
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
    case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
    case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
    case 0x07: case 0xF9: case 0xFA: return ACS_BULLET;
    case 0xF8: return ACS_DEGREE;
    case 0xF1: return ACS_PLMINUS;
    case 0xFB: return 'v';
    case 0xFF: return ' ';
    default: return (c >= 0x20 && c < 0x7F) ? chtype(c) : chtype('?');
  }
}

int FromCursesKey(int code) {
  switch (code) {
    case KEY_UP: case KEY_SR: return key::kUp;
    case KEY_DOWN: case KEY_SF: return key::kDown;
    case KEY_LEFT: case KEY_SLEFT: return key::kLeft;
    case KEY_RIGHT: case KEY_SRIGHT: return key::kRight;
    case KEY_HOME: case KEY_A1: case KEY_SHOME: return key::kHome;
    case KEY_END: case KEY_C1: case KEY_SEND: return key::kEnd;
    case KEY_PPAGE: case KEY_A3: case KEY_SPREVIOUS: return key::kPgUp;
    case KEY_NPAGE: case KEY_C3: case KEY_SNEXT: return key::kPgDn;
    case KEY_IC: return key::kIns;
    case KEY_DC: return key::kDel;
    case KEY_BTAB: return key::kShiftTab;
    case KEY_BACKSPACE: return key::kBackspace;
    case KEY_ENTER: return key::kEnter;
    default: break;
  }
  if (code >= KEY_F(1) && code <= KEY_F(12)) return key::FunctionKey(code - KEY_F0);
  // Keys of the terminal's extended names: "5" is the Ctrl modifier.
  const char* name = keyname(code);
  if (name == nullptr) return 0;
  const std::string_view n(name);
  if (n == "kLFT5") return key::kCtrlLeft;
  if (n == "kRIT5") return key::kCtrlRight;
  if (n == "kUP5") return key::kCtrlUp;
  if (n == "kDN5") return key::kCtrlDown;
  if (n == "kHOM5") return key::kCtrlHome;
  if (n == "kEND5") return key::kCtrlEnd;
  if (n == "kPRV5") return key::kCtrlPgUp;
  if (n == "kNXT5") return key::kCtrlPgDn;
  return 0;
}

// An xterm-style sequence ESC [ params final (or ESC O final) that the
// terminal description did not name; 0 when it is no key of the table.
int DecodeSequence(const std::vector<int>& params, int final) {
  const int first = params.empty() ? 1 : params[0];
  const int modifier = params.size() > 1 ? params[1] : 1;
  const bool ctrl = ((modifier - 1) & 4) != 0;
  switch (final) {
    case 'A': return ctrl ? key::kCtrlUp : key::kUp;
    case 'B': return ctrl ? key::kCtrlDown : key::kDown;
    case 'C': return ctrl ? key::kCtrlRight : key::kRight;
    case 'D': return ctrl ? key::kCtrlLeft : key::kLeft;
    case 'H': return ctrl ? key::kCtrlHome : key::kHome;
    case 'F': return ctrl ? key::kCtrlEnd : key::kEnd;
    case 'P': case 'Q': case 'R': case 'S': return key::FunctionKey(final - 'P' + 1);
    case 'Z': return key::kShiftTab;
    case 'M': return key::kEnter;   // keypad ENTER in application mode
    case '~': break;
    default: return 0;
  }
  switch (first) {
    case 1: case 7: return ctrl ? key::kCtrlHome : key::kHome;
    case 4: case 8: return ctrl ? key::kCtrlEnd : key::kEnd;
    case 2: return key::kIns;
    case 3: return key::kDel;
    case 5: return ctrl ? key::kCtrlPgUp : key::kPgUp;
    case 6: return ctrl ? key::kCtrlPgDn : key::kPgDn;
    case 11: case 12: case 13: case 14: case 15: return key::FunctionKey(first - 10);
    case 17: case 18: case 19: case 20: case 21: return key::FunctionKey(first - 11);
    case 23: return key::kF11;
    case 24: return key::kF12;
    default: return 0;
  }
}

}  // namespace

std::unique_ptr<TerminalScreen> TerminalScreen::Open(std::string& error) {
  if (::isatty(0) != 1 || ::isatty(1) != 1) {
    error = "standard input and output must be a terminal";
    return nullptr;
  }
  // ncursesw draws non-ASCII characters only in the user's locale.
  std::setlocale(LC_CTYPE, "");
  const char* type = std::getenv("TERM");
  const std::string name = type ? type : "(TERM not set)";
  SCREEN* term = newterm(nullptr, stdout, stdin);
  if (term == nullptr) {
    error = "unknown terminal type " + name;
    return nullptr;
  }
  // A terminal that cannot place the cursor (TERM=dumb) would show nothing
  // of the windows while the editor waits for answers to them.
  const char* cup = tigetstr("cup");
  if (cup == nullptr || cup == reinterpret_cast<char*>(-1)) {
    endwin();
    delscreen(term);
    error = "terminal type " + name + " cannot address the cursor";
    return nullptr;
  }
  return std::make_unique<TerminalScreen>(Token{}, term);
}

TerminalScreen::TerminalScreen(Token, screen* term) : term_(term) {
  set_term(term_);
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  set_escdelay(kEscapeDelayMs);
  if (has_colors() && start_color() == OK && COLORS >= 8 && COLOR_PAIRS >= 64) {
    colours_ = true;
    bright_ = COLORS >= 16 && COLOR_PAIRS >= 128;
    // Pair 0 is fixed; make it light grey on black, the PC's 0x07.
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
  }
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  werase(stdscr);
}

TerminalScreen::~TerminalScreen() {
  endwin();
  delscreen(term_);
}

bool TerminalScreen::TooSmall() const { return LINES < kScreenRows || COLS < kScreenColumns; }

void TerminalScreen::Refresh() {
  if (TooSmall()) {
    char notice[128];
    std::snprintf(notice, sizeof notice,
                  "This terminal is %d x %d; the screen needs 80 x 25. Please enlarge it.",
                  COLS, LINES);
    werase(stdscr);
    mvwaddstr(stdscr, 0, 0, notice);
    curs_set(0);
    wrefresh(stdscr);
    notice_shown_ = true;
    return;
  }
  if (notice_shown_) {
    werase(stdscr);
    notice_shown_ = false;
  }
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) DrawCell(r, c, CellAt(r, c));
  }
  const CursorShape shape = GetCursorShape();
  wmove(stdscr, ScreenCursorRow() - 1, ScreenCursorColumn() - 1);
  curs_set(shape.Hidden() ? 0 : (shape.end - shape.start >= 3 ? 2 : 1));
  wrefresh(stdscr);
}

void TerminalScreen::DrawCell(int row, int column, Cell cell) {
  const int fg = cell.attribute & 0x0F;
  const int bg = (cell.attribute >> 4) & 0x07;   // bit 7 (blink) is not shown
  attr_t attributes = A_NORMAL;
  short pair = 0;
  if (!colours_) {
    if (bg > (fg & 7)) attributes |= A_REVERSE;
    if (fg & 8) attributes |= A_BOLD;
  } else {
    // Pair numbers are arranged so that light grey on black is pair 0.
    short foreground = kCursesColour[fg & 7];
    if (bright_) {
      pair = short(bg * 16 + (fg ^ 7));
      if (fg & 8) foreground = short(foreground + 8);
    } else {
      pair = short(bg * 8 + ((fg & 7) ^ 7));
      if (fg & 8) attributes |= A_BOLD;
    }
    if (pair != 0 && !pair_ready_[pair]) {
      init_pair(pair, foreground, kCursesColour[bg]);
      pair_ready_[pair] = true;
    }
  }
  if (utf8_) {
    const wchar_t text[2] = {wchar_t(Cp437ToUnicode(cell.character)), L'\0'};
    cchar_t wide;
    setcchar(&wide, text, attributes, pair, nullptr);
    mvwadd_wch(stdscr, row - 1, column - 1, &wide);
  } else {
    mvwaddch(stdscr, row - 1, column - 1, AsciiFallback(cell.character) | attributes | COLOR_PAIR(pair));
  }
}

void TerminalScreen::Bell() { beep(); }

bool TerminalScreen::NextRaw(int timeout_ms, RawKey& raw) {
  if (!pending_.empty()) {
    raw = pending_.front();
    pending_.pop_front();
    return true;
  }
  wtimeout(stdscr, timeout_ms);
  wint_t code = 0;
  const int result = wget_wch(stdscr, &code);
  if (result == ERR) return false;
  raw.function = result == KEY_CODE_YES;
  raw.code = int(code);
  return true;
}

int TerminalScreen::ReadKey() {
  int failed = 0;
  for (;;) {
    Refresh();
    RawKey raw;
    if (!NextRaw(-1, raw)) {
      if (++failed >= kMaxFailedReads) throw TerminalLost();
      continue;
    }
    failed = 0;
    if (raw.function && raw.code == KEY_RESIZE) {
      // The terminal may have reflowed what it showed: draw it all anew.
      werase(stdscr);
      clearok(curscr, TRUE);
      continue;
    }
    const int key = Translate(raw);
    // Nothing is acted on while the screen cannot be seen.
    if (key != 0 && !TooSmall()) return key;
  }
}

int TerminalScreen::Translate(const RawKey& raw) {
  if (raw.function) return FromCursesKey(raw.code);
  const int c = raw.code;
  if (c == 27) return AfterEscape();
  if (c == 127) return key::kBackspace;   // what most terminals send for it
  if (c < 128) return c;
  const int pc = UnicodeToCp437(char32_t(c));
  return pc > 0 ? pc : 0;
}

// ESC alone is the ESC key; ESC and a letter is Alt with the letter; ESC [
// and ESC O begin the sequences of keys the terminal description lacks.
int TerminalScreen::AfterEscape() {
  RawKey next;
  if (!NextRaw(0, next)) return key::kEscape;
  if (!next.function) {
    if (next.code == '[') return ControlSequence();
    if (next.code == 'O') {
      RawKey final;
      if (NextRaw(0, final)) {
        if (!final.function && final.code >= 'A' && final.code <= 'Z') {
          const int decoded = DecodeSequence({}, final.code);
          if (decoded != 0) return decoded;
        }
        pending_.push_front(final);
      }
      return key::AltLetter('O');
    }
    if (next.code < 128) {
      const int alt = key::AltLetter(char(next.code));
      if (alt != 0) return alt;
    }
  }
  pending_.push_front(next);
  return key::kEscape;
}

int TerminalScreen::ControlSequence() {
  std::vector<int> params;
  int value = -1;
  for (int length = 0; length < 16; ++length) {
    RawKey raw;
    if (!NextRaw(kSequenceWaitMs, raw)) {
      if (length > 0) return 0;       // a broken sequence: dropped
      pending_.push_front(RawKey{false, '['});
      return key::kEscape;
    }
    if (raw.function || raw.code >= 128) {
      pending_.push_front(raw);
      return 0;
    }
    const int c = raw.code;
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      if (value > 9999) value = 9999;
    } else if (c == ';') {
      params.push_back(value < 0 ? 1 : value);
      value = -1;
    } else if (c >= 0x20 && c <= 0x3F) {
      // other parameter or intermediate bytes: not one of our keys
      params.push_back(-1);
    } else if (c >= 0x40 && c <= 0x7E) {
      if (value >= 0) params.push_back(value);
      return DecodeSequence(params, c);
    } else {
      return 0;
    }
  }
  return 0;
}

}  // namespace platform
