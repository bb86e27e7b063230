// The installed system: cmake --install into a DESTDIR puts the programs,
// the archiver front-ends, the manual pages and the documentation where a
// Debian system keeps them; the installed marlock, run with nothing but
// cron's PATH, finds the front-ends by itself and exchanges mail between two
// systems; every manual page renders without a warning; and, where dpkg can
// be used, the .deb that cpack makes installs, runs and is removed again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramResult;
using testing_support::RunProgram;

const std::string kBuild = MARLOCK_BUILD_DIR;

// Runs argv, its program looked up along PATH when it is a bare name.
ProgramResult Exec(std::vector<std::string> argv) {
  if (argv[0].find('/') == std::string::npos) argv[0] = testing_support::FindProgram(argv[0]);
  return RunProgram(argv);
}

// Runs `program` in `dir` with an environment of PATH=/usr/bin:/bin alone,
// as cron starts it.
ProgramResult RunAsCron(const fs::path& dir, const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "/bin/sh", "-c",
                                      "cd \"$0\" && exec \"$@\"", dir.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  return RunProgram(command);
}

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::WriteWholeFile(path.string(), bytes));
}

std::string Read(const fs::path& path) { return platform::ReadWholeFile(path.string()).value_or("<missing>"); }

// A system of its own in `dir`: its directories, bases made by pcbpost and
// a MARLOCK.CFG that links it to `peer`, packing for it with `compress`.
void MakeSystem(const fs::path& dir, const std::string& pcbpost, const std::string& address,
                const std::string& peer, const std::string& compress) {
  for (const char* sub : {"mail", "out", "in", "work", "bad"}) fs::create_directories(dir / sub);
  Write(dir / "MARLOCK.CFG",
        "ORIGIN " + address + "\nSYSOP Sam Sysop\nTAG An installed system (" + address + ")\n"
        "AREA 1 C_ECHO pcb/cecho DUPE\nNET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\n"
        "MAIL mail\nPACKET out\nFILE in\nWORK work\nBAD bad\nINTERFACE BINKLEY\n"
        "NODE " + peer + " 1\nCOMPRESS " + compress + "\n");
  for (const char* base : {"pcb/cecho/MSGS", "pcb/matrix/MATRIX", "pcb/lost/LOST"}) {
    const ProgramResult made = RunAsCron(dir, {pcbpost, "--create", base});
    ASSERT_EQ(made.status, 0) << made.err;
  }
}

// A message posted on A travels in a bundle to B: EXPORT on A, the bundle
// carried to B's inbound as binkd would, IMPORT on B. Both runs start the
// installed marlock from cron's environment.
void ExchangeMail(const fs::path& root, const std::string& bin, const std::string& compress) {
  const fs::path a = root / "A", b = root / "B";
  MakeSystem(a, bin + "/pcbpost", "2:5/2", "2:5/7", compress);
  MakeSystem(b, bin + "/pcbpost", "2:5/7", "2:5/2", compress);
  Write(a / "text", "Hello from an installed marlock.\n");
  const ProgramResult posted = RunAsCron(a, {"/bin/sh", "-c", "exec \"$0\" pcb/cecho/MSGS SAM ALL Installed < text",
                                             bin + "/pcbpost"});
  ASSERT_EQ(posted.status, 0) << posted.err;

  const ProgramResult exported = RunAsCron(a, {bin + "/marlock", "EXPORT"});
  EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
  EXPECT_EQ(exported.err, "") << "no warning, no error, no bell";
  const std::string log = Read(a / "MARLOCK.LOG");
  EXPECT_TRUE(log.ends_with(" Normal exit")) << log;
  std::vector<fs::path> bundles;
  for (const auto& e : fs::directory_iterator(a / "out")) {
    if (e.path().extension().string().size() == 4 && e.path().extension() != ".FLO") bundles.push_back(e.path());
  }
  ASSERT_EQ(bundles.size(), 1u) << log;
  EXPECT_NE(Read(a / "out/00050007.FLO").find(bundles[0].string()), std::string::npos);
  fs::rename(bundles[0], b / "in" / bundles[0].filename());

  const ProgramResult imported = RunAsCron(b, {bin + "/marlock", "IMPORT"});
  EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
  EXPECT_EQ(imported.err, "");
  EXPECT_NE(Read(b / "pcb/cecho/MSGS").find("Hello from an installed marlock."), std::string::npos)
      << Read(b / "MARLOCK.LOG");
}

