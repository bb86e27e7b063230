// Interop with a real third-party tosser: Debian's Crashmail II. Marlock's
// system A (2:5/2) and a Crashmail system C (2:5/9) share the echo area
// C_ECHO, each with the other's packet password set. Crashmail tosses the
// bundles A's EXPORT leaves, and A's IMPORT tosses the bundles Crashmail's
// SCAN and TOSS leave (named by time, as today's tossers name them) and the
// packets crashwrite writes. Files go from one system's outbound to the
// other's inbound by a copy; the mailer between them is binkd's business.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using testing_support::FindProgram;

constexpr const char* kPassword = "Pkt5ecr";

// A message as a line of text each, for pcbpost and for the comparisons.
struct Posted {
  std::string from, subject;
  std::vector<std::string> lines;
};

std::string Joined(const std::vector<std::string>& lines, const std::string& end) {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

class CrashmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crashmail_ = FindProgram("crashmail");
    crashwrite_ = FindProgram("crashwrite");
    if (crashmail_.empty() || crashwrite_.empty()) GTEST_SKIP() << "crashmail is not installed";
    PutArchiversOnPath();
    a_ = dir_.path() / "A";
    c_ = dir_.path() / "C";
    for (const char* d : {"out", "in", "work", "bad", "mail", "mailer", "pcb/cecho", "pcb/matrix", "pcb/lost",
                          "scratch"}) {
      fs::create_directories(a_ / d);
    }
    for (const char* d : {"in", "out", "tmp", "pkt", "netmail", "bad", "cecho", "post", "scratch"}) {
      fs::create_directories(c_ / d);
    }
    WriteBytes(a_ / "MARLOCK.CFG",
               "ORIGIN 2:5/2\nSYSOP Sysop A\nTAG Marlock at A\nAREA 1 C_ECHO pcb/cecho DUPE\n"
               "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET " + (a_ / "out").string() +
               "\nFILE " + (a_ / "in").string() + "\nWORK work\nBAD bad\nFRONTDOOR mailer\nPCBOARD pcb\n"
               "INTERFACE BINKLEY\nNET_TOSS PCBOARD\nNODE 2:5/9 1\nPKT_PWD " + kPassword + "\n");
    for (const char* base : {"pcb/cecho/MSGS", "pcb/matrix/MATRIX", "pcb/lost/LOST"}) WriteEmptyBase(a_ / base);
    // Crashmail wants absolute paths; its packer is Debian's zip.
    const std::string c = c_.string();
    WriteBytes(c_ / "crashmail.prefs",
               "SYSOP \"Sysop C\"\n"
               "LOGFILE \"" + c + "/crashmail.log\"\nLOGLEVEL 5\n"
               "DUPEFILE \"" + c + "/dupes\" 200\nDUPEMODE BAD\n"
               "INBOUND \"" + c + "/in\"\nOUTBOUND \"" + c + "/out\"\nTEMPDIR \"" + c + "/tmp\"\n"
               "CREATEPKTDIR \"" + c + "/pkt\"\nPACKETDIR \"" + c + "/out\"\n"
               "STATSFILE \"" + c + "/stats\"\n"
               "PACKER \"ZIP\" \"/usr/bin/zip -j -q %a %f\" \"/usr/bin/unzip -j -o -q %a\" \"PK\"\n"
               "AKA 2:5/9.0\nDOMAIN \"fidonet\"\n"
               "NODE 2:5/2.0 \"ZIP\" \"" + std::string(kPassword) + "\"\n"
               "NETMAIL \"NETMAIL\" 2:5/9.0 MSG \"" + c + "/netmail\"\n"
               "AREA \"BAD\" 2:5/9.0 MSG \"" + c + "/bad\"\n"
               "AREA \"C_ECHO\" 2:5/9.0 MSG \"" + c + "/cecho\"\nEXPORT 2:5/2.0\n");
  }

  RunResult Marlock(const std::string& command) {
    return RunIn({Program("marlock"), command}, a_, a_ / "scratch/marlock.out");
  }

  RunResult Crashmail(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {crashmail_, "SETTINGS", (c_ / "crashmail.prefs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, c_, c_ / "scratch/crashmail.out");
  }

  // A crashwrite packet in `dir` from C to A, with C's packet password.
  void CrashWrite(const fs::path& dir, const Posted& m) {
    WriteBytes(c_ / "scratch/text.txt", Joined(m.lines, "\n"));
    const RunResult r = RunIn({crashwrite_, "DIR", dir.string(), "FROMNAME", m.from, "FROMADDR", "2:5/9", "TONAME",
                               "All", "TOADDR", "2:5/2", "SUBJECT", m.subject, "AREA", "C_ECHO", "ORIGIN",
                               "Crashmail at C", "TEXT", (c_ / "scratch/text.txt").string(), "PASSWORD", kPassword},
                              c_, c_ / "scratch/crashwrite.out");
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // Moves the bundles (and with them nothing else) from one outbound to the
  // other system's inbound, as the mailer would; returns their names.
  std::vector<std::string> MoveBundles(const fs::path& from, const fs::path& to) {
    std::vector<std::string> moved;
    for (const std::string& name : FileNames(from)) {
      const std::string upper = Upper(name);
      const std::size_t dot = upper.rfind('.');
      if (dot == std::string::npos || upper.size() - dot != 4) continue;
      const std::string ext = upper.substr(dot + 1, 2);
      if (std::string("SUMOTUWETHFRSA").find(ext) == std::string::npos || ext.size() != 2) continue;
      fs::rename(from / name, to / name);
      moved.push_back(name);
    }
    return moved;
  }

  testing_support::TempDir dir_;
  std::string crashmail_, crashwrite_;
  fs::path a_, c_;
};

TEST_F(CrashmailTest, CrashmailTossesTheBundlesOurExportLeaves) {
  const std::vector<Posted> posted = {
      {"JOHN SMITH", "First to Crashmail", {"Hello Crashmail.", "A second line."}},
      {"JANE ROE", "Second to Crashmail", {"Another message."}},
      {"SYSOP A", "Third", {"The last one,", "", "with an empty line."}},
  };
  for (const Posted& m : posted) {
    WriteBytes(a_ / "scratch/post.txt", Joined(m.lines, "\n"));
    const RunResult r = RunIn({Program("pcbpost"), "pcb/cecho/MSGS", m.from, "ALL", m.subject}, a_,
                              a_ / "scratch/post.out", (a_ / "scratch/post.txt").string());
    ASSERT_EQ(r.status, 0) << r.output;
  }
  const RunResult exported = Marlock("EXPORT");
  ASSERT_EQ(exported.status, 0) << exported.output << ReadBytes(a_ / "MARLOCK.LOG");
  const std::vector<std::string> bundles = MoveBundles(a_ / "out", c_ / "in");
  ASSERT_EQ(bundles.size(), 1u) << ReadBytes(a_ / "MARLOCK.LOG");

  const RunResult tossed = Crashmail({"TOSS"});
  ASSERT_EQ(tossed.status, 0) << tossed.output;
  const std::string log = ReadBytes(c_ / "crashmail.log");
  EXPECT_EQ(FileNames(c_ / "bad"), std::vector<std::string>{}) << log;
  EXPECT_EQ(FileNames(c_ / "in"), std::vector<std::string>{}) << "nothing renamed .bad, nothing left\n" << log;
  std::vector<StoredMessage> arrived;
  for (const std::string& name : FileNames(c_ / "cecho")) {
    StoredMessage m;
    ASSERT_TRUE(ReadStoredMessage(ReadBytes(c_ / "cecho" / name), m)) << name;
    arrived.push_back(m);
  }
  ASSERT_EQ(arrived.size(), posted.size()) << log;
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(posted[i].subject);
    const auto it = std::find_if(arrived.begin(), arrived.end(),
                                 [&](const StoredMessage& m) { return m.subject == posted[i].subject; });
    ASSERT_NE(it, arrived.end());
    // The export writes names as "John Smith" and lines ended by CR LF.
    EXPECT_EQ(Upper(it->from), posted[i].from);
    EXPECT_EQ(Upper(it->to), "ALL");
    EXPECT_NE(it->text.find("\r\n" + Joined(posted[i].lines, "\r\n") + "--- Marlock v1.3 \r\n * Origin: Marlock at A\r\n"),
              std::string::npos)
        << testing::PrintToString(it->text);
  }

  // Crashmail does check the password: a packet with another one is not
  // tossed.
  std::string cfg = ReadBytes(a_ / "MARLOCK.CFG");
  cfg.replace(cfg.find(kPassword), std::string(kPassword).size(), "Other");
  WriteBytes(a_ / "MARLOCK.CFG", cfg);
  WriteBytes(a_ / "scratch/post.txt", "Never tossed.\n");
  ASSERT_EQ(RunIn({Program("pcbpost"), "pcb/cecho/MSGS", "JOHN SMITH", "ALL", "Wrong password"}, a_,
                  a_ / "scratch/post.out", (a_ / "scratch/post.txt").string())
                .status,
            0);
  ASSERT_EQ(Marlock("EXPORT").status, 0);
  ASSERT_EQ(MoveBundles(a_ / "out", c_ / "in").size(), 1u);
  ASSERT_EQ(Crashmail({"TOSS"}).status, 0);
  EXPECT_EQ(FileNames(c_ / "cecho").size(), posted.size()) << ReadBytes(c_ / "crashmail.log");
}

TEST_F(CrashmailTest, OurImportTossesWhatCrashmailLeavesForUs) {
  const Posted forwarded = {"Crash User", "Tossed and forwarded", {"Written with crashwrite,", "tossed by Crashmail."}};
  const Posted scanned = {"Local Poster", "Scanned out", {"Written in C's own area."}};
  const Posted loose = {"Crash User", "A loose packet", {"Straight from crashwrite."}};

  // TOSS: a packet Crashmail tosses into C_ECHO goes on to A.
  ASSERT_NO_FATAL_FAILURE(CrashWrite(c_ / "post", forwarded));
  RunResult r = Crashmail({"TOSSDIR", (c_ / "post").string(), "NOSECURITY"});
  ASSERT_EQ(r.status, 0) << r.output;
  // SCAN: a message written into C's own area leaves for A.
  std::string msg = std::string("Local Poster").append(24, '\0') + std::string("All").append(33, '\0') +
                    std::string("Scanned out").append(61, '\0') + std::string("31 Dec 92  11:20:00").append(1, '\0');
  for (std::uint16_t v : {0, 0, 9, 0, 5, 0, 0, 0, 0, 0, 0, 0x0100, 0}) msg += Le16(v);
  msg += Joined(scanned.lines, "\r") + '\0';
  WriteBytes(c_ / "cecho/100.msg", msg);
  r = Crashmail({"SCAN"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<std::string> bundles = MoveBundles(c_ / "out", a_ / "in");
  ASSERT_EQ(bundles.size(), 2u) << ReadBytes(c_ / "crashmail.log");
  // A packet crashwrite writes straight into A's inbound, as binkd leaves one.
  ASSERT_NO_FATAL_FAILURE(CrashWrite(a_ / "in", loose));

  r = Marlock("IMPORT");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string log = ReadBytes(a_ / "MARLOCK.LOG");
  for (const std::string& bundle : bundles) {
    EXPECT_NE(log.find("ArcMail  : " + bundle + " is a ZIP archive"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(FileNames(a_ / "in"), std::vector<std::string>{}) << log;
  EXPECT_EQ(FileNames(a_ / "work"), std::vector<std::string>{}) << log;
  EXPECT_EQ(FileNames(a_ / "bad"), std::vector<std::string>{}) << log;
  EXPECT_TRUE(ReadBase(a_ / "pcb/lost/LOST").messages.empty()) << log;
  const Base cecho = ReadBase(a_ / "pcb/cecho/MSGS");
  for (const std::string& fault : cecho.faults) ADD_FAILURE() << fault;
  ASSERT_EQ(cecho.messages.size(), 3u) << log;
  for (const Posted& m : {forwarded, scanned, loose}) {
    SCOPED_TRACE(m.subject);
    const auto it = std::find_if(cecho.messages.begin(), cecho.messages.end(),
                                 [&](const BaseMessage& b) { return b.subject == m.subject; });
    ASSERT_NE(it, cecho.messages.end());
    EXPECT_EQ(it->from, Upper(m.from));
    EXPECT_EQ(it->to, "ALL");
    EXPECT_EQ(it->text.rfind(Joined(m.lines, kLineEnd), 0), 0u) << testing::PrintToString(it->text);
  }
}

// Crashmail as the boss: system A is its point 2:5/9.1. What the point
// exports comes from 2:5/9.1 in the 2+ header, so Crashmail takes it with
// the point's own password, dated as the packet says; and what Crashmail
// sends to its point is taken as addressed to this system.
class CrashmailBossTest : public CrashmailTest {
 protected:
  static std::string MonthNow() {
    const std::time_t now = std::time(nullptr);
    char month[8] = {};
    std::strftime(month, sizeof month, "%b", std::localtime(&now));
    return month;
  }

  void SetUp() override {
    CrashmailTest::SetUp();
    if (IsSkipped()) return;
    std::string cfg = ReadBytes(a_ / "MARLOCK.CFG");
    cfg.replace(cfg.find("ORIGIN 2:5/2"), 12, "ORIGIN 2:5/9.1");
    WriteBytes(a_ / "MARLOCK.CFG", cfg);
    std::string prefs = ReadBytes(c_ / "crashmail.prefs");
    for (const std::string& node : {std::string("NODE 2:5/2.0"), std::string("EXPORT 2:5/2.0")}) {
      prefs.replace(prefs.find(node), node.size(), node.substr(0, node.find(' ')) + " 2:5/9.1");
    }
    WriteBytes(c_ / "crashmail.prefs", prefs);
  }
};

TEST_F(CrashmailBossTest, CrashmailIsTheBossOfOurPoint) {
  WriteBytes(a_ / "scratch/post.txt", "Written at the point.\n");
  RunResult r = RunIn({Program("pcbpost"), "pcb/cecho/MSGS", "JOHN SMITH", "ALL", "From the point"}, a_,
                      a_ / "scratch/post.out", (a_ / "scratch/post.txt").string());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string exportMonth = MonthNow();
  r = Marlock("EXPORT");
  ASSERT_EQ(r.status, 0) << r.output << ReadBytes(a_ / "MARLOCK.LOG");
  const std::vector<std::string> bundles = MoveBundles(a_ / "out", c_ / "in");
  ASSERT_EQ(bundles.size(), 1u) << ReadBytes(a_ / "MARLOCK.LOG");
  // Crashmail takes bundles only by names of hexadecimal digits; a point's
  // bundle is "P" and the point's number.
  ASSERT_EQ(bundles[0].substr(0, 1), "P");
  fs::rename(c_ / "in" / bundles[0], c_ / "in" / ("0" + bundles[0].substr(1)));
  r = Crashmail({"TOSS"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string log = ReadBytes(c_ / "crashmail.log");
  EXPECT_EQ(FileNames(c_ / "bad"), std::vector<std::string>{}) << log;
  EXPECT_EQ(FileNames(c_ / "in"), std::vector<std::string>{}) << log;
  // The packet as Crashmail shows it: from the point, dated in the month of
  // the export (the header counts months from 0).
  const std::string from = "from 2:5/9.1 (";
  const std::size_t at = log.find(from);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string shown = log.substr(at + from.size() + 2, 5);
  EXPECT_TRUE(shown == "-" + exportMonth + "-" || shown == "-" + MonthNow() + "-") << log;
  std::vector<std::string> arrived = FileNames(c_ / "cecho");
  std::erase_if(arrived, [](const std::string& name) { return name.find(".msg") == std::string::npos; });
  ASSERT_EQ(arrived.size(), 1u) << log;
  StoredMessage m;
  ASSERT_TRUE(ReadStoredMessage(ReadBytes(c_ / "cecho" / arrived[0]), m));
  EXPECT_EQ(m.subject, "From the point");
  EXPECT_NE(m.text.find("Written at the point.\r\n"), std::string::npos) << testing::PrintToString(m.text);

  // The boss's echomail reaches the point: written into C's area, scanned
  // out to 2:5/9.1, imported by A.
  std::string msg = std::string("Boss Sysop").append(26, '\0') + std::string("All").append(33, '\0') +
                    std::string("From the boss").append(59, '\0') + std::string("31 Dec 92  11:20:00").append(1, '\0');
  for (std::uint16_t v : {0, 0, 9, 0, 5, 0, 0, 0, 0, 0, 0, 0x0100, 0}) msg += Le16(v);
  msg += std::string("Written at the boss.\r") + '\0';
  WriteBytes(c_ / "cecho/100.msg", msg);
  r = Crashmail({"SCAN"});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(MoveBundles(c_ / "out", a_ / "in").size(), 1u) << ReadBytes(c_ / "crashmail.log");
  r = Marlock("IMPORT");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string ours = ReadBytes(a_ / "MARLOCK.LOG");
  EXPECT_EQ(FileNames(a_ / "work"), std::vector<std::string>{}) << ours;
  EXPECT_TRUE(ReadBase(a_ / "pcb/lost/LOST").messages.empty()) << ours;
  const Base cecho = ReadBase(a_ / "pcb/cecho/MSGS");
  const auto it = std::find_if(cecho.messages.begin(), cecho.messages.end(),
                               [](const BaseMessage& b) { return b.subject == "From the boss"; });
  ASSERT_NE(it, cecho.messages.end()) << ours;
  EXPECT_EQ(it->text.rfind(std::string("Written at the boss.") + kLineEnd, 0), 0u) << testing::PrintToString(it->text);
}

}  // namespace
