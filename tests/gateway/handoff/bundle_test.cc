// Bundle names, flow files under the mailer's busy flag, ARCmail attach
// messages and the hand-off of BundleOutbound. Programs that succeed or fail
// without packing (true, echo, false) stand in for the archivers here; the
// real archivers are exercised in archivers_test.cc.
#include "gateway/handoff/binkley_outbound.h"
#include "gateway/handoff/bundle.h"
#include "gateway/handoff/bundle_name.h"
#include "gateway/handoff/busy_flag.h"
#include "gateway/handoff/handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "gateway/store/msgid.h"
#include "gateway/store/stored_message.h"
#include "platform/bytes.h"
#include "tests/gateway/mailer_fixture.h"

namespace {

using namespace mailer_testing;
using gateway::FidoAddress;

// Sets or clears the immutable attribute: then not even root may remove the
// file. False where the file system has none.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The 190-byte stored-message header, built field by field at its offsets.
struct Header {
  std::string from, to, subject, date;
  std::uint16_t destNode = 0, origNode = 0, origNet = 0, destNet = 0, destZone = 0, origZone = 0;
  std::uint16_t destPoint = 0, origPoint = 0, attribute = 0;
};

std::string HeaderBytes(const Header& h) {
  std::string bytes(190, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
  platform::PutText(p + 0, 36, h.from);
  platform::PutText(p + 36, 36, h.to);
  platform::PutText(p + 72, 72, h.subject);
  platform::PutText(p + 144, 20, h.date);
  platform::PutLe16(p + 164, 0);   // timesRead
  platform::PutLe16(p + 166, h.destNode);
  platform::PutLe16(p + 168, h.origNode);
  platform::PutLe16(p + 170, 1);   // cost
  platform::PutLe16(p + 172, h.origNet);
  platform::PutLe16(p + 174, h.destNet);
  platform::PutLe16(p + 176, h.destZone);
  platform::PutLe16(p + 178, h.origZone);
  platform::PutLe16(p + 180, h.destPoint);
  platform::PutLe16(p + 182, h.origPoint);
  platform::PutLe16(p + 184, 0);   // replyTo
  platform::PutLe16(p + 186, h.attribute);
  platform::PutLe16(p + 188, 0);   // nextReply
  return bytes;
}

class BundleTest : public MailerTest {
 protected:
  // `hours` before the run's clock, which judges how old a flag is.
  fs::file_time_type HoursBeforeRun(int hours) {
    const auto now = std::chrono::system_clock::from_time_t(platform::ToTimeT(env_.Now()));
    return std::chrono::file_clock::from_sys(now) - std::chrono::hours(hours);
  }
};

TEST_F(BundleTest, BundleNamesFollowTheFourRulesInOrder) {
  struct Case {
    const char* what;
    FidoAddress origin;
    std::vector<std::pair<FidoAddress, int>> akas;   // address, AKA number
    gateway::NodeRecord node;
    std::uint8_t useAka;
    const char* name;
    int akaIndex;
  };
  const Case cases[] = {
      {"node of origin's net", {2, 5, 2, 0}, {}, Node(2, 5, 7), 0, "0000fffb.MO0", -1},
      {"differences wrap to 16 bits", {2, 100, 0, 0}, {}, Node(2, 32767, 32767), 0, "80658001.MO0", -1},
      {"other net", {2, 5, 2, 0}, {}, Node(2, 6, 1), 0, "ffff0001.MO0", -1},
      {"node with a point", {2, 5, 2, 0}, {}, Node(2, 5, 2, 26), 0, "P000001a.MO0", -1},
      {"AKA used towards the node", {2, 5, 2, 0}, {{{2, 6, 1, 0}, 1}}, Node(2, 5, 7), 1, "0001fffa.MO0", 0},
      {"first AKA of that number", {2, 5, 2, 0}, {{{2, 9, 9, 0}, 2}, {{2, 6, 1, 0}, 1}, {{2, 7, 7, 0}, 1}},
       Node(2, 5, 7), 1, "0001fffa.MO0", 1},
      {"AKA rule ignores the node's point", {2, 5, 2, 0}, {{{2, 6, 1, 0}, 1}}, Node(2, 6, 1, 4), 1, "00000000.MO0", 0},
      {"useAka naming no AKA falls back", {2, 5, 2, 0}, {{{2, 6, 1, 0}, 1}}, Node(2, 5, 7), 3, "0000fffb.MO0", -1},
      {"origin is a point", {2, 5, 2, 3}, {}, Node(2, 5, 2), 0, "P0000003.MO0", -1},
      {"origin's point wins over an AKA", {2, 5, 2, 3}, {{{2, 6, 1, 0}, 1}}, Node(2, 5, 7), 1, "P0000003.MO0", -1},
  };
  ctx_.outbound.daySuffix = "MO";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx_.cfg.origin = c.origin;
    ctx_.cfg.akas.clear();
    for (const auto& [address, number] : c.akas) AddAka(address, std::uint8_t(number));
    ctx_.cfg.nodes = {c.node};
    ctx_.cfg.nodes[0].useAka = c.useAka;
    const gateway::BundleNaming naming = gateway::MakeBundleName(ctx_, 0);
    EXPECT_EQ(naming.name, c.name);
    EXPECT_EQ(naming.akaIndex, c.akaIndex);
  }
  // The day suffix of the run names the bundle's extension.
  ctx_.cfg.origin = {2, 5, 2, 0};
  ctx_.cfg.akas.clear();
  ctx_.cfg.nodes = {Node(2, 5, 7)};
  env_.Set([] { platform::LocalTime t = Monday(); t.day = 9; t.weekday = 3; return t; }());
  gateway::MakePacketNames(ctx_, gateway::kExportMode);
  EXPECT_EQ(gateway::MakeBundleName(ctx_, 0).name, "0000fffb.WE0");
}

// Flow file and busy flag are where binkd looks for the node: the outbound
// for this system's zone (2), "out.zzz" for other zones, the node's ".pnt"
// directory for a point.
TEST_F(BundleTest, FlowFileAndBusyFlagAreWhereTheMailerLooksForTheNode) {
  struct Case {
    gateway::FidoAddress node;
    std::string stem;
  };
  const Case cases[] = {
      {{2, 1234, 56, 0}, "out/04d20038"},
      {{3, 1234, 56, 0}, "out.003/04d20038"},
      {{2, 1234, 56, 7}, "out/04d20038.pnt/00000007"},
      {{300, 5, 7, 1}, "out.12c/00050007.pnt/00000001"},
  };
  const char* extension[] = {"FLO", "HLO", "CLO", "DLO"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    for (std::uint8_t flow = 0; flow < 4; ++flow) {
      gateway::NodeRecord n = Node(c.node.zone, c.node.net, c.node.node, c.node.point);
      n.flowType = flow;
      ctx_.cfg.nodes = {n};
      EXPECT_EQ(gateway::FlowFileName(ctx_, 0), c.stem + "." + extension[flow]);
      EXPECT_EQ(gateway::BusyFlagName(ctx_, 0), c.stem + ".bsy");
    }
    // The directories are made on the first hand-off.
    gateway::WriteFlowEntry(ctx_, "/bbs/out/00000001.MO0", 0);
    EXPECT_EQ(Read(c.stem + ".DLO"), "^/bbs/out/00000001.MO0\r\n");
    EXPECT_FALSE(Exists(c.stem + ".bsy"));
  }
}

TEST_F(BundleTest, FlowEntryIsOneCaretLinePerWaitingBundle) {
  AddNode(Node(2, 5, 7));
  const std::string monday = "/bbs/out/0000fffb.MO0", tuesday = "/bbs/out/0000fffb.TU0";
  gateway::WriteFlowEntry(ctx_, monday, 0);
  EXPECT_EQ(Read("out/00050007.FLO"), "^" + monday + "\r\n");
  EXPECT_FALSE(Exists("out/00050007.bsy"));   // held only while appending

  gateway::WriteFlowEntry(ctx_, monday, 0);    // still waiting: no second line
  gateway::WriteFlowEntry(ctx_, tuesday, 0);
  EXPECT_EQ(Read("out/00050007.FLO"), "^" + monday + "\r\n^" + tuesday + "\r\n");

  // A flow file the mailer spelled in lower case, whose line for the bundle
  // it has done already ("~"): the bundle is new and gets its line there.
  fs::remove("out/00050007.FLO");
  platform::WriteWholeFile("out/00050007.flo", "~" + monday + "\n");
  gateway::WriteFlowEntry(ctx_, monday, 0);
  EXPECT_EQ(Read("out/00050007.flo"), "~" + monday + "\n^" + monday + "\r\n");
  EXPECT_FALSE(Exists("out/00050007.FLO"));
  EXPECT_EQ(env_.Sleeps(), 0);
}

TEST_F(BundleTest, BusyFlagOfTheMailerIsWaitedFor) {
  platform::WriteWholeFile("out/00050007.bsy", "");   // the mailer talks to 2:5/7
  env_.onSleep = [](int sleeps) {
    if (sleeps == 3) fs::remove("out/00050007.bsy");
  };
  {
    const gateway::BusyFlag flag(ctx_, "out/00050007.bsy");
    EXPECT_TRUE(flag.Held());
    EXPECT_EQ(env_.Sleeps(), 3);
    EXPECT_EQ(env_.SleptMilliseconds(), 3 * ctx_.lockRetryMilliseconds);
    EXPECT_EQ(Read("out/00050007.bsy"), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(Exists("out/00050007.bsy"));
  console_.Flush();
  EXPECT_EQ(console_.out, "");   // the retry message was cleared once through
}

// A flag left by a run that was killed names a process that is gone, and a
// flag without a process number may be older than binkd's own limit of 12
// hours: such flags are taken away at once instead of being waited for.
TEST_F(BundleTest, BusyFlagsThatNoLongerStandAreTakenAway) {
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  const pid_t gone = testing_support::GoneProcessId();
  ASSERT_GT(gone, 0);
  struct Case {
    std::string text;
    int hoursOld;
    bool taken;
  };
  const Case cases[] = {
      {std::to_string(gone) + "\n", 0, true},
      {"", 13, true},
      {"", 11, false},
      {std::to_string(::getppid()) + "\n", 13, false},   // its process still runs
      // This very process: an earlier run's number come round again, or a
      // flag of this run it could not remove. Never the mailer's.
      {std::to_string(::getpid()) + "\n", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + std::to_string(c.hoursOld));
    platform::WriteWholeFile("out/00050007.bsy", c.text);
    fs::last_write_time("out/00050007.bsy", HoursBeforeRun(c.hoursOld));
    const int sleeps = env_.Sleeps();
    {
      const gateway::BusyFlag flag(ctx_, "out/00050007.bsy", 2);
      EXPECT_EQ(flag.Held(), c.taken);
      EXPECT_EQ(env_.Sleeps() - sleeps, c.taken ? 0 : 1);
    }
    if (!c.taken) { EXPECT_EQ(Read("out/00050007.bsy"), c.text) << "another's flag is left alone"; }
  }
  ctx_.logFile.Close();
  EXPECT_EQ(Read("MARLOCK.LOG"),
            "\n             Busy     : out/00050007.bsy of process " + std::to_string(gone) +
                ", which is gone, taken away"
                "\n             Busy     : out/00050007.bsy without a process number, older than 12 hours, taken away"
                "\n             Busy     : out/00050007.bsy naming this run's own process, taken away");
}

// binkd's call flag "nnnnmmmm.csy" stands while binkd calls the node, and a
// binkd killed during a call leaves it behind. One that no longer stands
// goes as a busy flag would, at the start of a run and when the node's busy
// flag is taken; a live one keeps the node busy, and the run leaves
// neither flag behind for it.
TEST_F(BundleTest, CallFlagsOfTheMailerAreRespectedWhileTheyStand) {
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  AddNode(Node(2, 5, 7));
  AddNode(Node(3, 5, 8));
  const pid_t gone = testing_support::GoneProcessId();
  ASSERT_GT(gone, 0);
  struct Case {
    std::string text;
    int hoursOld;
    bool stands;
  };
  const Case cases[] = {
      {std::to_string(gone) + "\n", 0, false},
      {"", 13, false},
      {"", 11, true},
      {std::to_string(::getppid()) + "\n", 13, true},   // its process still runs
  };
  std::string log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + std::to_string(c.hoursOld));
    for (const char* flag : {"out/00050007.csy", "out.003/00050008.csy"}) {
      fs::create_directories(fs::path(flag).parent_path());
      platform::WriteWholeFile(flag, c.text);
      fs::last_write_time(flag, HoursBeforeRun(c.hoursOld));
    }
    // Taking the node's busy flag.
    const int sleeps = env_.Sleeps();
    {
      const gateway::BusyFlag flag(ctx_, "out/00050007.bsy", 2);
      EXPECT_EQ(flag.Held(), !c.stands);
      EXPECT_EQ(env_.Sleeps() - sleeps, c.stands ? 1 : 0);
      EXPECT_EQ(Exists("out/00050007.bsy"), !c.stands) << "no busy flag of ours left beside binkd's call";
    }
    EXPECT_EQ(Exists("out/00050007.csy"), c.stands);
    if (c.stands) { EXPECT_EQ(Read("out/00050007.csy"), c.text) << "binkd's flag is left alone"; }
    // At the start of a run, anywhere in the outbound.
    gateway::RemoveStaleBusyFlags(ctx_);
    EXPECT_EQ(Exists("out.003/00050008.csy"), c.stands);
    if (!c.stands) {
      const std::string reason = c.text.empty() ? "without a process number, older than 12 hours"
                                                : "of process " + std::to_string(gone) + ", which is gone";
      log += "\n             Busy     : out/00050007.csy " + reason + ", taken away";
      log += "\n             Busy     : out.003/00050008.csy " + reason + ", taken away";
    }
    fs::remove("out/00050007.csy");
    fs::remove("out.003/00050008.csy");
  }
  ctx_.logFile.Close();
  EXPECT_EQ(Read("MARLOCK.LOG"), log);

  // A node binkd calls through the whole run waits for the next one.
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  ctx_.cfg.packers[gateway::kZip] = "true";
  platform::WriteWholeFile("out/00050007.csy", std::to_string(::getppid()) + "\n");
  gateway::MakePacketNames(ctx_, gateway::kExportMode);
  WritePacket(0, "to 5/7");
  WritePacket(1, "to 3:5/8");
  EXPECT_EQ(gateway::BundleOutbound(ctx_, gateway::kExportSet), 0);
  EXPECT_FALSE(Exists("out/00050007.FLO"));
  EXPECT_FALSE(Exists("out/00050007.bsy"));
  EXPECT_TRUE(Exists("out.003/00050008.FLO"));
  EXPECT_TRUE(Exists(fs::path("out") / ctx_.outbound.nodes[0].exportPacketName));
  ctx_.logFile.Close();
  EXPECT_NE(Read("MARLOCK.LOG").find("Deferred : 2:5/7.0 is busy, 1 packets wait for the next run"),
            std::string::npos);
}

// The mailer talks to a node for the whole run: that node's packets wait in
// the outbound for the next run, the other nodes get theirs, and the run
// goes on.
TEST_F(BundleTest, NodeBusyThroughAllTriesWaitsForTheNextRun) {
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  AddNode(Node(2, 5, 7));
  AddNode(Node(2, 5, 8));
  ctx_.cfg.packers[gateway::kZip] = "true";
  platform::WriteWholeFile("out/00050007.bsy", "");
  gateway::MakePacketNames(ctx_, gateway::kExportMode);
  WritePacket(0, "to 5/7");
  WritePacket(1, "to 5/8");
  EXPECT_EQ(gateway::BundleOutbound(ctx_, gateway::kExportSet), 0);
  EXPECT_EQ(env_.Sleeps(), 28);   // one try first, then 29 after the other node
  EXPECT_FALSE(Exists("out/00050007.FLO"));
  EXPECT_TRUE(Exists("out/00050008.FLO"));
  EXPECT_TRUE(Exists(fs::path("out") / ctx_.outbound.nodes[0].exportPacketName));
  EXPECT_EQ(Read("out/00050007.bsy"), "") << "the mailer's flag is left alone";
  ctx_.logFile.Close();
  EXPECT_NE(Read("MARLOCK.LOG").find("Deferred : 2:5/7.0 is busy, 1 packets wait for the next run"),
            std::string::npos);

  // The next run hands them over once the mailer is done.
  fs::remove("out/00050007.bsy");
  gateway::RecoverOutbound(ctx_);
  EXPECT_EQ(Read("out/00050007.FLO"), "^" + (dir_.path() / "out" / "0000fffb.MO0").string() + "\r\n");
}

// A flag the run cannot remove ends it, naming the flag and why: left
// behind, it would hold binkd off the node until binkd's own limit. The
// next hand-off of the node finds the flag of its own process and takes it
// at once, never waiting for it as for the mailer's.
TEST_F(BundleTest, BusyFlagThatCannotBeRemovedEndsTheRunAndIsTheRunsOwnAfterwards) {
  {
    gateway::BusyFlag flag(ctx_, "out/00050007.bsy");
    ASSERT_TRUE(flag.Held());
    if (!SetImmutable("out/00050007.bsy", true)) GTEST_SKIP() << "no immutable files here";
    EXPECT_EQ(ExitStatusOf([&] { flag.Release(); }), 1);
    ASSERT_TRUE(SetImmutable("out/00050007.bsy", false));
  }
  EXPECT_EQ(console_.err, "ERROR: Cannot remove busy flag out/00050007.bsy\n\a: Operation not permitted\n");
  EXPECT_EQ(Read("out/00050007.bsy"), std::to_string(::getpid()) + "\n") << "released once, not again on the way out";
  {
    gateway::BusyFlag again(ctx_, "out/00050007.bsy");
    EXPECT_TRUE(again.Held());
    EXPECT_EQ(env_.Sleeps(), 0);
    again.Release();
    EXPECT_FALSE(Exists("out/00050007.bsy"));
  }
  EXPECT_EQ(Entries("out"), std::vector<std::string>{});
}

// The flag never exists without the process number in it, so a run killed
// right after taking it cannot leave a flag that blocks every later run.
TEST_F(BundleTest, BusyFlagHoldsTheProcessNumberFromItsFirstInstant) {
  AddNode(Node(2, 5, 7));
  {
    gateway::BusyFlag flag(ctx_, "out/00050007.bsy");
    EXPECT_EQ(Read("out/00050007.bsy"), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(Entries("out"), std::vector<std::string>{"00050007.bsy"}) << "nothing else left beside it";
  }
  EXPECT_EQ(Entries("out"), std::vector<std::string>{});
}

TEST_F(BundleTest, ArcmailAttachMessagesAreWrittenByteForByte) {
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  ctx_.cfg.domain = "fidonet.org";
  AddAka({2, 6, 1, 0}, 1, "othernet");
  struct Case {
    const char* what;
    gateway::NodeRecord node;
    std::uint8_t flowType;
    int akaIndex;
    std::int16_t originPoint;
    std::uint16_t attribute;
    std::string kludges;   // before MSGID
    std::string msgid;
    std::string flags;
  };
  const Case cases[] = {
      {"normal", Node(2, 5, 7), gateway::kFlowNormal, -1, 0, 0x0191, "", "2:5/2@fidonet.org", "KFS"},
      {"crash to a point of another zone", Node(1, 10, 20, 4), gateway::kFlowCrash, -1, 0, 0x0193,
       "\x01TOPT 4\r\n\x01INTL 1:10/20 2:5/2\r\n", "2:5/2@fidonet.org", "KFS"},
      {"hold", Node(2, 5, 7), gateway::kFlowHold, -1, 0, 0x0391, "", "2:5/2@fidonet.org", "KFS"},
      {"immediate", Node(2, 5, 7), gateway::kFlowImmediate, -1, 0, 0x0191, "", "2:5/2@fidonet.org", "IMM, KFS"},
      {"through an AKA, origin a point", Node(2, 6, 9), gateway::kFlowNormal, 0, 3, 0x0191, "\x01" "FMPT 3\r\n",
       "2:6/1@othernet", "KFS"},
  };
  const std::string serial = gateway::MakeMsgidSerial(ctx_);   // the same on every call with this clock
  const std::string path = (dir_.path() / "out" / "0000fffb.MO0").string();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx_.lastMsgidSerial = 0;   // each case as the first attach of a run
    gateway::NodeRecord n = c.node;
    n.sysopName = "Joe Node";
    n.sysopNameLength = 3;
    n.flowType = c.flowType;
    ctx_.cfg.nodes = {n};
    ctx_.cfg.origin = {2, 5, 2, c.originPoint};
    console_.out.clear();

    EXPECT_EQ(gateway::WriteArcmailAttach(ctx_, path, 0, c.akaIndex), 0);

    const std::string name = std::to_string(++number) + ".MSG";
    const FidoAddress from = c.akaIndex >= 0 ? FidoAddress{2, 6, 1, 0} : FidoAddress{2, 5, 2, 0};
    Header h;
    h.from = "ARCmail";
    h.to = "Joe";
    h.subject = path;
    h.date = "07 Dec 92   4:28:39";
    h.destNode = std::uint16_t(n.address.node);
    h.destNet = std::uint16_t(n.address.net);
    h.destZone = std::uint16_t(n.address.zone);
    h.origNode = std::uint16_t(from.node);
    h.origNet = std::uint16_t(from.net);
    h.origZone = std::uint16_t(from.zone);
    h.destPoint = std::uint16_t(n.address.point);
    h.origPoint = std::uint16_t(c.originPoint);
    h.attribute = c.attribute;
    const std::string text = c.kludges + "\x01MSGID: " + c.msgid + " " + serial + "\x01" "FLAGS " + c.flags +
                             "\r\n\x01PID: Marlock v1.3  \r\n\r\n";   // and no closing NUL
    EXPECT_EQ(Read(fs::path("mail") / name), HeaderBytes(h) + text);
    console_.Flush();
    EXPECT_EQ(console_.out, "ArcMail  : " + name);
  }
  ctx_.logFile.Close();
  EXPECT_EQ(Read("MARLOCK.LOG"),
            "\n             ArcMail  : 1.MSG\n             ArcMail  : 2.MSG\n             ArcMail  : 3.MSG"
            "\n             ArcMail  : 4.MSG\n             ArcMail  : 5.MSG");
}

TEST_F(BundleTest, AttachSubjectMustHoldTheWholePath) {
  AddNode(Node(2, 5, 7));
  const std::string fits = "/" + std::string(70, 'a');   // 71 bytes and the NUL
  EXPECT_EQ(gateway::WriteArcmailAttach(ctx_, fits, 0, -1), 0);
  EXPECT_TRUE(Exists("mail/1.MSG"));

  const std::string tooLong = fits + "b";
  EXPECT_EQ(gateway::WriteArcmailAttach(ctx_, tooLong, 0, -1), 1);
  EXPECT_EQ(console_.err, "ERROR: Path too long for ARCmail file attach: " + tooLong + "\n\a");
  EXPECT_EQ(Entries("mail"), std::vector<std::string>{"1.MSG"});
}

TEST_F(BundleTest, ExistingAttachKnowsEarlierAttachesAndTheRunsOwn) {
  Header arcmail;
  arcmail.from = "ARCmail";
  arcmail.subject = "C:\\FD\\OUTBOUND\\0000FFFB.MO0";   // written by an earlier run, on DOS
  platform::WriteWholeFile("mail/3.MSG", HeaderBytes(arcmail) + "text");
  Header other;
  other.from = "Joe";
  other.subject = "/bbs/out/00000001.MO0";
  platform::WriteWholeFile("mail/4.MSG", HeaderBytes(other));
  platform::WriteWholeFile("mail/5.MSG", "short");

  EXPECT_EQ(gateway::ExistingAttach(ctx_, "0000fffb.MO0"), 1);
  EXPECT_EQ(gateway::ExistingAttach(ctx_, "00000001.MO0"), 0);
  EXPECT_EQ(gateway::ExistingAttach(ctx_, "00000001.MO0"), 1);
  console_.Flush();
  EXPECT_EQ(console_.out, "Checking ARCmail file attaches...");

  // With no message in mailPath at all the name is recorded too, so the
  // forward set of a TOSS does not attach the same bundle again.
  fs::remove_all("mail");
  fs::create_directory("mail");
  ctx_.outbound = {};
  EXPECT_EQ(gateway::ExistingAttach(ctx_, "0000fffb.MO0"), 0);
  EXPECT_EQ(gateway::ExistingAttach(ctx_, "0000fffb.MO0"), 1);
}

TEST_F(BundleTest, HandOffFollowsTheMailerInterface) {
  struct Case {
    std::int16_t interfaceType;
    std::vector<std::string> mail, mailer;
    bool flow;
  };
  const Case cases[] = {
      {gateway::kBinkley, {}, {}, true},
      {gateway::kFrontDoor, {"1.MSG"}, {"FMRESCAN.NOW"}, false},
      {gateway::kInterMail, {"1.MSG"}, {"IMRESCAN.NOW"}, false},
      {gateway::kInterfaceNone, {}, {}, false},
  };
  AddNode(Node(2, 5, 7));
  ctx_.cfg.packers[gateway::kZip] = "true";   // succeeds without packing
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceType);
    for (const char* d : {"out", "mail", "mailer"}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    fs::remove("MARLOCK.CNF");   // a system that has made no bundle yet
    ctx_.outbound = {};
    ctx_.nextMsgNumber = 0;
    ctx_.cfg.interfaceType = c.interfaceType;
    gateway::MakePacketNames(ctx_, gateway::kTossMode);

    // A TOSS bundles twice; both packets go to the same bundle of the day.
    WritePacket(0, "export");
    EXPECT_EQ(gateway::BundleOutbound(ctx_, gateway::kExportSet), 0);
    WritePacket(0, "forward", gateway::kForwardSet);
    EXPECT_EQ(gateway::BundleOutbound(ctx_, gateway::kForwardSet), 0);
    EXPECT_EQ(Entries("mail"), c.mail);
    EXPECT_EQ(Entries("mailer"), c.mailer);
    const std::string bundle = (dir_.path() / "out" / "0000fffb.MO0").string();
    EXPECT_EQ(Read("out/00050007.FLO"), c.flow ? "^" + bundle + "\r\n" : "<missing>");
    if (!c.mail.empty()) {
      // The attach names the bundle as the configuration names the outbound.
      EXPECT_EQ(gateway::DecodeStoredHeader(reinterpret_cast<const std::uint8_t*>(Read("mail/1.MSG").data())).subject,
                "out/0000fffb.MO0");
    }
    EXPECT_EQ(ctx_.outbound.nodes[0].exportPacketOpen, 0);
    EXPECT_EQ(ctx_.outbound.nodes[0].forwardPacketOpen, 0);
  }
}

