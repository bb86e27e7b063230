// A run killed at any instant loses no message. A system with packets in
// WORK, a bundle in the inbound and stored netmail in MAIL runs IMPORT or
// TOSS; the run is killed with SIGKILL after a random delay and then run
// again until it finishes. Every message that was waiting must then be in a
// base (its area, LOST or MATRIX) or, routed netmail, in a stored message in
// MAIL or in the netmail packet that binkd sends; after TOSS, every echomail
// must also be on its way to the downlink.
// A message may arrive twice after a crash, never not at all.
//
// The delays are seeded (MARLOCK_CRASH_SEED, default below) and printed;
// they spread from 0 to a little over the duration of one full run, measured
// first. MARLOCK_CRASH_ROUNDS sets the number of rounds; with
// MARLOCK_CRASH_KEEP naming a directory, the system of a failing round is
// kept there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using binkd_testing::Child;
using binkd_testing::Clock;
using binkd_testing::FindProgram;

constexpr unsigned kDefaultSeed = 19921203;
constexpr int kDefaultRounds = 24;
constexpr int kPackets = 8;             // the last two travel in a bundle
constexpr int kMessagesPerPacket = 24;
constexpr int kStoredMessages = 2;
const char* const kBases[] = {"pcb/cecho/MSGS", "pcb/decho/MSGS", "pcb/eecho/MSGS", "pcb/matrix/MATRIX",
                              "pcb/lost/LOST"};

std::string Token(int n) {
  char t[16];
  std::snprintf(t, sizeof t, "T%04d", n);
  return t;
}

// What was waiting, by token: where it came from and where it belongs.
struct Sent {
  std::string source;   // packet or stored message
  std::string kind;     // C_ECHO, D_ECHO, E_ECHO, X_ECHO (unknown area), MATRIX, AKA, ROUTED, STORED
  bool Echomail() const { return kind.size() == 6 && kind.compare(1, 5, "_ECHO") == 0; }
  bool Forwarded() const { return Echomail() && kind != "X_ECHO"; }
};

// A text of a few lines to a few records, with the token at its head and an
// end mark that only a complete text has.
std::string TextFor(int n) {
  const std::string token = Token(n);
  std::string text = "<" + token + "> is message " + std::to_string(n) + " of the crash test.\r";
  for (int line = 0; line < 2 + (n * 7) % 23; ++line) {
    text += "Line " + std::to_string(line) + " of " + token + ", filling a record or two of the base.\r";
  }
  return text + "<END " + token + ">\r";
}

// The tokens of every complete text in `text`.
void CollectTokens(const std::string& text, std::multiset<std::string>& into) {
  static const std::regex token("<(T[0-9]{4})>");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
    const std::string t = (*it)[1];
    if (text.find("<END " + t + ">") != std::string::npos) into.insert(t);
  }
}

