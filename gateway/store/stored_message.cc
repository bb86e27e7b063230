#include "gateway/store/stored_message.h"

#include <cctype>
#include <cerrno>

#include "gateway/core/commit.h"
#include "gateway/core/output.h"
#include "gateway/store/msgid.h"
#include "platform/bytes.h"
#include "platform/files.h"

namespace gateway {

using platform::GetLe16;
using platform::GetText;
using platform::PutLe16;
using platform::PutText;

StoredHeaderBytes EncodeStoredHeader(const StoredMessageHeader& h) {
  StoredHeaderBytes b{};
  PutText(&b[0], 36, h.fromUserName);
  PutText(&b[36], 36, h.toUserName);
  PutText(&b[72], 72, h.subject);
  PutText(&b[144], 20, h.dateTime);
  const std::uint16_t words[] = {h.timesRead, h.destNode,  h.origNode,  h.cost,      h.origNet,
                                 h.destNet,   h.destZone,  h.origZone,  h.destPoint, h.origPoint,
                                 h.replyTo,   h.attribute, h.nextReply};
  for (std::size_t i = 0; i < std::size(words); ++i) PutLe16(&b[164 + 2 * i], words[i]);
  return b;
}

StoredMessageHeader DecodeStoredHeader(const std::uint8_t* b) {
  StoredMessageHeader h;
  h.fromUserName = GetText(b, 36);
  h.toUserName = GetText(b + 36, 36);
  h.subject = GetText(b + 72, 72);
  h.dateTime = GetText(b + 144, 20);
  std::uint16_t* words[] = {&h.timesRead, &h.destNode,  &h.origNode,  &h.cost,      &h.origNet,
                            &h.destNet,   &h.destZone,  &h.origZone,  &h.destPoint, &h.origPoint,
                            &h.replyTo,   &h.attribute, &h.nextReply};
  for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = GetLe16(b + 164 + 2 * i);
  return h;
}

std::int32_t HighestMessageNumber(Context& ctx) {
  std::int32_t highest = 0;
  // Messages saved but not yet published hold their numbers too.
  std::vector<platform::FileInfo> files = platform::FindFiles(ctx.cfg.mailPath, "*.MSG");
  for (platform::FileInfo& f : platform::FindFiles(ctx.cfg.mailPath, "*.MS$")) files.push_back(std::move(f));
  for (const platform::FileInfo& f : files) {
    std::int32_t n = 0;
    for (char c : f.name) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || n > 99999999) break;
      n = n * 10 + (c - '0');
    }
    if (n > highest) highest = n;
  }
  return highest;
}

std::int32_t TakeMessageNumber(Context& ctx) {
  if (ctx.nextMsgNumber == 0) ctx.nextMsgNumber = HighestMessageNumber(ctx);
  return ++ctx.nextMsgNumber;
}

int WriteStoredMessage(Context& ctx, std::string_view text, const OutboundNetmail& m) {
  const Configuration& cfg = ctx.cfg;
  int destZone = m.destZone ? m.destZone : m.origZone;
  std::string name = Format("%d.MSG", TakeMessageNumber(ctx));

  std::string where = Format(" %d:%d/%d", destZone, m.packed.destNet, m.packed.destNode);
  if (m.destPoint) where += Format(".%d", m.destPoint);
  ctx.console.Write(where);
  NewLogEntry(ctx);
  LogWrite(ctx, "Net_mail : " + name +
                    Format(" to %d:%d/%d.%d ", destZone, m.packed.destNet, m.packed.destNode, m.destPoint));

  const AkaRecord* aka = m.akaIndex >= 0 && m.akaIndex < int(cfg.akas.size()) ? &cfg.akas[m.akaIndex] : nullptr;
  int origPoint = aka ? aka->address.point : cfg.origin.point;
  const std::string& domain = aka ? aka->domain : cfg.domain;

  // Zone gating: the header addresses the gate origZone:origZone/destZone,
  // INTL carries the true addresses.
  bool gated = m.forceZoneGate && destZone != m.origZone;
  StoredMessageHeader h;
  h.fromUserName = m.fromName;
  h.toUserName = m.toName;
  h.subject = m.subject;
  h.dateTime = m.dateTime;
  h.destNode = gated ? destZone : m.packed.destNode;
  h.origNode = m.packed.origNode;
  h.cost = 1;
  h.origNet = m.packed.origNet;
  h.destNet = gated ? m.origZone : m.packed.destNet;
  h.destZone = gated && destZone != cfg.origin.zone ? m.origZone : destZone;
  h.origZone = m.origZone;
  h.attribute = static_cast<std::uint16_t>(m.attribute | ((m.flags & ~kFlagImmediate) << 8));

  std::string body;
  if (destZone != m.origZone)
    body += Format("\x01INTL %d:%d/%d %d:%d/%d\r\n", destZone, m.packed.destNet, m.packed.destNode,
                   m.origZone, m.packed.origNet, m.packed.origNode);
  if (m.destPoint) body += Format("\x01TOPT %d\r\n", m.destPoint);
  if (origPoint) body += Format("\x01" "FMPT %d\r\n", origPoint);
  if (origPoint)
    body += Format("\x01MSGID: %d:%d/%d.%d@%s ", m.origZone, m.packed.origNet, m.packed.origNode, origPoint,
                   domain.c_str());
  else
    body += Format("\x01MSGID: %d:%d/%d@%s ", m.origZone, m.packed.origNet, m.packed.origNode, domain.c_str());
  body += MakeMsgidSerial(ctx);
  if (m.flags & kFlagImmediate) body += "\x01" "FLAGS IMM\r\n";
  body.append(text);
  body += Format("\r\n--- Marlock v%c.%c \r\n\r\n", kVersionMajor, kVersionMinor);
  body.push_back('\0');

  StoredHeaderBytes header = EncodeStoredHeader(h);
  std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
  bytes += body;
  SaveStoredMessage(ctx, name, bytes, true);
  LogWrite(ctx, Format("(%d bytes)", static_cast<int>(bytes.size())));
  TouchRescanSemaphore(ctx);
  return 0;
}

