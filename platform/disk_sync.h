#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Syncs each of `paths` (files or directories, DOS-style names) to the disk,
// several at a time so that the disk's cache is emptied for many together.
// Gives the errno of each, 0 when it was synced.
std::vector<int> SyncEach(const std::vector<std::string>& paths);

}  // namespace platform