// binkd takes a bundle named as one the node still holds in its inbound,
// of the same size and second, for that one, and deletes it unsent. So
// every new bundle of a node's name takes the next last character, 0-9,
// then a-z, then round again, passing over a name still in the outbound;
// the character goes on from day to day. A bundle still waiting takes more
// packets under its name.
TEST_F(BundleTest, EveryNewBundleOfANodeHasANameNotSentBefore) {
  AddNode(Node(2, 5, 7));
  AddNode(Node(3, 5, 7));   // its bundles are named as 2:5/7's
  const std::string kLast = "0123456789abcdefghijklmnopqrstuvwxyz";
  const fs::path out = dir_.path() / "out";
  std::vector<std::string> made;
  // One run of the day: a packet for 2:5/7, bundled and handed to binkd.
  auto run = [&](const std::string& body) {
    ctx_.outbound = {};
    gateway::MakePacketNames(ctx_, gateway::kExportMode);
    WritePacket(0, body);
    ASSERT_EQ(gateway::BundleOutbound(ctx_, gateway::kExportSet), 0) << console_.err;
  };
  // binkd sends what the flow file names and deletes it, flow file too.
  auto send = [&] {
    const std::string flow = Read("out/00050007.FLO");
    ASSERT_EQ(std::count(flow.begin(), flow.end(), '\n'), 1) << flow;
    made.push_back(fs::path(flow.substr(1, flow.size() - 3)).filename().string());
    fs::remove(flow.substr(1, flow.size() - 3));
    fs::remove("out/00050007.FLO");
  };
  for (int k = 0; k < 38; ++k) {
    SCOPED_TRACE(k);
    if (k == 36) {
      // The name after the 36th is 3:5/7's bundle, still waiting.
      platform::WriteWholeFile("out/0000fffb.MO0", "bundle for 3:5/7");
      fs::create_directories("out.003");
      platform::WriteWholeFile("out.003/00050007.FLO", "^" + (out / "0000fffb.MO0").string() + "\r\n");
    }
    run("packet " + std::to_string(k));
    if (k == 5) {
      run("packet 5, second run");   // binkd has not called yet: the same bundle
      const auto listed = testing_support::RunProgram({"/usr/bin/unzip", "-l", "out/0000fffb.MO5"});
      EXPECT_NE(listed.out.find("2 files"), std::string::npos) << listed.out;
    }
    send();
  }
  std::vector<std::string> expected;
  for (int k = 0; k < 36; ++k) expected.push_back(std::string("0000fffb.MO") + kLast[k]);
  expected.push_back("0000fffb.MO1");   // MO0 is 3:5/7's
  expected.push_back("0000fffb.MO2");
  EXPECT_EQ(made, expected);
  EXPECT_EQ(Read("out.003/00050007.FLO"), "^" + (out / "0000fffb.MO0").string() + "\r\n") << "3:5/7's is left alone";

  // Tuesday goes on from Monday's last character.
  env_.Set([] { platform::LocalTime t = Monday(); t.day = 8; t.weekday = 2; return t; }());
  run("Tuesday");
  send();
  EXPECT_EQ(made.back(), "0000fffb.TU3");
}

