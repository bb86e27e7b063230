// The gateway's command line, run sequence, log and console output, run
// in-process with a fixed clock, and once as the built program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/commands/driver.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kBanner = "\nMarlock 1.3 - Fido to PCBoard mail converter\n";

const std::string kUsage =
    "Usage:  MARLOCK [-d dir] [?] [command] [area name] [number] STRIP RESET FORCE DOOR\n\n"
    "\t-d dir  = System directory (MARLOCK.CFG, MARLOCK.LOG, ...), else\n"
    "\t\t  MARLOCK_DIR, else the current directory\n"
    "\t?       = Displays a command summary (this screen)\n"
    "\tSET     = Sets last read pointer(s) to [number] in [area name]\n"
    "\t\t  Replace [area name] with ALL to set all areas\n"
    "\t\t  Replace [number] with TOP to set pointer(s) to top\n"
    "\tLIST    = List status of [area name]\n"
    "\t\t  Replace [area name] with ALL to list all areas\n"
    "\tSTAT    = Cummulative import/export statistic for all areas\n"
    "\t\t  Use RESET to reset statistic to 0\n"
    "\tEXPORT  = Exports mesagges from PCBoard conferences to FidoNet packet\n"
    "\tIMPORT  = Imports mesagges from FidoNet packets to PCBoard conferences\n"
    "\tTOSS    = Single pass EXPORT/IMPORT\n"
    "\tRETOSS  = Tosses again what was set aside (*.BAD, BAD directory)\n"
    "\tCHECK   = Reports what in MARLOCK.CFG will fail, [binkd.cfg] too\n"
    "\tQUEUE   = Lists what waits per node and what was set aside\n"
    "\tSTRIP   = Strips characters if equal to, or higher than CHR(128)\n"
    "\tFORCE   = Forces export of messages with '* Origin:' lines\n"
    "\tDOOR    = Used when you run Marlock as a PCBoard door\n"
    "\n\tFor more information, consult the Users Manual, MARLOCK.DOC\n";

const char* kConfig =
    "; sample\n"
    "ORIGIN 2:5/2\n"
    "AKA 1 2:6/1\n"
    "AREA 1 C_ECHO cecho\n"
    "AREA 2 D_ECHO decho NOBASE\n"
    "NODE 2:5/7 1,2\n"
    "NET_MAIL matrix\n"
    "LOST_MAIL lost\n";

// Thursday 3 December 1992, 04:28:39.
platform::LocalTime Thursday() {
  platform::LocalTime t;
  t.year = 1992; t.month = 12; t.day = 3; t.hour = 4; t.minute = 28; t.second = 39; t.weekday = 4;
  return t;
}

// An empty base as PCBoard leaves it: header record and a zeroed index.
void MakeEmptyBase(const std::string& dir, const std::string& name) {
  fs::create_directories(dir);
  std::string header(128, ' ');
  for (int i = 0; i < 12; ++i) header[i] = '\0';
  ASSERT_TRUE(platform::WriteWholeFile(dir + "/" + name, header));
  ASSERT_TRUE(platform::WriteWholeFile(dir + "/" + name + ".NDX", std::string(16384, '\0')));
}

class DriverTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    platform::CapturedConsole console;
    int status = gateway::RunMarlock(args, env_, console);
    console.Flush();
    out_ = console.out;
    err_ = console.err;
    return status;
  }
  std::string Log() { return platform::ReadWholeFile("MARLOCK.LOG").value_or("<none>"); }
  void WriteConfig(const std::string& text) { ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CFG", text)); }

  testing_support::TempDir dir_;
  platform::FixedEnv env_{Thursday()};
  std::string out_, err_;
};

