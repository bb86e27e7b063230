// A FidoNet region on this machine, every system in a directory of its own
// with its own binkd on a loopback port: the hubs 2:5/1 and 2:5/100, linked
// to each other, run TOSS; the leaves under each run EXPORT, a binkd poll
// of their hub and IMPORT; the points 2:5/1.1 and 2:5/1.2 do the same with
// their boss 2:5/1; two leaves are Crashmail systems, one with *.MSG areas
// and one with JAM, that inject echomail of their own. Every link has a
// session and a packet password. Each system cycles in a thread of its own
// about once a second while mail is posted, under one kind of fault:
// none, marlock runs killed, binkd sessions killed, or hub 2:5/100 down for
// some seconds. Once the region is quiet (outbounds and inbounds empty for
// a few cycles) every echomail must be once at every system linked to its
// area and not back at its origin, every netmail once at its destination,
// and nothing left waiting. A table of the figures is printed.
//
// MARLOCK_REGION_SYSTEMS (at least 12), MARLOCK_REGION_MESSAGES (echomail
// posted by each system), MARLOCK_REGION_SEED, MARLOCK_REGION_KEEP=1 keeps
// the systems' directories. MARLOCK_REGION_KNOWN_FAULTS=1 reports what goes
// wrong without failing. Netmail between systems that are not linked goes
// only where marlock takes ROUTE lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/mailer_view.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using binkd_testing::BinkdConfig;
using binkd_testing::Child;
using binkd_testing::Clock;
using binkd_testing::FreePort;
using binkd_testing::Listening;
using binkd_testing::WaitFor;
using testing_support::FindProgram;
using Seconds = std::chrono::duration<double>;

enum class Kind { kHub, kLeaf, kPoint, kCrashMsg, kCrashJam };
enum class Fault { kNone, kMarlockKill, kBinkdKill, kHubDown };

struct Area {
  const char* tag;
  const char* dir;
  bool dupe;
};
const Area kAreas[] = {{"REGION", "region", true}, {"CHAT", "chat", true}, {"TECH", "tech", false}};
constexpr int kAreaCount = 3;

struct System {
  Kind kind = Kind::kLeaf;
  NodeAddress address;
  int uplink = -1;          // the system it calls; -1 for the hub that only answers
  std::vector<int> links;   // the systems it exchanges mail with
  std::set<int> areas;      // indexes into kAreas
  fs::path root;
  int port = 0;
  std::unique_ptr<Child> server;
  std::time_t lastWrite = 0;   // of crashwrite
  bool Marlock() const { return kind == Kind::kHub || kind == Kind::kLeaf || kind == Kind::kPoint; }
  // As binkd and Crashmail write it.
  std::string Text(bool crashmail = false) const {
    return address.Text() + (crashmail && address.point == 0 ? ".0" : "");
  }
};

// One message posted or injected, and where it belongs.
struct Mail {
  int origin = 0;
  int area = -1;   // -1: netmail
  int to = -1;     // netmail's destination
};

// The figures of one run of the region.
struct Figures {
  std::string fault;
  int systems = 0, messages = 0, netmail = 0;
  std::size_t expected = 0, found = 0, lost = 0, doubled = 0, atOrigin = 0, stray = 0, netmailOnce = 0, left = 0;
  int kills = 0, failedRuns = 0;
  std::string quiet = "no";   // "yes", "stuck" or "no"
  bool routing = false;
  double seconds = 0;
  std::vector<std::string> details;
  bool Exact() const {
    return quiet == "yes" && lost == 0 && doubled == 0 && atOrigin == 0 && stray == 0 && netmailOnce == std::size_t(netmail) &&
           left == 0 && failedRuns == 0;
  }
};

std::vector<Figures>& Table() {
  static std::vector<Figures> table;
  return table;
}

