// AreaFix in-process in a temporary directory: queries, adds and drops with
// levels and passwords, refused and malformed requests, the report in MATRIX
// and as a stored message, the log line, and the NODE line rewritten in a
// configuration in the editor's layout, whose other bytes all stay, also
// when the rewrite is killed half-way.
#include "gateway/import/areafix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/core/commit.h"
#include "gateway/core/config.h"
#include "gateway/core/output.h"
#include "gateway/import/netmail.h"
#include "gateway/import/packet_reader.h"
#include "gateway/store/pcboard.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "tests/gateway/fixture_bytes.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using gateway::FidoAddress;
using namespace std::string_literals;

constexpr char kE3 = '\xE3';
const std::string kEntry = "\n             ";   // a new log entry

using fixture_bytes::Field;
using fixture_bytes::GetLe16;
using fixture_bytes::Le16;
using fixture_bytes::Mbf;
using fixture_bytes::ReadBytes;
using fixture_bytes::Thursday;
using fixture_bytes::TrimRight;
using fixture_bytes::WriteBytes;

std::string Pad(std::string text, std::size_t width) {
  text.resize(std::max(width, text.size()), ' ');
  return text;
}

// Lines joined with 0xE3, as the netmail import hands a text on.
std::string Pcb(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + kE3;
  return text;
}

