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

namespace {

// The kind of what stands under `path`; none when nothing does.
std::optional<EntryKind> KindAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISREG(st.st_mode)   ? EntryKind::kRegular
         : S_ISDIR(st.st_mode) ? EntryKind::kDirectory
         : S_ISLNK(st.st_mode) ? EntryKind::kLink
                               : EntryKind::kOther;
}

// Every entry of `dir`, or those matching `mask` when it is given.
std::vector<DirectoryEntry> Entries(std::string_view dir, const std::string_view* mask) {
  std::vector<DirectoryEntry> entries;
  std::string prefix = ResolvePath(dir);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (mask != nullptr) {
    if (const std::optional<std::vector<std::string>> kept = KeptNames(prefix, *mask)) {
      for (const std::string& name : *kept) {
        const std::optional<EntryKind> kind = KindAt(prefix + name);
        if (!kind) {
          NoteEntry(prefix + name);   // gone meanwhile
          continue;
        }
        entries.push_back({name, *kind});
      }
      return entries;
    }
  }
  DIR* d = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (d == nullptr) return entries;
  while (const dirent* e = ::readdir(d)) {
    std::string name(e->d_name);
    if (name == "." || name == "..") continue;
    if (mask != nullptr && !MatchDosMask(name, *mask)) continue;
    DirectoryEntry entry;
    entry.name = std::move(name);
    entry.kind = KindAt(prefix + entry.name).value_or(EntryKind::kOther);
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

std::vector<DirectoryEntry> ListEntries(std::string_view dir) { return Entries(dir, nullptr); }

std::vector<DirectoryEntry> ListEntries(std::string_view dir, std::string_view mask) { return Entries(dir, &mask); }

std::optional<std::string> MakePrivateDirectory(std::string_view parent, std::string_view prefix) {
  std::string pattern = ResolvePath(parent);
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += prefix;
  pattern += "XXXXXX";
  // mkdtemp creates it with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  NoteEntry(pattern);
  return pattern + "/";
}

bool RemoveTree(std::string_view path) {
  ForgetResolvedDirectories();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  NoteEntry(path);
  return !ec;
}

}  // namespace platform
