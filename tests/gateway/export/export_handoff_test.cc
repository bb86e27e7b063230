// Hand-offs that fail, and bundle names that two nodes share. A run whose
// packer fails or cannot be found, whose outbound is full, or whose bundle
// cannot be attached (a path too long for the attach's subject, a missing
// netmail directory) ends with status 1 and a clear error; once the cause
// is gone the next run hands everything off, and every message reaches
// every linked node exactly once. Nodes whose bundles would be named alike
// each get a name of their own.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/gateway/mailer_view.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;

const NodeAddress kHub{2, 5, 2}, kDownlink{2, 5, 9};
const std::vector<std::string> kBases = {"pcb/cecho/MSGS", "pcb/decho/MSGS", "pcb/matrix/MATRIX", "pcb/lost/LOST"};

// This system 2:5/7 with the hub 2:5/2 (ZIP) on both areas and 2:5/9 (ARJ)
// on D_ECHO; `extra` ends the configuration (archivers, paths).
std::string Config(const std::string& packet, const std::string& extra, const std::string& interface = "BINKLEY") {
  return "ORIGIN 2:5/7\nSYSOP Sysop B\nTAG Hand-off test (2:5/7)\n"
         "AREA 1 C_ECHO pcb/cecho\nAREA 2 D_ECHO pcb/decho\n"
         "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET " + packet + "\nFILE in\nWORK work\nBAD bad\n"
         "FRONTDOOR mailer\nINTERFACE " + interface + "\nNET_TOSS PCBOARD\n" + extra +
         "NODE 2:5/2 1,2\nNODE 2:5/9 2\nCOMPRESS ARJ\n";
}

class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    for (const char* tool : {"unzip", "arj"}) {
      if (testing_support::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // `count` messages in each area and, with `netmail`, two netmails for
  // each node.
  void Post(const fs::path& root, int count, bool netmail = true) {
    for (const std::string& t : PostMarked(root / "pcb/cecho/MSGS", 'L', serial_, count)) {
      expected_[kHub.Text()].insert(t);
    }
    for (const std::string& t : PostMarked(root / "pcb/decho/MSGS", 'L', serial_, count)) {
      expected_[kHub.Text()].insert(t);
      expected_[kDownlink.Text()].insert(t);
    }
    if (!netmail) return;
    for (const NodeAddress& to : {kHub, kDownlink, kHub, kDownlink}) {
      const std::string head = "(" + to.Text() + ")" + kLineEnd;
      for (const std::string& t : PostMarked(root / "pcb/matrix/MATRIX", 'N', serial_, 1, head)) {
        expected_[to.Text()].insert(t);
      }
    }
  }

  RunResult Export(const fs::path& root) {
    return RunIn({Program("marlock"), "EXPORT"}, root, root / "scratch/run.out");
  }

  // Every message at every node once, nothing left that the mailer is not
  // told of.
  CopyTally ExpectEachOnce(const fs::path& root, const fs::path& outbound) {
    MailerView view;
    return system_testing::ExpectEachOnce(expected_, view, root, outbound, {kHub, kDownlink});
  }

  testing_support::TempDir dir_;
  int serial_ = 0;
  std::map<std::string, std::set<std::string>> expected_;
};

// A packer that fails, one that does its work and still fails, and one
// that is not there: the run ends with status 1 and says why; the next run
// with a good packer sends every message once, and a third run nothing
// again.
TEST_F(HandOffTest, FailingOrMissingPackerThenAGoodRunSendsEachMessageOnce) {
  struct Case {
    const char* what;
    std::string script;   // the packer's text; empty: the packer is missing
    const char* error;
  };
  const Case cases[] = {
      {"a packer that exits 1", "#!/bin/sh\nexit 1\n", "ERROR: Called program has returned exit code 1"},
      {"a packer that packs and then exits 2", "#!/bin/sh\n\"" + ArchiversDir() + "/PKZIP\" \"$@\" || exit 1\nexit 2\n",
       "ERROR: Called program has returned exit code 2"},
      {"a missing packer", "", "ERROR: Cannot execute external program!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expected_.clear();
    const fs::path root = dir_.path() / ("packer-" + std::to_string(&c - cases));
    const fs::path packer = root / "scratch/packer";
    MakeSystem(root, Config("out", "ZIP " + packer.string() + "\n"), kBases);
    if (!c.script.empty()) {
      WriteBytes(packer, c.script);
      fs::permissions(packer, fs::perms::owner_all);
    }
    Post(root, 40);
    const RunResult failed = Export(root);
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find(c.error), std::string::npos) << failed.output;
    EXPECT_EQ(ReadBytes(root / "MARLOCK.LOG").find("Normal exit"), std::string::npos);

    WriteBytes(root / "MARLOCK.CFG", Config("out", ""));
    const RunResult good = Export(root);
    ASSERT_EQ(good.status, 0) << good.output << ReadBytes(root / "MARLOCK.LOG");
    const CopyTally first = ExpectEachOnce(root, root / "out");
    // Nothing new: a third run sends nothing again.
    const RunResult again = Export(root);
    ASSERT_EQ(again.status, 0) << again.output;
    const CopyTally second = ExpectEachOnce(root, root / "out");
    std::printf("  %-40s %s\n", c.what, second.Summary().c_str());
    EXPECT_EQ(first.checked, second.checked);
  }
}

// A tmpfs of its own as the outbound, unmounted when the test ends.
class SmallOutbound {
 public:
  SmallOutbound(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    const std::string mount = testing_support::FindProgram("mount");
    if (mount.empty()) return;
    const auto r = testing_support::RunProgram({mount, "-t", "tmpfs", "-o", "size=" + size, "tmpfs", where.string()});
    mounted_ = r.status == 0;
    refusal_ = r.err;
  }
  ~SmallOutbound() {
    if (mounted_) testing_support::RunProgram({testing_support::FindProgram("umount"), "-l", where_.string()});
  }
  bool Mounted() const { return mounted_; }
  const std::string& Refusal() const { return refusal_; }

