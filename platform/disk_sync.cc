#include "platform/disk_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/parallel.h"

namespace platform {

namespace {

// Enough syncs under way at once for the disk to take them together: a
// commit of a thousand bases waits on far fewer journal flushes with 32 in
// flight than with 8.
constexpr std::size_t kSyncsAtOnce = 32;

int SyncOne(const std::string& resolved) {
  // Never waits for the other end of a pipe put under the name.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  // A file's data and what finds it again (its length, its blocks); its
  // times are left for the file system to write when it will, which spares
  // a journal commit where the length stayed, as in an index rewritten in
  // place. A directory's names need the whole of fsync.
  struct stat st;
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  const int error = (directory ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

std::vector<int> SyncEach(const std::vector<std::string>& paths) {
  std::vector<std::string> resolved;
  resolved.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string name = ResolvePath(path);
    resolved.push_back(name.empty() ? std::string(".") : std::move(name));
  }
  std::vector<int> errors(paths.size(), 0);
  InParallel(resolved.size(), kSyncsAtOnce, [&](std::size_t i) { errors[i] = SyncOne(resolved[i]); });
  return errors;
}

}  // namespace platform
