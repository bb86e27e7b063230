// Fault injection for the exactly-once tests. Preloaded into a marlock run
// (LD_PRELOAD), it numbers the run's file-system calls and makes the N-th
// one fail, come up short or be interrupted, or kills the run just before
// it; or it only lists them. Set by the environment:
//
//   MARLOCK_FAULT_MODE     count, eio, enospc, enospc-from, short, eintr, kill
//   MARLOCK_FAULT_AT       N, 1-based, among the calls the mode applies to
//   MARLOCK_FAULT_REPORT   file the findings are appended to
//   MARLOCK_FAULT_PROGRAM  the program to act in (default marlock)
//
// Each call belongs to classes: e (may fail with EIO), n (may fail with
// ENOSPC: it writes or creates), s (a write that can come up short), i (may
// be interrupted), k (a place to be killed). A mode numbers only the calls
// of its class, so that N means the same call in every run. The report
// holds, in count mode, a line "N name path classes thread" per call (N
// counting all calls, thread m for the main thread, w for a helper) and
// "total N" at exit; in a fault mode "hit N name path" when the fault
// strikes.
//
// What is not numbered: anything before main (the loader, constructors),
// the console (descriptors 0 to 2), pipes and devices (the archivers'
// output arrives in pieces of any size). The fsyncs of the parallel syncs
// and the unlinks of the parallel deletes are numbered in the order the
// helper threads reach them, under a lock: their number is the same in every
// run, which file of a batch gets which number is not.
//
// stdio writes and reads inside libc, out of reach of the preload, so the
// stream calls are faulted as the stream would fail: a failed flush drops
// the buffered bytes and sets the stream's error flag, as glibc does. A
// flush or seek with nothing buffered to write is not numbered: it cannot
// fail that way. Lock calls fail with ENOLCK in eio mode, the failure they
// have.
//
// The preload takes itself out of LD_PRELOAD once loaded, so the archivers
// the run starts, and a sanitizer runtime preloaded before it, stay out of
// them.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum Mode { kOff, kCount, kEio, kEnospc, kEnospcFrom, kShort, kEintr, kKill };

constexpr unsigned kE = 1, kN = 2, kS = 4, kI = 8, kK = 16;

struct State {
  Mode mode = kOff;
  long at = 0;
  int report = -1;
  bool started = false;   // main has begun
  pid_t mainThread = 0;
  long numbered = 0;      // every call seen
  long applicable = 0;    // calls of the mode's class
  bool full = false;      // enospc-from after the hit: the disk stays full
  char cwd[PATH_MAX] = "";
  size_t cwdLength = 0;
  char pid[24] = "";
  // mkdtemp's names, written back as their templates: the run's random
  // letters would make every list differ.
  char made[8][PATH_MAX] = {};
  char pattern[8][PATH_MAX] = {};
  int madeCount = 0;
};

State g;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

// The next definition of `name` (libc's), looked up once,
// by whichever thread comes first (the parallel syncs may come together).
template <typename F>
F Real(F& slot, const char* name) {
  F f = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
  if (f == nullptr) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(&slot, f, __ATOMIC_RELEASE);
  }
  return f;
}

#define REAL(name) Real(real_##name, #name)
#define DECLARE_REAL(name, ret, ...) ret (*real_##name)(__VA_ARGS__) = nullptr

