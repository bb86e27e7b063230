// The built marlset without a terminal: the usage text, a missing
// CNAMES.@@@ and a missing terminal end it before anything is drawn, and
// leave MARLOCK.CFG as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/editor/editor_screen_fixture.h"
#include "tests/support/test_support.h"

namespace screen_testing {
namespace {

using testing_support::RunProgram;

std::string Marlset() { return testing_support::BinDir() + "/marlset"; }

// Compared in full. An exit for missing arguments puts an error line before this text, while
// --help prints it alone.
constexpr const char* kUsage =
    "Usage:   MARLSET path [/m]\n"
    "Where:   path is path&name of CNAMES.@@@\n"
    "         /m Force monochrome mode\n"
    "\n"
    "You must be positioned to directory where MARLOCK.CFG is located!\n"
    "\n"
    "Example: MARLSET c:\\pcb\\main\\cnames.@@@ /m\n";

TEST(MarlsetProgramTest, WithoutArgumentsPrintsTheUsage) {
  testing_support::TempDir dir;
  const auto run = RunProgram({Marlset()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "MARLSET abnormal exit: Invalid argument\n" + std::string(kUsage));
}

TEST(MarlsetProgramTest, MissingConferenceFileEndsBeforeTheScreen) {
  testing_support::TempDir dir;
  WriteFile("MARLOCK.CFG", "ORIGIN 2:250/5\r\n");
  // RunProgram gives marlset no terminal, so this message rather than the one about the terminal
  // shows that the conference list is opened first.
  const auto run = RunProgram({Marlset(), "nowhere/CNAMES.@@@", "/m"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "MARLSET abnormal exit: Cannot open CNAMES.@@@\n");
  EXPECT_EQ(ReadFile("MARLOCK.CFG"), "ORIGIN 2:250/5\r\n");
}

TEST(MarlsetProgramTest, WithoutATerminalItSaysSoAndWritesNothing) {
  testing_support::TempDir dir;
  WriteFile("MARLOCK.CFG", "ORIGIN 2:250/5\r\n");
  WriteFile("CNAMES.@@@", CnamesBytes({{"C_ECHO", "/pcb/cecho/MSGS"}}));
  const auto run = RunProgram({Marlset(), "CNAMES.@@@"});
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 matches a prefix only. The reason after the colon is left open here.
  EXPECT_EQ(run.out.rfind("MARLSET needs a terminal: ", 0), 0u) << run.out;
  // ESC starts the terminal control sequences, so its absence means that no screen output was
  // begun.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "nothing was drawn";
  EXPECT_EQ(ReadFile("MARLOCK.CFG"), "ORIGIN 2:250/5\r\n");
  EXPECT_FALSE(std::filesystem::exists("MARLOCK.NEW"));
}

// -d (or MARLOCK_DIR) names the system directory; the conference list is
// still named from where marlset was started.
TEST(MarlsetProgramTest, SystemDirectoryIsNamedWithOptionOrEnvironment) {
  testing_support::TempDir dir;
  std::filesystem::create_directories("sys");
  WriteFile("sys/MARLOCK.CFG", "ORIGIN 2:250/5\r\n");
  WriteFile("CNAMES.@@@", CnamesBytes({{"C_ECHO", "/pcb/cecho/MSGS"}}));
  const std::string terminal = "MARLSET needs a terminal: ";
  // CNAMES.@@@ lies in the starting directory and not in sys. A plain CNAMES.@@@ therefore gets as
  // far as the terminal check, while sys/CNAMES.@@@ fails even with MARLOCK_DIR=sys. In the last
  // row the missing system directory is reported instead. env sets the variable for the child
  // alone, so the test's own environment stays as it was.
  const struct {
    std::vector<std::string> argv;
    std::string out;   // its start
  } cases[] = {
      {{Marlset(), "-d", "sys", "CNAMES.@@@"}, terminal},
      {{Marlset(), "-dsys", "CNAMES.@@@", "/m"}, terminal},
      {{"/usr/bin/env", "MARLOCK_DIR=sys", Marlset(), "CNAMES.@@@"}, terminal},
      {{"/usr/bin/env", "MARLOCK_DIR=sys", Marlset(), "sys/CNAMES.@@@"}, "MARLSET abnormal exit: Cannot open CNAMES.@@@\n"},
      {{Marlset(), "-d", "nowhere", "CNAMES.@@@"}, "Cannot open nowhere: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The last two arguments label the case, such as "sys CNAMES.@@@". A row needs at least two,
    // or the index wraps round.
    SCOPED_TRACE(c.argv[c.argv.size() - 2] + " " + c.argv.back());
    const auto run = RunProgram(c.argv);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << run.out;
  }
  EXPECT_EQ(ReadFile("sys/MARLOCK.CFG"), "ORIGIN 2:250/5\r\n");
  // Neither the system directory nor the starting one may get an output file.
  EXPECT_FALSE(std::filesystem::exists("sys/MARLOCK.NEW"));
  EXPECT_FALSE(std::filesystem::exists("MARLOCK.NEW"));
}

TEST(MarlsetProgramTest, HelpAndVersionAnswerWithStatusZero) {
  testing_support::TempDir dir;
  // The same text as without arguments, but with status 0 and no error line before it.
  const auto help = RunProgram({Marlset(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kUsage);
  const auto version = RunProgram({Marlset(), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "marlset 1.3\n");
}

}  // namespace
}  // namespace screen_testing