std::string Replace(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// ---- MARLOCK.CFG in the editor's layout: CR LF, box header, separators,
// aligned columns, ";<eof>" at the end. Blank and indented lines are put
// in before the second node, and an end mark with old bytes behind it.

const std::string kNodeSevenLine = "NODE       " + Pad("2:250/7", 16) + " 1-2,8";
const std::string kNodeNineLine = "NODE       " + Pad("2:250/9.1", 16) + " 3";
const std::string kLeftBehind = "NODE       2:250/99         1-8\r\n;<eof>";

std::string EditorLayout(const std::string& extraComments = "") {
  const std::string separator = ";" + std::string(73, '\xC4');
  std::vector<std::string> lines = {
      ";\xC9" + std::string(71, '\xCD') + "\xBB",
      ";\xBA" + Pad(" Marlock - PCBoard<->Fido interface v1.3", 71) + "\xBA",
      ";\xBA" + Pad(" Configuration file created by Marlset", 71) + "\xBA",
      ";\xC8" + std::string(71, '\xCD') + "\xBC",
      "; General information", separator,
      "INTERFACE   FrontDoor", "NET_TOSS    PCBoard", "NETWORK     Off", "BELL        On",
      "IGNORE_ECHO On", "FLAGS       On", ";",
      "; Directories", separator,
      "PCBOARD     pcb", "FRONTDOOR   fd", "MAIL        mail", "PACKET      out", "FILE        in",
      "WORK        work", "LOST_MAIL   lost", "NET_MAIL    matrix", ";",
      "; Site info", separator,
      "SYSOP       John Doe", "ORIGIN      2:250/5", "TAG         Test system (2:250/5)", ";",
      "; AKA declarations", separator,
      "AKA       1 2:250/50", ";",
      "; Areas", separator,
      "AREA      1 C_ECHO  cecho", "AREA      2 D_ECHO  decho", "AREA      3 E_ECHO  eecho",
      "AREA_LEVEL  10", "AREA      7 G_ECHO  gecho", "AREA      8 H_ECHO  hecho NOBASE", ";",
      "; Nodes", separator,
      kNodeSevenLine, "SYSOP      Node Seven", "NODE_LEVEL 5", "PASSWORD   secret", ";",
      "", "   ", "",
      "\t  " + kNodeNineLine, "  USE_AKA    1", ";",
  };
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes + extraComments + ";<eof>\x1A" + kLeftBehind;
}

// The file as a rewrite of `line` into `newLine` must leave it: the same
// bytes up to and with the end mark, nothing after it.
std::string Rewritten(const std::string& old, const std::string& line, const std::string& newLine) {
  std::string bytes = old.substr(0, old.find('\x1A') + 1);
  const std::size_t at = bytes.find(line);
  EXPECT_NE(at, std::string::npos);
  return bytes.replace(at, line.size(), newLine);
}

// ---- Readers of what AreaFix writes, independent of the gateway's code.

struct PcbMessage {
  char status = 0;
  std::string date, time, to, from, subject, text;
};

// The messages of matrix/MATRIX, through its index.
std::vector<PcbMessage> ReadMatrix() {
  const std::string file = ReadBytes("matrix/MATRIX");
  const std::string index = ReadBytes("matrix/MATRIX.NDX");
  std::vector<PcbMessage> messages;
  const std::uint32_t high = Mbf(file, 0);
  const std::uint32_t low = std::max<std::uint32_t>(Mbf(file, 4), 1);
  for (std::uint32_t n = low; n <= high; ++n) {
    const std::uint32_t record = Mbf(index, 4 * (n - Mbf(file, 4)));
    if (record <= 1) continue;
    const std::size_t at = (record - 1) * 128;
    PcbMessage m;
    m.status = file[at];
    m.date = file.substr(at + 10, 8);
    m.time = file.substr(at + 18, 5);
    m.to = TrimRight(file.substr(at + 23, 25));
    m.from = TrimRight(file.substr(at + 58, 25));
    m.subject = TrimRight(file.substr(at + 83, 25));
    m.text = TrimRight(file.substr(at + 128, (std::uint8_t(file[at + 9]) - 1) * 128));
    messages.push_back(m);
  }
  return messages;
}

struct StoredMsg {
  std::string from, to, subject, date;
  std::uint16_t destNode = 0, origNode = 0, origNet = 0, destNet = 0, destZone = 0, origZone = 0, attribute = 0;
  std::string body;   // after the header
};

StoredMsg ReadStored(const fs::path& path) {
  const std::string b = ReadBytes(path);
  StoredMsg m;
  if (b.size() < 190) return m;
  m.from = Field(b, 0, 36);
  m.to = Field(b, 36, 36);
  m.subject = Field(b, 72, 72);
  m.date = Field(b, 144, 20);
  m.destNode = GetLe16(b, 166);
  m.origNode = GetLe16(b, 168);
  m.origNet = GetLe16(b, 172);
  m.destNet = GetLe16(b, 174);
  m.destZone = GetLe16(b, 176);
  m.origZone = GetLe16(b, 178);
  m.attribute = GetLe16(b, 186);
  m.body = b.substr(190);
  return m;
}

// The report in a stored message's body: what stands between the MSGID line
// (and any TOPT line before it) and the tear line.
std::string StoredReport(const std::string& body) {
  const std::size_t msgid = body.find("\x01MSGID: ");
  const std::size_t start = body.find("\r\n", msgid);
  const std::string tear = "\r\n--- Marlock v1.3 \r\n\r\n";
  const std::size_t end = body.rfind(tear);
  if (msgid == std::string::npos || start == std::string::npos || end == std::string::npos || end < start) return "?";
  EXPECT_EQ(body.substr(end + tear.size()), std::string(1, '\0'));
  return body.substr(start + 2, end - start - 2);
}

const FidoAddress kNodeSeven{2, 250, 7, 0};   // level 5, password SECRET, linked 1, 2, 8
const FidoAddress kNodeNine{2, 250, 9, 1};    // replies from AKA 2:250/50, linked 3

// A gateway run in a fresh directory with MARLOCK.CFG read, an empty MATRIX
// base, MARLOCK.LOG open and an empty netmail directory.
class AreaFixTest : public ::testing::Test {
 protected:
  AreaFixTest() : env(Thursday()), ctx(env, console) {
    ctx.logFile = platform::File::Open("MARLOCK.LOG", "ab");
    WriteBytes("matrix/MATRIX", std::string(12, '\0') + std::string(116, ' '));
    WriteBytes("matrix/MATRIX.NDX", std::string(16384, '\0'));
    fs::create_directories("mail");
    fs::create_directories("fd");
  }

  void Configure(const std::string& bytes) {
    config = bytes;
    WriteBytes("MARLOCK.CFG", bytes);
    gateway::ReadConfiguration(ctx);
  }

  // One request from `from` (named "Jane Roe") with the subject and lines
  // given; the MATRIX base is closed afterwards, as at the end of an import,
  // unless the import is to go on.
  void Request(const FidoAddress& from, const std::string& subject, const std::string& text, bool close = true) {
    gateway::ImportedMessage& m = ctx.import.message;
    m = gateway::ImportedMessage{};
    m.origZone = from.zone;
    m.fixed.origNet = std::uint16_t(from.net);
    m.fixed.origNode = std::uint16_t(from.node);
    m.origPoint = from.point;
    m.fixed.destNet = 250;
    m.fixed.destNode = 5;
    m.destZone = 2;
    m.fromUserName = "JANE ROE";
    m.toUserName = "AREAFIX";
    m.subject = subject;
    for (char& c : m.subject) c = char(std::toupper(static_cast<unsigned char>(c)));
    m.netmail = true;
    m.forUs = true;
    gateway::ProcessAreaFixRequest(ctx, text, m.subject);
    if (close) gateway::CloseSpecialBase(ctx);
  }

  std::string Log() {
    ctx.logFile.Flush();
    return ReadBytes("MARLOCK.LOG");
  }
  std::string Out() {
    console.Flush();
    return console.out;
  }
  std::string Config() { return ReadBytes("MARLOCK.CFG"); }

  // The area numbers of a node when MARLOCK.CFG is read again.
  std::vector<std::int16_t> ReadBackLinks(const FidoAddress& node) {
    platform::FixedEnv env2(Thursday());
    platform::CapturedConsole console2;
    gateway::Context again(env2, console2);
    try {
      gateway::ReadConfiguration(again);
    } catch (const gateway::ProgramExit&) {
      ADD_FAILURE() << "MARLOCK.CFG no longer reads: " << console2.err;
      return {};
    }
    for (const gateway::NodeRecord& n : again.cfg.nodes) {
      if (n.address == node) {
        std::vector<std::int16_t> list = n.areaList;
        std::sort(list.begin(), list.end());
        return list;
      }
    }
    ADD_FAILURE() << "node not found";
    return {};
  }

  const gateway::NodeRecord& Node(const FidoAddress& address) {
    for (const gateway::NodeRecord& n : ctx.cfg.nodes) {
      if (n.address == address) return n;
    }
    throw std::runtime_error("no such node");
  }

  testing_support::TempDir dir;   // first: the others live inside it
  platform::FixedEnv env;
  platform::CapturedConsole console;
  gateway::Context ctx;
  std::string config;
};

// ---- Change requests: the NODE line, the links read back, the report.

struct ChangeCase {
  const char* name;
  FidoAddress from;
  std::string subject;
  std::vector<std::string> lines;
  std::string oldLine;
  std::string newLine;
  std::vector<std::int16_t> links;   // read back, ascending
  std::string report;                // the change part of the report, lines joined with '|'
};

class ChangeRequestTest : public AreaFixTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeRequestTest, RewritesOnlyTheNodeLineAndReports) {
  const ChangeCase& c = GetParam();
  Configure(EditorLayout());
  Request(c.from, c.subject, Pcb(c.lines));

