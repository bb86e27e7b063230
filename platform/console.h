// The gateway's console: progress on standard output, errors on standard
// error. On a terminal, intensity, clearing and cursor moves are ANSI
// sequences. Anywhere else (cron, a pipe, a test) no escape sequence is
// written: CR, BS and the cursor moves within a line are applied to a line
// buffer, and each line comes out as it finally stood.
//
// Either way the bytes go out a block at a time, at most a tenth of a second
// after they were written, before anything on standard error, before a wait
// (SendPending) and at Flush: a run of a hundred thousand messages makes a
// few hundred writes, not one or two a message.
#pragma once

#include <chrono>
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

  // Writes out what is waiting, but not a partial line that a cursor move
  // may still change (not on a terminal): before the run waits for a while.
  void SendPending();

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
  std::string pending_;         // bytes not yet written
  std::chrono::steady_clock::time_point pending_since_;
  static constexpr std::size_t kPendingBlock = 4096;
  static constexpr std::chrono::milliseconds kPendingAge{100};
  void Queue(std::string_view bytes);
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
