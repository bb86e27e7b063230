// What the benchmarks share: the options and the generated system (areas,
// nodes, MARLOCK.CFG), a step run in a child process of its own (so the peak
// resident memory reported is the step's alone), a console that keeps only
// the tail of a run's output, file sizes and free space, the plain buffered
// copy that a run's time is compared with, and the lines of figures.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/commands/driver.h"
#include "gateway/core/config_model.h"
#include "gateway/core/output.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace bench {

namespace fs = std::filesystem;

inline constexpr std::size_t kCopyChunk = 8192;
inline constexpr std::size_t kConfigTextLimit = 64;   // a path or packer name in MARLOCK.CFG
inline constexpr int kDefaultAreas = 50;
inline constexpr int kFirstArea = 101;
inline constexpr const char* kNodes[] = {"2:5/10", "2:5/11", "2:5/12", "2:6/20", "2:7/30"};
inline constexpr int kNodeCount = int(std::size(kNodes));

// The downlinks of a system of `count` nodes: the five above, then 2:8/1 on.
inline std::vector<std::string> NodeAddresses(int count) {
  std::vector<std::string> nodes;
  for (int k = 0; k < count; ++k) {
    nodes.push_back(k < kNodeCount ? std::string(kNodes[k]) : "2:8/" + std::to_string(k - kNodeCount + 1));
  }
  return nodes;
}

[[noreturn]] inline void Die(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
  std::exit(1);
}

struct ChildResult {
  int status = -1;
  double seconds = 0;
  struct rusage usage {};
};

// A console that keeps only the error output and the tail of standard
// output, so that a failing run can be shown without holding the whole
// progress text in memory. What goes to standard output is written to
// /dev/null as well, so that the run pays for its writes as from cron.
class QuietConsole : public platform::Console {
 public:
  QuietConsole() : Console(false), null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~QuietConsole() override {
    Flush();
    if (null_ >= 0) ::close(null_);
  }
  std::string err;
  std::string tail;

 protected:
  void RawOut(std::string_view bytes) override {
    if (null_ >= 0 && ::write(null_, bytes.data(), bytes.size()) < 0) null_ = -1;
    tail.append(bytes);
    if (tail.size() > 2048) tail.erase(0, tail.size() - 1024);
  }
  void RawErr(std::string_view bytes) override {
    if (err.size() < 65536) err.append(bytes);
  }

 private:
  int null_;
};

// Runs `body` in a child process and waits for it: its exit status, wall
// time and resource usage.
template <typename Body>
ChildResult RunChild(Body body) {
  std::fflush(nullptr);
  ::malloc_trim(0);   // the child starts with the parent's resident pages: no more of them than needed
  ChildResult r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, e.what());
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int wstatus = 0;
  if (::wait4(pid, &wstatus, 0, &r.usage) != pid) Die(std::string("wait4: ") + std::strerror(errno));
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// One gateway command in the current directory, its output kept quiet;
// shown only when the command fails.
inline int RunMarlockQuietly(const std::string& command) {
  QuietConsole console;
  const int status = gateway::RunMarlock({command}, platform::Env::System(), console);
  console.Flush();
  if (status != 0) {
    std::fprintf(stderr, "%s ended with status %d\n%s\n...%s\n", command.c_str(), status, console.err.c_str(),
                 console.tail.c_str());
  }
  return status;
}

// The regular files of `dir`, sorted.
inline std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// How many regular files `dir` holds and their bytes, counted without
// keeping a list: what the parent holds when it forks a run, the run's
// child holds too, and its peak resident memory would show it.
struct FileCount {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

inline FileCount CountFiles(const fs::path& dir) {
  FileCount count;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++count.files;
    count.bytes += e.file_size();
  }
  return count;
}

inline std::uint64_t TotalSize(const std::vector<fs::path>& files) {
  std::uint64_t total = 0;
  for (const fs::path& f : files) total += fs::file_size(f);
  return total;
}

