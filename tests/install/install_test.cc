// The installed system: cmake --install into a DESTDIR puts the programs,
// the archiver front-ends, the manual pages, the documentation and the
// examples where a Debian system keeps them; the installed marlock, run with
// nothing but cron's PATH, finds the front-ends by itself and exchanges mail
// between two systems; every manual page renders without a warning. The
// Debian package is built as Debian builds it (dpkg-buildpackage on a clean
// copy of the sources), is hardened and lintian-clean, and, where dpkg can be
// used, installs, runs and is removed again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramResult;
using testing_support::RunProgram;

const std::string kBuild = MARLOCK_BUILD_DIR;
// Where the package build leaves the .deb for the test that installs it.
const fs::path kPackageDir = fs::path(kBuild) / "package";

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

// The command of the line of the cron.d example `cronFile` that runs
// `command`, for the system in `dir` instead of the example's; "" when
// there is no such line.
// The file's variables (MARLOCK_DIR=...) are put into the command's
// environment, as cron does.
std::string CronCommand(const fs::path& cronFile, const std::string& command, const fs::path& dir) {
  const std::string example = "/var/spool/ftn/marlock";
  const auto local = [&](std::string text) {
    for (std::size_t at; (at = text.find(example)) != std::string::npos;) text.replace(at, example.size(), dir.string());
    return text;
  };
  std::istringstream lines(Read(cronFile));
  std::string variables;
  bool named = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos && line.find_first_of(" \t") > equals) {
      if (line.find(example) != std::string::npos) named = true;
      variables += "export " + local(line) + "; ";
      continue;
    }
    if (!line.ends_with("marlock " + command + " >/dev/null")) continue;
    const std::string run = line.substr(line.rfind('\t') + 1);
    if (run.find(example) != std::string::npos) named = true;
    return named ? variables + local(run) : "";
  }
  return "";
}

// A message posted on A travels in a bundle to B: EXPORT on A, the bundle
// carried to B's inbound as binkd would, IMPORT on B. Both runs start the
// installed marlock from cron's environment: the programs in `bin` or, with
// `cronFile`, the lines of that cron.d example as cron's /bin/sh runs them.
void ExchangeMail(const fs::path& root, const std::string& bin, const std::string& compress,
                  const fs::path& cronFile = {}) {
  const auto run = [&](const fs::path& dir, const std::string& command) {
    if (cronFile.empty()) return RunAsCron(dir, {bin + "/marlock", command});
    const std::string line = CronCommand(cronFile, command, dir);
    EXPECT_NE(line, "") << "no " << command << " line in " << cronFile;
    return RunAsCron("/", {"/bin/sh", "-c", line});
  };
  const fs::path a = root / "A", b = root / "B";
  MakeSystem(a, bin + "/pcbpost", "2:5/2", "2:5/7", compress);
  MakeSystem(b, bin + "/pcbpost", "2:5/7", "2:5/2", compress);
  Write(a / "text", "Hello from an installed marlock.\n");
  const ProgramResult posted = RunAsCron(a, {"/bin/sh", "-c", "exec \"$0\" pcb/cecho/MSGS SAM ALL Installed < text",
                                             bin + "/pcbpost"});
  ASSERT_EQ(posted.status, 0) << posted.err;

  const ProgramResult exported = run(a, "EXPORT");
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

  const ProgramResult imported = run(b, "IMPORT");
  EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
  EXPECT_EQ(imported.err, "");
  EXPECT_NE(Read(b / "pcb/cecho/MSGS").find("Hello from an installed marlock."), std::string::npos)
      << Read(b / "MARLOCK.LOG");
}

