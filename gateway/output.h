// Console, log and error output of the gateway, and the open routines that
// end the run when a file cannot be opened. Every other module writes its log
// entries and errors through these.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/context.h"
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

// ": " and the system's text for errno, and a line end, on standard error.
void ReportSystemError(Context& ctx, int error);
// ReportError(text), the system error line for `error`, then exit status 1.
[[noreturn]] void FailWithSystemError(Context& ctx, std::string_view text, int error);
// ReportError(text), then exit status 1.
[[noreturn]] void Fail(Context& ctx, std::string_view text);
// Exit status 1 for an error that has been reported already.
[[noreturn]] void FailReported(Context& ctx);

// Opens a stream or ends the run with "Cannot open " and the name.
platform::File OpenFile(Context& ctx, std::string_view name, std::string_view mode);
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
