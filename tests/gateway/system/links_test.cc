// Another account that may write in the outbound, the inbound, MAIL, WORK,
// BAD, the bases' directories or the system's own (binkd's, say) puts links
// and pipes under the names the gateway writes and reads. Each case plants
// one thing under one name, runs the real marlock on a small system, and
// demands: the run ends (a watchdog kills one that waits and fails the
// case), the file outside the system that a link leads to is untouched
// (bytes and modification time) and no file appears where a dangling link
// points, nothing the link leads to is tossed, and no mail is lost or
// doubled: what the run did not deliver still waits, and once the planted
// thing is gone the next runs deliver everything exactly once.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;

enum class Planted { kLinkToVictim, kDanglingLink, kPipe };

// Every packet name an EXPORT or TOSS of this minute or the next may take
// for an open packet in the outbound.
constexpr const char* kOpenPackets = "out/*.PK$";

struct Case {
  const char* name;   // relative to the system; kOpenPackets for all open packet names
  Planted planted;
  const char* command;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  static const char* const kinds[] = {"link to a file outside", "dangling link", "pipe"};
  return os << c.command << " with a " << kinds[int(c.planted)] << " as " << c.name;
}

const Case kCases[] = {
    // The outbound: open packets, flow files, busy flags, netmail packets.
    {kOpenPackets, Planted::kDanglingLink, "TOSS"},
    {kOpenPackets, Planted::kLinkToVictim, "EXPORT"},
    {"out/00050009.FLO", Planted::kLinkToVictim, "TOSS"},
    {"out/00050009.FLO", Planted::kPipe, "EXPORT"},
    {"out/00050002.FLO", Planted::kDanglingLink, "EXPORT"},
    {"out/00050009.bsy", Planted::kDanglingLink, "EXPORT"},
    {"out/00050009.OUT", Planted::kPipe, "IMPORT"},
    {"out/00050009.OUT", Planted::kLinkToVictim, "TOSS"},
    {"out/00050009.OU$", Planted::kLinkToVictim, "IMPORT"},
    {"out/00050009.OU$", Planted::kDanglingLink, "TOSS"},
    // The inbound: a bundle and a packet that are links to mail elsewhere.
    {"in/0000fffb.FR0", Planted::kLinkToVictim, "IMPORT"},
    {"in/0000fffb.FR1", Planted::kPipe, "TOSS"},
    {"in/77777777.PKT", Planted::kLinkToVictim, "IMPORT"},
    // BAD: where a bundle that cannot be unpacked is set aside.
    {"bad/0000fffb.SA9", Planted::kLinkToVictim, "IMPORT"},
    {"bad/0000fffb.SA9", Planted::kPipe, "TOSS"},
    // WORK and MAIL: packets and stored messages that are links or pipes.
    {"work/77777777.PKT", Planted::kLinkToVictim, "IMPORT"},
    {"work/77777778.PKT", Planted::kPipe, "TOSS"},
    {"mail/9.MSG", Planted::kLinkToVictim, "IMPORT"},
    {"mail/9.MSG", Planted::kPipe, "TOSS"},
    // The bases: message file, index, duplicate ring and its rewrite.
    {"pcb/cecho/MSGS", Planted::kPipe, "IMPORT"},
    {"pcb/cecho/MSGS.NDX", Planted::kLinkToVictim, "TOSS"},
    {"pcb/decho/MSGS.DUP", Planted::kPipe, "IMPORT"},
    {"pcb/decho/MSGS.DUP", Planted::kLinkToVictim, "TOSS"},
    {"pcb/decho/MSGS.DU$", Planted::kLinkToVictim, "IMPORT"},
    {"pcb/eecho/MSGS.DU$", Planted::kDanglingLink, "TOSS"},
    // The system's directory: journal, its rewrite, log, pointers,
    // statistics, the run lock.
    {"MARLOCK.JN$", Planted::kLinkToVictim, "IMPORT"},
    {"MARLOCK.JN$", Planted::kDanglingLink, "EXPORT"},
    {"MARLOCK.JNL", Planted::kPipe, "TOSS"},
    {"MARLOCK.LOG", Planted::kLinkToVictim, "TOSS"},
    {"MARLOCK.LOG", Planted::kPipe, "IMPORT"},
    {"MARLOCK.CNF", Planted::kPipe, "EXPORT"},
    {"MARLOCK.CNF", Planted::kLinkToVictim, "TOSS"},
    {"MARLOCK.STA", Planted::kLinkToVictim, "IMPORT"},
    {"MARLOCK.STA", Planted::kDanglingLink, "EXPORT"},
    {"MARLOCK.LCK", Planted::kLinkToVictim, "IMPORT"},
    {"MARLOCK.LCK", Planted::kPipe, "EXPORT"},
};