DECLARE_REAL(open, int, const char*, int, ...);
DECLARE_REAL(open64, int, const char*, int, ...);
DECLARE_REAL(openat, int, int, const char*, int, ...);
DECLARE_REAL(openat64, int, int, const char*, int, ...);
DECLARE_REAL(creat, int, const char*, mode_t);
DECLARE_REAL(read, ssize_t, int, void*, size_t);
DECLARE_REAL(pread, ssize_t, int, void*, size_t, off_t);
DECLARE_REAL(pread64, ssize_t, int, void*, size_t, off_t);
DECLARE_REAL(write, ssize_t, int, const void*, size_t);
DECLARE_REAL(pwrite, ssize_t, int, const void*, size_t, off_t);
DECLARE_REAL(pwrite64, ssize_t, int, const void*, size_t, off_t);
DECLARE_REAL(writev, ssize_t, int, const struct iovec*, int);
DECLARE_REAL(pwritev, ssize_t, int, const struct iovec*, int, off_t);
DECLARE_REAL(pwritev64, ssize_t, int, const struct iovec*, int, off_t);
DECLARE_REAL(fsync, int, int);
DECLARE_REAL(fdatasync, int, int);
DECLARE_REAL(ftruncate, int, int, off_t);
DECLARE_REAL(ftruncate64, int, int, off_t);
DECLARE_REAL(rename, int, const char*, const char*);
DECLARE_REAL(renameat, int, int, const char*, int, const char*);
DECLARE_REAL(renameat2, int, int, const char*, int, const char*, unsigned);
DECLARE_REAL(link, int, const char*, const char*);
DECLARE_REAL(linkat, int, int, const char*, int, const char*, int);
DECLARE_REAL(unlink, int, const char*);
DECLARE_REAL(unlinkat, int, int, const char*, int);
DECLARE_REAL(rmdir, int, const char*);
DECLARE_REAL(remove, int, const char*);
DECLARE_REAL(mkdir, int, const char*, mode_t);
DECLARE_REAL(mkdtemp, char*, char*);
DECLARE_REAL(close, int, int);
DECLARE_REAL(fcntl, int, int, int, ...);
DECLARE_REAL(syscall, long, long, ...);
DECLARE_REAL(fopen, FILE*, const char*, const char*);
DECLARE_REAL(fopen64, FILE*, const char*, const char*);
DECLARE_REAL(freopen, FILE*, const char*, const char*, FILE*);
DECLARE_REAL(fdopen, FILE*, int, const char*);
DECLARE_REAL(fwrite, size_t, const void*, size_t, size_t, FILE*);
DECLARE_REAL(fread, size_t, void*, size_t, size_t, FILE*);
DECLARE_REAL(fflush, int, FILE*);
DECLARE_REAL(fclose, int, FILE*);
DECLARE_REAL(fseek, int, FILE*, long, int);
DECLARE_REAL(fseeko, int, FILE*, off_t, int);
DECLARE_REAL(fseeko64, int, FILE*, off_t, int);

// ---- Reporting ----------------------------------------------------------------

// snprintf that may cut the text short, as a path in a report may be.
template <typename... Args>
void Print(char* out, size_t size, const char* format, Args... args) {
  if (snprintf(out, size, format, args...) < 0) out[0] = '\0';
}

void Append(const char* text) {
  if (g.report < 0) return;
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = REAL(write)(g.report, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= size_t(n);
  }
}

// `path` as the report shows it: relative to the run's directory, the
// random part of temporary names and the process number taken out, blanks
// made visible.
void Shown(const char* path, char* out, size_t size) {
  char buffer[PATH_MAX + 64];
  Print(buffer, sizeof buffer, "%s", path && *path ? path : "-");
  const char* from = buffer;
  if (g.cwdLength > 0 && strncmp(buffer, g.cwd, g.cwdLength) == 0) {
    if (buffer[g.cwdLength] == '/') from = buffer + g.cwdLength + 1;
    if (buffer[g.cwdLength] == '\0') from = ".";
  }
  Print(out, size, "%s", from);
  for (int i = 0; i < g.madeCount; ++i) {
    const size_t length = strlen(g.made[i]);
    char* at = strstr(out, g.made[i]);
    const bool whole = at != nullptr && (at[length] == '/' || at[length] == ' ' || at[length] == '\0');
    if (whole) memcpy(at, g.pattern[i], length);
  }
  // The busy flag's own file is named after the process: "x.bsy.<pid>".
  const size_t pidLength = strlen(g.pid);
  for (char* at = out; pidLength >= 3 && (at = strstr(at, g.pid)) != nullptr; ++at) {
    const char after = at[pidLength];
    if (at > out && at[-1] == '.' && (after == '\0' || after == '/' || after == '.')) {
      memmove(at + 3, at + pidLength, strlen(at + pidLength) + 1);
      memcpy(at, "PID", 3);
    }
  }
  for (char* c = out; *c; ++c) {
    if (*c == ' ' || *c == '\n' || *c == '\t') *c = '?';
  }
}

// Where a call acts: a path (against a directory descriptor), a second
// path, or an open descriptor.
struct Target {
  int dirfd = AT_FDCWD;
  const char* path = nullptr;
  int dirfd2 = AT_FDCWD;
  const char* path2 = nullptr;
  int fd = -1;
};

void DescriptorPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

void FullPath(int dirfd, const char* path, char* out, size_t size) {
  if (path == nullptr) {
    out[0] = '\0';
    return;
  }
  if (dirfd == AT_FDCWD || path[0] == '/') {
    Print(out, size, "%s", path);
    return;
  }
  char dir[PATH_MAX];
  DescriptorPath(dirfd, dir, sizeof dir);
  Print(out, size, "%s/%s", dir, path);
}

void Describe(const Target& t, char* out, size_t size) {
  char first[PATH_MAX], second[PATH_MAX], shown[PATH_MAX], shown2[PATH_MAX];
  if (t.path != nullptr) {
    FullPath(t.dirfd, t.path, first, sizeof first);
  } else {
    DescriptorPath(t.fd, first, sizeof first);
  }
  Shown(first, shown, sizeof shown);
  if (t.path2 == nullptr) {
    snprintf(out, size, "%s", shown);
    return;
  }
  FullPath(t.dirfd2, t.path2, second, sizeof second);
  Shown(second, shown2, sizeof shown2);
  snprintf(out, size, "%s>%s", shown, shown2);
}

// ---- Deciding -------------------------------------------------------------------

pid_t ThreadId() { return gettid(); }

unsigned ModeClass() {
  switch (g.mode) {
    case kEio: return kE;
    case kEnospc:
    case kEnospcFrom: return kN;
    case kShort: return kS;
    case kEintr: return kI;
    case kKill: return kK;
    default: return 0;
  }
}

bool Watching() { return g.mode != kOff && g.started; }

