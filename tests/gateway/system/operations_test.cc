// The sysop's commands around the mail runs, run as the built program on
// systems in temporary directories: CHECK finds what a run would fail on,
// QUEUE shows what waits and what was set aside, and RETOSS takes what was
// set aside again once its cause is mended, every message once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;

// Runs the built program with `args` on the system at `root`. The output path lies under scratch,
// which Snapshot skips, so a before and after comparison is not upset by the run's own output.
RunResult Marlock(const fs::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {Program("marlock")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunIn(argv, root, root / "scratch/marlock.out");
}

// Replaces the first `from` in MARLOCK.CFG by `to`.
void EditConfig(const fs::path& root, const std::string& from, const std::string& to) {
  std::string text = ReadBytes(root / "MARLOCK.CFG");
  const std::size_t at = text.find(from);
  // A text that is not found fails the test, but ASSERT only leaves this helper: the calling test
  // goes on with the configuration unedited.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  WriteBytes(root / "MARLOCK.CFG", text);
}

// Every file below `root` but the test's scratch files, with its bytes and
// modification time.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // The prefix test skips the scratch directory, everything below it, and any other top-level
    // name beginning with "scratch".
    if (rel.rfind("scratch", 0) == 0) continue;
    // The modification time is kept beside the bytes so that a file rewritten with the same
    // content still shows as a change. A directory's own time is left out, but an entry created or
    // removed in it appears as a key gained or lost.
    files[rel] = e.is_regular_file() ? ReadBytes(e.path()) + "@" +
                                           std::to_string(fs::last_write_time(e.path()).time_since_epoch().count())
                                     : "<dir>";
  }
  return files;
}

// The findings CHECK printed: "file:line: text" lines.
std::vector<std::string> Findings(const std::string& output) {
  std::vector<std::string> lines;
  // The file part may hold no blanks and the number must be followed by a colon and a space, so
  // "MARLOCK.CFG:5: AREA ..." counts while a heading or summary line without a line number is
  // passed over.
  static const std::regex finding("^\\S+:[0-9]+: .*$");
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    // A last line without a newline is still taken; `at` then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (std::regex_match(line, finding)) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Gives each test a fresh mail system in its own temporary directory, together with the record of
// what was sent that CheckDeliveries later compares with what arrived.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    root_ = dir_.path() / "system";
    MailLoad load;
    // The tests rely on this small load: with it, the first one expects exactly two set-aside
    // packets in WORK and one bundle in bad.
    load.packets = 3;
    load.bundles = 1;
    load.messagesPerPacket = 6;
    load.storedMessages = 0;
    MakeMailSystem(root_, load, sent_);
  }

  testing_support::TempDir dir_;
  // One level below the temporary directory, so a test can keep a second copy of the system beside
  // it without that copy being part of the system.
  fs::path root_;
  SentMail sent_;
};

