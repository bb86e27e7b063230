// What the benchmarks share: a step run in a child process of its own (so
// the peak resident memory reported is the step's alone), a console that
// keeps only the tail of a run's output, file sizes, and the plain buffered
// copy that a run's time is compared with.
#pragma once

#include <errno.h>
#include <sys/resource.h>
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

#include "gateway/driver.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace bench {

namespace fs = std::filesystem;

inline constexpr std::size_t kCopyChunk = 8192;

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
// progress text in memory.
class QuietConsole : public platform::Console {
 public:
  QuietConsole() : Console(false) {}
  ~QuietConsole() override { Flush(); }
  std::string err;
  std::string tail;

 protected:
  void RawOut(std::string_view bytes) override {
    tail.append(bytes);
    if (tail.size() > 2048) tail.erase(0, tail.size() - 1024);
  }
  void RawErr(std::string_view bytes) override {
    if (err.size() < 65536) err.append(bytes);
  }
};

// Runs `body` in a child process and waits for it: its exit status, wall
// time and resource usage.
template <typename Body>
ChildResult RunChild(Body body) {
  std::fflush(nullptr);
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
// goes. Returns the seconds it took.
inline double PlainCopy(const std::vector<fs::path>& inputs, std::uint64_t inputBytes, std::uint64_t outputBytes,
                        int outputs) {
  fs::create_directories("copy");
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<StdioFile>> outs;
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

}  // namespace bench