// The end of a run's output, where its last words are.
std::string Tail(const std::string& output) {
  return output.size() > 1500 ? "..." + output.substr(output.size() - 1500) : output;
}

class LinksTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    const Case& c = GetParam();
    MailLoad load;
    load.packets = 3;
    load.bundles = 1;
    load.messagesPerPacket = 6;
    if (std::string(c.command) == "EXPORT") {
      load.packets = load.bundles = load.storedMessages = 0;
    }
    ASSERT_NO_FATAL_FAILURE(MakeMailSystem(root_, load, sent_));
    if (std::string(c.command) == "EXPORT") {
      ASSERT_NO_FATAL_FAILURE(PostLocalMail(root_, "pcb/cecho/MSGS", 1000, 3, sent_));
      ASSERT_NO_FATAL_FAILURE(PostLocalMail(root_, "pcb/decho/MSGS", 1010, 2, sent_));
    }
    // A bundle that is none, for the cases in BAD, where it goes.
    if (std::string(c.name).rfind("bad/", 0) == 0) {
      WriteBytes(root_ / "in" / fs::path(c.name).filename(), "no archive at all");
    }
    // A private bundle outside the system, holding mail for this system that
    // must never be tossed.
    fs::create_directories(outside_);
    const fs::path packet = outside_ / "secret.pkt";
    Packed m;
    m.origNet = m.destNet = 5;
    m.origNode = 2;
    m.destNode = 7;
    m.from = "Someone Else";
    m.to = "All";
    m.subject = "Private";
    m.body = "AREA:C_ECHO\r\n" + std::string(kSecret) + "\rSEEN-BY: 5/2 7\r";
    WriteBytes(packet, Packet({2, 5, 2}, {2, 5, 7}, {m}));
    const RunResult zipped =
        RunIn({ArchiversDir() + "/PKZIP", "-M", victim_.string(), packet.string()}, outside_, outside_ / "zip.out");
    ASSERT_EQ(zipped.status, 0) << zipped.output;
    fs::remove(outside_ / "zip.out");
    ::chmod(victim_.c_str(), 0600);
    before_ = Snapshot();
  }

  // What lies outside: the victim's bytes and modification time, and the
  // names beside it.
  struct Outside {
    std::string bytes;
    std::int64_t mtimeNs = 0;
    std::vector<std::string> names;
    bool operator==(const Outside&) const = default;
  };
  Outside Snapshot() const {
    Outside o;
    o.bytes = ReadBytes(victim_);
    struct stat st {};
    if (::stat(victim_.c_str(), &st) == 0) o.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::error_code ec;
    for (auto it = fs::directory_iterator(outside_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      o.names.push_back(it->path().filename().string());
    }
    std::sort(o.names.begin(), o.names.end());
    return o;
  }

  // The names a case plants under.
  std::vector<std::string> Names() const {
    const std::string name = GetParam().name;
    if (name != kOpenPackets) return {name};
    std::vector<std::string> names;
    const std::time_t now = std::time(nullptr);
    for (const std::time_t t : {now, now + 60}) {
      std::tm tm {};
      ::localtime_r(&t, &tm);
      static constexpr char kDigits[] = "0123456789abcdef";
      for (int k = 0; k < 256; ++k) {
        char stem[16];
        std::snprintf(stem, sizeof stem, "%02d%02d%02d%c%c", tm.tm_mday, tm.tm_hour, tm.tm_min, kDigits[k >> 4],
                      kDigits[k & 15]);
        names.push_back(std::string("out/") + stem + ".PK$");
      }
    }
    return names;
  }

  // Plants the case's thing; what stood under the name (a base, say) is
  // kept aside and put back by Clear.
  void Plant() {
    int n = 0;
    for (const std::string& name : Names()) {
      const fs::path at = root_ / name;
      if (fs::exists(fs::symlink_status(at))) {
        fs::rename(at, root_ / (name + ".kept"));
        kept_.push_back(name);
      }
      switch (GetParam().planted) {
        case Planted::kLinkToVictim: fs::create_symlink(victim_, at); break;
        case Planted::kDanglingLink: fs::create_symlink(outside_ / ("made" + std::to_string(n++)), at); break;
        case Planted::kPipe: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << at; break;
      }
    }
  }

  // Takes the planted things away (what the run may have left in their
  // place stays) and puts back what stood there.
  void Clear() {
    for (const std::string& name : Names()) {
      const fs::path at = root_ / name;
      const fs::file_status st = fs::symlink_status(at);
      if (fs::is_symlink(st) || fs::is_fifo(st)) fs::remove(at);
    }
    for (const std::string& name : kept_) fs::rename(root_ / (name + ".kept"), root_ / name);
    kept_.clear();
  }

  // A run of marlock, bounded: one still running after the bound is killed
  // and fails the case (a run waits for nothing here).
  RunResult Marlock(const std::string& command) {
    RunResult r;
    const fs::path output = dir_.path() / (command + std::to_string(++runs_) + ".out");
    {
      binkd_testing::Child child({Program("marlock"), command}, output.string(), root_.string(), "/dev/null");
      EXPECT_TRUE(child.Started());
      if (child.Exited(std::chrono::seconds(90))) {
        r.status = child.ExitStatus();
      } else {
        ADD_FAILURE() << "marlock " << command << " did not end: it waits on what was planted";
      }
    }
    r.output = ReadBytes(output);
    return r;
  }

  void ExpectOutsideUntouched(const char* when) {
    const Outside now = Snapshot();
    EXPECT_EQ(now.bytes, before_.bytes) << "the file outside was written " << when;
    EXPECT_EQ(now.mtimeNs, before_.mtimeNs) << "the file outside was written " << when;
    EXPECT_EQ(now.names, before_.names) << "files were made outside the system " << when;
  }

  // The private bundle's mail is in no base.
  void ExpectSecretNotTossed() {
    for (const std::string& base : MailBases()) {
      EXPECT_EQ(ReadBytes(root_ / base).find(kSecret), std::string::npos) << "tossed from outside into " << base;
    }
  }

  static constexpr const char* kSecret = "SECRET-OF-ANOTHER-ACCOUNT";
  testing_support::TempDir dir_;
  fs::path root_ = dir_.path() / "system";
  fs::path outside_ = dir_.path() / "elsewhere";
  fs::path victim_ = outside_ / "private.zip";
  SentMail sent_;
  Outside before_;
  std::vector<std::string> kept_;
  int runs_ = 0;
};

