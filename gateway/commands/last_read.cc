/*
 * Moves the last-read pointer of one named area, or with ALL of the areas up to and including the
 * netmail area, and saves them in the control file. The value is worked out anew for each area,
 * since it is held to that area's highest message. Changes stay in the configuration until one
 * write at the end, after which a thrown ProgramExit ends the run.
 */
#include "gateway/commands/last_read.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/import/netmail.h"
#include "gateway/store/control_file.h"
#include "gateway/store/pcboard.h"

namespace gateway {
namespace {

// A signed decimal number as atol reads it (leading blanks, a sign, digits
// up to the first other character), held to 32 bits.
std::int64_t ParseSigned32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The cap keeps a long digit string from overflowing 64 bits, yet stays above the 32-bit
    // range, so the final clamp still brings it to the limit.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::int64_t(1) << 32);
  }
  if (negative) value = -value;
  return std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

}  // namespace

void SetLastRead(Context& ctx, std::string_view name, std::string_view value) {
  const std::string wanted = AsciiUpper(name);
  const std::string setting = AsciiUpper(value);
  const bool all = wanted == "ALL";
  const int netmail = ctx.cfg.NetmailArea();
  for (int i = 0; i <= netmail && static_cast<std::size_t>(i) < ctx.cfg.areas.size(); ++i) {
    AreaRecord& area = ctx.cfg.areas[static_cast<std::size_t>(i)];
    if (!all && area.echoTag != wanted) continue;
    ctx.console.Printf("%-20s: ", area.echoTag.c_str());

    // A transit area has no base to read: it holds no messages.
    std::int32_t high = 0;
    if (area.kind != kPassthru) {
      OpenBase(ctx, i, nullptr, kHeaderRead);
      high = ctx.bases.readBase.highMessage;
      CloseReadBase(ctx);
    }

    std::int64_t message = 0;
    if (setting == "TOP") {
      message = high;
      if (i == netmail && ctx.cfg.netTossMode != kTossFrontDoor) ScanStoredMessages(ctx, kMarkSeen);
    } else {
      const std::int64_t v = std::min<std::int64_t>(ParseSigned32(setting), high);
      // A step back past the first message stops at 0.
      message = v >= 0 ? v : std::max<std::int64_t>(0, std::int64_t(area.lastRead) - 1 + v);
    }
    ctx.console.Printf("Last read pointer is SET to %ld\n", static_cast<long>(message));
    // The field holds the message number plus one, hence the "- 1" in a step back: from 51, a
    // value of -10 gives 51 - 1 - 10 = 40, stored as 41.
    area.lastRead = static_cast<std::int32_t>(message + 1);

    // ALL passes here only at the netmail area, so the file is written once.
    if (!all || i == netmail) {
      WriteControlFile(ctx);
      throw ProgramExit{0};
    }
  }
  Fail(ctx, Format("ERROR: Unknown area %s in SET command!\n", wanted.c_str()));
}

}  // namespace gateway