// The name of a new bundle is on the disk before binkd can hear of it: a
// run killed right after handing a bundle to binkd, whose bundle binkd has
// sent and deleted since, leaves the next run nothing of the name in the
// outbound, and still that run names its bundle anew.
TEST_F(BundleTest, NameAfterAKilledRunIsStillNew) {
  AddNode(Node(2, 5, 7));
  const fs::path out = dir_.path() / "out";
  // First run: 0000fffb.MO0, sent and deleted by binkd.
  gateway::MakePacketNames(ctx_, gateway::kExportMode);
  WritePacket(0, "first");
  ASSERT_EQ(gateway::BundleOutbound(ctx_, gateway::kExportSet), 0) << console_.err;
  ASSERT_EQ(Read("out/00050007.FLO"), "^" + (out / "0000fffb.MO0").string() + "\r\n");
  fs::remove("out/0000fffb.MO0");
  fs::remove("out/00050007.FLO");

  // Second run, killed as soon as its archiver has made the bundle.
  platform::WriteWholeFile("pack-and-die", "#!/bin/sh\nPKZIP \"$@\"\nkill -KILL $PPID\nsleep 10\n");
  fs::permissions("pack-and-die", fs::perms::owner_all);
  const pid_t child = ::fork();
  if (child == 0) {
    platform::CapturedConsole quiet;
    gateway::Context run(env_, quiet);
    run.cfg = ctx_.cfg;
    run.cfg.packers[gateway::kZip] = (dir_.path() / "pack-and-die").string();
    try {
      env_.Set([] { platform::LocalTime t = Monday(); t.minute += 1; return t; }());
      gateway::MakePacketNames(run, gateway::kExportMode);
      WritePacket(run, 0, "second");
      gateway::BundleOutbound(run, gateway::kExportSet);
    } catch (...) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(Read("out/00050007.FLO"), "^" + (out / "0000fffb.MO1").string() + "\r\n");
  ASSERT_TRUE(Exists("out/0000fffb.MO1"));
  // binkd sends that one too, once the stopped run's flag is gone.
  gateway::RemoveStaleBusyFlags(ctx_);
  fs::remove("out/0000fffb.MO1");
  fs::remove("out/00050007.FLO");

  // The next run knows nothing of the two but what the system keeps.
  gateway::Context next(env_, console_);
  next.cfg = ctx_.cfg;
  env_.Set([] { platform::LocalTime t = Monday(); t.minute += 2; return t; }());
  gateway::MakePacketNames(next, gateway::kExportMode);
  WritePacket(next, 0, "third");
  ASSERT_EQ(gateway::BundleOutbound(next, gateway::kExportSet), 0) << console_.err;
  EXPECT_EQ(Read("out/00050007.FLO"), "^" + (out / "0000fffb.MO2").string() + "\r\n");
}

// An archiver front-end packs in a directory of its own in the outbound; a
// run stopped meanwhile leaves it, and the next one takes it away. A link of
// that name is no directory of ours and is not followed.
TEST_F(BundleTest, PackingDirectoriesOfAStoppedRunAreRemoved) {
  AddNode(Node(2, 5, 7));
  fs::create_directories("out/.pack.Ab12Cd");
  platform::WriteWholeFile("out/.pack.Ab12Cd/bundle.zip", "half a bundle");
  fs::create_directories("elsewhere");
  platform::WriteWholeFile("elsewhere/keep", "not ours");
  fs::create_directory_symlink(fs::absolute("elsewhere"), "out/.pack.Link99");
  gateway::RemoveStaleBusyFlags(ctx_);
  EXPECT_FALSE(fs::exists("out/.pack.Ab12Cd"));
  EXPECT_TRUE(Exists("elsewhere/keep"));
}

TEST_F(BundleTest, ArchiverIsGivenAbsolutePathsAndEndedPackets) {
  AddNode(Node(2, 5, 7));
  AddNode(Node(2, 5, 8));
  ctx_.cfg.nodes[1].archiver = gateway::kLzh;
  ctx_.cfg.packers = {"echo", "echo", "echo", "echo"};
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  gateway::MakePacketNames(ctx_, gateway::kExportMode);
  const std::string packet = WritePacket(0, "text");
  WritePacket(1, "text");
  gateway::BundleOutbound(ctx_, gateway::kExportSet);

  const fs::path out = dir_.path() / "out";
  const auto& names = ctx_.outbound.nodes;
  console_.Flush();
  // Not on a terminal, the archiver's output is copied to standard output.
  EXPECT_EQ(console_.out, "Checking ARCmail file attaches...-M " + (out / "0000fffb.MO0").string() + " " +
                              (out / names[0].exportPacketName).string() +
                              "\nExecuting: LZH M\nM " + (out / "0000fffa.MO0").string() + " " +
                              (out / names[1].exportPacketName).string() + "\n");
  EXPECT_EQ(Read(out / names[0].exportPacketName), packet);   // ended with its two NULs
  ctx_.logFile.Close();
  EXPECT_EQ(Read("MARLOCK.LOG"),
            "\n             ZIP      : 0000fffb.MO0\n             LZH      : 0000fffa.MO0");
}

// A packer that fails ends the run; what it could not pack waits, closed, and
// the next run hands it over: nothing is exported a second time.
TEST_F(BundleTest, ArchiverFailureEndsTheRunAndTheNextRunHandsTheRestOver) {
  struct Case {
    const char* program;
    std::string err;
  };
  const Case cases[] = {
      {"false", "ERROR: Called program has returned exit code 1\n\a"},
      {"marlock-test-no-such-archiver",
       "ERROR: Cannot execute external program! \n\aReason: marlock-test-no-such-archiver: No such file or directory\n"},
  };
  AddNode(Node(2, 5, 7));
  AddNode(Node(2, 5, 8));
  ctx_.cfg.packers[gateway::kArj] = "true";
  ctx_.cfg.nodes[1].archiver = gateway::kArj;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    for (const fs::path& p : fs::directory_iterator("out")) fs::remove(p);
    ctx_.outbound = {};
    console_.err.clear();
    ctx_.cfg.packers[gateway::kZip] = c.program;
    gateway::MakePacketNames(ctx_, gateway::kExportMode);
    WritePacket(0, "one");
    WritePacket(1, "two");
    const std::vector<gateway::NodePackets> names(ctx_.outbound.nodes.size());
    const std::string first = ctx_.outbound.nodes[0].exportPacketName;
    const std::string second = ctx_.outbound.nodes[1].exportPacketName;
    EXPECT_EQ(ExitStatusOf([&] { gateway::BundleOutbound(ctx_, gateway::kExportSet); }), 1);
    EXPECT_EQ(console_.err, c.err);
    EXPECT_FALSE(Exists("out/00050007.FLO")) << "no line for a bundle that was never made";
    EXPECT_FALSE(Exists("out/00050008.FLO"));
    EXPECT_EQ(Entries("out"), (std::vector<std::string>{first, second}));

    ctx_.cfg.packers[gateway::kZip] = "true";
    gateway::RecoverOutbound(ctx_);
    EXPECT_TRUE(Exists("out/00050007.FLO"));
    EXPECT_TRUE(Exists("out/00050008.FLO"));
  }
}

}  // namespace

