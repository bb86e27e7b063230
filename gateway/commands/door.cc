#include "gateway/commands/door.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/core/output.h"
#include "platform/bytes.h"
#include "platform/serial.h"

namespace gateway {
namespace {

// PCBOARD.SYS: only its first 126 bytes are used.
constexpr std::size_t kPcboardSysSize = 126;
constexpr std::size_t kAnsiFlag = 11;       // 'Y': ANSI graphics
constexpr std::size_t kSpeedText = 13;      // 5 bytes of decimal text
constexpr std::size_t kSpeedWidth = 5;
constexpr std::size_t kLocalFlag = 18;      // 'L': local logon
constexpr std::size_t kNameField = 84;      // 25 bytes, blank padded
constexpr std::size_t kNameWidth = 25;
constexpr std::size_t kComPort = 125;       // '0' none, '1' first port, ...

// A text may wait this many times in all before it is given up.
constexpr int kRetryBudget = 600;
constexpr int kRetryWaitMilliseconds = 100;

// The number at the start of a fixed field, as atoi reads it: leading white
// space, an optional sign, then digits up to the first other byte.
int FieldNumber(const std::uint8_t* p, std::size_t width) {
  std::size_t i = 0;
  while (i < width && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < width && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  int value = 0;
  for (; i < width && p[i] >= '0' && p[i] <= '9'; ++i) value = value * 10 + (p[i] - '0');
  return negative ? -value : value;
}

// The name field up to its end (or a NUL), trailing blanks removed.
std::string FieldName(const std::uint8_t* p, std::size_t width) {
  std::string name = platform::GetText(p, width);
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

// The caller's line through the FOSSIL layer.
class FossilLine : public CallerLine {
 public:
  FossilLine(platform::SerialPort port, platform::Env& env) : port_(std::move(port)), env_(env) {}

  bool Send(std::string_view text) override { return SendText(text) != 0; }

 private:
  // The remaining budget (at least 1) when every character went out; 0 when
  // the carrier is gone or the budget is spent on a full buffer.
  int SendText(std::string_view text) {
    int budget = kRetryBudget;
    for (char c : text) {
      while (!port_.SendChar(static_cast<unsigned char>(c))) {
        env_.SleepMilliseconds(kRetryWaitMilliseconds);
        if (!port_.Carrier() || budget == 1) return 0;
        --budget;
      }
    }
    return budget;
  }

  platform::SerialPort port_;
  platform::Env& env_;
};

int LocalLogon(Context& ctx) {
  ctx.doorMode = 0;
  ctx.console.Write("LOCAL mode\n");
  return 0;
}

}  // namespace

int SpeedCode(int baud) {
  switch (baud) {
    case 300: return 2;
    case 600: return 3;
    case 1200: return 4;
    case 2400: return 5;
    case 4800: return 6;
    case 9600: return 7;
    case 19200: return 0;
    case 38400: return 1;
    default: return platform::kKeepSpeed;
  }
}

int StartDoor(Context& ctx) {
  std::array<std::uint8_t, kPcboardSysSize> sys{};
  std::size_t got;
  {
    platform::File file = OpenFile(ctx, ctx.cfg.pcboardPath + "PCBOARD.SYS", "rb");
    got = ReadOrFail(ctx, file, sys.data(), sys.size());
  }
  // A short file says nothing reliable about the caller or the port.
  if (got < kPcboardSysSize) return LocalLogon(ctx);

  ctx.callerName = FieldName(&sys[kNameField], kNameWidth);
  ctx.callerAnsi = sys[kAnsiFlag] == 'Y';
  if (sys[kComPort] == '0' || sys[kLocalFlag] == 'L') return LocalLogon(ctx);

  ctx.doorPort = sys[kComPort] - '1';
  ctx.doorBaud = FieldNumber(&sys[kSpeedText], kSpeedWidth);

  platform::SerialPort port = platform::SerialPort::Open(ctx.serial, ctx.doorPort);
  if (!port || !port.SetLine(SpeedCode(ctx.doorBaud)) || !port.DisableFlowControl()) {
    ctx.fossilFailed = true;
    return 0;
  }
  ctx.caller = std::make_unique<FossilLine>(std::move(port), ctx.env);
  return 1;
}

}  // namespace gateway
