#include "gateway/netmail.h"

#include <algorithm>

namespace gateway {

void ImportStoredMessages(Context& ctx, const std::vector<StoredMessageEntry>& list, int doImport) {
  std::uint32_t newest = ctx.cfg.lastMsgScan;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint32_t time = list[i].time.Combined();
    if (doImport && time > ctx.cfg.lastMsgScan) {
      // The import of one stored message, ImportStoredMessage(ctx, list, i),
      // is called here once the netmail import exists; until then nothing
      // must ask for doImport 1.
    }
    newest = std::max(newest, time);
  }
  ctx.cfg.lastMsgScan = newest;
}

}  // namespace gateway