  EXPECT_EQ(Config(), Rewritten(config, c.oldLine, c.newLine));
  EXPECT_EQ(ReadBackLinks(c.from), c.links);

  const std::string report = "|Action  Area Name|------  ------------------------|" + c.report;
  const std::vector<PcbMessage> matrix = ReadMatrix();
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0].subject, "Re: Node change request");
  EXPECT_EQ(matrix[0].text, Replace("TO: (250/" + std::to_string(c.from.node) +
                                        ")|This report was generated by AREAFIX command||" + report,
                                    '|', kE3));
  const StoredMsg stored = ReadStored("mail/1.MSG");
  EXPECT_EQ(stored.subject, "Re: Node change request");
  EXPECT_EQ(StoredReport(stored.body), Replace(report, '|', '\r'));
  EXPECT_NE(Out().find(" Changed configuration..."), std::string::npos);
  EXPECT_NE(Log().find(" Add/Drop"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    AreaFix, ChangeRequestTest,
    ::testing::Values(
        ChangeCase{"AddCompletesARun", kNodeSeven, "secret", {"G_ECHO"}, kNodeSevenLine,
                   "NODE     2:250/7  1-2,7-8", {1, 2, 7, 8}, "Added   G_ECHO|"},
        ChangeCase{"DropBreaksARun", kNodeSeven, "Secret", {"-d_echo"}, kNodeSevenLine, "NODE     2:250/7  1,8",
                   {1, 8}, "Droped  D_ECHO|"},
        ChangeCase{"PlusSignAndLowerCase", kNodeSeven, "SECRET and more words", {"+g_echo", "-C_ECHO"},
                   kNodeSevenLine, "NODE     2:250/7  2,7-8", {2, 7, 8}, "Added   G_ECHO|Droped  C_ECHO|"},
        // E_ECHO has level 10, node 2:250/7 level 5: refused either way,
        // and the link stays as it was.
        ChangeCase{"LevelRefusesAnAdd", kNodeSeven, "SECRET", {"E_ECHO"}, kNodeSevenLine,
                   "NODE     2:250/7  1-2,8", {1, 2, 8}, "Skiped  E_ECHO|"},
        ChangeCase{"AddsThenDropsThenRefusals", kNodeSeven, "SECRET",
                   {"G_ECHO", "-H_ECHO", "E_ECHO", "-C_ECHO", "G_ECHO", "-G_ECHO"}, kNodeSevenLine,
                   "NODE     2:250/7  2,7", {2, 7},
                   "Added   G_ECHO|Droped  C_ECHO|Droped  H_ECHO|Skiped  E_ECHO|"},
        // The second node stands after blank lines, indented, and has a
        // point and no password; its level 0 refuses E_ECHO, but it keeps it.
        ChangeCase{"IndentedNodeLineAfterBlankLines", kNodeNine, "", {"C_ECHO", "d_echo", "-E_ECHO"},
                   kNodeNineLine, "NODE     2:250/9.1  1-3", {1, 2, 3}, "Added   C_ECHO|Added   D_ECHO|Skiped  E_ECHO|"},
        ChangeCase{"GarbageAroundOneTag", kNodeNine, "",
                   {"\x01MSGID: 2:250/9.1 12345678", "%LIST", std::string(5000, 'X'), "H_ECHO", " C_ECHO",
                    "C_ECHO ", "NO_SUCH_AREA", std::string("\xE0\x01\xFF garbage\t"), "-", "+", "--- GoldED",
                    "G_ECHO" + std::string(30, 'Y')},
                   kNodeNineLine, "NODE     2:250/9.1  3,8", {3, 8}, "Added   H_ECHO|"}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// ---- The reply as it is written: MATRIX copy, stored message, log.

TEST_F(AreaFixTest, ReportGoesToMatrixAndBackToTheNode) {
  Configure(EditorLayout());
  Request(kNodeNine, "", Pcb({"G_ECHO"}));

  const std::vector<PcbMessage> matrix = ReadMatrix();
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0].status, '*');
  EXPECT_EQ(matrix[0].to, "JANE ROE");
  EXPECT_EQ(matrix[0].from, "MARLOCK(AREAFIX)");
  EXPECT_EQ(matrix[0].date, "12-03-92");
  EXPECT_EQ(matrix[0].time, " 4:28");

  // Node 2:250/9.1 uses AKA 1, 2:250/50: the reply comes from there.
  const StoredMsg stored = ReadStored("mail/1.MSG");
  EXPECT_EQ(stored.from, "Marlock(Areafix)");
  EXPECT_EQ(stored.to, "JANE ROE");
  EXPECT_EQ(stored.subject, "Re: Node change request");
  EXPECT_EQ(stored.date, "03 Dec 92   4:28:11");
  EXPECT_EQ(stored.origNet, 250);
  EXPECT_EQ(stored.origNode, 50);
  EXPECT_EQ(stored.destNet, 250);
  EXPECT_EQ(stored.destNode, 9);
  EXPECT_EQ(stored.destZone, 2);
  EXPECT_EQ(stored.origZone, 2);
  EXPECT_EQ(stored.attribute, 0x0181);   // private, kill/sent, local
  EXPECT_EQ(stored.body.rfind("\x01TOPT 1\r\n\x01MSGID: 2:250/50@fidonet.org ", 0), 0u);
  EXPECT_EQ(StoredReport(stored.body), "\rAction  Area Name\r------  ------------------------\rAdded   G_ECHO\r");

  EXPECT_NE(Out().find("\nAreafix             : 2:250/9.1 Changed configuration..."), std::string::npos) << Out();
  EXPECT_EQ(Log(), kEntry + "Net_mail : 1.MSG to 2:250/9.1 (" + std::to_string(fs::file_size("mail/1.MSG")) +
                       " bytes)" + kEntry + "AreaFix  : 2:250/9.1 Add/Drop");
}

TEST_F(AreaFixTest, QueryListsEveryAreaAndMarksTheLinkedOnes) {
  Configure(EditorLayout());
  Request(kNodeSeven, "SECRET -Q", "");

  const auto row = [](const char* mark, const char* tag, const char* level) {
    return std::string(mark) + Pad(tag, 20) + " " + level + "|";
  };
  const std::string listing = Replace(
      "Areas available to 2:250/7.0 on 2:250/5.0 (level 5):||"
      "Area name            Level|"
      "---------------------------|" +
          row("* ", "C_ECHO", "   0") + row("* ", "D_ECHO", "   0") + row("  ", "E_ECHO", "  10") +
          row("  ", "G_ECHO", "   0") + row("* ", "H_ECHO", "   0") +
          "|From total 5 areas, 3 are selected for you (marked with '*').|",
      '|', kE3);
  const std::vector<PcbMessage> matrix = ReadMatrix();
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0].subject, "Query request");
  EXPECT_EQ(matrix[0].text,
            Replace("TO: (250/7)|This report was generated by AREAFIX command||", '|', kE3) + listing);
  const StoredMsg stored = ReadStored("mail/1.MSG");
  EXPECT_EQ(stored.subject, "Query request");
  EXPECT_EQ(StoredReport(stored.body), Replace(listing, kE3, '\r'));
  EXPECT_EQ(Config(), config);   // a query changes nothing, not even behind the end mark
  EXPECT_EQ(Log(), kEntry + "Net_mail : 1.MSG to 2:250/7.0 (" + std::to_string(fs::file_size("mail/1.MSG")) +
                       " bytes)" + kEntry + "AreaFix  : 2:250/7.0");
}

