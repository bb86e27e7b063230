// A small FidoNet network on loopback, run as sysops run it: three systems,
// 2:5/2 (A), 2:5/7 (B) and 2:5/9 (C), each a directory tree of its own with
// MARLOCK.CFG, PCBoard bases and a binkd. A and C are linked to B for the
// echo area C_ECHO, which B checks for duplicates. Messages are posted with
// pcbpost, leave with EXPORT, travel with binkd, arrive with IMPORT and TOSS,
// and are read back from the bases, packets and stored messages on disk.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using binkd_testing::BinkdConfig;
using binkd_testing::Child;
using binkd_testing::FindBinkd;
using binkd_testing::FindProgram;
using binkd_testing::FreePort;
using binkd_testing::Listening;
using binkd_testing::WaitFor;

const std::string kTagA = "Node A of the test network (2:5/2)";

struct System {
  std::string name;
  std::string address;   // 2:5/n
  std::uint16_t node = 0;
  fs::path root;
  int port = 0;          // where its binkd answers calls; 0 for a system that only calls
  std::unique_ptr<Child> binkd;

  fs::path Path(const std::string& relative) const { return root / relative; }
  std::string Log() const { return ReadBytes(root / "MARLOCK.LOG"); }
  std::string BinkdLog() const { return ReadBytes(root / "binkd.log"); }
};

// Bundle names the way a BinkleyTerm outbound holds them: eight hex digits,
// a weekday and a digit.
bool IsBundleName(const std::string& name) {
  static const std::regex bundle("[0-9a-f]{8}\\.(su|mo|tu|we|th|fr|sa)[0-9]", std::regex::icase);
  return std::regex_match(name, bundle);
}

std::map<std::string, std::string> Bundles(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const std::string& name : FileNames(dir)) {
    if (IsBundleName(name)) found[name] = ReadBytes(dir / name);
  }
  return found;
}

std::vector<std::string> FlowFiles(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : FileNames(dir)) {
    for (const char* ext : {".FLO", ".HLO", ".CLO", ".DLO"}) {
      if (EndsWithNoCase(name, ext)) found.push_back(name);
    }
  }
  return found;
}

// Netmail packets waiting for binkd: normal, crash and hold.
std::map<std::string, std::string> NetmailPackets(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const std::string& name : FileNames(dir)) {
    for (const char* ext : {".OUT", ".CUT", ".HUT"}) {
      if (EndsWithNoCase(name, ext)) found[name] = ReadBytes(dir / name);
    }
  }
  return found;
}

