// The terminal back end in a real terminal: the demo program runs in a tmux
// pane of 80 x 25, keys are typed with send-keys and the pane is read with
// capture-pane. The same scenario runs on a headless screen, and after every
// step the pane must show what the headless screen shows: the characters,
// the colours (or, without colours, bold and reverse video) and the cursor.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless_screen.h"
#include "tests/support/test_support.h"
#include "tests/tui/demo_scenario.h"
#include "tui/keys.h"

namespace {

using platform::HeadlessScreen;
namespace key = tui::key;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

using testing_support::ProgramResult;
using testing_support::RunProgram;

// One cell as the terminal shows it. Colours are ANSI numbers 0..15, -1 for
// the terminal's default.
struct TermCell {
  char32_t ch = U' ';
  int fg = -1;
  int bg = -1;
  bool bold = false;
  bool reverse = false;
};

using TermRow = std::vector<TermCell>;

// The DEC line-drawing characters, as tmux shows a cell drawn with them.
char32_t LineDrawing(char32_t c) {
  switch (c) {
    case 'a': return U'\u2592';
    case 'j': return U'\u2518';
    case 'k': return U'\u2510';
    case 'l': return U'\u250C';
    case 'm': return U'\u2514';
    case 'n': return U'\u253C';
    case 'q': return U'\u2500';
    case 't': return U'\u251C';
    case 'u': return U'\u2524';
    case 'v': return U'\u2534';
    case 'w': return U'\u252C';
    case 'x': return U'\u2502';
    default: return c;
  }
}

// Reads capture-pane -e output: UTF-8 text with SGR sequences, and SO and SI
// around cells drawn in the line-drawing set.
std::vector<TermRow> ParseCapture(const std::string& text) {
  std::vector<TermRow> rows(1);
  TermCell pen;
  bool lineDrawing = false;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x0E || c == 0x0F) {
      lineDrawing = c == 0x0E;
      ++i;
    } else if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
      if (end < text.size() && text[end] == 'm') {
        std::vector<int> params;
        std::stringstream list(text.substr(i + 2, end - i - 2));
        for (std::string p; std::getline(list, p, ';');) params.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
        if (params.empty()) params.push_back(0);
        for (std::size_t k = 0; k < params.size(); ++k) {
          const int p = params[k];
          if (p == 0) {
            pen = TermCell{};
          } else if (p == 1) {
            pen.bold = true;
          } else if (p == 22) {
            pen.bold = false;
          } else if (p == 7) {
            pen.reverse = true;
          } else if (p == 27) {
            pen.reverse = false;
          } else if (p >= 30 && p <= 37) {
            pen.fg = p - 30;
          } else if (p == 39) {
            pen.fg = -1;
          } else if (p >= 40 && p <= 47) {
            pen.bg = p - 40;
          } else if (p == 49) {
            pen.bg = -1;
          } else if (p >= 90 && p <= 97) {
            pen.fg = p - 90 + 8;
          } else if (p >= 100 && p <= 107) {
            pen.bg = p - 100 + 8;
          } else if ((p == 38 || p == 48) && k + 2 < params.size() && params[k + 1] == 5) {
            (p == 38 ? pen.fg : pen.bg) = params[k + 2];
            k += 2;
          }
        }
      }
      i = end + 1;
    } else {
      // One UTF-8 character.
      int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t u = length == 1 ? c : c & (0x3F >> (length - 1));
      for (int k = 1; k < length && i + k < text.size(); ++k) u = (u << 6) | (text[i + k] & 0x3F);
      TermCell cell = pen;
      cell.ch = lineDrawing ? LineDrawing(u) : u;
      rows.back().push_back(cell);
      i += std::size_t(length);
    }
  }
  return rows;
}

