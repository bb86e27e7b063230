// A gateway run set up for the mailer and archiver tests: a temporary system
// directory with outbound, inbound, work, BAD and netmail directories, a
// Monday clock, a captured console, the project's archiver front-ends on PATH,
// and helpers to write outbound packets and read files back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "gateway/handoff/outbound.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace mailer_testing {

namespace fs = std::filesystem;

// Monday 7 December 1992, 04:28:39.
inline platform::LocalTime Monday() {
  platform::LocalTime t;
  t.year = 1992; t.month = 12; t.day = 7; t.hour = 4; t.minute = 28; t.second = 39; t.weekday = 1;
  return t;
}

using testing_support::PutArchiversOnPath;

// A fixed clock whose sleeps can stand for time in which another program
// (the mailer) does something.
class SleepHookEnv : public platform::FixedEnv {
 public:
  using FixedEnv::FixedEnv;
  void SleepMilliseconds(int ms) override {
    FixedEnv::SleepMilliseconds(ms);
    if (onSleep) onSleep(Sleeps());
  }
  std::function<void(int)> onSleep;   // given the number of sleeps so far
};

inline gateway::NodeRecord Node(std::int16_t zone, std::int16_t net, std::int16_t node, std::int16_t point = 0) {
  gateway::NodeRecord n;
  n.address = {zone, net, node, point};
  return n;
}

inline std::string Read(const fs::path& path) { return platform::ReadWholeFile(path.string()).value_or("<missing>"); }

inline bool Exists(const fs::path& path) { return fs::exists(path); }

// Names of the entries of a directory, sorted.
inline std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class MailerTest : public ::testing::Test {
 protected:
  MailerTest() : ctx_(env_, console_) {
    PutArchiversOnPath();
    for (const char* d : {"out", "in", "work", "bad", "mail", "mailer"}) fs::create_directory(d);
    gateway::Configuration& cfg = ctx_.cfg;
    cfg.origin = {2, 5, 2, 0};
    // Relative, as a sysop may configure them; paths given to other programs
    // must still come out absolute.
    cfg.outboundPath = "out/";
    cfg.inboundPath = "in/";
    cfg.workPath = "work/";
    cfg.badPath = "bad/";
    cfg.mailPath = "mail/";
    cfg.mailerPath = "mailer/";
    cfg.interfaceType = gateway::kBinkley;
    ctx_.lockRetryMilliseconds = 5;
  }

  void AddNode(gateway::NodeRecord n) {
    ctx_.cfg.nodes.push_back(std::move(n));
    ctx_.cfg.nodeCount = std::uint16_t(ctx_.cfg.nodes.size());
  }
  void AddAka(gateway::FidoAddress address, std::uint8_t number, std::string domain = "fidonet.org") {
    gateway::AkaRecord a;
    a.address = address;
    a.number = number;
    a.domain = std::move(domain);
    ctx_.cfg.akas.push_back(a);
    ctx_.cfg.akaCount = std::uint16_t(ctx_.cfg.akas.size());
  }

  // Writes an export packet for `node` holding `body` after its header and
  // returns the bytes the finished packet will hold (with its end mark).
  std::string WritePacket(int node, const std::string& body, gateway::PacketSet set = gateway::kExportSet) {
    return WritePacket(ctx_, node, body, set);
  }
  static std::string WritePacket(gateway::Context& ctx, int node, const std::string& body,
                                 gateway::PacketSet set = gateway::kExportSet) {
    platform::File& file = gateway::OpenNodePacket(ctx, node, set);
    file.Write(body);
    file.Flush();
    return Read(gateway::OpenPacketPath(ctx, node, set)) + std::string(2, '\0');
  }

  // Runs `body`, which must end the run; returns its exit status.
  template <typename F>
  int ExitStatusOf(F body) {
    try {
      body();
    } catch (const gateway::ProgramExit& e) {
      return e.status;
    }
    return -1;
  }

  testing_support::TempDir dir_;
  SleepHookEnv env_{Monday()};
  platform::CapturedConsole console_;
  gateway::Context ctx_;
};

}  // namespace mailer_testing
