#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it; a closed pipe (EPIPE) included
    }
    bytes.remove_prefix(std::size_t(n));
  }
}

// The process's console; what is still pending goes out at exit.
class StandardConsole : public Console {
 public:
  StandardConsole() : Console(::isatty(1) == 1, ::isatty(2) == 1) {}
  ~StandardConsole() override { Flush(); }
};

}  // namespace

Console::~Console() = default;

Console& Console::Standard() {
  static StandardConsole console;
  return console;
}

void Console::Write(std::string_view text) {
  if (terminal_) {
    Queue(text);
    return;
  }
  for (char c : text) {
    switch (c) {
      case '\r':
        column_ = 0;
        break;
      case '\b':
        if (column_ > 0) --column_;
        break;
      case '\n':
        // What Flush wrote of the line stays written; the rest goes with its end.
        line_.erase(0, std::min(emitted_, line_.size()));
        line_ += '\n';
        Queue(line_);
        line_.clear();
        column_ = 0;
        emitted_ = 0;
        break;
      default:
        if (column_ > line_.size()) line_.resize(column_, ' ');
        if (column_ < line_.size()) {
          line_[column_] = c;
        } else {
          line_ += c;
        }
        ++column_;
        break;
    }
  }
}

void Console::Printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (std::size_t(n) < sizeof small) {
    va_end(again);
    Write(std::string_view(small, std::size_t(n)));
    return;
  }
  std::vector<char> large(std::size_t(n) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  Write(std::string_view(large.data(), std::size_t(n)));
}

void Console::WriteError(std::string_view text) {
  SendPending();   // what came before stays before, where both go to one place
  RawErr(text);
}

void Console::Queue(std::string_view bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (pending_.empty()) pending_since_ = now;
  pending_.append(bytes);
  if (pending_.size() >= kPendingBlock || now - pending_since_ >= kPendingAge) SendPending();
}

void Console::SendPending() {
  if (pending_.empty()) return;
  RawOut(pending_);
  pending_.clear();
}

void Console::SetHighIntensity(bool on) {
  if (terminal_) Queue(on ? "\x1b[1m" : "\x1b[0m");
}

void Console::ClearScreen() {
  if (terminal_) Queue("\x1b[2J\x1b[H");
}

void Console::SaveCursor() {
  if (terminal_) {
    Queue("\x1b" "7");
  } else {
    saved_column_ = column_;
  }
}

void Console::RestoreCursor() {
  if (terminal_) {
    Queue("\x1b" "8");
  } else {
    column_ = saved_column_;
  }
}

void Console::ClearToEndOfLine() {
  if (terminal_) {
    Queue("\x1b[K");
  } else if (column_ < line_.size()) {
    line_.resize(column_);
  }
}

// Bytes once written to a pipe cannot be taken back: a later cursor move onto
// them changes only what follows.
void Console::Flush() {
  if (!terminal_ && line_.size() > emitted_) {
    pending_.append(std::string_view(line_).substr(emitted_));
    emitted_ = line_.size();
  }
  SendPending();
  std::fflush(stdout);
  std::fflush(stderr);
}

void Console::RawOut(std::string_view bytes) { WriteAll(1, bytes); }

void Console::RawErr(std::string_view bytes) { WriteAll(2, bytes); }

}  // namespace platform
