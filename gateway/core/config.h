// Reading MARLOCK.CFG, the gateway's only configuration, into the model of
// config_model.h. Every error in the file ends the run with a message that
// names the file and the line.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

inline constexpr const char* kConfigFileName = "MARLOCK.CFG";
// Paths are taken up to the system's own limit (PATH_MAX, with its NUL), so
// a record holds such a path and a line's worth besides.
inline constexpr std::size_t kMaxPathLength = PATH_MAX;
inline constexpr std::size_t kMaxConfigRecord = 1024 + PATH_MAX;

// One record of a configuration file: the text of a line without its line
// end. Blank lines and the blanks that start a line belong to no record, so
// record numbers (comments included) are the line numbers of the messages.
struct ConfigRecord {
  std::string_view text;
  std::size_t offset = 0;     // of the record's first byte in the file
};

// The records of a configuration file's bytes in file order. Lines end with
// LF or CR LF; a 0x1A byte ends the text.
std::vector<ConfigRecord> SplitConfigRecords(std::string_view bytes);

// Reads MARLOCK.CFG from the current directory into ctx.cfg, appends the
// netmail and lost pseudo-areas and sets the counts. Returns nodeCount. An
// error in the file is reported and ends the run (ProgramExit{1}).
int ReadConfiguration(Context& ctx);

// Starts the message of an error in line `line` of MARLOCK.CFG: a new log
// entry, then "ERROR in MARLOCK.CFG line %d : " in the log and on standard
// error. The message itself continues that entry and that line.
void ReportConfigLine(Context& ctx, int line);

}  // namespace gateway
