// The fault sweep: each file-system call of a run made to fail in turn. A
// small system runs IMPORT, TOSS, EXPORT or an IMPORT that answers an
// AreaFix request, under the fault preload (fault_inject.cc), which lists
// the run's calls first (twice: the lists must agree) and then, on a fresh
// copy for each point, makes the N-th call of a class fail with EIO or
// ENOSPC, fill the disk from there on, come up short, be interrupted, or
// kills the run just before it. Then marlock runs again without the preload
// until a run ends with status 0, and every message must be delivered
// exactly once, nothing left behind, the bases sound; after the AreaFix
// run MARLOCK.CFG holds the requested links once and the reply went out
// once. Commits come every 2048 bytes of mail (MARLOCK_COMMIT_BYTES), so
// that a run commits many times.
//
// A point fails when the end is not exactly once, a run crashes (a signal
// not injected, a sanitizer report, a hang), or when the faulted run ends
// with status 0 although the fault struck and the system it left is not
// complete ("reported as success"): a fault the run absorbs, an EINTR
// retried or a file that need not exist, is fine only with the work done.
//
// By default a seeded sample of MARLOCK_FAULT_POINTS points per command and
// mode, one in each slice of the run; MARLOCK_FAULT_FULL=1 takes every
// point. MARLOCK_FAULT_SEED, MARLOCK_FAULT_MODES (e.g. "eio,kill") choose
// further; with MARLOCK_FAULT_KEEP naming a directory, the system of each
// failing point is kept there, as the faulted run left it and at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fault/fault_fixture.h"
#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using fault_testing::Call;
using fault_testing::FaultMode;
using fault_testing::FaultModes;
using fault_testing::Hit;
using fault_testing::Outcome;

constexpr unsigned kDefaultSeed = 19921203;
constexpr int kDefaultPoints = 12;
constexpr int kRunsToFinish = 3;

// ---- The figures ---------------------------------------------------------------------

struct Figures {
  std::string command, mode;
  int points = 0, hit = 0, lost = 0, doubled = 0, crashes = 0, success = 0, left = 0, unnamed = 0;
};

std::vector<Figures>& Table() {
  static std::vector<Figures> table;
  return table;
}

void PrintTable() {
  std::printf("\n%-8s %-12s %7s %7s %6s %8s %8s %8s %6s %8s\n", "command", "mode", "points", "hit", "lost",
              "doubled", "crashes", "success", "left", "unnamed");
  for (const Figures& f : Table()) {
    std::printf("%-8s %-12s %7d %7d %6d %8d %8d %8d %6d %8d\n", f.command.c_str(), f.mode.c_str(), f.points, f.hit,
                f.lost, f.doubled, f.crashes, f.success, f.left, f.unnamed);
  }
  std::printf("(success: status 0 after a fault that left the work undone; left: leftovers, unsound bases or no\n"
              "run that finishes; unnamed: failed without naming the file and the reason)\n");
}

class TableAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (Table().size() > FaultModes().size()) PrintTable();
  }
};
[[maybe_unused]] ::testing::Environment* const kTable = ::testing::AddGlobalTestEnvironment(new TableAtTheEnd);

// ---- The systems ----------------------------------------------------------------------

struct Scenario {
  const char* name;
  const char* command;
  Expect expect;
  bool inbound = true;                 // packets, a bundle and stored netmail wait
  std::vector<std::string> postedTo;   // bases with local mail for the export
  bool areafix = false;
  bool setAside = false;               // the packets wait as *.BAD, the bundle in BAD
};

// The AreaFix request: 2:5/11, linked to D_ECHO and E_ECHO with the
// password SECRET, adds C_ECHO and drops E_ECHO, after echomail of its own
// in both. The links change from the next run on, so a run that stops
// after the request and is run again must still take that echomail.
constexpr const char* kReplySubject = "Re: Node change request";
const std::set<int> kLinksAfter = {1, 2};

