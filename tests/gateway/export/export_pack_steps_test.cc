// An EXPORT stopped at each step of moving a packet into a bundle that
// waits: the packer (the real front-end, wrapped) kills the run before it
// does anything, after the bundle with the packet is in place but before
// the packet is removed, and once it is done, before the run has synced
// the bundle. For each of the four archivers, and with the stopped run's
// busy flag left standing or taken away by the mailer, the next run sends
// every message to every node exactly once and leaves nothing behind. And
// a busy flag the run cannot remove ends it loudly, naming the flag, and
// never stays behind a run that finishes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/gateway/mailer_view.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;

const NodeAddress kZipNode{2, 5, 2}, kArcNode{2, 5, 9}, kArjNode{2, 5, 8}, kLzhNode{2, 5, 11};
const std::vector<NodeAddress> kNodes = {kZipNode, kArcNode, kArjNode, kLzhNode};
const std::vector<std::string> kBases = {"pcb/cecho/MSGS", "pcb/matrix/MATRIX", "pcb/lost/LOST"};

// This system 2:5/7 with a node for each archiver on C_ECHO; `packers`
// names the archiver programs ("ZIP /path") where not the front-ends.
std::string Config(const std::string& packers = "") {
  return "ORIGIN 2:5/7\nSYSOP Sysop B\nTAG Pack steps test (2:5/7)\nAREA 1 C_ECHO pcb/cecho\n"
         "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET out\nFILE in\nWORK work\nBAD bad\n"
         "FRONTDOOR mailer\nINTERFACE BINKLEY\nNET_TOSS PCBOARD\n" +
         packers +
         "NODE 2:5/2 1\nNODE 2:5/9 1\nCOMPRESS ARC\nNODE 2:5/8 1\nCOMPRESS ARJ\nNODE 2:5/11 1\nCOMPRESS LZH\n";
}

struct Archiver {
  const char* keyword;    // in MARLOCK.CFG
  const char* frontEnd;
  NodeAddress node;
};
const Archiver kArchivers[] = {
    {"ZIP", "PKZIP", kZipNode}, {"ARC", "PKARC", kArcNode}, {"ARJ", "ARJ", kArjNode}, {"LZH", "LZH", kLzhNode}};

// Where the wrapped packer kills the run that started it ($1 the move
// command, $2 the bundle, $3 the packet).
struct Step {
  const char* what;
  const char* script;   // after "front=<front-end>"
};
const Step kSteps[] = {
    {"before the archiver starts", "kill -KILL $PPID\nexit 1\n"},
    {"bundle in place, packet not yet removed",
     "d=$(mktemp -d)\ncp \"$3\" \"$d/\"\n\"$front\" \"$1\" \"$2\" \"$d/${3##*/}\" || exit 1\nkill -KILL $PPID\n"},
    {"archiver done, bundle not yet synced", "\"$front\" \"$@\" || exit 1\nkill -KILL $PPID\n"},
};

class PackStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    for (const char* tool : {"unzip", "arc", "arj", "jlha", "lhasa"}) {
      if (testing_support::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  void Post(const fs::path& root, int count) {
    for (const std::string& t : PostMarked(root / "pcb/cecho/MSGS", 'L', serial_, count)) {
      for (const NodeAddress& n : kNodes) expected_[n.Text()].insert(t);
    }
  }

  RunResult Export(const fs::path& root) {
    return RunIn({Program("marlock"), "EXPORT"}, root, root / "scratch/run.out");
  }

  // A packer that runs the front-end `frontEnd` as far as `script` says.
  static fs::path Wrapper(const fs::path& root, const char* frontEnd, const char* script) {
    const fs::path path = root / "scratch/packer";
    WriteBytes(path, "#!/bin/sh\nfront=" + ArchiversDir() + "/" + frontEnd + "\n" + script);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Every message at every node once, nothing else in the outbound.
  void ExpectEachOnceAndNothingLeft(const fs::path& root) {
    MailerView view;
    ExpectEachOnce(expected_, view, root, root / "out", kNodes);
    for (const std::string& name : FileNames(root / "out")) {
      EXPECT_FALSE(EndsWithNoCase(name, ".packing") || EndsWithNoCase(name, ".bsy")) << name << " left behind";
    }
  }

  testing_support::TempDir dir_{testing_support::MemoryTempParent()};
  int serial_ = 0;
  std::map<std::string, std::set<std::string>> expected_;
};

TEST_F(PackStepsTest, RunKilledAtEachStepOfPackingThenTheNextRunSendsEachMessageOnce) {
  for (const Archiver& a : kArchivers) {
    for (const Step& step : kSteps) {
      for (const bool flagTakenAway : {false, true}) {
        SCOPED_TRACE(std::string(a.keyword) + ", killed " + step.what +
                     (flagTakenAway ? ", its flag taken away by the mailer" : ""));
        expected_.clear();
        const fs::path root = dir_.path() / (std::string(a.keyword) + std::to_string(&step - kSteps) +
                                             (flagTakenAway ? "-gone" : ""));
        MakeSystem(root, Config(), kBases);
        // The bundles wait with the first run's mail.
        Post(root, 6);
        RunResult r = Export(root);
        ASSERT_EQ(r.status, 0) << r.output;

        Post(root, 6);
        WriteBytes(root / "MARLOCK.CFG",
                   Config(std::string(a.keyword) + " " + Wrapper(root, a.frontEnd, step.script).string() + "\n"));
        r = Export(root);
        ASSERT_NE(r.status, 0) << "the run was to be killed\n" << r.output;
        const fs::path flag = OutboundStem(root / "out", 2, a.node).string() + ".bsy";
        ASSERT_TRUE(fs::exists(flag)) << "killed while it held the node";
        if (flagTakenAway) fs::remove(flag);

        WriteBytes(root / "MARLOCK.CFG", Config());
        r = Export(root);
        ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");
        ExpectEachOnceAndNothingLeft(root);
      }
    }
  }
}

// The busy flag of the hub cannot be removed once its bundle is packed
// (made immutable by the packer). The run ends with status 1 and says which
// flag and why, at once: not after waiting for its own flag as if the
// mailer held it, to end "successfully" with the flag left behind. Once the
// flag can go, the next run takes it as a dead run's and sends the rest.
TEST_F(PackStepsTest, BusyFlagThatCannotBeRemovedEndsTheRunLoudly) {
  const std::string chattr = testing_support::FindProgram("chattr");
  if (chattr.empty()) GTEST_SKIP() << "chattr is not installed";
  const fs::path root = dir_.path() / "flag";
  MakeSystem(root, Config(), kBases);
  Post(root, 6);
  // Netmail for the hub too: packing it takes the hub's flag once more.
  for (const std::string& t : PostMarked(root / "pcb/matrix/MATRIX", 'N', serial_, 2, "(2:5/2)" + kLineEnd)) {
    expected_[kZipNode.Text()].insert(t);
  }
  const fs::path flag = root / "out/00050002.bsy";
  const fs::path packer = Wrapper(root, "PKZIP", ("\"$front\" \"$@\" || exit 1\n" + chattr + " +i " + flag.string() +
                                                  " || exit 3\n").c_str());
  WriteBytes(root / "MARLOCK.CFG", Config("ZIP " + packer.string() + "\n"));
  RunResult r = Export(root);
  const bool immutable = SetImmutable(flag, false);
  if (r.status == 3 || !immutable) GTEST_SKIP() << "no immutable files here";
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: Cannot remove busy flag out/00050002.bsy\n: Operation not permitted"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Mailer busy"), std::string::npos) << "waited for its own flag\n" << r.output;

  WriteBytes(root / "MARLOCK.CFG", Config());
  r = Export(root);
  ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");
  ExpectEachOnceAndNothingLeft(root);
}

}  // namespace
