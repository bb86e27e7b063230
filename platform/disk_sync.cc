#include "platform/disk_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/files.h"

namespace platform {

namespace {

// Enough syncs under way at once for the disk to take them together: a
// commit of a thousand bases waits on far fewer journal flushes with 32 in
// flight than with 8.
constexpr std::size_t kSyncsAtOnce = 32;

// A helper thread takes no signals: they stay for the thread that runs the
// program.
template <typename F>
std::thread QuietThread(F&& work) {
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread thread(std::forward<F>(work));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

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
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < resolved.size(); i = next++) errors[i] = SyncOne(resolved[i]);
  };
  std::vector<std::thread> helpers;
  const std::size_t count = std::min(kSyncsAtOnce, resolved.size());
  for (std::size_t k = 1; k < count; ++k) helpers.push_back(QuietThread(work));
  work();
  for (std::thread& helper : helpers) helper.join();
  return errors;
}

BackgroundSync::BackgroundSync(std::chrono::milliseconds period)
    : period_(period), thread_(QuietThread([this] { Run(); })) {}

BackgroundSync::~BackgroundSync() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

void BackgroundSync::Watch(std::string_view dir) {
  const std::string resolved = ResolvePath(dir);
  const char* const name = resolved.empty() ? "." : resolved.c_str();
  struct stat st;
  if (::stat(name, &st) != 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(devices_.begin(), devices_.end(), st.st_dev) != devices_.end()) return;
  const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  devices_.push_back(st.st_dev);
  fds_.push_back(fd);
}

void BackgroundSync::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    if (!touched_.exchange(false, std::memory_order_relaxed)) continue;
    const std::vector<int> fds = fds_;
    lock.unlock();
    for (int fd : fds) ::syncfs(fd);
    lock.lock();
  }
}

}  // namespace platform