TEST_F(AreaFixTest, QueryWithChangesListsTheOldLinksAndThenTheChanges) {
  Configure(EditorLayout());
  Request(kNodeNine, "-q", Pcb({"-E_ECHO", "H_ECHO"}));

  const std::vector<PcbMessage> matrix = ReadMatrix();
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0].subject, "Re: Node change request");
  const std::string text = Replace(matrix[0].text, kE3, '|');
  EXPECT_NE(text.find("Areas available to 2:250/9.1 on 2:250/50.0 (level 0):||"), std::string::npos) << text;
  EXPECT_NE(text.find("|* " + Pad("E_ECHO", 20) + "   10|"), std::string::npos) << text;
  EXPECT_NE(text.find("|  " + Pad("H_ECHO", 20) + "    0|"), std::string::npos) << text;
  EXPECT_NE(text.find("(marked with '*').||Action  Area Name|------  ------------------------|"
                      "Added   H_ECHO|Skiped  E_ECHO|"),
            std::string::npos)
      << text;
  EXPECT_EQ(Config(), Rewritten(config, kNodeNineLine, "NODE     2:250/9.1  3,8"));
}

// ---- Requests that change nothing: the reply, and MARLOCK.CFG untouched.

struct RefusalCase {
  const char* name;
  FidoAddress from;
  std::string subject;
  std::string reply;     // the report text, lines joined with '|'
  std::string replySubject;
};

// Tags that would change links, and garbage.
const std::vector<std::string> kTagLines = {"G_ECHO", "-C_ECHO", std::string(3000, '\xE0'), "NO_SUCH_AREA",
                                            "\x01" "FLAGS DIR"};

