// MSGID serial numbers, made from today's date and the BIOS tick count.
#pragma once

#include <string>

#include "gateway/core/context.h"

namespace gateway {

// Eight lower-case hexadecimal digits and CR LF; a new one on every call.
std::string MakeMsgidSerial(Context& ctx);

}  // namespace gateway
