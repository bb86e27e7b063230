// marlset in a real terminal: a tmux pane of 80 x 25 on a private server.
// The test writes a configuration and a CNAMES.@@@, walks every screen with
// send-keys, waiting after each step until capture-pane shows its result,
// answers the leaving question and reads the MARLOCK.NEW that was written.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/editor/editor_screen_fixture.h"
#include "tests/support/test_support.h"

namespace screen_testing {
namespace {

// The limit for one wait, not for a whole test. A step that succeeds goes on at the first capture
// that shows it.
constexpr auto kPatience = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Drives one tmux server through its command line. The server comes up with the first new-session
// and is killed by the destructor, also when a failed ASSERT leaves the test early. Helpers take
// the object by reference, because destroying a copy would end the server that both name.
class Tmux {
 public:
  // The process id and a running count make the socket name, for instance marlset-test-4711-2 for
  // the second object of process 4711. Parallel test processes and successive objects in one
  // process thus get servers of their own.
  explicit Tmux(std::string binary)
      : binary_(std::move(binary)),
        socket_("marlset-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {}
  ~Tmux() { Run({"kill-server"}); }

  std::string Run(std::vector<std::string> args, int* status = nullptr) const {
    // -L picks the private socket and -f /dev/null keeps the user's tmux configuration, with its
    // key bindings and options, out of the test. -u lets tmux write UTF-8, which the line and mark
    // characters need.
    std::vector<std::string> argv = {binary_, "-u", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing_support::ProgramResult result = testing_support::RunProgram(argv);
    if (status) *status = result.status;
    return result.out;
  }

  // Starts marlset in dir; its exit status lands in the file exit-status.
  // With `stay` the pane stays a while after marlset has ended, to be read.
  bool Start(const std::string& dir, const std::string& term, const std::vector<std::string>& args,
             bool stay = false) const {
    // timeout ends a marlset that hangs after 300 seconds. --foreground leaves it in the
    // terminal's foreground group, without which it could not read keys from the pane.
    std::string command = "timeout --foreground 300 " + testing_support::BinDir() + "/marlset";
    // Single quotes hand the argument through the shell unchanged, so an argument must not contain
    // a single quote itself.
    for (const std::string& a : args) command += " '" + a + "'";
    // The name is relative to the directory given with -c below, which is where WaitForExit looks
    // for it.
    command += "; echo $? > exit-status";
    // Once the shell ends, tmux closes the pane and there is nothing left to capture. The status
    // is written before the sleep, so WaitForExit need not sit it out.
    if (stay) command += "; sleep 60";
    int status = -1;
    // The session is detached, so its size comes from -x and -y and not from a terminal of the
    // caller. env replaces the TERM that tmux puts into the pane. The status returned here tells
    // whether the session was created; that of marlset goes to the file.
    Run({"new-session", "-d", "-s", "marlset", "-x", "80", "-y", "25", "-c", dir, "/usr/bin/env",
         "TERM=" + term, "LC_ALL=C.UTF-8", "sh", "-c", command},
        &status);
    return status == 0;
  }

  void Send(std::vector<std::string> keys) const {
    // Without -l, tmux looks each argument up as a key name: M-t is Alt-T, C-y is Ctrl-Y and IC is
    // Insert.
    std::vector<std::string> args = {"send-keys", "-t", "marlset"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  // -l sends the characters as they are, so that text which happens to be a key name is still
  // typed out.
  void Type(const std::string& text) const { Send({"-l", text}); }

  // Returns the visible text without colours, so these tests judge wording and position;
  // attributes are left to the tests on the headless screen.
  std::string Capture() const { return Run({"capture-pane", "-p", "-t", "marlset"}); }

 private:
  inline static int count_ = 0;
  std::string binary_;
  std::string socket_;
};

class MarlsetTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on a tmux path
    // that is not empty.
    tmux_binary = testing_support::FindProgram("tmux");
    if (tmux_binary.empty()) GTEST_SKIP() << "tmux is not installed";
    root = dir.path().string();
    // pcb/sysop is left out on purpose: CNAMES.@@@ names a file in it, and the walk through the
    // screens relies on that base being missing when the configuration is written.
    for (const char* sub : {"pcb/cecho", "pcb/lost", "pcb/matrix", "fd/mail", "fd/out", "fd/in", "work"}) {
      std::filesystem::create_directories(dir.path() / sub);
    }
    // This base and its index exist, so writing area 100 raises no question. A base that marlset
    // creates is expected with the same sizes, 128 and 16384 bytes.
    WriteFile(root + "/pcb/cecho/MSGS", std::string(128, ' '));
    WriteFile(root + "/pcb/cecho/MSGS.NDX", std::string(16384, '\0'));
    // Kept as a member because the tests compare MARLOCK.CFG with it byte for byte after marlset
    // has ended.
    config =
        "; written by the test\r\n"
        "ORIGIN 2:250/5\r\n"
        "SYSOP John Smith\r\n"
        "PCBOARD " + root + "/pcb\r\n"
        "FRONTDOOR " + root + "/fd\r\n"
        "MAIL " + root + "/fd/mail\r\n"
        "PACKET " + root + "/fd/out\r\n"
        "FILE " + root + "/fd/in\r\n"
        "WORK " + root + "/work\r\n"
        "LOST_MAIL " + root + "/pcb/lost\r\n"
        "NET_MAIL " + root + "/pcb/matrix\r\n"
        "AKA 1 2:250/9\r\n"
        "AREA 100 C_ECHO " + root + "/pcb/cecho\r\n"
        "NODE 2:250/7 100\r\n";
    WriteFile(root + "/MARLOCK.CFG", config);
    // The second conference has a file name other than MSGS, which makes the written area need an
    // AREA_MSGS line.
    WriteFile(root + "/CNAMES.@@@", CnamesBytes({{"C_ECHO", root + "/pcb/cecho/MSGS"},
                                                  {"SYSOP", root + "/pcb/sysop/SYSMSG.DAT"}}));
  }

  // Waits until the pane shows text; the failure shows the pane if not.
  static ::testing::AssertionResult Shows(const Tmux& tmux, const std::string& text,
                                          const std::string& step) {
    std::string pane;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The pane is read at least once, and the text may stand anywhere in it. A caller should wait
    // for text that the previous screen did not show, or the wait ends before the key has had its
    // effect.
    do {
      pane = tmux.Capture();
      if (pane.find(text) != std::string::npos) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(kPollInterval);
    } while (std::chrono::steady_clock::now() < deadline);
    return ::testing::AssertionFailure() << step << ": no \"" << text << "\" in the pane:\n" << pane;
  }

  // Waits until the pane no longer shows text.
  static ::testing::AssertionResult Gone(const Tmux& tmux, const std::string& text,
                                         const std::string& step) {
    std::string pane;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // For steps whose next screen was partly in sight all along, such as a list behind its form:
    // waiting for the list's text would succeed too early there.
    do {
      pane = tmux.Capture();
      if (pane.find(text) == std::string::npos) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(kPollInterval);
    } while (std::chrono::steady_clock::now() < deadline);
    return ::testing::AssertionFailure() << step << ": \"" << text << "\" stays in the pane:\n" << pane;
  }

  // The exit status marlset ended with, or -1.
  int WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    const std::string file = root + "/exit-status";
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadFile(file);
      // The newline tells that echo has finished. The shell creates the file before echo writes to
      // it, so a poll in between can find it empty.
      if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
      std::this_thread::sleep_for(kPollInterval);
    }
    // No exit status of a program can be -1, so a timeout is not mistaken for one.
    return -1;
  }