// Where the messages are after a run.
struct Findings {
  std::multiset<std::string> inBases, inMail, toDownlink;
  std::vector<std::string> faults;
  // How often `token` is where it belongs: routed netmail in MAIL or
  // already in the netmail packet for binkd, everything else in a base.
  std::size_t Count(const std::string& token, const Sent& sent) const {
    return sent.kind == "ROUTED" ? inMail.count(token) : inBases.count(token);
  }
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    fs::create_directories(outputs_);
    ASSERT_NO_FATAL_FAILURE(MakeTemplate(dir_.path() / "template"));
  }

  // The system 2:5/7 (AKA 2:6/1) with its hub 2:5/2 and a downlink 2:5/9 on
  // all three areas, D_ECHO dupe-checked.
  void MakeTemplate(const fs::path& root) {
    for (const char* d : {"out", "in", "work", "bad", "mail", "mailer", "pcb/cecho", "pcb/decho", "pcb/eecho",
                          "pcb/matrix", "pcb/lost", "scratch"}) {
      fs::create_directories(root / d);
    }
    WriteBytes(root / "MARLOCK.CFG",
               "ORIGIN 2:5/7\nAKA 1 2:6/1\nSYSOP Sysop B\nTAG Crash test system (2:5/7)\n"
               "AREA 1 C_ECHO pcb/cecho\nAREA 2 D_ECHO pcb/decho DUPE\nAREA 3 E_ECHO pcb/eecho\n"
               "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET out\nFILE in\nWORK work\nBAD bad\n"
               "FRONTDOOR mailer\nINTERFACE BINKLEY\nNET_TOSS PCBOARD\n"
               "NODE 2:5/2 1,2,3\nNODE 2:5/9 1,2,3\n");
    for (const char* base : kBases) WriteEmptyBase(root / base);

    static const char* const kinds[] = {"C_ECHO", "D_ECHO", "MATRIX", "E_ECHO", "X_ECHO",
                                        "C_ECHO", "AKA",    "D_ECHO", "ROUTED", "E_ECHO"};
    int n = 0;
    for (int p = 0; p < kPackets; ++p) {
      std::vector<Packed> messages;
      char name[16];
      std::snprintf(name, sizeof name, "03%02d28%02x.PKT", p, p);
      for (int i = 0; i < kMessagesPerPacket; ++i, ++n) {
        const Sent sent{name, kinds[(n * 3 + p) % 10]};
        Packed m;
        m.origNet = 5;
        m.origNode = 2;
        m.destNet = 5;
        m.destNode = 7;
        char date[32];
        std::snprintf(date, sizeof date, "%02d Dec 92  %02d:%02d:%02d", 1 + n % 28, n % 24, n % 60, (n * 7) % 60);
        m.date = date;
        m.from = "Hub Sender";
        m.to = "All";
        m.subject = "Message " + Token(n);
        const std::string msgid = "\x01MSGID: 2:5/2@fidonet.org " + Token(n) + "\r";
        if (sent.kind == "MATRIX") {
          m.to = "Sysop B";
          m.body = msgid + TextFor(n);
        } else if (sent.kind == "AKA") {
          m.to = "Sysop B";
          m.destNet = 6;
          m.destNode = 1;
          m.body = "\x01INTL 2:6/1 2:5/2\r" + msgid + TextFor(n);
        } else if (sent.kind == "ROUTED") {
          m.to = "Downlink User";
          m.destNode = 9;
          m.body = msgid + TextFor(n);
        } else {
          // Echomail as it travels: tear and origin line, SEEN-BY, PATH.
          m.body = "AREA:" + sent.kind + "\r\n" + msgid + TextFor(n) +
                   "--- hub tosser\r * Origin: The hub (2:5/2)\rSEEN-BY: 5/2 7\r\x01PATH: 5/2\r";
        }
        messages.push_back(m);
        sent_[Token(n)] = sent;
      }
      const fs::path where = root / (p < kPackets - 2 ? "work" : "scratch") / name;
      WriteBytes(where, Packet({2, 5, 2}, {2, 5, 7}, messages));
    }
    // The last two packets arrive in one ZIP bundle from 2:5/2: its name is
    // 5/2 minus 5/7.
    for (int p = kPackets - 2; p < kPackets; ++p) {
      char name[16];
      std::snprintf(name, sizeof name, "03%02d28%02x.PKT", p, p);
      const RunResult r = RunIn({ArchiversDir() + "/PKZIP", "-M", (root / "in/0000fffb.MO0").string(),
                                 (root / "scratch" / name).string()},
                                root, outputs_ / "pkzip.out");
      ASSERT_EQ(r.status, 0) << r.output;
    }
    // Stored netmail for this system in MAIL, imported into MATRIX and then
    // deleted (NET_TOSS PCBOARD).
    for (int s = 1; s <= kStoredMessages; ++s, ++n) {
      std::string msg(190, '\0');
      auto put = [&](std::size_t at, const std::string& field) { msg.replace(at, field.size(), field); };
      put(0, "Hub Sender");
      put(36, "Sysop B");
      put(72, "Stored " + Token(n));
      put(144, "02 Dec 92  10:00:00");
      const std::pair<std::size_t, std::uint16_t> words[] = {
          {166, 7}, {168, 2}, {170, 1}, {172, 5}, {174, 5}, {176, 2}, {178, 2}, {186, 0x0101}};
      for (const auto& [at, value] : words) put(at, Le16(value));
      msg += TextFor(n) + std::string(1, '\0');
      const std::string name = std::to_string(s) + ".MSG";
      WriteBytes(root / "mail" / name, msg);
      sent_[Token(n)] = {name, "STORED"};
    }
  }

  fs::path Copy(const std::string& name) {
    const fs::path to = dir_.path() / name;
    fs::copy(dir_.path() / "template", to, fs::copy_options::recursive);
    return to;
  }

  // What the mailer will send 2:5/9: the bundles its flow file names.
  void CollectDownlinkMail(const fs::path& root, Findings& f) {
    const fs::path flow = root / "out/00050009.FLO";
    std::string lines = ReadBytes(flow);
    std::size_t at = 0;
    int k = 0;
    while ((at = lines.find('^', at)) != std::string::npos) {
      const std::size_t end = lines.find_first_of("\r\n", at);
      const std::string bundle = lines.substr(at + 1, end - at - 1);
      at = end;
      const fs::path into = root / "scratch" / ("downlink" + std::to_string(k++));
      fs::create_directories(into);
      const RunResult r = RunIn({unzip_, "-q", "-o", "-j", bundle, "-d", into.string()}, root, outputs_ / "unzip.out");
      if (r.status != 0) f.faults.push_back("flow file names " + bundle + ", which unzip cannot read: " + r.output);
      for (const std::string& name : FileNames(into)) {
        const ParsedPacket p = ParsePacket(ReadBytes(into / name));
        if (!p.ok) f.faults.push_back(bundle + ": packet " + name + " is not whole");
        for (const Packed& m : p.messages) CollectTokens(m.body, f.toDownlink);
      }
    }
  }

  Findings Find(const fs::path& root) {
    Findings f;
    for (const char* path : kBases) {
      const Base base = ReadBase(root / path);
      f.faults.insert(f.faults.end(), base.faults.begin(), base.faults.end());
      if (base.active > base.high) {
        f.faults.push_back(std::string(path) + ": activeMessages " + std::to_string(base.active) +
                           " above highMessage " + std::to_string(base.high));
      }
      for (const BaseMessage& m : base.messages) CollectTokens(m.text, f.inBases);
    }
    for (const std::string& name : FileNames(root / "mail")) {
      StoredMessage m;
      if (EndsWithNoCase(name, ".MSG") && ReadStoredMessage(ReadBytes(root / "mail" / name), m)) {
        CollectTokens(m.text, f.inMail);
      }
    }
    for (const std::string& name : FileNames(root / "out")) {
      if (!EndsWithNoCase(name, ".OUT")) continue;
      const ParsedPacket p = ParsePacket(ReadBytes(root / "out" / name));
      if (!p.ok) f.faults.push_back("netmail packet " + name + " is not whole");
      for (const Packed& m : p.messages) CollectTokens(m.body, f.inMail);
    }
    CollectDownlinkMail(root, f);
    return f;
  }

  // Runs `command` once uninterrupted to learn how long a full run takes,
  // then `rounds` times killed and run again, each on a fresh copy of the
  // system; `check` looks at each system afterwards. A failing check names
  // the round, the seed and the delay.
  void Rounds(const std::string& command,
              const std::function<void(const fs::path& root, const Findings&, int& twice)>& check) {
    const unsigned seed = unsigned(EnvNumber("MARLOCK_CRASH_SEED", int(kDefaultSeed)));
    const int rounds = EnvNumber("MARLOCK_CRASH_ROUNDS", kDefaultRounds);
    const std::vector<std::string> argv = {Program("marlock"), command};

    Clock::duration full{};
    for (int k = 0; k < 2; ++k) {
      const fs::path root = Copy("calibration" + std::to_string(k));
      const auto start = Clock::now();
      const RunResult r = RunIn(argv, root, outputs_ / "calibration.out");
      full = std::max(full, Clock::now() - start);
      ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");
      SCOPED_TRACE(command + " without a kill");
      int twice = 0;
      check(root, Find(root), twice);
      EXPECT_EQ(twice, 0);
      fs::remove_all(root);
    }
    ASSERT_FALSE(HasFailure()) << "an uninterrupted " << command << " already fails";

    auto ms = [](Clock::duration d) {
      return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
    };
    std::printf("%s killed: seed %u, %d rounds, a full run takes %.1f ms\n", command.c_str(), seed, rounds,
                ms(full));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    int killed = 0;
    for (int round = 0; round < rounds; ++round) {
      // Each round kills somewhere in its own slice of [0, 1.25 x full run).
      const auto delay =
          std::chrono::duration_cast<Clock::duration>(full * ((round + within(random)) / rounds * 1.25));
      const std::string name = command + "-round" + std::to_string(round);
      const fs::path root = Copy(name);
      char trace[160];
      std::snprintf(trace, sizeof trace, "%s, seed %u, killed after %.2f ms of a %.1f ms run", name.c_str(), seed,
                    ms(delay), ms(full));
      SCOPED_TRACE(trace);
      const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
      const int partsBefore = result->total_part_count();

      bool wasKilled = false;
      {
        const auto start = Clock::now();
        Child run(argv, (outputs_ / (name + "-killed.out")).string(), root.string());
        ASSERT_TRUE(run.Started());
        std::this_thread::sleep_until(start + delay);
        if (!run.Exited(std::chrono::seconds(0))) {
          run.Kill(SIGKILL);
          wasKilled = true;
          ++killed;
        }
      }
      RunResult rerun;
      int reruns = 0;
      while (reruns < 4 && rerun.status != 0) {
        rerun = RunIn(argv, root, outputs_ / (name + "-rerun.out"));
        ++reruns;
      }
      ASSERT_EQ(rerun.status, 0) << "the run after the kill does not finish\n"
                                 << rerun.output << ReadBytes(root / "MARLOCK.LOG");
      EXPECT_TRUE(FileNames(root / "work").empty()) << "packets left in WORK";
      EXPECT_TRUE(FileNames(root / "in").empty()) << "bundles left in the inbound";
      int twice = 0;
      check(root, Find(root), twice);
      std::printf("  %-14s kill after %8.2f ms: %s, %d rerun(s), %d message(s) twice\n", name.c_str(), ms(delay),
                  wasKilled ? "killed  " : "finished", reruns, twice);
      bool failed = false;
      for (int i = partsBefore; i < result->total_part_count(); ++i) failed |= result->GetTestPartResult(i).failed();
      if (failed) {
        if (const char* keep = std::getenv("MARLOCK_CRASH_KEEP")) {
          std::error_code ec;
          fs::copy(root, fs::path(keep) / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        }
      }
      fs::remove_all(root);
    }
    std::printf("  %d of %d rounds were killed while running\n", killed, rounds);
  }

  // The missing tokens by the packet or file that carried them, and the
  // packets the finishing run found still waiting (from its log).
  static std::string Describe(const std::map<std::string, std::vector<std::string>>& missing, const fs::path& root) {
    std::string text;
    for (const auto& [source, tokens] : missing) {
      text += "\n  from " + source + " (" + std::to_string(tokens.size()) + "):";
      for (const std::string& t : tokens) text += " " + t;
    }
    const std::string log = ReadBytes(root / "MARLOCK.LOG");
    static const std::regex packet("Packet   : ([0-9A-Za-z]+\\.PKT)");
    text += "\n  packets read by the run that finished:";
    for (auto it = std::sregex_iterator(log.begin(), log.end(), packet); it != std::sregex_iterator(); ++it) {
      text += " " + (*it)[1].str();
    }
    text += "\n  outbound:";
    for (const std::string& name : FileNames(root / "out")) text += " " + name;
    return text;
  }

  // Every message is in its base, or routed in MAIL, at least once; the
  // bases are sound as PCBoard reads them (see ReadBase).
  void CheckNothingLost(const fs::path& root, const Findings& found, int& twice) {
    EXPECT_TRUE(found.faults.empty()) << testing::PrintToString(found.faults);
    std::map<std::string, std::vector<std::string>> missing;
    std::size_t lost = 0;
    for (const auto& [token, sent] : sent_) {
      const std::size_t count = found.Count(token, sent);
      if (count == 0) ++lost, missing[sent.source].push_back(token + " " + sent.kind);
      if (count > 1) ++twice;
    }
    EXPECT_EQ(lost, 0u) << "messages lost:" << Describe(missing, root);
  }

  // Every echomail of a linked area goes on to 2:5/9: it is in a packet of
  // a bundle that 2:5/9's flow file names.
  void CheckAllForwarded(const fs::path& root, const Findings& found, int& twice) {
    EXPECT_TRUE(found.faults.empty()) << testing::PrintToString(found.faults);
    std::map<std::string, std::vector<std::string>> missing;
    std::size_t lost = 0;
    for (const auto& [token, sent] : sent_) {
      if (!sent.Forwarded()) continue;
      const std::size_t count = found.toDownlink.count(token);
      if (count == 0) ++lost, missing[sent.source].push_back(token + " " + sent.kind);
      if (count > 1) ++twice;
    }
    EXPECT_EQ(lost, 0u) << "echomail that never reaches 2:5/9:" << Describe(missing, root)
                        << "\n  flow file for 2:5/9: " << testing::PrintToString(ReadBytes(root / "out/00050009.FLO"));
  }

  testing_support::TempDir dir_;
  const fs::path outputs_ = dir_.path() / "outputs";
  const std::string unzip_ = FindProgram("unzip");
  std::map<std::string, Sent> sent_;
};

TEST_F(CrashTest, KilledImportLosesNoMessage) {
  Rounds("IMPORT", [this](const fs::path& root, const Findings& f, int& twice) { CheckNothingLost(root, f, twice); });
}

TEST_F(CrashTest, KilledTossLosesNoMessage) {
  Rounds("TOSS", [this](const fs::path& root, const Findings& f, int& twice) { CheckNothingLost(root, f, twice); });
}

TEST_F(CrashTest, KilledTossStillForwardsEveryEchomail) {
  Rounds("TOSS", [this](const fs::path& root, const Findings& f, int& twice) { CheckAllForwarded(root, f, twice); });
}

}  // namespace