// Every manual page, rendered as man renders it for a reader.
void RenderManualPages(const fs::path& mandir) {
  int pages = 0;
  for (const char* page : {"man1/marlock.1", "man1/marlset.1", "man1/pcbpost.1", "man5/marlock.cfg.5"}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(fs::exists(mandir / page));
    const ProgramResult shown =
        Exec({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8", testing_support::FindProgram("man"), "--warnings", "-l", (mandir / page).string()});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "") << "man's warnings";
    EXPECT_NE(shown.out.find("DESCRIPTION"), std::string::npos);
    ++pages;
  }
  EXPECT_EQ(pages, 4);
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
                           "share/doc/marlock/README.md", "share/doc/marlock/own-node.md",
                           "share/doc/marlock/examples/marlock.cron.d",
                           "share/doc/marlock/examples/marlock-export.service",
                           "share/doc/marlock/examples/marlock-export.timer",
                           "share/doc/marlock/examples/binkd.conf",
                           "share/doc/marlock/examples/marlock.logrotate"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  EXPECT_EQ(::access((prefix / "libexec/marlock/PKZIP").c_str(), X_OK), 0);

  const std::string bin = (prefix / "bin").string();
  const ProgramResult version = RunAsCron(dir.path(), {bin + "/marlock", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "marlock 1.3\n");
  for (const char* program : {"marlock", "pcbpost"}) {
    SCOPED_TRACE(program);
    const ProgramResult help = RunAsCron(dir.path(), {bin + "/" + program, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("sage"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
  const ProgramResult postVersion = RunAsCron(dir.path(), {bin + "/pcbpost", "--version"});
  EXPECT_EQ(postVersion.status, 0);
  EXPECT_EQ(postVersion.out, "pcbpost 1.3\n");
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

// The logrotate example, as logrotate runs it for a system owned by ftn:
// the log is renamed, not truncated or made anew, so that a run that still
// writes goes on into MARLOCK.LOG.1 and the next run starts a new log; the
// rotation after that compresses it.
TEST(InstallTest, LogrotateExampleRenamesTheLogAndTheNextRunStartsANewOne) {
  if (::geteuid() != 0 || testing_support::FindProgram("logrotate").empty() ||
      Exec({"/usr/bin/getent", "passwd", "ftn"}).status != 0) {
    GTEST_SKIP() << "needs root, logrotate and the user ftn (binkd's)";
  }
  testing_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path system = dir.path() / "system";
  fs::create_directories(system);
  ASSERT_EQ(Exec({"/bin/chown", "ftn:ftn", system.string()}).status, 0);
  std::string conf = Read(fs::path(MARLOCK_SOURCE_DIR) / "doc/examples/marlock.logrotate");
  const std::string example = "/var/spool/ftn/marlock/MARLOCK.LOG";
  ASSERT_NE(conf.find(example), std::string::npos);
  conf.replace(conf.find(example), example.size(), (system / "MARLOCK.LOG").string());
  Write(dir.path() / "marlock.logrotate", conf);
  const auto rotate = [&] {
    return Exec({"logrotate", "--force", "--state", (dir.path() / "state").string(),
                 (dir.path() / "marlock.logrotate").string()});
  };

  const std::string first = "\n\nDec 31 2026, 20:00 (Thu) LIST ALL";
  Write(system / "MARLOCK.LOG", first);
  const ProgramResult rotated = rotate();
  ASSERT_EQ(rotated.status, 0) << rotated.out << rotated.err;
  EXPECT_FALSE(fs::exists(system / "MARLOCK.LOG")) << "nocreate: the next run makes it";
  EXPECT_EQ(Read(system / "MARLOCK.LOG.1"), first);

  // A MARLOCK.CFG makes the directory a system (without one, a run leaves
  // no log); this one ends the run at its first line.
  Write(system / "MARLOCK.CFG", "NO SUCH KEYWORD\n");
  const ProgramResult listed = RunAsCron(system, {kBuild + "/bin/marlock", "LIST", "ALL"});
  EXPECT_EQ(listed.status, 1) << "MARLOCK.CFG stops the run";
  const std::string second = Read(system / "MARLOCK.LOG");
  EXPECT_NE(second.find(" LIST ALL"), std::string::npos) << second;
  const ProgramResult again = rotate();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Read(system / "MARLOCK.LOG.1"), second);
  EXPECT_TRUE(fs::exists(system / "MARLOCK.LOG.2.gz")) << "delaycompress: compressed one rotation later";
  EXPECT_FALSE(fs::exists(system / "MARLOCK.LOG.2"));
}

// The value of a dpkg-architecture variable for this machine: "amd64",
// "x86_64-linux-gnu".
std::string Architecture(const std::string& variable) {
  std::string value = Exec({"dpkg-architecture", "-q" + variable}).out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string DebName() { return "marlock_1.3_" + Architecture("DEB_HOST_ARCH") + ".deb"; }

// Runs argv in `dir` with standard output and standard error into `log`
// (a package build says too much for a pipe read after the fact).
int RunLogged(const fs::path& dir, const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> command = argv;
  command[0] = testing_support::FindProgram(command[0]);
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A clean checkout of the sources in `to`: the files git tracks (and new
// ones it does not ignore), nothing built.
bool CopySources(const fs::path& to) {
  const ProgramResult listed =
      Exec({"git", "-C", MARLOCK_SOURCE_DIR, "ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (listed.status != 0 || listed.out.empty()) return false;
  std::istringstream names(listed.out);
  for (std::string name; std::getline(names, name, '\0');) {
    const fs::path from = fs::path(MARLOCK_SOURCE_DIR) / name;
    if (!fs::exists(fs::symlink_status(from))) continue;  // deleted, not yet committed
    fs::create_directories((to / name).parent_path());
    if (fs::is_symlink(from)) {
      fs::copy_symlink(from, to / name);
    } else {
      fs::copy_file(from, to / name);
    }
  }
  return true;
}

// The package as Debian builds it: dpkg-buildpackage with debhelper on a
// clean copy of the sources. The package build makes the three programs
// and nothing else, with the hardening flags; lintian finds no error, no
// warning and no missing hardening in what it made. The .deb is left in
// build/package for the test that installs it.
TEST(PackageBuildTest, DebhelperBuildIsHardenedAndLintianClean) {
  if (MARLOCK_SANITIZED) GTEST_SKIP() << "the unsanitized suite builds the package";
  for (const char* tool : {"dpkg-buildpackage", "dh", "lintian", "git"}) {
    if (testing_support::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string debName = DebName();
  std::error_code ec;
  fs::remove(kPackageDir / debName, ec);
  testing_support::TempDir dir;
  const fs::path src = dir.path() / "marlock";
  if (!CopySources(src)) GTEST_SKIP() << "the sources are no git checkout";
  if (RunLogged(src, {"dpkg-checkbuilddeps"}, dir.path() / "deps.log") != 0) {
    GTEST_SKIP() << "build dependencies missing (tools/install-deps.sh): " << Read(dir.path() / "deps.log");
  }

  const fs::path buildLog = dir.path() / "build.log";
  ASSERT_EQ(RunLogged(src, {"env", "DEB_BUILD_OPTIONS=parallel=4", "dpkg-buildpackage", "-us", "-uc", "-b"}, buildLog),
            0)
      << Read(buildLog);
  const fs::path deb = dir.path() / debName;
  ASSERT_TRUE(fs::exists(deb)) << Read(buildLog);

  // Only what the package ships is built: no test, benchmark or fuzz target.
  std::set<std::string> built;
  for (const auto& e : fs::directory_iterator(src / ("obj-" + Architecture("DEB_HOST_GNU_TYPE")) / "bin")) {
    if (e.is_regular_file()) built.insert(e.path().filename().string());
  }
  EXPECT_EQ(built, (std::set<std::string>{"marlock", "marlset", "pcbpost"}));

  const ProgramResult contents = Exec({"/usr/bin/dpkg-deb", "--contents", deb.string()});
  for (const char* file : {"./usr/bin/marlock", "./usr/bin/marlset", "./usr/bin/pcbpost",
                           "./usr/libexec/marlock/PKZIP", "./usr/share/man/man1/marlock.1.gz",
                           "./usr/share/man/man1/marlset.1.gz", "./usr/share/man/man1/pcbpost.1.gz",
                           "./usr/share/man/man5/marlock.cfg.5.gz", "./usr/share/doc/marlock/copyright",
                           "./usr/share/doc/marlock/changelog.gz",
                           "./usr/share/doc/marlock/examples/marlock-export.timer",
                           "./usr/share/doc/marlock/examples/marlock.logrotate"}) {
    EXPECT_NE(contents.out.find(std::string(file) + "\n"), std::string::npos) << file << "\n" << contents.out;
  }
  const ProgramResult depends = Exec({"/usr/bin/dpkg-deb", "--field", deb.string(), "Depends"});
  for (const char* package : {"libc6", "libncursesw6", "zip", "unzip"}) {
    EXPECT_NE(depends.out.find(package), std::string::npos) << depends.out;
  }

  // lintian on the .changes (both .debs), with its informational tags: the
  // hardening tags are among those.
  const fs::path lintianLog = dir.path() / "lintian.log";
  EXPECT_EQ(RunLogged(dir.path(), {"lintian", "--display-info", "--fail-on", "error,warning",
                                   "marlock_1.3_" + Architecture("DEB_HOST_ARCH") + ".changes"}, lintianLog), 0);
  const std::string found = Read(lintianLog);
  std::istringstream lines(found);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ") ||
                 line.find(" hardening-") != std::string::npos)
        << line;
  }

  fs::create_directories(kPackageDir);
  fs::copy_file(deb, kPackageDir / debName, fs::copy_options::overwrite_existing);
}

// The package a Debian system installs: only where this test may use dpkg
// (root, no marlock package installed already), for an uninstrumented build,
// and once the package build above has made it.
TEST(InstallTest, DebianPackageInstallsRunsAndIsRemoved) {
  if (MARLOCK_SANITIZED) GTEST_SKIP() << "the unsanitized suite installs the package";
  if (::geteuid() != 0 || testing_support::FindProgram("dpkg").empty()) GTEST_SKIP() << "dpkg cannot be used here";
  if (Exec({"/usr/bin/dpkg-query", "-W", "marlock"}).status == 0) GTEST_SKIP() << "a marlock package is installed";
  if (testing_support::FindProgram("dpkg-architecture").empty()) GTEST_SKIP() << "dpkg-dev is not installed";
  const fs::path deb = kPackageDir / DebName();
  if (!fs::exists(deb)) GTEST_SKIP() << "no package was built (PackageBuildTest makes it)";
  testing_support::TempDir dir;

  const ProgramResult added = Exec({"/usr/bin/dpkg", "-i", deb.string()});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_TRUE(fs::exists("/usr/libexec/marlock/PKZIP"));
  EXPECT_TRUE(fs::exists("/usr/share/doc/marlock/own-node.md.gz"));  // compressed as Debian does
  EXPECT_TRUE(fs::exists("/usr/share/man/man1/pcbpost.1.gz"));
  {
    SCOPED_TRACE("installed from the package, run by the lines of its cron.d example");
    ExchangeMail(dir.path() / "zip", "/usr/bin", "ZIP", "/usr/share/doc/marlock/examples/marlock.cron.d");
  }
  const ProgramResult removed = Exec({"/usr/bin/dpkg", "-r", "marlock"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists("/usr/bin/marlock"));
  EXPECT_FALSE(fs::exists("/usr/libexec/marlock/PKZIP"));
}

}  // namespace
