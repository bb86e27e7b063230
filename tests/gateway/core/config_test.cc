// MARLOCK.CFG read in-process in a temporary directory: the model it gives,
// every error with its line number and usage text, and the edge cases of the
// format (addresses, area lists, AREA lines, capacities, line ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace gateway {
namespace {

// A log entry opens with its line feed instead of ending with one, so expected logs are built as
// kEntry + text and carry no line end after the last entry. The blanks stand where other entries
// have their date and time.
const std::string kEntry = "\n             ";   // a new log entry

// Compared whole with standard output, so blanks, tabs and line breaks count. The error table
// expects it for an unknown keyword that has a value, as in "foo bar"; a bare "FOO" is passed
// over.
const std::string kCommandUsage =
    "Valid commands: ORIGIN, TAG, SYSOP, NODE, AREA, AREA_MSGS, MAIL, PACKET, WORK,\n"
    "\tFILE, COMPRESS, FLOW_TYPE, NET_MAIL, LOST_MAIL, AKA, AKA_TAG,\n"
    "\tUSE_AKA, NET_TOSS, INTERFACE, NETWORK, IGNORE_ECHO, PCBOARD,\n"
    "\tFRONTDOOR, ZIP, UNZIP, ARC, UNARC, ARJ, UNARJ, LZH, UNLZH,\n"
    "\tDUPE_CHECK, DOMAIN, MAX_MSGS, AREA_LEVEL, NODE_LEVEL, BELL,\n"
    "\tFLAGS, PASSWORD, PKT_PWD, AKA_DOMAIN, ROUTE, BAD, UNPACK_SIZE,\n"
    "\tUNPACK_FILES, UNPACK_TIME\n";
// Also expected for malformed ORIGIN and AKA lines, which report themselves as a NODE parameter
// too. The blank after "P=point" is part of the compared text.
const std::string kNodeUsage =
    "Use this parameters: NODE nodedata area1#,area2#...\n"
    "nodedata - ZZZ:RRR/NNN.PPP or ZZZ:RRR/NNN or RRR/NNN\n"
    "           Z=zone, R=region, N=node, P=point \n"
    "area1#   - numbers of areas for this node, delimited with ','\n";
const std::string kRouteUsage =
    "Use this parameters: ROUTE node pattern...\n"
    " node    - ZZZ:RRR/NNN, the node netmail for the patterns goes to\n"
    " pattern - * or ZZZ:* or ZZZ:RRR/* or ZZZ:RRR/NNN, delimited with spaces\n";
// Expected for bad AREA lines and also for a NODE line whose area list holds a bad number or
// separator, such as "NODE 2:250/7 1;2".
const std::string kAreaUsage =
    "Use this parameters: AREA ### areaname areapath \n"
    " ###      - area number\n"
    " areaname - name of this area as it apears in FidoNet (max 20 char)\n"
    " areapath - location of PCBoard mesage base and index file (max 4095 char)\n";

// One reading of MARLOCK.CFG in its own directory, with a captured console
// and MARLOCK.LOG open there.
struct ConfigRun {
  // The log is opened by its bare name, which lands in the temporary directory because dir is
  // built before this body runs. env and console are likewise declared ahead of ctx, which is
  // constructed from them.
  ConfigRun() : ctx(env, console) { ctx.logFile = platform::File::Open("MARLOCK.LOG", "ab"); }

  // Writes MARLOCK.CFG and reads it: 0 when reading completed, else the
  // exit status the run ended with.
  int Read(std::string_view text) {
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile
    // in a function returning int.
    EXPECT_TRUE(platform::WriteWholeFile("MARLOCK.CFG", text));
    return ReadExisting();
  }
  // Reads whatever MARLOCK.CFG is in the directory, so a test can also call it with no file there.
  // A fatal mistake arrives as a ProgramExit exception; catching it here turns it into a status
  // and lets the test process go on to check the output.
  int ReadExisting() {
    int status = 0;
    try {
      // The assignment happens when reading returns normally. If ProgramExit is thrown, nodes
      // keeps its -1, which cannot be mistaken for a file with no NODE lines (0).
      nodes = ReadConfiguration(ctx);
    } catch (const ProgramExit& exit) {
      status = exit.status;
    }
    // Both flushes come after the catch so that they also run for a failed reading. The log is
    // still open in ctx, and Log() reads the file by name, so text left in a buffer would be
    // missing from the comparison.
    console.Flush();
    ctx.logFile.Flush();
    return status;
  }
  std::string Log() const { return platform::ReadWholeFile("MARLOCK.LOG").value_or("<no log>"); }
  // Directory iteration has no fixed order; the sorted set lets the result be compared directly
  // with a list of names.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  const Configuration& cfg() const { return ctx.cfg; }