void AddAreaFixRequest(const fs::path& root, int firstToken, SentMail& sent) {
  std::string cfg = ReadBytes(root / "MARLOCK.CFG");
  const std::string line = "NODE 2:5/11 1,2,3\n";
  const std::size_t at = cfg.find(line);
  ASSERT_NE(at, std::string::npos) << cfg;
  cfg.replace(at, line.size(), "NODE 2:5/11 2,3\nPASSWORD SECRET\n");
  WriteBytes(root / "MARLOCK.CFG", cfg);

  std::vector<Packed> messages;
  int n = firstToken;
  for (const char* area : {"E_ECHO", "D_ECHO", "E_ECHO"}) {
    Packed m;
    m.origNet = m.destNet = 5;
    m.origNode = 11;
    m.destNode = 7;
    m.from = "Downlink Sysop";
    m.to = "All";
    m.subject = "Downlink " + Token(n);
    m.body = std::string("AREA:") + area + "\r\x01MSGID: 2:5/11 " + Token(n) + "\r" + TokenText(n, "the downlink") +
             "--- tosser\r * Origin: The downlink (2:5/11)\rSEEN-BY: 5/11 7\r\x01PATH: 5/11\r";
    messages.push_back(m);
    sent[Token(n)] = {"02002800.PKT", area, std::string(area) == "D_ECHO" ? "pcb/decho/MSGS" : "pcb/eecho/MSGS", {}};
    ++n;
  }
  Packed request;
  request.origNet = request.destNet = 5;
  request.origNode = 11;
  request.destNode = 7;
  request.from = "Downlink Sysop";
  request.to = "AREAFIX";
  request.subject = "SECRET";
  request.body = "+C_ECHO\r-E_ECHO\r" + TokenText(n, "the AreaFix request");
  messages.push_back(request);
  sent[Token(n)] = {"02002800.PKT", "MATRIX", "pcb/matrix/MATRIX", {}};
  // Before the hub's packets: the run goes on, and commits, after it.
  WriteBytes(root / "work/02002800.PKT", Packet({2, 5, 11}, {2, 5, 7}, messages));
}

// The areas of 2:5/11's NODE lines in MARLOCK.CFG ("1,2", "1-2"), one set
// per line.
std::vector<std::set<int>> LinksOf511(const fs::path& root) {
  std::vector<std::set<int>> lines;
  std::istringstream in(ReadBytes(root / "MARLOCK.CFG"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, address, list;
    words >> keyword >> address >> list;
    if (Upper(keyword) != "NODE" || address != "2:5/11") continue;
    std::set<int> areas;
    std::istringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');) {
      const std::size_t dash = part.find('-');
      const int first = std::atoi(part.c_str());
      const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
      for (int a = first; a <= last; ++a) areas.insert(a);
    }
    lines.push_back(areas);
  }
  return lines;
}

// The AreaFix reply: its copy in MATRIX, and the netmail to 2:5/11, still a
// stored message or packed for binkd.
std::pair<int, int> Replies(const fs::path& root) {
  int matrix = 0, netmail = 0;
  for (const BaseMessage& m : ReadBase(root / "pcb/matrix/MATRIX").messages) matrix += m.subject == kReplySubject;
  for (const std::string& name : FileNames(root / "mail")) {
    StoredMessage m;
    if (EndsWithNoCase(name, ".MSG") && ReadStoredMessage(ReadBytes(root / "mail" / name), m)) {
      netmail += m.subject == kReplySubject;
    }
  }
  for (const std::string& name : FileNames(root / "out")) {
    if (!EndsWithNoCase(name, ".OUT") && !EndsWithNoCase(name, ".CUT") && !EndsWithNoCase(name, ".HUT")) continue;
    for (const Packed& m : ParsePacket(ReadBytes(root / "out" / name)).messages) netmail += m.subject == kReplySubject;
  }
  return {matrix, netmail};
}

// ---- Judging a system ---------------------------------------------------------------------

// A name with each run of digits masked, so that what fails alike reads
// alike: "out/00050009.bsy.4711" is "out/#.bsy.#".
std::string Masked(const std::string& name) {
  std::string masked;
  for (char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      masked += c;
    } else if (masked.empty() || masked.back() != '#') {
      masked += '#';
    }
  }
  return masked;
}

// What a census of a finished system finds wrong; `marks` names it in
// short: the tokens lost or doubled, the files left behind.
struct Findings {
  bool lost = false, doubled = false, left = false;
  std::string text;
  std::set<std::string> marks;
  bool Complete() const { return !lost && !doubled && !left; }
  void Mark(const Tally& tally) {
    for (const std::string& d : tally.details) marks.insert(d.substr(0, d.find(' ')));
  }
};