// Descriptors of the console, pipes and devices are not the system's files.
bool SystemFile(int fd) {
  if (fd <= 2 || fd == g.report) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

bool SystemPath(const char* path) {
  return path != nullptr && strncmp(path, "/dev/", 5) != 0 && strncmp(path, "/proc/", 6) != 0;
}

struct Verdict {
  int error = 0;        // fail the call with this
  bool shorten = false;
};

// Numbers one call and says what becomes of it; kills the process there in
// kill mode.
Verdict Decide(const char* name, unsigned classes, const Target& target) {
  Verdict v;
  if (!Watching() || classes == 0) return v;
  const int saved = errno;
  pthread_mutex_lock(&g_mutex);
  const long n = ++g.numbered;
  if (g.mode == kCount) {
    char where[2 * PATH_MAX + 2], line[2 * PATH_MAX + 128], letters[8];
    static const struct {
      unsigned bit;
      char letter;
    } kLetters[] = {{kE, 'e'}, {kN, 'n'}, {kS, 's'}, {kI, 'i'}, {kK, 'k'}};
    int k = 0;
    for (const auto& l : kLetters) {
      if (classes & l.bit) letters[k++] = l.letter;
    }
    letters[k] = '\0';
    Describe(target, where, sizeof where);
    snprintf(line, sizeof line, "%ld %s %s %s %c\n", n, name, where, letters,
             ThreadId() == g.mainThread ? 'm' : 'w');
    Append(line);
  } else if (g.full && (classes & kN)) {
    v.error = ENOSPC;
  } else if (classes & ModeClass()) {
    if (++g.applicable == g.at) {
      char where[2 * PATH_MAX + 2], line[2 * PATH_MAX + 128];
      Describe(target, where, sizeof where);
      snprintf(line, sizeof line, "hit %ld %s %s\n", n, name, where);
      Append(line);
      switch (g.mode) {
        case kKill: kill(getpid(), SIGKILL); break;
        case kEio: v.error = EIO; break;
        case kEnospc: v.error = ENOSPC; break;
        case kEnospcFrom:
          v.error = ENOSPC;
          g.full = true;
          break;
        case kShort: v.shorten = true; break;
        case kEintr: v.error = EINTR; break;
        default: break;
      }
    }
  }
  pthread_mutex_unlock(&g_mutex);
  errno = saved;
  return v;
}

// Calls of a descriptor that is not one of the system's files go by.
Verdict DecideFd(const char* name, unsigned classes, int fd) {
  if (!Watching() || !SystemFile(fd)) return {};
  Target t;
  t.fd = fd;
  return Decide(name, classes, t);
}

Verdict DecidePath(const char* name, unsigned classes, int dirfd, const char* path, int dirfd2 = AT_FDCWD,
                   const char* path2 = nullptr) {
  if (!Watching() || !SystemPath(path)) return {};
  Target t;
  t.dirfd = dirfd;
  t.path = path;
  t.dirfd2 = dirfd2;
  t.path2 = path2;
  return Decide(name, classes, t);
}

template <typename T>
T Fail(int error, T value) {
  errno = error;
  return value;
}

// ---- Starting ---------------------------------------------------------------------

Mode ModeNamed(const char* name) {
  static const struct {
    const char* name;
    Mode mode;
  } modes[] = {{"count", kCount}, {"eio", kEio},     {"enospc", kEnospc}, {"enospc-from", kEnospcFrom},
               {"short", kShort}, {"eintr", kEintr}, {"kill", kKill}};
  for (const auto& m : modes) {
    if (name && strcmp(name, m.name) == 0) return m.mode;
  }
  return kOff;
}

bool IsTheProgram() {
  const char* wanted = getenv("MARLOCK_FAULT_PROGRAM");
  if (wanted == nullptr || *wanted == '\0') wanted = "marlock";
  if (strcmp(program_invocation_short_name, wanted) == 0) return true;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  return strcmp(base ? base + 1 : exe, wanted) == 0;
}

// LD_PRELOAD without this library, and without what was loaded before it
// (a sanitizer runtime): the programs the run starts get neither.
void LeavePreload() { unsetenv("LD_PRELOAD"); }

__attribute__((constructor)) void Begin() {
  const Mode mode = ModeNamed(getenv("MARLOCK_FAULT_MODE"));
  if (mode == kOff || !IsTheProgram()) return;
  LeavePreload();
  const char* at = getenv("MARLOCK_FAULT_AT");
  g.at = at ? atol(at) : 0;
  if (const char* report = getenv("MARLOCK_FAULT_REPORT")) {
    const int fd = REAL(open)(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Out of the way of the run's own descriptor numbers.
    g.report = fd >= 0 ? REAL(fcntl)(fd, F_DUPFD_CLOEXEC, 900) : -1;
    if (fd >= 0) REAL(close)(fd);
  }
  if (getcwd(g.cwd, sizeof g.cwd) != nullptr) g.cwdLength = strlen(g.cwd);
  snprintf(g.pid, sizeof g.pid, "%d", int(getpid()));
  g.mode = mode;
}

__attribute__((destructor)) void Finish() {
  if (g.mode == kOff) return;
  char line[64];
  if (g.mode == kCount) {
    snprintf(line, sizeof line, "total %ld\n", g.numbered);
  } else {
    snprintf(line, sizeof line, "calls %ld\n", g.applicable);
  }
  Append(line);
}

int (*g_main)(int, char**, char**) = nullptr;

int WatchedMain(int argc, char** argv, char** envp) {
  g.mainThread = ThreadId();
  g.started = true;
  return g_main(argc, argv, envp);
}

unsigned OpenClasses(int flags) { return kE | kI | kK | ((flags & (O_CREAT | O_TRUNC)) ? kN : 0); }

unsigned StdioOpenClasses(const char* mode) {
  return kE | kI | kK | ((mode && (strchr(mode, 'w') || strchr(mode, 'a'))) ? kN : 0);
}

unsigned WriteClasses(size_t count) { return kE | kN | kI | kK | (count >= 2 ? kS : 0); }

// The stream as a failed write inside libc leaves it: what it held is
// dropped, the error flag set.
void DropBuffered(FILE* f) {
  __fpurge(f);
  f->_flags |= _IO_ERR_SEEN;
}

bool Pending(FILE* f) { return __fpending(f) > 0; }

bool IsLockSet(int cmd, void* arg) {
  if (cmd != F_SETLK && cmd != F_SETLKW && cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW) return false;
  return arg != nullptr && static_cast<struct flock*>(arg)->l_type != F_UNLCK;
}

}  // namespace

// ---- The calls ----------------------------------------------------------------------

extern "C" {

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtldFini)(void), void* stackEnd) {
  using StartMain = int (*)(int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void),
                            void (*)(void), void*);
  const StartMain real = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
  g_main = main;
  return real(g.mode == kOff ? main : WatchedMain, argc, argv, init, fini, rtldFini, stackEnd);
}