// The pane in tmux, on a private server that goes when the object does.
class Tmux {
 public:
  explicit Tmux(std::string binary)
      : binary_(std::move(binary)),
        socket_("marlock-tui-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {}
  ~Tmux() { Run({"kill-server"}); }

  ProgramResult Run(std::vector<std::string> args) const {
    std::vector<std::string> argv = {binary_, "-u", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  // Starts the demo in a detached session of the given size.
  bool Start(const std::string& term, int width, int height, const std::string& demo,
             const std::string& results, const std::string& locale = "C.UTF-8") const {
    return Run({"new-session", "-d", "-s", "demo", "-x", std::to_string(width), "-y",
                std::to_string(height), "/usr/bin/env", "TERM=" + term, "LC_ALL=" + locale,
                // Should this test die, the demo still ends and with it the server.
                "timeout", "--foreground", "300", demo, results})
               .status == 0;
  }

  void SendKeys(std::vector<std::string> keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "demo"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }

  std::string Capture(bool escapes) const {
    std::vector<std::string> args = {"capture-pane", "-p", "-N", "-t", "demo"};
    if (escapes) args.push_back("-e");
    return Run(args).out;
  }

  // Column and row from 1, and whether the cursor is shown.
  void Cursor(int& column, int& row, bool& visible) const {
    std::stringstream out(
        Run({"display-message", "-p", "-t", "demo", "#{cursor_x} #{cursor_y} #{cursor_flag}"}).out);
    out >> column >> row >> visible;
    ++column;
    ++row;
  }

 private:
  inline static int count_ = 0;
  std::string binary_;
  std::string socket_;
};

// How a terminal shows high intensity, or that it has no colours.
enum class Display { kBrightColours, kBoldColours, kMonochrome };

// What the pane should show for a headless frame.
std::string Compare(const HeadlessScreen::Frame& frame, const std::vector<TermRow>& rows,
                    Display display) {
  // PC colour numbers to ANSI ones.
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::string problems;
  for (int r = 1; r <= platform::kScreenRows; ++r) {
    const TermRow empty;
    const TermRow& row = std::size_t(r - 1) < rows.size() ? rows[std::size_t(r - 1)] : empty;
    for (int c = 1; c <= platform::kScreenColumns; ++c) {
      const platform::Cell want = frame.CellAt(r, c);
      const bool present = std::size_t(c - 1) < row.size();
      const TermCell got = present ? row[std::size_t(c - 1)] : TermCell{};
      const int fg = want.attribute & 0x0F;
      const int bg = (want.attribute >> 4) & 7;
      const bool blank = want.character == ' ' || want.character == 0x00 || want.character == 0xFF;
      bool same;
      if (!present) {
        // A row's end that the terminal cleared in one go: capture-pane gives
        // neither the blanks nor their colour.
        same = blank;
      } else if (display != Display::kMonochrome) {
        const bool bright = display == Display::kBrightColours;
        const int wantFg = kAnsi[fg & 7] + (bright ? (fg & 8) : 0);
        const int wantBg = kAnsi[bg];
        same = (got.bg == wantBg || (got.bg == -1 && wantBg == 0)) && !got.reverse;
        // The foreground of a blank does not show.
        if (blank) {
          same = same && got.ch == U' ';
        } else {
          same = same && got.ch == platform::Cp437ToUnicode(want.character) &&
                 (got.fg == wantFg || (got.fg == -1 && wantFg == 7)) &&
                 (bright || got.bold == ((fg & 8) != 0));
        }
      } else {
        same = got.fg == -1 && got.bg == -1 && got.reverse == (bg > (fg & 7));
        if (blank) {
          same = same && got.ch == U' ';
        } else {
          same = same && got.ch == platform::Cp437ToUnicode(want.character) &&
                 got.bold == ((fg & 8) != 0);
        }
      }
      if (!same && problems.size() < 2000) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "(%d,%d): want %02X attr %02X, got U+%04X fg %d bg %d bold %d rev %d\n", r, c,
                      want.character, want.attribute, unsigned(got.ch), got.fg, got.bg, got.bold,
                      got.reverse);
        problems += text;
      }
    }
  }
  return problems;
}

// A step of the script: what tmux sends and the PC keys it stands for.
struct Step {
  std::vector<std::string> send;   // send-keys arguments
  std::vector<int> keys;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_binary = testing_support::FindProgram("tmux");
    if (tmux_binary.empty()) GTEST_SKIP() << "tmux is not installed";
    results = (dir.path() / "results").string();
  }

