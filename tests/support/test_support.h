// Small helpers shared by the tests: a temporary working directory, finding
// an installed program, and a way to run a program and collect what it
// prints.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

// The local time zone (TZ) while the object lives.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh directory that is the current directory while the object lives,
// in the system's temporary directory unless `parent` is given.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path())
      : old_(std::filesystem::current_path()) {
    std::string pattern = (parent / "marlock-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made ? made : "";
    std::filesystem::current_path(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path old_;
  std::filesystem::path path_;
};

// A directory in memory (/dev/shm) for tests whose timing should not depend
// on how busy the disk is; the temporary directory where there is none.
inline std::filesystem::path MemoryTempParent() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The path of `name` along PATH and the sbin directories, "" when absent.
inline std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

struct ProgramResult {
  int status = -1;       // exit status, or -1 when it did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs argv[0] (a path) with standard input from /dev/null and waits.
inline ProgramResult RunProgram(const std::vector<std::string>& argv) {
  ProgramResult result;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Only 1 and 2 may keep the pipes open in the child: a program that leaves
  // a server behind (tmux, binkd) must not hold the reader up.
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) {
    // Drain both pipes; the outputs here are small, so read stdout first.
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.out.append(buf, n);
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) result.err.append(buf, n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

// The directory of the built programs.
// The number of a process that has ended, as a flag a killed run left
// names; -1 when none could be started.
inline pid_t GoneProcessId() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

inline std::string BinDir() { return MARLOCK_BIN; }

inline std::string ArchiversDir() { return std::string(MARLOCK_SOURCE_DIR) + "/tools/archivers"; }

// The archiver front-ends first on PATH, as an installation puts them.
inline void PutArchiversOnPath() {
  const std::string dir = ArchiversDir();
  const char* old = std::getenv("PATH");
  std::string path = old ? old : "/usr/bin:/bin";
  if (path.rfind(dir + ":", 0) != 0) ::setenv("PATH", (dir + ":" + path).c_str(), 1);
}

}  // namespace testing_support