#define OPEN_BODY(realcall, dirfd, name)                                  \
  mode_t mode = 0;                                                        \
  if (flags & (O_CREAT | O_TMPFILE)) {                                    \
    va_list ap;                                                           \
    va_start(ap, flags);                                                  \
    mode = mode_t(va_arg(ap, int));                                       \
    va_end(ap);                                                           \
  }                                                                       \
  const Verdict v = DecidePath(name, OpenClasses(flags), dirfd, path);    \
  if (v.error) return Fail(v.error, -1);                                  \
  return realcall;

int open(const char* path, int flags, ...) { OPEN_BODY(REAL(open)(path, flags, mode), AT_FDCWD, "open") }
int open64(const char* path, int flags, ...) { OPEN_BODY(REAL(open64)(path, flags, mode), AT_FDCWD, "open") }
int openat(int dirfd, const char* path, int flags, ...) {
  OPEN_BODY(REAL(openat)(dirfd, path, flags, mode), dirfd, "openat")
}
int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_BODY(REAL(openat64)(dirfd, path, flags, mode), dirfd, "openat")
}

int creat(const char* path, mode_t mode) {
  const Verdict v = DecidePath("creat", OpenClasses(O_CREAT), AT_FDCWD, path);
  if (v.error) return Fail(v.error, -1);
  return REAL(creat)(path, mode);
}