TEST_F(DriverTest, IncompleteOrUnknownCommandsShowUsageWithoutReadingTheConfiguration) {
  WriteConfig("NO SUCH KEYWORD\n");   // an error, were it read
  const std::vector<std::vector<std::string>> lines = {
      {}, {"?"}, {"LIST"}, {"list"}, {"SET", "C_ECHO"}, {"HELP"}, {"EXPORTX"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.empty() ? std::string("(empty)") : line[0]);
    EXPECT_EQ(Run(line), 1);
    EXPECT_EQ(out_, kBanner + kUsage);
    EXPECT_EQ(err_, "");   // no "Cannot open MARLOCK.CFG": it was not read
  }
  // Each run added its start line and no exit line.
  EXPECT_EQ(Log().find("Normal exit"), std::string::npos);
  EXPECT_NE(Log().find("\n\nDec 03 1992, 04:28 (Thu) LIST"), std::string::npos);
}

TEST_F(DriverTest, LowerCaseCommandLineIsUpperCasedAndLogged) {
  WriteConfig(kConfig);
  EXPECT_EQ(Run({"list", "c_echo"}), 0);
  EXPECT_EQ(Log(),
            "\n\nDec 03 1992, 04:28 (Thu) LIST C_ECHO"
            "\nDec 03 1992, 04:28 (Thu) Normal exit");
  EXPECT_NE(out_.find("  C_ECHO  "), std::string::npos) << out_;
}

TEST_F(DriverTest, StartUpSummaryFollowsTheBanner) {
  WriteConfig(kConfig);
  env_.SetFreeMemory(600 * 1024 + 1023);
  EXPECT_EQ(Run({"STAT"}), 0);
  EXPECT_EQ(out_.substr(0, kBanner.size()), kBanner);
  const std::string summary =
      "ORIGIN 2:5/2\nMemory: 600K\nAreas : 2\nNodes : 1\nAKAs  : 1\n"
      "Reading last read pointers...\n";
  EXPECT_EQ(out_.substr(kBanner.size(), summary.size()), summary);
}

TEST_F(DriverTest, PointOriginIsShownWithItsPoint) {
  WriteConfig("ORIGIN 2:5/2.3\n");
  EXPECT_EQ(Run({"STAT"}), 0);
  EXPECT_NE(out_.find("\nORIGIN 2:5/2.3\n"), std::string::npos);
}

TEST_F(DriverTest, MailCommandIgnoresUnknownWordsAndWritesStatisticsAndPointers) {
  WriteConfig(kConfig);
  MakeEmptyBase("cecho", "MSGS");
  MakeEmptyBase("matrix", "MATRIX");
  MakeEmptyBase("lost", "LOST");
  for (const char* command : {"EXPORT", "IMPORT", "TOSS"}) {
    SCOPED_TRACE(command);
    fs::remove("MARLOCK.CNF");
    fs::remove("MARLOCK.STA");
    EXPECT_EQ(Run({command, "BOGUS", "strip", "force"}), 0);
    EXPECT_TRUE(fs::exists("MARLOCK.STA"));
    // The control file now holds a record for each area, pseudo-areas
    // included, and the one of the packet names made (EXPORT and TOSS).
    EXPECT_EQ(fs::file_size("MARLOCK.CNF"), (std::string(command) == "IMPORT" ? 4u : 5u) * 32);
    EXPECT_NE(out_.find("\nWriting last read pointers...\n"), std::string::npos);
  }
  EXPECT_NE(Log().find("\n\nDec 03 1992, 04:28 (Thu) TOSS BOGUS STRIP FORCE\n"), std::string::npos) << Log();
  EXPECT_TRUE(Log().ends_with("\nDec 03 1992, 04:28 (Thu) Normal exit")) << Log();
}

TEST_F(DriverTest, MissingConfigurationEndsTheRunWithoutExitLine) {
  EXPECT_EQ(Run({"EXPORT"}), 1);
  EXPECT_EQ(err_, "Cannot open MARLOCK.CFG\n\a: No such file or directory\n");
  // A directory without MARLOCK.CFG is no system: nothing is left in it.
  EXPECT_FALSE(fs::exists("MARLOCK.LOG"));
  EXPECT_FALSE(fs::exists("MARLOCK.CNF"));
  EXPECT_EQ(Run({}), 1);
  EXPECT_FALSE(fs::exists("MARLOCK.LOG"));
}

