#include "platform/disk_sync.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/temp_dir.h"

namespace platform {
namespace {

using testing::TempDir;

TEST(DiskSyncTest, EachPathIsSyncedAndEveryFailureIsToldForItsOwnPath) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<int> expected;
  std::filesystem::create_directory("sub");
  for (int i = 0; i < 20; ++i) {
    // DOS-style names of files that exist in another letter case
    std::ofstream("file" + std::to_string(i) + ".dat") << "bytes " << i;
    paths.push_back("FILE" + std::to_string(i) + ".DAT");
    expected.push_back(0);
    if (i % 7 == 3) {
      paths.push_back("missing" + std::to_string(i));
      expected.push_back(ENOENT);
    }
  }
  paths.push_back("sub/");
  expected.push_back(0);
  EXPECT_EQ(SyncEach(paths), expected);
  EXPECT_TRUE(SyncEach(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace platform