  // The headless run of the same scenario with the keys of the steps.
  void RunHeadless(bool monochrome, const std::vector<Step>& steps) {
    headless = std::make_unique<HeadlessScreen>(monochrome);
    for (const Step& step : steps) {
      for (int k : step.keys) headless->QueueKey(k);
    }
    tui::Ui ui(*headless, monochrome ? tui::kMonochromePalette : tui::kColourPalette);
    expected = tui_demo::RunDemo(ui).Text();
  }

  // Waits until the pane shows frame i; fails with the differences if not.
  void ExpectFrame(const Tmux& tmux, std::size_t i, Display display, const std::string& what) {
    ASSERT_LT(i, headless->Frames().size());
    const HeadlessScreen::Frame& frame = headless->Frames()[i];
    std::string problems;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
      problems = Compare(frame, ParseCapture(tmux.Capture(true)), display);
      if (problems.empty()) {
        int column = 0, row = 0;
        bool visible = false;
        tmux.Cursor(column, row, visible);
        // xterm-mono cannot hide the cursor.
        if (display != Display::kMonochrome && visible == frame.shape.Hidden()) {
          problems = std::string("cursor ") + (visible ? "shown" : "hidden") + "\n";
        } else if (!frame.shape.Hidden() &&
                   (column != frame.cursorColumn || row != frame.cursorRow)) {
          problems = "cursor at (" + std::to_string(row) + "," + std::to_string(column) +
                     "), want (" + std::to_string(frame.cursorRow) + "," +
                     std::to_string(frame.cursorColumn) + ")\n";
        }
      }
      if (problems.empty()) return;
      std::this_thread::sleep_for(kPollInterval);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << what << " (frame " << i << "):\n" << problems << "pane:\n" << tmux.Capture(false);
  }

  // Waits until the program has read everything typed into its terminal.
  void WaitForInputRead(const Tmux& tmux) {
    std::string tty = tmux.Run({"display-message", "-p", "-t", "demo", "#{pane_tty}"}).out;
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << tty;
    int waiting = -1;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
    ::close(fd);
    ASSERT_EQ(waiting, 0) << "input not read";
  }

  std::string WaitForResults() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(results);
      std::stringstream text;
      text << in.rdbuf();
      // Written in one piece at the end; complete once the last line is in.
      if (text.str().find("insert=") != std::string::npos) return text.str();
      std::this_thread::sleep_for(kPollInterval);
    }
    return "(no results)";
  }

  // Runs the steps in tmux and checks every screen and the results.
  void Play(const Tmux& tmux, const std::vector<Step>& steps, Display display) {
    std::size_t frame = 0;
    ExpectFrame(tmux, frame, display, "start");
    for (const Step& step : steps) {
      tmux.SendKeys(step.send);
      frame += step.keys.size();
      if (frame >= headless->Frames().size()) break;   // the demo has ended
      ExpectFrame(tmux, frame, display, step.send.back());
      if (HasFailure()) return;
    }
    EXPECT_EQ(WaitForResults(), expected);
  }

  testing_support::TempDir dir;
  std::string tmux_binary;
  std::string results;
  std::unique_ptr<HeadlessScreen> headless;
  std::string expected;
};

std::vector<Step> ColourScript() {
  return {
      {{"Left"}, {key::kLeft}},
      {{"Right"}, {key::kRight}},
      {{"Left"}, {key::kLeft}},
      {{"Enter"}, {key::kEnter}},
      {{"-l", "5"}, {'5'}},
      {{"Tab"}, {key::kTab}},
      {{"End"}, {key::kEnd}},
      // Typed ahead in one burst.
      {{"-l", " Jones"}, {' ', 'J', 'o', 'n', 'e', 's'}},
      // A sequence no key table names is dropped whole.
      {{"-H", "1b", "5b", "39", "39", "7e"}, {}},
      {{"BSpace"}, {key::kBackspace}},
      {{"C-Left"}, {key::kCtrlLeft}},
      {{"C-Left"}, {key::kCtrlLeft}},
      {{"C-Right"}, {key::kCtrlRight}},
      {{"F5"}, {key::FunctionKey(5)}},
      {{"F1"}, {key::kF1}},
      {{"Escape"}, {key::kEscape}},
      {{"BTab"}, {key::kShiftTab}},
      {{"M-i"}, {key::AltLetter('I')}},
      // Extended keys in one burst.
      {{"Down", "Up", "Up"}, {key::kDown, key::kUp, key::kUp}},
      {{"M-l"}, {key::AltLetter('L')}},
      {{"Space"}, {key::kSpace}},
      {{"Tab"}, {key::kTab}},
      {{"Space"}, {key::kSpace}},
      {{"C-PageUp"}, {key::kCtrlPgUp}},
      {{"Home"}, {key::kHome}},
      {{"IC"}, {key::kIns}},
      {{"-l", "7"}, {'7'}},
      {{"DC"}, {key::kDel}},
      {{"C-PageDown"}, {key::kCtrlPgDn}},
      {{"PageDown"}, {key::kPgDn}},
  };
}

