#include "platform/disk_sync.h"

#include <cerrno>
#include <chrono>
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

// A stop waits for no period to run out: a long one would hang the test.
TEST(DiskSyncTest, BackgroundSyncStopsWithOrWithoutWork) {
  TempDir dir;
  {
    BackgroundSync idle(std::chrono::milliseconds(60000));
  }
  {
    BackgroundSync busy(std::chrono::milliseconds(1));
    busy.Watch(".");
    busy.Watch("no such directory");
    for (int i = 0; i < 20; ++i) {
      std::ofstream("f" + std::to_string(i)) << std::string(4096, 'x');
      busy.Touch();
    }
  }
  EXPECT_EQ(SyncEach(std::vector<std::string>{"F0"}), std::vector<int>{0});
}

}  // namespace
}  // namespace platform