  testing_support::TempDir dir;   // first: the log is opened inside it
  platform::FixedEnv env;
  platform::CapturedConsole console;
  Context ctx;
  int nodes = -1;
};

// The casts are needed because brace initialization refuses to narrow an int variable to 16 bits.
// Leaving out point gives 0, the form of an address without a point.
FidoAddress Addr(int zone, int net, int node, int point = 0) {
  return FidoAddress{std::int16_t(zone), std::int16_t(net), std::int16_t(node), std::int16_t(point)};
}

// Converts through the iterator range, so that a list written with plain int numbers has the same
// vector type as NodeRecord::areaList and the two can be compared with ==.
std::vector<std::int16_t> List(std::initializer_list<int> numbers) {
  return std::vector<std::int16_t>(numbers.begin(), numbers.end());
}

// The order of the lines in the text matters. AKA_TAG, AREA_LEVEL, PASSWORD and the like apply to
// the AKA, AREA or NODE read last, and SYSOP names the system before the first NODE line but that
// node after it. Keywords and values are in mixed letter case on purpose.
TEST(ConfigTest, FullConfigurationFillsTheModel) {
  ConfigRun run;
  ASSERT_EQ(run.Read("; MARLOCK.CFG of a test system\n"
                     "origin 2:250/5.0\n"
                     "SYSOP  Jan Novak\n"
                     "TAG   The Test BBS \n"
                     "NET_MAIL C:\\PCB\\MATRIX\n"
                     "LOST_MAIL c:\\pcb\\lost\\\n"
                     "MAIL C:\\FD\\MAIL\n"
                     "PCBOARD /pcb\n"
                     "FrontDoor C:\\FD\n"
                     "WORK work\n"
                     "BAD   bad dir\n"
                     "PACKET out\n"
                     "FILE in\n"
                     "ZIP zip -m\n"
                     "UNZIP unzip -o\n"
                     "ARC a1\nUNARC u1\nARJ a2\nUNARJ u2\nLZH a3\nUNLZH u3\n"
                     "INTERFACE binkley\n"
                     "NET_TOSS Both\n"
                     "NETWORK On\n"
                     "IGNORE_ECHO OFF\n"
                     "FLAGS off\n"
                     "BELL OFF\n"
                     "DUPE_CHECK 500\n"
                     "MAX_MSGS 250\n"
                     "AKA 1 2:250/6\n"
                     "AKA_TAG Second line\n"
                     "DOMAIN othernet\n"
                     "AKA 3 21:1/2.3 extra text\n"
                     "AKA_DOMAIN zone21.org\n"
                     "AKA 4 2:250/9\n"
                     "AREA 100 c_echo C:\\PCB\\CECHO\n"
                     "AREA_MSGS CMSGS\n"
                     "AREA_LEVEL 10\n"
                     "AREA 200 DUPES /pcb/dupes DUPE\n"
                     "AREA 300 Transit x NOBASE\n"
                     "NODE 2:250/7.1 100,200\n"
                     "PASSWORD secret\n"
                     "PKT_PWD  MixedCa9 more\n"
                     "NODE_LEVEL 20\n"
                     "COMPRESS arj\n"
                     "FLOW_TYPE Crash\n"
                     "USE_AKA 3\n"
                     "SYSOP Petr Maly\n"
                     "NODE 250/8\n"
                     "USE_AKA 5\n"),
            0);
  const Configuration& cfg = run.cfg();
  EXPECT_EQ(run.nodes, 2);
  // Nothing stops the run; the mistakes the syntax lets through are told.
  const std::string warnings[] = {
      "WARNING in MARLOCK.CFG line 4 : TAG does not end in (zone:net/node)",
      "WARNING in MARLOCK.CFG line 31 : AKA_TAG does not end in (zone:net/node)",
      "WARNING in MARLOCK.CFG : ZIP program zip -m cannot be found",
      "WARNING in MARLOCK.CFG : UNZIP program unzip -o cannot be found",
      "WARNING in MARLOCK.CFG : ARJ program a2 cannot be found",
      "WARNING in MARLOCK.CFG : UNARJ program u2 cannot be found",
  };
  // Console and log are compared whole, so the warnings must come in the order of the list.
  // Programs are named for ZIP and ARJ alone, as the second node keeps the ZIP default and the
  // first has COMPRESS arj; the ARC and LZH programs a1, u1, a3 and u3 go unmentioned.
  std::string err, log;
  for (const std::string& w : warnings) {
    err += w + "\n";   // BELL OFF
    log += "\n             " + w;
  }
  EXPECT_EQ(run.console.err, err);
  EXPECT_EQ(run.console.out, "");
  EXPECT_EQ(run.Log(), log);

  // An explicit point of 0, as in "2:250/5.0", equals an address written without a point.
  EXPECT_EQ(cfg.origin, Addr(2, 250, 5));
  EXPECT_EQ(cfg.sysopName, "Jan Novak");
  // The extra blank after the keyword is not part of the name: "Jan Novak" has 9 characters.
  EXPECT_EQ(cfg.sysopNameLength, 9);
  // The blank at the end of the line survives: values lose leading blanks but not trailing ones.
  EXPECT_EQ(cfg.tagLine, "The Test BBS ");
  EXPECT_EQ(cfg.domain, "othernet");
  // Backslashes become slashes and one slash is appended, while letter case stays. With no drive
  // map set, "C:" stays as well.
  EXPECT_EQ(cfg.netMailPath, "C:/PCB/MATRIX/");
  // The closing slash is added even when the line already ends in a backslash, hence two here. The
  // system takes a run of slashes inside a path as one.
  EXPECT_EQ(cfg.lostMailPath, "c:/pcb/lost//");
  EXPECT_EQ(cfg.mailPath, "C:/FD/MAIL/");
  EXPECT_EQ(cfg.pcboardPath, "/pcb/");
  EXPECT_EQ(cfg.mailerPath, "C:/FD/");
  EXPECT_EQ(cfg.workPath, "work/");
  EXPECT_EQ(cfg.badPath, "bad dir/");
  EXPECT_EQ(cfg.outboundPath, "out/");
  EXPECT_EQ(cfg.inboundPath, "in/");
  // The index is the archiver kind, in the order ZIP, ARC, ARJ, LZH, whatever the order of the
  // lines in the file.
  EXPECT_EQ(cfg.packers, (std::array<std::string, 4>{"zip -m", "a1", "a2", "a3"}));
  EXPECT_EQ(cfg.unpackers, (std::array<std::string, 4>{"unzip -o", "u1", "u2", "u3"}));
  EXPECT_EQ(cfg.interfaceType, kBinkley);
  EXPECT_EQ(cfg.netTossMode, kTossBoth);
  EXPECT_EQ(cfg.networkMode, 1);
  EXPECT_EQ(cfg.ignoreEcho, 0);
  EXPECT_EQ(cfg.useNetmailFlags, 0);
  EXPECT_EQ(cfg.bellOff, 1);
  EXPECT_EQ(cfg.dupeCheckCount, 500);
  EXPECT_EQ(cfg.maxMsgs, 250);

  // AKAs are stored in file order with their own numbers, which may have gaps: 1, 3 and 4 sit at
  // indexes 0, 1 and 2.
  ASSERT_EQ(cfg.akaCount, 3);
  ASSERT_EQ(cfg.akas.size(), 3u);
  EXPECT_EQ(cfg.akas[0].number, 1);
  EXPECT_EQ(cfg.akas[0].address, Addr(2, 250, 6));
  EXPECT_EQ(cfg.akas[0].tagLine, "Second line");
  EXPECT_EQ(cfg.akas[0].domain, kDefaultDomain);   // read before the DOMAIN line
  EXPECT_EQ(cfg.akas[1].number, 3);
  // The words after the address are ignored here because the address has a point; "AKA 1 2:250/9
  // x", without one, is an error in the table further down.
  EXPECT_EQ(cfg.akas[1].address, Addr(21, 1, 2, 3));
  EXPECT_EQ(cfg.akas[1].tagLine, "");
  EXPECT_EQ(cfg.akas[1].domain, "zone21.org");
  // This AKA follows the DOMAIN line and has no AKA_DOMAIN of its own, so it takes the system's
  // domain as it stood when the line was read.
  EXPECT_EQ(cfg.akas[2].domain, "othernet");

  ASSERT_EQ(cfg.areaCount, 3);
  // Three declared areas plus the two pseudo-areas for netmail and lost mail. areaCount leaves
  // those two out, so code that walks the declared areas must stop at areaCount and not at
  // areas.size().
  ASSERT_EQ(cfg.areas.size(), 5u);
  const AreaRecord& echo = cfg.areas[0];
  EXPECT_EQ(echo.number, 100);
  EXPECT_EQ(echo.echoTag, "C_ECHO");
  EXPECT_EQ(echo.basePath, "C:\\PCB\\CECHO");   // kept as written
  EXPECT_EQ(echo.msgsName, "CMSGS");
  EXPECT_EQ(echo.level, 10);
  EXPECT_EQ(echo.kind, kNormal);
  EXPECT_EQ(cfg.areas[1].kind, kDupeChecked);
  // AREA_MSGS CMSGS followed area 100 and changes that area alone; the next one starts again from
  // the default name.
  EXPECT_EQ(cfg.areas[1].msgsName, "MSGS");
  EXPECT_EQ(cfg.areas[2].echoTag, "TRANSIT");
  EXPECT_EQ(cfg.areas[2].kind, kPassthru);
  const AreaRecord& netmail = cfg.areas[cfg.NetmailArea()];
  EXPECT_EQ(netmail.echoTag, "NET_MAIL");
  EXPECT_EQ(netmail.basePath, "C:/PCB/MATRIX/");
  EXPECT_EQ(netmail.msgsName, "MATRIX");
  EXPECT_EQ(netmail.kind, kNormal);
  const AreaRecord& lost = cfg.areas[cfg.LostArea()];
  EXPECT_EQ(lost.echoTag, "LOST_MAIL");
  EXPECT_EQ(lost.basePath, "c:/pcb/lost//");
  EXPECT_EQ(lost.msgsName, "LOST");

  ASSERT_EQ(cfg.nodeCount, 2);
  const NodeRecord& first = cfg.nodes[0];
  EXPECT_EQ(first.address, Addr(2, 250, 7, 1));
  EXPECT_EQ(first.areaList, List({100, 200}));
  EXPECT_EQ(first.areaListCount, 2);
  // PASSWORD is stored in upper case, unlike PKT_PWD on the line below it.
  EXPECT_EQ(first.password, "SECRET");
  EXPECT_EQ(first.packetPassword, "MixedCa9");   // as written, its first word
  EXPECT_EQ(first.level, 20);
  EXPECT_EQ(first.archiver, kArj);
  EXPECT_EQ(first.flowType, kFlowCrash);
  // This is an AKA number and not an index: 3 leads to akas[1], whose address AddressTowards gives
  // further down.
  EXPECT_EQ(first.useAka, 3);
  EXPECT_EQ(first.sysopName, "Petr Maly");
  EXPECT_EQ(first.sysopNameLength, 9);
  EXPECT_EQ(first.configLine, 40);
  const NodeRecord& second = cfg.nodes[1];
  // The line says "250/8"; an address written without a zone gets zone 2.
  EXPECT_EQ(second.address, Addr(2, 250, 8));
  EXPECT_TRUE(second.areaList.empty());
  EXPECT_EQ(second.areaListCount, 0);
  EXPECT_EQ(second.sysopName, "Sysop");
  EXPECT_EQ(second.archiver, kZip);
  EXPECT_EQ(second.configLine, 48);
  EXPECT_EQ(second.packetPassword, "");

  // The address towards a node: its AKA, or origin when no AKA has that number.
  EXPECT_EQ(AddressTowards(cfg, first), Addr(21, 1, 2, 3));
  EXPECT_EQ(AddressTowards(cfg, second), cfg.origin);
  // The result is an index into areas, pseudo-areas included, or -1. Tags are stored in upper case
  // and compared exactly, which is why the lower case "c_echo" is not found: a caller must convert
  // the tag first.
  EXPECT_EQ(FindAreaByTag(cfg, "DUPES"), 1);
  EXPECT_EQ(FindAreaByTag(cfg, "LOST_MAIL"), cfg.LostArea());
  EXPECT_EQ(FindAreaByTag(cfg, "c_echo"), -1);
}

TEST(ConfigTest, UnpackingBoundsAreRead) {
  ConfigRun run;
  ASSERT_EQ(run.Read("ORIGIN 250/5\nUNPACK_SIZE 300\nunpack_files 50000\nUNPACK_TIME 90\n"), 0);
  // UNPACK_SIZE is given in megabytes and kept in bytes: 300 << 20 is 314572800. The cast to 64
  // bits comes before the shift so that large values do not overflow.
  EXPECT_EQ(run.cfg().unpackBytes, std::uint64_t(300) << 20);
  EXPECT_EQ(run.cfg().unpackMembers, 50000u);
  EXPECT_EQ(run.cfg().unpackSeconds, 90);
}

TEST(ConfigTest, OriginAloneKeepsTheDefaultsAndAddsThePseudoAreas) {
  ConfigRun run;
  ASSERT_EQ(run.Read("ORIGIN 250/5\n"), 0);
  const Configuration& cfg = run.cfg();
  // A configuration no file has touched, used as the reference for the archiver commands so that
  // the test need not spell them out.
  const Configuration defaults;
  EXPECT_EQ(run.nodes, 0);
  EXPECT_EQ(cfg.origin, Addr(2, 250, 5));
  EXPECT_EQ(cfg.sysopName, "Sysop");
  EXPECT_EQ(cfg.sysopNameLength, 5);
  EXPECT_EQ(cfg.domain, kDefaultDomain);
  EXPECT_EQ(cfg.netMailPath, "");
  EXPECT_EQ(cfg.mailPath, "");
  EXPECT_EQ(cfg.interfaceType, kFrontDoor);
  EXPECT_EQ(cfg.netTossMode, kTossPcboard);
  EXPECT_EQ(cfg.ignoreEcho, 1);
  EXPECT_EQ(cfg.dupeCheckCount, 200);
  EXPECT_EQ(cfg.maxMsgs, 9999);
  EXPECT_EQ(cfg.unpackBytes, 0u);   // half the free space in WORK
  EXPECT_EQ(cfg.unpackMembers, 1000u);
  EXPECT_EQ(cfg.unpackSeconds, 600);
  EXPECT_EQ(cfg.bellOff, 0);
  EXPECT_EQ(cfg.packers, defaults.packers);
  EXPECT_EQ(cfg.unpackers, defaults.unpackers);
  // Counts are not negative, so a sum of 0 shows that all three are 0.
  EXPECT_EQ(cfg.akaCount + cfg.nodeCount + cfg.areaCount, 0);
  // With no AREA lines the pseudo-areas take indexes 0 and 1. They exist even without NET_MAIL and
  // LOST_MAIL lines, then with an empty base path.
  ASSERT_EQ(cfg.areas.size(), 2u);
  EXPECT_EQ(cfg.areas[0].echoTag, "NET_MAIL");
  EXPECT_EQ(cfg.areas[0].basePath, "");
  EXPECT_EQ(cfg.areas[1].echoTag, "LOST_MAIL");
  EXPECT_EQ(cfg.areas[1].msgsName, "LOST");
  EXPECT_EQ(cfg.areas[1].number, 0);
}

// One text that must stop the reading, with what the run says about it. The message goes to
// standard error, the usage to standard output.
struct ErrorCase {
  std::string config;
  // Counts records as the messages do: lines that are blank or hold nothing but blanks are
  // skipped, comments count. It is 0 for an empty file.
  int line;
  std::string message;
  std::string usage = "";
  // The line end and bell that follow the message; a case with BELL OFF before the mistake expects
  // the line feed alone.
  std::string ending = "\n\a";
};

TEST(ConfigTest, EveryErrorNamesItsLineAndEndsTheRunLeavingOnlyTheLog) {
  const std::string origin = "ORIGIN 2:250/5\n";
  const std::string dupeMessage = "Incorrect DUPE_CHECK number (max. 9999)!";
  const std::string switchUsage = " switch - ON, OFF\n";
  const std::string tooLong = "/" + std::string(4095, 'p');   // PATH_MAX with the NUL
  const std::string pathMessage = "path longer than 4095 characters";
  const std::vector<ErrorCase> cases = {
      {origin + "; comment\nTAG " + std::string(5117, 'x') + "\n", 3, "line to long, max is 5120 characters!"},
      {origin + "WORK " + tooLong + "\n", 2, pathMessage},
      {origin + "AREA 1 C_ECHO " + tooLong + " DUPE\n", 2, pathMessage},
      {origin + "UNZIP " + tooLong + "\n", 2, pathMessage},
      {origin + "NODE 2:250/7\nPKT_PWD NINECHARS\n", 3,
       "PKT_PWD longer than 8 characters, the packet header holds no more"},
      {"; comment\n\n\n   ORIGIN 1:2/3\n   \n\tfoo bar\n", 3, "invalid command FOO", kCommandUsage},
      {"ORIGIN \n", 1, "NODE without data"},
      {origin + "AKA 1\n", 2, "NODE without data"},
      {origin + "NODE \t\n", 2, "NODE without data"},
      {"ORIGIN 2:250/5 \n", 1, "incorrect NODE parameter", kNodeUsage},
      {"ORIGIN 2:250\n", 1, "incorrect NODE parameter", kNodeUsage},
      {"ORIGIN 2:250/5.1x\n", 1, "incorrect NODE parameter", kNodeUsage},
      {"ORIGIN 123456/5\n", 1, "incorrect NODE parameter", kNodeUsage},
      {origin + "AKA 1 2:250/9 x\n", 2, "incorrect NODE parameter", kNodeUsage},
      {origin + "NODE 2:250/7,1\n", 2, "incorrect NODE parameter", kNodeUsage},
      {origin + "NODE 2:250/7 1,x\n", 2, "incorrect NODE parameter", kNodeUsage},
      {origin + "NODE 2:250/7 1-\n", 2, "incorrect NODE parameter", kNodeUsage},
      {origin + "NODE 2:250/7 -5\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "ROUTE 2:250/7\n", 2, "incorrect ROUTE parameter", kRouteUsage},
      {origin + "ROUTE \t\n", 2, "incorrect ROUTE parameter", kRouteUsage},
      {origin + "ROUTE 2:250 *\n", 2, "incorrect ROUTE parameter", kRouteUsage},
      {origin + "ROUTE 2:250/7 2:x\n", 2, "incorrect ROUTE parameter", kRouteUsage},
      {origin + "ROUTE 2:250/7 2:*,1:*\n", 2, "incorrect ROUTE parameter", kRouteUsage},
      {origin + "ROUTE 2:250/7 250/*\n", 2, "incorrect ROUTE parameter", kRouteUsage},
      {origin + "ROUTE 2:250/7 2:250/7.1\n", 2, "incorrect ROUTE parameter", kRouteUsage},
      {origin + "ROUTE 2:250/7 2:250/\n", 2, "incorrect ROUTE parameter", kRouteUsage},
      {"ROUTE 2:250/5 *\n" + origin, 1, "incorrect ROUTE parameter, the node is this system", kRouteUsage},
      {origin + "AKA 1 2:6/1\nNODE 2:6/2\n; c\nROUTE 2:6/1 2:*\n", 5,
       "incorrect ROUTE parameter, the node is this system", kRouteUsage},
      {origin + "NODE 2:250/7 1;2\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "NODE 2:250/7 1\t2\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "NODE 2:250/7 123456\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "NODE 2:250/7 1-32768\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "AREA 100\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "AREA 100 C_ECHO\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "AREA 100 C_ECHO \n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "AREA x C_ECHO path\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "AREA 100\tC_ECHO path\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "AREA 123456 C_ECHO path\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "AREA 40000 C_ECHO path\n", 2, "incorrect AREA parameter", kAreaUsage},
      {origin + "AKA 10 2:250/9\n", 2, "Incorrect AKA number"},
      {origin + "NODE 2:250/7\nUSE_AKA 12\n", 3, "Incorrect USEAKA number!"},
      {origin + "DUPE_CHECK 10000\n", 2, dupeMessage},
      {origin + "MAX_MSGS 12345\n", 2, dupeMessage},
      {origin + "UNPACK_SIZE 0\n", 2, "incorrect UNPACK_SIZE number (1 to 999999999)"},
      {origin + "UNPACK_FILES 12x\n", 2, "incorrect UNPACK_FILES number (1 to 999999999)"},
      {origin + "UNPACK_TIME 1234567890\n", 2, "incorrect UNPACK_TIME number (1 to 999999999)"},
      {origin + "NODE 2:250/7\nNODE_LEVEL 99999\n", 3, dupeMessage},
      {origin + "AREA 1 A a\nAREA_LEVEL 10000\n", 3, dupeMessage},
      {origin + "NODE 2:250/7\nCOMPRESS rar\n", 3, "incorrect COMPRESS parameter",
       "Use this parameters: COMPRESS type \n type - ZIP, ARC, ARJ, LZH\n"},
      {origin + "NODE 2:250/7\nFLOW_TYPE direct\n", 3, "incorrect FLOW_TYPE parameter",
       "Use this parameters: FLOW_TYPE type \n type - NORMAL, HOLD, IMMEDIATE, CRASH\n"},
      {origin + "INTERFACE mailer\n", 2, "incorrect INTERAFCE parameter",
       "Use this parameters: INTERFACE type \n type - FRONTDOOR, INTERMAIL, BINKLEY, NONE\n"},
      {origin + "NET_TOSS none\n", 2, "incorrect NET_TOSS parameter", " type - PCBOARD, FRONTDOOR, BOTH\n"},
      {origin + "NETWORK yes\n", 2, "incorrect NETWORK parameter",
       "Use this parameters: METWORK switch \n" + switchUsage},
      {origin + "IGNORE_ECHO 1\n", 2, "incorrect IGNORE_ECHO parameter",
       "Use this parameters: IGNORE_ECHO switch \n" + switchUsage},
      {origin + "BELL maybe\n", 2, "incorrect BELL parameter", "Use this parameters: BELL switch \n" + switchUsage},
      {origin + "FLAGS\tx\n", 2, "incorrect FLAGS parameter", "Use this parameters: FLAGS switch \n" + switchUsage},
      {"BELL OFF\n" + origin + "FLAGS x\n", 3, "incorrect FLAGS parameter",
       "Use this parameters: FLAGS switch \n" + switchUsage, "\n"},
      {"TAG x\n; comment\n", 2, "ORIGIN must be defined"},
      {"", 0, "ORIGIN must be defined"},
  };
  for (const ErrorCase& c : cases) {
    // The text is cut to 60 characters because some cases hold lines of thousands.
    SCOPED_TRACE(c.config.substr(0, 60));
    // Each case gets a new directory and console; the checks of the whole log and of the file
    // names below depend on starting empty.
    ConfigRun run;
    EXPECT_EQ(run.Read(c.config), 1);
    const std::string line = "ERROR in MARLOCK.CFG line " + std::to_string(c.line) + " : " + c.message;
    EXPECT_EQ(run.console.err, line + c.ending);
    EXPECT_EQ(run.console.out, c.usage);
    // The log gets the message alone: no usage text, no line end after it and no bell.
    EXPECT_EQ(run.Log(), kEntry + line);
    EXPECT_EQ(run.Files(), (std::set<std::string>{"MARLOCK.CFG", "MARLOCK.LOG"}));
    // Reading must leave the sysop's file as it was, byte for byte, also when it fails.
    EXPECT_EQ(platform::ReadWholeFile("MARLOCK.CFG"), c.config);
  }
}

TEST(ConfigTest, RouteLinesInFileOrderTheFirstMatchWins) {
  ConfigRun run;
  ASSERT_EQ(run.Read("ORIGIN 2:250/5\n"
                     "NODE 2:250/7\n"
                     "NODE 1:1/1\n"
                     "route\t2:250/7  2:300/* 1:100/*\t3:5/6\n"
                     "ROUTE 1:1/1 1:* 2:300/1\n"
                     "ROUTE 2:250/7 *\n"),
            0);
  EXPECT_EQ(run.console.err, "");
  const std::vector<RouteRecord>& routes = run.cfg().routes;
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].node, Addr(2, 250, 7));
  ASSERT_EQ(routes[0].patterns.size(), 3u);
  EXPECT_EQ(routes[0].patterns[0].kind, RoutePattern::kNet);
  EXPECT_EQ(routes[0].patterns[2].kind, RoutePattern::kNode);
  // The keyword is accepted in lower case and followed by a tab. The line number is kept with the
  // route for later messages.
  EXPECT_EQ(routes[0].line, 4);
  const struct {
    FidoAddress to;
    int route;   // -1 none
  } cases[] = {
      {Addr(2, 300, 9), 0},       // a net
      {Addr(2, 300, 1), 0},       // the first line before the second's node
      {Addr(1, 100, 4, 2), 0},    // a point in a net of the first line
      {Addr(1, 101, 1), 1},       // zone 1 of the second line
      {Addr(3, 5, 6), 0},         // a node
      {Addr(3, 5, 6, 1), 0},      // and its points
      {Addr(3, 5, 7), 2},         // the default
      {Addr(4, 1, 1), 2},
  };
  for (const auto& c : cases) {
    const RouteRecord* found = FindRoute(run.cfg(), c.to);
    // FindRoute returns a pointer into cfg.routes, so subtracting the start of that same vector
    // gives the index of the line that matched; a null pointer, no route, becomes -1.
    EXPECT_EQ(found ? int(found - routes.data()) : -1, c.route) << c.to.zone << ":" << c.to.net << "/" << c.to.node;
  }
  // Without a * pattern an address may match nothing: 2:251/1 lies outside net 2:250, and the
  // result is null, which callers must test for.
  ConfigRun none;
  ASSERT_EQ(none.Read("ORIGIN 2:250/5\nROUTE 2:250/7 2:250/*\n"), 0);
  EXPECT_EQ(FindRoute(none.cfg(), Addr(2, 251, 1)), nullptr);
}