TEST_F(TerminalTest, ColourTerminalShowsTheHeadlessScreens) {
  const std::vector<Step> steps = ColourScript();
  RunHeadless(false, steps);
  EXPECT_EQ(expected,
            "answer=2\nkey=5100\nlast=4\nnumber=[7   ]\nname=[Sysop Jone          ]\n"
            "interface=2\nbell=0\nnetwork=1\ninsert=1\n");
  Tmux tmux(tmux_binary);
  ASSERT_TRUE(tmux.Start("xterm-256color", 80, 25, TUI_DEMO, results));
  Play(tmux, steps, Display::kBrightColours);
}

TEST_F(TerminalTest, EightColoursAndNoUtf8UseBoldAndLineGraphics) {
  const std::vector<Step> steps = {
      {{"-l", "y"}, {'y'}},
      {{"Tab"}, {key::kTab}},
      {{"-l", "X"}, {'X'}},
      {{"PageUp"}, {key::kPgUp}},
  };
  RunHeadless(false, steps);
  EXPECT_NE(expected.find("name=[Xysop"), std::string::npos) << expected;
  Tmux tmux(tmux_binary);
  ASSERT_TRUE(tmux.Start("xterm", 80, 25, TUI_DEMO, results, "C"));
  Play(tmux, steps, Display::kBoldColours);
}

TEST_F(TerminalTest, TerminalWithoutColoursUsesBoldAndReverse) {
  const std::vector<Step> steps = {
      {{"-l", "n"}, {'n'}},
      {{"M-l"}, {key::AltLetter('L')}},
      {{"Space"}, {key::kSpace}},
      {{"Escape"}, {key::kEscape}},
  };
  RunHeadless(true, steps);
  EXPECT_NE(expected.find("answer=2\nkey=001B\nlast=3\n"), std::string::npos) << expected;
  EXPECT_NE(expected.find("bell=1\n"), std::string::npos) << "ESC drops the change";
  Tmux tmux(tmux_binary);
  ASSERT_TRUE(tmux.Start("xterm-mono", 80, 25, TUI_DEMO, results));
  Play(tmux, steps, Display::kMonochrome);
}

TEST_F(TerminalTest, SmallTerminalGetsANoticeAndNoKeys) {
  const std::vector<Step> steps = {
      {{"Escape"}, {key::kEscape}},
      {{"Escape"}, {key::kEscape}},
  };
  RunHeadless(false, steps);
  Tmux tmux(tmux_binary);
  ASSERT_TRUE(tmux.Start("xterm-256color", 60, 20, TUI_DEMO, results));
  const std::string notice = "This terminal is 60 x 20; the screen needs 80 x 25.";
  std::string pane;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while ((pane = tmux.Capture(false)).find(notice) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_NE(pane.find(notice), std::string::npos) << pane;
  EXPECT_EQ(pane.find("Marlock"), std::string::npos) << "nothing of the screen is drawn";
  // Typed while the screen cannot be seen: dropped, so the box stays open.
  tmux.SendKeys({"-l", "n"});
  tmux.SendKeys({"Enter"});
  WaitForInputRead(tmux);
  ASSERT_EQ(tmux.Run({"resize-window", "-t", "demo", "-x", "80", "-y", "25"}).status, 0);
  Play(tmux, steps, Display::kBrightColours);
}

TEST(TerminalScreenTest, WithoutATerminalItSaysSoAndDrawsNothing) {
  testing_support::TempDir dir;
  const ProgramResult run = RunProgram({TUI_DEMO, (dir.path() / "results").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "results"));
}

}  // namespace