// The two-letter code of today's weekday, as bundle names carry it.
std::string TodaysWeekday() {
  static const char* const codes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return codes[local.tm_wday];
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binkd_ = FindBinkd();
    if (binkd_.empty()) GTEST_SKIP() << "binkd is not installed";
    PutArchiversOnPath();
    // A: 2:5/2, linked to B for C_ECHO.  B: 2:5/7, linked to A and C,
    // C_ECHO dupe-checked.
    // C: 2:5/9, linked to B.
    // A's sysop keeps D_ECHO for the nodes that ask for it by AreaFix; B's
    // links A, its uplink, to D_ECHO too, so that B takes it from A once
    // asked for.
    MakeSystem(a_, "A", 2, "AREA 1 C_ECHO pcb/cecho\nAREA 2 D_ECHO pcb/decho\n",
               "NODE 2:5/7 1\nPASSWORD PWAF\n", false);
    MakeSystem(b_, "B", 7, "AREA 1 C_ECHO pcb/cecho DUPE\nAREA 2 D_ECHO pcb/decho\n",
               "NODE 2:5/2 1,2\nNODE 2:5/9 1\n", true);
    MakeSystem(c_, "C", 9, "AREA 1 C_ECHO pcb/cecho\n", "NODE 2:5/7 1\n", true);
    if (HasFatalFailure()) return;
    WriteBinkdConfig(a_, "node 2:5/7@fidonet 127.0.0.1:" + std::to_string(b_.port) + " pwab\n");
    WriteBinkdConfig(b_, "node 2:5/2@fidonet - pwab\nnode 2:5/9@fidonet 127.0.0.1:" + std::to_string(c_.port) +
                             " pwbc\n");
    WriteBinkdConfig(c_, "node 2:5/7@fidonet - pwbc\n");
    for (System* s : {&b_, &c_}) {
      s->binkd = std::make_unique<Child>(std::vector<std::string>{binkd_, "-s", s->Path("binkd.cfg").string()},
                                         s->Path("binkd-server.out").string());
      ASSERT_TRUE(s->binkd->Started());
      const int port = s->port;
      ASSERT_TRUE(WaitFor([&] { return Listening(port); }, std::chrono::seconds(20)))
          << s->name << "'s binkd does not answer\n" << ReadBytes(s->Path("binkd-server.out")) << s->BinkdLog();
    }
  }

  void MakeSystem(System& s, const std::string& name, std::uint16_t node, const std::string& areas,
                  const std::string& nodes, bool answers) {
    s.name = name;
    s.node = node;
    s.address = "2:5/" + std::to_string(node);
    s.root = dir_.path() / name;
    s.port = answers ? FreePort() : 0;
    if (answers) {
      ASSERT_GT(s.port, 0);
    }
    for (const char* d : {"out", "in", "insecure", "work", "bad", "mail", "mailer", "pcb/cecho", "pcb/decho",
                          "pcb/matrix", "pcb/lost", "scratch"}) {
      fs::create_directories(s.root / d);
    }
    // The outbound and inbound are binkd's, named as the sysop names them in
    // both configurations.
    const std::string outbound = (s.root / "out").string(), inbound = (s.root / "in").string();
    ASSERT_LT(outbound.size(), 60u) << "temporary directory too deep for a configured path";
    WriteBytes(s.root / "MARLOCK.CFG",
               "; System " + name + " of the loopback network\n"
               "ORIGIN " + s.address + "\n"
               "SYSOP Sysop " + name + "\n" +
               (name == "A" ? "TAG " + kTagA + "\n" : "TAG Node " + name + " (" + s.address + ")\n") + areas +
               "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\n"
               "PACKET " + outbound + "\nFILE " + inbound + "\n"
               "WORK work\nBAD bad\nFRONTDOOR mailer\nPCBOARD pcb\n"
               "INTERFACE BINKLEY\nNET_TOSS PCBOARD\n" + nodes);
    WriteEmptyBase(s.root / "pcb/cecho/MSGS");
    WriteEmptyBase(s.root / "pcb/decho/MSGS");
    WriteEmptyBase(s.root / "pcb/matrix/MATRIX");
    WriteEmptyBase(s.root / "pcb/lost/LOST");
  }

  void WriteBinkdConfig(const System& s, const std::string& nodes) {
    std::string extra = nodes;
    if (s.port) extra = "iport " + std::to_string(s.port) + "\nbindaddr 127.0.0.1\n" + extra;
    WriteBytes(s.Path("binkd.cfg"), BinkdConfig(s.root, s.address, s.Path("out").string(), extra));
  }

  RunResult Marlock(const System& s, const std::string& command) {
    return RunIn({Program("marlock"), command}, s.root, s.Path("scratch/marlock.out"));
  }

  // A caller's message in a base of `s`, posted with pcbpost.
  void Post(const System& s, const std::string& base, const std::string& from, const std::string& to,
            const std::string& subject, const std::string& text) {
    WriteBytes(s.Path("scratch/post.txt"), text);
    const RunResult r = RunIn({Program("pcbpost"), base, from, to, subject}, s.root, s.Path("scratch/post.out"),
                            s.Path("scratch/post.txt").string());
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // Everything `from` has queued (bundles and netmail packets) arrives whole
  // in `to`'s inbound and leaves `from`'s outbound. `caller` makes the
  // call: `from` itself unless `to` is the one that calls.
  void Deliver(const System& from, const System& to, const System* caller = nullptr) {
    if (caller == nullptr) caller = &from;
    const auto queued = Bundles(from.Path("out"));
    const auto netmail = NetmailPackets(from.Path("out"));
    ASSERT_FALSE(queued.empty() && netmail.empty()) << from.name << " has nothing queued";
    auto logs = [&] {
      return from.name + "'s binkd:\n" + from.BinkdLog() + "\n" + to.name + "'s binkd:\n" + to.BinkdLog();
    };
    {
      const System& other = caller == &from ? to : from;
      Child poll({binkd_, "-p", "-P", other.address, caller->Path("binkd.cfg").string()},
                 caller->Path("scratch/binkd-poll.out").string());
      ASSERT_TRUE(poll.Started());
      ASSERT_TRUE(poll.Exited(std::chrono::seconds(90))) << logs();
    }
    // binkd's exit status says nothing about the session: what arrived does.
    // Bundles keep their names; binkd names a netmail packet anew (*.pkt).
    auto arrived = [&](const std::string& name, const std::string& bytes) {
      return WaitFor(
          [&] {
            for (const std::string& got : FileNames(to.Path("in"))) {
              const bool named = Upper(got) == Upper(name) || (!IsBundleName(name) && EndsWithNoCase(got, ".PKT"));
              if (named && ReadBytes(to.Path("in") / got) == bytes) return true;
            }
            return false;
          },
          std::chrono::seconds(20));
    };
    for (const auto* files : {&queued, &netmail}) {
      for (const auto& [name, bytes] : *files) {
        ASSERT_TRUE(arrived(name, bytes)) << name << " did not reach " << to.name << "\n" << logs();
      }
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          return Bundles(from.Path("out")).empty() && FlowFiles(from.Path("out")).empty() &&
                 NetmailPackets(from.Path("out")).empty();
        },
        std::chrono::seconds(20)))
        << from.name << "'s outbound still holds its mail\n" << logs();
  }

  void Import(const System& s, const std::string& command = "IMPORT") {
    const RunResult r = Marlock(s, command);
    ASSERT_EQ(r.status, 0) << s.name << " " << command << ":\n" << r.output << "\n" << s.Log();
    EXPECT_TRUE(Bundles(s.Path("in")).empty()) << s.name << " left bundles in its inbound\n" << r.output;
    EXPECT_TRUE(FileNames(s.Path("work")).empty()) << s.name << " left packets in WORK\n" << r.output;
    for (const std::string& name : FileNames(s.Path("in"))) {
      EXPECT_FALSE(EndsWithNoCase(name, ".PKT")) << s.name << " left " << name << " in its inbound\n" << r.output;
    }
  }

  // The packets inside a ZIP bundle, extracted with Debian's unzip.
  std::vector<std::string> PacketsIn(const System& s, const std::string& bundle) {
    const fs::path into = s.Path("scratch/unzipped");
    fs::remove_all(into);
    fs::create_directories(into);
    const RunResult r = RunIn({unzip_, "-q", "-o", "-j", (s.Path("out") / bundle).string(), "-d", into.string()},
                            s.root, s.Path("scratch/unzip.out"));
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> packets;
    for (const std::string& name : FileNames(into)) {
      EXPECT_TRUE(EndsWithNoCase(name, ".PKT")) << name << " in " << bundle;
      packets.push_back(ReadBytes(into / name));
    }
    return packets;
  }

  testing_support::TempDir dir_;
  std::string binkd_;
  std::string unzip_ = FindProgram("unzip");
  System a_, b_, c_;
};

