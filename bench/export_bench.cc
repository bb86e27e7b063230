// export_bench: times EXPORT of a generated system. AREAS areas (50 unless
// --areas says otherwise), five nodes linked to every area, MESSAGES
// messages of 200 bytes to 8 KB spread evenly over the areas; the packer
// only moves the packet into the bundle path.
// The fixture is built and the export run each in a child process of its
// own, so the peak resident memory reported is the export's alone. A plain
// copy of the same input and output bytes, timed in the same run, gives the
// ratio.
//
//   export_bench [MESSAGES] [--areas N] [--nodes N] [--repeat N] [--dir DIR]
//                [--keep] [--packer PATH] [--csv FILE]
//
// MESSAGES defaults to 100000, at most 9999 per area: MAX_MSGS, the most
// one run exports from an area, is at most 9999. AREAS is 1 to 1024, the
// configuration's limit. The fixture goes into a new directory under DIR
// ($TMPDIR or /tmp), removed at the end unless --keep is given; it needs
// about 2.7 GB for 100,000 messages (the bases and the five nodes' bundles;
// the bundles go before the copy writes as much again, unless --keep is
// given). Printed: messages exported, input bytes (the areas' message and
// index files), output bytes (the outbound directory), wall, user and
// system seconds, messages and bytes written per second, microseconds per
// message, the export child's peak RSS, the copy's seconds and the ratio of
// the two times; then an EXPORT with nothing new, as cron starts it: the
// median time of five runs (or --repeat) and its system calls, counted by
// strace where it is installed. The copy is durable: written and synced,
// as dd conv=fdatasync does. --csv appends the same as one line to FILE.

#include "bench/bench_support.h"
#include "gateway/core/config.h"
#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "gateway/store/pcboard.h"

#ifndef MARLOCK_MOVEPACKET
#define MARLOCK_MOVEPACKET "movepacket"
#endif
#ifndef MARLOCK_PROGRAM
#define MARLOCK_PROGRAM "marlock"
#endif

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr long kMaxPerArea = 9999;          // MAX_MSGS
constexpr std::size_t kMinText = 200;
constexpr std::size_t kMaxText = 8192;

// Bytes per message on disk, a little above what this fixture averages
// (4,430 in a base with its index, 4,490 in each node's bundles), and per
// area (the empty base): for the room the run needs.
constexpr std::uint64_t kBaseBytesPerMessage = 4500;
constexpr std::uint64_t kBundleBytesPerMessage = 5000 * kNodeCount;
constexpr std::uint64_t kBytesPerArea = 20 * 1024;

using Options = CommonOptions;

Options ParseOptions(int argc, char** argv) {
  Options o = DefaultOptions(MARLOCK_MOVEPACKET);
  for (int i = 1; i < argc; ++i) {
    if (!TakeCommonOption(argc, argv, i, o)) {
      Die("usage: export_bench [MESSAGES] [--areas N] [--nodes N] [--repeat N] [--dir DIR] [--keep] [--packer PATH] "
          "[--csv FILE]");
    }
  }
  CheckCommonOptions(o, kMaxPerArea, "9999 per area, the most MAX_MSGS lets one run export");
  return o;
}

// The bases and the bundles, and the copy's output too when the bundles
// are kept.
std::uint64_t RoomNeeded(const Options& o) {
  const std::uint64_t n = std::uint64_t(o.messages);
  return n * kBaseBytesPerMessage + std::uint64_t(o.areas) * kBytesPerArea +
         (o.keep ? 2 : 1) * n * kBundleBytesPerMessage;
}

// ---------------------------------------------------------------------------
// The fixture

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