  testing_support::TempDir dir;
  std::string tmux_binary;
  std::string root;
  std::string config;
};

// marlset writes paths in lower case, so expected paths go through here, including the temporary
// directory's own part. The unsigned char matters because tolower is undefined for negative
// values.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Follows the PgDn chain from General information to Routes in one session, so that a single
// MARLOCK.NEW has to hold the edits of every screen. Each later check of the written file belongs
// to a step made here.
TEST_F(MarlsetTerminalTest, WalksEveryScreenAndWritesMarlockNew) {
  Tmux tmux(tmux_binary);
  ASSERT_TRUE(tmux.Start(root, "xterm-256color", {"CNAMES.@@@"}));
  ASSERT_TRUE(Shows(tmux, "Marlock v1.3", "start"));
  ASSERT_TRUE(Shows(tmux, "General information", "menu"));
  ASSERT_TRUE(Shows(tmux, "Press F1 for help", "status line"));

  // General information: tagline, a switch and the duplicate count.
  tmux.Type("g");
  ASSERT_TRUE(Shows(tmux, "General information ", "General information"));
  // The name comes from the SYSOP line of MARLOCK.CFG, so the form shows values that were read and
  // not defaults.
  ASSERT_TRUE(Shows(tmux, "John Smith", "sysop read"));
  // Alt with a letter goes straight to a field. The text typed next ends up in the TAG line, as
  // the switch does in NETWORK and the 300 in DUPE_CHECK.
  tmux.Send({"M-t"});
  tmux.Type("Tmux BBS");
  tmux.Send({"M-e"});
  tmux.Send({"Space"});
  ASSERT_TRUE(Shows(tmux, "<X> Network", "Network switched on"));
  tmux.Send({"M-c"});
  tmux.Type("300");
  tmux.Send({"F1"});
  ASSERT_TRUE(Shows(tmux, "Range: 1-9999, default is 200.", "help of Duplicate checking"));
  // Closes the help window, so that the PageDown after it reaches the form.
  tmux.Send({"Space"});
  tmux.Send({"PageDown"});

  // Archivers, opened by PgDn.
  ASSERT_TRUE(Shows(tmux, " Archivers ", "Archivers"));
  tmux.Send({"M-z"});
  tmux.Type("zip -j");
  tmux.Send({"PageDown"});

  // AKAs: a second one in slot 1.
  ASSERT_TRUE(Shows(tmux, " Aliases ", "AKA list"));
  // AKA 1 from the configuration sits in slot 0; Right moves on to the empty slot 1.
  tmux.Send({"Right"});
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, " Edit AKA ", "Edit AKA"));
  tmux.Type("2");
  tmux.Send({"Tab"});
  tmux.Type("2:250/10");
  tmux.Send({"Enter"});
  tmux.Send({"Enter"});
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, "  2 2:250/10", "AKA list refreshed"));
  tmux.Send({"PageDown"});

  // Areas: a new area whose name, path and file come from the pick list.
  ASSERT_TRUE(Shows(tmux, " Areas ", "Areas"));
  ASSERT_TRUE(Shows(tmux, "  100 C_ECHO", "area read"));
  tmux.Send({"Right"});
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, " Edit AREA ", "Edit AREA"));
  tmux.Type("200");
  tmux.Send({"Tab"});
  tmux.Send({"F2"});
  ASSERT_TRUE(Shows(tmux, " PCBoard areas ", "conference pick list"));
  // C_ECHO comes first in the list, SYSOP second.
  tmux.Send({"Right"});
  // The doubled backslash is one character in the pane: the list sets it between directory and
  // file name.
  ASSERT_TRUE(Shows(tmux, "/pcb/sysop\\SYSMSG", "path of the second conference"));
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, "SYSMSG", "picked"));
  // The only choice made for this area beyond its number and the picked values. Area 200 is later
  // expected with DUPE at the end of its line, area 100 without.
  tmux.Send({"M-t"});
  tmux.Send({"Down"});
  tmux.Send({"Tab"});
  tmux.Send({"Escape"});
  ASSERT_TRUE(Shows(tmux, "  200 SYSOP", "new area in the list"));
  // PageDown leaves the list for the next screen only from its last slot, so Ctrl-PageDown goes
  // there first.
  tmux.Send({"C-PageDown"});
  tmux.Send({"PageDown"});

  // Nodes: Crash mail, the second AKA from its pick list, both areas.
  ASSERT_TRUE(Shows(tmux, " Node declarations ", "Nodes"));
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, " Edit Node ", "Edit Node"));
  // Two steps down lead to Crash, which is written as FLOW_TYPE CRASH.
  tmux.Send({"M-m"});
  tmux.Send({"Down"});
  tmux.Send({"Down"});
  tmux.Send({"Tab"});
  ASSERT_TRUE(Shows(tmux, "(*) Crash", "Crash chosen"));
  tmux.Send({"M-a"});
  tmux.Send({"F2"});
  ASSERT_TRUE(Shows(tmux, " Select AKA ", "AKA pick list"));
  tmux.Send({"Down"});
  tmux.Send({"Enter"});
  // The AKA label, then the field at column 7.
  ASSERT_TRUE(Shows(tmux, "AKA   2", "AKA picked"));
  tmux.Send({"Escape"});
  // F2 means different things in the form and in the list: there it opened the AKA pick list, here
  // it has to open the area selection. The form must be gone before it is sent.
  ASSERT_TRUE(Gone(tmux, " Edit Node ", "back in the node list"));
  tmux.Send({"F2"});
  ASSERT_TRUE(Shows(tmux, " Areas for node 2:250/7 ", "area selection"));
  // The node already has area 100 from the configuration. Marking the second one gives the list
  // 100,200.
  tmux.Send({"Down"});
  tmux.Send({"Space"});
  // The name takes 30 columns, the 5 of SYSOP and 25 blanks, before the mark.
  ASSERT_TRUE(Shows(tmux, "   200 SYSOP" + std::string(25, ' ') + "\u221A", "second area marked"));
  tmux.Send({"Escape"});
  ASSERT_TRUE(Gone(tmux, " Areas for node ", "selection closed"));
  tmux.Send({"PageDown"});

  // Routes, opened by PgDn: one to this system refused, then taken to the
  // node; another put before it, to a node without a declaration.
  ASSERT_TRUE(Shows(tmux, " Netmail routes ", "Routes"));
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, " Edit ROUTE ", "Edit ROUTE"));
  // This is the ORIGIN address, which a route may not name as its node.
  tmux.Type("2:250/5");
  tmux.Send({"Tab"});
  tmux.Type("2:*");
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, "Node 2:250/5 is an address of this system:", "own address refused"));
  tmux.Send({"Enter"});
  ASSERT_TRUE(Gone(tmux, "is an address of this system", "the form again"));
  // The form still holds the refused address; Ctrl-Y clears the field before the new one is typed.
  tmux.Send({"M-n"});
  tmux.Send({"C-y"});
  tmux.Type("2:250/7");
  tmux.Send({"Enter"});
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, " 2:250/7          2:*", "route in the list"));
  // Insert opens a form for a route before the current one, so 2:250/8 comes ahead of 2:250/7 in
  // the list and in the file.
  tmux.Send({"IC"});
  ASSERT_TRUE(Shows(tmux, " Edit ROUTE ", "Edit ROUTE for a new one"));
  tmux.Type("2:250/8");
  tmux.Send({"Tab"});
  tmux.Type("2:251/1");
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, "has no Node declaration:", "undeclared node warned about"));
  // Unlike the own address, an undeclared node is only warned about: after Enter the route is
  // kept.
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, " 2:250/8          2:251/1", "second route in the list"));
  tmux.Send({"Escape"});

  // The leaving question, then the missing base of the new area.
  ASSERT_TRUE(Gone(tmux, " Netmail routes ", "menu again"));
  tmux.Send({"Escape"});
  ASSERT_TRUE(Shows(tmux, "Write changed configuration to", "leaving question"));
  // Writing begins with this answer and stops again at the missing base, so a second question has
  // to be answered before marlset can end.
  tmux.Type("y");
  ASSERT_TRUE(Shows(tmux, "does not exist!", "message base question"));
  tmux.Type("y");
  EXPECT_EQ(WaitForExit(), 0);

  // Read only after the exit, when the file is complete.
  const std::string written = ReadFile(root + "/MARLOCK.NEW");
  ASSERT_FALSE(written.empty());
  const std::string sysop = Lower(root + "/pcb/sysop");
  const std::string cecho = Lower(root + "/pcb/cecho");
  // The column is as wide as the longest path plus two. Both paths end in a name of five letters,
  // so they are equally long and each is followed by two blanks.
  const std::size_t p = sysop.size() + 2;   // the path column
  const auto padded = [](std::string text, std::size_t width) {
    // max keeps a text that is longer than the width from being cut.
    text.resize(std::max(text.size(), width), ' ');
    return text;
  };
  // The elements must share one type for the loop to accept the braces, hence the explicit
  // std::string around plain literals. Leading "\r\n" ties a match to the start of a line, and a
  // trailing one shows that nothing follows on it.
  for (const std::string& line : {
           std::string("\r\nNETWORK     On"),
           std::string("\r\nDUPE_CHECK  300"),
           std::string("\r\nZIP          zip -j"),
           std::string("\r\nTAG         Tmux BBS"),
           std::string("\r\nAKA       1 2:250/9"),
           std::string("\r\nAKA       2 2:250/10"),
           "\r\nAREA    100 C_ECHO   " + padded(cecho, p) + "\r\n",
           "\r\nAREA    200 SYSOP    " + padded(sysop, p) + "DUPE\r\nAREA_MSGS   sysmsg\r\n",
           // The node has no sysop of its own.
           std::string("\r\nNODE       2:250/7          100,200\r\nUSE_AKA    2\r\nFLOW_TYPE  CRASH\r\n;"),
           // Routes in the order the screen left them.
           std::string("\r\nROUTE      2:250/8 2:251/1\r\nROUTE      2:250/7 2:*\r\n"),
       }) {
    EXPECT_NE(written.find(line), std::string::npos) << "no " << line << " in\n" << written;
  }
  // Eight characters are the line break and the six of ;<eof>, so no line end follows the last
  // line.
  EXPECT_EQ(written.substr(written.size() - 8), "\r\n;<eof>");
  EXPECT_EQ(ReadFile(root + "/MARLOCK.CFG"), config) << "MARLOCK.CFG is never written";
  // The base asked about was created empty.
  EXPECT_EQ(ReadFile(root + "/pcb/sysop/sysmsg").size(), 128u);
  EXPECT_EQ(ReadFile(root + "/pcb/sysop/sysmsg.ndx"), std::string(16384, '\0'));
}

