// BinkleyTerm-style busy flags ("nnnnmmmm.bsy", binkd's call flag
// "nnnnmmmm.csy"): a file whose existence says that one process owns a
// node's files in the outbound. Made as binkd makes its own, holding the
// process number, so that a flag left by a process that was killed can be
// told from a live one.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// Creates the flag at `path` holding this process's number. True when the
// flag is ours; else `error` says why (EEXIST: someone holds it), and
// `unwritten` names the file the number could not be written to.
// `leftover` is the error that kept our own file beside the flag from
// going.
bool CreateBusyFlag(const std::string& path, int& error, std::string& unwritten, int& leftover);

// The file this process writes its number to on its way to the flag at
// `path`: "<path>.<pid>".
std::string FlagNumberFile(const std::string& path);

// Replaces a flag that no longer stands by one of ours in one rename, so
// that the node's files are never without a flag on the way. False with
// errno set when that cannot be done.
bool TakeOverBusyFlag(const std::string& path);

// Why the flag at `path` no longer stands for a live holder, as of `now`:
// the process it names has gone, or is this very process, or it names none
// and is older than binkd keeps a flag. Empty while it stands (or is gone).
std::string StaleFlagReason(const std::string& path, std::time_t now);

// Removes the flag; one gone already is as good. False with errno set.
bool RemoveBusyFlag(const std::string& path);

// Whether `name` is the file a process writes its number to on its way to
// a flag ("nnnnmmmm.bsy.<pid>"), of a process that is gone.
bool IsFlagFileOfGoneProcess(std::string_view name);

}  // namespace platform
