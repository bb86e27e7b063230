#include "gateway/mailer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "gateway/ftn.h"
#include "gateway/netmail.h"
#include "gateway/output.h"
#include "platform/files.h"

namespace gateway {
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
