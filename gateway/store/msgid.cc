#include "gateway/store/msgid.h"

#include "gateway/core/output.h"

namespace gateway {

std::string MakeMsgidSerial(Context& ctx) {
  platform::LocalTime today = ctx.env.Now();
  std::uint32_t ticks = ctx.env.BiosTicks();
  std::uint32_t high = (((today.month << 12) + (today.day << 7)) | (ticks >> 16)) & 0xFFFF;
  std::uint32_t serial = (high << 16) | (ticks & 0xFFFF);
  // The tick count moves only every 55 ms, and many messages leave within one
  // tick: each serial must still differ, or downstream duplicate checks that
  // go by MSGID drop all but one of them.
  if (ctx.lastMsgidSerial != 0 && serial <= ctx.lastMsgidSerial) serial = ctx.lastMsgidSerial + 1;
  ctx.lastMsgidSerial = serial;
  return Format("%08x\r\n", serial);
}

}  // namespace gateway
