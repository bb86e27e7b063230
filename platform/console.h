// The gateway's console: progress on standard output, errors on standard
// error. On a terminal, intensity, clearing and cursor moves are ANSI
// sequences. Anywhere else (cron, a pipe, a test) no escape sequence is
// written: CR, BS and the cursor moves within a line are applied to a line
// buffer, and each line comes out as it finally stood.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace platform {

class Console {
 public:
  explicit Console(bool terminal) : Console(terminal, terminal) {}
  Console(bool terminal, bool errorTerminal) : terminal_(terminal), error_terminal_(errorTerminal) {}
  virtual ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The process's own console; a terminal when standard output is one.
  static Console& Standard();

  bool IsTerminal() const { return terminal_; }
  // Whether standard error is a terminal (the only place a bell belongs).
  bool ErrorIsTerminal() const { return error_terminal_; }

  void Write(std::string_view text);                 // standard output
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteError(std::string_view text);            // standard error

  void SetHighIntensity(bool on);
  void ClearScreen();
  void SaveCursor();          // remembers the position within the line
  void RestoreCursor();       // back to the remembered position
  void ClearToEndOfLine();

  // Writes out a pending partial line (not on a terminal) and flushes.
  void Flush();

  // Between these (not on a terminal), finished lines go out a block at a
  // time rather than each by itself: for runs of short progress lines. They
  // go out before anything on standard error and at Flush too.
  void BeginBatch();
  void EndBatch();

 protected:
  // Where the bytes finally go; tests capture them.
  virtual void RawOut(std::string_view bytes);
  virtual void RawErr(std::string_view bytes);

 private:
  bool terminal_;
  bool error_terminal_;
  std::string line_;            // the current line, not on a terminal
  std::size_t column_ = 0;
  std::size_t saved_column_ = 0;
  std::size_t emitted_ = 0;     // bytes of line_ already written by Flush
  std::string pending_;         // finished lines not yet written
  int batch_ = 0;
  static constexpr std::size_t kPendingBlock = 4096;
  void EmitPending();
};

// A console that keeps what is written, for tests. Its standard error stands
// for a terminal unless told otherwise, as on a sysop's screen.
class CapturedConsole : public Console {
 public:
  explicit CapturedConsole(bool terminal = false, bool errorTerminal = true)
      : Console(terminal, errorTerminal) {}
  ~CapturedConsole() override { Flush(); }
  std::string out;
  std::string err;

 protected:
  void RawOut(std::string_view bytes) override { out.append(bytes); }
  void RawErr(std::string_view bytes) override { err.append(bytes); }
};

}  // namespace platform