namespace {

// What a stopped run left in the outbound is picked up by the next one: a
// closed packet goes into the bundle of the node it is addressed to, and a
// bundle the mailer was never told of gets its flow line.
TEST_F(BundleTest, PacketsAndBundlesLeftByAStoppedRunAreHandedOver) {
  AddNode(Node(2, 5, 9));
  AddNode(Node(2, 5, 7));
  gateway::MakePacketNames(ctx_, gateway::kTossMode);

  gateway::PacketHeader h;
  h.destZone = 2;
  h.destNet = 5;
  h.destNode = 7;
  const auto header = gateway::EncodePacketHeader(h);
  const std::string packet = std::string(header.begin(), header.end()) +
                             gateway::EncodePackedHead({}, "07 Dec 92  04:00:00", "All", "Joe", "Hi") +
                             "AREA:C_ECHO\rWhole message\r" + std::string(3, '\0');
  ASSERT_TRUE(platform::WriteWholeFile("out/01020304.PKT", packet));
  // One for nobody of ours stays where it is.
  h.destNode = 99;
  const auto stranger = gateway::EncodePacketHeader(h);
  ASSERT_TRUE(platform::WriteWholeFile("out/01020305.PKT", std::string(stranger.begin(), stranger.end())));

  // Node 2:5/9's bundle of Sunday, packed but never handed over.
  ASSERT_TRUE(platform::WriteWholeFile("out/0000fff9.SU0", "bundle"));

  gateway::RecoverOutbound(ctx_);
  EXPECT_FALSE(Exists("out/01020304.PKT"));
  EXPECT_TRUE(Exists("out/01020305.PKT"));
  const auto listed = testing_support::RunProgram({"/usr/bin/unzip", "-p", "out/0000fffb.MO0", "01020304.PKT"});
  EXPECT_EQ(listed.out, packet);
  EXPECT_NE(Read("out/00050007.FLO").find("0000fffb.MO0"), std::string::npos);
  EXPECT_EQ(Read("out/00050009.FLO"), "^" + (dir_.path() / "out/0000fff9.SU0").string() + "\r\n");
  // A second look finds everything handed over already.
  gateway::RecoverOutbound(ctx_);
  EXPECT_EQ(Read("out/00050009.FLO"), "^" + (dir_.path() / "out/0000fff9.SU0").string() + "\r\n");
}

// The same for a mailer that takes attach messages: a bundle a stopped run
// packed and never handed over gets its ARCmail attach and the mailer its
// rescan semaphore, once; the next run finds the attach and leaves it.
TEST_F(BundleTest, BundleLeftByAStoppedRunIsAttachedForFrontDoorOnce) {
  struct Case {
    std::int16_t interfaceType;
    const char* semaphore;
  };
  const Case cases[] = {{gateway::kFrontDoor, "FMRESCAN.NOW"}, {gateway::kInterMail, "IMRESCAN.NOW"}};
  AddNode(Node(2, 5, 9));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceType);
    for (const char* d : {"out", "mail", "mailer"}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    ctx_.cfg.interfaceType = c.interfaceType;
    ASSERT_TRUE(platform::WriteWholeFile("out/0000fff9.SU0", "bundle"));
    for (int run = 0; run < 2; ++run) {
      ctx_.outbound = {};
      ctx_.nextMsgNumber = 0;
      gateway::MakePacketNames(ctx_, gateway::kExportMode);
      gateway::RecoverOutbound(ctx_);
      EXPECT_EQ(Entries("mail"), std::vector<std::string>{"1.MSG"}) << "run " << run;
      EXPECT_EQ(Entries("mailer"), run == 0 ? std::vector<std::string>{c.semaphore} : std::vector<std::string>{})
          << "run " << run;
      fs::remove(fs::path("mailer") / c.semaphore);
    }
    const gateway::StoredMessageHeader h =
        gateway::DecodeStoredHeader(reinterpret_cast<const std::uint8_t*>(Read("mail/1.MSG").data()));
    EXPECT_EQ(h.fromUserName, "ARCmail");
    EXPECT_EQ(h.subject, "out/0000fff9.SU0");
    EXPECT_EQ(h.destNet, 5);
    EXPECT_EQ(h.destNode, 9);
    EXPECT_TRUE(Exists("out/0000fff9.SU0"));
    EXPECT_FALSE(Exists("out/00050009.FLO"));
  }
}

}  // namespace