// What a message posted at A reads like in another system's base: PCBoard
// lines, then the tear and origin lines A's EXPORT added; nothing of the
// kludges, SEEN-BY or PATH.
std::string ArrivedText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + kLineEnd;
  return text + "--- Marlock v1.3 " + kLineEnd + " * Origin: " + kTagA + kLineEnd;
}

std::string PostedText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

void ExpectSound(const Base& base, const std::string& what) {
  EXPECT_TRUE(base.present) << what;
  for (const std::string& fault : base.faults) ADD_FAILURE() << what << ": " << fault;
  EXPECT_EQ(base.active, base.high) << what;
}

TEST_F(NetworkTest, EchomailTravelsFromAThroughBToCAndARepeatIsCaughtAtB) {
  // (a) A posts, exports and calls B; B imports.
  const std::vector<std::string> first = {"Hello from A.", "This message travels to B."};
  ASSERT_NO_FATAL_FAILURE(Post(a_, "pcb/cecho/MSGS", "JOHN SMITH", "ALL", "Network test one", PostedText(first)));
  const BaseMessage posted = ReadBase(a_.Path("pcb/cecho/MSGS")).messages.at(0);
  {
    const RunResult r = Marlock(a_, "EXPORT");
    ASSERT_EQ(r.status, 0) << r.output << a_.Log();
  }
  const auto sentToB = Bundles(a_.Path("out"));
  ASSERT_EQ(sentToB.size(), 1u);
  EXPECT_EQ(sentToB.begin()->first.substr(0, 9), "0000fffb.") << "A's bundle for B: 5/2 minus 5/7";
  EXPECT_EQ(FlowFiles(a_.Path("out")), std::vector<std::string>{"00050007.FLO"});
  ASSERT_NO_FATAL_FAILURE(Deliver(a_, b_));
  ASSERT_NO_FATAL_FAILURE(Import(b_));
  {
    const Base base = ReadBase(b_.Path("pcb/cecho/MSGS"));
    ExpectSound(base, "B's C_ECHO");
    ASSERT_EQ(base.messages.size(), 1u);
    const BaseMessage& m = base.messages[0];
    EXPECT_EQ(m.number, 1u);
    EXPECT_EQ(m.status, ' ');
    EXPECT_EQ(m.from, "JOHN SMITH");
    EXPECT_EQ(m.to, "ALL");
    EXPECT_EQ(m.subject, "Network test one");
    EXPECT_EQ(m.date, posted.date);
    EXPECT_EQ(m.time, posted.time);
    EXPECT_EQ(m.echoFlag, 'E');
    EXPECT_EQ(m.text, ArrivedText(first));
  }

  // (d) The same bundle comes a second time, as after a session that broke
  // once the file was across: A's binkd sends it again and B's IMPORT knows
  // its packet, byte for byte, as one tossed before: nothing goes into
  // C_ECHO, nor into LOST.
  {
    const auto& [name, bytes] = *sentToB.begin();
    WriteBytes(a_.Path("out") / name, bytes);
    WriteBytes(a_.Path("out/00050007.FLO"), "^" + (a_.Path("out") / name).string() + "\r\n");
  }
  ASSERT_NO_FATAL_FAILURE(Deliver(a_, b_));
  ASSERT_NO_FATAL_FAILURE(Import(b_));
  {
    const Base base = ReadBase(b_.Path("pcb/cecho/MSGS"));
    ExpectSound(base, "B's C_ECHO");
    EXPECT_EQ(base.messages.size(), 1u) << "the repeat went into C_ECHO";
    const Base lost = ReadBase(b_.Path("pcb/lost/LOST"));
    ExpectSound(lost, "B's LOST");
    EXPECT_EQ(lost.messages.size(), 0u);
    EXPECT_NE(b_.Log().find(" was tossed before, deleted"), std::string::npos) << b_.Log();
  }

  // (b) A second message; this time B tosses and so passes it on to C.
  const std::vector<std::string> second = {"Second message, for the whole net.", "B passes it on to C."};
  ASSERT_NO_FATAL_FAILURE(Post(a_, "pcb/cecho/MSGS", "JOHN SMITH", "ALL", "Network test two", PostedText(second)));
  {
    const RunResult r = Marlock(a_, "EXPORT");
    ASSERT_EQ(r.status, 0) << r.output << a_.Log();
  }
  ASSERT_NO_FATAL_FAILURE(Deliver(a_, b_));
  ASSERT_NO_FATAL_FAILURE(Import(b_, "TOSS"));
  {
    const Base base = ReadBase(b_.Path("pcb/cecho/MSGS"));
    ExpectSound(base, "B's C_ECHO");
    ASSERT_EQ(base.messages.size(), 2u);
    EXPECT_EQ(base.messages[1].subject, "Network test two");
    EXPECT_EQ(base.messages[1].text, ArrivedText(second));
  }
  // Only C gets it: A is in its SEEN-BY, and what B imported is not
  // exported again.
  EXPECT_EQ(FlowFiles(b_.Path("out")), std::vector<std::string>{"00050009.FLO"});
  const auto sentToC = Bundles(b_.Path("out"));
  ASSERT_EQ(sentToC.size(), 1u);
  const std::string bundleForC = sentToC.begin()->first;
  EXPECT_EQ(bundleForC.substr(0, 9), "0000fffe.") << "B's bundle for C: 5/7 minus 5/9";
  EXPECT_EQ(ReadBytes(b_.Path("out/00050009.FLO")), "^" + (b_.Path("out") / bundleForC).string() + "\r\n");
  {
    const std::vector<std::string> packets = PacketsIn(b_, bundleForC);
    ASSERT_EQ(packets.size(), 1u);
    const ParsedPacket p = ParsePacket(packets[0]);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.type, 2);
    EXPECT_EQ((std::vector<int>{p.orig.zone, p.orig.net, p.orig.node, p.dest.zone, p.dest.net, p.dest.node}),
              (std::vector<int>{2, 5, 7, 2, 5, 9}));
    ASSERT_EQ(p.messages.size(), 1u);
    const Packed& m = p.messages[0];
    EXPECT_EQ((std::vector<int>{m.origNet, m.origNode, m.destNet, m.destNode}), (std::vector<int>{5, 7, 5, 9}));
    EXPECT_EQ(m.from, "John Smith");
    EXPECT_EQ(m.to, "All");
    EXPECT_EQ(m.subject, "Network test two");
    // The echo tag, A's MSGID kept, the text up to A's origin line, and the
    // trailer: SEEN-BY merged from A's (5/2 7) with C added, sorted, the net
    // written once; PATH A's with B appended.
    static const std::regex forwarded(
        "AREA:C_ECHO\r\x01MSGID: 2:5/2@fidonet\\.org [0-9a-f]{8}\r"
        "Second message, for the whole net\\.\r\nB passes it on to C\\.\r\n"
        "--- Marlock v1\\.3 \r\n \\* Origin: Node A of the test network \\(2:5/2\\)"
        "\r\nSEEN-BY: 5/2 7 9\r\n\x01PATH: 5/2 7\r\n\r\n");
    EXPECT_TRUE(std::regex_match(m.body, forwarded)) << testing::PrintToString(m.body);
  }
  ASSERT_NO_FATAL_FAILURE(Deliver(b_, c_));
  ASSERT_NO_FATAL_FAILURE(Import(c_));
  {
    const Base base = ReadBase(c_.Path("pcb/cecho/MSGS"));
    ExpectSound(base, "C's C_ECHO");
    ASSERT_EQ(base.messages.size(), 1u) << "C gets the tossed message only";
    const BaseMessage& m = base.messages[0];
    EXPECT_EQ(m.status, ' ');
    EXPECT_EQ(m.from, "JOHN SMITH");
    EXPECT_EQ(m.to, "ALL");
    EXPECT_EQ(m.subject, "Network test two");
    EXPECT_EQ(m.text, ArrivedText(second));
    EXPECT_EQ(ReadBase(c_.Path("pcb/lost/LOST")).messages.size(), 0u);
  }
  // B's next EXPORT finds nothing new to send.
  {
    const RunResult r = Marlock(b_, "EXPORT");
    ASSERT_EQ(r.status, 0) << r.output << b_.Log();
    EXPECT_TRUE(FlowFiles(b_.Path("out")).empty()) << r.output;
    EXPECT_TRUE(Bundles(b_.Path("out")).empty()) << r.output;
  }
}

