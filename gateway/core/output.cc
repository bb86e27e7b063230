#include "gateway/core/output.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string Shown(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      shown += Format("\\x%02x", unsigned(u));
    } else {
      shown += c;
    }
  }
  return shown;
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

std::string FullPath(const Context& ctx, std::string_view name) {
  if (ctx.systemDirectory.empty() || name.starts_with('/')) return std::string(name);
  return ctx.systemDirectory + "/" + std::string(name);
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

std::string NotRegularNote(std::string_view name) {
  struct stat st;
  if (::lstat(platform::ResolvePath(name).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  if (S_ISLNK(st.st_mode)) return " (a link: not followed)";
  if (S_ISFIFO(st.st_mode)) return " (a pipe, not a regular file)";
  if (S_ISDIR(st.st_mode)) return " (a directory)";
  return " (a device or socket, not a regular file)";
}

namespace {

// The configured directory (PACKET, WORK, ...) a file cannot be opened in
// because the directory is not there, named by its keyword; nothing for
// any other file. The directory is what the sysop has to make, not the
// file the run wanted in it.
std::string MissingDirectory(const Context& ctx, std::string_view name) {
  const std::string native = platform::NativePath(name);
  const std::size_t cut = native.find_last_of('/');
  const std::string dir = cut == std::string::npos ? std::string() : native.substr(0, cut + 1);
  if (dir.empty() || platform::IsDirectory(dir)) return {};
  const Configuration& cfg = ctx.cfg;
  const std::pair<const char*, const std::string*> configured[] = {
      {"PACKET", &cfg.outboundPath}, {"FILE", &cfg.inboundPath},      {"WORK", &cfg.workPath},
      {"BAD", &cfg.badPath},         {"MAIL", &cfg.mailPath},         {"NET_MAIL", &cfg.netMailPath},
      {"LOST_MAIL", &cfg.lostMailPath}, {"PCBOARD", &cfg.pcboardPath}, {"FRONTDOOR", &cfg.mailerPath}};
  for (const auto& [keyword, path] : configured) {
    if (*path == dir) return std::string(keyword) + " directory " + FullPath(ctx, dir);
  }
  return {};
}

}  // namespace

platform::File OpenFile(Context& ctx, std::string_view name, std::string_view mode) {
  platform::File file = platform::File::Open(name, mode);
  if (!file) {
    const int error = errno;
    const std::string missing = error == ENOENT || error == ENOTDIR ? MissingDirectory(ctx, name) : "";
    FailWithSystemError(ctx, "Cannot open " + (missing.empty() ? FullPath(ctx, name) + NotRegularNote(name) : missing), error);
  }
  return file;
}

OthersMasked::OthersMasked() : saved_(::umask(S_IRWXO)) { ::umask(saved_ | S_IRWXO); }

OthersMasked::~OthersMasked() { ::umask(saved_); }

platform::File CreatePasswordFile(Context& ctx, std::string_view name) {
  platform::File file;
  {
    const OthersMasked masked;
    file = OpenFile(ctx, name, "wb");
  }
  if (::fchmod(fileno(file.Stream()), kPasswordFileMode) != 0) {
    FailWithSystemError(ctx, "Cannot set the permissions of " + file.Path(), errno);
  }
  return file;
}

void RestrictPasswordFile(Context& ctx, std::string_view path) {
  const std::string resolved = platform::ResolvePath(path);
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return;   // nothing there to keep from others
  struct stat st {};
  const bool done = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ((st.st_mode & 07777) == kPasswordFileMode || ::fchmod(fd, kPasswordFileMode) == 0);
  const int error = fd < 0 ? errno : (done ? 0 : (S_ISREG(st.st_mode) ? errno : EINVAL));
  if (fd >= 0) ::close(fd);
  if (done) return;
  ReportError(ctx, "ERROR: Cannot set the permissions of " + std::string(path));
  ReportSystemError(ctx, error);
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
    FailWithSystemError(ctx, "Cannot read from " + path + NotRegularNote(path), error);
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