  // Fills the file system but for `room` bytes.
  void LeaveRoom(std::uint64_t room) {
    fs::remove(where_ / ".filler");
    struct statvfs s;
    ASSERT_EQ(::statvfs(where_.c_str(), &s), 0);
    const std::uint64_t free = std::uint64_t(s.f_bavail) * s.f_frsize;
    ASSERT_GE(free, room);
    WriteBytes(where_ / ".filler", std::string(free - room, 'x'));
    ASSERT_EQ(fs::file_size(where_ / ".filler"), free - room);
  }
  void FreeRoom() { fs::remove(where_ / ".filler"); }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string refusal_;
};

// The outbound runs full at many points of a run: while the packets are
// written, while a flow line is, while a bundle is packed. A run that
// meets a full outbound ends with status 1 and an error; once there is
// room again the next run sends every message once.
TEST_F(HandOffTest, FullOutboundThenRoomAgainSendsEachMessageOnce) {
  // What a run puts into the outbound: its packets, measured with packers
  // that leave them where they are.
  std::uintmax_t needed = 0;
  {
    const fs::path root = dir_.path() / "measure";
    MakeSystem(root, Config("out", "ZIP /bin/true\nARJ /bin/true\n"), kBases);
    Post(root, 80);
    const RunResult r = Export(root);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const std::string& name : FileNames(root / "out")) {
      if (EndsWithNoCase(name, ".PKT") || EndsWithNoCase(name, ".OUT")) {
        needed += (fs::file_size(root / "out" / name) + 4095) / 4096 * 4096;
      }
    }
    ASSERT_GT(needed, 64u * 1024) << "packets too small to fill the outbound in steps";
  }
  const fs::path outbound = dir_.path() / "tmpfs-out";
  SmallOutbound small(outbound, "4m");
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs as the outbound: " << small.Refusal();