TEST_F(OperationsTest, RetossTakesWhatWasSetAsideOnceItsCauseIsMended) {
  // The hub's packets carry no password, and the unzipper fails.
  EditConfig(root_, "NODE 2:5/2 1,2,3\n", "NODE 2:5/2 1,2,3\nPKT_PWD SECRET\n");
  EditConfig(root_, "NET_TOSS PCBOARD\n", "NET_TOSS PCBOARD\nUNZIP /bin/false\n");
  RunResult r = Marlock(root_, {"IMPORT"});
  // In these tests status 3 is a mail run that went through but left something undone, and 0 is
  // one with nothing left over. CHECK uses 1 for findings instead.
  EXPECT_EQ(r.status, 3) << r.output;
  const std::vector<std::string> aside = FileNames(root_ / "work");
  // The adjacent literals join to 03002800.BAD and 03012801.BAD. Vectors compare in order, so this
  // also relies on the order in which FileNames lists the directory.
  EXPECT_EQ(aside, (std::vector<std::string>{"030028" "00.BAD", "030128" "01.BAD"}));
  EXPECT_EQ(FileNames(root_ / "bad"), std::vector<std::string>{"0000fffb.MO0"});
  // Kept now because the successful RETOSS below takes the file away; these bytes come back at the
  // end as a packet that was tossed before.
  const std::string firstPacket = ReadBytes(root_ / "work" / aside[0]);

  r = Marlock(root_, {"QUEUE"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("BAD                0000fffb.MO0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("WORK               03002800.BAD"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("from 2:5/2"), std::string::npos) << r.output;

  // Nothing mended: all of it stays as it is, under its name.
  r = Marlock(root_, {"RETOSS"});
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_EQ(FileNames(root_ / "work"), aside);
  EXPECT_EQ(FileNames(root_ / "bad"), std::vector<std::string>{"0000fffb.MO0"});
  Census census = TakeCensus(root_);
  // `at` is a map member of the census, and its [] adds an empty entry for a base that is not
  // there, so a base missing from the census also counts as holding no messages. The census is
  // taken anew before it is compared with another.
  for (const std::string& base : MailBases()) EXPECT_EQ(census.at[base].size(), 0u) << base;
  EXPECT_NE(ReadBytes(root_ / "MARLOCK.LOG").find("stays set aside"), std::string::npos);

  // Mended: every message arrives once, and is forwarded as TOSS does.
  EditConfig(root_, "PKT_PWD SECRET\n", "");
  EditConfig(root_, "UNZIP /bin/false\n", "");
  r = Marlock(root_, {"RETOSS"});
  EXPECT_EQ(r.status, 0) << r.output;
  census = TakeCensus(root_);
  // With `forwarded` set, the copies for the downlinks are checked as well as the messages in the
  // bases. The three counts are added because a sum of zero means that none was lost, doubled or
  // left waiting.
  Tally tally = CheckDeliveries(sent_, census, Expect{.forwarded = true});
  EXPECT_EQ(tally.lost + tally.doubled + tally.waiting, 0u) << tally.Describe();
  EXPECT_TRUE(census.faults.empty());
  EXPECT_EQ(MailLeftovers(root_), std::vector<std::string>{});
  EXPECT_EQ(FileNames(root_ / "bad"), std::vector<std::string>{});

  // Again: nothing to take. A copy of a packet tossed already, set aside
  // by hand, is deleted unread.
  WriteBytes(root_ / "work/AGAIN.BAD", firstPacket);
  r = Marlock(root_, {"RETOSS"});
  EXPECT_EQ(r.status, 0) << r.output;
  const Census again = TakeCensus(root_);
  // Comparing the whole maps shows that no base gained or lost a message, not merely that the
  // totals agree.
  EXPECT_EQ(again.at, census.at);
  EXPECT_EQ(FileNames(root_ / "work"), std::vector<std::string>{});
}

TEST_F(OperationsTest, QueueShowsWhatWaitsForEachNodeAndWritesNothing) {
  // The queue has to be filled first; without a complete TOSS none of the rows expected below
  // would be there.
  ASSERT_EQ(Marlock(root_, {"TOSS"}).status, 0);
  // The name is the net and node as four hex digits each: 0005 and 0009 stand for 2:5/9. An empty
  // file is enough to mark the node busy, and it must be written before the snapshot or it would
  // count as a change made by QUEUE.
  WriteBytes(root_ / "out/00050009.bsy", "");
  const std::map<std::string, std::string> before = Snapshot(root_);
  const RunResult r = Marlock(root_, {"QUEUE"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Snapshot(root_), before) << "QUEUE writes nothing";
  // The hub gets nothing back; each downlink one bundle in a flow file.
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\n2:5/2 +- +- +- +- +- +-\n"))) << r.output;
  // The leading newline ties the pattern to the start of a row and " +" takes up the column
  // padding. Sizes are matched as any number, since archive lengths are not fixed by the test.
  // Only this node shows BSY, as only it has the file written above.
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\n2:5/9 +- +1 \\([0-9]+ B\\) +1 \\([0-9]+ B\\) +- +FLO +BSY\n")))
      << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\n2:5/11 +- +1 \\([0-9]+ B\\) +- +- +FLO +-\n"))) << r.output;
  EXPECT_NE(r.output.find("Set aside\nnothing\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("LOST: 2 messages by the last mail run"), std::string::npos) << r.output;
}

TEST_F(OperationsTest, CheckReportsWhatWouldFailWithItsLine) {
  // The unedited text, written back at the start of each case so that edits never add up from one
  // case to the next.
  const std::string config = ReadBytes(root_ / "MARLOCK.CFG");
  const std::string tossExec = "exec \"marlock TOSS\" *.pkt *.mo?\n";
  const std::string binkdNodes = "node 2:5/2 127.0.0.1 -\nnode 2:5/9 - -\nnode 2:5/11 - -\n";
  const std::string root = root_.string();
  // One configuration to check and what CHECK should say about it. The edits are applied in order,
  // and an empty `findings` means that CHECK must end with status 0.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> edits;   // of MARLOCK.CFG
    std::string binkd;              // binkd.cfg, "" for none
    std::string included;           // binkd.inc, mode 600
    mode_t configMode = 0644;
    std::string drives;             // MARLOCK_DRIVES
    // Each entry is compared with the beginning of a printed finding, so it has to start at the
    // file name but may stop early. Number and order must match as well.
    std::vector<std::string> findings;   // "file:line: part of the text"
  };
  const std::vector<Case> cases = {
      {"a sound system", {}, "", "", 0644, "", {}},
      {"an unmapped drive", {{"AREA 1 C_ECHO pcb/cecho", "AREA 1 C_ECHO c:\\pcb\\cecho"}}, "", "", 0644, "",
       {"MARLOCK.CFG:5: AREA C_ECHO c:\\pcb\\cecho: drive C: is not mapped"}},
      {"the drive mapped", {{"AREA 1 C_ECHO pcb/cecho", "AREA 1 C_ECHO c:\\pcb\\cecho"}}, "", "", 0644,
       "C=" + root, {}},
      {"a missing directory", {{"WORK work", "WORK nosuchdir"}}, "", "", 0644, "",
       {"MARLOCK.CFG:13: WORK nosuchdir: no directory"}},
      {"a missing base", {{"AREA 2 D_ECHO pcb/decho", "AREA 2 D_ECHO pcb"}}, "", "", 0644, "",
       {"MARLOCK.CFG:6: AREA D_ECHO: message base file " + root + "/pcb/MSGS is missing",
        "MARLOCK.CFG:6: AREA D_ECHO: message base file " + root + "/pcb/MSGS.NDX is missing"}},
      {"a missing LOST base", {{"LOST_MAIL pcb/lost", "LOST_MAIL pcb/matrix"}}, "", "", 0644, "",
       {"MARLOCK.CFG:9: LOST_MAIL: message base file " + root + "/pcb/matrix/LOST is missing",
        "MARLOCK.CFG:9: LOST_MAIL: message base file " + root + "/pcb/matrix/LOST.NDX is missing"}},
      {"an archiver not found", {{"NET_TOSS PCBOARD\n", "NET_TOSS PCBOARD\nZIP NOSUCHZIP\n"}}, "", "", 0644, "",
       {"MARLOCK.CFG:18: ZIP program NOSUCHZIP cannot be found"}},
      {"passwords others may read", {{"NODE 2:5/2 1,2,3\n", "NODE 2:5/2 1,2,3\nPKT_PWD SECRET\n"}}, "", "", 0644, "",
       {"MARLOCK.CFG:19: passwords in a file others may read"}},
      {"passwords kept private", {{"NODE 2:5/2 1,2,3\n", "NODE 2:5/2 1,2,3\nPKT_PWD SECRET\n"}}, "", "", 0600, "", {}},
      {"the node table full", {{"NODE 2:5/2 1,2,3\n", [] {
                                  // The 28 extra nodes go between 2:5/2 and 2:5/9, so 2:5/9 is the
                                  // 30th and 2:5/11 the 31st, the first that does not fit. Its
                                  // line moves from 20 to 20 + 28 = 48.
                                  std::string nodes;
                                  for (int i = 0; i < 28; ++i) nodes += "NODE 2:6/" + std::to_string(100 + i) + "\n";
                                  return "NODE 2:5/2 1,2,3\n" + nodes;
                                }()}},
       "", "", 0644, "", {"MARLOCK.CFG:48: NODE 2:5/11: the node table holds 30 nodes"}},
      {"binkd agrees", {}, "inbound " + root + "/in\noutbound " + root + "/out\n" + binkdNodes + tossExec, "", 0644,
       "", {}},
      {"binkd runs IMPORT beside downlinks", {}, binkdNodes + "exec \"/usr/bin/marlock IMPORT\" *.pkt\n", "", 0644,
       "", {"binkd.cfg:4: exec runs marlock IMPORT, but an area has more than one linked node"}},
      {"binkd's inbound elsewhere", {}, "inbound /var/spool/binkd\n" + binkdNodes + tossExec, "", 0644, "",
       {"binkd.cfg:1: binkd's INBOUND is /var/spool/binkd, MARLOCK.CFG's FILE is"}},
      {"nodes binkd does not know and the other way round", {},
       "node 2:5/2 - -\nnode 2:5/9 - -\nnode 2:5/99 - -\n" + tossExec, "", 0644, "",
       {"MARLOCK.CFG:20: NODE 2:5/11 has no node line in binkd's configuration",
        "binkd.cfg:3: node 2:5/99 has no NODE line in MARLOCK.CFG"}},
      {"a session password in binkd.cfg for all to read", {{"NODE 2:5/2 1,2,3\n", "NODE 2:5/2 1,2,3\nPKT_PWD SECRET\n"}},
       "node 2:5/2 127.0.0.1 SECRET\nnode 2:5/9 - -\nnode 2:5/11 - -\n" + tossExec, "", 0600, "",
       {"binkd.cfg:1: session passwords in a file others may read"}},
      {"passwords in binkd.inc, one link protected on one side only",
       {{"NODE 2:5/2 1,2,3\n", "NODE 2:5/2 1,2,3\nPKT_PWD SECRET\n"}, {"NODE 2:5/9 1,2,3\n", "NODE 2:5/9 1,2,3\nPKT_PWD OTHER\n"}},
       "include binkd.inc\n" + tossExec, "node 2:5/2 127.0.0.1 SESAME\nnode 2:5/9 - -\nnode 2:5/11 - ELEVEN\n", 0600, "",
       {"MARLOCK.CFG:20: NODE 2:5/9 has a PKT_PWD, binkd's node line (" + root + "/binkd.inc line 2) no session password",
        "MARLOCK.CFG:22: NODE 2:5/11 has no PKT_PWD, binkd's node line (" + root + "/binkd.inc line 3) has a session password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(root_ / "MARLOCK.CFG", config);
    for (const auto& [from, to] : c.edits) EditConfig(root_, from, to);
    // Set in every case, because the file stays in place between cases and would otherwise keep
    // the mode of the one before.
    fs::permissions(root_ / "MARLOCK.CFG", fs::perms(c.configMode));
    std::vector<std::string> args = {"CHECK"};
    // Files left by the case before must go, or a case without binkd would still find them.
    // Removing a file that does not exist is no error.
    fs::remove(root_ / "binkd.cfg");
    fs::remove(root_ / "binkd.inc");
    if (!c.binkd.empty()) {
      WriteBytes(root_ / "binkd.cfg", c.binkd);
      fs::permissions(root_ / "binkd.cfg", fs::perms(0644));
      args.push_back((root_ / "binkd.cfg").string());
    }
    if (!c.included.empty()) {
      WriteBytes(root_ / "binkd.inc", c.included);
      fs::permissions(root_ / "binkd.inc", fs::perms(0600));
    }
    // The program inherits the variable from the test's environment. It is unset right after the
    // run so that the drive is not mapped in later cases.
    if (!c.drives.empty()) ::setenv("MARLOCK_DRIVES", c.drives.c_str(), 1);
    // Taken only once all files and modes of the case are in place, so that any difference comes
    // from CHECK itself.
    const std::map<std::string, std::string> before = Snapshot(root_);
    const RunResult r = Marlock(root_, args);
    ::unsetenv("MARLOCK_DRIVES");
    EXPECT_EQ(Snapshot(root_), before) << "CHECK writes nothing";
    EXPECT_EQ(r.status, c.findings.empty() ? 0 : 1) << r.output;
    std::vector<std::string> found = Findings(r.output);
    for (std::string& f : found) {
      const std::string binkdPath = (root_ / "binkd.cfg").string();
      // Cuts off the temporary directory, so "<root>/binkd.cfg:4: ..." becomes "binkd.cfg:4: ..."
      // and can be compared with the table.
      if (f.rfind(binkdPath, 0) == 0) f = "binkd.cfg" + f.substr(binkdPath.size());
    }
    // The loop below indexes both lists by the same number, so unequal lengths have to stop here.
    // ASSERT ends the whole test, and the remaining cases are not run.
    ASSERT_EQ(found.size(), c.findings.size()) << r.output;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].substr(0, c.findings[i].size()), c.findings[i]) << r.output;
    }
  }
}

// The tokens in the held packets of WORK, and how many such packets.
std::multiset<std::string> HeldTokens(const fs::path& root, std::size_t* packets = nullptr) {
  // A multiset keeps repeats, so a message held twice makes the result differ from the list of
  // those sent.
  std::multiset<std::string> tokens;
  std::size_t n = 0;
  for (const std::string& name : FileNames(root / "work")) {
    if (!EndsWithNoCase(name, ".HLD")) continue;
    ++n;
    const ParsedPacket p = ParsePacket(ReadBytes(root / "work" / name));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(p.ok) << name;
    for (const Packed& m : p.messages) CollectTokens(m.body, tokens);
  }
  if (packets) *packets = n;
  return tokens;
}

TEST_F(OperationsTest, AnAreaWhoseBaseCannotBeOpenedWaitsWhileTheRestIsImportedOnce) {
  struct Case {
    std::string what;
    fs::path broken;   // moved away while the area is broken
  };
  // Once the whole directory is gone and once only the index, with the message file still there;
  // both must lead to the same holding.
  const std::vector<Case> cases = {{"its directory missing", "pcb/cecho"}, {"its index missing", "pcb/cecho/MSGS.NDX"}};
  // Each case spoils the system, so both start from this copy, which lies outside `root_` and
  // survives its removal.
  const fs::path pristine = dir_.path() / "pristine";
  CopySystem(root_, pristine);
  std::multiset<std::string> cecho;
  for (const auto& [token, s] : sent_) {
    if (s.kind == "C_ECHO") cecho.insert(token);
  }
  // With no C_ECHO mail in the load, the comparisons with the held tokens would pass without
  // testing anything.
  ASSERT_FALSE(cecho.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    CopySystem(pristine, root_);
    const fs::path away = root_ / "scratch/away";
    // The base is moved, not deleted, so the same files can be put back later. A rename creates no
    // directories, so scratch has to exist in the copied system.
    fs::rename(root_ / c.broken, away);

    // TOSS imports and forwards everything; C_ECHO's messages are held.
    RunResult r = Marlock(root_, {"TOSS"});
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("echomail for C_ECHO is held in"), std::string::npos) << r.output;
    EXPECT_EQ(HeldTokens(root_), cecho);
    // A run while it is still broken holds them again, once.
    r = Marlock(root_, {"IMPORT"});
    EXPECT_EQ(r.status, 3) << r.output;
    std::size_t heldPackets = 0;
    EXPECT_EQ(HeldTokens(root_, &heldPackets), cecho);
    // Together with the equal tokens, a single packet shows that the second run replaced the
    // earlier held packet instead of adding another beside it.
    EXPECT_EQ(heldPackets, 1u);

    // The base goes back before the census, which can then read it and show that nothing reached
    // it while it was away.
    fs::rename(away, root_ / c.broken);
    Census census = TakeCensus(root_);
    EXPECT_EQ(census.at["pcb/cecho/MSGS"].size(), 0u);
    SentMail others = sent_;
    // C_ECHO's messages are still held at this point and would not count as delivered, so they are
    // taken out of a copy; `sent_` itself stays whole for the check after mending.
    std::erase_if(others, [](const auto& e) { return e.second.kind == "C_ECHO"; });
    Tally tally = CheckDeliveries(others, census, Expect{.forwarded = true});
    EXPECT_EQ(tally.lost + tally.doubled + tally.waiting, 0u) << tally.Describe();

    // Mended: the next run takes them, and forwards none a second time.
    r = Marlock(root_, {"IMPORT"});
    EXPECT_EQ(r.status, 0) << r.output;
    census = TakeCensus(root_);
    // Now all the mail is checked, C_ECHO included. Its forwarded copies were made by the first
    // TOSS, so a second forwarding by this IMPORT would show up as doubled.
    tally = CheckDeliveries(sent_, census, Expect{.forwarded = true});
    EXPECT_EQ(tally.lost + tally.doubled + tally.waiting, 0u) << tally.Describe();
    EXPECT_TRUE(census.faults.empty());
    EXPECT_EQ(MailLeftovers(root_), std::vector<std::string>{});
  }
}

// An AreaFix request that would change a MARLOCK.CFG the sysop made
// immutable is answered as not done, and the run goes on.
TEST_F(OperationsTest, AnAreaFixChangeThatCannotBeWrittenIsAnsweredAndTheRunGoesOn) {
  // The request below carries this word as its subject, which is how AreaFix knows the node.
  EditConfig(root_, "NODE 2:5/9 1,2,3\n", "NODE 2:5/9 1,2,3\nPASSWORD SESAME\n");
  Packed request;
  request.origNet = 5;
  request.origNode = 9;
  request.destNet = 5;
  request.destNode = 7;
  request.from = "Downlink Sysop";
  request.to = "AREAFIX";
  request.subject = "SESAME";
  // A minus before the area name asks for the link to be dropped. C_ECHO is area 1, so carrying
  // this out turns the node's list 1,2,3 into 2-3, the form looked for at the end.
  request.body = "-C_ECHO\r";
  WriteBytes(root_ / "work/01000000.PKT", Packet({2, 5, 9}, {2, 5, 7}, {request}));
  const std::string config = ReadBytes(root_ / "MARLOCK.CFG");
  // Setting the flag needs privileges and a file system that supports it, so the test is skipped
  // where that fails.
  if (!SetImmutable(root_ / "MARLOCK.CFG", true)) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
  RunResult r = Marlock(root_, {"IMPORT"});
  // Cleared straight after the run and before any check, since an immutable file could be neither
  // edited by the next request nor deleted with the temporary directory.
  SetImmutable(root_ / "MARLOCK.CFG", false);
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_EQ(ReadBytes(root_ / "MARLOCK.CFG"), config);
  EXPECT_NE(ReadBytes(root_ / "MARLOCK.LOG").find("MARLOCK.CFG cannot be rewritten (Operation not permitted), links not changed"),
            std::string::npos)
      << ReadBytes(root_ / "MARLOCK.LOG");
  // The reply says so; the other mail is imported once.
  bool answered = false;
  // The reply may be in any of the outgoing packets, so all are searched, and `answered` stays
  // true once it has been found.
  for (const std::string& name : FileNames(root_ / "out")) {
    if (!EndsWithNoCase(name, ".OUT")) continue;
    for (const Packed& m : ParsePacket(ReadBytes(root_ / "out" / name)).messages) {
      answered = answered || (m.subject == "AreaFix ERROR!" && m.body.find("could not be changed") != std::string::npos);
    }
  }
  EXPECT_TRUE(answered);
  const Census census = TakeCensus(root_);
  // Only delivery into the bases is asked for here, unlike the checks after TOSS, which also
  // expect the forwarded copies.
  const Tally tally = CheckDeliveries(sent_, census, Expect{});
  EXPECT_EQ(tally.lost + tally.doubled + tally.waiting, 0u) << tally.Describe();
  // Once it can be written, the next request is carried out.
  request.date = "04 Dec 92  10:00:00";
  WriteBytes(root_ / "work/02000000.PKT", Packet({2, 5, 9}, {2, 5, 7}, {request}));
  r = Marlock(root_, {"IMPORT"});
  EXPECT_EQ(r.status, 0) << r.output;
  // Area 1 is gone and the remaining 2 and 3 are written as a range. The newlines on both sides
  // make sure that the line holds nothing else.
  EXPECT_TRUE(std::regex_search(ReadBytes(root_ / "MARLOCK.CFG"), std::regex("\nNODE +2:5/9 +2-3\n")))
      << ReadBytes(root_ / "MARLOCK.CFG");
}

}  // namespace
