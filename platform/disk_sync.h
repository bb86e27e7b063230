#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

// Syncs each of `paths` (files or directories, DOS-style names) to the disk,
// several at a time so that the disk's cache is emptied for many together.
// Gives the errno of each, 0 when it was synced.
std::vector<int> SyncEach(const std::vector<std::string>& paths);

// Keeps a disk's write cache from filling up while a run writes: a thread
// syncs each file system it was shown, every period, so that the syncs that
// make a commit durable find little left to wait for. It makes nothing
// durable by itself; the commit still syncs every file it relies on. A
// file system sync reports a failed write only to the caller and leaves the
// file's own error for that file's sync, so nothing seen here is lost.
class BackgroundSync {
 public:
  explicit BackgroundSync(std::chrono::milliseconds period);
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Adds the file system that holds `dir` (a DOS-style name) to those synced.
  void Watch(std::string_view dir);
  // Tells that something was written since: only then is the next sync made.
  void Touch() { touched_.store(true, std::memory_order_relaxed); }

 private:
  void Run();

  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> touched_{false};
  std::vector<dev_t> devices_;
  std::vector<int> fds_;   // one directory of each file system, open for syncfs
  std::thread thread_;
};

}  // namespace platform
