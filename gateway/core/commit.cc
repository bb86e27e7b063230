#include "gateway/core/commit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <map>

#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "platform/disk_sync.h"
#include "platform/files.h"

namespace gateway {
namespace {

constexpr const char* kJournalTemp = "MARLOCK.JN$";
constexpr std::string_view kJournalHead = "MARLOCK JOURNAL 1\n";

// Fields are separated by tabs; text fields start with '=' so that an empty
// one still shows, and bytes that could end a field or a line are written
// as %XX.
std::string EscapeText(std::string_view text) {
  std::string out = "=";
  for (unsigned char c : text) {
    if (c <= 0x20 || c == '%' || c >= 0x7F) {
      out += Format("%%%02X", c);
    } else {
      out += char(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> UnescapeText(std::string_view field) {
  if (field.empty() || field[0] != '=') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    const int high = HexDigit(field[i + 1]), low = HexDigit(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += char(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out = "=";
  for (unsigned char c : bytes) out += Format("%02x", c);
  return out;
}

std::optional<std::string> Unhex(std::string_view field) {
  if (field.empty() || field[0] != '=' || field.size() % 2 == 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < field.size(); i += 2) {
    const int high = HexDigit(field[i]), low = HexDigit(field[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += char(high * 16 + low);
  }
  return out;
}

std::string IdentityText(const std::optional<platform::FileIdentity>& id) {
  if (!id) return "-";
  return Format("%llu,%llu,%lld,%lld", static_cast<unsigned long long>(id->device),
                static_cast<unsigned long long>(id->inode), static_cast<long long>(id->size),
                static_cast<long long>(id->modifiedNs));
}

std::optional<std::optional<platform::FileIdentity>> ParseIdentity(const std::string& text) {
  if (text == "-") return std::optional<platform::FileIdentity>();
  unsigned long long device = 0, inode = 0;
  long long size = 0, modified = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%llu,%llu,%lld,%lld%c", &device, &inode, &size, &modified, &end) != 4) {
    return std::nullopt;
  }
  return platform::FileIdentity{device, inode, size, modified};
}

std::optional<std::int64_t> ParseNumber(const std::string& text) {
  long long value = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%lld%c", &value, &end) != 1) return std::nullopt;
  return value;
}

std::string EncodeStep(const JournalStep& s) {
  return std::string(1, char(s.kind)) + "\t" + EscapeText(s.path) + "\t" + EscapeText(s.target) + "\t" + Hex(s.bytes) +
         "\t" + std::to_string(s.first) + "\t" + std::to_string(s.last) + "\t" + IdentityText(s.identity) + "\n";
}

std::optional<JournalStep> DecodeStep(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.emplace_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 7 || fields[0].size() != 1) return std::nullopt;
  static constexpr std::string_view kKinds = "BRNPDSCIM";
  if (kKinds.find(fields[0][0]) == std::string_view::npos) return std::nullopt;
  JournalStep s;
  s.kind = JournalStep::Kind(fields[0][0]);
  const auto path = UnescapeText(fields[1]);
  const auto target = UnescapeText(fields[2]);
  const auto bytes = Unhex(fields[3]);
  const auto first = ParseNumber(fields[4]);
  const auto last = ParseNumber(fields[5]);
  const auto identity = ParseIdentity(fields[6]);
  if (!path || !target || !bytes || !first || !last || !identity) return std::nullopt;
  s.path = *path;
  s.target = *target;
  s.bytes = *bytes;
  s.first = *first;
  s.last = *last;
  s.identity = *identity;
  return s;
}

std::optional<std::vector<JournalStep>> ParseJournal(std::string_view text) {
  if (text.substr(0, kJournalHead.size()) != kJournalHead) return std::nullopt;
  text.remove_prefix(kJournalHead.size());
  std::vector<JournalStep> steps;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.substr(0, 4) == "END\t") {
      if (!text.empty() || ParseNumber(std::string(line.substr(4))) != std::int64_t(steps.size())) return std::nullopt;
      return steps;
    }
    std::optional<JournalStep> step = DecodeStep(line);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
  }
  return std::nullopt;   // no end line
}

// What a file written aside holds, as far as a journal must tell it from
// another content: its length and a 64-bit FNV-1a hash.
std::string ContentMark(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  std::string mark;
  for (std::uint64_t v : {std::uint64_t(bytes.size()), hash}) {
    for (int i = 0; i < 8; ++i) mark += char((v >> (8 * i)) & 0xFF);
  }
  return mark;
}

// Whether the rename a journal names is still to be made: the source is
// there and, for a file written aside, holds what was committed.
bool RenameStillDue(Context& ctx, const JournalStep& step) {
  if (!platform::FileExists(step.path)) return false;
  if (step.bytes.empty()) return true;
  const std::optional<std::string> now = ReadFileOrFail(ctx, step.path);
  return now && ContentMark(*now) == step.bytes;
}

std::string DirectoryOf(std::string_view path) {
  const std::size_t cut = path.find_last_of('/');
  if (cut == std::string_view::npos) return "./";
  return std::string(path.substr(0, cut + 1));
}

// Forces every file written since the last sync to the disk, and nothing
// else: other programs' data on the same file system is theirs to sync. A
// path that ends with '/' is a directory whose names changed.
void SyncWritten(Context& ctx) {
  std::set<std::string>& paths = ctx.commit.toSync;
  const std::vector<std::string> list(paths.begin(), paths.end());
  const std::vector<int> errors = platform::SyncEach(list);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // ENOENT: renamed or deleted since, and its directory is synced
    if (errors[i] != 0 && errors[i] != ENOENT) FailWrite(ctx, list[i], errors[i]);
  }
  for (const std::string& path : list) {
    if (!path.empty() && path.back() != '/' && paths.contains(DirectoryOf(path))) ctx.commit.namesSynced.insert(path);
  }
  paths.clear();
}

void WriteJournal(Context& ctx, const std::vector<JournalStep>& steps) {
  std::string text(kJournalHead);
  for (const JournalStep& step : steps) text += EncodeStep(step);
  text += "END\t" + std::to_string(steps.size()) + "\n";
  if (!platform::ReplaceFile(kJournalName, kJournalTemp, text)) FailWrite(ctx, kJournalName, errno);
  ctx.commit.journalWritten = true;
}

void AfterCommit(Context& ctx) {
  for (CommitParticipant* participant : CommitParticipants()) participant->AfterCommit(ctx);
}

// Carries out one step; each one checks whether it was done already.
void CarryOutStep(Context& ctx, const JournalStep& step, bool recovering) {
  switch (step.kind) {
    case JournalStep::kRename:
      // Right after the commit the file is the one just written.
      if (recovering ? RenameStillDue(ctx, step) : platform::FileExists(step.path)) {
        if (!platform::RenameFile(step.path, step.target)) FailWrite(ctx, step.target, errno);
        ctx.commit.toSync.insert(DirectoryOf(step.target));
      }
      break;
    case JournalStep::kDelete:
      break;   // all together, last: DeleteInputs
    case JournalStep::kProgress:
      if (recovering) ctx.commit.resume.push_back(step);
      break;
    default:
      for (CommitParticipant* participant : CommitParticipants()) {
        if (participant->Owns(step.kind)) participant->Apply(ctx, step, recovering);
      }
      break;
  }
}

// The inputs a commit has carried: each still the file that was read is
// deleted, several at once. Left in place, one would be read again by the
// next run.
void DeleteInputs(Context& ctx, const std::vector<JournalStep>& steps) {
  std::vector<std::string> paths;
  for (const JournalStep& step : steps) {
    if (step.kind == JournalStep::kDelete && step.identity && platform::IdentityOf(step.path) == step.identity) {
      paths.push_back(step.path);
    }
  }
  const std::vector<int> errors = platform::RemoveEach(paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (errors[i] != 0) FailWithSystemError(ctx, "ERROR: Cannot delete " + paths[i], errors[i]);
    ctx.commit.toSync.insert(DirectoryOf(paths[i]));
  }
}

// Carries out the steps in an order that needs no other but this: what a
// commit deletes goes last, so that a run stopped in between never leaves
// an input gone whose messages are not visible yet.
void CarryOut(Context& ctx, const std::vector<JournalStep>& steps, bool recovering) {
  for (const JournalStep& step : steps) CarryOutStep(ctx, step, recovering);
  DeleteInputs(ctx, steps);
}

}  // namespace

void FailWrite(Context& ctx, std::string_view path, int error) {
  FailWithSystemError(ctx, "ERROR: Cannot write " + std::string(path), error ? error : EIO);
}

void WriteOrFail(Context& ctx, platform::File& file, std::string_view bytes) {
  errno = 0;
  if (file.Write(bytes) != bytes.size()) FailWrite(ctx, file.Path(), errno);
}

void WriteAtOrFail(Context& ctx, platform::Handle& file, std::string_view bytes, std::int64_t offset) {
  if (!file.WriteAt(bytes.data(), bytes.size(), offset)) FailWrite(ctx, file.Path(), errno);
}

void FlushOrFail(Context& ctx, platform::File& file) {
  errno = 0;
  if (!file.Flush()) FailWrite(ctx, file.Path(), errno);
}

void SyncFileSystemOf(Context& ctx, std::string_view path) {
  const std::string where = path.empty() ? std::string(".") : std::string(path);
  if (!platform::SyncFileSystem(where)) FailWrite(ctx, where, errno);
}

void SyncAtCommit(Context& ctx, std::string_view path) {
  ctx.commit.toSync.emplace(path);
  ctx.commit.toSync.insert(DirectoryOf(path));   // a new file's name
}

void SyncAppendAtCommit(Context& ctx, std::string_view path) {
  const std::string& added = *ctx.commit.toSync.emplace(path).first;
  if (!ctx.commit.namesSynced.contains(added)) ctx.commit.toSync.insert(DirectoryOf(path));
}

void AddCommitStep(Context& ctx, JournalStep step) { ctx.commit.steps.push_back(std::move(step)); }

std::string WriteAside(Context& ctx, const std::string& temp, std::string_view bytes, std::string_view modeOf) {
  if (!platform::WriteNewFile(temp, bytes, modeOf)) FailWrite(ctx, temp, errno);
  SyncAtCommit(ctx, temp);
  return ContentMark(bytes);
}

void RenameAtCommit(Context& ctx, const std::string& temp, const std::string& target, std::string content) {
  JournalStep step;
  step.kind = JournalStep::kRename;
  step.path = temp;
  step.target = target;
  step.bytes = std::move(content);
  AddCommitStep(ctx, std::move(step));
}

void DeleteAtCommit(Context& ctx, std::string_view path) {
  JournalStep step;
  step.kind = JournalStep::kDelete;
  step.path = std::string(path);
  step.identity = platform::IdentityOf(path);
  if (step.identity) AddCommitStep(ctx, std::move(step));
}

void DeleteAtCommit(Context& ctx, std::string_view path, const platform::FileIdentity& identity) {
  JournalStep step;
  step.kind = JournalStep::kDelete;
  step.path = std::string(path);
  step.identity = identity;
  AddCommitStep(ctx, std::move(step));
}

void SetInboundProgress(Context& ctx, std::string_view path, std::int64_t offset) {
  if (!ctx.commit.progress || ctx.commit.progress->path != path) {
    JournalStep step;
    step.kind = JournalStep::kProgress;
    step.path = std::string(path);
    step.identity = platform::IdentityOf(path);
    ctx.commit.progress = std::move(step);
  }
  ctx.commit.progress->first = offset;
}

void ClearInboundProgress(Context& ctx) { ctx.commit.progress.reset(); }

std::int64_t ResumeOffset(Context& ctx, std::string_view path) {
  std::vector<JournalStep>& resume = ctx.commit.resume;
  for (auto it = resume.begin(); it != resume.end(); ++it) {
    if (it->path != path) continue;
    const bool same = it->identity && platform::IdentityOf(path) == it->identity;
    const std::int64_t offset = same ? it->first : 0;
    // From now on the packet's own progress stands for it.
    if (same) SetInboundProgress(ctx, path, offset);
    resume.erase(it);
    return offset;
  }
  return 0;
}

bool CommitDue(Context& ctx, std::int64_t bytesHandled) {
  ctx.commit.bytesSinceCommit += bytesHandled;
  const std::int64_t due =
      std::max(ctx.commitBytes, std::int64_t(ctx.commit.toSync.size()) * ctx.commitBytesPerFile);
  return ctx.commit.bytesSinceCommit >= due || ctx.commit.wanted;
}

void CommitPoint(Context& ctx, std::int64_t bytesHandled) {
  if (CommitDue(ctx, bytesHandled)) Commit(ctx);
}

void Commit(Context& ctx) {
  for (CommitParticipant* participant : CommitParticipants()) participant->Prepare(ctx);
  std::vector<JournalStep> steps = std::move(ctx.commit.steps);
  ctx.commit.steps.clear();
  ctx.commit.bytesSinceCommit = 0;
  ctx.commit.wanted = false;
  if (steps.empty()) {
    // Nothing new to make visible; what the last commit wrote is made durable.
    SyncWritten(ctx);
    AfterCommit(ctx);
    return;
  }
  // Until the packets they name are read again, an interrupted run's resume
  // points go into every journal.
  for (const JournalStep& step : ctx.commit.resume) steps.push_back(step);
  if (ctx.commit.progress) steps.push_back(*ctx.commit.progress);

  SyncWritten(ctx);
  WriteJournal(ctx, steps);   // the commit point
  CarryOut(ctx, steps, false);
  AfterCommit(ctx);
}

void RemoveUncommittedFiles(Context& ctx, const std::string& dir, const char* mask) {
  if (dir.empty()) return;
  for (const platform::FileInfo& info : platform::FindFiles(dir, mask)) {
    if (!platform::RemoveFile(dir + info.name) && errno != ENOENT) {
      FailWithSystemError(ctx, "ERROR: Cannot delete " + dir + info.name, errno);
    }
    ctx.commit.toSync.insert(dir);
  }
}

namespace {

// The journal goes once everything it names is done.
void RemoveJournal(Context& ctx) {
  if (!platform::RemoveFile(kJournalName) && errno != ENOENT) {
    FailWithSystemError(ctx, std::string("ERROR: Cannot delete ") + kJournalName, errno);
  }
  if (!platform::SyncDirectory(".")) FailWrite(ctx, ".", errno);
  ctx.commit.journalWritten = false;
}

}  // namespace

void RecoverInterruptedRun(Context& ctx) {
  const std::optional<std::string> text = ReadFileOrFail(ctx, kJournalName);
  if (text) {
    const std::optional<std::vector<JournalStep>> steps = ParseJournal(*text);
    if (!steps) Fail(ctx, std::string("ERROR: Damaged journal ") + kJournalName);
    NewLogEntry(ctx);
    LogWrite(ctx, std::string("Recovery : completing the interrupted run's last commit (") + kJournalName + ")");
    CarryOut(ctx, *steps, true);
    AfterCommit(ctx);
  }
  // A journal never renamed into place: its commit did not happen.
  if (platform::RemoveFile(kJournalTemp)) ctx.commit.toSync.insert("./");
  for (CommitParticipant* participant : CommitParticipants()) participant->RemoveUncommitted(ctx);
  SyncWritten(ctx);
  if (!text) return;
  // Only the resume points are still needed; a run killed from here on finds
  // them again.
  if (ctx.commit.resume.empty()) {
    RemoveJournal(ctx);
  } else {
    WriteJournal(ctx, ctx.commit.resume);
  }
}

void FinishRun(Context& ctx) {
  // A resume point whose packet is gone or has changed is no longer needed.
  std::erase_if(ctx.commit.resume, [](const JournalStep& step) {
    return !step.identity || platform::IdentityOf(step.path) != step.identity;
  });
  Commit(ctx);
  SyncWritten(ctx);
  if (ctx.commit.journalWritten && ctx.commit.resume.empty()) RemoveJournal(ctx);
}

}  // namespace gateway
