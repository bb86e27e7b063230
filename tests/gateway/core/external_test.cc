// The runner of external programs: exit codes, programs that cannot start,
// output copied line by line when standard output is no terminal, and the
// framed window on a terminal, read back through a small VT100 screen model.
#include "gateway/core/external.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "tests/gateway/mailer_fixture.h"

namespace {

using namespace mailer_testing;

// An 80 x 25 screen that understands what the window is drawn with: cursor
// addressing, save and restore, the line-drawing character set and bold.
class Screen {
 public:
  Screen() {
    for (auto& row : cells_) row.fill(' ');
  }

  void Feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c != '\x1b') {
        Put(c);
        continue;
      }
      const char next = bytes.at(++i);
      if (next == '7') {
        saved_ = {row_, column_};
      } else if (next == '8') {
        std::tie(row_, column_) = saved_;
      } else if (next == '(') {
        lineDrawing_ = bytes.at(++i) == '0';
      } else if (next == '[') {
        std::string params;
        while (!std::isalpha(static_cast<unsigned char>(bytes.at(++i)))) params += bytes[i];
        Csi(params, bytes[i]);
      }
    }
  }

  std::string Row(int row, int from, int to) const {   // 1-based, inclusive
    std::string text;
    for (int c = from; c <= to; ++c) text += cells_[row - 1][c - 1];
    return text;
  }
  bool Bold(int row, int column) const { return bold_[row - 1][column - 1]; }
  std::pair<int, int> Cursor() const { return {row_, column_}; }

 private:
  void Put(char c) {
    if (c == '\n' || c == '\r') return;   // the window only addresses cells
    if (lineDrawing_) {
      static const std::string from = "lqkxmjtu", to = "+-+|++[]";
      const std::size_t k = from.find(c);
      if (k != std::string::npos) c = to[k];
    }
    cells_.at(row_ - 1).at(column_ - 1) = c;
    bold_[row_ - 1][column_ - 1] = bold_on_;
    if (column_ < 80) ++column_;
  }

  void Csi(const std::string& params, char command) {
    if (command == 'H') {
      const std::size_t semicolon = params.find(';');
      row_ = std::stoi(params.substr(0, semicolon));
      column_ = std::stoi(params.substr(semicolon + 1));
    } else if (command == 'm') {
      bold_on_ = params == "1";
    }
  }

  std::array<std::array<char, 80>, 25> cells_;
  std::array<std::array<bool, 80>, 25> bold_{};
  int row_ = 1, column_ = 1;
  std::pair<int, int> saved_{1, 1};
  bool lineDrawing_ = false;
  bool bold_on_ = false;
};

class ExternalTest : public MailerTest {};

// PATH for one test, restored afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_ = "/usr/bin:/bin";
};

void MakeProgram(const std::string& path, bool executable = true) {
  fs::create_directories(fs::path(path).parent_path());
  platform::WriteWholeFile(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

TEST_F(ExternalTest, ProgramsAreFoundAsConfiguredThenAlongPathThenAmongTheFrontEnds) {
  // The build tree is laid out as an installation: the front-ends beside bin/.
  const std::vector<std::string> frontEnds = gateway::FrontEndDirectories();
  ASSERT_FALSE(frontEnds.empty());
  EXPECT_EQ(frontEnds[0], (fs::path(testing_support::BinDir()) / ".." / "libexec" / "marlock").lexically_normal());
  const std::string here = fs::current_path().string();
  MakeProgram(here + "/path1/PKZIP", false);   // not executable: passed over
  MakeProgram(here + "/path2/PKZIP");
  MakeProgram(here + "/Tools/PKZIP");

  struct Case {
    const char* path;
    std::string program;
    std::string found;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "PKZIP", frontEnds[0] + "/PKZIP"},
      {"/usr/bin:/bin", "PKUNZIP", frontEnds[0] + "/PKUNZIP"},
      {"path1:path2:/usr/bin", "PKZIP", "path2/PKZIP"},
      {"/usr/bin:/bin", "sh", "/usr/bin/sh"},
      // A name with a directory is taken as written, in DOS spelling too;
      // PATH is not asked.
      {"path2", "tools\\pkzip", "Tools/PKZIP"},
      {"path2", here + "/Tools/PKZIP", here + "/Tools/PKZIP"},
      {"path2", "elsewhere/PKZIP", ""},
      {"path2", "path1/PKZIP", ""},
      {"/usr/bin:/bin", "marlock-test-no-such-program", ""},
      {"/usr/bin:/bin", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (" " + c.program));
    ScopedPath path(c.path);
    EXPECT_EQ(gateway::LocateProgram(c.program), c.found);
  }
  // The program run is the one found.
  ScopedPath path("/usr/bin:/bin");
  platform::WriteWholeFile("packet", "data");
  EXPECT_EQ(gateway::RunExternal(ctx_, "", "PKZIP", {"-M", "bundle", "packet"}, false), 0);
  EXPECT_EQ(Read("bundle").substr(0, 4), "PK\x03\x04");
  EXPECT_FALSE(Exists("packet"));
}

TEST_F(ExternalTest, AProgramThatCannotStartIsNamedWithTheReasonInTheLog) {
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "at");
  MakeProgram("tools/PKZIP", false);
  gateway::ReportCannotExecute(ctx_, "marlock-test-no-such-program", ENOENT);
  gateway::ReportCannotExecute(ctx_, "tools\\PKZIP", EACCES);
  ctx_.logFile.Close();
  EXPECT_EQ(Read("MARLOCK.LOG"),
            "\n             ERROR: Cannot execute external program! "
            "\n             Program  : marlock-test-no-such-program: No such file or directory"
            "\n             ERROR: Cannot execute external program! "
            "\n             Program  : tools/PKZIP: Permission denied");
  EXPECT_EQ(console_.err,
            "ERROR: Cannot execute external program! \n\aReason: marlock-test-no-such-program: No such file or directory\n"
            "ERROR: Cannot execute external program! \n\aReason: tools/PKZIP: Permission denied\n");
}

