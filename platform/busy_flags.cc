#include "platform/busy_flags.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/files.h"

namespace platform {
namespace {

// binkd removes busy flags older than this itself (kill-old-bsy).
constexpr std::time_t kStaleFlagSeconds = 12 * 60 * 60;

bool ProcessGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

std::string FlagNumberFile(const std::string& path) { return path + "." + std::to_string(::getpid()); }

// The number is written to a file of our own first and the flag made a
// link to it, which fails while the flag exists: the flag is never seen
// empty, not even when the process is killed in between. Where the file
// system has no links the flag is created exclusively and then written.
bool CreateBusyFlag(const std::string& path, int& error, std::string& unwritten, int& leftover) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  const std::string own = FlagNumberFile(path);
  ::unlink(own.c_str());   // a stopped run of the same number may have left it
  int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    errno = 0;   // a short write sets none
    const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
    error = written ? 0 : (errno != 0 ? errno : EIO);
    ::close(fd);
    const bool linked = written && ::link(own.c_str(), path.c_str()) == 0;
    if (written && !linked) error = errno;
    if (::unlink(own.c_str()) != 0 && errno != ENOENT) leftover = errno;
    if (linked) return true;
    if (!written) unwritten = own;
    if (!written || (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP)) return false;
  }
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return false;
  }
  errno = 0;
  const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
  error = written ? 0 : (errno != 0 ? errno : EIO);
  ::close(fd);
  if (written) return true;
  ::unlink(path.c_str());   // a flag without its number would look like binkd's
  unwritten = path;
  return false;
}

bool TakeOverBusyFlag(const std::string& path) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  const std::string own = FlagNumberFile(path);
  ::unlink(own.c_str());   // a stopped run of the same number may have left it
  const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  errno = 0;
  const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
  int error = written ? 0 : errno;
  ::close(fd);
  if (written && ::rename(own.c_str(), path.c_str()) == 0) return true;
  if (written) error = errno;
  ::unlink(own.c_str());
  errno = error != 0 ? error : EIO;
  return false;
}

// A flag naming this very process is an earlier run's whose number came
// round again, or one this run could not remove: never the mailer's.
std::string StaleFlagReason(const std::string& path, std::time_t now) {
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return "";
  long pid = 0;
  std::size_t digits = 0;
  while (digits < text->size() && digits < 10 && std::isdigit(static_cast<unsigned char>((*text)[digits]))) {
    pid = pid * 10 + ((*text)[digits++] - '0');
  }
  if (digits > 0 && pid > 0) {
    if (pid == ::getpid()) return "naming this run's own process";
    if (ProcessGone(pid)) {
      char reason[64];
      std::snprintf(reason, sizeof reason, "of process %ld, which is gone", pid);
      return reason;
    }
    return "";
  }
  const std::optional<FileInfo> info = StatFile(path);
  if (info && now - info->modified > kStaleFlagSeconds) return "without a process number, older than 12 hours";
  return "";
}

bool RemoveBusyFlag(const std::string& path) {
  const bool removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  const int error = errno;
  NoteEntry(path);
  errno = error;
  return removed;
}

bool IsFlagFileOfGoneProcess(std::string_view name) {
  const std::size_t mark = name.find(".bsy.");
  if (mark == std::string_view::npos) return false;
  const std::string_view pid = name.substr(mark + 5);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos || pid.size() > 9) return false;
  return ProcessGone(std::stol(std::string(pid)));
}

}  // namespace platform
