// Files, paths and directory search as the DOS programs expect them on a POSIX
// system: names resolved case-insensitively, "\" accepted as separator, DOS
// masks in directory search, and byte-range locks that behave like DOS record
// locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace platform {

// Paths brought over from DOS (MARLOCK.CFG, PCBoard's CNAMES.@@@) start
// with drive letters. This variable maps letters to directories, entries
// separated by ";": MARLOCK_DRIVES="C=/srv/pcb;D=/srv/fido" makes
// C:\PCB\MAIN the directory /srv/pcb/PCB/MAIN. Letters it does not name
// are left as they stand.
inline constexpr const char* kDriveMapVariable = "MARLOCK_DRIVES";

// A configured path with a mapped drive letter replaced by its directory
// and every "\" turned into "/".
std::string NativePath(std::string_view path);

// The path on disk for `path`. Each component that does not exist with the
// exact spelling is matched case-insensitively against its directory (first
// match in ascending byte order); from the first component that matches
// nothing on, the spelling is kept as given. So the result serves both to
// open an existing file and to create a new one in place of an old one whose
// name differs only in case.
std::string ResolvePath(std::string_view path);

// While one of these lives, ResolvePath remembers how it found each
// directory of a path, so that a run looks a directory up once and not for
// every file in it. Making, renaming or removing anything through this
// layer forgets what was remembered; so does the end of the scope.
class PathCacheScope {
 public:
  PathCacheScope();
  ~PathCacheScope();
  PathCacheScope(const PathCacheScope&) = delete;
  PathCacheScope& operator=(const PathCacheScope&) = delete;
};
// Forgets the directories remembered (another program changed them).
void ForgetResolvedDirectories();

// While a PathCacheScope lives, the names in `dir` are read once into a set
// folded to one letter case, for a directory of thousands of files (the
// mailer's outbound) in which a run looks up many names that are not
// there: such a name is then answered from the set and not by reading the
// directory again. Every creation, rename and removal made through this
// layer keeps the set current; NoteEntry tells it of one made otherwise
// (a system call of the caller's own, a program the run started). The set
// is a guide only: a name it holds is looked at on the disk before it is
// given (and dropped when gone), and a name it lacks is still tried in the
// spellings all upper and all lower case, so that a file the mailer made
// meanwhile is found. FindFiles and ListEntries with a mask list the set's
// names. A directory kept already, or one that cannot be read, is left
// as it is.
void KeepDirectoryNames(std::string_view dir);
// Tells the set of the directory of `path` (when its names are kept)
// whether a file or directory stands under `path` now.
void NoteEntry(std::string_view path);
// The names matching DOS `mask` that the set of `dir` holds, in ascending
// byte order; none when the names of `dir` are not kept.
std::optional<std::vector<std::string>> KeptNames(std::string_view dir, std::string_view mask);

// Whether anything stands under the name: a file, a directory, a link
// (wherever it leads, also nowhere), a pipe. A name it denies is free.
bool FileExists(std::string_view path);
bool IsDirectory(std::string_view path);
bool RemoveFile(std::string_view path);
// Removes each of `paths` (DOS-style names), several at once; the errno of
// each, 0 when it was removed.
std::vector<int> RemoveEach(const std::vector<std::string>& paths);
bool RenameFile(std::string_view from, std::string_view to);
bool MakeDirectory(std::string_view path);    // one level; true if it now exists

struct FileInfo {
  std::string name;        // the name as it stands in the directory
  std::uint64_t size = 0;
  std::time_t modified = 0;
  DosDateTime dosTime;     // the modification time as DOS date and time words
};

std::optional<FileInfo> StatFile(std::string_view path);

// DOS mask match on 8.3 names, case-insensitive: "*" and "?" act within the
// name and within the extension separately.
bool MatchDosMask(std::string_view name, std::string_view mask);

// Regular files of `dir` that match `mask`, in ascending byte order of their
// names (POSIX has no directory order of its own); a link is none, wherever
// it leads. An unreadable or missing directory gives an empty list.
std::vector<FileInfo> FindFiles(std::string_view dir, std::string_view mask);

