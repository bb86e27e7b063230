#include "gateway/msgid.h"

#include "gateway/output.h"

namespace gateway {

std::string MakeMsgidSerial(Context& ctx) {
  platform::LocalTime today = ctx.env.Now();
  std::uint32_t ticks = ctx.env.BiosTicks();
  unsigned high = ((today.month << 12) + (today.day << 7)) | (ticks >> 16);
  unsigned low = ticks & 0xFFFF;
  return Format("%04x%04x\r\n", high & 0xFFFF, low);
}

}  // namespace gateway