void PrintTable() {
  std::printf("\n%-12s %7s %8s %9s %9s %6s %7s %7s %6s %9s %5s %6s %9s %s\n", "fault", "systems", "messages",
              "expected", "found", "lost", "doubled", "origin", "stray", "netmail", "left", "kills", "copies/s",
              "quiet");
  for (const Figures& f : Table()) {
    const std::string netmail = std::to_string(f.netmailOnce) + "/" + std::to_string(f.netmail);
    std::printf("%-12s %7d %8d %9zu %9zu %6zu %7zu %7zu %6zu %9s %5zu %6d %9.1f %s\n", f.fault.c_str(), f.systems,
                f.messages, f.expected, f.found, f.lost, f.doubled, f.atOrigin, f.stray, netmail.c_str(), f.left,
                f.kills, f.seconds > 0 ? double(f.found) / f.seconds : 0.0,
                f.quiet.c_str());
  }
  std::printf("(expected/found: echomail deliveries to the systems linked to its area, the origin not counted;\n"
              "lost: deliveries missing; doubled: copies past the first; origin: copies back at their origin;\n"
              "stray: copies in LOST or a bad area; netmail: once at its destination/sent; left: files left in\n"
              "inbounds, outbounds, work and bad directories; quiet: nothing left moving in time, or stuck with mail waiting)\n");
}

class TableAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!Table().empty()) PrintTable();
  }
};
const auto* const kTableAtTheEnd = ::testing::AddGlobalTestEnvironment(new TableAtTheEnd);

// The text of the JAM base `base` (its .JHR and .JDT): the texts of the
// messages not deleted, by the offsets their headers give.
std::vector<std::string> JamTexts(const fs::path& base) {
  const std::string headers = ReadBytes(base.string() + ".jhr"), texts = ReadBytes(base.string() + ".jdt");
  std::vector<std::string> found;
  for (std::size_t at = 1024; at + 76 <= headers.size();) {
    if (headers.compare(at, 4, std::string("JAM\0", 4)) != 0) break;
    const std::uint32_t subfields = fixture_bytes::GetLe32(headers, at + 8);
    const std::uint32_t attribute = fixture_bytes::GetLe32(headers, at + 48);
    const std::uint32_t offset = fixture_bytes::GetLe32(headers, at + 60), length = fixture_bytes::GetLe32(headers, at + 64);
    if (!(attribute & 0x80000000u) && offset <= texts.size()) found.push_back(texts.substr(offset, length));
    at += 76 + subfields;
  }
  return found;
}

// Every file below `dir`, by its path from `dir`.
std::vector<std::string> FilesBelow(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code gone;   // a file may go while the region runs
    if (it->is_regular_file(gone)) files.push_back(it->path().lexically_relative(dir).string());
  }
  return files;
}

// binkd's session and call flags, and Crashmail's index of its bundles.
bool MailerFlag(const std::string& name) {
  return EndsWithNoCase(name, ".bsy") || EndsWithNoCase(name, ".csy") || name == "cmindex";
}

// Whether this marlock takes ROUTE lines.
bool RoutingAvailable(const fs::path& dir) {
  fs::create_directories(dir);
  WriteBytes(dir / "MARLOCK.CFG", "ORIGIN 2:5/2\nNODE 2:5/1\nROUTE 2:5/1 2:*\n");
  return RunIn({Program("marlock"), "LIST", "ALL"}, dir, dir / "list.out").status == 0;
}

class Region {
 public:
  Region(Fault fault, std::string name) : fault_(fault), name_(std::move(name)) {}