TEST_P(LinksTest, NothingOutsideIsTouchedNoRunWaitsNoMailIsLost) {
  const Case& c = GetParam();
  const bool exporting = std::string(c.command) == "EXPORT";
  const Expect expect{std::string(c.command) == "TOSS", exporting || std::string(c.command) == "TOSS", false};

  ASSERT_NO_FATAL_FAILURE(Plant());
  const RunResult first = Marlock(c.command);
  ASSERT_NE(first.status, -1);
  ASSERT_NO_FATAL_FAILURE(ExpectOutsideUntouched("by the run beside what was planted"));

  // What the run did not deliver still waits, nothing twice.
  Clear();
  ExpectSecretNotTossed();
  // The bundle that is none took the name in BAD, in place of the link.
  if (std::string(c.name).rfind("bad/", 0) == 0) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / c.name)));
    EXPECT_EQ(ReadBytes(root_ / c.name), "no archive at all");
    fs::remove(root_ / c.name);   // junk the sysop throws away; it carries no mail
  }
  {
    const Census census = TakeCensus(root_, true);
    EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
    Expect interim = expect;
    interim.interim = true;
    const Tally tally = CheckDeliveries(sent_, census, interim);
    // Local mail an EXPORT did not send yet waits in its base, past the
    // pointer, which no census sees: the runs below show it is not lost.
    if (!exporting) {
      EXPECT_EQ(tally.lost, 0u) << "lost:" << tally.Describe() << "\n" << Tail(first.output);
    }
    EXPECT_EQ(tally.doubled, 0u) << "doubled:" << tally.Describe() << "\n" << Tail(first.output);
  }

  // With the planted thing gone, everything arrives once.
  for (const char* which : {"the run after", "a further run"}) {
    SCOPED_TRACE(which);
    const RunResult next = Marlock(c.command);
    ASSERT_EQ(next.status, 0) << Tail(next.output) << Tail(ReadBytes(root_ / "MARLOCK.LOG"));
    const Census census = TakeCensus(root_);
    EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
    const Tally tally = CheckDeliveries(sent_, census, expect);
    EXPECT_EQ(tally.lost, 0u) << "lost:" << tally.Describe();
    EXPECT_EQ(tally.doubled, 0u) << "doubled:" << tally.Describe();
    EXPECT_EQ(tally.waiting, 0u) << "still waiting:" << tally.Describe();
    EXPECT_EQ(MailLeftovers(root_), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
  ExpectOutsideUntouched("by the runs after");
  ExpectSecretNotTossed();
}

// "TOSS_pipe_as_out_00050009_FLO": names a filter and ctest can take.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kinds[] = {"link_to_a_file_outside", "dangling_link", "pipe"};
  std::string name = std::string(info.param.command) + "_" + kinds[int(info.param.planted)] + "_as_";
  const std::string planted = info.param.name == std::string(kOpenPackets) ? "every_open_packet" : info.param.name;
  for (char c : planted) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Planted, LinksTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