TEST(ConfigTest, MissingFileCannotBeOpened) {
  ConfigRun run;
  EXPECT_EQ(run.ReadExisting(), 1);
  // The system's reason comes after the line end and the bell, and it is not repeated in the log.
  // There is no line number since no line was read.
  EXPECT_EQ(run.console.err, "Cannot open MARLOCK.CFG\n\a: No such file or directory\n");
  EXPECT_EQ(run.Log(), kEntry + "Cannot open MARLOCK.CFG");
}

// Covers a missing zone (2 is taken), tabs before the address, text after an address with a point,
// and 32767, the largest value a signed 16-bit part can hold.
TEST(ConfigTest, AddressForms) {
  const struct {
    std::string line;
    FidoAddress address;
  } cases[] = {
      {"origin 250/5", Addr(2, 250, 5)},
      {"ORIGIN 2:250/5.1 and the rest", Addr(2, 250, 5, 1)},
      {"ORIGIN\t\t1:2/3.4 ", Addr(1, 2, 3, 4)},
      {"ORIGIN 32767:32767/32767.32767", Addr(32767, 32767, 32767, 32767)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ConfigRun run;
    ASSERT_EQ(run.Read(c.line + "\n"), 0);
    EXPECT_EQ(run.cfg().origin, c.address);
  }
}

// A range a-b takes a as written, declared or not, and from the numbers above a up to b those that
// an earlier AREA line declared. The place of the AREA lines relative to the NODE line therefore
// changes the result.
TEST(ConfigTest, NodeAreaListsAndRanges) {
  ConfigRun run;
  ASSERT_EQ(run.Read("ORIGIN 2:250/5\n"
                     "AREA 1 A a\n"
                     "AREA 6 B b\n"
                     "AREA 8 C c\n"
                     "AREA 9 D d\n"
                     "; links\n"
                     "\n"
                     "NODE 2:250/7 1,2,5-9\n"      // 2 and 5 as written, 6 to 9 as declared
                     "AREA 7 E e\n"                 // after that NODE line: not in its range
                     "NODE 2:250/8\n"
                     "NODE 2:250/9.2 3 ,\t1, -8 4\n"
                     "NODE 2:250/10 5-1,32767\n"),
            0);
  const std::vector<NodeRecord>& nodes = run.cfg().nodes;
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].areaList, List({1, 2, 5, 6, 8, 9}));
  EXPECT_EQ(nodes[0].areaListCount, 6);
  EXPECT_TRUE(nodes[1].areaList.empty());
  EXPECT_EQ(nodes[2].address, Addr(2, 250, 9, 2));
  // Commas, blanks and tabs all separate, and "-8" after "1, " still continues the range from 1.
  // Of 2 to 8, the areas 6, 7 and 8 are declared by now, so the list is 3, 1, 6, 7, 8, 4 in the
  // order written.
  EXPECT_EQ(nodes[2].areaList, List({3, 1, 6, 7, 8, 4}));
  // A range that runs backwards, 5-1, leaves just its first number.
  EXPECT_EQ(nodes[3].areaList, List({5, 32767}));
  // Records before the NODE line: the comment counts, the blank line does not.
  EXPECT_EQ(nodes[0].configLine, 6);
  EXPECT_EQ(nodes[1].configLine, 8);
  EXPECT_EQ(nodes[3].configLine, 10);
}

