#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace platform {
namespace {

// Owns the spawn attributes and file actions for the duration of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 128;
}

}  // namespace

ProcessResult RunProcess(std::string_view program, const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& onOutput) {
  return RunProcess(program, args, onOutput, ProcessLimits{});
}

LimitedResult RunProcess(std::string_view program, const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& onOutput, const ProcessLimits& limits) {
  LimitedResult result;
  const bool bounded = limits.seconds > 0 || limits.fileSize > 0 || limits.keepGoing;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);

  SpawnSetup setup;
  std::string name(program);
  if (limits.directory >= 0) {
    // A program named by a relative path is found from here, not from the
    // directory it starts in.
    if (name.find('/') != std::string::npos && name[0] != '/') {
      char here[4096];
      if (::getcwd(here, sizeof here) == nullptr) {
        result.startError = errno;
        return result;
      }
      name = std::string(here) + "/" + name;
    }
    if (const int rc = posix_spawn_file_actions_addfchdir_np(&setup.actions_, limits.directory); rc != 0) {
      result.startError = rc;
      return result;
    }
  }
  posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions_, write_end.get(), 2);
  // The child starts with default signal handling and nothing blocked,
  // whatever this process has set up for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr_, &all);
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A session of its own: no controlling terminal, and a process group
  // that can be killed whole.
  if (bounded) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr_, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The file size limit is inherited: set for the start only (this process
  // is single-threaded and writes nothing meanwhile).
  rlimit saved{};
  const bool sizeLimited = limits.fileSize > 0 && ::getrlimit(RLIMIT_FSIZE, &saved) == 0;
  if (sizeLimited) {
    rlimit bound = saved;
    if (bound.rlim_max == RLIM_INFINITY || rlim_t(limits.fileSize) < bound.rlim_max) bound.rlim_cur = rlim_t(limits.fileSize);
    ::setrlimit(RLIMIT_FSIZE, &bound);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (sizeLimited) ::setrlimit(RLIMIT_FSIZE, &saved);
  write_end.Close();
  if (rc != 0) {
    result.startError = rc;
    return result;
  }

  // Read until the pipe ends. A program may leave a background child that
  // keeps the pipe open; so the wait is checked whenever the pipe is quiet,
  // and once the program has gone only what is already there is read.
  bool exited = false;
  int wait_status = 0;
  char buffer[4096];
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  Clock::time_point asked = started;
  bool killed = false;
  // Kills the whole group once: the program and whatever it started.
  auto checkLimits = [&] {
    if (!bounded || killed || exited) return;
    const Clock::time_point now = Clock::now();
    if (limits.seconds > 0 && now - started >= std::chrono::seconds(limits.seconds)) {
      result.timedOut = true;
    } else if (limits.keepGoing && now - asked >= std::chrono::milliseconds(200)) {
      asked = now;
      result.stopped = !limits.keepGoing();
    }
    if (result.timedOut || result.stopped) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  };
  for (;;) {
    checkLimits();
    pollfd p = {read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, exited ? 0 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready > 0) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (onOutput) onOutput(std::string_view(buffer, std::size_t(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;   // end of the output
    }
    if (exited) break;
    if (::waitpid(pid, &wait_status, WNOHANG) == pid) exited = true;
  }
  while (!exited) {
    checkLimits();
    const int flag = bounded && !killed ? WNOHANG : 0;
    const pid_t got = ::waitpid(pid, &wait_status, flag);
    if (got == 0) {
      ::poll(nullptr, 0, 100);
      continue;
    }
    if (got == pid) {
      exited = true;
    } else if (errno != EINTR) {
      result.status = 128;
      return result;
    }
  }
  // What the group left running after its leader is gone goes too.
  if (bounded && (killed || result.timedOut || result.stopped)) ::kill(-pid, SIGKILL);
  result.status = StatusOf(wait_status);
  return result;
}

}  // namespace platform
