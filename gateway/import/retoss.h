// RETOSS: what a run set aside is taken again once the sysop has mended its
// cause (a PKT_PWD, a NODE line, an unpacker): the bundles in BAD go back to
// the inbound and are unpacked as any other, and the packets renamed aside
// in WORK ("*.BAD", "*.Bnn", "*-n.BAD") are read where they lie, under the
// same checks. Every message still arrives once: a packet is deleted with
// the commit that delivers its last message and recorded as tossed (a copy
// of it that comes again is deleted unread), and one that fails again stays
// as it is, under its name, with its reason in the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {


// The packets set aside in `directory`, in name order.
std::vector<std::string> SetAsidePackets(const std::string& directory);

// The run of RETOSS, a mail command like TOSS without its export: the
// bundles of BAD back into the inbound, the inbound unpacked, the packets
// set aside and those waiting read (echomail forwarded as TOSS forwards
// it), stored netmail imported.
void RunRetoss(Context& ctx);

}  // namespace gateway