// Runs in the fixture child: every base created, the echo areas filled.
int BuildBases(long messages, int areas) {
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
    for (int a = 0; a < areas; ++a) {
      for (long i = a; i < messages; i += areas) {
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

std::vector<fs::path> InputFiles(int areas) {
  std::vector<fs::path> files;
  for (int a = 0; a < areas; ++a) {
    const fs::path base = AreaBase(a);
    files.push_back(base);
    files.emplace_back(base.string() + ".NDX");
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

// An EXPORT with nothing new, as cron starts it: the program itself, its
// median wall time over `runs` runs and, where strace is installed, the
// system calls of one more run (its children's included).
struct IdleRun {
  double seconds = 0;
  int runs = 0;
  long syscalls = -1;
};

IdleRun MeasureIdleRun(int runs) {
  IdleRun idle;
  idle.runs = runs;
  std::vector<double> times;
  for (int k = 0; k < runs; ++k) {
    const ChildResult r = RunProgram({MARLOCK_PROGRAM, "EXPORT"}, "idle.out");
    if (r.status != 0) Die("the idle EXPORT failed, see idle.out in " + fs::current_path().string());
    times.push_back(r.seconds);
  }
  idle.seconds = Median(times);
  const std::string strace = FindProgram("strace");
  if (strace.empty()) return idle;
  const ChildResult r = RunProgram({strace, "-f", "-c", "-o", "idle.strace", MARLOCK_PROGRAM, "EXPORT"}, "idle.out");
  const auto summary = platform::ReadWholeFile("idle.strace");
  if (r.status != 0 || !summary) return idle;
  // The last line: "100.00    t    u    calls    errors total".
  const std::size_t at = summary->rfind("total");
  const std::size_t line = summary->rfind('\n', at == std::string::npos ? 0 : at);
  if (at == std::string::npos || line == std::string::npos) return idle;
  std::vector<std::string> words;
  std::string word;
  for (char c : summary->substr(line + 1, at - line - 1)) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  // percent, seconds, usecs/call, calls and, when any failed, errors
  if (words.size() >= 4) idle.syscalls = std::strtol(words[3].c_str(), nullptr, 10);
  return idle;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);

  CheckRoom(o.parent, RoomNeeded(o), "EXPORT");
  const fs::path dir = MakeRunDirectory(o.parent, "export-bench");
  fs::current_path(dir);
  std::printf("export_bench: %ld messages, %d areas, %d nodes in %s\n", o.messages, o.areas, o.nodes,
              dir.c_str());
  std::printf("disk: about %s at most, %s free\n", DiskSize(RoomNeeded(o)).c_str(), DiskSize(FreeBytes(dir)).c_str());

  MakeSystemDirectories(o.areas);
  if (!platform::WriteWholeFile("MARLOCK.CFG", SystemConfig("export_bench", o, 0, ""))) {
    Die("cannot write MARLOCK.CFG");
  }
  const ChildResult fixture = RunChild([&] { return BuildBases(o.messages, o.areas); });
  if (fixture.status != 0) Die("building the fixture in " + dir.string() + " failed");
  std::uint64_t inputBytes = 0;   // summed without a list, see CountFiles
  for (int a = 0; a < o.areas; ++a) {
    inputBytes += fs::file_size(AreaBase(a)) + fs::file_size(AreaBase(a).string() + ".NDX");
  }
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
  if (!o.keep) {
    fs::remove_all("out");   // counted: room for the copy's output
    fs::create_directories("out");
  }
  const IdleRun cron = MeasureIdleRun(std::max(o.repeat, 5));

  const double copySeconds = FasterCopy(InputFiles(o.areas), inputBytes, outputBytes, o.nodes);

  Figures f;
  f.bench = "export_bench";
  f.command = "EXPORT";
  f.messages = o.messages;
  f.areas = o.areas;
  f.inputBytes = inputBytes;
  f.outputBytes = outputBytes;
  f.run = run;
  f.copySeconds = copySeconds;
  f.mustWrite = outputBytes;

  std::printf("messages          %ld\n", exported);
  std::printf("input bytes       %llu\n", static_cast<unsigned long long>(inputBytes));
  std::printf("output bytes      %llu\n", static_cast<unsigned long long>(outputBytes));
  PrintSeconds(f);
  std::printf("messages/s        %.0f\n", double(exported) / run.seconds);
  std::printf("bytes written/s   %.0f  (%.1f MiB/s)\n", double(outputBytes) / run.seconds,
              double(outputBytes) / run.seconds / (1024.0 * 1024.0));
  PrintCostAndRatio(f, idle);
  std::printf("\nEXPORT again, nothing new (a cron run), %d areas:\n", o.areas);
  std::printf("seconds           %.4f  (median of %d)\n", cron.seconds, cron.runs);
  if (cron.syscalls >= 0) {
    std::printf("system calls      %ld  (strace -f -c)\n", cron.syscalls);
  } else {
    std::printf("system calls      -  (strace is not installed)\n");
  }
  AppendCsv(o.csv, f);

  if (exported != o.messages) std::fprintf(stderr, "export_bench: %ld of %ld messages exported\n", exported, o.messages);
  fs::current_path(dir.parent_path());
  if (o.keep) {
    std::printf("kept %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return exported == o.messages ? 0 : 1;
}
