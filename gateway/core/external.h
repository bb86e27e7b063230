// The runner of external programs (the archivers): starts the program, shows
// what it prints while it runs and returns its exit code. On a terminal the
// output appears in a framed window in the middle of the screen; anywhere else
// (cron, a pipe) it is copied line by line to standard output, so a log of the
// run still shows it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"
#include "platform/process.h"

namespace gateway {

// Where `program`, as the configuration names it, is found: a name with a
// directory in it is taken as written (resolved as every configured path
// is); a bare name is looked up along PATH, then among the archiver
// front-ends installed with marlock (FrontEndDirectories). Empty when it is
// found nowhere or is no executable file.
std::string LocateProgram(std::string_view program);

// The directories of the installed front-ends, in the order searched: the
// one beside the running program (bin/../libexec/marlock, so a DESTDIR
// install and the build tree work), then the one of the install prefix.
std::vector<std::string> FrontEndDirectories();

// "ERROR: Cannot execute external program! " through the error printer,
// then the program and the system's reason for `error` in the log and on
// standard error.
void ReportCannotExecute(Context& ctx, std::string_view program, int error);

// Runs `program` (found as LocateProgram finds it) with `args` and waits.
// `window` asks for the framed window headed by `title` when standard output
// is a terminal; without it the program's output goes straight to the console.
// Returns the exit code, or -1 with errno set when the program could not be
// started. With `limits` the program runs bounded by them (platform/process.h)
// and `outcome`, when given, tells whether they stopped it.
int RunExternal(Context& ctx, std::string_view title, std::string_view program,
                const std::vector<std::string>& args, bool window, const platform::ProcessLimits* limits = nullptr,
                platform::LimitedResult* outcome = nullptr);

// A path as other programs (archivers, the mailer) are given it: native,
// resolved without regard to case, and absolute, so that it holds whatever
// the other program's working directory.
std::string ExternalPath(std::string_view path);

}  // namespace gateway
