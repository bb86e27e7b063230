#include "gateway/core/external.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gateway/core/output.h"
#include "platform/files.h"
#include "platform/process.h"

namespace gateway {
namespace {

// The window: a single-line frame on rows 5-18, columns 3-77 (1-based, as
// the DOS screen counted them); output goes to rows 7-17, columns 6-74.
constexpr int kTop = 5, kBottom = 18, kLeft = 3, kRight = 77;
constexpr int kTitleColumn = 8;
constexpr int kOutTop = 7, kOutBottom = 17, kOutLeft = 6, kOutRight = 74;
constexpr int kOutRows = kOutBottom - kOutTop + 1;       // 11
constexpr int kOutColumns = kOutRight - kOutLeft + 1;    // 69
constexpr int kFrameWidth = kRight - kLeft + 1;          // 75

std::string MoveTo(int row, int column) { return Format("\x1b[%d;%dH", row, column); }

// The frame is drawn with the VT100 line-drawing set (ESC ( 0), which every
// terminal emulator has whatever its character encoding.
std::string LineDrawing(std::string_view cells) { return "\x1b(0" + std::string(cells) + "\x1b(B"; }

// The output area: the program's text scrolls inside it, so it is kept here
// and redrawn; terminal scrolling regions cannot be limited to columns.
class CaptureWindow {
 public:
  CaptureWindow(platform::Console& console, std::string_view title) : console_(console) {
    std::string s = "\x1b" "7\x1b[0m";   // remember the cursor and attributes
    std::string top(kFrameWidth, 'q');
    top.front() = 'l';
    top.back() = 'k';
    const std::size_t room = kRight - kTitleColumn - 1;  // the right joint and the corner stay
    std::string shown(title.substr(0, room));
    s += MoveTo(kTop, kLeft) + LineDrawing(top.substr(0, kTitleColumn - 1 - kLeft) + "u");
    s += "\x1b[1m" + shown + "\x1b[0m";
    const std::size_t after = kTitleColumn + shown.size();   // column of the right joint
    s += LineDrawing("t" + top.substr(after - kLeft + 1));
    for (int row = kTop + 1; row < kBottom; ++row) {
      s += MoveTo(row, kLeft) + LineDrawing("x") + std::string(kFrameWidth - 2, ' ') + LineDrawing("x");
    }
    std::string bottom(kFrameWidth, 'q');
    bottom.front() = 'm';
    bottom.back() = 'j';
    s += MoveTo(kBottom, kLeft) + LineDrawing(bottom);
    s += MoveTo(kOutBottom, kOutLeft);
    console_.Write(s);
    console_.Flush();
  }

  ~CaptureWindow() {
    // What stood under the window cannot be read back from a terminal; the
    // rectangle is blanked and the cursor goes back to where it was.
    std::string s = "\x1b[0m";
    for (int row = kTop; row <= kBottom; ++row) s += MoveTo(row, kLeft) + std::string(kFrameWidth, ' ');
    s += "\x1b" "8";
    console_.Write(s);
    console_.Flush();
  }

  CaptureWindow(const CaptureWindow&) = delete;
  CaptureWindow& operator=(const CaptureWindow&) = delete;

  void Add(std::string_view bytes) {
    for (char c : bytes) Put(static_cast<unsigned char>(c));
    std::string s;
    for (int i = 0; i < kOutRows; ++i) {
      if (!dirty_[i]) continue;
      std::string text = lines_[i];
      text.resize(kOutColumns, ' ');
      s += MoveTo(kOutTop + i, kOutLeft) + text;
      dirty_[i] = false;
    }
    s += MoveTo(kOutBottom, kOutLeft + std::min(column_, kOutColumns - 1));
    console_.Write(s);
    console_.Flush();
  }

 private:
  void NewLine() {
    for (int i = 0; i + 1 < kOutRows; ++i) lines_[i] = std::move(lines_[i + 1]);
    lines_[kOutRows - 1].clear();
    dirty_.fill(true);
    column_ = 0;
  }

  void Put(unsigned char c) {
    if (c >= 0x80 && c < 0xC0) return;   // the rest of a UTF-8 sequence: one cell was taken
    switch (c) {
      case '\n': NewLine(); return;
      case '\r': column_ = 0; return;
      case '\b': if (column_ > 0) --column_; return;
      case '\t': column_ = std::min((column_ / 8 + 1) * 8, kOutColumns); return;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) return;
    if (column_ >= kOutColumns) NewLine();   // wrap at the window's edge
    std::string& line = lines_[kOutRows - 1];
    if (line.size() <= std::size_t(column_)) line.resize(column_ + 1, ' ');
    line[column_] = c < 0x80 ? char(c) : '?';
    dirty_[kOutRows - 1] = true;
    ++column_;
  }