// A base path longer than the form's 64 columns, in a real terminal: END
// brings its end into the field, the window stays whole, and MARLOCK.NEW
// gets the path whole.
TEST_F(MarlsetTerminalTest, LongPathScrollsInTheAreaFormAndIsWrittenWhole) {
  // Pieces of 29 characters are added until the path has at least 200, well beyond the 64 columns
  // of the field.
  std::string deep = root;
  while (deep.size() < 200) deep += "/hostile-million-relay-points";
  // The repeated pieces look alike, so a distinct last part is what identifies the end of the
  // path.
  deep += "/light";
  std::filesystem::create_directories(deep);
  // With the base in place no question follows the y at the end, and marlset exits directly.
  WriteFile(deep + "/MSGS", std::string(128, ' '));
  WriteFile(deep + "/MSGS.NDX", std::string(16384, '\0'));
  WriteFile(root + "/MARLOCK.CFG", "ORIGIN 2:250/5\r\nAREA 100 LIGHT " + deep + "\r\n");
  Tmux tmux(tmux_binary);
  ASSERT_TRUE(tmux.Start(root, "xterm-256color", {"CNAMES.@@@"}));
  ASSERT_TRUE(Shows(tmux, "Press F1 for help", "menu"));
  tmux.Type("a");
  ASSERT_TRUE(Shows(tmux, "  100 LIGHT", "area read"));
  tmux.Send({"Enter"});
  ASSERT_TRUE(Shows(tmux, " Edit AREA ", "Edit AREA"));
  ASSERT_TRUE(Shows(tmux, deep.substr(0, 64), "the start of the path"));
  tmux.Send({"M-p"});
  tmux.Send({"End"});
  // The cursor stands behind the last character and takes one of the 64 columns, which leaves 63
  // for the path.
  ASSERT_TRUE(Shows(tmux, deep.substr(deep.size() - 63) + " ", "END: the end of the path in sight"));
  const std::string pane = tmux.Capture();
  // The start must have scrolled out, not merely be joined by the end elsewhere in the window.
  EXPECT_EQ(pane.find(deep.substr(0, 64)), std::string::npos) << pane;
  tmux.Send({"Enter"});
  ASSERT_TRUE(Gone(tmux, " Edit AREA ", "back in the list"));
  tmux.Send({"Escape"});
  ASSERT_TRUE(Shows(tmux, "Press F1 for help", "menu again"));
  tmux.Send({"Escape"});
  ASSERT_TRUE(Shows(tmux, "Write changed configuration to", "leaving question"));
  tmux.Type("y");
  EXPECT_EQ(WaitForExit(), 0);
  const std::string written = ReadFile(root + "/MARLOCK.NEW");
  // Columns follow the longest entry: LIGHT has five letters and is followed by three blanks,
  // where the six of C_ECHO make the column nine wide in the other test. The path is followed by
  // its two blanks.
  EXPECT_NE(written.find("\r\nAREA    100 LIGHT   " + Lower(deep) + "  \r\n"), std::string::npos) << written;
}