struct StdioFile {
  explicit StdioFile(const fs::path& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {
    if (!f) Die("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  ~StdioFile() {
    if (f) std::fclose(f);
  }
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;
  std::FILE* f;
};

// Reads every input file and writes `outputBytes` in all to `outputs`
// files, each chunk read written out as often as keeps the output in step
// with the input, the way the gateway writes every message to each place it
// goes, and syncs them: a durable copy, as dd conv=fdatasync makes one.
// Returns the seconds it took.
inline double PlainCopy(const std::vector<fs::path>& inputs, std::uint64_t inputBytes, std::uint64_t outputBytes,
                        int outputs) {
  fs::create_directories("copy");
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<StdioFile>> outs;
    struct Synced {   // dd conv=fdatasync: the copy counts once its bytes are on the disk
      std::vector<std::unique_ptr<StdioFile>>& files;
      ~Synced() {
        for (auto& f : files) {
          if (std::fflush(f->f) != 0 || ::fdatasync(::fileno(f->f)) != 0) Die("copy: sync failed");
        }
      }
    } synced{outs};
    for (int k = 0; k < outputs; ++k) {
      outs.push_back(std::make_unique<StdioFile>(fs::path("copy") / ("out" + std::to_string(k)), "wb"));
    }
    std::vector<char> chunk(kCopyChunk);
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    int next = 0;
    for (const fs::path& in : inputs) {
      StdioFile src(in, "rb");
      std::size_t n;
      while ((n = std::fread(chunk.data(), 1, chunk.size(), src.f)) > 0) {
        read += n;
        const auto target = static_cast<std::uint64_t>(static_cast<unsigned __int128>(outputBytes) * read / inputBytes);
        while (written < target) {
          const std::size_t piece = std::size_t(std::min<std::uint64_t>(n, target - written));
          if (std::fwrite(chunk.data(), 1, piece, outs[next]->f) != piece) Die("copy: write failed");
          written += piece;
          next = (next + 1) % outputs;
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove_all("copy");
  return seconds;
}

inline double Seconds(const struct timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// What a child sent on to be written to the disk (its write_bytes, which
// the kernel counts in 512-byte blocks).
inline std::uint64_t WrittenBytes(const ChildResult& r) { return std::uint64_t(r.usage.ru_oublock) * 512; }

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median run of several by wall time.
inline ChildResult MedianRun(std::vector<ChildResult> runs) {
  std::sort(runs.begin(), runs.end(), [](const ChildResult& a, const ChildResult& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

// A program found along PATH, or empty.
inline std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs a program with its argument vector in the current directory, its
// output into `output`; its exit status, time and usage.
inline ChildResult RunProgram(const std::vector<std::string>& argv, const std::string& output) {
  return RunChild([&] {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 126;
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 127;
  });
}

// ---------------------------------------------------------------------------
// Options every benchmark takes

struct CommonOptions {
  long messages = 100000;
  int areas = kDefaultAreas;
  std::string parent;                  // the run directory goes under it
  std::string packer;
  std::string csv;                     // a file to append a summary line to
  bool keep = false;
  int nodes = kNodeCount;              // downlinks linked to every area
  int repeat = 1;                      // runs of each command; the median is shown
};

inline CommonOptions DefaultOptions(const char* packer) {
  CommonOptions o;
  const char* tmp = std::getenv("TMPDIR");
  o.parent = tmp && *tmp ? tmp : "/tmp";
  o.packer = packer;
  return o;
}

inline bool AllDigits(std::string_view a) {
  return !a.empty() && a.size() <= 9 && a.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes argv[i] (and its value) when it is one of the common options or
// MESSAGES; false for anything else.
inline bool TakeCommonOption(int argc, char** argv, int& i, CommonOptions& o) {
  const std::string_view a = argv[i];
  const bool hasValue = i + 1 < argc;
  if (a == "--keep") {
    o.keep = true;
  } else if (a == "--dir" && hasValue) {
    o.parent = argv[++i];
  } else if (a == "--packer" && hasValue) {
    o.packer = argv[++i];
  } else if (a == "--csv" && hasValue) {
    o.csv = argv[++i];
  } else if (a == "--nodes" && hasValue) {
    const std::string_view n = argv[++i];
    if (!AllDigits(n)) Die("--nodes takes a number");
    o.nodes = int(std::strtol(n.data(), nullptr, 10));
    if (o.nodes < 1 || o.nodes > gateway::kMaxNodes - 1) Die("--nodes must be 1.." + std::to_string(gateway::kMaxNodes - 1));
  } else if (a == "--repeat" && hasValue) {
    const std::string_view n = argv[++i];
    if (!AllDigits(n) || std::strtol(n.data(), nullptr, 10) < 1) Die("--repeat takes a number from 1");
    o.repeat = int(std::strtol(n.data(), nullptr, 10));
  } else if (a == "--areas" && hasValue) {
    const std::string_view n = argv[++i];
    if (!AllDigits(n)) Die("--areas takes a number");
    o.areas = int(std::strtol(n.data(), nullptr, 10));
    if (o.areas < 1 || o.areas > gateway::kMaxAreas) Die("--areas must be 1.." + std::to_string(gateway::kMaxAreas));
  } else if (AllDigits(a)) {
    o.messages = std::strtol(argv[i], nullptr, 10);
  } else {
    return false;
  }
  return true;
}

// MESSAGES within what `perArea` messages in each area allow, and a packer
// that can be named in MARLOCK.CFG. The paths become absolute: a run works
// in its fixture directory.
inline void CheckCommonOptions(CommonOptions& o, long perArea, const char* why) {
  const long most = o.areas * perArea;
  if (o.messages < 1 || o.messages > most) {
    Die("MESSAGES must be 1.." + std::to_string(most) + " with " + std::to_string(o.areas) + " areas (" + why +
        "); give more with --areas");
  }
  std::error_code ec;
  if (!o.csv.empty()) o.csv = fs::absolute(o.csv, ec).string();
  o.packer = fs::absolute(o.packer, ec).string();
  if (::access(o.packer.c_str(), X_OK) != 0) Die("packer not executable: " + o.packer);
  if (o.packer.size() > kConfigTextLimit) {
    Die("packer path longer than 64 characters, give a shorter one with --packer: " + o.packer);
  }
}

// ---------------------------------------------------------------------------
// The generated system

// Area a's echo tag and base directory: BENCH_00, pcb/a00, ... BENCH_999.
inline std::string AreaTag(int a) { return gateway::Format("BENCH_%02d", a); }
inline std::string AreaDir(int a) { return gateway::Format("pcb/a%02d", a); }
inline fs::path AreaBase(int a) { return fs::path(AreaDir(a)) / "MSGS"; }

// MARLOCK.CFG: `areas` areas, those whose index is a multiple of
// `dupeEvery` (when not 0) dupe-checked, every area linked to the five
// nodes and to `uplink` when given, the packer configured for ZIP; `extra`
// lines go before the areas.
inline std::string SystemConfig(std::string_view bench, const CommonOptions& o, int dupeEvery,
                                std::string_view extra, std::string_view uplink = {}) {
  std::string cfg = "; " + std::string(bench) +
                    "\n"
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
  cfg += extra;
  cfg += "ZIP " + o.packer + "\n";
  for (int a = 0; a < o.areas; ++a) {
    const bool dupe = dupeEvery != 0 && a % dupeEvery == 0;
    cfg += gateway::Format("AREA %d %s %s%s\n", kFirstArea + a, AreaTag(a).c_str(), AreaDir(a).c_str(),
                           dupe ? " DUPE" : "");
  }
  std::vector<std::string> nodes = NodeAddresses(o.nodes);
  if (!uplink.empty()) nodes.insert(nodes.begin(), std::string(uplink));
  for (const std::string& node : nodes) {
    cfg += gateway::Format("NODE %s %d-%d\nCOMPRESS ZIP\n", node.c_str(), kFirstArea, kFirstArea + o.areas - 1);
  }
  return cfg;
}

// The directories of the system in the current directory.
inline void MakeSystemDirectories(int areas) {
  for (const char* d : {"pcb", "pcb/matrix", "pcb/lost", "mail", "out", "in", "work", "bad", "fd"}) {
    fs::create_directories(d);
  }
  for (int a = 0; a < areas; ++a) fs::create_directories(AreaDir(a));
}

// A new directory under `parent` for one benchmark run.
inline fs::path MakeRunDirectory(const std::string& parent, const char* prefix) {
  std::string pattern = (fs::absolute(parent) / (std::string(prefix) + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) Die("cannot create a directory under " + parent);
  return name.data();
}

// ---------------------------------------------------------------------------
// Disk room

inline std::uint64_t FreeBytes(const fs::path& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) Die("statvfs " + dir.string() + ": " + std::strerror(errno));
  return std::uint64_t(s.f_bavail) * s.f_frsize;
}

// "1.5 GiB", or "300 MiB" below one GiB.
inline std::string DiskSize(std::uint64_t bytes) {
  const double mib = double(bytes) / (1024.0 * 1024.0);
  return mib < 1024 ? gateway::Format("%.0f MiB", mib) : gateway::Format("%.1f GiB", mib / 1024);
}

// Ends the benchmark before a step that needs more room under `dir` than
// is free, with a tenth to spare for everybody else.
inline void CheckRoom(const fs::path& dir, std::uint64_t needed, const std::string& step) {
  const std::uint64_t free = FreeBytes(dir);
  if (needed + needed / 10 > free) {
    Die(step + " needs about " + DiskSize(needed) + " under " + dir.string() + ", " + DiskSize(free) +
        " are free; give another place with --dir");
  }
}

// The durable copy runs twice, each time with nothing left to write back,
// as the run had; the faster time is the one compared.
inline double FasterCopy(const std::vector<fs::path>& inputs, std::uint64_t inputBytes, std::uint64_t outputBytes,
                         int outputs) {
  double fastest = 0;
  for (int k = 0; k < 2; ++k) {
    ::sync();
    const double seconds = PlainCopy(inputs, inputBytes, outputBytes, outputs);
    fastest = k == 0 ? seconds : std::min(fastest, seconds);
  }
  return fastest;
}

// ---------------------------------------------------------------------------
// Figures

// One measured command: what a summary line holds.
struct Figures {
  std::string bench;
  std::string command;
  std::string order;                   // how the input is arranged, or empty
  long messages = 0;
  int areas = 0;
  std::uint64_t inputBytes = 0;
  std::uint64_t outputBytes = 0;
  ChildResult run;
  double copySeconds = 0;
  std::uint64_t mustWrite = 0;         // what the written bytes are measured against
};

inline double Ratio(const Figures& f) { return f.run.seconds / f.copySeconds; }

inline void PrintSeconds(const Figures& f) {
  std::printf("seconds           %.3f  (user %.3f, system %.3f)\n", f.run.seconds, Seconds(f.run.usage.ru_utime),
              Seconds(f.run.usage.ru_stime));
}

// The per-message cost, so that runs of different sizes compare directly,
// the peak memory beside what an idle child holds, and the comparison.
inline void PrintCostAndRatio(const Figures& f, const ChildResult& idle) {
  const double n = double(std::max(f.messages, 1L)) / 1e6;
  std::printf("µs per message    %.2f  (user %.2f, system %.2f; copy %.2f)\n", f.run.seconds / n,
              Seconds(f.run.usage.ru_utime) / n, Seconds(f.run.usage.ru_stime) / n, f.copySeconds / n);
  std::printf("peak RSS KiB      %ld  (idle child %ld)\n", f.run.usage.ru_maxrss, idle.usage.ru_maxrss);
  std::printf("written to disk   %llu  (%.2f x the %s)\n", static_cast<unsigned long long>(WrittenBytes(f.run)),
              double(WrittenBytes(f.run)) / double(std::max<std::uint64_t>(f.mustWrite, 1)),
              f.command == "EXPORT" ? "output" : "input");
  std::printf("durable copy s    %.3f  (faster of two, synced)\n", f.copySeconds);
  std::printf("ratio             %.2f  (to the durable copy)\n", Ratio(f));
}

// Appends the figures as one comma-separated line to `path`, with a line
// of column names first when the file is new or empty.
inline void AppendCsv(const std::string& path, const Figures& f) {
  if (path.empty()) return;
  std::error_code ec;
  const bool fresh = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
  StdioFile out(path, "ab");
  std::string line;
  if (fresh) {
    line =
        "bench,command,order,messages,areas,input_bytes,output_bytes,seconds,user_seconds,system_seconds,"
        "peak_rss_kib,copy_seconds,ratio,us_per_message,written_bytes\n";
  }
  line += gateway::Format("%s,%s,%s,%ld,%d,%llu,%llu,%.3f,%.3f,%.3f,%ld,%.3f,%.3f,%.3f,%llu\n", f.bench.c_str(),
                          f.command.c_str(), f.order.c_str(), f.messages, f.areas,
                          static_cast<unsigned long long>(f.inputBytes), static_cast<unsigned long long>(f.outputBytes),
                          f.run.seconds, Seconds(f.run.usage.ru_utime), Seconds(f.run.usage.ru_stime),
                          f.run.usage.ru_maxrss, f.copySeconds, Ratio(f),
                          f.run.seconds * 1e6 / double(std::max(f.messages, 1L)),
                          static_cast<unsigned long long>(WrittenBytes(f.run)));
  if (std::fwrite(line.data(), 1, line.size(), out.f) != line.size() || std::fflush(out.f) != 0) {
    Die("cannot write " + path);
  }
}

}  // namespace bench
