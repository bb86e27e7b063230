// When a run's work counts as done, and what a run killed at any instant
// leaves for the next one.
//
// Whatever a run writes goes first where no reader looks: message records
// past the header counts of their base, packets under "*.PK$" (no archiver or
// mailer takes them), stored messages under "*.MS$", duplicate rings and
// netmail packets in files beside the ones they will replace. A commit forces
// all of that to the disk and then replaces MARLOCK.JNL, in one rename, by
// the steps that make it visible: base headers, renames, control-file
// records, the inbound packets and stored messages to delete, and how far the
// packet being read got. That rename is the commit point. The steps are
// carried out after it, and each first checks whether it has been done, so
// carrying out a journal twice does no harm.
//
// A run that finds a journal carries it out again (its writer may have died
// half-way through) and throws away what was written after the last commit:
// open packets are cut back to their committed length, uncommitted stored
// messages go, and records past a base's header are never read and are
// passed over by the next append. So every message is delivered exactly once:
// by the commit that covers it, or again from its source, which only a commit
// deletes.
//
// The commit knows none of the modules whose work it makes visible: each
// owner of written work takes part through a CommitParticipant, and the
// program's list of them (commit_owners.cc) says who they are.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace gateway {

struct Context;

inline constexpr const char* kJournalName = "MARLOCK.JNL";

// One step of making committed work visible; kept in the journal.
struct JournalStep {
  enum Kind : char {
    kBaseHeader = 'B',     // path: message file; bytes: header counts before and after; first, last: records
    kRename = 'R',         // path to target, replacing it
    kPublish = 'N',        // stored message: path to target, or the next free number
    kPacketLength = 'P',   // open packet path: its committed length in first
    kDelete = 'D',         // path, when it is still the file of `identity`
    kMarkSent = 'S',       // stored message path: its Sent bit set
    kControl = 'C',        // bytes: a control-file record
    kProgress = 'I',       // inbound packet path of `identity`: read up to first
    kNetmailPacket = 'M',  // path (the new packet) to target; first: the old packet's length, identity its file
  };
  Kind kind = kRename;
  std::string path;
  std::string target;
  std::string bytes;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<platform::FileIdentity> identity;
};

struct CommitState {
  std::vector<JournalStep> steps;        // for the next commit
  std::set<std::string> toSync;          // written since the last commit
  // Files whose names a sync of their directory made durable in this run,
  // for SyncAppendAtCommit.
  std::set<std::string> namesSynced;
  std::int64_t bytesSinceCommit = 0;
  bool wanted = false;                   // the next commit point commits whatever was read
  std::optional<JournalStep> progress;   // the inbound packet being read
  std::vector<JournalStep> resume;       // where an interrupted run left off
  bool journalWritten = false;
};

// An owner of work that a commit makes visible: message bases, duplicate
// rings, outbound packets, stored messages, the control file and so on.
class CommitParticipant {
 public:
  virtual ~CommitParticipant() = default;
  // Before a commit: adds the steps that make visible what it wrote since
  // the last one.
  virtual void Prepare(Context&) {}
  // The step kinds it carries out.
  virtual bool Owns(JournalStep::Kind) const { return false; }
  // Carries out a step of a kind it owns, after the commit point or, with
  // `recovering`, again from an interrupted run's journal.
  virtual void Apply(Context&, const JournalStep&, bool /*recovering*/) {}
  // Once a commit's steps are carried out (or a journal's again), and after
  // a commit that had none.
  virtual void AfterCommit(Context&) {}
  // At the start of a run after an interruption: removes what it wrote that
  // no commit took up.
  virtual void RemoveUncommitted(Context&) {}
};

// The participants, in the order they prepare a commit.
const std::vector<CommitParticipant*>& CommitParticipants();

// What the next commit must make durable and visible. `path` has been
// written, not necessarily synced.
void SyncAtCommit(Context& ctx, std::string_view path);
// The same for a file appended to that keeps its name for the run: its
// directory is synced at its first commit only.
void SyncAppendAtCommit(Context& ctx, std::string_view path);
void AddCommitStep(Context& ctx, JournalStep step);
// A file written whole beside the one it will replace (a duplicate ring,
// MARLOCK.CFG): WriteAside writes `temp` anew, to be synced at the commit,
// and gives what the journal records of its content; RenameAtCommit renames
// it over `target` at the next commit. A journal carried out again renames
// only while `temp` still holds that content, so it never installs what a
// later batch wrote under the same name. `modeOf`: the file whose
// permissions the new one takes.
std::string WriteAside(Context& ctx, const std::string& temp, std::string_view bytes, std::string_view modeOf = {});
// Without `content`, a file written whole before the commit (a closed
// packet, one taken from the inbound) is renamed whenever it is still there.
void RenameAtCommit(Context& ctx, const std::string& temp, const std::string& target, std::string content = {});
// The file at `path` goes once the commit is done: an inbound packet read to
// its end, a stored message imported. A file of that name that is not the
// same file by then (mail that arrived since) stays.
void DeleteAtCommit(Context& ctx, std::string_view path);
// The same for the file of `identity` (as it was read through a descriptor)
// only: whatever else stands under the name by then stays.
void DeleteAtCommit(Context& ctx, std::string_view path, const platform::FileIdentity& identity);
// For a participant's RemoveUncommitted: removes the files under `mask` in
// `dir` (open packets "*.PK$", saved stored messages "*.MS$").
void RemoveUncommittedFiles(Context& ctx, const std::string& dir, const char* mask);

// The inbound packet being read and the offset after its last message
// handled; the next commit records it, so that a killed run's successor goes
// on from there.
void SetInboundProgress(Context& ctx, std::string_view path, std::int64_t offset);
void ClearInboundProgress(Context& ctx);
// Where an interrupted run left off in the packet at `path`; 0 when it did
// not, or when the file has changed since.
std::int64_t ResumeOffset(Context& ctx, std::string_view path);

// Commits once enough input has been handled since the last commit;
// `bytesHandled` is what was read since the previous call.
void CommitPoint(Context& ctx, std::int64_t bytesHandled);
// Whether CommitPoint would commit now, the bytes counted: the caller then
// records its progress and commits.
bool CommitDue(Context& ctx, std::int64_t bytesHandled);
// Makes everything written so far durable, writes the journal and carries it
// out. A write that fails ends the run: nothing of the batch is visible then.
void Commit(Context& ctx);

// At the start of a run that holds the run lock, before the control file is
// read: carries out the journal of an interrupted run and removes what it
// wrote after its last commit.
void RecoverInterruptedRun(Context& ctx);
// At the end of a run: the last commit, then the journal goes.
void FinishRun(Context& ctx);

// Forces what was written on the file system of `path` to the disk now:
// the packets unpacked from a bundle, before the bundle goes.
void SyncFileSystemOf(Context& ctx, std::string_view path);

// Checked writes and syncs: a failure ends the run with "ERROR: Cannot write"
// and the file's name, then the system's reason.
void WriteOrFail(Context& ctx, platform::File& file, std::string_view bytes);
void WriteAtOrFail(Context& ctx, platform::Handle& file, std::string_view bytes, std::int64_t offset);
void FlushOrFail(Context& ctx, platform::File& file);
[[noreturn]] void FailWrite(Context& ctx, std::string_view path, int error);

}  // namespace gateway