// A stdio stream that closes itself. Opening resolves the name as
// ResolvePath does. Streams are buffered; handles opened with OpenHandle-like
// callers simply use an unbuffered stream.
//
// Whoever else may write in a directory (the mailer's account) may put a
// link or a pipe under a name the gateway uses, so every open here (File
// and Handle alike) takes a regular file only: a link in the last
// component is never followed (ELOOP), a pipe or a device is refused
// without waiting for its other end (EINVAL, or ENXIO for a pipe opened to
// write), a directory gives EISDIR. A file that is created is created new
// (O_CREAT|O_EXCL|O_NOFOLLOW); only a regular file that stands already is
// opened instead, where the mode allows, and truncated afterwards ("w").
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // fopen modes: "rb", "wb", "r+b", "w+b", "a+b", "ab", "wt", "r+t", "rt", "at"
  // (t and b are the same here). On failure the result is closed and errno
  // tells why.
  static File Open(std::string_view path, std::string_view mode);
  // Opens a regular file for reading ("rb") without following a link in the
  // last component of its path: ELOOP for a link, EINVAL for anything that
  // is no regular file (a device, a pipe, a directory).
  static File OpenRegular(std::string_view path);

  explicit operator bool() const { return stream_ != nullptr; }
  bool IsOpen() const { return stream_ != nullptr; }
  const std::string& Path() const { return path_; }

  // Reads up to `size` bytes, on through interrupting signals; fewer at the
  // end of the file or on an error, which Failed() then tells.
  std::size_t Read(void* data, std::size_t size);
  bool Failed() const;
  std::size_t Write(const void* data, std::size_t size);
  std::size_t Write(std::string_view text) { return Write(text.data(), text.size()); }
  bool Seek(std::int64_t offset, int whence = SEEK_SET);
  std::int64_t Tell();
  std::int64_t Size();
  // The size the file will have once flushed, found without flushing:
  // unwritten bytes in the stream always end at its position.
  std::int64_t PendingSize();
  bool Flush();
  bool Truncate(std::int64_t length);          // flushes first
  // Buffering may only be changed before the first read or write.
  bool SetBuffer(std::size_t size);            // full buffering of that size
  bool SetUnbuffered();
  bool AtEnd();                                // position at or past the end

  // DOS record lock on [offset, offset + length): an open-file-description
  // lock, which does not wait and conflicts with every other open of the file,
  // in this process too. False when another holder has it. A read-only open
  // can only take a read lock, which other read locks do not exclude.
  bool TryLock(std::int64_t offset, std::int64_t length);
  void Unlock(std::int64_t offset, std::int64_t length);

  int Fd() const;
  std::FILE* Stream() const { return stream_; }
  // Flushes the stream and forces its bytes to the disk.
  bool Sync();
  void Close();

 private:
  // An update stream needs a seek between writing and reading (C rule);
  // DOS handles do not, so the switch is made here.
  enum class LastOp { kNone, kRead, kWrite };
  void Switch(LastOp next);

  std::FILE* stream_ = nullptr;
  std::string path_;
  std::vector<char> buffer_;   // storage given to setvbuf
  LastOp last_op_ = LastOp::kNone;
};

// An unbuffered descriptor for files that are read and written at known
// offsets (a base's header and index entries, its appended records). Reads
// and writes are positioned, so no seek ever moves a shared position.
class Handle {
 public:
  Handle() = default;
  ~Handle();
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // open(2) flags (O_RDONLY, O_RDWR, O_CREAT...); the path is resolved as
  // ResolvePath does, and a regular file only is opened, as File::Open says.
  // On failure the result is closed and errno tells why.
  static Handle Open(std::string_view path, int flags, int mode = 0644);
  // The same for a path that Path() of an earlier open returned: it is
  // opened as it stands, without being resolved again.
  static Handle OpenResolved(const std::string& resolved, int flags, int mode = 0644);

  explicit operator bool() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

  // The bytes read, short only at the end of the file; -1 on an error.
  std::int64_t ReadAt(void* data, std::size_t size, std::int64_t offset);
  // All of the bytes or false, with errno set.
  bool WriteAt(const void* data, std::size_t size, std::int64_t offset);
  std::int64_t Size();
  bool Sync();
  bool Truncate(std::int64_t length);
  // The same open-file-description locks as File::TryLock.
  bool TryLock(std::int64_t offset, std::int64_t length);
  void Unlock(std::int64_t offset, std::int64_t length);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// What tells one file from another of the same name: a file that was
// replaced or written since has another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file itself, not of what a link points to.
std::optional<FileIdentity> IdentityOf(std::string_view path);

// Starts sending the bytes written to `fd` at [offset, offset + length) to
// the disk, without waiting: a later sync then finds little left to do.
void StartWriteback(int fd, std::int64_t offset, std::int64_t length);

// The bytes an unprivileged program may still write on the file system that
// holds `path`; none when that cannot be told.
std::optional<std::uint64_t> FreeSpace(std::string_view path);

// Raises the number of files the process may hold open to `wanted`, as far
// as the hard limit allows; the number it may hold now.
std::size_t RaiseOpenFileLimit(std::size_t wanted);

// Makes the names in directory `dir` (creations, renames, deletions)
// survive a power failure.
bool SyncDirectory(std::string_view dir);
// Forces every written byte of the file system that holds `path` to the
// disk: one call where many files would each need their own.
bool SyncFileSystem(std::string_view path);
// Renames unless `to` exists already (false with errno EEXIST then).
bool RenameNoReplace(std::string_view from, std::string_view to);

// Whole-file helpers for small files and tests.
std::optional<std::string> ReadWholeFile(std::string_view path);
// Reads the first `size` bytes of a regular file, found as File::Open finds
// it, without a stream: for a header looked at in many files. The bytes
// read (fewer at its end); -1 with errno set when it cannot be read.
std::int64_t ReadHead(std::string_view path, void* data, std::size_t size);
bool WriteWholeFile(std::string_view path, std::string_view bytes);

// Writes `bytes` to a file created anew at `path` (a file or link of that
// name is removed first, never followed), with the permissions of the file
// `modeOf` where that exists, less those of others; not synced. False with
// errno set.
bool WriteNewFile(std::string_view path, std::string_view bytes, std::string_view modeOf = {});

// Replaces `target` by `bytes` so that a crash leaves either the old or the
// new file: the bytes go to `temp` (beside the target, created anew), are
// synced, and the temporary file is renamed over the target, whose
// permissions it keeps. False with errno set when that failed, the old file
// then standing, or when the rename could not be made durable.
bool ReplaceFile(std::string_view target, std::string_view temp, std::string_view bytes);

}  // namespace platform