  // Room for none, a third and two thirds of the packets; then, a page
  // apart, from a little less than the packets to the packets and
  // their bundles, where packing and the netmail packets meet the end; and
  // plenty.
  std::vector<std::uintmax_t> rooms = {0, needed / 3 / 4096 * 4096, needed * 2 / 3 / 4096 * 4096};
  for (std::uintmax_t room = needed - 16384; room <= needed + 24576; room += 4096) rooms.push_back(room);
  rooms.push_back(2 * needed);
  int failures = 0;
  for (std::size_t step = 0; step < rooms.size(); ++step) {
    const std::uintmax_t room = rooms[step];
    SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(needed) + " bytes");
    for (const auto& e : fs::directory_iterator(outbound)) fs::remove_all(e.path());
    expected_.clear();
    const fs::path root = dir_.path() / ("full-" + std::to_string(step));
    MakeSystem(root, Config(outbound.string(), ""), kBases);
    Post(root, 80);
    ASSERT_NO_FATAL_FAILURE(small.LeaveRoom(room));
    const RunResult full = Export(root);
    if (full.status != 0) {
      ++failures;
      EXPECT_EQ(full.status, 1) << full.output;
      EXPECT_NE(full.output.find("ERROR: "), std::string::npos) << full.output;
      EXPECT_EQ(ReadBytes(root / "MARLOCK.LOG").find("Normal exit"), std::string::npos);
    }
    small.FreeRoom();
    const RunResult good = Export(root);
    ASSERT_EQ(good.status, 0) << good.output << ReadBytes(root / "MARLOCK.LOG");
    const CopyTally t = ExpectEachOnce(root, outbound);
    const std::size_t error = full.output.find("ERROR: ");
    const std::string said =
        error == std::string::npos ? "" : full.output.substr(error, full.output.find('\n', error) - error);
    std::printf("  room %7ju of %7ju bytes: status %d %s\n    then %s\n", room, needed, full.status, said.c_str(),
                t.Summary().c_str());
    if (HasFailure()) {
      std::printf("%s\n%s\n", full.output.c_str(), ReadBytes(root / "MARLOCK.LOG").c_str());
      break;
    }
  }
  EXPECT_GE(failures, 3) << "the outbound was never full";
}

// A run hands a bundle to FrontDoor by an attach whose subject holds the
// bundle's path. A path that does not fit the subject's 72 bytes, or a
// netmail directory that is missing, ends the run with status 1 and an
// error; once the path is configured shorter or the directory is there,
// the next run attaches the bundle, naming it as the configuration names
// the outbound.
TEST_F(HandOffTest, AttachThatCannotBeWrittenFailsLoudlyAndTheNextRunHandsTheBundleOff) {
  // An outbound path of 62 characters with the bundle's name does not fit
  // the subject.
  const fs::path base = dir_.path() / "deep";
  const std::size_t pad = 62 - (base / "system0/out").string().size();
  const fs::path root = base / std::string(pad - 1, 'd');
  struct Case {
    const char* what;
    bool absolute;   // PACKET first configured as the full path, else as "out"
    bool mailMissing;
    const char* error;
  };
  const Case cases[] = {
      {"the outbound's full path is too long", true, false, "ERROR: Path too long for ARCmail file attach: "},
      {"the netmail directory is missing", false, true, "Cannot open MAIL directory mail/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expected_.clear();
    const fs::path system = root / ("system" + std::to_string(&c - cases));
    ASSERT_EQ((system / "out").string().size(), 62u);
    MakeSystem(system, Config(c.absolute ? (system / "out").string() : "out", "", "FRONTDOOR"), kBases);
    if (c.mailMissing) fs::remove_all(system / "mail");
    // Echomail only: stored netmail would meet a missing directory first.
    Post(system, 30, false);
    const RunResult failed = Export(system);
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find(c.error), std::string::npos) << failed.output;
    EXPECT_EQ(ReadBytes(system / "MARLOCK.LOG").find("Normal exit"), std::string::npos);

    fs::create_directories(system / "mail");
    WriteBytes(system / "MARLOCK.CFG", Config("out", "", "FRONTDOOR"));
    const RunResult good = Export(system);
    ASSERT_EQ(good.status, 0) << good.output << ReadBytes(system / "MARLOCK.LOG");

    // FrontDoor takes the stored netmail itself; the bundles by their
    // attaches, which name them as configured.
    MailerView view;
    ReadAttaches(view, system, system / "mail", system / "scratch");
    AddWaitingNetmail(view, system / "mail");
    EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
    int attaches = 0;
    for (const std::string& name : FileNames(system / "mail")) {
      StoredMessage m;
      if (!ReadStoredMessage(ReadBytes(system / "mail" / name), m) || m.from != "ARCmail") continue;
      ++attaches;
      EXPECT_EQ(m.subject.rfind("out/", 0), 0u) << "the attach names " << m.subject;
    }
    EXPECT_EQ(attaches, 2);
    std::vector<std::string> left;
    for (const std::string& name : FileNames(system / "out")) {
      const bool unnamed = IsArcmailName(name) && !view.named.count((system / "out" / name).string());
      if (EndsWithNoCase(name, ".PKT") || unnamed) {
        left.push_back(name);
      }
    }
    EXPECT_TRUE(left.empty()) << "never handed off: " << testing::PrintToString(left);
    const CopyTally t = CountCopies(expected_, view);
    EXPECT_TRUE(t.Exact()) << t.Summary() << t.Details();
  }
}