class RefusalTest : public AreaFixTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RepliesAndLeavesTheConfigurationAlone) {
  const RefusalCase& c = GetParam();
  Configure(EditorLayout());
  Request(c.from, c.subject, Pcb(kTagLines));

  EXPECT_EQ(Config(), config);
  const std::string reply = Replace(c.reply, '|', kE3);
  const std::vector<PcbMessage> matrix = ReadMatrix();
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0].subject, c.replySubject);
  EXPECT_EQ(matrix[0].text,
            Replace("TO: (250/" + std::to_string(c.from.node) + ")|This report was generated by AREAFIX command||",
                    '|', kE3) +
                reply);
  const StoredMsg stored = ReadStored("mail/1.MSG");
  EXPECT_EQ(stored.subject, c.replySubject);
  EXPECT_EQ(stored.destNet, 250);
  EXPECT_EQ(stored.destNode, c.from.node);   // back to the sender
  EXPECT_EQ(stored.origNode, 5);
  EXPECT_EQ(StoredReport(stored.body), Replace(c.reply, '|', '\r'));
  EXPECT_EQ(Out().find("Changed configuration"), std::string::npos);

  // Whatever the sender put where the password goes stays out of the
  // reply and the log.
  const std::string log = Log();
  EXPECT_NE(log.find("AreaFix  : " + gateway::Format("%d:%d/%d.%d", c.from.zone, c.from.net, c.from.node,
                                                     c.from.point)),
            std::string::npos);
  EXPECT_EQ(log.find("Add/Drop"), std::string::npos);
  for (const std::string& secret : {std::string("SECRET"), std::string("WRONG")}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(matrix[0].text.find(secret), std::string::npos);
    EXPECT_EQ(matrix[0].subject.find(secret), std::string::npos);
    EXPECT_EQ(ReadBytes("mail/1.MSG").find(secret), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AreaFix, RefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownNode", {2, 250, 99, 0}, "SECRET",
                    "Access to AREAFIX is not available for 2:250/99.0 on 2:250/5.0||", "********"},
        // A node's point address is another address.
        RefusalCase{"PointOfAKnownNode", {2, 250, 7, 3}, "SECRET -Q",
                    "Access to AREAFIX is not available for 2:250/7.3 on 2:250/5.0||", "******** -Q"},
        RefusalCase{"WrongPassword", kNodeSeven, "WRONG -Q",
                    "Wrong or missing AREAFIX password for 2:250/7.0 on 2:250/5.0||", "******** -Q"},
        RefusalCase{"MissingPassword", kNodeSeven, "",
                    "Wrong or missing AREAFIX password for 2:250/7.0 on 2:250/5.0||", ""},
        // The password is the word before the first space.
        RefusalCase{"PasswordRunsIntoTheQuery", kNodeSeven, "SECRET-Q",
                    "Wrong or missing AREAFIX password for 2:250/7.0 on 2:250/5.0||", "********"},
        RefusalCase{"PasswordWithAnExtraCharacter", kNodeSeven, "SECRETS",
                    "Wrong or missing AREAFIX password for 2:250/7.0 on 2:250/5.0||", "********"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(AreaFixTest, NothingToDoForTextWithoutATag) {
  Configure(EditorLayout());
  std::string text(70000, 'A');           // one line longer than any buffer
  text += kE3;
  text += std::string(1000, kE3);         // empty lines
  text += "C_ECHO!";
  Request(kNodeNine, "Hello", text);

  EXPECT_EQ(Config(), config);
  const std::string reply = Replace("|Nothing to do for 2:250/9.1 on 2:250/50.0 !|", '|', kE3);
  const std::vector<PcbMessage> matrix = ReadMatrix();
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0].subject, "AreaFix ERROR!");
  EXPECT_EQ(matrix[0].text,
            Replace("TO: (250/9)|This report was generated by AREAFIX command||", '|', kE3) + reply);
  const StoredMsg stored = ReadStored("mail/1.MSG");
  EXPECT_EQ(stored.subject, "AreaFix ERROR!");
  EXPECT_EQ(stored.origNode, 50);
  EXPECT_EQ(StoredReport(stored.body), Replace(reply, kE3, '\r'));
  EXPECT_EQ(Log().find("Add/Drop"), std::string::npos);
}

// ---- The rewrite itself.

// Two requests of one run both start from the links read at start-up.
TEST_F(AreaFixTest, SecondRequestOfARunReplacesTheFirstLine) {
  Configure(EditorLayout());
  Request(kNodeSeven, "SECRET", Pcb({"G_ECHO"}));
  Request(kNodeSeven, "SECRET", Pcb({"-C_ECHO"}));
  EXPECT_EQ(Config(), Rewritten(config, kNodeSevenLine, "NODE     2:250/7  2,8"));
  EXPECT_TRUE(fs::exists("mail/2.MSG"));
  EXPECT_EQ(ReadMatrix().size(), 2u);
}