// The tag is put in upper case and cut to 20 characters, while the path is kept as written. A word
// after the path selects the kind: DUPE in either letter case gives kDupeChecked, another word
// such as OTHER gives kPassthru, and none gives kNormal. 4095 characters is the longest path
// accepted.
TEST(ConfigTest, AreaLines) {
  const struct {
    std::string line;
    int number;
    std::string tag;
    std::string base;
    int kind;
  } cases[] = {
      {"AREA 100 c_echo C:\\PCB\\CECHO", 100, "C_ECHO", "C:\\PCB\\CECHO", kNormal},
      {"AREA   100 \t c_echo   C:\\PCB\\CECHO   DUPE", 100, "C_ECHO", "C:\\PCB\\CECHO", kDupeChecked},
      {"AREA 100 c_echo C:\\PCB\\CECHO nobase", 100, "C_ECHO", "C:\\PCB\\CECHO", kPassthru},
      {"AREA 100 c_echo C:\\PCB\\CECHO OTHER", 100, "C_ECHO", "C:\\PCB\\CECHO", kPassthru},
      {"AREA 00012 x /pcb/X dupe and more", 12, "X", "/pcb/X", kDupeChecked},
      {"AREA 32767 A_VERY_LONG_ECHO_TAG_NAME " + std::string(70, 'p'), 32767, "A_VERY_LONG_ECHO_TAG",
       std::string(70, 'p'), kNormal},
      {"AREA 7 X /" + std::string(4094, 'p') + " DUPE", 7, "X", "/" + std::string(4094, 'p'), kDupeChecked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ConfigRun run;
    ASSERT_EQ(run.Read("ORIGIN 2:250/5\n" + c.line + "\n"), 0);
    ASSERT_EQ(run.cfg().areaCount, 1);
    const AreaRecord& area = run.cfg().areas[0];
    EXPECT_EQ(area.number, c.number);
    EXPECT_EQ(area.echoTag, c.tag);
    EXPECT_EQ(area.basePath, c.base);
    EXPECT_EQ(area.kind, c.kind);
    EXPECT_EQ(area.msgsName, "MSGS");
    EXPECT_EQ(area.level, 0);
  }
}

// These forms pass without a message, so a mistyped number can change a setting quietly: "12ab" is
// read as 12 and "-5" as 0. The COMPRESS rar line would be an error after a NODE line.
TEST(ConfigTest, ValueFormsAndIgnoredLines) {
  ConfigRun run;
  ASSERT_EQ(run.Read("PASSWORD early\n"          // no node yet: ignored, and so are
                     "COMPRESS rar\n"            // bad values there
                     "AKA_TAG early\n"
                     "AREA_MSGS EARLY\n"
                     "ORIGIN 2:250/5\n"
                     "TAG\n"                     // keyword alone
                     "FOO\n"
                     "DUPE_CHECK 12ab\n"
                     "MAX_MSGS -5\n"
                     "SYSOP Someone\n"
                     "SYSOP \n"                  // empty value
                     "DOMAIN " + std::string(1017, 'd') + "\n"),   // 1024 characters
            0);
  const Configuration& cfg = run.cfg();
  EXPECT_EQ(cfg.tagLine, "");
  EXPECT_EQ(cfg.dupeCheckCount, 12);
  EXPECT_EQ(cfg.maxMsgs, 0);
  // The empty SYSOP line does not leave "Someone" in place; it brings the default name back,
  // together with its length.
  EXPECT_EQ(cfg.sysopName, "Sysop");
  EXPECT_EQ(cfg.sysopNameLength, 5);
  // The long line itself is allowed, but the stored domain is cut to 20 characters.
  EXPECT_EQ(cfg.domain, std::string(20, 'd'));
  EXPECT_EQ(cfg.nodeCount + cfg.akaCount + cfg.areaCount, 0);
  EXPECT_EQ(run.console.err, "");
}

TEST(ConfigTest, CrLfLinesAndTheEndOfTextMark) {
  ConfigRun run;
  // Reading stops at the 0x1A character; otherwise "FOO bar" would end the run as an invalid
  // command. The literal is split after \x1a because a hex escape takes in the hex digits that
  // follow it, and F is one.
  ASSERT_EQ(run.Read("\r\n\r\n  ORIGIN 2:250/5\r\n"
                     "TAG The BBS \r\n"
                     "\r\n"
                     "NODE 2:250/7 1\r\n"
                     "MAIL mail\x1a"
                     "FOO bar\r\n"),
            0);
  EXPECT_EQ(run.cfg().origin, Addr(2, 250, 5));
  EXPECT_EQ(run.cfg().tagLine, "The BBS ");
  EXPECT_EQ(run.cfg().nodes.at(0).areaList, List({1}));
  // ORIGIN and TAG are the two records before the NODE line. Lines holding only a carriage return
  // and line feed are blank and do not count.
  EXPECT_EQ(run.cfg().nodes.at(0).configLine, 2);
  EXPECT_EQ(run.cfg().mailPath, "mail/");
}

// An offset is the position of a record's first character in the original bytes, after leading
// blanks. Two blanks put "A 1" at 2; its 3 characters, two CR LF pairs and a tab put "B 2" at 10.
// Comments are kept as records, which is what makes them count in line numbers.
TEST(ConfigTest, RecordsKeepTheirOffsets) {
  const std::string bytes = "  A 1\r\n\r\n\tB 2\n;C\x1a" "D";
  const std::vector<ConfigRecord> records = SplitConfigRecords(bytes);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "A 1");
  EXPECT_EQ(records[0].offset, 2u);
  EXPECT_EQ(records[1].text, "B 2");
  EXPECT_EQ(records[1].offset, 10u);
  EXPECT_EQ(records[2].text, ";C");
}

