// The screen on a real terminal, through ncursesw. The cell buffer is drawn
// at the terminal's top-left corner: code page 437 as Unicode (line-drawing
// characters of the terminal when the locale is not UTF-8), PC colours as
// the terminal's colours, high intensity as a bright colour or bold. Without
// colours the attributes become normal, bold and reverse video. Keys become
// the PC key codes. A terminal smaller than 80 x 25 shows a notice instead
// of the screen, and keys are dropped until it is large enough.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/screen.h"

struct screen;   // ncurses' SCREEN, kept out of this header with its macros

namespace platform {

// The terminal's input has gone (closed or failing); no key will come.
class TerminalLost : public std::runtime_error {
 public:
  TerminalLost() : std::runtime_error("terminal input lost") {}
};

class TerminalScreen : public Screen {
 public:
  // Takes over the terminal on standard input and output, after taking the
  // character-type locale (LC_CTYPE) from the environment. Null, with the
  // reason in error, when they are no terminal or its type is unknown.
  static std::unique_ptr<TerminalScreen> Open(std::string& error);
  ~TerminalScreen() override;   // gives the terminal back as it was

 private:
  struct Token {};   // only Open makes one

 public:
  TerminalScreen(Token, screen* term);

  // Throws TerminalLost when the input is closed.
  int ReadKey() override;
  bool IsMonochrome() const override { return !colours_; }
  void Refresh() override;

 protected:
  void Bell() override;

 private:
  struct RawKey {
    bool function = false;   // an ncurses KEY_ code, else a character
    int code = 0;
  };

  bool TooSmall() const;
  void DrawCell(int row, int column, Cell cell);
  bool NextRaw(int timeout_ms, RawKey& raw);
  int Translate(const RawKey& raw);
  int AfterEscape();
  int ControlSequence();

  screen* term_;
  bool colours_ = false;
  bool bright_ = false;            // 16 foreground colours
  bool utf8_ = false;
  bool notice_shown_ = false;      // the too-small notice is on the terminal
  std::array<bool, 128> pair_ready_{};
  std::deque<RawKey> pending_;     // read ahead, not yet translated
};

}  // namespace platform
