// What the libFuzzer targets share: one private directory per process, made
// the current directory (the gateway and the editor read MARLOCK.CFG and
// MARLOCK.CNF from there) and emptied before every input, small file
// helpers, and a gateway run with a fixed clock and a quiet console.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "gateway/core/config.h"
#include "gateway/core/context.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace fuzzing {

namespace fs = std::filesystem;

inline void Write(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) std::abort();   // an input that is not written tests nothing
}

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An empty PCBoard base as the editor creates it: a header record with zero
// counts and an index of zeros.
inline void EmptyBase(const fs::path& path) {
  Write(path, std::string(12, '\0') + std::string(116, ' '));
  Write(path.string() + ".NDX", std::string(16384, '\0'));
}

inline fs::path MakeRoot() {
  std::string pattern = (fs::temp_directory_path() / "marlock-fuzz-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr || ::chdir(made) != 0) std::abort();
  return fs::path(made);
}

// The process's private directory, created once, removed at exit.
inline const fs::path& Root() {
  static const fs::path root = MakeRoot();
  // Registered after root is made, so it runs before root is destroyed.
  static const bool removedAtExit = std::atexit([] {
    std::error_code ignored;
    fs::remove_all(Root(), ignored);
  }) == 0;
  (void)removedAtExit;
  return root;
}

// Root() with nothing left in it from the last input.
inline const fs::path& FreshRoot() {
  const fs::path& root = Root();
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  return root;
}

// One gateway run: the Context with a fixed clock (Tuesday, 5 March 2024,
// 12:34:56) and a console that keeps what is written. With
// MARLOCK_FUZZ_SHOW set in the environment the console is shown at the end,
// to see what an input did.
struct GatewayRun {
  ~GatewayRun() {
    console.Flush();
    if (std::getenv("MARLOCK_FUZZ_SHOW") != nullptr) {
      std::fprintf(stderr, "--- console\n%s--- errors\n%s---\n", console.out.c_str(), console.err.c_str());
    }
  }

  platform::FixedEnv env{platform::LocalTime{2024, 3, 5, 12, 34, 56, 2, 0}};
  platform::CapturedConsole console;
  gateway::Context ctx{env, console};
};

// A small system, its directories relative to Root(): origin and an AKA, a
// plain and a dupe-checked echo area, two linked nodes (the first with an
// AreaFix password, the second sent from the AKA).
inline constexpr std::string_view kConfiguration =
    "ORIGIN 2:5/7\n"
    "AKA 1 2:6/1.3\n"
    "SYSOP John Smith\n"
    "NET_MAIL matrix\n"
    "LOST_MAIL lost\n"
    "MAIL mail\n"
    "PACKET out\n"
    "WORK work\n"
    "FILE in\n"
    "BAD bad\n"
    "FRONTDOOR mailer\n"
    "PCBOARD pcb\n"
    "INTERFACE BINKLEY\n"
    "NET_TOSS PCBOARD\n"
    "DUPE_CHECK 10\n"
    "AREA 1 C_ECHO cecho\n"
    "AREA 2 D_ECHO decho DUPE\n"
    "NODE 2:5/10 1,2\n"
    "PASSWORD SECRET\n"
    "NODE 2:6/2 1\n"
    "USE_AKA 1\n";

// Writes `text` as MARLOCK.CFG and reads it into the run's configuration.
// The directories it names are made by the targets that use them.
inline void Configure(GatewayRun& run, std::string_view text = kConfiguration) {
  Write("MARLOCK.CFG", text);
  gateway::ReadConfiguration(run.ctx);
}

}  // namespace fuzzing