namespace {

constexpr std::uint16_t kSentBit = 0x0008;
constexpr std::size_t kAttributeOffset = 186;

std::string TempName(std::string_view name) { return std::string(name.substr(0, name.size() - 1)) + "$"; }

}  // namespace

std::string SaveStoredMessage(Context& ctx, const std::string& name, std::string_view bytes, bool atCommit) {
  const std::string temp = ctx.cfg.mailPath + TempName(name);
  platform::File file = OpenFile(ctx, temp, "wb");
  WriteOrFail(ctx, file, bytes);
  FlushOrFail(ctx, file);
  if (!atCommit) {
    if (!file.Sync()) FailWrite(ctx, temp, errno);
    file.Close();
    PublishStoredMessage(ctx, temp, ctx.cfg.mailPath + name);
    return name;
  }
  file.Close();
  SyncAtCommit(ctx, temp);
  JournalStep step;
  step.kind = JournalStep::kPublish;
  step.path = temp;
  step.target = ctx.cfg.mailPath + name;
  AddCommitStep(ctx, std::move(step));
  return name;
}

void PublishStoredMessage(Context& ctx, const std::string& temp, const std::string& name) {
  if (!platform::FileExists(temp)) return;   // published before
  std::string target = name;
  while (!platform::RenameNoReplace(temp, target)) {
    if (errno != EEXIST) FailWrite(ctx, target, errno);
    // The mailer has numbered a message of its own meanwhile.
    const std::string renamed = Format("%d.MSG", TakeMessageNumber(ctx));
    NewLogEntry(ctx);
    LogWrite(ctx, "Net_mail : " + target.substr(ctx.cfg.mailPath.size()) + " is taken, saved as " + renamed);
    target = ctx.cfg.mailPath + renamed;
  }
  ctx.commit.toSync.insert(ctx.cfg.mailPath.empty() ? std::string("./") : ctx.cfg.mailPath);
}

void MarkStoredMessageSent(Context& ctx, const std::string& path) {
  platform::File file = platform::File::Open(path, "r+b");
  if (!file && errno == ENOENT) return;   // the mailer has taken it meanwhile
  if (!file) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, path), errno);
  std::uint8_t word[2];
  SeekOrFail(ctx, file, kAttributeOffset);
  if (ReadOrFail(ctx, file, word, sizeof word) != sizeof word) return;
  platform::PutLe16(word, static_cast<std::uint16_t>(platform::GetLe16(word) | kSentBit));
  SeekOrFail(ctx, file, kAttributeOffset);
  WriteOrFail(ctx, file, std::string_view(reinterpret_cast<const char*>(word), sizeof word));
  FlushOrFail(ctx, file);
  SyncAtCommit(ctx, path);
}

void TouchRescanSemaphore(Context& ctx) {
  // The mailer rescans its netmail directory when the semaphore appears.
  const char* name = ctx.cfg.interfaceType == kFrontDoor ? "FMRESCAN.NOW" : "IMRESCAN.NOW";
  platform::File::Open(ctx.cfg.mailerPath + name, "wb");
}

}  // namespace gateway
