// Running real programs beside a test: binkd on loopback (its configuration,
// free ports, waiting for it to listen) and started programs that are
// stopped and reaped whatever the test's outcome, also when the test process
// itself dies.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace binkd_testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testing_support::FindProgram;

inline std::string FindBinkd() { return FindProgram("binkd"); }

// A loopback port nobody listens on right now.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls `done` every few milliseconds until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A started program with standard input from `input` (/dev/null unless
// given) and its output (both streams) in a file, run in `workdir` (the
// current directory unless given), in a process group of its own so that what it starts
// (binkd's session processes, an archiver) goes with it. The object stops and
// reaps it when it goes; the kernel kills it when the test process dies.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output, const std::string& workdir = "",
        const std::string& input = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here to exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open(input.c_str(), O_RDONLY);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(127);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);   // also here: no race with an early kill
  }
  ~Child() {
    if (pid_ <= 0 || Exited(std::chrono::seconds(0))) return;
    ::kill(-pid_, SIGTERM);
    if (!Exited(std::chrono::seconds(5))) Kill(SIGKILL);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }

  // True once the program has ended within `limit` (it is then reaped).
  bool Exited(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (done_) return true;
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) return done_ = true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Sends `signal` to the program's whole process group; for SIGKILL also
  // waits for the program to be gone.
  void Kill(int signal) {
    if (pid_ <= 0 || done_) return;
    ::kill(-pid_, signal);
    if (signal == SIGKILL && ::waitpid(pid_, &status_, 0) == pid_) done_ = true;
  }

  // The exit status once exited normally, -1 otherwise (still running, or
  // ended by a signal).
  int ExitStatus() const { return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  bool KilledBySignal() const { return done_ && WIFSIGNALED(status_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// A binkd configuration for one system of the test network: its address in
// the domain fidonet (zone 2 is the outbound's own zone), outbound, inbounds
// and log under `root`; `extra` holds the node lines and, for a system that
// answers calls, iport and bindaddr.
inline std::string BinkdConfig(const fs::path& root, const std::string& address, const std::string& outbound,
                               const std::string& extra) {
  return "domain fidonet " + outbound + " 2\n"
         "address " + address + "@fidonet\n"
         "sysname \"marlock test\"\nsysop \"Sysop\"\nlocation \"loopback\"\nnodeinfo 115200,TCP,BINKP\n"
         "inbound " + (root / "in").string() + "\n"
         "inbound-nonsecure " + (root / "insecure").string() + "\n"
         "log " + (root / "binkd.log").string() + "\nloglevel 6\n" + extra;
}

}  // namespace binkd_testing
