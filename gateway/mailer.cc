#include "gateway/mailer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "gateway/netmail.h"
#include "gateway/output.h"
#include "platform/files.h"

namespace gateway {
namespace {

// The decimal number the name starts with; 0 when it starts otherwise.
std::int32_t LeadingNumber(std::string_view name) {
  std::int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    value = std::min<std::int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

int ScanStoredMessages(Context& ctx, int mode) {
  const std::vector<platform::FileInfo> files = platform::FindFiles(ctx.cfg.mailPath, "*.MSG");
  if (files.empty()) return 0;

  std::vector<StoredMessageEntry> list;
  try {
    list.reserve(files.size());
  } catch (const std::bad_alloc&) {
    FailWithSystemError(ctx, "Cannot allocate buffer for MSG names", ENOMEM);
  }
  std::int32_t highest = 0;
  for (const platform::FileInfo& file : files) {
    list.push_back(StoredMessageEntry{file.name, file.dosTime, file.size});
    highest = std::max(highest, LeadingNumber(file.name));
  }
  // Numbers this run has taken already stay taken.
  ctx.nextMsgNumber = std::max(highest, ctx.nextMsgNumber);
  ImportStoredMessages(ctx, list, mode);
  return 1;
}

void TouchRescanSemaphore(Context& ctx) {
  // The mailer rescans its netmail directory when the semaphore appears.
  const char* name = ctx.cfg.interfaceType == kFrontDoor ? "FMRESCAN.NOW" : "IMRESCAN.NOW";
  platform::File::Open(ctx.cfg.mailerPath + name, "wb");
}

}  // namespace gateway