// A range on a NODE line only finds areas declared above it, so a node
// listed before its areas gets them one by one.
TEST_F(AreaFixTest, RangesOnlyWhereTheReaderFindsThemAgain) {
  const std::string nodeLine = "NODE 2:250/7 1,4";
  Configure("ORIGIN 2:250/5\nNET_MAIL matrix\nMAIL mail\nFRONTDOOR fd\nAREA 1 A_ECHO a\nAREA 2 B_ECHO b\n" +
            nodeLine + "\nAREA 3 C_ECHO c\nAREA 4 D_ECHO d\nAREA 5 E_ECHO e\n");
  Request(kNodeSeven, "", Pcb({"B_ECHO", "C_ECHO", "E_ECHO"}));
  EXPECT_EQ(Config(), config.substr(0, config.find(nodeLine)) + "NODE     2:250/7  1-2,3,4,5" +
                          config.substr(config.find(nodeLine) + nodeLine.size()));
  EXPECT_EQ(ReadBackLinks(kNodeSeven), (std::vector<std::int16_t>{1, 2, 3, 4, 5}));
}

TEST_F(AreaFixTest, LinksFromLinesThatNameNoAreaAreNotWrittenBack) {
  const std::string nodeLine = "NODE 2:250/7 1,99,3";
  Configure("ORIGIN 2:250/5\r\nNET_MAIL matrix\r\nMAIL mail\r\nAREA 1 A_ECHO a\r\nAREA 2 B_ECHO b\r\nAREA 3 C c\r\n" +
            nodeLine);   // the last line, without a line end or an end mark
  Request(kNodeSeven, "", Pcb({"B_ECHO"}));
  EXPECT_EQ(Config(), config.substr(0, config.find(nodeLine)) + "NODE     2:250/7  1-3");
}

// A NODE line the reader would refuse is not written.
TEST_F(AreaFixTest, NodeLineOverTheRecordLimitIsNotWritten) {
  std::string bytes = "ORIGIN 2:250/5\r\nNET_MAIL matrix\r\nMAIL mail\r\n";
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    bytes += gateway::Format("AREA %d TAG_%d base%d\r\n", 10000 + 2 * i, i, i);
    lines.push_back(gateway::Format("TAG_%d", i));
  }
  Configure(bytes + "NODE 2:250/7 10000\r\n");
  Request(kNodeSeven, "", Pcb(lines));

  EXPECT_EQ(Config(), config);
  EXPECT_NE(console.err.find("NODE 2:250/7.0 would be longer than 5120 characters, links not changed"),
            std::string::npos)
      << console.err;
  EXPECT_EQ(ReadMatrix().size(), 1u);   // the report still went out
}

// A file changed since it was read keeps every line when the node's line is
// no longer where it was.
TEST_F(AreaFixTest, NodeLineNoLongerInPlaceLeavesTheFileAlone) {
  Configure(EditorLayout());
  const std::string changed = "; a line put in by hand\r\n" + config;
  WriteBytes("MARLOCK.CFG", changed);
  Request(kNodeSeven, "SECRET", Pcb({"G_ECHO"}));

  EXPECT_EQ(Config(), changed);
  EXPECT_NE(console.err.find("NODE 2:250/7.0 not found in MARLOCK.CFG, links not changed"), std::string::npos)
      << console.err;
  EXPECT_EQ(Out().find("Changed configuration"), std::string::npos);
}