namespace {

// Packets for two points of one boss each go to their own point: the 2+
// header tells them apart. A plain type-2 header names no point and goes to
// the first, as it always did.
TEST_F(BundleTest, PacketsForTwoPointsOfOneBossGoToEachPoint) {
  AddNode(Node(2, 5, 7, 1));
  AddNode(Node(2, 5, 7, 2));
  gateway::MakePacketNames(ctx_, gateway::kTossMode);
  auto packet = [](std::int16_t point, bool twoPlus) {
    gateway::PacketHeader h;
    if (twoPlus) {
      gateway::SetHeaderAddresses(h, {2, 5, 2, 0}, {2, 5, 7, point});
    } else {
      h.destZone = 2;
      h.destNet = 5;
      h.destNode = 7;
    }
    const auto header = gateway::EncodePacketHeader(h);
    return std::string(header.begin(), header.end()) + std::string(2, '\0');
  };
  ASSERT_TRUE(platform::WriteWholeFile("out/01020304.PKT", packet(2, true)));
  ASSERT_TRUE(platform::WriteWholeFile("out/01020305.PKT", packet(1, true)));
  ASSERT_TRUE(platform::WriteWholeFile("out/01020306.PKT", packet(0, false)));
  ASSERT_TRUE(platform::WriteWholeFile("out/01020307.PKT", packet(3, true)));   // no point of ours

  gateway::RecoverOutbound(ctx_);
  EXPECT_FALSE(Exists("out/01020304.PKT"));
  EXPECT_FALSE(Exists("out/01020305.PKT"));
  EXPECT_FALSE(Exists("out/01020306.PKT"));
  EXPECT_TRUE(Exists("out/01020307.PKT"));
  const std::string first = Read("out/00050007.pnt/00000001.FLO");
  const std::string second = Read("out/00050007.pnt/00000002.FLO");
  EXPECT_NE(first.find("P0000001.MO0"), std::string::npos) << first;
  EXPECT_EQ(first.find("P0000002"), std::string::npos) << first;
  EXPECT_NE(second.find("P0000002.MO0"), std::string::npos) << second;
  EXPECT_EQ(second.find("P0000001"), std::string::npos) << second;
  auto members = [](const std::string& flow) {
    const std::string bundle = flow.substr(1, flow.find('\r') - 1);
    return testing_support::RunProgram({"/usr/bin/unzip", "-Z1", bundle}).out;
  };
  EXPECT_EQ(members(first), "01020305.PKT\n01020306.PKT\n");
  EXPECT_EQ(members(second), "01020304.PKT\n");
}

}  // namespace
