// Running marlock under the fault preload (tests/fault/fault_inject.cc) and
// reading what it reports: the numbered calls of a run, and the call a
// fault hit.
#pragma once

#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/fixture_bytes.h"

namespace fault_testing {

namespace fs = std::filesystem;

// The faults, each with the class of calls it strikes (the letters of the
// preload's count report).
struct FaultMode {
  const char* name;
  char calls;
};
inline const std::vector<FaultMode>& FaultModes() {
  static const std::vector<FaultMode> modes = {{"eio", 'e'},   {"enospc", 'n'}, {"enospc-from", 'n'},
                                               {"short", 's'}, {"eintr", 'i'},  {"kill", 'k'}};
  return modes;
}

// One call of a count report: "N name path classes thread".
struct Call {
  long number = 0;
  std::string name, path, classes;
  char thread = 'm';
  std::string Line() const { return name + " " + path + " " + classes; }
};

inline std::vector<Call> ReadCalls(const fs::path& report) {
  std::vector<Call> calls;
  std::istringstream in(fixture_bytes::ReadBytes(report));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Call c;
    std::string thread;
    if (words >> c.number >> c.name >> c.path >> c.classes >> thread) {
      c.thread = thread.empty() ? 'm' : thread[0];
      calls.push_back(c);
    }
  }
  return calls;
}

// A call list in a form two runs of the same system share: packets are
// named after the clock (eight hex digits), and the parallel syncs' opens,
// fsyncs, fdatasyncs and closes, and the parallel deletes' unlinks, come in
// the order the threads, the main one among them, take the files, so each
// stretch of such calls is sorted.
inline std::vector<std::string> Canonical(const std::vector<Call>& calls) {
  static const std::regex clockName("[0-9a-fA-F]{8}\\.");
  auto line = [](const Call& c) { return std::regex_replace(c.Line(), clockName, "########."); };
  auto syncing = [](const Call& c) {
    return c.name == "open" || c.name == "fsync" || c.name == "fdatasync" || c.name == "close" ||
           c.name == "unlink";
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < calls.size();) {
    if (!syncing(calls[i])) {
      lines.push_back(line(calls[i++]));
      continue;
    }
    const std::size_t first = lines.size();
    for (; i < calls.size() && syncing(calls[i]); ++i) lines.push_back(line(calls[i]));
    std::sort(lines.begin() + std::ptrdiff_t(first), lines.end());
  }
  return lines;
}

// The call a fault struck, from the "hit N name path" line of a report.
struct Hit {
  long number = 0;
  std::string name, path;
};

inline std::optional<Hit> ReadHit(const fs::path& report) {
  std::istringstream in(fixture_bytes::ReadBytes(report));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag;
    Hit h;
    if (words >> tag >> h.number >> h.name >> h.path && tag == "hit") return h;
  }
  return std::nullopt;
}

// How many calls of its class a faulted run made, from the "calls N" line
// the preload writes at exit; -1 when it did not get there.
inline long ReadCallsMade(const fs::path& report) {
  std::istringstream in(fixture_bytes::ReadBytes(report));
  long made = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("calls ", 0) == 0) made = std::atol(line.c_str() + 6);
  }
  return made;
}

// The sanitizer runtime this test runs with, if any: a sanitized marlock
// needs it first in LD_PRELOAD, before the preload.
inline std::string SanitizerRuntime() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("/libasan.so") != std::string::npos) *static_cast<std::string*>(data) = name;
        return 0;
      },
      &found);
  return found;
}

inline std::string Preload() {
  const std::string runtime = SanitizerRuntime();
  return (runtime.empty() ? "" : runtime + ":") + std::string(MARLOCK_FAULT_SHIM);
}

struct Outcome {
  int status = -1;          // exit status; -1 when killed or not ended
  bool signaled = false;    // ended by a signal
  bool hung = false;        // still running after the limit (then killed)
  std::string output;
};

// Runs `argv` in `root` with `env` added to the environment (the preload's
// variables) and waits for it.
inline Outcome Run(const std::vector<std::string>& argv, const fs::path& root, const fs::path& output,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  binkd_testing::Child child(argv, output.string(), root.string());
  for (const auto& [name, old] : saved) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Outcome o;
  o.hung = !child.Started() || !child.Exited(std::chrono::minutes(2));
  if (o.hung) child.Kill(SIGKILL);
  o.status = child.ExitStatus();
  o.signaled = child.KilledBySignal();
  o.output = fixture_bytes::ReadBytes(output);
  return o;
}

// What a sanitizer prints when it finds something.
inline bool SanitizerReport(const std::string& output) {
  return output.find("AddressSanitizer") != std::string::npos ||
         output.find("LeakSanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos;
}

// Runs `argv` under the preload in `mode`, the fault at the `at`-th call of
// its class; the preload's report goes to `report`.
inline Outcome RunWithFault(const std::vector<std::string>& argv, const fs::path& root, const fs::path& output,
                            const std::string& mode, long at, const fs::path& report) {
  std::error_code ec;
  fs::remove(report, ec);
  return Run(argv, root, output,
             {{"LD_PRELOAD", Preload()},
              {"MARLOCK_FAULT_MODE", mode},
              {"MARLOCK_FAULT_AT", std::to_string(at)},
              {"MARLOCK_FAULT_REPORT", report.string()}});
}

}  // namespace fault_testing
