// Who takes part in a commit, and in which order they prepare it: the bases
// first (their header counts), the control file after whatever moves its
// pointers, the configuration last. The commit itself knows none of them.
#include "gateway/core/commit.h"
#include "gateway/export/netmail_packer.h"
#include "gateway/handoff/bundle.h"
#include "gateway/handoff/outbound.h"
#include "gateway/import/areafix.h"
#include "gateway/import/held_mail.h"
#include "gateway/import/netmail_dupes.h"
#include "gateway/store/control_file.h"
#include "gateway/store/dupes.h"
#include "gateway/store/pcboard.h"
#include "gateway/store/stored_message.h"
#include "platform/files.h"

namespace gateway {
namespace {

// Owns ties a kind of journal step to the participant whose Apply carries it out, here the base
// headers. Apply ignores its last argument, so a header is written the same way in a commit and in
// a recovery. The bases are released in AfterCommit, when the steps that need them are done.
class BaseParticipant final : public CommitParticipant {
 public:
  void Prepare(Context& ctx) override { PrepareBaseCommit(ctx); }
  bool Owns(JournalStep::Kind kind) const override { return kind == JournalStep::kBaseHeader; }
  void Apply(Context& ctx, const JournalStep& step, bool) override { ApplyBaseHeader(ctx, step); }
  void AfterCommit(Context& ctx) override { ReleaseBases(ctx); }
};

// Has work to prepare but claims no kind of journal step in this class.
class RingParticipant final : public CommitParticipant {
 public:
  void Prepare(Context& ctx) override { PrepareRingCommit(ctx); }
};

class NetmailHistoryParticipant final : public CommitParticipant {
 public:
  void Prepare(Context& ctx) override { PrepareNetmailHistoryCommit(ctx); }
  void RemoveUncommitted(Context& ctx) override {
    // The directory entry changes only if there was a file to remove, so the current directory is
    // marked for syncing just in that case.
    if (platform::RemoveFile(kNetmailHistoryTemp)) ctx.commit.toSync.insert("./");
  }
};

// Covers the packets being written to the outbound directory, from the length noted in the journal
// to the `*.PK$` files that a stopped run leaves there.
class PacketParticipant final : public CommitParticipant {
 public:
  void Prepare(Context& ctx) override { PreparePacketCommit(ctx); }
  bool Owns(JournalStep::Kind kind) const override { return kind == JournalStep::kPacketLength; }
  void Apply(Context& ctx, const JournalStep& step, bool recovering) override {
    // In a normal commit the step needs no action. In a recovery the run that was writing the
    // packet is gone, so the packet is closed here from the path and the value the step recorded.
    if (recovering) CloseInterruptedPacket(ctx, step.path, step.first);
  }
  void RemoveUncommitted(Context& ctx) override { RemoveUncommittedFiles(ctx, ctx.cfg.outboundPath, "*.PK$"); }
};

// The control file's records are written together, once the other steps
// are carried out.
class ControlParticipant final : public CommitParticipant {
 public:
  void Prepare(Context& ctx) override { PrepareControlCommit(ctx); }
  bool Owns(JournalStep::Kind kind) const override { return kind == JournalStep::kControl; }
  // Only queues the bytes; nothing reaches the control file until AfterCommit.
  void Apply(Context& ctx, const JournalStep& step, bool) override { ctx.control.pending.push_back(step.bytes); }
  void AfterCommit(Context& ctx) override {
    if (ctx.control.pending.empty()) return;
    // The records are taken out and the queue emptied before they are applied, so a later commit
    // cannot apply them a second time. The clear() is needed because a moved-from vector has no
    // guaranteed content.
    const std::vector<std::string> records = std::move(ctx.control.pending);
    ctx.control.pending.clear();
    ApplyControlRecords(ctx, records);
  }
};

// Prepares after the control file, as the list in CommitParticipants places it, and claims no
// journal steps.
class ConfigurationParticipant final : public CommitParticipant {
 public:
  void Prepare(Context& ctx) override { PrepareConfigurationCommit(ctx); }
};

// Owns two kinds of step for stored messages. It overrides no Prepare, so its place behind the
// configuration in the list does not disturb the order of preparation.
class StoredMessageParticipant final : public CommitParticipant {
 public:
  bool Owns(JournalStep::Kind kind) const override {
    return kind == JournalStep::kPublish || kind == JournalStep::kMarkSent;
  }
  void Apply(Context& ctx, const JournalStep& step, bool) override {
    // Publishing needs both the path and the target. Owns admits just one other kind, kMarkSent,
    // so the else branch needs no test.
    if (step.kind == JournalStep::kPublish) {
      PublishStoredMessage(ctx, step.path, step.target);
    } else {
      MarkStoredMessageSent(ctx, step.path);
    }
  }
  void RemoveUncommitted(Context& ctx) override { RemoveUncommittedFiles(ctx, ctx.cfg.mailPath, "*.MS$"); }
};

// Claims no journal steps; what a stopped run left of held mail is cleared through
// RemoveUncommitted.
class HeldMailParticipant final : public CommitParticipant {
 public:
  void Prepare(Context& ctx) override { PrepareHeldCommit(ctx); }
  void RemoveUncommitted(Context& ctx) override { RemoveUncommittedHeld(ctx); }
};

class NetmailPacketParticipant final : public CommitParticipant {
 public:
  bool Owns(JournalStep::Kind kind) const override { return kind == JournalStep::kNetmailPacket; }
  // Passes `recovering` on, since the packer itself decides what a repeated step still has to do.
  void Apply(Context& ctx, const JournalStep& step, bool recovering) override {
    ApplyNetmailPacket(ctx, step, recovering);
  }
};

// Busy flags are no commit's work, but a run stopped on the way leaves
// them as it leaves the rest.
class BusyFlagParticipant final : public CommitParticipant {
 public:
  void RemoveUncommitted(Context& ctx) override { RemoveStaleBusyFlags(ctx); }
};

}  // namespace

// The participants are function statics: built at the first call and alive until the program ends,
// so the pointers stay valid and callers must not delete them.
const std::vector<CommitParticipant*>& CommitParticipants() {
  static BaseParticipant bases;
  static RingParticipant rings;
  static NetmailHistoryParticipant netmailHistory;
  static PacketParticipant packets;
  static ControlParticipant control;
  static ConfigurationParticipant configuration;
  static StoredMessageParticipant storedMessages;
  static NetmailPacketParticipant netmailPackets;
  static BusyFlagParticipant busyFlags;
  static HeldMailParticipant heldMail;
  // The order here counts, not that of the declarations above: heldMail is declared last but has
  // to stand before control. A new participant whose Prepare moves pointers belongs before control
  // too. The three behind configuration override no Prepare.
  static const std::vector<CommitParticipant*> all = {&bases,          &rings,          &netmailHistory,
                                                      &packets,        &heldMail,       &control,
                                                      &configuration,  &storedMessages, &netmailPackets,
                                                      &busyFlags};
  return all;
}

}  // namespace gateway