Findings Examine(const fs::path& root, const SentMail& sent, const Scenario& s) {
  Findings f;
  const Census census = TakeCensus(root);
  const Tally tally = CheckDeliveries(sent, census, s.expect);
  std::ostringstream text;
  f.lost = tally.lost > 0;
  f.doubled = tally.doubled > 0;
  if (f.lost || f.doubled || tally.waiting > 0) {
    text << "\n    " << tally.lost << " lost, " << tally.doubled << " doubled, " << tally.waiting
         << " still waiting:" << tally.Describe();
  }
  f.Mark(tally);
  const std::vector<std::string> leftovers = MailLeftovers(root);
  for (const std::string& name : leftovers) f.marks.insert(Masked(name));
  if (!census.faults.empty()) f.marks.insert("unsound");
  f.left = tally.waiting > 0 || !leftovers.empty() || !census.faults.empty();
  if (!leftovers.empty()) text << "\n    left behind: " << testing::PrintToString(leftovers);
  if (!census.faults.empty()) text << "\n    unsound: " << testing::PrintToString(census.faults);
  if (s.areafix) {
    const std::vector<std::set<int>> links = LinksOf511(root);
    if (links.size() != 1 || links[0] != kLinksAfter) {
      f.lost = true;
      f.marks.insert("links");
      text << "\n    MARLOCK.CFG has " << links.size() << " NODE 2:5/11 line(s)"
           << (links.empty() ? "" : ", links " + testing::PrintToString(links[0])) << ", not once 1,2";
    }
    const auto [matrix, netmail] = Replies(root);
    if (matrix != 1 || netmail != 1) {
      (matrix < 1 || netmail < 1 ? f.lost : f.doubled) = true;
      f.marks.insert("reply");
      text << "\n    AreaFix reply " << matrix << " time(s) in MATRIX, " << netmail << " time(s) to 2:5/11";
    }
    if (fs::exists(root / "MARLOCK.CF$")) {
      f.left = true;
      f.marks.insert("MARLOCK.CF$");
      text << "\n    MARLOCK.CF$ left behind";
    }
  }
  f.text = text.str();
  return f;
}

// Right after a run that failed or was killed: bases sound, nothing
// visible twice.
Findings ExamineInterim(const fs::path& root, const SentMail& sent, const Scenario& s) {
  Findings f;
  const Census census = TakeCensus(root, true);
  Expect interim = s.expect;
  interim.interim = true;
  const Tally tally = CheckDeliveries(sent, census, interim);
  f.doubled = tally.doubled > 0;
  f.left = !census.faults.empty();
  if (f.doubled) f.Mark(tally);
  if (f.left) f.marks.insert("unsound");
  std::ostringstream text;
  if (f.doubled) text << "\n    right after the faulted run, doubled:" << tally.Describe();
  if (f.left) text << "\n    right after the faulted run, unsound: " << testing::PrintToString(census.faults);
  f.text = text.str();
  return f;
}

// Whether a failed run's output names the file the fault struck and the
// reason. A file written under a temporary name ("MARLOCK.JN$") may be
// named by the name it is written for, a directory being made by the one
// it is made in; after the disk filled up (enospc-from) any file may be the
// one that fails.
bool NamesFileAndReason(const std::string& output, const Hit& hit, const std::string& mode) {
  bool reason = false;
  for (int error : {EIO, ENOSPC, EINTR, ENOLCK}) reason |= output.find(std::strerror(error)) != std::string::npos;
  if (mode == "enospc-from") return reason;
  const std::string said = Upper(output);
  auto names = [&](std::string path) {
    for (const char* tail : {"?(deleted)", ".PID"}) {
      const std::size_t at = path.rfind(tail);
      if (at != std::string::npos && at + std::strlen(tail) == path.size()) path.erase(at);
    }
    path = path.substr(0, path.find("XXXXXX"));   // mkdtemp's random letters
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string base = path.substr(path.rfind('/') + 1);
    if (!base.empty() && base.back() == '$') base.pop_back();
    return !base.empty() && said.find(Upper(base)) != std::string::npos;
  };
  bool named = false;
  std::istringstream paths(hit.path);
  for (std::string path; std::getline(paths, path, '>');) {
    named |= names(path);
    if (hit.name == "mkdtemp" || hit.name == "mkdir") named |= names(path.substr(0, path.rfind('/')));
  }
  return named && reason;
}

// ---- The sweep --------------------------------------------------------------------------------