TEST_F(MarlsetTerminalTest, NoLeavesWithoutWritingOnATerminalWithoutColours) {
  Tmux tmux(tmux_binary);
  // This terminal type has no colours, and the option is given in upper case.
  ASSERT_TRUE(tmux.Start(root, "xterm-mono", {"CNAMES.@@@", "/M"}));
  ASSERT_TRUE(Shows(tmux, "Nodes", "menu"));
  // Into a screen and out, then the question: ESC goes back, No leaves.
  tmux.Type("k");
  ASSERT_TRUE(Shows(tmux, " Aliases ", "AKA list"));
  tmux.Send({"Escape"});
  ASSERT_TRUE(Shows(tmux, "  AKAs  ", "menu again"));
  tmux.Send({"Escape"});
  ASSERT_TRUE(Shows(tmux, "before leaving the program?", "leaving question"));
  tmux.Send({"Escape"});
  // The next question has the same text, so without this wait the check after the second Escape
  // could be met by the first one.
  ASSERT_TRUE(Gone(tmux, "before leaving", "back in the menu"));
  tmux.Send({"Escape"});
  ASSERT_TRUE(Shows(tmux, "before leaving the program?", "asked again"));
  tmux.Type("n");
  EXPECT_EQ(WaitForExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(root + "/MARLOCK.NEW"));
  EXPECT_EQ(ReadFile(root + "/MARLOCK.CFG"), config);
}

