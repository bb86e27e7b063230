#include "platform/entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

namespace {

// Empties the directory open as `dir` (which it closes) and everything below
// it, each level by its own descriptor, so that no entry renamed or replaced
// meanwhile leads out of the tree: a link is removed as a link, and a
// directory is only entered as opened without following one. False with
// errno set when something stayed.
bool EmptyDirectory(int dir, int depth) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    const int error = errno;
    ::close(dir);
    errno = error;
    return false;
  }
  bool emptied = true;
  int error = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, e->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (errno != ENOENT) {
        emptied = false;
        error = errno;
      }
      continue;
    }
    const int below = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool removed = below >= 0 && depth < 256 && EmptyDirectory(below, depth + 1) &&
                         ::unlinkat(dir, e->d_name, AT_REMOVEDIR) == 0;
    if (below >= 0 && depth >= 256) ::close(below);
    if (!removed && errno != ENOENT) {
      emptied = false;
      error = errno;
    }
  }
  ::closedir(d);
  errno = error;
  return emptied;
}

}  // namespace

bool RemoveTree(std::string_view path) {
  ForgetResolvedDirectories();
  // Without a trailing "/", which would make the last component followed
  // when it is a link.
  std::string name = ResolvePath(path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty()) name = ".";
  bool removed = true;
  if (::unlink(name.c_str()) != 0) {
    if (errno == ENOENT) {
      NoteEntry(name);
      return true;
    }
    const int top = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    removed = top >= 0 && EmptyDirectory(top, 0) && ::rmdir(name.c_str()) == 0;
    if (!removed && errno == ENOENT) removed = true;
  }
  const int error = errno;
  NoteEntry(name);
  errno = error;
  return removed;
}

}  // namespace platform