// How one point went.
struct Point {
  std::string mode;
  long at = 0;
  std::optional<Hit> hit;
  bool lost = false, doubled = false, crash = false, success = false, left = false, unnamed = false;
  std::string what;   // how the runs ended and what was found
  std::set<std::string> marks;
  bool Failed() const { return lost || doubled || crash || success || left || unnamed; }
  // Points that fail alike: the mode, what went wrong, and the tokens and
  // files it concerns, or where nothing names it, the call.
  std::string Kind() const {
    std::string kind = mode + ":" + (lost ? " lost" : "") + (doubled ? " doubled" : "") + (crash ? " crash" : "") +
                       (success ? " reported-as-success" : "") + (left ? " left" : "") +
                       (unnamed ? " unnamed" : "");
    if (marks.empty() || crash || unnamed) return kind + " at " + Call();
    std::string list;
    int shown = 0;
    for (const std::string& m : marks) {
      if (shown++ == 6) {
        list += " ...";
        break;
      }
      list += (list.empty() ? "" : " ") + m;
    }
    return kind + " [" + list + "]";
  }
  std::string Call() const { return hit ? hit->name + " " + Masked(hit->path) : "(not reached)"; }
};

// Rising numbers as runs: "3-7,9"; a long list cut short.
std::string Ranges(const std::vector<long>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size();) {
    if (text.size() > 160) return text + ",...";
    std::size_t last = i;
    while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
    text += (text.empty() ? "" : ",") + std::to_string(numbers[i]) +
            (last > i ? "-" + std::to_string(numbers[last]) : "");
    i = last + 1;
  }
  return text;
}

bool Syncs(const std::string& call) { return call == "fsync" || call == "fdatasync"; }

std::string HowItEnded(const Outcome& o) {
  if (o.hung) return "did not end";
  if (o.signaled) return "killed";
  return "status " + std::to_string(o.status);
}

