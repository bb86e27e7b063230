#include "gateway/areafix.h"

namespace gateway {

// The place where AreaFix requests are answered; the netmail import calls
// it for every netmail to AREAFIX at this system. The requests are not
// processed yet.
void ProcessAreaFixRequest(Context&, std::string_view, std::string_view) {}

}  // namespace gateway