  Figures Run() {
    const int count = std::max(12, EnvNumber("MARLOCK_REGION_SYSTEMS", 12));
    messages_ = std::max(1, EnvNumber("MARLOCK_REGION_MESSAGES", 8));
    seed_ = unsigned(EnvNumber("MARLOCK_REGION_SEED", 19921231));
    keep_ = EnvNumber("MARLOCK_REGION_KEEP", 0) != 0;
    std::string pattern = (fs::temp_directory_path() / ("marlock-region-" + name_ + "-XXXXXX")).string();
    top_ = ::mkdtemp(pattern.data());
    routing_ = RoutingAvailable(top_ / "probe");
    Lay(count);
    std::set<int> ports;
    for (System& s : systems_) {
      do s.port = FreePort();
      while (s.port > 0 && !ports.insert(s.port).second);
    }
    for (System& s : systems_) Build(s);
    for (System& s : systems_) StartServer(s);
    for (const System& s : systems_) {
      if (!WaitFor([&] { return Listening(s.port); }, std::chrono::seconds(20))) {
        Error(s, "binkd does not listen: " + ReadBytes(s.root / "binkd.log"));
      }
    }

    start_ = Clock::now();
    std::vector<std::thread> threads;
    // Whatever ends this function, the cycles stop and are waited for.
    struct Joiner {
      std::atomic<bool>& stop;
      std::vector<std::thread>& threads;
      ~Joiner() {
        stop = true;
        for (std::thread& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } joiner{stop_, threads};
    for (std::size_t i = 0; i < systems_.size(); ++i) {
      threads.emplace_back([this, i] {
        try {
          Loop(int(i));
        } catch (const std::exception& e) {
          Error(systems_[i], std::string("the cycle ends: ") + e.what());
          ++posted_;   // so that the region does not wait for its mail
        }
      });
    }
    // The faults go on until everything is posted and a few seconds more.
    WaitFor([&] { return posted_ >= int(systems_.size()); }, std::chrono::minutes(5));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    faults_ = false;
    // Quiet: nothing waits anywhere for a few cycles. Stuck: what waits
    // has not moved for many, half a minute: the .bsy of a killed binkd
    // holds its node for 10 s (kill-old-bsy), and on a loaded machine the
    // next poll and session may take as long again.
    std::string quiet = "no", before;
    const auto settleBy = Clock::now() + std::chrono::seconds(EnvNumber("MARLOCK_REGION_SETTLE", 120));
    for (int empty = 0, unchanged = 0; quiet == "no" && Clock::now() < settleBy;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::string now = Waiting();
      empty = now.empty() ? empty + 1 : 0;
      unchanged = now == before ? unchanged + 1 : 0;
      before = now;
      if (empty == 3) quiet = "yes";
      if (unchanged == 30 && !now.empty()) quiet = "stuck";
    }
    const double seconds = Seconds(Clock::now() - start_).count();
    stop_ = true;
    for (std::thread& t : threads) t.join();
    for (System& s : systems_) s.server.reset();

    Figures f = Count();
    f.quiet = quiet;
    f.seconds = seconds;
    // A region that went wrong is kept for a look at its logs.
    if (!keep_ && f.Exact()) {
      std::error_code ec;
      fs::remove_all(top_, ec);
    } else {
      std::printf("%s: the systems are kept in %s\n", name_.c_str(), top_.c_str());
    }
    return f;
  }

 private:
  // The region's systems: the hubs, the points under 2:5/1, a Crashmail
  // leaf under each hub, then marlock leaves under each hub in turn.
  void Lay(int count) {
    auto add = [&](Kind kind, NodeAddress address, int uplink) {
      System s;
      s.kind = kind;
      s.address = address;
      s.uplink = uplink;
      const int i = int(systems_.size());
      s.areas = {0};
      if (kind == Kind::kHub || i % 2 == 0) s.areas.insert(1);
      if (kind == Kind::kHub || i % 2 == 1) s.areas.insert(2);
      s.root = top_ / ("s" + std::to_string(i) + "-" + std::to_string(address.node) +
                       (address.point ? "." + std::to_string(address.point) : ""));
      systems_.push_back(std::move(s));
      if (uplink >= 0) {
        systems_[std::size_t(uplink)].links.push_back(i);
        systems_.back().links.push_back(uplink);
      }
    };
    add(Kind::kHub, {2, 5, 1, 0}, -1);
    add(Kind::kHub, {2, 5, 100, 0}, -1);
    systems_[0].uplink = 1;   // 2:5/1 calls 2:5/100
    systems_[0].links.push_back(1);
    systems_[1].links.push_back(0);
    add(Kind::kPoint, {2, 5, 1, 1}, 0);
    add(Kind::kPoint, {2, 5, 1, 2}, 0);
    add(Kind::kCrashMsg, {2, 5, 2, 0}, 0);
    add(Kind::kCrashJam, {2, 5, 101, 0}, 1);
    std::uint16_t next[2] = {3, 102};
    for (int i = int(systems_.size()); i < count; ++i) {
      const int hub = i % 2;
      add(Kind::kLeaf, {2, 5, next[hub]++, 0}, hub);
    }
  }

  static std::string Password(int a, int b, const char* kind) {
    return kind + std::to_string(std::min(a, b)) + "x" + std::to_string(std::max(a, b));
  }

  std::string AreaList(const System& s, const System& other) const {
    std::string list;
    int number = 0;
    for (int a = 0; a < kAreaCount; ++a) {
      if (!s.areas.count(a)) continue;
      ++number;
      if (other.areas.count(a)) list += (list.empty() ? "" : ",") + std::to_string(number);
    }
    return list;
  }

  void Build(System& s) {
    const int i = int(&s - systems_.data());
    for (const char* d : {"in", "insecure", "out", "scratch"}) fs::create_directories(s.root / d);
    // Session passwords in an include only its owner may read.
    std::string nodes;
    for (int l : s.links) {
      const System& o = systems_[std::size_t(l)];
      const std::string where = l == s.uplink ? "127.0.0.1:" + std::to_string(o.port) : "-";
      nodes += "node " + o.Text() + "@fidonet " + where + " " + Password(i, l, "s") + "\n";
    }
    WriteNodes(s, nodes);
    WriteBytes(s.root / "binkd.cfg",
               BinkdConfig(s.root, s.Text(), (s.root / "out").string(),
                           "iport " + std::to_string(s.port) + "\nbindaddr 127.0.0.1\n"
                           // A killed binkd's .bsy and .csy would hold its node for 12 hours.
                           "kill-old-bsy 10\n"
                           "include " + (s.root / "binkd-nodes.cfg").string() + "\n"));
    if (s.Marlock()) {
      BuildMarlock(s, i);
    } else {
      BuildCrashmail(s, i);
    }
  }

  void WriteNodes(const System& s, const std::string& nodes) {
    const fs::path file = s.root / "binkd-nodes.cfg";
    WriteBytes(file, nodes);
    ::chmod(file.c_str(), 0600);
  }

  void BuildMarlock(System& s, int i) {
    std::vector<std::string> bases = {"pcb/matrix/MATRIX", "pcb/lost/LOST"};
    std::string config = "ORIGIN " + s.Text() + "\nSYSOP Sysop " + std::to_string(i) + "\nTAG Region system " +
                         std::to_string(i) + " (" + s.Text() + ")\n";
    int number = 0;
    for (int a : s.areas) {
      const std::string base = std::string("pcb/") + kAreas[a].dir + "/MSGS";
      bases.push_back(base);
      config += "AREA " + std::to_string(++number) + " " + kAreas[a].tag + " " + fs::path(base).parent_path().string() +
                (kAreas[a].dupe ? " DUPE" : "") + "\n";
    }
    config += "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET " + (s.root / "out").string() + "\nFILE " +
              (s.root / "in").string() + "\nWORK work\nBAD bad\nFRONTDOOR mailer\nINTERFACE BINKLEY\n"
              "NET_TOSS PCBOARD\n";
    for (int l : s.links) {
      const System& o = systems_[std::size_t(l)];
      config += "NODE " + o.Text() + " " + AreaList(s, o) + "\nPKT_PWD " + Password(i, l, "p") + "\nPASSWORD " +
                Password(i, l, "fix") + "\n";
    }
    if (routing_) config += Routes(s, i);
    MakeSystem(s.root, config, bases);
  }

  // Everything a leaf or point does not reach itself goes to its uplink;
  // a hub sends what lies beyond the other hub there.
  std::string Routes(const System& s, int i) const {
    if (s.kind != Kind::kHub) return "ROUTE " + systems_[std::size_t(s.uplink)].Text() + " 2:*\n";
    std::string routes;
    const int other = 1 - i;
    for (std::size_t j = 2; j < systems_.size(); ++j) {
      // A point is reached through its boss: the boss's address covers it.
      if (systems_[j].uplink == other && systems_[j].kind != Kind::kPoint) routes += "ROUTE " + systems_[std::size_t(other)].Text() + " " + systems_[j].Text() + "\n";
    }
    return routes;
  }

  void BuildCrashmail(System& s, int i) {
    for (const char* d : {"tmp", "pkt", "netmail", "bad", "areas", "post"}) fs::create_directories(s.root / d);
    const std::string r = s.root.string(), hub = systems_[std::size_t(s.uplink)].Text(true);
    std::string prefs = "SYSOP \"Sysop " + std::to_string(i) + "\"\nLOGFILE \"" + r + "/crashmail.log\"\nLOGLEVEL 3\n"
                        "DUPEFILE \"" + r + "/dupes\" 5000\nDUPEMODE BAD\n"
                        "INBOUND \"" + r + "/in\"\nOUTBOUND \"" + r + "/out\"\nTEMPDIR \"" + r + "/tmp\"\n"
                        "CREATEPKTDIR \"" + r + "/pkt\"\nPACKETDIR \"" + r + "/out\"\nSTATSFILE \"" + r + "/stats\"\n"
                        "PACKER \"ZIP\" \"/usr/bin/zip -j -q %a %f\" \"/usr/bin/unzip -j -o -q %a\" \"PK\"\n"
                        "AKA " + s.Text(true) + "\nDOMAIN \"fidonet\"\n"
                        "NODE " + hub + " \"ZIP\" \"" + Password(i, s.uplink, "p") + "\"\n"
                        "NETMAIL \"NETMAIL\" " + s.Text(true) + " MSG \"" + r + "/netmail\"\n"
                        "AREA \"BAD\" " + s.Text(true) + " MSG \"" + r + "/bad\"\n";
    const char* format = s.kind == Kind::kCrashJam ? " JAM \"" : " MSG \"";
    for (int a : s.areas) {
      if (s.kind == Kind::kCrashMsg) fs::create_directories(s.root / "areas" / kAreas[a].dir);
      prefs += std::string("AREA \"") + kAreas[a].tag + "\" " + s.Text(true) + format + r + "/areas/" + kAreas[a].dir +
               "\"\nEXPORT " + hub + "\n";
    }
    WriteBytes(s.root / "crashmail.prefs", prefs);
  }

  void StartServer(System& s) {
    if (s.port <= 0) Error(s, "no free port");
    s.server = std::make_unique<Child>(std::vector<std::string>{binkd_, "-s", (s.root / "binkd.cfg").string()},
                                       (s.root / "scratch/binkd-server.out").string(), s.root.string());
  }

  void Error(const System& s, const std::string& what) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++failedRuns_;
    if (errors_.size() < 20) errors_.push_back(s.Text() + ": " + what);
  }

  // ---- The cycles ----------------------------------------------------------------

  void Loop(int i) {
    System& s = systems_[std::size_t(i)];
    std::mt19937 random(seed_ + unsigned(i) * 7919u);
    int batch = 0;
    const int batches = 4;
    bool wentDown = false;
    while (!stop_) {
      const auto cycleStart = Clock::now();
      if (fault_ == Fault::kHubDown && i == 1 && !wentDown && cycleStart - start_ > std::chrono::seconds(2)) {
        // The hub goes down hard for some seconds, and comes back.
        wentDown = true;
        s.server->Kill(SIGKILL);
        std::this_thread::sleep_for(std::chrono::seconds(8));
        StartServer(s);
        WaitFor([&] { return Listening(s.port); }, std::chrono::seconds(20));
      }
      if (batch < batches) {
        Post(s, i, messages_ * (batch + 1) / batches - messages_ * batch / batches, batch, random);
        if (++batch == batches) ++posted_;
      }
      switch (s.kind) {
        case Kind::kHub:
          RunMarlock(s, "TOSS", random);
          if (s.uplink >= 0) Poll(s, random);
          break;
        case Kind::kLeaf:
        case Kind::kPoint:
          RunMarlock(s, "EXPORT", random);
          Poll(s, random);
          RunMarlock(s, "IMPORT", random);
          break;
        default:
          Poll(s, random);
          Crashmail(s, {"TOSS"});
      }
      std::this_thread::sleep_until(cycleStart + std::chrono::seconds(1));
    }
  }

  void Post(System& s, int i, int count, int batch, std::mt19937& random) {
    std::vector<int> areas(s.areas.begin(), s.areas.end());
    int serial = i * 1000 + batch * 100;   // tokens E01000 and on for system 1, ...
    for (int n = 0; n < count; ++n) {
      const int area = areas[std::size_t(random() % areas.size())];
      std::string token;
      if (s.Marlock()) {
        token = PostMarked(s.root / "pcb" / kAreas[area].dir / "MSGS", 'E', serial, 1).front();
      } else {
        token = Inject(s, area, ++serial);
      }
      Record(token, {i, area, -1});
    }
    if (!s.Marlock() || batch != 1) return;
    // Netmail: to every marlock system linked, and with routes to one that
    // is not.
    std::vector<int> to;
    for (int l : s.links) {
      if (systems_[std::size_t(l)].Marlock()) to.push_back(l);
    }
    if (routing_ && s.kind != Kind::kHub) {
      for (std::size_t k = 1; k < systems_.size(); ++k) {
        const int far = int((std::size_t(i) + k) % systems_.size());
        const System& f = systems_[std::size_t(far)];
        if (f.Marlock() && f.kind != Kind::kHub && f.uplink != s.uplink) {
          to.push_back(far);
          break;
        }
      }
    }
    for (int d : to) {
      const std::string head = "(" + systems_[std::size_t(d)].Text() + ")" + kLineEnd;
      Record(PostMarked(s.root / "pcb/matrix/MATRIX", 'N', serial, 1, head).front(), {i, -1, d});
    }
  }

  // A packet written by crashwrite and tossed by Crashmail into its own
  // area, from where it goes to the hub.
  std::string Inject(System& s, int area, int serial) {
    // crashwrite names its packet and its MSGID by the second it reads the
    // clock in: the next one starts after the second the last one ended in.
    while (std::time(nullptr) <= s.lastWrite) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char token[16];
    std::snprintf(token, sizeof token, "C%05d", serial);
    WriteBytes(s.root / "scratch/text.txt", MarkedText(token, 1 + serial % 17, "\n"));
    const int i = int(&s - systems_.data());
    const RunResult w = RunIn({FindProgram("crashwrite"), "DIR", (s.root / "post").string(), "FROMNAME", "Crash User",
                               "FROMADDR", s.Text(), "TONAME", "All", "TOADDR", systems_[std::size_t(s.uplink)].Text(),
                               "SUBJECT", std::string("Mail ") + token, "AREA", kAreas[area].tag, "ORIGIN",
                               "Crashmail " + std::to_string(i), "TEXT", (s.root / "scratch/text.txt").string()},
                              s.root, s.root / "scratch/crashwrite.out");
    s.lastWrite = std::time(nullptr);
    if (w.status != 0) Error(s, "crashwrite: " + w.output);
    Crashmail(s, {"TOSSDIR", (s.root / "post").string(), "NOSECURITY"});
    return token;
  }

  void Record(const std::string& token, Mail mail) {
    const std::lock_guard<std::mutex> lock(mutex_);
    sent_[token] = mail;
  }

  bool Faulting(Fault kind, std::mt19937& random, int oneIn) {
    return fault_ == kind && faults_ && random() % unsigned(oneIn) == 0;
  }

  void RunMarlock(System& s, const std::string& command, std::mt19937& random) {
    const std::vector<std::string> argv = {Program("marlock"), command};
    if (Faulting(Fault::kMarlockKill, random, 3)) {
      const auto delay = std::chrono::milliseconds(2 + random() % 80);
      if (RunKilledAfter(argv, s.root, s.root / "scratch/run.out", delay)) ++kills_;
      return;
    }
    const RunResult r = RunIn(argv, s.root, s.root / "scratch/run.out");
    if (r.status != 0) Error(s, command + " ends with " + std::to_string(r.status) + ": " + r.output);
  }

  void Crashmail(System& s, std::vector<std::string> args) {
    args.insert(args.begin(), {FindProgram("crashmail"), "SETTINGS", (s.root / "crashmail.prefs").string()});
    const RunResult r = RunIn(args, s.root, s.root / "scratch/crashmail.out");
    if (r.status != 0) Error(s, "crashmail " + args[3] + " ends with " + std::to_string(r.status) + ": " + r.output);
  }

  // One call of the uplink; binkd -p quits when the session is over.
  void Poll(System& s, std::mt19937& random) {
    Child poll({binkd_, "-p", "-P", systems_[std::size_t(s.uplink)].Text(), (s.root / "binkd.cfg").string()},
               (s.root / "scratch/binkd-poll.out").string(), s.root.string());
    if (Faulting(Fault::kBinkdKill, random, 2)) {
      // Killed while the session is on, which on loopback is soon.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 200));
      if (!poll.Exited(std::chrono::seconds(0))) {
        poll.Kill(SIGKILL);
        ++kills_;
      }
      return;
    }
    if (!poll.Exited(std::chrono::seconds(60))) Error(s, "binkd -p still calls after a minute");
  }

  // ---- Quiet, and the census -------------------------------------------------------------

  // What still waits at a system: files in its inbounds, outbound, work
  // and bad directories, stored netmail not yet packed. Without `all`,
  // only what may still move: no busy flags, nothing in BAD, no packet
  // renamed *.BAD.
  std::vector<std::string> Waiting(const System& s, bool all) const {
    std::vector<std::string> left;
    const std::vector<const char*> dirs = s.Marlock()
                                              ? std::vector<const char*>{"in", "insecure", "out", "work", "bad"}
                                              : std::vector<const char*>{"in", "insecure", "out", "tmp", "pkt", "post"};
    for (const char* d : dirs) {
      for (const std::string& name : FilesBelow(s.root / d)) {
        const bool dead = std::string(d) == "bad" || EndsWithNoCase(name, ".BAD");
        if (all || !(dead || MailerFlag(fs::path(name).filename().string()))) left.push_back(std::string(d) + "/" + name);
      }
    }
    if (s.Marlock()) {
      for (const std::string& name : FileNames(s.root / "mail")) left.push_back("mail/" + name);
    }
    return left;
  }

  std::string Waiting() const {
    std::string all;
    for (const System& s : systems_) {
      for (const std::string& w : Waiting(s, false)) all += s.Text() + " " + w + "\n";
    }
    return all;
  }

  // Where every token is: per system, how often in each area (by index),
  // in MATRIX (kAreaCount) and astray (kAreaCount + 1).
  using Counts = std::map<std::string, std::array<int, kAreaCount + 2>>;

  Counts Census(const System& s, std::vector<std::string>& faults) const {
    Counts counts;
    auto add = [&](const std::string& text, int where) {
      for (const std::string& t : MarkedTokens(text)) ++counts[t][std::size_t(where)];
    };
    if (s.Marlock()) {
      auto base = [&](const std::string& path, int where) {
        const Base b = ReadBase(s.root / path);
        for (const std::string& fault : BaseFaults(s.Text() + " " + path, b)) faults.push_back(fault);
        for (const BaseMessage& m : b.messages) add(m.text, where);
      };
      for (int a : s.areas) base(std::string("pcb/") + kAreas[a].dir + "/MSGS", a);
      base("pcb/matrix/MATRIX", kAreaCount);
      base("pcb/lost/LOST", kAreaCount + 1);
      return counts;
    }
    auto msgDir = [&](const fs::path& dir, int where) {
      for (const std::string& name : FileNames(dir)) {
        StoredMessage m;
        if (EndsWithNoCase(name, ".msg") && ReadStoredMessage(ReadBytes(dir / name), m)) add(m.text, where);
      }
    };
    for (int a : s.areas) {
      if (s.kind == Kind::kCrashMsg) {
        msgDir(s.root / "areas" / kAreas[a].dir, a);
      } else {
        for (const std::string& text : JamTexts(s.root / "areas" / kAreas[a].dir)) add(text, a);
      }
    }
    // A copy that Crashmail caught as a duplicate (a bundle sent again after
    // a session that broke) is no copy astray; a message lost that way is
    // still missing from its area.
    for (const std::string& name : FileNames(s.root / "bad")) {
      StoredMessage m;
      if (!EndsWithNoCase(name, ".msg") || !ReadStoredMessage(ReadBytes(s.root / "bad" / name), m)) continue;
      if (m.text.find("ERROR:Duplicate message") == std::string::npos) add(m.text, kAreaCount + 1);
    }
    return counts;
  }

  Figures Count() {
    Figures f;
    f.fault = name_;
    f.systems = int(systems_.size());
    f.routing = routing_;
    f.kills = kills_;
    f.failedRuns = failedRuns_;
    f.details = errors_;
    std::vector<Counts> census;
    std::vector<std::string> faults;
    for (const System& s : systems_) {
      census.push_back(Census(s, faults));
      for (const std::string& w : Waiting(s, true)) {
        if (w == "out/cmindex") continue;   // Crashmail's own
        if (++f.left <= 12) f.details.push_back(s.Text() + " left " + w);
      }
    }
    for (const std::string& fault : faults) f.details.push_back(fault);
    f.failedRuns += int(faults.size());   // an unsound base is as bad as a failed run
    // The first few findings of each kind, which the line's last word names.
    std::map<std::string, int> noted;
    auto note = [&](const std::string& line) {
      if (++noted[line.substr(line.rfind(' ') + 1)] <= 6) f.details.push_back(line);
    };
    for (const auto& [token, mail] : sent_) {
      if (mail.area < 0) {
        ++f.netmail;
        const auto& at = census[std::size_t(mail.to)];
        const int n = at.count(token) ? at.at(token)[kAreaCount] : 0;
        if (n == 1) {
          ++f.netmailOnce;
        } else {
          note(token + " from " + systems_[std::size_t(mail.origin)].Text() + " is " + std::to_string(n) +
               " times at " + systems_[std::size_t(mail.to)].Text() + ", netmail");
        }
        continue;
      }
      ++f.messages;
      for (std::size_t j = 0; j < systems_.size(); ++j) {
        const auto it = census[j].find(token);
        const int stray = it == census[j].end() ? 0 : it->second[kAreaCount + 1];
        const int n = it == census[j].end() ? 0 : it->second[std::size_t(mail.area)];
        f.stray += std::size_t(stray);
        if (!systems_[j].areas.count(mail.area)) continue;
        const std::string where = token + " (" + kAreas[mail.area].tag + ", from " +
                                  systems_[std::size_t(mail.origin)].Text() + ") at " + systems_[j].Text() + ": " +
                                  std::to_string(n) + (stray ? " and " + std::to_string(stray) + " astray" : "");
        if (int(j) == mail.origin) {
          if (n > 1) f.atOrigin += std::size_t(n - 1), note(where + ", back at its origin");
          if (n < 1) ++f.lost, note(where + ", gone from its origin");
          continue;
        }
        ++f.expected;
        if (n >= 1) ++f.found;
        if (n < 1) ++f.lost, note(where + ", lost");
        if (n > 1) f.doubled += std::size_t(n - 1), note(where + ", doubled");
      }
    }
    return f;
  }

  Fault fault_;
  std::string name_;
  int messages_ = 8;
  unsigned seed_ = 0;
  bool keep_ = false, routing_ = false;
  const std::string binkd_ = binkd_testing::FindBinkd();
  fs::path top_;
  std::vector<System> systems_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false}, faults_{true};
  std::atomic<int> posted_{0}, kills_{0}, failedRuns_{0};
  std::mutex mutex_;
  std::map<std::string, Mail> sent_;
  std::vector<std::string> errors_;
};

