// doc/own-node.md followed from its own commands: the shell blocks and the
// files the guide marks (an HTML comment "guide-test ACTION NAME [PATH]"
// before each) are taken from the guide as it stands and run in a scratch
// root standing for "/", with the built programs on PATH. The uplink
// 2:250/7 is Debian's Crashmail behind a binkd of its own on loopback, with
// the session, packet and AreaFix passwords of the guide. Echomail and
// netmail go both ways, a MATRIX netmail written with pcbpost among them,
// and an AreaFix request to the uplink is answered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using binkd_testing::Child;
using binkd_testing::FreePort;
using binkd_testing::Listening;
using binkd_testing::WaitFor;
using testing_support::FindProgram;

struct Block {
  std::string action;   // run, file (the block is the file), append
  std::string name;
  std::string path;     // for file and append
  std::string text;
};

// The marked blocks of the guide, in their order: a marker line, blank
// lines, then the lines indented by four blanks (blank lines among them).
std::vector<Block> MarkedBlocks(const std::string& markdown) {
  std::vector<std::string> lines;
  std::istringstream in(markdown);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<Block> blocks;
  const std::string marker = "<!-- guide-test ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(marker)) continue;
    Block b;
    std::istringstream words(lines[i].substr(marker.size()));
    words >> b.action >> b.name;
    if (std::string path; words >> path && path != "-->") b.path = path;
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].empty()) ++j;
    std::size_t end = j;
    for (std::size_t k = j; k < lines.size() && (lines[k].starts_with("    ") || lines[k].empty()); ++k)
      if (!lines[k].empty()) end = k + 1;
    for (std::size_t k = j; k < end; ++k) b.text += (lines[k].empty() ? "" : lines[k].substr(4)) + "\n";
    blocks.push_back(b);
  }
  return blocks;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// A text that holds `needle` among the *.msg files of a Crashmail area.
bool AreaHolds(const fs::path& dir, const std::string& needle) {
  for (const std::string& name : FileNames(dir))
    if (EndsWithNoCase(name, ".msg") && ReadBytes(dir / name).find(needle) != std::string::npos) return true;
  return false;
}

bool BaseHolds(const fs::path& messages, const std::string& needle) {
  const Base base = ReadBase(messages);
  return std::any_of(base.messages.begin(), base.messages.end(), [&](const BaseMessage& m) {
    return m.text.find(needle) != std::string::npos || m.subject.find(needle) != std::string::npos;
  });
}

class GuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binkd_ = binkd_testing::FindBinkd();
    crashmail_ = FindProgram("crashmail");
    crashwrite_ = FindProgram("crashwrite");
    if (binkd_.empty() || crashmail_.empty() || crashwrite_.empty())
      GTEST_SKIP() << "binkd or crashmail is not installed";
    root_ = dir_.path() / "root";
    hub_ = dir_.path() / "hub";
    port_ = FreePort();
    // The guide's programs: the built ones first, binkd where Debian has it.
    const std::string binkdDir = fs::path(binkd_).parent_path().string();
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (testing_support::BinDir() + ":" + binkdDir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::unsetenv("MARLOCK_DIR");
    // What Debian's packages leave: /etc/binkd with its empty binkd.inc.
    fs::create_directories(root_ / "etc/binkd");
    WriteBytes(root_ / "etc/binkd/binkd.inc", "# Here you should add all the nodes with a session password\n");
    MakeHub();
  }

  // The uplink: Crashmail with FIDOTEST linked to us and FIDONEWS to be
  // asked for, its AreaFix, and binkd answering on loopback.
  void MakeHub() {
    for (const char* d : {"in", "insecure", "out", "tmp", "pkt", "netmail", "bad", "fidotest", "fidonews", "post",
                          "scratch"})
      fs::create_directories(hub_ / d);
    const std::string h = hub_.string();
    WriteBytes(hub_ / "crashmail.prefs",
               "SYSOP \"Hub Sysop\"\nLOGFILE \"" + h + "/crashmail.log\"\nLOGLEVEL 5\n"
               "DUPEFILE \"" + h + "/dupes\" 200\nDUPEMODE BAD\n"
               "INBOUND \"" + h + "/in\"\nOUTBOUND \"" + h + "/out\"\nTEMPDIR \"" + h + "/tmp\"\n"
               "CREATEPKTDIR \"" + h + "/pkt\"\nPACKETDIR \"" + h + "/out\"\nSTATSFILE \"" + h + "/stats\"\n"
               "PACKER \"ZIP\" \"/usr/bin/zip -j -q %a %f\" \"/usr/bin/unzip -j -o -q %a\" \"PK\"\n"
               "AREAFIXNAME \"AreaFix\"\n"
               "AKA 2:250/7.0\nDOMAIN \"fidonet\"\n"
               "NODE 2:250/9.0 \"ZIP\" \"PKTPW\"\nAREAFIXINFO \"FIXPW\" \"A\" \"\" \"\"\n"
               "ROUTE \"2:250/9.*\" \"2:250/9.0\" 2:250/7.0\n"
               "NETMAIL \"NETMAIL\" 2:250/7.0 MSG \"" + h + "/netmail\"\n"
               "AREA \"BAD\" 2:250/7.0 MSG \"" + h + "/bad\"\n"
               "AREA \"FIDOTEST\" 2:250/7.0 MSG \"" + h + "/fidotest\"\nEXPORT 2:250/9.0\nGROUP A\n"
               "AREA \"FIDONEWS\" 2:250/7.0 MSG \"" + h + "/fidonews\"\nGROUP A\n");
    WriteBytes(hub_ / "binkd.cfg",
               binkd_testing::BinkdConfig(hub_, "2:250/7", (hub_ / "out").string(),
                                          "iport " + std::to_string(port_) +
                                              "\nbindaddr 127.0.0.1\nnode 2:250/9@fidonet - SECRET\n"));
  }

  // The guide's text as it runs here: its root under the scratch root, no
  // sudo, the hub on loopback, marlock from the build.
  std::string Localized(std::string text) const {
    Replace(text, "sudo -u ftn ", "");
    Replace(text, "sudo ", "");
    Replace(text, "/var/spool/ftn", (root_ / "var/spool/ftn").string());
    Replace(text, "/etc/binkd", (root_ / "etc/binkd").string());
    Replace(text, "hub.example.org", "127.0.0.1:" + std::to_string(port_));
    Replace(text, "/usr/bin/marlock", testing_support::BinDir() + "/marlock");
    return text;
  }

  // Carries out the guide's next block, which must be `name`.
  void Follow(const std::string& name) {
    ASSERT_LT(next_, blocks_.size()) << "the guide has no block " << name;
    const Block& b = blocks_[next_++];
    ASSERT_EQ(b.name, name) << "the guide's blocks are not in the order the test follows";
    ASSERT_FALSE(b.text.empty()) << name << ": no commands after the marker";
    SCOPED_TRACE(name + ":\n" + b.text);
    const std::string text = Localized(b.text);
    if (b.action == "run") {
      const RunResult r = RunIn({"/bin/sh", "-e", "-c", text}, root_, dir_.path() / (name + ".out"));
      ASSERT_EQ(r.status, 0) << r.output;
      outputs_ += r.output;
    } else if (b.action == "crontab") {
      // As cron runs a crontab: its variables in the environment, each
      // command (what follows the five time fields) given to /bin/sh.
      std::istringstream lines(text);
      std::string variables;
      int commands = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && line.find_first_of(" \t") > equals) {
          variables += "export " + line + "\n";
          continue;
        }
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5; ++i) fields >> field;
        std::string command;
        std::getline(fields, command);
        const RunResult r = RunIn({"/usr/bin/env", "-i", "PATH=" + std::string(std::getenv("PATH")), "/bin/sh", "-c",
                                   variables + command},
                                  dir_.path(), dir_.path() / (name + ".out"));
        ASSERT_EQ(r.status, 0) << line << "\n" << r.output;
        ++commands;
      }
      ASSERT_GT(commands, 0) << name << ": no command lines";
    } else if (b.action == "file" || b.action == "append") {
      const fs::path file = Localized(b.path);
      std::ofstream out(file, b.action == "append" ? std::ios::app : std::ios::trunc);
      out << text;
      ASSERT_TRUE(out.flush()) << file;
    } else {
      FAIL() << name << ": unknown action " << b.action;
    }
  }

  RunResult Crashmail(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {crashmail_, "SETTINGS", (hub_ / "crashmail.prefs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, hub_, hub_ / "scratch/crashmail.out");
  }

  // A message the hub's sysop writes, tossed by Crashmail from a packet of
  // its own: echomail in `area`, or netmail to 2:250/9 when `area` is empty.
  void HubWrites(const std::string& area, const std::string& to, const std::string& subject, const std::string& text) {
    WriteBytes(hub_ / "scratch/text.txt", text + "\n");
    std::vector<std::string> argv = {crashwrite_, "DIR", (hub_ / "post").string(), "FROMNAME", "Hub Sysop",
                                     "FROMADDR", "2:250/7", "TONAME", to, "TOADDR", "2:250/9", "SUBJECT", subject,
                                     "TEXT", (hub_ / "scratch/text.txt").string()};
    if (!area.empty()) argv.insert(argv.end(), {"AREA", area, "ORIGIN", "The hub (2:250/7)"});
    const RunResult r = RunIn(argv, hub_, hub_ / "scratch/crashwrite.out");
    ASSERT_EQ(r.status, 0) << r.output;
    const RunResult tossed = Crashmail({"TOSSDIR", (hub_ / "post").string(), "NOSECURITY"});
    ASSERT_EQ(tossed.status, 0) << tossed.output;
  }

  std::string HubLog() { return ReadBytes(hub_ / "crashmail.log"); }

  testing_support::TempDir dir_;
  std::string binkd_, crashmail_, crashwrite_;
  fs::path root_, hub_;
  int port_ = 0;
  std::vector<Block> blocks_;
  std::size_t next_ = 0;
  std::string outputs_;
};

TEST_F(GuideTest, ANodeSetUpByTheGuideExchangesMailWithCrashmailAsItsHub) {
  blocks_ = MarkedBlocks(ReadBytes(fs::path(MARLOCK_SOURCE_DIR) / "doc/own-node.md"));
  const fs::path sys = root_ / "var/spool/ftn/marlock";

  // Sections 2 to 5: the system, its configuration and binkd.
  for (const char* name : {"directories", "bases", "configuration", "check", "binkd", "session-password"}) {
    ASSERT_NO_FATAL_FAILURE(Follow(name));
  }
  EXPECT_EQ(fs::status(sys / "MARLOCK.CFG").permissions() & fs::perms::others_read, fs::perms::none);
  EXPECT_EQ(fs::status(root_ / "etc/binkd/binkd.inc").permissions() & fs::perms::others_read, fs::perms::none);
  EXPECT_NE(outputs_.find("FIDONEWS"), std::string::npos) << outputs_;

  Child hubBinkd({binkd_, (hub_ / "binkd.cfg").string()}, (hub_ / "scratch/binkd.out").string(), hub_.string());
  ASSERT_TRUE(WaitFor([&] { return Listening(port_); }, std::chrono::seconds(20)))
      << ReadBytes(hub_ / "scratch/binkd.out");

  // Section 6: the first echomail goes up; Crashmail takes it with the
  // packet password.
  ASSERT_NO_FATAL_FAILURE(Follow("first-export"));
  ASSERT_NO_FATAL_FAILURE(Follow("first-poll"));
  ASSERT_EQ(Crashmail({"TOSS"}).status, 0) << HubLog();
  EXPECT_TRUE(AreaHolds(hub_ / "fidotest", "Hello from 2:250/9")) << HubLog();
  ASSERT_NO_FATAL_FAILURE(Follow("first-import"));
  // Section 7: the crontab's runs, in cron's environment and elsewhere.
  const auto runs = [&](const std::string& command) {
    const std::string log = ReadBytes(sys / "MARLOCK.LOG");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(") " + command + "\n", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::size_t exports = runs("EXPORT"), imports = runs("IMPORT");
  ASSERT_NO_FATAL_FAILURE(Follow("cron"));
  EXPECT_EQ(runs("EXPORT"), exports + 1);
  EXPECT_EQ(runs("IMPORT"), imports + 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "MARLOCK.LOG"));

  // Section 10: a MATRIX netmail to the hub's sysop and an AreaFix request
  // for FIDONEWS go up with the next call.
  ASSERT_NO_FATAL_FAILURE(Follow("netmail"));
  ASSERT_NO_FATAL_FAILURE(Follow("areafix"));
  ASSERT_EQ(Crashmail({"TOSS"}).status, 0) << HubLog();
  EXPECT_TRUE(AreaHolds(hub_ / "netmail", "Hello, this is 2:250/9 by netmail.")) << HubLog();
  const std::string prefs = ReadBytes(hub_ / "crashmail.prefs");
  const std::size_t news = prefs.find("AREA \"FIDONEWS\"");
  ASSERT_NE(news, std::string::npos) << prefs;
  EXPECT_NE(prefs.find("2:250/9", news), std::string::npos) << "AreaFix did not link FIDONEWS:\n"
                                                           << prefs << HubLog();

  // The hub's sysop writes back: echomail in both areas and netmail.
  ASSERT_NO_FATAL_FAILURE(HubWrites("FIDOTEST", "All", "From the hub", "Hello from 2:250/7 in FIDOTEST."));
  ASSERT_NO_FATAL_FAILURE(HubWrites("FIDONEWS", "All", "News", "News from 2:250/7 in FIDONEWS."));
  ASSERT_NO_FATAL_FAILURE(HubWrites("", "Jan Novak", "Netmail back", "Netmail from 2:250/7 to Jan."));

  // The exec line tosses what the next call brings.
  ASSERT_NO_FATAL_FAILURE(Follow("exec-line"));
  ASSERT_NO_FATAL_FAILURE(Follow("hub-mail"));
  EXPECT_EQ(next_, blocks_.size()) << "a marked block of the guide is not followed: " << blocks_[next_].name;

  const std::string log = ReadBytes(sys / "MARLOCK.LOG");
  EXPECT_NE(log.find(" TOSS\n"), std::string::npos) << "the exec line did not run:\n" << log;
  EXPECT_TRUE(BaseHolds(sys / "pcb/fidotest/MSGS", "Hello from 2:250/7 in FIDOTEST.")) << log;
  EXPECT_TRUE(BaseHolds(sys / "pcb/fidonews/MSGS", "News from 2:250/7 in FIDONEWS.")) << log;
  EXPECT_TRUE(BaseHolds(sys / "pcb/matrix/MATRIX", "Netmail from 2:250/7 to Jan.")) << log;
  // Crashmail's AreaFix answer names the area it linked.
  const Base matrix = ReadBase(sys / "pcb/matrix/MATRIX");
  EXPECT_TRUE(std::any_of(matrix.messages.begin(), matrix.messages.end(), [](const BaseMessage& m) {
    return m.subject != "FIXPW" && m.text.find("FROM: (2:250/7") == 0 &&
           m.text.find("FIDONEWS") != std::string::npos && m.text.find("Attached") != std::string::npos;
  })) << [&] {
    std::string texts;
    for (const BaseMessage& m : matrix.messages) texts += m.subject + ": " + m.text + "\n";
    return texts + HubLog();
  }();
  EXPECT_TRUE(ReadBase(sys / "pcb/lost/LOST").messages.empty()) << log;
  for (const std::string& name : FileNames(sys / "work")) ADD_FAILURE() << "left in work: " << name << "\n" << log;
  EXPECT_EQ(FileNames(sys / "bad"), std::vector<std::string>{});
  EXPECT_EQ(HubLog().find("assword"), std::string::npos) << HubLog();
}

}  // namespace
