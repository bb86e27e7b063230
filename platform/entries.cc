#include "platform/entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/files.h"

namespace platform {

std::vector<DirectoryEntry> ListEntries(std::string_view dir) {
  std::vector<DirectoryEntry> entries;
  std::string prefix = ResolvePath(dir);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  DIR* d = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (d == nullptr) return entries;
  while (const dirent* e = ::readdir(d)) {
    std::string name(e->d_name);
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    entry.name = std::move(name);
    struct stat st;
    if (::lstat((prefix + entry.name).c_str(), &st) == 0) {
      entry.kind = S_ISREG(st.st_mode)   ? EntryKind::kRegular
                   : S_ISDIR(st.st_mode) ? EntryKind::kDirectory
                   : S_ISLNK(st.st_mode) ? EntryKind::kLink
                                         : EntryKind::kOther;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<std::string> MakePrivateDirectory(std::string_view parent, std::string_view prefix) {
  std::string pattern = ResolvePath(parent);
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += prefix;
  pattern += "XXXXXX";
  // mkdtemp creates it with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern + "/";
}

bool RemoveTree(std::string_view path) {
  ForgetResolvedDirectories();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  return !ec;
}

}  // namespace platform