// Beyond a full table a NODE, AKA or AREA line is ignored, and so are the
// lines that would apply to it, bad values included.
TEST(ConfigTest, LinesBeyondFullTablesAreIgnored) {
  std::string text = "ORIGIN 2:250/5\nSYSOP The Sysop\n";
  // One AREA line more than fits: number 1025 is dropped, and the AREA_MSGS and AREA_LEVEL lines
  // after it must go with it and not change area 1024.
  for (int i = 1; i <= kMaxAreas + 1; ++i) text += "AREA " + std::to_string(i) + " T" + std::to_string(i) + " p\n";
  text += "AREA_MSGS LAST\nAREA_LEVEL 99999\n";
  // Eleven AKA lines for ten places. i % 10 keeps the number to one digit, as 10 would be an
  // error; the address 100 + i tells them apart, so the last one kept is 2:250/109.
  for (int i = 0; i <= kMaxAkas; ++i) text += "AKA " + std::to_string(i % 10) + " 2:250/" + std::to_string(100 + i) + "\n";
  text += "AKA_TAG last\nAKA_DOMAIN last\n";
  text += "NODE 2:250/1 1-1025 7 8 9\n";   // 1 to 1024, then 7 and 8: the list is full
  for (int i = 2; i <= kMaxNodes + 1; ++i) text += "NODE 2:250/" + std::to_string(i) + "\n";
  // These follow the NODE line for 2:250/31, the 31st. Being ignored, they must neither alter node
  // 30 nor, for SYSOP, fall back to renaming the system; the bad COMPRESS and NODE_LEVEL values
  // must not stop the run.
  text += "PASSWORD last\nPKT_PWD last\nSYSOP Last\nCOMPRESS bogus\nNODE_LEVEL 99999\n";

  ConfigRun run;
  ASSERT_EQ(run.Read(text), 0);
  const Configuration& cfg = run.cfg();
  EXPECT_EQ(run.nodes, kMaxNodes);
  EXPECT_EQ(cfg.areaCount, kMaxAreas);
  EXPECT_EQ(cfg.akaCount, kMaxAkas);
  EXPECT_EQ(cfg.areas.size(), std::size_t(kMaxAreaRecords));
  EXPECT_EQ(cfg.areas[kMaxAreas - 1].msgsName, "MSGS");
  EXPECT_EQ(cfg.areas[cfg.NetmailArea()].echoTag, "NET_MAIL");
  EXPECT_EQ(cfg.akas.back().address, Addr(2, 250, 109));
  EXPECT_EQ(cfg.akas.back().tagLine, "");
  EXPECT_EQ(cfg.nodes.back().address, Addr(2, 250, 30));
  EXPECT_EQ(cfg.nodes.back().password, "");
  EXPECT_EQ(cfg.nodes.back().packetPassword, "");
  EXPECT_EQ(cfg.nodes.back().sysopName, "Sysop");
  EXPECT_EQ(cfg.sysopName, "The Sysop");
  EXPECT_EQ(cfg.nodes[0].areaList.size(), std::size_t(kMaxAreaList));
  EXPECT_EQ(cfg.nodes[0].areaListCount, kMaxAreaList);
  EXPECT_EQ(cfg.nodes[0].areaList[kMaxAreas - 1], 1024);   // 1025 was never declared
  EXPECT_EQ(cfg.nodes[0].areaList.back(), 8);
  const std::string warning = "WARNING in MARLOCK.CFG : maximum reached, ";
  // The NODE line left out is named too, at every reading of the file.
  const int unusedLine = int(std::count(text.begin(), text.begin() + std::ptrdiff_t(text.find("NODE 2:250/31\n")), '\n')) + 1;
  const std::string unused = "WARNING in MARLOCK.CFG : 1 NODE lines not used, from line " + std::to_string(unusedLine) +
                             " on: the table holds 30 nodes";
  // Nodes are reported first, with the unused lines right after them, then AKAs, then areas. The
  // log has the same order without the bells.
  EXPECT_EQ(run.console.err,
            warning + "30 nodes\n\a" + unused + "\n\a" + warning + "10 AKAs\n\a" + warning + "1024 areas\n\a");
  EXPECT_EQ(run.Log(), kEntry + warning + "30 nodes" + kEntry + unused + kEntry + warning + "10 AKAs" + kEntry + warning +
                           "1024 areas");
}