struct RegionCase {
  Fault fault;
  const char* name;
};
void PrintTo(const RegionCase& c, std::ostream* out) { *out << c.name; }

class RegionTest : public ::testing::TestWithParam<RegionCase> {
 protected:
  void SetUp() override {
    for (const char* tool : {"binkd", "crashmail", "crashwrite", "zip", "unzip"}) {
      if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    PutArchiversOnPath();
  }
};

TEST_P(RegionTest, EveryMessageOnceAtEverySystemOfItsArea) {
  Region region(GetParam().fault, GetParam().name);
  const Figures f = region.Run();
  Table().push_back(f);
  std::string details;
  for (const std::string& d : f.details) details += "\n  " + d;
  std::printf("%s: %d systems, %d echomail, %d netmail (%s), %zu/%zu deliveries, %.1f s%s\n", f.fault.c_str(),
              f.systems, f.messages, f.netmail, f.routing ? "routed through the hubs" : "only between linked systems",
              f.found, f.expected, f.seconds, details.c_str());
  if (EnvNumber("MARLOCK_REGION_KNOWN_FAULTS", 0) != 0) {
    if (f.Exact()) std::printf("%s: exact now, the known faults are gone here\n", f.fault.c_str());
    return;
  }
  EXPECT_EQ(f.quiet, "yes") << "the region did not fall quiet";
  EXPECT_EQ(f.lost, 0u);
  EXPECT_EQ(f.doubled, 0u);
  EXPECT_EQ(f.atOrigin, 0u);
  EXPECT_EQ(f.stray, 0u);
  EXPECT_EQ(f.netmailOnce, std::size_t(f.netmail));
  EXPECT_EQ(f.left, 0u);
  EXPECT_EQ(f.failedRuns, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, RegionTest,
                         ::testing::Values(RegionCase{Fault::kNone, "none"},
                                           RegionCase{Fault::kMarlockKill, "marlock-kill"},
                                           RegionCase{Fault::kBinkdKill, "binkd-kill"},
                                           RegionCase{Fault::kHubDown, "hub-down"}),
                         [](const ::testing::TestParamInfo<RegionCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
