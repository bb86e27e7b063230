// export_bench: times EXPORT of a generated system. Fifty areas, five nodes
// linked to every area, MESSAGES messages of 200 bytes to 8 KB spread evenly
// over the areas; the packer only moves the packet into the bundle path.
// The fixture is built and the export run each in a child process of its
// own, so the peak resident memory reported is the export's alone. A plain
// copy of the same input and output bytes, timed in the same run, gives the
// ratio.
//
//   export_bench [MESSAGES] [--dir DIR] [--keep] [--packer PATH]
//
// MESSAGES defaults to 100000 (at most 50 x 9999, the MAX_MSGS limit). The
// fixture goes into a new directory under DIR ($TMPDIR or /tmp), removed at
// the end unless --keep is given. Printed: messages exported, input bytes
// (the areas' message and index files), output bytes (the outbound
// directory), wall seconds, messages and bytes written per second, the
// export child's peak RSS, the copy's seconds and the ratio of the two times.

#include "bench/bench_support.h"
#include "gateway/config.h"
#include "gateway/context.h"
#include "gateway/output.h"
#include "gateway/pcboard.h"

#ifndef MARLOCK_MOVEPACKET
#define MARLOCK_MOVEPACKET "movepacket"
#endif

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr int kAreas = 50;
constexpr int kFirstArea = 101;
constexpr long kMaxPerArea = 9999;          // MAX_MSGS
constexpr std::size_t kMinText = 200;
constexpr std::size_t kMaxText = 8192;
constexpr std::size_t kConfigTextLimit = 64;   // a path or packer name in MARLOCK.CFG
constexpr int kCopyOutputs = 5;

struct Options {
  long messages = 100000;
  std::string parent;
  std::string packer = MARLOCK_MOVEPACKET;
  bool keep = false;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.parent = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--keep") {
      o.keep = true;
    } else if ((a == "--dir" || a == "--packer") && i + 1 < argc) {
      (a == "--dir" ? o.parent : o.packer) = argv[++i];
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string_view::npos) {
      o.messages = std::strtol(argv[i], nullptr, 10);
    } else {
      Die("usage: export_bench [MESSAGES] [--dir DIR] [--keep] [--packer PATH]");
    }
  }
  if (o.messages < 1 || o.messages > kAreas * kMaxPerArea) {
    Die("MESSAGES must be 1.." + std::to_string(kAreas * kMaxPerArea));
  }
  std::error_code ec;
  o.packer = fs::absolute(o.packer, ec).string();
  if (::access(o.packer.c_str(), X_OK) != 0) Die("packer not executable: " + o.packer);
  if (o.packer.size() > kConfigTextLimit) {
    Die("packer path longer than 64 characters, give a shorter one with --packer: " + o.packer);
  }
  return o;
}

// ---------------------------------------------------------------------------
// The fixture

constexpr const char* kNodes[] = {"2:5/10", "2:5/11", "2:5/12", "2:6/20", "2:7/30"};

std::string ConfigText(const Options& o) {
  std::string cfg =
      "; export_bench\n"
      "ORIGIN 2:5/1\n"
      "SYSOP Bench Sysop\n"
      "TAG The Benchmark BBS\n"
      "AKA 1 2:6/1\n"
      "NET_MAIL pcb/matrix\n"
      "LOST_MAIL pcb/lost\n"
      "MAIL mail\n"
      "PACKET out\n"
      "FILE in\n"
      "WORK work\n"
      "BAD bad\n"
      "FRONTDOOR fd\n"
      "PCBOARD pcb\n"
      "INTERFACE BINKLEY\n"
      "IGNORE_ECHO ON\n"
      "MAX_MSGS 9999\n";
  cfg += "ZIP " + o.packer + "\n";
  for (int a = 0; a < kAreas; ++a) {
    char line[96];
    std::snprintf(line, sizeof line, "AREA %d BENCH_%02d pcb/a%02d\n", kFirstArea + a, a, a);
    cfg += line;
  }
  for (const char* node : kNodes) {
    cfg += "NODE " + std::string(node) + " " + std::to_string(kFirstArea) + "-" +
           std::to_string(kFirstArea + kAreas - 1) + "\nCOMPRESS ZIP\n";
  }
  return cfg;
}

