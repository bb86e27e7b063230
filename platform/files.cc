#include "platform/files.h"

#include <dirent.h>
#include <stdio_ext.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "platform/parallel.h"

namespace platform {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The directories ResolvePath found while a PathCacheScope lives in the
// thread: the resolved parent and the component as given, to the
// component's spelling on disk. And the directories whose names are kept
// (KeepDirectoryNames), by their resolved path with its "/": each name
// folded to lower case, to its spellings there in ascending byte order.
using FoldedNames = std::unordered_map<std::string, std::vector<std::string>>;
struct DirectoryCache {
  int scopes = 0;
  std::unordered_map<std::string, std::string> spelled;
  std::unordered_map<std::string, FoldedNames> kept;
};

DirectoryCache& Directories() {
  thread_local DirectoryCache cache;
  return cache;
}

std::string LowerCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = Lower(c);
  return folded;
}

std::string UpperCase(std::string_view text) {
  std::string raised(text);
  for (char& c : raised) c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  return raised;
}

// Leaves errno as it was: callers report the error of what they did.
struct KeepErrno {
  int saved = errno;
  ~KeepErrno() { errno = saved; }
};

// The kept names of directory `dir` (resolved, with its "/"), or none.
FoldedNames* KeptIn(const std::string& dir) {
  DirectoryCache& cache = Directories();
  if (cache.kept.empty()) return nullptr;
  const auto found = cache.kept.find(dir);
  return found == cache.kept.end() ? nullptr : &found->second;
}

void Remember(FoldedNames& names, const std::string& name) {
  std::vector<std::string>& spellings = names[LowerCase(name)];
  const auto at = std::lower_bound(spellings.begin(), spellings.end(), name);
  if (at == spellings.end() || *at != name) spellings.insert(at, name);
}

void Forget(FoldedNames& names, const std::string& name) {
  const auto found = names.find(LowerCase(name));
  if (found == names.end()) return;
  std::erase(found->second, name);
  if (found->second.empty()) names.erase(found);
}

// Brings the kept names up to date with what stands under the resolved
// `path` now. A kept directory that is gone is no longer kept.
void Recheck(std::string path) {
  DirectoryCache& cache = Directories();
  if (cache.kept.empty()) return;
  const KeepErrno keep;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const bool stands = EntryExists(path);
  if (!stands) {
    const std::string below = path + "/";
    std::erase_if(cache.kept, [&](const auto& kept) { return kept.first.starts_with(below); });
  }
  const std::size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return;   // the current directory's own names are not kept
  FoldedNames* names = KeptIn(path.substr(0, cut + 1));
  if (names == nullptr || cut + 1 >= path.size()) return;
  const std::string name = path.substr(cut + 1);
  if (stands) {
    Remember(*names, name);
  } else {
    Forget(*names, name);
  }
}

// FindNoCase for a directory whose names are kept: the spellings the set
// holds that still stand, else one that another program made since in all
// upper or all lower case. `name` itself is known not to stand.
std::string FindKept(const std::string& dir, FoldedNames& names, std::string_view name) {
  if (const auto found = names.find(LowerCase(name)); found != names.end()) {
    std::vector<std::string>& spellings = found->second;
    std::erase_if(spellings, [&](const std::string& s) { return !EntryExists(dir + s); });
    if (!spellings.empty()) return spellings.front();
    names.erase(found);
  }
  for (const std::string& spelling : {UpperCase(name), LowerCase(name)}) {
    if (spelling != name && EntryExists(dir + spelling)) {
      Remember(names, spelling);
      return spelling;
    }
  }
  return {};
}

// The name in `dir` that equals `name` but for letter case, the lowest in
// byte order; empty when there is none.
std::string FindNoCase(const std::string& dir, std::string_view name) {
  if (FoldedNames* kept = KeptIn(dir)) return FindKept(dir, *kept, name);
  std::string best;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return best;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    if (!EqualNoCase(entry, name)) continue;
    if (best.empty() || entry < best) best = entry;
  }
  ::closedir(d);
  return best;
}

std::string Resolved(std::string_view path) { return ResolvePath(path); }