TEST_F(NetworkTest, NetmailFromAToCIsRoutedByB) {
  // A's netmail packer, played here: one packet from 2:5/2 to its hub 2:5/7
  // holding a private netmail for 2:5/9, moved into the bundle B expects
  // from A and listed in A's flow file for B.
  Packed mail;
  mail.origNet = 5;
  mail.origNode = 2;
  mail.destNet = 5;
  mail.destNode = 9;
  mail.attribute = 0x0001;
  mail.date = "14 Mar 93  09:15:42";
  mail.from = "Alice Ay";
  mail.to = "Carol Cee";
  mail.subject = "Routed through B";
  const std::string kludges = "\x01INTL 2:5/9 2:5/2\r\x01MSGID: 2:5/2 1a2b3c4d\r";
  const std::string text = "Hello Carol,\r\nthis goes by way of 2:5/7.\r\n";
  mail.body = kludges + text;
  const fs::path packet = a_.Path("out/0d091542.PKT");
  WriteBytes(packet, Packet({2, 5, 2}, {2, 5, 7}, {mail}));
  // The bundle name tells B who sent it: A's net and node minus B's.
  const std::uint16_t netDifference = 5 - 5, nodeDifference = std::uint16_t(2 - 7);
  char name[16];
  std::snprintf(name, sizeof name, "%04x%04x.%s0", netDifference, nodeDifference, TodaysWeekday().c_str());
  const fs::path bundle = a_.Path("out") / name;
  {
    const RunResult r = RunIn({ArchiversDir() + "/PKZIP", "-M", bundle.string(), packet.string()}, a_.root,
                            a_.Path("scratch/pkzip.out"));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(fs::exists(packet)) << "PKZIP -M moves the packet";
  }
  WriteBytes(a_.Path("out/00050007.FLO"), "^" + bundle.string() + "\r\n");
  ASSERT_NO_FATAL_FAILURE(Deliver(a_, b_));
  ASSERT_NO_FATAL_FAILURE(Import(b_));

  // B routes it: the Via line after the text, in transit; binkd takes no
  // stored messages, so B's run leaves it in the netmail packet for 2:5/9
  // and the stored message is gone.
  EXPECT_EQ(FileNames(b_.Path("mail")), std::vector<std::string>{}) << b_.Log();
  const auto waiting = NetmailPackets(b_.Path("out"));
  ASSERT_EQ(waiting.size(), 1u) << b_.Log();
  EXPECT_EQ(waiting.begin()->first, "00050009.OUT");
  const ParsedPacket p = ParsePacket(waiting.begin()->second);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ((std::vector<int>{p.orig.zone, p.orig.net, p.orig.node, p.dest.zone, p.dest.net, p.dest.node}),
            (std::vector<int>{2, 5, 7, 2, 5, 9}))
      << "B makes the packet; the message keeps A as its origin";
  ASSERT_EQ(p.messages.size(), 1u);
  const Packed& m = p.messages[0];
  EXPECT_EQ(m.from, "Alice Ay");
  EXPECT_EQ(m.to, "Carol Cee");
  EXPECT_EQ(m.subject, "Routed through B");
  EXPECT_EQ(m.date, "14 Mar 93  09:15:42");
  EXPECT_EQ((std::vector<int>{m.origNet, m.origNode, m.destNet, m.destNode}), (std::vector<int>{5, 2, 5, 9}));
  EXPECT_EQ(m.cost, 1);
  EXPECT_EQ(m.attribute, 0x0001) << "private as sent; in transit is B's own business";
  // The control lines and the text as they came, then B's Via line.
  static const std::regex routed(
      "\x01INTL 2:5/9 2:5/2\r\x01MSGID: 2:5/2 1a2b3c4d\r"
      "Hello Carol,\r\nthis goes by way of 2:5/7\\.\r\n"
      "\x01Via 2:5/7 @20[0-9]{2}[01][0-9][0-3][0-9]\\.[0-2][0-9][0-5][0-9][0-6][0-9]\\.UTC marlock 1\\.3\r");
  EXPECT_TRUE(std::regex_match(m.body, routed)) << testing::PrintToString(m.body);
  EXPECT_NE(b_.Log().find("Routed   : "), std::string::npos) << b_.Log();
  EXPECT_NE(b_.Log().find(" from 2:5/2.0 to 2:5/9.0"), std::string::npos) << b_.Log();
  EXPECT_NE(b_.Log().find(" to 2:5/9 (00050009.OUT)"), std::string::npos) << b_.Log();
  EXPECT_EQ(ReadBase(b_.Path("pcb/matrix/MATRIX")).messages.size(), 0u) << "not for B";

  // B calls C; C's IMPORT takes the packet binkd left in its inbound.
  ASSERT_NO_FATAL_FAILURE(Deliver(b_, c_));
  ASSERT_NO_FATAL_FAILURE(Import(c_));
  const Base matrix = ReadBase(c_.Path("pcb/matrix/MATRIX"));
  ExpectSound(matrix, "C's MATRIX");
  ASSERT_EQ(matrix.messages.size(), 1u) << c_.Log();
  EXPECT_EQ(matrix.messages[0].from, "ALICE AY");
  EXPECT_EQ(matrix.messages[0].to, "CAROL CEE");
  EXPECT_EQ(matrix.messages[0].subject, "Routed through B");
  EXPECT_EQ(matrix.messages[0].text.rfind("FROM: (2:5/2.0)" + kLineEnd + "Hello Carol," + kLineEnd, 0), 0u)
      << testing::PrintToString(matrix.messages[0].text);
}