TEST_F(AreaFixTest, MissingConfigurationEndsTheRunAtTheRewrite) {
  Configure(EditorLayout());
  fs::remove("MARLOCK.CFG");
  try {
    Request(kNodeSeven, "SECRET", Pcb({"G_ECHO"}));
    ADD_FAILURE() << "the run did not end";
  } catch (const gateway::ProgramExit& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_NE(console.err.find("Cannot open MARLOCK.CFG"), std::string::npos);
  // The reply was never committed: the request is answered by the next run.
  EXPECT_FALSE(fs::exists("mail/1.MSG"));
}

TEST_F(AreaFixTest, RewriteKeepsTheFileNameAndPermissions) {
  Configure(EditorLayout());
  fs::rename("MARLOCK.CFG", "marlock.cfg");
  fs::permissions("marlock.cfg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Request(kNodeSeven, "SECRET", Pcb({"G_ECHO"}));

  EXPECT_FALSE(fs::exists("MARLOCK.CFG"));
  EXPECT_EQ(ReadBytes("marlock.cfg"), Rewritten(config, kNodeSevenLine, "NODE     2:250/7  1-2,7-8"));
  EXPECT_EQ(fs::status("marlock.cfg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists("MARLOCK.CF$"));
}

// The rewritten file keeps its owner's and group's permissions and never
// gives others any, whatever the umask: it holds the nodes' passwords.
TEST_F(AreaFixTest, RewriteNeverLeavesTheFileReadableByOthers) {
  struct Case {
    mode_t before, mask, after;
  };
  const std::vector<Case> cases = {
      {0640, 022, 0640}, {0640, 000, 0640}, {0644, 022, 0640}, {0666, 000, 0660}, {0600, 000, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gateway::Format("%04o under umask %03o", unsigned(c.before), unsigned(c.mask)));
    Configure(EditorLayout());
    ASSERT_EQ(::chmod("MARLOCK.CFG", c.before), 0);
    const mode_t saved = ::umask(c.mask);
    Request(kNodeSeven, "SECRET", Pcb({"G_ECHO"}));
    ::umask(saved);
    ASSERT_EQ(Config(), Rewritten(config, kNodeSevenLine, "NODE     2:250/7  1-2,7-8"));
    EXPECT_EQ(fs::status("MARLOCK.CFG").permissions() & fs::perms::all, fs::perms(c.after));
  }
}

// A gateway killed at any instant of the rewrite leaves MARLOCK.CFG as it
// was or as rewritten, byte for byte.
TEST_F(AreaFixTest, KillDuringTheRewriteLeavesTheOldOrTheNewFile) {
  // Many comment lines make the rewrite long enough to be hit in the middle.
  std::string comments;
  for (int i = 0; i < 20000; ++i) comments += gateway::Format("; comment line %06d of a long file\r\n", i);
  Configure(EditorLayout(comments));
  const gateway::NodeRecord node = Node(kNodeSeven);
  std::vector<std::uint8_t> actions(ctx.cfg.areaCount, gateway::kAreaNotNamed);
  actions[3] = gateway::kAreaAdd;   // G_ECHO
  const std::string fresh = Rewritten(config, kNodeSevenLine, "NODE     2:250/7  1-2,7-8");

  const auto runChild = [&]() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      gateway::RewriteNodeLine(ctx, node, actions);
      gateway::Commit(ctx);
      ::_exit(0);
    }
    return pid;
  };
  // How long one rewrite takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  const pid_t timed = runChild();
  ASSERT_GT(timed, 0);
  int status = 0;
  ::waitpid(timed, &status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(Config(), fresh);

  std::mt19937 random(20240607);
  std::uniform_int_distribution<long> instant(0, std::max<long>(1, long(span.count() * 12 / 10)));
  int old = 0, rewritten = 0;
  for (int round = 0; round < 40; ++round) {
    WriteBytes("MARLOCK.CFG", config);
    const pid_t pid = runChild();
    ASSERT_GT(pid, 0);
    ::usleep(useconds_t(instant(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    const std::string now = Config();
    EXPECT_TRUE(now == config || now == fresh) << "round " << round << ": " << now.size() << " bytes";
    (now == config ? old : rewritten)++;
  }
  RecordProperty("killed_before_rename", old);
  RecordProperty("killed_after_rename", rewritten);

  // A temporary file left by a kill does not stand in the way.
  WriteBytes("MARLOCK.CFG", config);
  gateway::RewriteNodeLine(ctx, node, actions);
  gateway::Commit(ctx);
  EXPECT_EQ(Config(), fresh);
  EXPECT_FALSE(fs::exists("MARLOCK.CF$"));
}

// The new links are part of the run's commit: until it comes the file
// stays, and a journal carried out again never puts in place what a later
// request wrote beside the file for a commit that never came.
TEST_F(AreaFixTest, LinksChangeWithTheCommitOnly) {
  Configure(EditorLayout());
  const std::string first = Rewritten(config, kNodeSevenLine, "NODE     2:250/7  1-2,7-8");
  Request(kNodeSeven, "SECRET", Pcb({"G_ECHO"}), false);
  EXPECT_EQ(Config(), config);
  gateway::CloseSpecialBase(ctx);
  EXPECT_EQ(Config(), first);

  // A later change, written aside for a commit that never comes.
  std::vector<std::uint8_t> actions(ctx.cfg.areaCount, gateway::kAreaNotNamed);
  actions[0] = gateway::kAreaDrop;   // C_ECHO
  gateway::RewriteNodeLine(ctx, Node(kNodeSeven), actions);
  gateway::PrepareConfigurationCommit(ctx);
  ASSERT_TRUE(fs::exists("MARLOCK.CF$"));
  EXPECT_EQ(Config(), first);

  platform::FixedEnv env2(Thursday());
  platform::CapturedConsole console2;
  gateway::Context next(env2, console2);
  next.cfg = ctx.cfg;
  gateway::RecoverInterruptedRun(next);
  EXPECT_EQ(Config(), first);
}

// ---- The way in: a stored message to AreaFix, imported by the netmail
// import, is answered.

TEST_F(AreaFixTest, StoredMessageToAreafixIsAnswered) {
  Configure(EditorLayout());
  ctx.textBuffer.assign(65535, '\0');
  std::string header;
  const auto field = [](const std::string& text, std::size_t width) { return text + std::string(width - text.size(), '\0'); };
  header = field("Jane Roe", 36) + field("AreaFix", 36) + field("secret", 72) + field("01 Dec 92  10:00:00", 20);
  for (int v : {0, 5, 7, 0, 250, 250, 2, 2, 0, 0, 0, 0x0101, 0}) {
    header += char(v & 0xFF);
    header += char(v >> 8);
  }
  WriteBytes("mail/1.MSG", header + "G_ECHO\r\0"s);
  std::vector<gateway::StoredMessageEntry> list(1);
  list[0].name = "1.MSG";
  list[0].size = fs::file_size("mail/1.MSG");
  gateway::ImportStoredMessage(ctx, list, 0);
  gateway::CloseSpecialBase(ctx);

  const std::vector<PcbMessage> matrix = ReadMatrix();
  ASSERT_EQ(matrix.size(), 2u);   // the request, then the report
  EXPECT_EQ(matrix[0].to, "AREAFIX");
  EXPECT_EQ(matrix[1].subject, "Re: Node change request");
  EXPECT_EQ(Config(), Rewritten(config, kNodeSevenLine, "NODE     2:250/7  1-2,7-8"));
}

// ---- The way in from a packet: only the node the packet's header and
// packet password name may change its links. A request written "from" a
// node by anyone else is refused and logged, and nothing answers it.

// A type-2 packet from `fromNet/fromNode` to 2:250/5 with `password`,
// holding one netmail to AREAFIX whose INTL names `origin` as its sender.
std::string AreaFixPacket(std::uint16_t fromNode, const std::string& password, const FidoAddress& origin,
                          const std::string& lines) {
  std::string p;
  for (std::uint16_t v : {fromNode, std::uint16_t(5), std::uint16_t(1992), std::uint16_t(11), std::uint16_t(3),
                          std::uint16_t(4), std::uint16_t(28), std::uint16_t(39), std::uint16_t(0),
                          std::uint16_t(2), std::uint16_t(250), std::uint16_t(250)}) {
    p += Le16(v);
  }
  p += "\x6B\x01";
  std::string field = password.substr(0, 8);
  field.resize(8, '\0');
  p += field + Le16(2) + Le16(2) + std::string(20, '\0');
  for (std::uint16_t v : {std::uint16_t(2), std::uint16_t(origin.node), std::uint16_t(5), std::uint16_t(origin.net),
                          std::uint16_t(250), std::uint16_t(0), std::uint16_t(0)}) {
    p += Le16(v);
  }
  p += "01 Dec 92  10:00:00"s + '\0' + "AreaFix" + '\0' + "Jane Roe" + '\0' + "" + '\0';
  p += gateway::Format("\x01INTL 2:250/5 %d:%d/%d\r", origin.zone, origin.net, origin.node);
  p += lines + '\0' + std::string(2, '\0');
  return p;
}

TEST_F(AreaFixTest, RequestFromAPacketIsTakenOnlyFromThePacketsSender) {
  Configure("ORIGIN 2:250/5\nNET_MAIL matrix\nMAIL mail\nFRONTDOOR fd\nWORK work\n"
            "AREA 1 A_ECHO a\nAREA 2 B_ECHO b\n"
            "NODE 2:250/3 1\nPKT_PWD Sesame\n"    // no AreaFix password: the packet password guards it
            "NODE 2:250/4 1\n");                  // neither
  ctx.textBuffer.assign(65535, '\0');
  fs::create_directories("work");
  const FidoAddress three{2, 250, 3, 0}, four{2, 250, 4, 0};
  struct Case {
    const char* what;
    std::uint16_t packetFrom;
    std::string password;
    FidoAddress origin;
    std::string refusal;                  // the log line; empty: taken
    std::vector<std::int16_t> linksThree, linksFour;
  };
  const std::vector<Case> cases = {
      {"a stranger writes a request from 2:250/3", 66, "", three,
       "AreaFix  : request from 2:250/3.0 in a packet from 2:250/66 refused, not the packet's sender", {1}, {1}},
      {"2:250/3 writes one from 2:250/4", 3, "Sesame", four,
       "AreaFix  : request from 2:250/4.0 in a packet from 2:250/3 refused, not the packet's sender", {1}, {1}},
      {"2:250/3 for itself", 3, "Sesame", three, "", {1, 2}, {1}},
      {"2:250/4 for itself", 4, "", four, "", {1, 2}, {1, 2}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::size_t before = ReadMatrix().size();
    const std::string name = gateway::Format("%08zx.PKT", i);
    WriteBytes("work/" + name, AreaFixPacket(c.packetFrom, c.password, c.origin, "+B_ECHO\r"));
    EXPECT_EQ(gateway::ReadPacket(ctx, name, gateway::kReadImport, "work/"), 0);
    gateway::CloseSpecialBase(ctx);
    EXPECT_FALSE(fs::exists("work/" + name));
    EXPECT_EQ(ReadBackLinks(three), c.linksThree);
    EXPECT_EQ(ReadBackLinks(four), c.linksFour);
    const std::vector<PcbMessage> matrix = ReadMatrix();
    ASSERT_GE(matrix.size(), before + 1);
    EXPECT_EQ(matrix[before].to, "AREAFIX") << "the request itself is kept";
    if (c.refusal.empty()) {
      ASSERT_EQ(matrix.size(), before + 2);
      EXPECT_EQ(matrix[before + 1].subject, "Re: Node change request");
    } else {
      EXPECT_EQ(matrix.size(), before + 1) << "no reply to the address written in the request";
      EXPECT_NE(Log().find(kEntry + c.refusal), std::string::npos) << Log();
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator("mail"), fs::directory_iterator()), 2) << "the two replies";
}

}  // namespace
