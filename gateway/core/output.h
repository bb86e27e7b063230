// Console, log and error output of the gateway, and the open routines that
// end the run when a file cannot be opened. Every other module writes its log
// entries and errors through these.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/core/context.h"
#include "platform/files.h"

namespace gateway {

// Thrown to end the run with an exit status; only the program's entry point
// catches it.
struct ProgramExit {
  int status;
};

inline constexpr char kVersionMajor = '1';
inline constexpr char kVersionMinor = '3';

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A name from outside (a file or archive member name, an area tag, a field
// of a message header) as the log and the console show it: control
// characters (below 0x20, and 0x7F) written as \xNN, so that no name can
// move the cursor, clear a screen or begin a line of its own.
std::string Shown(std::string_view name);

// A line feed and 13 spaces through LogWrite, then a CR to the caller in
// door mode.
void NewLogEntry(Context& ctx);
// Text to the log without a line end; in door mode to the caller as well.
void LogWrite(Context& ctx, std::string_view text);
// Text to the caller when in door mode; a failed send ends door mode.
void SendToCaller(Context& ctx, std::string_view text);
// The error printer: new log entry, text to the log, text with "\n\a" (or
// "\n" with BELL OFF) to standard error and to the caller.
void ReportError(Context& ctx, std::string_view text);
// The screen and caller half of the error printer: text, line feed and the
// bell (BELL ON; on standard error only when that is a terminal).
void WriteErrorLine(Context& ctx, std::string_view text);

// How an error names a file: a relative name below the system directory
// given with -d, as it is otherwise.
std::string FullPath(const Context& ctx, std::string_view name);

// ": " and the system's text for errno, and a line end, on standard error.
void ReportSystemError(Context& ctx, int error);
// ReportError(text), the system error line for `error`, then exit status 1.
[[noreturn]] void FailWithSystemError(Context& ctx, std::string_view text, int error);
// ReportError(text), then exit status 1.
[[noreturn]] void Fail(Context& ctx, std::string_view text);
// Exit status 1 for an error that has been reported already.
[[noreturn]] void FailReported(Context& ctx);

// Opens a stream or ends the run with "Cannot open " and the name.
// What stands under `name` when that is no regular file (" (a link: not
// followed)", a pipe, a device), for an error that names it; empty else.
std::string NotRegularNote(std::string_view name);
platform::File OpenFile(Context& ctx, std::string_view name, std::string_view mode);
// Packets, bundles and the MARLOCK.CFG that AreaFix writes carry packet
// and AreaFix passwords: they are readable by their owner and their group
// only (the mailer runs in the group and must read what it sends),
// whatever the umask.
inline constexpr mode_t kPasswordFileMode = 0640;
// While one lives, what this process creates, and what the programs it
// starts create, gives others no permission, whatever the umask.
class OthersMasked {
 public:
  OthersMasked();
  ~OthersMasked();
  OthersMasked(const OthersMasked&) = delete;
  OthersMasked& operator=(const OthersMasked&) = delete;

 private:
  mode_t saved_;
};
// OpenFile(name, "wb") for a file that carries a password: never readable
// by others, not even for an instant, then kPasswordFileMode.
platform::File CreatePasswordFile(Context& ctx, std::string_view name);
// Gives the regular file at `path` (never one a link points to)
// kPasswordFileMode; reports when it cannot. Nothing when there is none.
void RestrictPasswordFile(Context& ctx, std::string_view path);

// Reads up to `size` bytes (fewer at the end of the file) or ends the run
// with "Cannot read from " and the file's name.
std::size_t ReadOrFail(Context& ctx, platform::File& file, void* data, std::size_t size);
// The bytes of the file at `path`, nothing when there is no such file; a
// file that cannot be read ends the run with "Cannot read from ".
std::optional<std::string> ReadFileOrFail(Context& ctx, const std::string& path);
// Moves to `offset` from the start or ends the run with "Cannot seek in ".
void SeekOrFail(Context& ctx, platform::File& file, std::int64_t offset);
// The same for an unbuffered handle.
platform::File OpenHandle(Context& ctx, std::string_view name, std::string_view mode);
// Full buffering of `size`; on failure "Failed to set up buffer for " and
// the stream stays as it was.
void SetFileBuffer(Context& ctx, platform::File& file, std::string_view name, std::size_t size);

}  // namespace gateway
