// CHECK: reads MARLOCK.CFG (and, given its path, binkd's configuration) and
// reports with line numbers what a mail run would fail on or do otherwise
// than the sysop expects: drive letters MARLOCK_DRIVES does not map,
// missing directories and message bases, archivers not found, passwords in
// files others may read, a downlink while binkd's exec line runs IMPORT,
// nodes and passwords binkd sees otherwise, NODE lines past the node table.
// It only reads: nothing is written, not even the log.
#pragma once

#include <string>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

// One finding: the file, its line (0: the file as a whole) and the text.
struct CheckFinding {
  std::string file;
  int line = 0;
  std::string text;
};

// The findings on the system in the current directory; `binkdConfig` is
// binkd's configuration file, or empty.
std::vector<CheckFinding> CheckSystem(Context& ctx, const std::string& binkdConfig);

// CHECK [binkd.cfg]: the findings as a table on standard output. Returns
// the exit status: 0 when there is none, 1 otherwise.
int CheckCommand(Context& ctx, const std::string& binkdConfig);

}  // namespace gateway