  platform::Console& console_;
  std::array<std::string, kOutRows> lines_;
  std::array<bool, kOutRows> dirty_{};
  int column_ = 0;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH as posix_spawnp reads it: an empty entry is the current directory,
// and without PATH the system's default applies.
std::vector<std::string> SearchPath() {
  std::string path;
  if (const char* value = std::getenv("PATH")) {
    path = value;
  } else {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    if (n > 0) ::confstr(_CS_PATH, path.data(), n);
    path.resize(std::strlen(path.c_str()));
  }
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    dirs.push_back(dir.empty() ? "." : dir);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dirs;
}

// What is started for `program`: what LocateProgram found, else the path
// as configured or the bare name, whose start then fails and tells why.
std::string ProgramToStart(std::string_view program) {
  std::string located = LocateProgram(program);
  if (!located.empty()) return located;
  const std::string native = platform::NativePath(program);
  return native.find('/') != std::string::npos ? platform::ResolvePath(native) : native;
}

}  // namespace

std::vector<std::string> FrontEndDirectories() {
  std::vector<std::string> dirs;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back((self.parent_path() / MARLOCK_FRONTEND_DIR_FROM_BIN).lexically_normal().string());
  if (std::find(dirs.begin(), dirs.end(), MARLOCK_FRONTEND_DIR) == dirs.end()) dirs.push_back(MARLOCK_FRONTEND_DIR);
  return dirs;
}

std::string LocateProgram(std::string_view program) {
  if (program.empty()) return {};
  const std::string native = platform::NativePath(program);
  if (native.find('/') != std::string::npos) {
    std::string path = platform::ResolvePath(native);
    return IsExecutableFile(path) ? path : std::string();
  }
  for (const std::string& dir : SearchPath()) {
    const std::string path = dir + "/" + native;
    if (IsExecutableFile(path)) return path;
  }
  for (const std::string& dir : FrontEndDirectories()) {
    const std::string path = dir + "/" + native;
    if (IsExecutableFile(path)) return path;
  }
  return {};
}

void ReportCannotExecute(Context& ctx, std::string_view program, int error) {
  ReportError(ctx, "ERROR: Cannot execute external program! ");
  const std::string reason = ProgramToStart(program) + ": " + std::strerror(error);
  NewLogEntry(ctx);
  LogWrite(ctx, "Program  : " + reason);
  ctx.console.WriteError("Reason: " + reason + "\n");
}

std::string ExternalPath(std::string_view path) {
  std::string resolved = platform::ResolvePath(path);
  if (!resolved.empty() && resolved[0] == '/') return resolved;
  while (resolved.rfind("./", 0) == 0) resolved.erase(0, 2);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return resolved;
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + resolved;
}

int RunExternal(Context& ctx, std::string_view title, std::string_view program,
                const std::vector<std::string>& args, bool window, const platform::ProcessLimits* limits,
                platform::LimitedResult* outcome) {
  platform::LimitedResult result;
  const std::string located = ProgramToStart(program);
  const platform::ProcessLimits none;
  const platform::ProcessLimits& bounds = limits != nullptr ? *limits : none;
  if (window && ctx.console.IsTerminal()) {
    CaptureWindow frame(ctx.console, title);
    result = platform::RunProcess(located, args, [&](std::string_view bytes) { frame.Add(bytes); }, bounds);
  } else {
    bool line_open = false;
    // The program's lines as they come, their layout kept; any other
    // control character (in a member name the archiver prints, say) is
    // written out, so that it never reaches the terminal as such.
    result = platform::RunProcess(located, args, [&](std::string_view bytes) {
      std::string shown;
      shown.reserve(bytes.size());
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t cut = std::min(bytes.find_first_of("\n\r\t\b", at), bytes.size());
        shown += Shown(bytes.substr(at, cut - at));
        if (cut < bytes.size()) shown += bytes[cut];
        at = cut + 1;
      }
      ctx.console.Write(shown);
      line_open = bytes.back() != '\n';
    }, bounds);
    if (line_open) ctx.console.Write("\n");   // what comes next starts on a line of its own
    ctx.console.Flush();
  }
  if (outcome != nullptr) *outcome = result;
  if (result.status < 0) errno = result.startError;
  return result.status;
}

}  // namespace gateway
