// Starting an external program and waiting for it, as DOS's EXEC did for the
// archivers. The program is looked up along PATH and given an argument
// vector, never a shell command line. Its standard input is /dev/null; its
// standard output and standard error arrive through one pipe, so the caller
// sees them interleaved as the program wrote them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessResult {
  // The exit status; 128 + the signal number when a signal ended the
  // program; -1 when it could not be started.
  int status = -1;
  int startError = 0;   // errno when status is -1
};

// Runs `program` with `args` (argv[1] onwards) and waits for it. `onOutput`
// receives the program's output in the pieces in which it arrives.
ProcessResult RunProcess(std::string_view program, const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& onOutput);

// Bounds for a program that works on what strangers sent (the unpackers).
// It runs in a session of its own, without a controlling terminal, so it
// can never stop to ask there; when it runs too long, or `keepGoing` says
// no, its whole process group is killed.
struct ProcessLimits {
  int seconds = 0;                         // 0: no time limit
  std::uint64_t fileSize = 0;              // the most any file it writes may grow to; 0: none
  std::function<bool()> keepGoing;         // asked a few times a second while it runs
  // An open directory the program starts in, -1 for this process's own.
  // It is entered through the descriptor, never by a name: what stands
  // under the directory's name by then does not matter.
  int directory = -1;
};

struct LimitedResult : ProcessResult {
  bool timedOut = false;
  bool stopped = false;   // keepGoing said no
};

LimitedResult RunProcess(std::string_view program, const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& onOutput, const ProcessLimits& limits);

}  // namespace platform
