// libFuzzer target: each input is an inbound bundle, its first byte the
// archiver its node is configured with (ZIP, ARC, ARJ, LZH), the rest the
// archive. The import's unpacking runs on it as a mail run does, through
// the real front-ends and Debian's archivers, within small bounds (1 MB,
// 50 files, 5 seconds), so that the 180 seconds of CI still reach every
// archiver. Besides crashes and sanitizer reports, an input fails when
// anything is left in the system's directories but packets taken into
// WORK, the bundle itself (in the inbound or in BAD) and the gateway's own
// files, or when a link stands anywhere: nothing an archive holds may be
// written outside the directory it is unpacked in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "gateway/core/context.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/import/unpack.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKinds[] = {"ZIP", "ARC", "ARJ", "LZH"};
// 2:5/10's bundles to 2:5/7 are named by the difference of the addresses.
constexpr const char* kBundle = "00000003.TU0";

[[noreturn]] void Escaped(const fs::path& path, const char* what) {
  std::fprintf(stderr, "unpack_fuzz: %s: %s\n", path.c_str(), what);
  std::abort();
}

bool IsPacket(const std::string& name) {
  return name.size() > 4 && gateway::AsciiUpper(name.substr(name.size() - 4)) == ".PKT";
}

// What may stand in the system's directory after a run; `ended` when the
// run ended early (a run that ends leaves its unpack directory to the next).
void CheckTree(const fs::path& root, bool ended) {
  static const std::set<std::string> top = {"MARLOCK.CFG", "MARLOCK.LOG", "MARLOCK.JNL", "MARLOCK.JN$",
                                            "MARLOCK.LCK", "MARLOCK.CNF", "MARLOCK.CN$", "in", "work", "bad"};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const fs::path rel = fs::relative(path, root);
    const std::string first = rel.begin()->string();
    if (it->is_symlink()) Escaped(path, "a link");
    if (top.count(first) == 0) Escaped(path, "outside the directories a run writes");
    if (it.depth() == 0) continue;
    const std::string name = path.filename().string();
    if (first == "in" || first == "bad") {
      if (it.depth() > 1 || !it->is_regular_file() || name.find(".TU") == std::string::npos) {
        Escaped(path, "no bundle in the inbound or in BAD");
      }
      continue;
    }
    // WORK: packets, and while a run that ended left it, its unpack directory.
    const std::string below = std::next(rel.begin())->string();
    if (below.rfind(".unpack-", 0) == 0) {
      if (!ended) Escaped(path, "an unpack directory left by a run that went on");
      continue;
    }
    if (it.depth() > 1 || !it->is_regular_file() || !IsPacket(name)) Escaped(path, "no packet taken into WORK");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const fs::path root = fuzzing::FreshRoot();
  for (const char* d : {"in", "work", "bad"}) fs::create_directories(root / d);
  const std::string kind = kKinds[data[0] % 4];
  fuzzing::Write(root / "in" / kBundle, fuzzing::Bytes(data + 1, size - 1));
  // Lain there a while: no mailer is still writing it.
  fs::last_write_time(root / "in" / kBundle, fs::file_time_type::clock::now() - std::chrono::hours(1));

  bool ended = false;
  {
    fuzzing::GatewayRun run;
    try {
      fuzzing::Configure(run, "ORIGIN 2:5/7\nFILE in\nWORK work\nBAD bad\nINTERFACE BINKLEY\n"
                              "UNPACK_SIZE 1\nUNPACK_FILES 50\nUNPACK_TIME 5\n"
                              "AREA 1 C_ECHO cecho\nNODE 2:5/10 1\nPKT_PWD SECRET\nCOMPRESS " + kind + "\n");
      run.ctx.logFile = platform::File::Open("MARLOCK.LOG", "ab");
      gateway::UnpackInbound(run.ctx);
    } catch (const gateway::ProgramExit&) {
      ended = true;   // a fatal error is a valid end of a run
    }
  }
  CheckTree(root, ended);
  return 0;
}
