// Files that carry passwords are readable by their owner and group only,
// whatever the umask: a TOSS that forwards echomail in bundles, routes
// netmail into a netmail packet and exports local mail (one of the nodes
// has a packet password), run under the umasks 022 and 000.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;

bool IsBundleName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  const std::string day = name.substr(dot + 1, 2);
  for (const char* d : {"MO", "TU", "WE", "TH", "FR", "SA", "SU", "mo", "tu", "we", "th", "fr", "sa", "su"}) {
    if (day == d) return true;
  }
  return false;
}

bool CarriesPasswords(const std::string& name) {
  const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
  return IsBundleName(name) || ext == ".OUT" || ext == ".CUT" || ext == ".HUT" || ext == ".PKT";
}

TEST(FileModesTest, PacketsAndBundlesAreNotReadableByOthersWhateverTheUmask) {
  PutArchiversOnPath();
  for (const mode_t mask : {mode_t(022), mode_t(000)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    testing_support::TempDir dir(testing_support::MemoryTempParent());
    const fs::path root = dir.path() / "system";
    SentMail sent;
    MailLoad load;
    load.bundles = 0;
    ASSERT_NO_FATAL_FAILURE(MakeMailSystem(root, load, sent));
    // 2:5/9, where the routed netmail goes, has a packet password.
    std::string config = ReadBytes(root / "MARLOCK.CFG");
    const std::string nine = "NODE 2:5/9 1,2,3\n";
    ASSERT_NE(config.find(nine), std::string::npos);
    config.insert(config.find(nine) + nine.size(), "PKT_PWD Sesame\n");
    WriteBytes(root / "MARLOCK.CFG", config);
    ASSERT_NO_FATAL_FAILURE(PostLocalMail(root, "pcb/cecho/MSGS", 1000, 2, sent));
    const mode_t saved = ::umask(mask);
    const RunResult r = RunIn({Program("marlock"), "TOSS"}, root, root / "scratch/toss.out");
    ::umask(saved);
    ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");

    int bundles = 0, netmailPackets = 0, sealed = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "out")) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (!CarriesPasswords(name)) continue;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode_t(0640)) << name;
      bundles += IsBundleName(name);
      netmailPackets += name.ends_with(".OUT");
      sealed += ReadBytes(e.path()).find("SESAME") != std::string::npos ||
                ReadBytes(e.path()).find("Sesame") != std::string::npos;
    }
    EXPECT_GE(bundles, 3) << "a bundle for each node";
    EXPECT_GE(netmailPackets, 1);
    EXPECT_GE(sealed, 1) << "the netmail packet for 2:5/9 carries its password";
  }
}

}  // namespace
