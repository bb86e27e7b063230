// Starting an external program and waiting for it, as DOS's EXEC did for the
// archivers. The program is looked up along PATH and given an argument
// vector, never a shell command line. Its standard input is /dev/null; its
// standard output and standard error arrive through one pipe, so the caller
// sees them interleaved as the program wrote them.
#pragma once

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

}  // namespace platform