// Nodes whose bundles the naming rules name alike: points of two nodes
// (P0000004 for 2:5/7.4 and 2:5/8.4), or every node when this system is a
// point (P0000003 from 2:5/7.3). Over three runs, one node's bundle sent in
// between, each node gets its own mail only, in bundles of the ARCmail form
// that no other node's flow file or attach names.
TEST_F(HandOffTest, NodesWithTheSameBundleNameEachGetTheirOwnMailOnly) {
  struct Case {
    const char* what;
    std::string origin;
    NodeAddress first, second;
    const char* interface;
  };
  const Case cases[] = {
      {"points of two nodes, binkd", "2:5/2", {2, 5, 7, 4}, {2, 5, 8, 4}, "BINKLEY"},
      {"this system a point, binkd", "2:5/7.3", {2, 5, 2}, {2, 5, 9}, "BINKLEY"},
      {"points of two nodes, FrontDoor", "2:5/2", {2, 5, 7, 4}, {2, 5, 8, 4}, "FRONTDOOR"},
      {"this system a point, FrontDoor", "2:5/7.3", {2, 5, 2}, {2, 5, 9}, "FRONTDOOR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool binkd = std::string(c.interface) == "BINKLEY";
    expected_.clear();
    const fs::path root = dir_.path() / ("names-" + std::to_string(&c - cases));
    MakeSystem(root,
               "ORIGIN " + c.origin + "\nSYSOP Sysop\nTAG Name test (" + c.origin + ")\n"
               "AREA 1 C_ECHO pcb/cecho\nAREA 2 D_ECHO pcb/decho\n"
               "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET out\nFILE in\nWORK work\nBAD bad\n"
               "FRONTDOOR mailer\nINTERFACE " + std::string(c.interface) + "\nNET_TOSS PCBOARD\n"
               "NODE " + c.first.Text() + " 1\nNODE " + c.second.Text() + " 2\nCOMPRESS ARJ\n",
               kBases);
    MailerView sent;   // what the mailer sent between the runs
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      for (const std::string& t : PostMarked(root / "pcb/cecho/MSGS", 'L', serial_, 20)) {
        expected_[c.first.Text()].insert(t);
      }
      for (const std::string& t : PostMarked(root / "pcb/decho/MSGS", 'L', serial_, 20)) {
        expected_[c.second.Text()].insert(t);
      }
      const RunResult r = Export(root);
      ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");
      // Whose bundles the mailer is told of.
      std::map<std::string, std::set<std::string>> names;   // bundle name -> nodes
      MailerView view;
      if (binkd) {
        for (const NodeAddress& a : {c.first, c.second}) {
          for (const fs::path& flow : StemFiles(OutboundStem(root / "out", 2, a), {"FLO"})) {
            for (const std::string& entry : FlowEntries(flow)) {
              names[fs::path(entry).filename().string()].insert(a.Text());
            }
          }
        }
        ReadBinkleyOutbound(view, root, root / "out", 2, {c.first, c.second}, root / "scratch");
        EXPECT_TRUE(view.waitingPackets.empty()) << testing::PrintToString(view.waitingPackets);
        EXPECT_TRUE(view.unlisted.empty()) << testing::PrintToString(view.unlisted);
      } else {
        for (const std::string& name : FileNames(root / "mail")) {
          StoredMessage m;
          if (ReadStoredMessage(ReadBytes(root / "mail" / name), m) && m.from == "ARCmail") {
            names[fs::path(m.subject).filename().string()].insert(
                NodeAddress{m.destZone, m.destNet, m.destNode, m.destPoint}.Text());
          }
        }
        ReadAttaches(view, root, root / "mail", root / "scratch");
      }
      for (const auto& [name, nodes] : names) {
        EXPECT_TRUE(IsArcmailName(name)) << name;
        EXPECT_EQ(nodes.size(), 1u) << name << " is handed off for " << testing::PrintToString(nodes);
      }
      EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);

      if (run == 0) {
        // The mailer sends the first node's bundle and forgets it: as binkd
        // for a "^" line, or FrontDoor for a kill-file-sent attach.
        const NodeAddress& a = c.first;
        if (binkd) {
          for (const fs::path& flow : StemFiles(OutboundStem(root / "out", 2, a), {"FLO"})) {
            for (const std::string& entry : FlowEntries(flow)) {
              sent.AddBundle(a, entry, root / "scratch", "sent " + fs::path(entry).filename().string());
              fs::remove(entry);
            }
            fs::remove(flow);
          }
        } else {
          for (const std::string& name : FileNames(root / "mail")) {
            StoredMessage m;
            if (!ReadStoredMessage(ReadBytes(root / "mail" / name), m) || m.from != "ARCmail") continue;
            if (NodeAddress{m.destZone, m.destNet, m.destNode, m.destPoint}.Text() != a.Text()) continue;
            sent.AddBundle(a, root / m.subject, root / "scratch", "sent " + m.subject);
            fs::remove(root / m.subject);
            fs::remove(root / "mail" / name);
          }
        }
      }
      if (run == 2) {
        for (const auto& [node, tokens] : sent.copies) {
          for (const auto& [token, copies] : tokens) {
            for (const MailCopy& copy : copies) view.copies[node][token].push_back(copy);
          }
        }
        view.faults.insert(view.faults.end(), sent.faults.begin(), sent.faults.end());
        EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
        const CopyTally t = CountCopies(expected_, view);
        EXPECT_TRUE(t.Exact()) << t.Summary() << t.Details() << "\n" << testing::PrintToString(FileNames(root / "out"));
        std::printf("  %-34s %s\n", c.what, t.Summary().c_str());
      }
    }
  }
}