ssize_t read(int fd, void* data, size_t count) {
  const Verdict v = DecideFd("read", kE | kI | kK, fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  return REAL(read)(fd, data, count);
}

ssize_t pread(int fd, void* data, size_t count, off_t offset) {
  const Verdict v = DecideFd("pread", kE | kI | kK, fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  return REAL(pread)(fd, data, count, offset);
}

ssize_t pread64(int fd, void* data, size_t count, off_t offset) {
  const Verdict v = DecideFd("pread", kE | kI | kK, fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  return REAL(pread64)(fd, data, count, offset);
}

ssize_t write(int fd, const void* data, size_t count) {
  const Verdict v = DecideFd("write", WriteClasses(count), fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  return REAL(write)(fd, data, v.shorten ? count / 2 : count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  const Verdict v = DecideFd("pwrite", WriteClasses(count), fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  return REAL(pwrite)(fd, data, v.shorten ? count / 2 : count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
  const Verdict v = DecideFd("pwrite", WriteClasses(count), fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  return REAL(pwrite64)(fd, data, v.shorten ? count / 2 : count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  const Verdict v = DecideFd("writev", WriteClasses(total), fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  if (!v.shorten) return REAL(writev)(fd, iov, count);
  // Half of the bytes: the vectors up to there, the last one cut.
  struct iovec cut[64];
  int used = 0;
  for (size_t left = total / 2; left > 0 && used < count && used < 64; ++used) {
    cut[used] = iov[used];
    if (cut[used].iov_len > left) cut[used].iov_len = left;
    left -= cut[used].iov_len;
  }
  return REAL(writev)(fd, cut, used);
}

// Half of the bytes of a vector write: the vectors up to there, the last
// one cut.
static int CutVectors(const struct iovec* iov, int count, size_t total, struct iovec (&cut)[64]) {
  int used = 0;
  for (size_t left = total / 2; left > 0 && used < count && used < 64; ++used) {
    cut[used] = iov[used];
    if (cut[used].iov_len > left) cut[used].iov_len = left;
    left -= cut[used].iov_len;
  }
  return used;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  const Verdict v = DecideFd("pwritev", WriteClasses(total), fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  if (!v.shorten) return REAL(pwritev)(fd, iov, count, offset);
  struct iovec cut[64];
  return REAL(pwritev)(fd, cut, CutVectors(iov, count, total, cut), offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  const Verdict v = DecideFd("pwritev", WriteClasses(total), fd);
  if (v.error) return Fail(v.error, ssize_t(-1));
  if (!v.shorten) return REAL(pwritev64)(fd, iov, count, offset);
  struct iovec cut[64];
  return REAL(pwritev64)(fd, cut, CutVectors(iov, count, total, cut), offset);
}

int fsync(int fd) {
  const Verdict v = DecideFd("fsync", kE | kN | kK, fd);
  if (v.error) return Fail(v.error, -1);
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  const Verdict v = DecideFd("fdatasync", kE | kN | kK, fd);
  if (v.error) return Fail(v.error, -1);
  return REAL(fdatasync)(fd);
}

static unsigned TruncateClasses(int fd, off_t length) {
  struct stat st;
  const bool grows = fstat(fd, &st) == 0 && length > st.st_size;
  return kE | kI | kK | (grows ? kN : 0);
}

int ftruncate(int fd, off_t length) {
  const Verdict v = DecideFd("ftruncate", TruncateClasses(fd, length), fd);
  if (v.error) return Fail(v.error, -1);
  return REAL(ftruncate)(fd, length);
}

int ftruncate64(int fd, off_t length) {
  const Verdict v = DecideFd("ftruncate", TruncateClasses(fd, length), fd);
  if (v.error) return Fail(v.error, -1);
  return REAL(ftruncate64)(fd, length);
}

int rename(const char* from, const char* to) {
  const Verdict v = DecidePath("rename", kE | kN | kK, AT_FDCWD, from, AT_FDCWD, to);
  if (v.error) return Fail(v.error, -1);
  return REAL(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  const Verdict v = DecidePath("renameat", kE | kN | kK, fromDir, from, toDir, to);
  if (v.error) return Fail(v.error, -1);
  return REAL(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  const Verdict v = DecidePath("renameat2", kE | kN | kK, fromDir, from, toDir, to);
  if (v.error) return Fail(v.error, -1);
  return REAL(renameat2)(fromDir, from, toDir, to, flags);
}

// The gateway asks the kernel for renameat2 directly where libc may not
// have it.
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& arg : a) arg = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_renameat2) {
    const Verdict v = DecidePath("renameat2", kE | kN | kK, int(a[0]), reinterpret_cast<const char*>(a[1]),
                                 int(a[2]), reinterpret_cast<const char*>(a[3]));
    if (v.error) return Fail(v.error, -1L);
  }
  return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int link(const char* from, const char* to) {
  const Verdict v = DecidePath("link", kE | kN | kK, AT_FDCWD, from, AT_FDCWD, to);
  if (v.error) return Fail(v.error, -1);
  return REAL(link)(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const Verdict v = DecidePath("linkat", kE | kN | kK, fromDir, from, toDir, to);
  if (v.error) return Fail(v.error, -1);
  return REAL(linkat)(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  const Verdict v = DecidePath("unlink", kE | kK, AT_FDCWD, path);
  if (v.error) return Fail(v.error, -1);
  return REAL(unlink)(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  const Verdict v = DecidePath("unlinkat", kE | kK, dirfd, path);
  if (v.error) return Fail(v.error, -1);
  return REAL(unlinkat)(dirfd, path, flags);
}

int rmdir(const char* path) {
  const Verdict v = DecidePath("rmdir", kE | kK, AT_FDCWD, path);
  if (v.error) return Fail(v.error, -1);
  return REAL(rmdir)(path);
}

int remove(const char* path) {
  const Verdict v = DecidePath("remove", kE | kK, AT_FDCWD, path);
  if (v.error) return Fail(v.error, -1);
  return REAL(remove)(path);
}

int mkdir(const char* path, mode_t mode) {
  const Verdict v = DecidePath("mkdir", kE | kN | kK, AT_FDCWD, path);
  if (v.error) return Fail(v.error, -1);
  return REAL(mkdir)(path, mode);
}

char* mkdtemp(char* pattern) {
  const Verdict v = DecidePath("mkdtemp", kE | kN | kK, AT_FDCWD, pattern);
  if (v.error) return Fail(v.error, static_cast<char*>(nullptr));
  char before[PATH_MAX];
  snprintf(before, sizeof before, "%s", pattern);
  char* made = REAL(mkdtemp)(pattern);
  if (made != nullptr && Watching()) {
    pthread_mutex_lock(&g_mutex);
    if (g.madeCount < 8) {
      char full[PATH_MAX];
      FullPath(AT_FDCWD, made, full, sizeof full);
      Shown(full, g.made[g.madeCount], PATH_MAX);
      FullPath(AT_FDCWD, before, full, sizeof full);
      Shown(full, g.pattern[g.madeCount], PATH_MAX);
      if (strlen(g.made[g.madeCount]) == strlen(g.pattern[g.madeCount])) ++g.madeCount;
    }
    pthread_mutex_unlock(&g_mutex);
  }
  return made;
}

int close(int fd) {
  const Verdict v = DecideFd("close", kE | kK, fd);
  const int result = REAL(close)(fd);
  // The descriptor is gone either way, as after a close that fails.
  if (v.error) return Fail(v.error, -1);
  return result;
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (IsLockSet(cmd, arg)) {
    const Verdict v = DecideFd("lock", kE | kK, fd);
    if (v.error) return Fail(v.error == EIO ? ENOLCK : v.error, -1);
  }
  return REAL(fcntl)(fd, cmd, arg);
}

FILE* fopen(const char* path, const char* mode) {
  const Verdict v = DecidePath("fopen", StdioOpenClasses(mode), AT_FDCWD, path);
  if (v.error) return Fail(v.error, static_cast<FILE*>(nullptr));
  return REAL(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  const Verdict v = DecidePath("fopen", StdioOpenClasses(mode), AT_FDCWD, path);
  if (v.error) return Fail(v.error, static_cast<FILE*>(nullptr));
  return REAL(fopen64)(path, mode);
}

FILE* freopen(const char* path, const char* mode, FILE* f) {
  const Verdict v = path ? DecidePath("freopen", StdioOpenClasses(mode), AT_FDCWD, path) : Verdict{};
  if (v.error) {
    REAL(fclose)(f);
    return Fail(v.error, static_cast<FILE*>(nullptr));
  }
  return REAL(freopen)(path, mode, f);
}

FILE* fdopen(int fd, const char* mode) {
  const Verdict v = DecideFd("fdopen", kE | kK, fd);
  if (v.error) return Fail(v.error, static_cast<FILE*>(nullptr));
  return REAL(fdopen)(fd, mode);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
  const Verdict v = size == 0 || count == 0 ? Verdict{} : DecideFd("fwrite", WriteClasses(count), fileno(f));
  if (v.error) {
    f->_flags |= _IO_ERR_SEEN;
    return Fail(v.error, size_t(0));
  }
  if (v.shorten) {
    const size_t done = REAL(fwrite)(data, size, count / 2, f);
    f->_flags |= _IO_ERR_SEEN;
    return Fail(ENOSPC, done);
  }
  return REAL(fwrite)(data, size, count, f);
}

size_t fread(void* data, size_t size, size_t count, FILE* f) {
  const Verdict v = size == 0 || count == 0 ? Verdict{} : DecideFd("fread", kE | kI | kK, fileno(f));
  if (v.error) {
    f->_flags |= _IO_ERR_SEEN;
    return Fail(v.error, size_t(0));
  }
  return REAL(fread)(data, size, count, f);
}

int fflush(FILE* f) {
  const Verdict v = f != nullptr && Pending(f) ? DecideFd("fflush", kE | kN | kI | kK, fileno(f)) : Verdict{};
  if (v.error) {
    DropBuffered(f);
    return Fail(v.error, EOF);
  }
  return REAL(fflush)(f);
}

static int SeekStream(FILE* f, const char* name) {
  const Verdict v = Pending(f) ? DecideFd(name, kE | kN | kI | kK, fileno(f)) : Verdict{};
  if (v.error) {
    DropBuffered(f);
    return Fail(v.error, -1);
  }
  return 0;
}

int fseek(FILE* f, long offset, int whence) {
  if (SeekStream(f, "fseek") != 0) return -1;
  return REAL(fseek)(f, offset, whence);
}

int fseeko(FILE* f, off_t offset, int whence) {
  if (SeekStream(f, "fseeko") != 0) return -1;
  return REAL(fseeko)(f, offset, whence);
}

int fseeko64(FILE* f, off_t offset, int whence) {
  if (SeekStream(f, "fseeko") != 0) return -1;
  return REAL(fseeko64)(f, offset, whence);
}

int fclose(FILE* f) {
  const bool pending = Pending(f);
  const Verdict v = DecideFd("fclose", kE | kK | (pending ? kN | kI : 0), fileno(f));
  if (v.error && pending) __fpurge(f);
  const int result = REAL(fclose)(f);
  if (v.error) return Fail(v.error, EOF);
  return result;
}

}  // extern "C"
