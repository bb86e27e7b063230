#include "platform/console.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The lock-retry message: shown at the cursor, the cursor put back, and the
// rest of the line cleared once the lock is had.
void LockRetries(Console& c, int failures, bool got_it) {
  c.SaveCursor();
  for (int i = 1; i <= failures; ++i) {
    c.Printf("Cannot lock message base, retry (%d)...", i);
    c.RestoreCursor();
  }
  if (got_it) c.ClearToEndOfLine();
}

// A running count: six columns back, then " %4d ".
void Count(Console& c, int upto) {
  c.Write("     0");
  for (int i = 1; i <= upto; ++i) {
    c.Write("\b\b\b\b\b\b");
    c.Printf(" %4d ", i);
  }
}

TEST(ConsoleTest, PipeShowsEachLineAsItFinallyStood) {
  struct Case {
    const char* what;
    std::function<void(Console&)> run;
    std::string out;
  } cases[] = {
      {"CR overwrites from the start", [](Console& c) { c.Write("hello\rab\n"); }, "abllo\n"},
      {"CR LF", [](Console& c) { c.Write("\r\nMarlock 1.3\r\n"); }, "\nMarlock 1.3\n"},
      {"BS steps back, never before column 0", [](Console& c) { c.Write("ab\b\bc\n\b\bx\n"); },
       "cb\nx\n"},
      {"counter", [](Console& c) { c.Write("FIDO.TEST"); Count(c, 12); c.Write("\n"); },
       "FIDO.TEST   12 \n"},
      {"lock got at last",
       [](Console& c) { c.Write("Opening MSGS "); LockRetries(c, 3, true); c.Write("ok\n"); },
       "Opening MSGS ok\n"},
      {"lock refused",
       [](Console& c) { c.Write("Opening MSGS "); LockRetries(c, 29, false); c.Write("\n"); },
       "Opening MSGS Cannot lock message base, retry (29)...\n"},
      {"writing past the end pads with blanks",
       [](Console& c) { c.Write("abc"); c.SaveCursor(); c.Write("\r"); c.ClearToEndOfLine();
                        c.RestoreCursor(); c.Write("x\n"); },
       "   x\n"},
      {"no escape sequences",
       [](Console& c) { c.ClearScreen(); c.SetHighIntensity(true); c.Write("Marlock");
                        c.SetHighIntensity(false); c.Write(" - x\n"); },
       "Marlock - x\n"},
      {"partial line at Flush, then the rest",
       [](Console& c) { c.Write("abc\rX"); c.Flush(); c.Write("\rQbcd"); c.Flush();
                        c.Write("e\n"); },
       "Xbcde\n"},
      {"pending at the end", [](Console& c) { c.Write("done\r"); }, "done"},
  };
  for (const Case& c : cases) {
    CapturedConsole console(false);
    c.run(console);
    console.Flush();
    EXPECT_EQ(console.out, c.out) << c.what;
    EXPECT_EQ(console.err, "") << c.what;
  }
}

TEST(ConsoleTest, PartialLineWaitsForFlush) {
  CapturedConsole console(false);
  console.Write("Scanning ");
  EXPECT_EQ(console.out, "");
  console.Flush();
  EXPECT_EQ(console.out, "Scanning ");
  console.Flush();
  EXPECT_EQ(console.out, "Scanning ");
}

TEST(ConsoleTest, TerminalGetsBytesAndAnsiSequences) {
  CapturedConsole console(true);
  EXPECT_TRUE(console.IsTerminal());
  console.ClearScreen();
  console.SetHighIntensity(true);
  console.Write("M");
  console.SetHighIntensity(false);
  console.Write("a\r\b");
  console.SaveCursor();
  console.Printf("(%d)", 7);
  console.RestoreCursor();
  console.ClearToEndOfLine();
  console.Flush();
  EXPECT_EQ(console.out, "\x1b[2J\x1b[H\x1b[1mM\x1b[0ma\r\b\x1b" "7(7)\x1b" "8\x1b[K");
}

TEST(ConsoleTest, ErrorsBypassTheLineModel) {
  for (bool terminal : {false, true}) {
    CapturedConsole console(terminal);
    console.Write("busy");
    console.WriteError("Cannot open X\r\n\a");
    EXPECT_EQ(console.err, "Cannot open X\r\n\a");
    EXPECT_EQ(console.out, terminal ? "busy" : "");
  }
}

// Counts the writes that reach standard output.
class CountingConsole : public CapturedConsole {
 public:
  using CapturedConsole::CapturedConsole;
  int writes = 0;

 protected:
  void RawOut(std::string_view bytes) override {
    ++writes;
    CapturedConsole::RawOut(bytes);
  }
};

TEST(ConsoleTest, ProgressGoesOutABlockAtATime) {
  for (bool terminal : {false, true}) {
    CountingConsole console(terminal);
    for (int i = 0; i < 10000; ++i) {
      console.Printf("%-20s:        ", "FIDO.TEST");
      Count(console, 3);
      console.Write("\n");
    }
    console.Flush();
    // 10,000 lines of 36 bytes (more on a terminal) in blocks of 4 KB.
    EXPECT_LT(console.writes, 400) << terminal;
    EXPECT_GE(console.out.size(), 360000u) << terminal;
  }
}

TEST(ConsoleTest, SendPendingLeavesAPartialLineOpen) {
  CapturedConsole console(false);
  console.Write("Import...\nOpening MSGS ");
  LockRetries(console, 1, false);
  console.SendPending();   // before the wait for the lock
  EXPECT_EQ(console.out, "Import...\n");
  console.ClearToEndOfLine();
  console.Write("ok\n");
  console.Flush();
  EXPECT_EQ(console.out, "Import...\nOpening MSGS ok\n");
}

TEST(ConsoleTest, PrintfOfAnyLength) {
  CapturedConsole console(false);
  const std::string long_text(5000, 'x');
  console.Printf("%s|%6d\n", long_text.c_str(), 42);
  EXPECT_EQ(console.out, long_text + "|    42\n");
}

}  // namespace
}  // namespace platform