// A file that cannot be made because a configured directory is missing
// names the directory, not a file name the sysop never chose.
TEST_F(DriverTest, MissingConfiguredDirectoryIsNamed) {
  WriteConfig(std::string(kConfig) + "PACKET nosuchdir\n");
  MakeEmptyBase("cecho", "MSGS");
  MakeEmptyBase("matrix", "MATRIX");
  MakeEmptyBase("lost", "LOST");
  EXPECT_EQ(Run({"EXPORT"}), 0);   // nothing to send: PACKET is not needed
  // A message waiting in the area: the packet for the node goes to PACKET.
  ASSERT_EQ(testing_support::RunProgram({testing_support::BinDir() + "/pcbpost", "cecho/MSGS", "JOHN", "ALL", "Subject"})
                .status,
            0);
  EXPECT_EQ(Run({"EXPORT"}), 1);
  EXPECT_EQ(err_, "Cannot open PACKET directory nosuchdir/\n\a: No such file or directory\n")
      << err_;
  EXPECT_EQ(Log().find(".PK$"), std::string::npos) << Log();
}

TEST_F(DriverTest, BellOffEndsErrorsWithLineFeedOnly) {
  WriteConfig(std::string(kConfig) + "BELL OFF\n");
  EXPECT_EQ(Run({"LIST", "NOSUCH"}), 1);
  EXPECT_EQ(err_, "ERROR: Unknown area NOSUCH in LIST command!\n");
  WriteConfig(kConfig);
  EXPECT_EQ(Run({"LIST", "NOSUCH"}), 1);
  EXPECT_EQ(err_, "ERROR: Unknown area NOSUCH in LIST command!\n\a");
  // The log gets neither the line end nor the bell.
  EXPECT_NE(Log().find("\n             ERROR: Unknown area NOSUCH in LIST command!\n\n"),
            std::string::npos);
}

TEST_F(DriverTest, SetEndsWithoutExitLine) {
  WriteConfig(kConfig);
  MakeEmptyBase("cecho", "MSGS");
  EXPECT_EQ(Run({"SET", "C_ECHO", "0"}), 0);
  EXPECT_EQ(Log(), "\n\nDec 03 1992, 04:28 (Thu) SET C_ECHO 0");
}

// The built program on a pipe: no escape sequences, the usage and status 1.
TEST(MarlockProgram, AloneShowsBannerAndUsage) {
  testing_support::TempDir dir;
  auto result = testing_support::RunProgram({testing_support::BinDir() + "/marlock"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + kUsage);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists("MARLOCK.LOG"));   // no MARLOCK.CFG, no system here
}