// One part of a DOS mask against one part of a name: "?" takes one character
// or, at the end of the part, none; "*" takes the rest (DOS ignores whatever
// follows it in that part).
bool MatchPart(std::string_view name, std::string_view mask) {
  std::size_t n = 0;
  for (char m : mask) {
    if (m == '*') return true;
    if (m == '?') {
      if (n < name.size()) ++n;
      continue;
    }
    if (n >= name.size() || Lower(name[n]) != Lower(m)) return false;
    ++n;
  }
  return n == name.size();
}

FileInfo InfoOf(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = std::uint64_t(st.st_size);
  info.modified = st.st_mtime;
  info.dosTime = ToDosDateTime(ToLocalTime(st.st_mtime));
  return info;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The directory that kDriveMapVariable gives drive `letter`; empty when it
// names none. Read at every use, so the mapping is the one of the moment
// (only paths with a drive letter ask).
std::string DriveDirectory(char letter) {
  const char* value = std::getenv(kDriveMapVariable);
  if (value == nullptr) return {};
  std::string_view rest(value);
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    std::string_view entry = TrimBlanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "C=dir"; "C:=dir" is taken as well.
    if (entry.size() < 2 || Upper(entry[0]) != Upper(letter)) continue;
    std::size_t pos = 1;
    if (entry[pos] == ':') ++pos;
    if (pos >= entry.size() || entry[pos] != '=') continue;
    std::string_view dir = TrimBlanks(entry.substr(pos + 1));
    if (dir.empty()) continue;
    return std::string(dir);
  }
  return {};
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The DOS record lock as an open-file-description lock: a write lock when
// the descriptor may write (a read-only open can take only a read lock),
// never waiting.
bool TryRecordLock(int fd, std::int64_t offset, std::int64_t length) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  struct flock lock = {};
  lock.l_type = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(offset);
  lock.l_len = off_t(length);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void ReleaseRecordLock(int fd, std::int64_t offset, std::int64_t length) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(offset);
  lock.l_len = off_t(length);
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

// Opens `path` with open(2) `flags` as a file of the gateway's own: never
// through a link in the last component (ELOOP), never waiting for the other
// end of a pipe, and only a regular file (EISDIR for a directory, EINVAL
// for a pipe, a device or a socket). With O_CREAT a new file is created
// with O_EXCL; only where a file stands already, and O_EXCL was not asked
// for, is that one opened, once it is known to be regular, and O_TRUNC
// then cuts it. -1 with errno set. `seen`, when given, gets what fstat told
// of a file opened that stood already (left as it was for one created).
int OpenOwnFile(const std::string& path, int flags, mode_t mode, struct stat* seen = nullptr) {
  const int own = O_CREAT | O_EXCL | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  const int base = (flags & ~own) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const auto open = [&](int extra) {
    int fd;
    do {
      fd = extra & O_CREAT ? ::open(path.c_str(), base | extra, mode) : ::open(path.c_str(), base | extra);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  // A file removed between the two opens is created after all; a few turns
  // only, against another program that keeps making and removing it.
  for (int turn = 0; turn < 8; ++turn) {
    int fd = -1;
    if (flags & O_CREAT) {
      fd = open(O_CREAT | O_EXCL);
      if (fd < 0 && (errno != EEXIST || (flags & O_EXCL))) return -1;
    }
    bool created = fd >= 0;
    if (!created) {
      fd = open(0);
      if (fd < 0) {
        if (errno == ENOENT && (flags & O_CREAT)) continue;
        return -1;
      }
      struct stat st;
      int error = 0;
      if (::fstat(fd, &st) != 0) {
        error = errno;
      } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && ::ftruncate(fd, 0) != 0) {
        error = errno;
      }
      if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
      }
      if (seen != nullptr) *seen = st;
    }
    // O_NONBLOCK stays: a regular file's reads, writes and locks ignore it.
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// The open(2) flags of an fopen mode ("r", "w+", "ab", "w+bx"...); -1 for
// a mode that is none.
int FlagsOfMode(std::string_view mode) {
  if (mode.empty()) return -1;
  const bool update = mode.find('+') != std::string_view::npos;
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = update ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return -1;
  }
  if (mode.find('x') != std::string_view::npos) flags |= O_EXCL;
  return flags;
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string native;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') {
    std::string dir = DriveDirectory(path[0]);
    if (!dir.empty()) {
      std::string_view rest = path.substr(2);
      while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
      native = dir;
      // "C:" and "C:\" are the drive's directory itself.
      if (!rest.empty()) {
        if (native.back() != '/' && native.back() != '\\') native += '/';
        native += rest;
      } else if (path.size() > 2 && native.back() != '/' && native.back() != '\\') {
        native += '/';
      }
    }
  }
  if (native.empty()) native = std::string(path);
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

// DOS names are case-insensitive and the programs (and the mailer) spell the
// same file in either case, so a component that does not exist as spelled is
// looked up without regard to case.
std::string ResolvePath(std::string_view path) {
  const std::string native = NativePath(path);
  std::string result;
  std::size_t pos = 0;
  if (!native.empty() && native[0] == '/') {
    result = "/";
    pos = 1;
  }
  bool resolving = true;
  while (pos < native.size()) {
    std::size_t end = native.find('/', pos);
    if (end == std::string::npos) end = native.size();
    std::string_view component(native.data() + pos, end - pos);
    const bool separator_follows = end < native.size();
    pos = end + 1;
    if (component.empty()) continue;  // "a//b"

    std::string spelled(component);
    if (resolving && component != "." && component != "..") {
      std::string exact = result + spelled;
      DirectoryCache& cache = Directories();
      const bool cached = separator_follows && cache.scopes > 0;
      if (const auto hit = cached ? cache.spelled.find(exact) : cache.spelled.end(); hit != cache.spelled.end()) {
        spelled = hit->second;
      } else if (!EntryExists(exact)) {
        std::string found = FindNoCase(result, component);
        if (found.empty()) {
          resolving = false;
        } else {
          spelled = std::move(found);
          if (cached) cache.spelled.emplace(std::move(exact), spelled);
        }
      } else if (cached) {
        cache.spelled.emplace(std::move(exact), spelled);
      }
    }
    result += spelled;
    if (separator_follows) result += '/';
  }
  return result;
}

PathCacheScope::PathCacheScope() { ++Directories().scopes; }

PathCacheScope::~PathCacheScope() {
  if (--Directories().scopes == 0) {
    Directories().spelled.clear();
    Directories().kept.clear();
  }
}

void ForgetResolvedDirectories() { Directories().spelled.clear(); }

void KeepDirectoryNames(std::string_view dir) {
  DirectoryCache& cache = Directories();
  if (cache.scopes == 0) return;
  std::string resolved = Resolved(dir);
  if (resolved.empty()) return;
  if (resolved.back() != '/') resolved += '/';
  if (cache.kept.count(resolved)) return;
  DIR* d = ::opendir(resolved.c_str());
  if (d == nullptr) return;
  FoldedNames names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names[LowerCase(name)].emplace_back(name);
  }
  ::closedir(d);
  for (auto& [folded, spellings] : names) std::sort(spellings.begin(), spellings.end());
  cache.kept.emplace(std::move(resolved), std::move(names));
}

void NoteEntry(std::string_view path) {
  if (Directories().kept.empty()) return;
  const KeepErrno keep;
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  const std::size_t cut = native.find_last_of('/');
  if (cut == std::string::npos) return;
  std::string dir = Resolved(native.substr(0, cut + 1));
  if (dir.empty() || dir.back() != '/') dir += '/';
  Recheck(dir + native.substr(cut + 1));
}

namespace {

// KeptNames for the resolved directory `dir` with its "/".
std::optional<std::vector<std::string>> KeptMatching(const std::string& dir, std::string_view mask) {
  const FoldedNames* names = KeptIn(dir);
  if (names == nullptr) return std::nullopt;
  std::vector<std::string> matching;
  for (const auto& [folded, spellings] : *names) {
    if (!MatchDosMask(folded, mask)) continue;
    matching.insert(matching.end(), spellings.begin(), spellings.end());
  }
  std::sort(matching.begin(), matching.end());
  return matching;
}

}  // namespace

std::optional<std::vector<std::string>> KeptNames(std::string_view dir, std::string_view mask) {
  if (Directories().kept.empty()) return std::nullopt;
  std::string resolved = Resolved(dir);
  if (!resolved.empty() && resolved.back() != '/') resolved += '/';
  return KeptMatching(resolved, mask);
}

// Whatever stands under the name counts, a link too, wherever it points
// (or when it points nowhere): the name is not free.
bool FileExists(std::string_view path) {
  struct stat st;
  return ::lstat(Resolved(path).c_str(), &st) == 0;
}

bool IsDirectory(std::string_view path) {
  struct stat st;
  return ::stat(Resolved(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(std::string_view path) {
  const std::string resolved = Resolved(path);
  const bool removed = ::unlink(resolved.c_str()) == 0;
  if (removed) Recheck(resolved);
  return removed;
}

std::vector<int> RemoveEach(const std::vector<std::string>& paths) {
  std::vector<std::string> resolved;
  resolved.reserve(paths.size());
  for (const std::string& path : paths) resolved.push_back(Resolved(path));
  std::vector<int> errors(paths.size(), 0);
  // A file's blocks are given back by the call that unlinks its last name:
  // for large files most of the work, which goes on for several at once.
  constexpr std::size_t kRemovesAtOnce = 8;
  InParallel(resolved.size(), kRemovesAtOnce,
             [&](std::size_t i) { errors[i] = ::unlink(resolved[i].c_str()) == 0 ? 0 : errno; });
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    if (errors[i] == 0) Recheck(resolved[i]);
  }
  return errors;
}

// As with creation, a target that exists in another letter case is the one
// replaced.
bool RenameFile(std::string_view from, std::string_view to) {
  const std::string source = Resolved(from), target = Resolved(to);
  const bool renamed = ::rename(source.c_str(), target.c_str()) == 0;
  if (renamed) {
    ForgetResolvedDirectories();   // it may have been a directory
    Recheck(source);
    Recheck(target);
  }
  return renamed;
}

bool MakeDirectory(std::string_view path) {
  ForgetResolvedDirectories();
  const std::string resolved = Resolved(path);
  if (::mkdir(resolved.c_str(), 0777) == 0) {
    Recheck(resolved);
    return true;
  }
  const int error = errno;
  struct stat st;
  if (error == EEXIST && ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = error;
  return false;
}

std::optional<FileInfo> StatFile(std::string_view path) {
  std::string resolved = Resolved(path);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) return std::nullopt;
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  const std::size_t slash = resolved.rfind('/');
  return InfoOf(slash == std::string::npos ? resolved : resolved.substr(slash + 1), st);
}

bool MatchDosMask(std::string_view name, std::string_view mask) {
  // A name's extension follows its last dot (so "a.pkt.bak" has "bak"); a
  // mask's follows its first.
  const std::size_t name_dot = name.rfind('.');
  const std::string_view name_base = name.substr(0, name_dot);
  const std::string_view name_ext =
      name_dot == std::string_view::npos ? std::string_view() : name.substr(name_dot + 1);
  const std::size_t mask_dot = mask.find('.');
  const std::string_view mask_base = mask.substr(0, mask_dot);
  const std::string_view mask_ext =
      mask_dot == std::string_view::npos ? std::string_view() : mask.substr(mask_dot + 1);
  return MatchPart(name_base, mask_base) && MatchPart(name_ext, mask_ext);
}

std::vector<FileInfo> FindFiles(std::string_view dir, std::string_view mask) {
  std::vector<FileInfo> found;
  std::string prefix = Resolved(dir);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (const std::optional<std::vector<std::string>> kept = KeptMatching(prefix, mask)) {
    for (const std::string& name : *kept) {
      struct stat st;
      if (::lstat((prefix + name).c_str(), &st) != 0) {
        Recheck(prefix + name);   // gone meanwhile
        continue;
      }
      if (S_ISREG(st.st_mode)) found.push_back(InfoOf(name, st));
    }
    return found;
  }
  DIR* d = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    std::string name(e->d_name);
    if (name == "." || name == ".." || !MatchDosMask(name, mask)) continue;
    struct stat st;
    if (::lstat((prefix + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(InfoOf(std::move(name), st));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return found;
}

// --- File ---

File::~File() { Close(); }

File::File(File&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      last_op_(std::exchange(other.last_op_, LastOp::kNone)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    stream_ = std::exchange(other.stream_, nullptr);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);  // the heap block stays where stdio points
    last_op_ = std::exchange(other.last_op_, LastOp::kNone);
  }
  return *this;
}

File File::Open(std::string_view path, std::string_view mode) {
  File file;
  // "t" means nothing here, "x" and "e" are in the open flags.
  std::string stdio_mode;
  for (char c : mode) {
    if (c != 't' && c != 'x' && c != 'e') stdio_mode += c;
  }
  const int flags = FlagsOfMode(mode);
  if (flags == -1) {
    errno = EINVAL;
    return file;
  }
  // A name that opens for reading as spelled is the one ResolvePath would
  // find: it is looked up only when it does not.
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  std::string resolved;
  int fd = -1;
  struct stat st {};
  if (reading) {
    resolved = NativePath(path);
    fd = OpenOwnFile(resolved, flags, 0666, &st);
  }
  if (fd < 0 && (!reading || errno == ENOENT)) {
    resolved = Resolved(path);
    fd = OpenOwnFile(resolved, flags, 0666, &st);
  }
  if (fd < 0) return file;
  std::FILE* stream = ::fdopen(fd, stdio_mode.c_str());
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return file;
  }
  if (flags & O_CREAT) Recheck(resolved);
  file.stream_ = stream;
  file.path_ = std::move(resolved);
  // A buffer of our own: stdio would ask the file for its block size first.
  if (reading) file.SetBuffer(std::size_t(st.st_blksize > 0 && st.st_blksize <= (1 << 16) ? st.st_blksize : 4096));
  return file;
}

File File::OpenRegular(std::string_view path) {
  File file;
  std::string resolved = Resolved(path);
  const int fd = OpenOwnFile(resolved, O_RDONLY, 0);
  if (fd < 0) {
    if (errno == EISDIR) errno = EINVAL;
    return file;
  }
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return file;
  }
  file.stream_ = stream;
  file.path_ = std::move(resolved);
  return file;
}

void File::Switch(LastOp next) {
  if (last_op_ != LastOp::kNone && last_op_ != next) std::fseek(stream_, 0, SEEK_CUR);
  last_op_ = next;
}

std::size_t File::Read(void* data, std::size_t size) {
  if (stream_ == nullptr || size == 0) return 0;
  Switch(LastOp::kRead);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = std::fread(static_cast<char*>(data) + done, 1, size - done, stream_);
    done += n;
    if (done == size || !std::ferror(stream_) || errno != EINTR) break;
    std::clearerr(stream_);   // interrupted by a signal: read on
  }
  return done;
}

std::size_t File::Write(const void* data, std::size_t size) {
  if (stream_ == nullptr || size == 0) return 0;
  Switch(LastOp::kWrite);
  return std::fwrite(data, 1, size, stream_);
}

bool File::Seek(std::int64_t offset, int whence) {
  if (stream_ == nullptr) return false;
  last_op_ = LastOp::kNone;
  return ::fseeko(stream_, off_t(offset), whence) == 0;
}

std::int64_t File::Tell() {
  if (stream_ == nullptr) return -1;
  return ::ftello(stream_);
}

std::int64_t File::Size() {
  if (stream_ == nullptr) return -1;
  // Only written bytes still in the buffer can make the size on disk short;
  // flushing them leaves the position as it is.
  if (last_op_ == LastOp::kWrite) {
    if (std::fflush(stream_) != 0) return -1;
  }
  struct stat st;
  if (::fstat(fileno(stream_), &st) != 0) return -1;
  return st.st_size;
}

std::int64_t File::PendingSize() {
  if (stream_ == nullptr) return -1;
  struct stat st;
  if (::fstat(fileno(stream_), &st) != 0) return Size();
  if (__fpending(stream_) == 0) return st.st_size;
  return std::max<std::int64_t>(st.st_size, Tell());
}

bool File::Failed() const { return stream_ != nullptr && std::ferror(stream_); }

bool File::Flush() { return stream_ != nullptr && std::fflush(stream_) == 0; }

bool File::Truncate(std::int64_t length) {
  if (stream_ == nullptr || std::fflush(stream_) != 0) return false;
  return ::ftruncate(fileno(stream_), off_t(length)) == 0;
}

bool File::SetBuffer(std::size_t size) {
  if (stream_ == nullptr) return false;
  if (size == 0) return SetUnbuffered();
  std::vector<char> storage(size);
  if (std::setvbuf(stream_, storage.data(), _IOFBF, size) != 0) return false;
  buffer_ = std::move(storage);
  return true;
}

bool File::SetUnbuffered() {
  return stream_ != nullptr && std::setvbuf(stream_, nullptr, _IONBF, 0) == 0;
}

bool File::AtEnd() {
  if (stream_ == nullptr) return true;
  if (std::feof(stream_)) return true;
  const std::int64_t pos = Tell();
  return pos < 0 || pos >= Size();
}

// DOS record locks conflict with every other open of the file. Classic POSIX
// (F_SETLK) locks belong to the process: they never conflict within it, and
// closing any descriptor of the file drops them all. Open-file-description
// locks belong to the open, as the DOS lock does.
bool File::TryLock(std::int64_t offset, std::int64_t length) {
  return stream_ != nullptr && TryRecordLock(fileno(stream_), offset, length);
}

void File::Unlock(std::int64_t offset, std::int64_t length) {
  if (stream_ != nullptr) ReleaseRecordLock(fileno(stream_), offset, length);
}

int File::Fd() const { return stream_ == nullptr ? -1 : fileno(stream_); }

bool File::Sync() { return stream_ != nullptr && std::fflush(stream_) == 0 && ::fsync(fileno(stream_)) == 0; }

void File::Close() {
  if (stream_ != nullptr) {
    std::fclose(stream_);  // flushes through buffer_, so that goes after
    stream_ = nullptr;
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  last_op_ = LastOp::kNone;
}

std::optional<std::string> ReadWholeFile(std::string_view path) {
  File file = File::Open(path, "rb");
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[8192];
  std::size_t n;
  while ((n = file.Read(chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
  if (file.Failed()) {
    const int error = errno ? errno : EIO;
    file.Close();
    errno = error;
    return std::nullopt;
  }
  return bytes;
}

std::int64_t ReadHead(std::string_view path, void* data, std::size_t size) {
  std::string resolved = NativePath(path);
  int fd = OpenOwnFile(resolved, O_RDONLY, 0);
  if (fd < 0 && errno == ENOENT) {
    resolved = Resolved(path);
    fd = OpenOwnFile(resolved, O_RDONLY, 0);
  }
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(data) + done, size - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    if (n == 0) break;
    done += std::size_t(n);
  }
  ::close(fd);
  return std::int64_t(done);
}

bool WriteWholeFile(std::string_view path, std::string_view bytes) {
  File file = File::Open(path, "wb");
  if (!file) return false;
  if (file.Write(bytes) != bytes.size()) return false;
  const bool flushed = file.Flush();
  file.Close();
  return flushed;
}

namespace {

std::string DirectoryOf(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}


}  // namespace

// --- Handle ---

Handle::~Handle() { Close(); }

Handle::Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Handle Handle::Open(std::string_view path, int flags, int mode) { return OpenResolved(Resolved(path), flags, mode); }

Handle Handle::OpenResolved(const std::string& resolved, int flags, int mode) {
  Handle handle;
  const int fd = OpenOwnFile(resolved, flags, mode_t(mode));
  if (fd < 0) return handle;
  if (flags & O_CREAT) Recheck(resolved);
  handle.fd_ = fd;
  handle.path_ = resolved;
  return handle;
}

std::int64_t Handle::ReadAt(void* data, std::size_t size, std::int64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += std::size_t(n);
  }
  return std::int64_t(done);
}

bool Handle::WriteAt(const void* data, std::size_t size, std::int64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, static_cast<const char*>(data) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

std::int64_t Handle::Size() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool Handle::Sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

bool Handle::Truncate(std::int64_t length) { return fd_ >= 0 && ::ftruncate(fd_, off_t(length)) == 0; }

bool Handle::TryLock(std::int64_t offset, std::int64_t length) {
  return fd_ >= 0 && TryRecordLock(fd_, offset, length);
}

void Handle::Unlock(std::int64_t offset, std::int64_t length) {
  if (fd_ >= 0) ReleaseRecordLock(fd_, offset, length);
}

void Handle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<FileIdentity> IdentityOf(std::string_view path) {
  // A name that stands as spelled is what resolving it would give.
  struct stat st;
  if (::lstat(NativePath(path).c_str(), &st) != 0 && ::lstat(Resolved(path).c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

std::optional<std::uint64_t> FreeSpace(std::string_view path) {
  std::string resolved = Resolved(path);
  if (resolved.empty()) resolved = ".";
  struct statvfs fs;
  if (::statvfs(resolved.c_str(), &fs) != 0) return std::nullopt;
  return std::uint64_t(fs.f_bavail) * fs.f_frsize;
}

std::size_t RaiseOpenFileLimit(std::size_t wanted) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < wanted && limit.rlim_cur != RLIM_INFINITY) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : std::size_t(limit.rlim_cur);
}

void StartWriteback(int fd, std::int64_t offset, std::int64_t length) {
  if (fd >= 0 && length > 0) ::sync_file_range(fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
}

bool SyncDirectory(std::string_view dir) {
  std::string resolved = Resolved(dir);
  if (resolved.empty()) resolved = ".";
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool SyncFileSystem(std::string_view path) {
  std::string resolved = Resolved(path);
  if (resolved.empty()) resolved = ".";
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::syncfs(fd) == 0;
  ::close(fd);
  return synced;
}

// A rename never replaces a file another program made meanwhile (a mailer
// numbering its own stored messages). Where the kernel cannot refuse the
// replacement itself, a link does, which fails on an existing name.
bool RenameNoReplace(std::string_view from, std::string_view to) {
  const std::string source = Resolved(from), target = Resolved(to);
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 1 /* RENAME_NOREPLACE */) == 0) {
    Recheck(source);
    Recheck(target);
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  if (::link(source.c_str(), target.c_str()) != 0) return false;
  ::unlink(source.c_str());
  Recheck(source);
  Recheck(target);
  return true;
}

namespace {

// Creates `path` anew, never through a link or over a file that another
// program put there: what stood under the name is removed first. Writes all
// of `bytes`; returns the descriptor, or -1 with errno set.
int CreateAndWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool written = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    written = n > 0;
    if (written) done += std::size_t(n);
  }
  if (!written) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
    return -1;
  }
  return fd;
}

// The permissions of the regular file `path`; `fallback` when none stands
// there (a link gives nothing of what it points to).
mode_t ModeOf(const std::string& path, mode_t fallback) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : fallback;
}

}  // namespace

bool WriteNewFile(std::string_view path, std::string_view bytes, std::string_view modeOf) {
  const std::string name = Resolved(path);
  // A file written in place of another keeps its permissions, never
  // others' (it may carry passwords).
  const int fd = CreateAndWrite(name, bytes, modeOf.empty() ? 0644 : ModeOf(Resolved(modeOf), 0644) & ~mode_t(S_IRWXO));
  if (fd < 0) {
    Recheck(name);   // what stood there may be gone
    return false;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    Recheck(name);
    errno = error;
    return false;
  }
  Recheck(name);
  return true;
}

bool ReplaceFile(std::string_view target, std::string_view temp, std::string_view bytes) {
  const std::string to = Resolved(target), from = Resolved(temp);
  const int fd = CreateAndWrite(from, bytes, ModeOf(to, 0644));
  if (fd < 0) {
    Recheck(from);
    return false;
  }
  bool done = ::fsync(fd) == 0;
  done = ::close(fd) == 0 && done;
  done = done && ::rename(from.c_str(), to.c_str()) == 0;
  if (!done) {
    const int error = errno;
    ::unlink(from.c_str());
    Recheck(from);
    errno = error;
    return false;
  }
  Recheck(from);
  Recheck(to);
  // Renamed, but not yet for good: a caller that goes on must not count on it.
  return SyncDirectory(DirectoryOf(to));
}

}  // namespace platform
