// Shared by the message base, control file and statistics tests: a gateway
// context in a fresh directory with a small configuration, and writers of
// PCBoard base bytes that do not use the gateway's own code, so that a fault
// there shows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/gateway/fixture_bytes.h"
#include "tests/support/test_support.h"

namespace pcboard_testing {

using fixture_bytes::Le16;
using fixture_bytes::Le32;
using fixture_bytes::Mbf;
using fixture_bytes::ReadBytes;
using fixture_bytes::Thursday;
using fixture_bytes::WriteBytes;

// Record 1 of a message file: the three numbers, then blanks as in a new base.
inline std::string BaseHeader(std::uint32_t high, std::uint32_t low, std::uint32_t active) {
  return Mbf(high) + Mbf(low) + Mbf(active) + std::string(116, ' ');
}

// A base at `messages` (and `messages`.NDX) with the header numbers given
// and an index of `indexSize` zero bytes.
inline void WriteBase(const std::string& messages, std::uint32_t high = 0, std::uint32_t low = 0,
                      std::uint32_t active = 0, std::size_t indexSize = 16384) {
  WriteBytes(messages, BaseHeader(high, low, active));
  WriteBytes(messages + ".NDX", std::string(indexSize, '\0'));
}

// A context in a fresh current directory. The configuration: C_ECHO (1) in
// cecho, D_ECHO (2) a transit area, E_ECHO (3) in eecho, then NET_MAIL in
// matrix/ and LOST_MAIL in lost/.
class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() : env(Thursday()), ctx(env, console) {
    ctx.lockRetryMilliseconds = 1000;
    ctx.cfg.netMailPath = "matrix/";
    ctx.cfg.lostMailPath = "lost/";
    ctx.cfg.mailPath = "mail/";
    AddArea(1, "C_ECHO", "cecho");
    AddArea(2, "D_ECHO", "decho", gateway::kPassthru);
    AddArea(3, "E_ECHO", "eecho");
    AddPseudoAreas();
  }

  void AddArea(std::int16_t number, const std::string& tag, const std::string& path,
               std::uint8_t kind = gateway::kNormal) {
    gateway::AreaRecord area;
    area.number = number;
    area.echoTag = tag;
    area.basePath = path;
    area.kind = kind;
    ctx.cfg.areas.push_back(area);
  }

  // The parser appends the two pseudo-areas after the configured ones.
  void AddPseudoAreas() {
    ctx.cfg.areaCount = static_cast<std::uint16_t>(ctx.cfg.areas.size());
    gateway::AreaRecord netmail;
    netmail.echoTag = "NET_MAIL";
    netmail.basePath = ctx.cfg.netMailPath;
    netmail.msgsName = "MATRIX";
    gateway::AreaRecord lost;
    lost.echoTag = "LOST_MAIL";
    lost.basePath = ctx.cfg.lostMailPath;
    lost.msgsName = "LOST";
    ctx.cfg.areas.push_back(netmail);
    ctx.cfg.areas.push_back(lost);
  }

  gateway::AreaRecord& Area(int index) { return ctx.cfg.areas[std::size_t(index)]; }

  std::string Out() {
    console.Flush();
    return console.out;
  }

  // Runs `f`, expecting the run to end with `status`.
  template <typename F>
  void ExpectExit(int status, F f) {
    try {
      f();
      ADD_FAILURE() << "the run did not end";
    } catch (const gateway::ProgramExit& exit) {
      EXPECT_EQ(exit.status, status);
    }
  }

  testing_support::TempDir dir;   // first: the others live inside it
  platform::FixedEnv env;
  platform::CapturedConsole console;
  gateway::Context ctx;
};

}  // namespace pcboard_testing