std::string LastLines(const std::string& output, std::size_t count = 4) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find_first_not_of(" \r") != std::string::npos) lines.push_back(line);
  }
  std::string text;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    text += "\n      | " + lines[i];
  }
  return text;
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    ::setenv("MARLOCK_COMMIT_BYTES", "2048", 1);
    fs::create_directories(outputs_);
  }

  std::vector<std::string> Argv(const Scenario& s) const { return {Program("marlock"), s.command}; }

  // Small, and still committing a dozen times: 33 messages in four
  // packets (one in a bundle) and a stored one, three local posts a base.
  void Build(const Scenario& s) {
    MailLoad load;
    load.packets = s.inbound ? 4 : 0;
    load.bundles = s.inbound ? 1 : 0;
    load.messagesPerPacket = 8;
    load.storedMessages = s.inbound ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(MakeMailSystem(template_, load, sent_));
    int token = 5000;
    for (const std::string& base : s.postedTo) {
      ASSERT_NO_FATAL_FAILURE(PostLocalMail(template_, base, token, 3, sent_));
      token += 3;
    }
    if (s.areafix) {
      ASSERT_NO_FATAL_FAILURE(AddAreaFixRequest(template_, 900, sent_));
    }
    // What an earlier run set aside, its cause mended since: for RETOSS.
    if (s.setAside) {
      for (const std::string& name : FileNames(template_ / "work")) {
        fs::rename(template_ / "work" / name, template_ / "work" / (name.substr(0, name.size() - 4) + ".BAD"));
      }
      for (const std::string& name : FileNames(template_ / "in")) fs::rename(template_ / "in" / name, template_ / "bad" / name);
    }
  }

  fs::path Fresh(const std::string& name) {
    const fs::path root = dir_.path() / name;
    std::error_code ec;
    fs::remove_all(root, ec);
    CopySystem(template_, root);
    return root;
  }

  // Lists the calls of an uninterrupted run, twice: both lists must agree,
  // and the run must deliver exactly once.
  std::vector<Call> CountCalls(const Scenario& s) {
    std::vector<Call> first;
    for (int k = 0; k < 2; ++k) {
      const fs::path root = Fresh("count" + std::to_string(k));
      const fs::path report = outputs_ / ("count" + std::to_string(k) + ".txt");
      const Outcome o = fault_testing::RunWithFault(Argv(s), root, outputs_ / "count.out", "count", 0, report);
      EXPECT_EQ(o.status, 0) << o.output;
      EXPECT_FALSE(fault_testing::SanitizerReport(o.output)) << o.output;
      const Findings f = Examine(root, sent_, s);
      EXPECT_TRUE(f.Complete()) << "an uninterrupted " << s.name << " already fails:" << f.text;
      std::vector<Call> calls = fault_testing::ReadCalls(report);
      if (const char* keep = std::getenv("MARLOCK_FAULT_KEEP"); keep && k == 0) {
        std::error_code ec;
        fs::create_directories(keep, ec);
        fs::copy_file(report, fs::path(keep) / (std::string(s.name) + "-calls.txt"),
                      fs::copy_options::overwrite_existing, ec);
      }
      if (k == 0) {
        first = calls;
        continue;
      }
      const std::vector<std::string> a = fault_testing::Canonical(first), b = fault_testing::Canonical(calls);
      std::size_t same = 0;
      while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
      EXPECT_TRUE(a == b) << s.name << ": two uninterrupted runs make different calls; " << a.size() << " and "
                          << b.size() << " calls, the first difference at call " << same + 1 << ": "
                          << (same < a.size() ? a[same] : "(end)") << " / " << (same < b.size() ? b[same] : "(end)");
    }
    return first;
  }

  // Which calls of the class `letter` to strike: all of them, or one at
  // random in each of `count` slices of the run.
  static std::vector<long> Choose(long total, int count, bool full, std::mt19937& random) {
    std::vector<long> at;
    if (full || total <= count) {
      for (long n = 1; n <= total; ++n) at.push_back(n);
      return at;
    }
    for (int slice = 0; slice < count; ++slice) {
      const long low = 1 + slice * total / count, high = (slice + 1) * total / count;
      at.push_back(std::uniform_int_distribution<long>(low, std::max(low, high))(random));
    }
    return at;
  }

  static bool Crashed(const Outcome& o, bool injectedKill) {
    return o.hung || fault_testing::SanitizerReport(o.output) || (o.signaled && !injectedKill);
  }

  Point RunPoint(const Scenario& s, const FaultMode& mode, long at) {
    Point p;
    p.mode = mode.name;
    p.at = at;
    const fs::path root = Fresh("point");
    const fs::path report = outputs_ / "point.txt";
    std::ostringstream what;
    const Outcome faulted = fault_testing::RunWithFault(Argv(s), root, outputs_ / "faulted.out", mode.name, at, report);
    p.hit = fault_testing::ReadHit(report);
    if (!p.hit && !faulted.signaled) {
      std::printf("  %s %s N=%ld not reached: the run made %ld calls of the class\n", s.name, mode.name, at,
                  fault_testing::ReadCallsMade(report));
    }
    what << "faulted run " << HowItEnded(faulted);
    if (Crashed(faulted, p.hit && std::string(mode.name) == "kill")) {
      p.crash = true;
      what << " (crash)" << LastLines(faulted.output, 12);
    }
    const char* keep = std::getenv("MARLOCK_FAULT_KEEP");
    const fs::path kept = dir_.path() / "faulted";
    if (keep) {
      std::error_code ec;
      fs::remove_all(kept, ec);
      CopySystem(root, kept);
    }
    if (faulted.status == 0 && p.hit) {
      const Findings own = Examine(root, sent_, s);
      if (!own.Complete()) {
        p.success = true;
        p.marks.insert(own.marks.begin(), own.marks.end());
        what << ", which left:" << own.text;
      }
      // After a sync that failed, what the run wrote is not known to be on
      // the disk: the census cannot see that, a power failure would.
      if (Syncs(p.hit->name)) {
        p.success = true;
        p.marks.insert(p.hit->name + " " + Masked(p.hit->path));
        what << ", although " << p.hit->name << " " << p.hit->path << " failed";
      }
    } else if (faulted.status != 0) {
      p.unnamed = faulted.status > 0 && p.hit && !NamesFileAndReason(faulted.output, *p.hit, mode.name);
      if (p.unnamed) what << ", without naming the file and the reason";
      if (!faulted.signaled && !faulted.hung) what << LastLines(faulted.output);
      const Findings interim = ExamineInterim(root, sent_, s);
      p.doubled |= interim.doubled;
      p.left |= interim.left;
      p.marks.insert(interim.marks.begin(), interim.marks.end());
      what << interim.text;
    }

    Outcome rerun;
    int reruns = 0;
    while (reruns < kRunsToFinish && rerun.status != 0) {
      rerun = fault_testing::Run(Argv(s), root, outputs_ / "rerun.out");
      ++reruns;
      if (Crashed(rerun, false)) {
        p.crash = true;
        what << "\n    run " << reruns << " after it crashed:" << LastLines(rerun.output, 12);
      }
    }
    what << "; " << reruns << " run(s) after it";
    if (rerun.status != 0) {
      p.left = true;
      what << ", none ends with status 0:" << LastLines(rerun.output);
    }
    const Findings end = Examine(root, sent_, s);
    p.lost |= end.lost;
    p.doubled |= end.doubled;
    p.left |= end.left;
    p.marks.insert(end.marks.begin(), end.marks.end());
    if (!end.Complete()) what << "\n    in the end:" << end.text;
    p.what = what.str();

    if (keep && p.Failed()) {
      const std::string name = std::string(s.name) + "-" + mode.name + "-" + std::to_string(at);
      std::error_code ec;
      fs::create_directories(keep, ec);
      fs::remove_all(fs::path(keep) / (name + "-faulted"), ec);
      fs::remove_all(fs::path(keep) / (name + "-end"), ec);
      fs::copy(kept, fs::path(keep) / (name + "-faulted"), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               ec);
      fs::copy(root, fs::path(keep) / (name + "-end"), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               ec);
    }
    return p;
  }

  void Sweep(const Scenario& s) {
    ASSERT_NO_FATAL_FAILURE(Build(s));
    const std::vector<Call> calls = CountCalls(s);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(calls.empty()) << "the preload saw no call; is it loaded?";

    const bool full = EnvNumber("MARLOCK_FAULT_FULL", 0) != 0;
    const int count = std::max(1, EnvNumber("MARLOCK_FAULT_POINTS", kDefaultPoints));
    const unsigned seed = unsigned(EnvNumber("MARLOCK_FAULT_SEED", int(kDefaultSeed)));
    const char* only = std::getenv("MARLOCK_FAULT_MODES");
    std::printf("%s: %zu calls in a run, %s, seed %u\n", s.name, calls.size(),
                full ? "every point" : (std::to_string(count) + " points per mode").c_str(), seed);

    int failed = 0;
    int points = 0;
    struct Kind {
      std::vector<long> at;
      std::set<std::string> calls;
    };
    std::map<std::string, Kind> kinds;
    for (const FaultMode& mode : FaultModes()) {
      if (only && ("," + std::string(only) + ",").find("," + std::string(mode.name) + ",") == std::string::npos) {
        continue;
      }
      long total = 0;
      for (const Call& c : calls) total += c.classes.find(mode.calls) != std::string::npos;
      std::mt19937 random(seed + unsigned(std::hash<std::string>()(std::string(s.name) + mode.name)));
      Figures figures{s.name, mode.name};
      for (const long at : Choose(total, count, full, random)) {
        const Point p = RunPoint(s, mode, at);
        ++points;
        ++figures.points;
        figures.hit += p.hit.has_value();
        figures.lost += p.lost;
        figures.doubled += p.doubled;
        figures.crashes += p.crash;
        figures.success += p.success;
        figures.left += p.left;
        figures.unnamed += p.unnamed;
        if (!p.Failed()) continue;
        ++failed;
        Kind& kind = kinds[p.Kind()];
        kind.at.push_back(at);
        kind.calls.insert(p.Call());
        if (kind.at.size() == 1) {
          std::printf("  FAIL %s %s N=%ld, call %ld %s %s: %s\n", s.name, mode.name, at, p.hit ? p.hit->number : 0,
                      p.hit ? p.hit->name.c_str() : "-", p.hit ? p.hit->path.c_str() : "(not reached)",
                      p.what.c_str());
        }
      }
      Table().push_back(figures);
      std::printf("%-8s %-12s %5ld calls of its class, %d points, %d hit, %d lost, %d doubled, %d crashes, %d "
                  "reported as success, %d left, %d unnamed\n",
                  s.name, mode.name, total, figures.points, figures.hit, figures.lost, figures.doubled,
                  figures.crashes, figures.success, figures.left, figures.unnamed);
      std::fflush(stdout);
    }
    std::string summary;
    for (const auto& [name, kind] : kinds) {
      summary += "\n  " + std::to_string(kind.at.size()) + " x " + name + "\n      N=" + Ranges(kind.at) + "; calls:";
      int shown = 0;
      for (const std::string& call : kind.calls) {
        if (shown++ == 4) {
          summary += " ... (" + std::to_string(kind.calls.size()) + " in all)";
          break;
        }
        summary += (shown > 1 ? ", " : " ") + call;
      }
    }
    EXPECT_EQ(failed, 0) << s.name << ": " << failed << " of " << points << " points fail, by kind:" << summary;
  }

  testing_support::TempDir dir_{testing_support::MemoryTempParent()};
  const fs::path template_ = dir_.path() / "template";
  const fs::path outputs_ = dir_.path() / "outputs";
  SentMail sent_;
};