// Started elsewhere with -d, marlset edits the MARLOCK.CFG of that
// directory and writes MARLOCK.NEW beside it.
TEST_F(MarlsetTerminalTest, SystemDirectoryNamedWithTheOption) {
  std::filesystem::create_directories(root + "/sys");
  // Moved rather than copied, so that reading the configuration from the starting directory would
  // find nothing. CNAMES.@@@ stays in root.
  std::filesystem::rename(root + "/MARLOCK.CFG", root + "/sys/MARLOCK.CFG");
  Tmux tmux(tmux_binary);
  ASSERT_TRUE(tmux.Start(root, "xterm-256color", {"-d", "sys", "CNAMES.@@@"}));
  ASSERT_TRUE(Shows(tmux, "General information", "menu"));
  tmux.Send({"Escape"});
  ASSERT_TRUE(Shows(tmux, "before leaving the program?", "leaving question"));
  tmux.Type("y");
  EXPECT_EQ(WaitForExit(), 0) << tmux.Capture();
  EXPECT_FALSE(std::filesystem::exists(root + "/MARLOCK.NEW"));
  const std::string written = ReadFile(root + "/sys/MARLOCK.NEW");
  // The words of the lines, whatever the columns.
  std::string words;
  // Drops carriage returns and reduces a run of blanks to one: "AREA    100 C_ECHO   /" becomes
  // "AREA 100 C_ECHO /". The test for empty comes first because back() needs a character.
  for (char c : written) {
    if (c == '\r') continue;
    if (c != ' ' || (!words.empty() && words.back() != ' ')) words += c;
  }
  EXPECT_NE(words.find("\nORIGIN 2:250/5\n"), std::string::npos) << written;
  EXPECT_NE(words.find("\nAREA 100 C_ECHO "), std::string::npos) << written;
  EXPECT_EQ(ReadFile(root + "/sys/MARLOCK.CFG"), config);
}