// Two runs back to back, each with many messages: no MSGID serial is given
// to two messages, or the dupe check of the node that gets both drops one.
// A serial is the BIOS tick count of the moment, raised by one for each
// copy within a run; a run that writes more copies than ticks pass before
// the next run starts must go on from the serials the last run used.
TEST_F(HandOffTest, BackToBackRunsNeverGiveTwoMessagesOneMsgid) {
  const fs::path root = dir_.path() / "msgid";
  MakeSystem(root, Config("out", ""), kBases);
  for (int run = 0; run < 2; ++run) {
    Post(root, 300);
    const RunResult r = Export(root);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  MailerView view;
  ReadBinkleyOutbound(view, root, root / "out", 2, {kHub, kDownlink}, root / "scratch");
  EXPECT_TRUE(CountCopies(expected_, view).Exact());
  for (const auto& [node, tokens] : view.copies) {
    std::map<std::string, std::set<std::string>> byMsgid;
    for (const auto& [token, copies] : tokens) {
      for (const MailCopy& copy : copies) byMsgid[copy.msgid].insert(token);
    }
    std::size_t shared = 0;
    std::string example;
    for (const auto& [msgid, owners] : byMsgid) {
      if (owners.size() < 2) continue;
      ++shared;
      if (example.empty()) example = msgid + " on " + testing::PrintToString(owners);
    }
    EXPECT_EQ(shared, 0u) << node << " gets " << shared << " MSGIDs that name two messages, e.g. " << example;
  }
}

}  // namespace