// A leaf knows only its hub: with "ROUTE 2:5/7 *" A's netmail for C goes
// to B, which passes it on to C, its own node. The packet binkd hands B a
// second time (a session broken after the transfer) delivers nothing twice.
TEST_F(NetworkTest, NetmailFromALeafReachesAnotherLeafByItsRouteOnce) {
  WriteBytes(a_.Path("MARLOCK.CFG"), ReadBytes(a_.Path("MARLOCK.CFG")) + "ROUTE 2:5/7 *\n");
  ASSERT_NO_FATAL_FAILURE(Post(a_, "pcb/matrix/MATRIX", "JOHN SMITH", "CAROL CEE", "Leaf to leaf",
                               "(2:5/9)\nHello Carol, by way of the hub.\n"));
  {
    const RunResult r = Marlock(a_, "EXPORT");
    ASSERT_EQ(r.status, 0) << r.output << a_.Log();
  }
  EXPECT_EQ(FileNames(a_.Path("mail")), std::vector<std::string>{}) << a_.Log();
  const auto fromA = NetmailPackets(a_.Path("out"));
  ASSERT_EQ(fromA.size(), 1u) << a_.Log();
  EXPECT_EQ(fromA.begin()->first, "00050007.OUT") << "for the hub, not for 2:5/9";
  const ParsedPacket packed = ParsePacket(fromA.begin()->second);
  ASSERT_TRUE(packed.ok);
  ASSERT_EQ(packed.messages.size(), 1u);
  EXPECT_EQ((std::vector<int>{packed.messages[0].destNet, packed.messages[0].destNode}), (std::vector<int>{5, 9}));
  EXPECT_NE(packed.messages[0].body.find("\x01Via 2:5/2 @"), std::string::npos)
      << testing::PrintToString(packed.messages[0].body);

  ASSERT_NO_FATAL_FAILURE(Deliver(a_, b_));
  std::vector<std::pair<std::string, std::string>> arrived;
  for (const std::string& name : FileNames(b_.Path("in"))) arrived.emplace_back(name, ReadBytes(b_.Path("in") / name));
  ASSERT_NO_FATAL_FAILURE(Import(b_));
  // binkd hands the same packet over again.
  for (const auto& [name, bytes] : arrived) WriteBytes(b_.Path("in") / ("again" + name.substr(5)), bytes);
  ASSERT_NO_FATAL_FAILURE(Import(b_));
  const auto toC = NetmailPackets(b_.Path("out"));
  ASSERT_EQ(toC.size(), 1u) << b_.Log();
  EXPECT_EQ(toC.begin()->first, "00050009.OUT");
  const ParsedPacket passed = ParsePacket(toC.begin()->second);
  ASSERT_TRUE(passed.ok);
  ASSERT_EQ(passed.messages.size(), 1u) << "passed on once\n" << b_.Log();
  const Base lostAtB = ReadBase(b_.Path("pcb/lost/LOST"));
  EXPECT_EQ(lostAtB.messages.size(), 0u) << b_.Log();
  EXPECT_NE(b_.Log().find(" was tossed before, deleted"), std::string::npos) << b_.Log();

  ASSERT_NO_FATAL_FAILURE(Deliver(b_, c_));
  ASSERT_NO_FATAL_FAILURE(Import(c_));
  const Base matrix = ReadBase(c_.Path("pcb/matrix/MATRIX"));
  ExpectSound(matrix, "C's MATRIX");
  ASSERT_EQ(matrix.messages.size(), 1u) << c_.Log();
  EXPECT_EQ(matrix.messages[0].to, "CAROL CEE");
  EXPECT_EQ(matrix.messages[0].subject, "Leaf to leaf");
  EXPECT_EQ(matrix.messages[0].text.rfind("FROM: (2:5/2.0)" + kLineEnd, 0), 0u)
      << testing::PrintToString(matrix.messages[0].text);
  EXPECT_NE(matrix.messages[0].text.find("Hello Carol, by way of the hub."), std::string::npos);
}

