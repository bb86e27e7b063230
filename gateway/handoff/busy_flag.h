// The node's busy flag in the outbound, held as the mailer holds it, and
// binkd's call flag beside it. The flag files themselves are made through
// platform/busy_flags.h; the run's clock judges how old a flag is.
#pragma once

#include <string>

#include "gateway/core/context.h"

namespace gateway {

// The outbound's busy flag, taken as the mailer takes it: created
// exclusively, so that whoever creates it first owns the node's files in the
// outbound until the flag is removed again. The constructor tries `tries`
// times a second apart while another process holds the flag; Held() tells
// whether it got it. A flag whose process is gone or is this one (never the
// mailer's), or one without a process number that is older than 12 hours
// (binkd's own limit), is taken away; one that cannot be ends the run.
// binkd's call flag beside it ("nnnnmmmm.csy", made while binkd calls the
// node) counts as the mailer's busy flag while it stands and is taken away
// by the same rule; the flag is only held with no call under way.
// Release() removes the flag and ends the run when it cannot, naming the
// flag and the reason: a flag left behind holds binkd off the node. The
// destructor removes a flag not released (the run is ending) and says so
// when it cannot.
inline constexpr int kBusyTries = 29;
class BusyFlag {
 public:
  BusyFlag(Context& ctx, std::string path, int tries = kBusyTries);
  ~BusyFlag();
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  bool Held() const { return held_; }
  void Release();

 private:
  Context& ctx_;
  std::string path_;
  bool held_ = false;
};

// Takes away a call flag whose process is gone, or that names none and is
// older than binkd keeps one, saying so as for a busy flag. False when the
// flag still stands.
bool RemoveStaleCallFlag(Context& ctx, const std::string& path);

}  // namespace gateway