TEST(MarlockProgram, HelpAndVersionAnswerOnStandardOutputWithStatusZero) {
  testing_support::TempDir dir;
  const std::pair<const char*, std::string> cases[] = {{"--help", kUsage}, {"--version", "marlock 1.3\n"}};
  for (const auto& [option, out] : cases) {
    auto result = testing_support::RunProgram({testing_support::BinDir() + "/marlock", option});
    EXPECT_EQ(result.status, 0) << option;
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(fs::exists("MARLOCK.LOG"));   // no run took place
}

// The system directory named with -d or MARLOCK_DIR, the run started
// elsewhere: MARLOCK.CFG, its relative paths, the log and the pointers are
// taken there, nothing is left where the run started, and errors name the
// files in full.
TEST(MarlockProgram, SystemDirectoryIsNamedWithOptionOrEnvironment) {
  testing_support::TempDir dir;
  const std::string here = fs::current_path().string();
  fs::create_directories("sys");
  ASSERT_TRUE(platform::WriteWholeFile("sys/MARLOCK.CFG", kConfig));
  MakeEmptyBase("sys/cecho", "MSGS");
  MakeEmptyBase("sys/matrix", "MATRIX");
  MakeEmptyBase("sys/lost", "LOST");
  fs::create_directories("empty");
  const std::string marlock = testing_support::BinDir() + "/marlock";
  const std::string noSuchFile = "\n: No such file or directory\n";
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string err;   // with "@" for the directory the run starts in
  } cases[] = {
      {{marlock, "-d", "sys", "SET", "C_ECHO", "0"}, 0, ""},
      {{marlock, "-dsys", "EXPORT"}, 0, ""},
      {{marlock, "-d", here + "/sys/", "IMPORT"}, 0, ""},
      {{"/usr/bin/env", "MARLOCK_DIR=sys", marlock, "TOSS"}, 0, ""},
      {{"/usr/bin/env", "MARLOCK_DIR=empty", marlock, "-d", "sys", "LIST", "ALL"}, 0, ""},
      {{"/usr/bin/env", "MARLOCK_DIR=sys", marlock, "-d", "empty", "LIST", "ALL"}, 1,
       "Cannot open @/empty/MARLOCK.CFG" + noSuchFile},
      {{marlock, "-d", "nowhere", "EXPORT"}, 1, "Cannot open @/nowhere" + noSuchFile},
      {{marlock, "-d", "sys", "LIST", "D_ECHO"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[c.argv.size() - 2] + " " + c.argv.back());
    auto result = testing_support::RunProgram(c.argv);
    std::string err = c.err;
    if (const auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, here);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, err);
    EXPECT_FALSE(fs::exists("MARLOCK.LOG"));
    EXPECT_FALSE(fs::exists("empty/MARLOCK.LOG"));
  }
  const std::string log = platform::ReadWholeFile("sys/MARLOCK.LOG").value_or("");
  for (const char* line : {" SET C_ECHO 0", " EXPORT\n", " IMPORT\n", " TOSS\n", " LIST ALL\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  EXPECT_TRUE(fs::exists("sys/MARLOCK.CNF"));
  EXPECT_TRUE(fs::exists("sys/MARLOCK.STA"));
  EXPECT_EQ(fs::directory_iterator("empty"), fs::directory_iterator());
  for (const char* left : {"MARLOCK.CNF", "MARLOCK.STA", "MARLOCK.LCK", "cecho"})
    EXPECT_FALSE(fs::exists(left)) << left;

  // The paths of MARLOCK.CFG are taken from the system directory, and an
  // error names them in full.
  fs::remove_all("sys/cecho");
  auto result = testing_support::RunProgram({marlock, "-d", "sys", "SET", "C_ECHO", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Cannot open " + here + "/sys/cecho/MSGS" + noSuchFile);
  EXPECT_NE(platform::ReadWholeFile("sys/MARLOCK.LOG").value_or("").find("Cannot open " + here + "/sys/cecho/MSGS"),
            std::string::npos);
}

// Runs argv with standard output a pipe nobody reads (its reader closed, as
// when `| head` has ended) and standard error a pipe; returns the exit
// status (-1 for a signal) and what came on standard error.
std::pair<int, std::string> RunIntoClosedPipe(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {-2, ""};
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  posix_spawn_file_actions_addclose(&actions, err[1]);
  // The child starts with SIGPIPE's default action, whatever the test runner has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  std::string text;
  int status = -2;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }
  ::close(err[0]);
  return {status, text};
}

// As from cron or with a pager that quits: the run is not ended by the
// reader going away, and no bell goes where no terminal is.
TEST(MarlockProgram, UnattendedRunOutlivesItsReaderAndRingsNoBell) {
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CFG", kConfig));
  MakeEmptyBase("cecho", "MSGS");
  MakeEmptyBase("matrix", "MATRIX");
  MakeEmptyBase("lost", "LOST");
  const std::string marlock = testing_support::BinDir() + "/marlock";

  const auto [status, err] = RunIntoClosedPipe({marlock, "EXPORT"});
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
  const std::string log = platform::ReadWholeFile("MARLOCK.LOG").value_or("");
  EXPECT_NE(log.find(" EXPORT\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" Normal exit")) << log;
  EXPECT_TRUE(fs::exists("MARLOCK.CNF"));
  EXPECT_TRUE(fs::exists("MARLOCK.STA"));

  const auto [listStatus, listErr] = RunIntoClosedPipe({marlock, "LIST", "NOSUCH"});
  EXPECT_EQ(listStatus, 1);
  EXPECT_EQ(listErr, "ERROR: Unknown area NOSUCH in LIST command!\n");   // BELL ON, no bell
}

}  // namespace