// AreaFix across the network: B's sysop asks A for D_ECHO in a netmail to
// AREAFIX; the request and A's report travel as netmail packets through
// binkd, A's configuration gains the link, and A's next EXPORT sends B the
// area.
TEST_F(NetworkTest, AreaFixRequestFromBLinksAnAreaAtA) {
  const std::string configBefore = ReadBytes(a_.Path("MARLOCK.CFG"));
  ASSERT_NO_FATAL_FAILURE(Post(b_, "pcb/matrix/MATRIX", "SYSOP B", "AREAFIX", "PWAF", "(2:5/2)\n+D_ECHO\n"));
  {
    const RunResult r = Marlock(b_, "EXPORT");
    ASSERT_EQ(r.status, 0) << r.output << b_.Log();
  }
  EXPECT_EQ(FileNames(b_.Path("mail")), std::vector<std::string>{}) << "the request went into a packet\n" << b_.Log();
  ASSERT_EQ(NetmailPackets(b_.Path("out")).size(), 1u) << b_.Log();
  EXPECT_EQ(NetmailPackets(b_.Path("out")).begin()->first, "00050002.OUT");

  // A calls B and picks the request up; A's IMPORT answers it.
  ASSERT_NO_FATAL_FAILURE(Deliver(b_, a_, &a_));
  ASSERT_NO_FATAL_FAILURE(Import(a_));
  EXPECT_NE(a_.Log().find("AreaFix  : 2:5/7.0"), std::string::npos) << a_.Log();
  // Only the NODE line changed: the area list gained D_ECHO.
  std::string expected = configBefore;
  const std::size_t at = expected.find("NODE 2:5/7 1\n");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, std::string("NODE 2:5/7 1").size(), "NODE     2:5/7  1-2");
  EXPECT_EQ(ReadBytes(a_.Path("MARLOCK.CFG")), expected);
  const Base matrixAtA = ReadBase(a_.Path("pcb/matrix/MATRIX"));
  ASSERT_EQ(matrixAtA.messages.size(), 2u) << "the request and A's copy of the report";
  EXPECT_EQ(matrixAtA.messages[0].to, "AREAFIX");
  EXPECT_EQ(matrixAtA.messages[1].subject, "Re: Node change request");

  // The report goes back the same way: A calls B again.
  ASSERT_EQ(NetmailPackets(a_.Path("out")).size(), 1u) << a_.Log();
  EXPECT_EQ(NetmailPackets(a_.Path("out")).begin()->first, "00050007.OUT");
  EXPECT_EQ(FileNames(a_.Path("mail")), std::vector<std::string>{}) << a_.Log();
  ASSERT_NO_FATAL_FAILURE(Deliver(a_, b_));
  ASSERT_NO_FATAL_FAILURE(Import(b_));
  const Base matrixAtB = ReadBase(b_.Path("pcb/matrix/MATRIX"));
  ExpectSound(matrixAtB, "B's MATRIX");
  ASSERT_EQ(matrixAtB.messages.size(), 2u) << "the request B wrote, and A's report\n" << b_.Log();
  const BaseMessage& report = matrixAtB.messages[1];
  EXPECT_EQ(report.from, "MARLOCK(AREAFIX)");
  EXPECT_EQ(report.to, "SYSOP B");
  EXPECT_EQ(report.subject, "Re: Node change request");
  EXPECT_EQ(report.text.rfind("FROM: (2:5/2.0)" + kLineEnd, 0), 0u) << testing::PrintToString(report.text);
  EXPECT_NE(report.text.find("Added   D_ECHO"), std::string::npos) << testing::PrintToString(report.text);

  // A's next EXPORT reads the new link and sends B what D_ECHO gets.
  const std::vector<std::string> lines = {"First message B gets in D_ECHO."};
  ASSERT_NO_FATAL_FAILURE(Post(a_, "pcb/decho/MSGS", "JOHN SMITH", "ALL", "Now linked", PostedText(lines)));
  {
    const RunResult r = Marlock(a_, "EXPORT");
    ASSERT_EQ(r.status, 0) << r.output << a_.Log();
  }
  ASSERT_NO_FATAL_FAILURE(Deliver(a_, b_));
  ASSERT_NO_FATAL_FAILURE(Import(b_));
  const Base decho = ReadBase(b_.Path("pcb/decho/MSGS"));
  ExpectSound(decho, "B's D_ECHO");
  ASSERT_EQ(decho.messages.size(), 1u) << b_.Log();
  EXPECT_EQ(decho.messages[0].subject, "Now linked");
  EXPECT_EQ(decho.messages[0].text, ArrivedText(lines));
}

}  // namespace
