/*
 * Spreads indexes over helper threads and the calling thread, which all draw from one atomic
 * counter, so no index is taken twice.
 */
#include "platform/parallel.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace platform {

void InParallel(std::size_t count, std::size_t atOnce, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  // Signals stay for the thread that runs the program.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::vector<std::thread> helpers;
  // Starts at 1 because the caller works too: atOnce 4 with count 10 makes 3 helpers.
  for (std::size_t k = 1; k < std::min(atOnce, count); ++k) helpers.emplace_back(take);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  take();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace platform
