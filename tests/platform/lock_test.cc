#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/platform/temp_dir.h"

namespace platform {
namespace {

using testing::TempDir;

// The bytes a message base is locked on.
constexpr std::int64_t kOffset = 16;
constexpr std::int64_t kLength = 6;

void MakeBase() { std::ofstream("MSGS", std::ios::binary) << std::string(128, '\0'); }

char ReadByte(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

void WriteByte(int fd, char c) { ASSERT_EQ(::write(fd, &c, 1), 1); }

TEST(LockTest, AnotherProcessHoldsTheLockUntilItReleasesIt) {
  TempDir dir;
  MakeBase();
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the file on its own and reports each step by one byte.
    File base = File::Open("msgs", "r+b");
    char c = base && base.TryLock(kOffset, kLength) ? 'L' : 'F';
    if (::write(to_parent[1], &c, 1) != 1 || ReadByte(to_child[0]) != 'u') ::_exit(2);
    base.Unlock(kOffset, kLength);
    c = 'U';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(2);
    ReadByte(to_child[0]);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);

  ASSERT_EQ(ReadByte(to_parent[0]), 'L');
  File base = File::Open("MSGS", "r+b");
  ASSERT_TRUE(base);
  EXPECT_FALSE(base.TryLock(kOffset, kLength));
  EXPECT_FALSE(base.TryLock(20, 10));           // overlapping
  EXPECT_TRUE(base.TryLock(0, kOffset));        // beside it
  base.Unlock(0, kOffset);
  File reader = File::Open("MSGS", "rb");        // read-only: a read lock, still refused
  EXPECT_FALSE(reader.TryLock(kOffset, kLength));

  WriteByte(to_child[1], 'u');
  ASSERT_EQ(ReadByte(to_parent[0]), 'U');
  EXPECT_TRUE(base.TryLock(kOffset, kLength));   // the child still has the file open
  WriteByte(to_child[1], 'x');

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_child[1]);
  ::close(to_parent[0]);
}

TEST(LockTest, TwoOpensInOneProcessConflict) {
  TempDir dir;
  MakeBase();
  File first = File::Open("MSGS", "r+b");
  File second = File::Open("msgs", "r+b");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first.TryLock(kOffset, kLength));
  EXPECT_FALSE(second.TryLock(kOffset, kLength));

  // Closing some other open of the file leaves the lock in place (a classic
  // POSIX lock would be gone now).
  File::Open("MSGS", "rb").Close();
  EXPECT_FALSE(second.TryLock(kOffset, kLength));

  // It moves with its File and ends with it.
  File moved = std::move(first);
  EXPECT_FALSE(second.TryLock(kOffset, kLength));
  moved.Close();
  EXPECT_TRUE(second.TryLock(kOffset, kLength));
  second.Unlock(kOffset, kLength);

  File reader = File::Open("MSGS", "rb");
  ASSERT_TRUE(reader.TryLock(kOffset, kLength));
  EXPECT_FALSE(second.TryLock(kOffset, kLength));
  reader.Unlock(kOffset, kLength);
  EXPECT_TRUE(second.TryLock(kOffset, kLength));
}

}  // namespace
}  // namespace platform