// "maximum reached" says that a table is full, not that something was lost; the separate warning
// about unused NODE lines must be absent here. PASSWORD still applies, since the thirtieth node
// was stored.
TEST(ConfigTest, ExactlyFullTablesWarnThoughNoLineWasIgnored) {
  std::string text = "ORIGIN 2:250/5\n";
  for (int i = 0; i < kMaxNodes; ++i) text += "NODE 2:250/" + std::to_string(i + 1) + "\n";
  text += "PASSWORD thirty\n";
  ConfigRun run;
  ASSERT_EQ(run.Read(text), 0);
  EXPECT_EQ(run.nodes, kMaxNodes);
  EXPECT_EQ(run.cfg().nodes.back().password, "THIRTY");
  EXPECT_EQ(run.console.err, "WARNING in MARLOCK.CFG : maximum reached, 30 nodes\n\a");
}

TEST(ConfigTest, MistakesTheSyntaxLetThroughAreWarnedOfAndTheRunGoesOn) {
  struct Case {
    const char* what;
    std::string lines;         // after ORIGIN
    // In the order they must appear; an empty list means that nothing may be written to the
    // console or the log.
    std::vector<std::string> warnings;
  };
  const std::string w = "WARNING in MARLOCK.CFG ";
  const Case cases[] = {
      {"origin lines with addresses",
       "TAG The BBS (2:250/5)\nAKA 1 2:250/9\nAKA_TAG Other (2:250/9.1@fidonet)  \nAKA 2 2:6/1\n", {}},
      {"no TAG at all", "AKA 1 2:250/9\n", {}},
      {"TAG and AKA_TAG without address",
       "TAG The BBS, Linux\nAKA 1 2:250/9\nAKA_TAG Other (250/9)\nAKA 2 2:6/1\nAKA_TAG (2:6/1) in front\n",
       {w + "line 2 : TAG does not end in (zone:net/node)", w + "line 4 : AKA_TAG does not end in (zone:net/node)",
        w + "line 6 : AKA_TAG does not end in (zone:net/node)"}},
      {"the last TAG counts", "TAG Old\nTAG New (2:250/5)\n", {}},
      {"duplicate number and tag",
       "AREA 1 C_ECHO c\nAREA 2 D_ECHO d\n; comment\nAREA 1 E_ECHO e\nAREA 3 c_echo f NOBASE\n",
       {w + "line 5 : area number 1 already in line 2", w + "line 6 : echo tag C_ECHO already in line 2"}},
      {"both at once", "AREA 7 C_ECHO c\nAREA 7 C_ECHO c\n",
       {w + "line 3 : area number 7 already in line 2", w + "line 3 : echo tag C_ECHO already in line 2"}},
      {"archivers of the nodes' kinds only",
       "ARC marlock-test-no-arc\nUNARJ marlock-test-no-unarj\nNODE 2:250/7\nCOMPRESS ARJ\n",
       {w + ": UNARJ program marlock-test-no-unarj cannot be found"}},
      {"a configured path", "ZIP /nonexistent/PKZIP\nNODE 2:250/7\n",
       {w + ": ZIP program /nonexistent/PKZIP cannot be found"}},
      {"a route node without a NODE line", "NODE 2:250/7\nROUTE 2:250/7 2:*\nROUTE 2:250/8.1 *\n",
       {w + "line 4 : ROUTE node 2:250/8.1 has no NODE line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigRun run;
    ASSERT_EQ(run.Read("ORIGIN 2:250/5\n" + c.lines), 0);
    std::string err, log;
    for (const std::string& warning : c.warnings) {
      err += warning + "\n\a";
      log += kEntry + warning;
    }
    EXPECT_EQ(run.console.err, err);
    EXPECT_EQ(run.Log(), log);
  }
  // The text is kept as the sysop wrote it.
  ConfigRun run;
  // This TAG lacks an address at its end, which leads to a warning but not to a change of the
  // stored text.
  ASSERT_EQ(run.Read("ORIGIN 2:250/5\nTAG The BBS, Linux \n"), 0);
  EXPECT_EQ(run.cfg().tagLine, "The BBS, Linux ");
}

TEST(ConfigTest, DosDriveLettersAreMappedWhereThePathsAreUsed) {
  ConfigRun run;
  std::filesystem::create_directories("srv/PCB/CECHO");
  ASSERT_TRUE(platform::WriteWholeFile("srv/PCB/CECHO/MSGS", "base"));
  ::setenv(platform::kDriveMapVariable, ("C=" + run.dir.path().string() + "/srv;D=/srv/fido").c_str(), 1);
  // The drive map has to be in the environment before this call, since directory paths such as
  // NET_MAIL are mapped while the file is read. It belongs to the whole process and is removed at
  // the end so that later tests see "C:" unchanged.
  ASSERT_EQ(run.Read("ORIGIN 2:250/5\nNET_MAIL C:\\PCB\\MATRIX\nMAIL d:\\fd\\mail\n"
                     "AREA 1 C_ECHO C:\\PCB\\CECHO\n"),
            0);
  EXPECT_EQ(run.cfg().netMailPath, run.dir.path().string() + "/srv/PCB/MATRIX/");
  // The drive letter matches in either case: d: is found under D, and "d:\fd\mail" becomes
  // /srv/fido, then /fd/mail and the closing slash. The directory need not exist for this.
  EXPECT_EQ(run.cfg().mailPath, "/srv/fido/fd/mail/");
  // An area's base path is kept as written and mapped when it is opened.
  EXPECT_EQ(run.cfg().areas[0].basePath, "C:\\PCB\\CECHO");
  // The file was made as MSGS and is asked for as "\msgs" with a DOS path: opening it maps the
  // drive, turns the backslashes and finds the name in another letter case.
  EXPECT_EQ(platform::ReadWholeFile(run.cfg().areas[0].basePath + "\\msgs").value_or(""), "base");
  ::unsetenv(platform::kDriveMapVariable);
}

// Paths are text here: each is taken whole up to the system's limit, and
// one that is only too long once its drive is mapped is refused by line.
TEST(ConfigTest, PathsAreTakenWholeUpToTheSystemLimit) {
  ConfigRun run;
  const std::string deep = "/" + std::string(4094, 'd');   // 4095 characters
  ASSERT_EQ(run.Read("ORIGIN 2:250/5\nWORK " + deep + "\nZIP " + deep.substr(0, 4000) + "/zip\nPACKET " + std::string(300, 'o') +
                     "\nNODE 2:250/7\nPKT_PWD EIGHTCHR\n"),
            0);
  // The limit applies to the path as given; the slash added afterwards makes the stored text 4096
  // characters.
  EXPECT_EQ(run.cfg().workPath, deep + "/");
  EXPECT_EQ(run.cfg().outboundPath, std::string(300, 'o') + "/");
  // Eight characters is the longest packet password taken; nine is an error in the table above.
  EXPECT_EQ(run.cfg().nodes[0].packetPassword, "EIGHTCHR");
  ConfigRun mapped;
  ::setenv(platform::kDriveMapVariable, "C=/srv/pcb", 1);
  EXPECT_EQ(mapped.Read("ORIGIN 2:250/5\n; mapped\nNET_MAIL C:" + deep + "\n"), 1);
  ::unsetenv(platform::kDriveMapVariable);
  EXPECT_EQ(mapped.console.err, "ERROR in MARLOCK.CFG line 3 : path longer than 4095 characters\n\a");
}

}  // namespace
}  // namespace gateway
