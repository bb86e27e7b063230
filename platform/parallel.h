// Work on many files at once, where the disk or the file system does more
// for many calls under way together than for one after the other.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Calls work(0) .. work(count - 1), up to `atOnce` of them at the same time
// on helper threads that take no signals, and returns once all are done.
// `work` must touch nothing the calling thread uses meanwhile.
void InParallel(std::size_t count, std::size_t atOnce, const std::function<void(std::size_t)>& work);

}  // namespace platform