Expect Expecting(bool forwarded, bool exported) {
  Expect e;
  e.forwarded = forwarded;
  e.exported = exported;
  return e;
}

TEST_F(FaultSweep, Import) { Sweep({"IMPORT", "IMPORT", Expecting(false, false), true, {}, false}); }

TEST_F(FaultSweep, Toss) { Sweep({"TOSS", "TOSS", Expecting(true, true), true, {"pcb/decho/MSGS"}, false}); }

TEST_F(FaultSweep, Export) {
  Sweep({"EXPORT", "EXPORT", Expecting(false, true), false, {"pcb/cecho/MSGS", "pcb/decho/MSGS", "pcb/eecho/MSGS"}, false});
}

TEST_F(FaultSweep, AreaFix) { Sweep({"AREAFIX", "IMPORT", Expecting(false, false), true, {}, true}); }

TEST_F(FaultSweep, Retoss) { Sweep({"RETOSS", "RETOSS", Expecting(true, false), true, {}, false, true}); }

}  // namespace

namespace {

// A run killed just after its first commit in the middle of a packet: the
// journal says how far the packet was read, and the next run reads on from
// there. Nothing the commit covered arrives twice, nothing after it is lost.
TEST_F(FaultSweep, KilledAfterTheFirstCommitInsideAPacket) {
  const Scenario s{"RESUME", "IMPORT", Expecting(false, false), true, {}, false};
  MailLoad load;
  load.packets = 1;
  load.bundles = 0;
  load.messagesPerPacket = 24;
  load.storedMessages = 0;
  ASSERT_NO_FATAL_FAILURE(MakeMailSystem(template_, load, sent_));
  const std::vector<Call> calls = CountCalls(s);
  ASSERT_FALSE(HasFailure());

  // The first journal put in place after the packet was opened, and the
  // kill just before the next place to be killed after it.
  long kills = 0, at = 0;
  bool packetOpen = false;
  for (const Call& c : calls) {
    const bool killable = c.classes.find('k') != std::string::npos;
    kills += killable ? 1 : 0;
    if (c.name.find("open") != std::string::npos && c.path.find("work/") != std::string::npos &&
        EndsWithNoCase(c.path, ".PKT")) {
      packetOpen = true;
    }
    if (packetOpen && killable && c.name.starts_with("rename") && c.path.find("MARLOCK.JN") != std::string::npos) {
      at = kills + 1;
      break;
    }
  }
  ASSERT_GT(at, 0) << "no commit while the packet was read";

  const fs::path root = Fresh("resume");
  const fs::path report = outputs_ / "resume.txt";
  const Outcome killed = fault_testing::RunWithFault(Argv(s), root, outputs_ / "resume.out", "kill", at, report);
  ASSERT_TRUE(killed.signaled) << HowItEnded(killed) << LastLines(killed.output);
  ASSERT_EQ(FileNames(root / "work").size(), 1u) << "the packet waits";
  // The journal names the packet and how far the commit read it: past the
  // header, short of its end.
  const std::string journal = fixture_bytes::ReadBytes(root / "MARLOCK.JNL");
  const std::size_t progress = journal.find("\nI\t");
  ASSERT_NE(progress, std::string::npos) << journal;
  std::istringstream line(journal.substr(progress + 1, journal.find('\n', progress + 1) - progress - 1));
  std::vector<std::string> fields;
  for (std::string field; std::getline(line, field, '\t');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 7u) << journal;
  const long long offset = std::stoll(fields[4]);
  const auto packet = fs::directory_iterator(root / "work")->path();
  EXPECT_GT(offset, 58);
  EXPECT_LT(offset, static_cast<long long>(fs::file_size(packet)));
  EXPECT_FALSE(ExamineInterim(root, sent_, s).doubled);

  const Outcome rerun = fault_testing::Run(Argv(s), root, outputs_ / "rerun.out");
  EXPECT_EQ(rerun.status, 0) << LastLines(rerun.output);
  const Findings end = Examine(root, sent_, s);
  EXPECT_TRUE(end.Complete()) << end.text;
}

}  // namespace
