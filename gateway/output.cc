#include "gateway/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gateway {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? n : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

void SendToCaller(Context& ctx, std::string_view text) {
  if (!ctx.doorMode || !ctx.caller) return;
  if (!ctx.caller->Send(text)) ctx.doorMode = 0;   // the caller is gone
}

void LogWrite(Context& ctx, std::string_view text) {
  if (ctx.logFile) ctx.logFile.Write(text);
  SendToCaller(ctx, text);
}

// The caller sees the line feed and the blanks too, then the CR that takes
// the new entry back to the left edge.
void NewLogEntry(Context& ctx) {
  LogWrite(ctx, "\n             ");
  SendToCaller(ctx, "\r");
}

// The bell goes only where someone can hear it: to a terminal on standard
// error, never into a cron mail or a log, and to the caller.
void WriteErrorLine(Context& ctx, std::string_view text) {
  std::string line(text);
  line += '\n';
  const bool bell = !ctx.cfg.bellOff;
  ctx.console.WriteError(bell && ctx.console.ErrorIsTerminal() ? line + '\a' : line);
  SendToCaller(ctx, bell ? line + '\a' : line);
}

void ReportError(Context& ctx, std::string_view text) {
  NewLogEntry(ctx);
  if (ctx.logFile) ctx.logFile.Write(text);
  WriteErrorLine(ctx, text);
}

void ReportSystemError(Context& ctx, int error) {
  ctx.console.WriteError(Format(": %s\n", std::strerror(error)));
}

void Fail(Context& ctx, std::string_view text) {
  ReportError(ctx, text);
  throw ProgramExit{1};
}

void FailReported(Context&) { throw ProgramExit{1}; }

void FailWithSystemError(Context& ctx, std::string_view text, int error) {
  ReportError(ctx, text);
  ReportSystemError(ctx, error);
  throw ProgramExit{1};
}

platform::File OpenFile(Context& ctx, std::string_view name, std::string_view mode) {
  platform::File file = platform::File::Open(name, mode);
  if (!file) {
    int error = errno;
    FailWithSystemError(ctx, "Cannot open " + std::string(name), error);
  }
  return file;
}

std::size_t ReadOrFail(Context& ctx, platform::File& file, void* data, std::size_t size) {
  errno = 0;
  const std::size_t got = file.Read(data, size);
  if (got < size && file.Failed()) {
    const int error = errno ? errno : EIO;
    FailWithSystemError(ctx, "Cannot read from " + file.Path(), error);
  }
  return got;
}

std::optional<std::string> ReadFileOrFail(Context& ctx, const std::string& path) {
  errno = 0;
  std::optional<std::string> bytes = platform::ReadWholeFile(path);
  if (!bytes && errno != ENOENT && errno != ENOTDIR) {
    const int error = errno ? errno : EIO;
    FailWithSystemError(ctx, "Cannot read from " + path, error);
  }
  return bytes;
}

void SeekOrFail(Context& ctx, platform::File& file, std::int64_t offset) {
  if (!file.Seek(offset)) FailWithSystemError(ctx, "Cannot seek in " + file.Path(), errno);
}

platform::File OpenHandle(Context& ctx, std::string_view name, std::string_view mode) {
  platform::File file = OpenFile(ctx, name, mode);
  file.SetUnbuffered();
  return file;
}

void SetFileBuffer(Context& ctx, platform::File& file, std::string_view name, std::size_t size) {
  if (!file.SetBuffer(size)) {
    int error = errno;
    ReportError(ctx, "Failed to set up buffer for " + std::string(name));
    ReportSystemError(ctx, error);
  }
}

}  // namespace gateway
