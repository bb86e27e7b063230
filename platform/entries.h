// Directory entries as they stand, for what an archiver left behind: links
// are never followed, so a link an archive carried cannot lead the gateway
// out of the directory it unpacked into. Also the private directory an
// archive is unpacked into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class EntryKind { kRegular, kDirectory, kLink, kOther };

struct DirectoryEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// The entries of `dir` (lstat: a link is a link, whatever it points to), in
// ascending byte order of their names; "." and ".." left out.
std::vector<DirectoryEntry> ListEntries(std::string_view dir);
// Only the entries whose names match the DOS `mask`; taken from the set
// where the names of `dir` are kept (KeepDirectoryNames), entries gone
// meanwhile left out.
std::vector<DirectoryEntry> ListEntries(std::string_view dir, std::string_view mask);

// Creates a new directory inside `parent`, readable by its owner only, whose
// name starts with `prefix`; its path with a trailing "/", or none (errno).
std::optional<std::string> MakePrivateDirectory(std::string_view parent, std::string_view prefix);

// Removes `path` and everything below it; links are removed, not followed,
// also when `path` itself is one (with or without a trailing "/"): each
// directory is entered through a descriptor opened without following a
// link, and its entries are removed relative to it, so that a directory
// swapped for a link meanwhile leads nowhere.
bool RemoveTree(std::string_view path);

}  // namespace platform