TEST_F(ExternalTest, ExitCodeAndOutputOffTheTerminal) {
  const std::string script = "echo one; printf 'two\\r\\n' >&2; printf 'xx\\rthree'; exit 3";
  const int status = gateway::RunExternal(ctx_, " Executing: TEST ", "sh", {"-c", script}, true);
  EXPECT_EQ(status, 3);
  console_.Flush();
  // Standard error in the same stream; each line as it finally stood, and a
  // line left open by the program is ended.
  EXPECT_EQ(console_.out, "one\ntwo\nthree\n");
}

TEST_F(ExternalTest, ProgramThatCannotStartGivesMinusOne) {
  errno = 0;
  EXPECT_EQ(gateway::RunExternal(ctx_, "", "marlock-test-no-such-program", {}, false), -1);
  EXPECT_EQ(errno, ENOENT);
  platform::WriteWholeFile("not-executable", "#!/bin/sh\n");
  EXPECT_EQ(gateway::RunExternal(ctx_, "", "./not-executable", {}, false), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(ExternalTest, WindowOnTheTerminalFramesTheOutputAndIsRemovedAfterwards) {
  platform::CapturedConsole terminal(true);
  gateway::Context ctx(env_, terminal);
  terminal.Write("\x1b[22;5H");   // where the run's own output stands
  // Thirteen lines and a line longer than the area's 69 columns, which
  // wraps: the eleven-line area keeps the last of them.
  const std::string script =
      "i=1; while [ $i -le 13 ]; do echo line$i; i=$((i+1)); done; printf '%070d' 0";
  EXPECT_EQ(gateway::RunExternal(ctx, " Executing: PKZIP -M ", "sh", {"-c", script}, true), 0);

  const std::string& bytes = terminal.out;
  const std::size_t removal = bytes.rfind("\x1b[0m");   // the window comes down from here
  ASSERT_NE(removal, std::string::npos);
  Screen shown;
  shown.Feed(std::string_view(bytes).substr(0, removal));

  EXPECT_EQ(shown.Row(5, 3, 77), "+---] Executing: PKZIP -M [" + std::string(47, '-') + "+");
  EXPECT_TRUE(shown.Bold(5, 8));
  EXPECT_TRUE(shown.Bold(5, 28));
  EXPECT_FALSE(shown.Bold(5, 29));
  EXPECT_EQ(shown.Row(18, 3, 77), "+" + std::string(73, '-') + "+");
  EXPECT_EQ(shown.Row(6, 3, 77), "|" + std::string(73, ' ') + "|");
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const std::string line = "line" + std::to_string(i + 5);
    EXPECT_EQ(shown.Row(7 + i, 3, 77), "|  " + line + std::string(69 - line.size(), ' ') + "  |");
  }
  EXPECT_EQ(shown.Row(16, 6, 74), std::string(69, '0'));
  EXPECT_EQ(shown.Row(17, 6, 74), "0" + std::string(68, ' '));
  EXPECT_EQ(shown.Cursor(), std::make_pair(17, 7));

  Screen after;
  after.Feed(bytes);
  for (int row = 5; row <= 18; ++row) EXPECT_EQ(after.Row(row, 1, 80), std::string(80, ' ')) << row;
  EXPECT_EQ(after.Cursor(), std::make_pair(22, 5));
}

TEST_F(ExternalTest, WithoutTheWindowTheTerminalGetsTheOutputAsItIs) {
  platform::CapturedConsole terminal(true);
  gateway::Context ctx(env_, terminal);
  EXPECT_EQ(gateway::RunExternal(ctx, "", "printf", {"a\\rb\\n"}, false), 0);
  EXPECT_EQ(terminal.out, "a\rb\n");
}

}  // namespace