// Message i's text length: 200 .. 8192 bytes, spread by a multiplicative
// hash so neighbouring messages differ.
std::size_t TextSize(long i) {
  const std::uint64_t h = (std::uint64_t(i) * 2654435761u) % (kMaxText - kMinText + 1);
  return kMinText + std::size_t(h);
}

// PCBoard text of exactly `size` bytes: words on lines of up to 72
// characters, lines ended by 0xE3, no origin line.
std::string MessageText(long i, std::size_t size) {
  static constexpr const char* kWords[] = {
      "the",    "gateway", "packet", "node",   "echo",   "mail", "area",  "message", "sysop",
      "modem",  "zone",    "net",    "point",  "bundle", "tosser", "board", "conference",
      "reply",  "hello",   "fido",   "seen",   "path",   "origin", "today", "tomorrow"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  std::string text;
  text.reserve(size + 16);
  std::uint32_t seed = std::uint32_t(i) * 747796405u + 2891336453u;
  std::size_t lineLength = 0;
  while (text.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    const char* word = kWords[(seed >> 16) % kWordCount];
    const std::size_t length = std::strlen(word);
    if (lineLength > 0 && lineLength + 1 + length > 72) {
      text += char(gateway::kPcbLineEnd);
      lineLength = 0;
    } else if (lineLength > 0) {
      text += ' ';
      ++lineLength;
    }
    text += word;
    lineLength += length;
  }
  text.resize(size);
  const auto last = static_cast<unsigned char>(text.back());
  if (last == ' ' || last == gateway::kPcbLineEnd) text.back() = '.';
  return text;
}

void MakeDirectories() {
  for (const char* d : {"pcb", "pcb/matrix", "pcb/lost", "mail", "out", "in", "work", "bad", "fd"}) {
    fs::create_directories(d);
  }
  for (int a = 0; a < kAreas; ++a) {
    char d[32];
    std::snprintf(d, sizeof d, "pcb/a%02d", a);
    fs::create_directories(d);
  }
}

// Runs in the fixture child: every base created, the echo areas filled.
int BuildBases(long messages) {
  static constexpr const char* kFirst[] = {"JOHN", "MARY", "PETER", "ANNA", "BOB", "SUSAN", "KARL"};
  static constexpr const char* kLast[] = {"SMITH", "MILLER", "JONES", "WAGNER", "BROWN", "NOVAK"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  platform::FixedEnv env;
  QuietConsole console;
  gateway::Context ctx(env, console);
  try {
    gateway::ReadConfiguration(ctx);
    for (int a = 0; a < int(ctx.cfg.areas.size()); ++a) gateway::CreateBaseIfMissing(ctx, a);
    for (int a = 0; a < kAreas; ++a) {
      for (long i = a; i < messages; i += kAreas) {
        gateway::PcbMessageFields f;
        f.fromName = std::string(kFirst[i % 7]) + " " + kLast[i % 6];
        f.toName = i % 5 == 0 ? std::string("ALL") : std::string(kFirst[(i / 7) % 7]) + " " + kLast[(i / 6) % 6];
        f.subject = "Topic " + std::to_string(i % 1000) + " of the bench";
        f.dateTime = gateway::Format("%02ld %s %02ld  %02ld:%02ld:%02ld", 1 + i % 28, kMonths[i % 12],
                                     90 + i % 10, i % 24, i % 60, (i / 60) % 60);
        f.attribute = i % 17 == 0 ? 1 : 0;
        gateway::PostLocalMessage(ctx, a, f, MessageText(i, TextSize(i)));
      }
      gateway::WriteLocalPosts(ctx);
    }
  } catch (const gateway::ProgramExit& exit) {
    std::fprintf(stderr, "%s", console.err.c_str());
    return exit.status == 0 ? 1 : exit.status;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Running and measuring

std::vector<fs::path> InputFiles() {
  std::vector<fs::path> files;
  for (int a = 0; a < kAreas; ++a) {
    char name[32];
    std::snprintf(name, sizeof name, "pcb/a%02d/MSGS", a);
    files.emplace_back(name);
    files.emplace_back(std::string(name) + ".NDX");
  }
  return files;
}

// The messages the export counted, from its "Export (n): count" log entries.
long ExportedFromLog() {
  const auto log = platform::ReadWholeFile("MARLOCK.LOG");
  if (!log) return -1;
  long total = 0;
  static constexpr std::string_view kLabel = "Export (";
  for (std::size_t at = log->find(kLabel); at != std::string::npos; at = log->find(kLabel, at + 1)) {
    const std::size_t colon = log->find("):", at);
    if (colon == std::string::npos) break;
    total += std::strtol(log->c_str() + colon + 2, nullptr, 10);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);

  std::string pattern = (fs::absolute(o.parent) / "export-bench.XXXXXX").string();
  std::vector<char> dirName(pattern.begin(), pattern.end());
  dirName.push_back('\0');
  if (::mkdtemp(dirName.data()) == nullptr) Die("cannot create a directory under " + o.parent);
  const fs::path dir = dirName.data();
  fs::current_path(dir);

  MakeDirectories();
  if (!platform::WriteWholeFile("MARLOCK.CFG", ConfigText(o))) Die("cannot write MARLOCK.CFG");

  std::printf("export_bench: %ld messages, %d areas, %zu nodes in %s\n", o.messages, kAreas,
              std::size(kNodes), dir.c_str());
  const ChildResult fixture = RunChild([&] { return BuildBases(o.messages); });
  if (fixture.status != 0) Die("building the fixture in " + dir.string() + " failed");
  const std::vector<fs::path> inputs = InputFiles();
  const std::uint64_t inputBytes = TotalSize(inputs);
  std::printf("fixture built in %.2f s\n", fixture.seconds);

  // What a child that does nothing holds: the floor under the export's peak.
  const ChildResult idle = RunChild([] { return 0; });

  ::sync();   // nothing of the fixture left to write back while the export runs
  const ChildResult run = RunChild([] { return RunMarlockQuietly("EXPORT"); });
  if (run.status != 0) {
    Die("EXPORT failed with status " + std::to_string(run.status) + "; the fixture is left in " + dir.string());
  }
  const long exported = ExportedFromLog();
  const std::uint64_t outputBytes = TotalSize(FilesIn("out"));

  // The copy runs twice, each time from a clean page cache as the export
  // did; the faster run is the one compared.
  double copySeconds = 0;
  for (int k = 0; k < 2; ++k) {
    ::sync();
    const double seconds = PlainCopy(inputs, inputBytes, outputBytes, kCopyOutputs);
    copySeconds = k == 0 ? seconds : std::min(copySeconds, seconds);
  }

  std::printf("messages          %ld\n", exported);
  std::printf("input bytes       %llu\n", static_cast<unsigned long long>(inputBytes));
  std::printf("output bytes      %llu\n", static_cast<unsigned long long>(outputBytes));
  std::printf("seconds           %.3f  (user %.3f, system %.3f)\n", run.seconds, Seconds(run.usage.ru_utime),
              Seconds(run.usage.ru_stime));
  std::printf("messages/s        %.0f\n", double(exported) / run.seconds);
  std::printf("bytes written/s   %.0f  (%.1f MiB/s)\n", double(outputBytes) / run.seconds,
              double(outputBytes) / run.seconds / (1024.0 * 1024.0));
  std::printf("peak RSS KiB      %ld  (idle child %ld)\n", run.usage.ru_maxrss, idle.usage.ru_maxrss);
  std::printf("copy seconds      %.3f  (faster of two)\n", copySeconds);
  std::printf("ratio             %.2f\n", run.seconds / copySeconds);

  if (exported != o.messages) std::fprintf(stderr, "export_bench: %ld of %ld messages exported\n", exported, o.messages);
  fs::current_path(dir.parent_path());
  if (o.keep) {
    std::printf("kept %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return exported == o.messages ? 0 : 1;
}