// A terminal that cannot place the cursor, and one unknown to terminfo, are
// refused alike before a question is asked.
TEST_F(MarlsetTerminalTest, TerminalsWithoutCursorAddressingAreRefused) {
  // Both messages, of 70 and 72 characters, fit into the 80 columns. A longer one would be
  // wrapped, and the search in the captured pane would miss it.
  const std::pair<const char*, const char*> cases[] = {
      {"dumb", "MARLSET needs a terminal: terminal type dumb cannot address the cursor"},
      {"marlock-no-such-terminal", "MARLSET needs a terminal: unknown terminal type marlock-no-such-terminal"},
  };
  for (const auto& [term, message] : cases) {
    SCOPED_TRACE(term);
    // The directory serves both cases. A status left by the first would end the second's wait at
    // once.
    std::filesystem::remove(root + "/exit-status");
    Tmux tmux(tmux_binary);
    // The message has to be read after marlset has ended, so the pane is kept; the destructor of
    // tmux closes it at the end of the round.
    ASSERT_TRUE(tmux.Start(root, term, {"CNAMES.@@@"}, true));
    ASSERT_EQ(WaitForExit(), 1);
    const std::string pane = tmux.Capture();
    EXPECT_NE(pane.find(message), std::string::npos) << pane;
    EXPECT_EQ(pane.find("Marlock v1.3"), std::string::npos) << pane;
    EXPECT_FALSE(std::filesystem::exists(root + "/MARLOCK.NEW"));
  }
}

}  // namespace
}  // namespace screen_testing
