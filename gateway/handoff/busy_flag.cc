#include "gateway/handoff/busy_flag.h"

#include <cerrno>
#include <string>

#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "platform/busy_flags.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace gateway {
namespace {

// Flags are judged by the run's clock.
std::time_t Now(Context& ctx) { return platform::ToTimeT(ctx.env.Now()); }

// binkd's call flag beside the busy flag "nnnnmmmm.bsy": "nnnnmmmm.csy",
// which binkd holds while it calls the node, until its session takes the
// busy flag. Empty for a flag of another name.
std::string CallFlagOf(const std::string& busyPath) {
  if (busyPath.size() < 4 || !EqualNoCase(std::string_view(busyPath).substr(busyPath.size() - 4), ".bsy")) return "";
  return busyPath.substr(0, busyPath.size() - 3) + "csy";
}

}  // namespace

namespace {

// Whether binkd is calling the node whose busy flag at `busyPath` this run
// has just taken; then the flag goes again, and the node is busy. Checked
// with the flag held: a call binkd starts from now on finds it and waits.
bool CallUnderWay(Context& ctx, const std::string& busyPath) {
  const std::string call = CallFlagOf(busyPath);
  if (call.empty() || !platform::FileExists(call) || RemoveStaleCallFlag(ctx, call)) return false;
  if (!platform::RemoveBusyFlag(busyPath)) {
    FailWithSystemError(ctx, "ERROR: Cannot remove busy flag " + busyPath, errno);
  }
  return true;
}

}  // namespace

bool RemoveStaleCallFlag(Context& ctx, const std::string& path) {
  const std::string reason = platform::StaleFlagReason(path, Now(ctx));
  if (reason.empty()) return false;
  NewLogEntry(ctx);
  LogWrite(ctx, "Busy     : " + path + " " + reason + ", taken away");
  if (!platform::RemoveBusyFlag(path)) FailWithSystemError(ctx, "ERROR: Cannot remove busy flag " + path, errno);
  return true;
}

BusyFlag::BusyFlag(Context& ctx, std::string path, int tries) : ctx_(ctx), path_(std::move(path)) {
  for (int attempt = 1;; ++attempt) {
    int error = 0, leftover = 0;
    std::string unwritten;
    const bool created = platform::CreateBusyFlag(path_, error, unwritten, leftover);
    if (!unwritten.empty()) FailWrite(ctx, unwritten, error);
    if (leftover != 0) {
      // The run ends; no destructor runs for a constructor that throws.
      if (created) platform::RemoveBusyFlag(path_);
      FailWithSystemError(ctx, "ERROR: Cannot delete " + platform::FlagNumberFile(path_), leftover);
    }
    if (created) {
      if (!CallUnderWay(ctx, path_)) {
        if (attempt > 1) ctx.console.ClearToEndOfLine();
        platform::NoteEntry(path_);
        held_ = true;
        return;
      }
      error = EEXIST;   // binkd calls the node: waited for as for its busy flag
    } else if (error == EEXIST) {
      const std::string reason = platform::StaleFlagReason(path_, Now(ctx));
      if (!reason.empty()) {
        NewLogEntry(ctx);
        LogWrite(ctx, "Busy     : " + path_ + " " + reason + ", taken away");
        if (platform::TakeOverBusyFlag(path_)) {
          if (CallUnderWay(ctx, path_)) continue;
          platform::NoteEntry(path_);
          held_ = true;
          return;
        }
        // Gone meanwhile: try again to create it. Anything else would only
        // fail again.
        if (errno == ENOENT) {
          --attempt;
          continue;
        }
        if (attempt > 1) ctx.console.Write("\n");
        FailWithSystemError(ctx, "ERROR: Cannot lock " + path_, errno);
      }
    }
    if (error != EEXIST) {
      if (attempt > 1) ctx.console.Write("\n");
      FailWithSystemError(ctx, "ERROR: Cannot lock " + path_, error);
    }
    if (attempt >= tries) {
      if (attempt > 1) ctx.console.ClearToEndOfLine();
      return;
    }
    ctx.console.SaveCursor();
    ctx.console.Printf("Mailer busy, retry (%d)...", attempt);
    ctx.console.RestoreCursor();
    ctx.console.SendPending();
    ctx.env.SleepMilliseconds(ctx.lockRetryMilliseconds);
  }
}

void BusyFlag::Release() {
  if (!held_) return;
  held_ = false;
  // Gone already is as good: binkd may have taken it away as too old.
  if (!platform::RemoveBusyFlag(path_)) FailWithSystemError(ctx_, "ERROR: Cannot remove busy flag " + path_, errno);
}

BusyFlag::~BusyFlag() {
  if (!held_) return;
  if (platform::RemoveBusyFlag(path_)) return;
  const int error = errno;
  // Only while the run ends already, or where Release was not called: said,
  // but a destructor cannot end the run.
  try {
    ReportError(ctx_, "ERROR: Cannot remove busy flag " + path_);
    ReportSystemError(ctx_, error);
  } catch (...) {
  }
}

}  // namespace gateway