// Every manual page, rendered as man renders it for a reader.
void RenderManualPages(const fs::path& mandir) {
  int pages = 0;
  for (const char* page : {"man1/marlock.1", "man1/marlset.1", "man5/marlock.cfg.5"}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(fs::exists(mandir / page));
    const ProgramResult shown =
        Exec({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8", testing_support::FindProgram("man"), "--warnings", "-l", (mandir / page).string()});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "") << "man's warnings";
    EXPECT_NE(shown.out.find("DESCRIPTION"), std::string::npos);
    ++pages;
  }
  EXPECT_EQ(pages, 3);
}

TEST(InstallTest, DestdirInstallRunsFromCronAndItsManualPagesRender) {
  if (testing_support::FindProgram("man").empty()) GTEST_SKIP() << "man is not installed";
  testing_support::TempDir dir;
  const fs::path destdir = dir.path() / "root";
  const ProgramResult installed =
      Exec({"/usr/bin/env", "DESTDIR=" + destdir.string(), testing_support::FindProgram("cmake"), "--install", kBuild});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const fs::path prefix = destdir / fs::path(MARLOCK_INSTALL_PREFIX).relative_path();
  for (const char* file : {"bin/marlock", "bin/marlset", "bin/pcbpost", "libexec/marlock/PKZIP",
                           "libexec/marlock/PKUNZIP", "libexec/marlock/PKARC", "libexec/marlock/PKXARC",
                           "libexec/marlock/ARJ", "libexec/marlock/LZH", "libexec/marlock/frontend.sh",
                           "share/doc/marlock/README.md", "share/doc/marlock/own-node.md"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  EXPECT_EQ(::access((prefix / "libexec/marlock/PKZIP").c_str(), X_OK), 0);

  const std::string bin = (prefix / "bin").string();
  const ProgramResult version = RunAsCron(dir.path(), {bin + "/marlock", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "marlock 1.3\n");
  {
    SCOPED_TRACE("ZIP");
    ExchangeMail(dir.path() / "zip", bin, "ZIP");
  }
  {
    SCOPED_TRACE("ARJ");
    ExchangeMail(dir.path() / "arj", bin, "ARJ");
  }
  RenderManualPages(prefix / "share/man");
}

// The package a Debian system installs: only where this test may use dpkg
// (root, no marlock package installed already) and for an uninstrumented
// build.
TEST(InstallTest, DebianPackageInstallsRunsAndIsRemoved) {
  if (MARLOCK_SANITIZED) GTEST_SKIP() << "a package of sanitizer-instrumented programs is no package";
  if (::geteuid() != 0 || testing_support::FindProgram("dpkg").empty() ||
      testing_support::FindProgram("dpkg-shlibdeps").empty()) {
    GTEST_SKIP() << "dpkg cannot be used here";
  }
  if (Exec({"/usr/bin/dpkg-query", "-W", "marlock"}).status == 0) GTEST_SKIP() << "a marlock package is installed";
  testing_support::TempDir dir;
  const ProgramResult packed =
      Exec({"cpack", "-G", "DEB", "--config", kBuild + "/CPackConfig.cmake", "-B", dir.path().string()});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  const fs::path deb = dir.path() / "marlock_1.3_amd64.deb";
  ASSERT_TRUE(fs::exists(deb)) << packed.out;

  const ProgramResult info = Exec({"/usr/bin/dpkg-deb", "--field", deb.string(), "Depends"});
  EXPECT_NE(info.out.find("libc6"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("zip"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("unzip"), std::string::npos) << info.out;

  const ProgramResult added = Exec({"/usr/bin/dpkg", "-i", deb.string()});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_TRUE(fs::exists("/usr/libexec/marlock/PKZIP"));
  EXPECT_TRUE(fs::exists("/usr/share/doc/marlock/own-node.md"));
  {
    SCOPED_TRACE("installed from the package");
    ExchangeMail(dir.path() / "zip", "/usr/bin", "ZIP");
  }
  const ProgramResult removed = Exec({"/usr/bin/dpkg", "-r", "marlock"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists("/usr/bin/marlock"));
  EXPECT_FALSE(fs::exists("/usr/libexec/marlock/PKZIP"));
}

}  // namespace
