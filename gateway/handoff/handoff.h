// Telling the mailer that a bundle waits: BinkleyTerm style by a line in
// the node's flow file (binkd), FrontDoor and InterMail style by an ARCmail
// file-attach message in mailPath. Also what the mailer has been told
// already: the lines still waiting in flow files and the attaches in
// mailPath.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

// Tells the mailer that bundle `name` of the outbound waits for node
// `node`: a line in the node's flow file (BINKLEY; none where a waiting
// line names it already), or an ARCmail file-attach message from the AKA
// `akaIndex` (-1 origin) unless the bundle was handed over already
// (`handedOver`, see ExistingAttach) (FRONTDOOR, INTERMAIL); nothing for
// NONE. True when an attach message was written: the mailer is then due a
// rescan semaphore. A hand-off that cannot be made ends the run.
bool TellMailer(Context& ctx, const std::string& name, int node, int akaIndex, bool handedOver);

// 1 when the bundle already has a file-attach message (or was handed over
// earlier in the run); otherwise the name is recorded and the result is 0.
// The first call lists the ARCmail attaches in mailPath.
int ExistingAttach(Context& ctx, std::string_view bundleName);
// The ARCmail attaches in mailPath (OutboundState::attachedBundles and
// attachedTo), listed once per run.
void ListAttaches(Context& ctx);

// Appends "^" and the bundle's path to the node's flow file, unless a line
// still waiting there names the bundle. The caller holds the node's busy
// flag.
void WriteFlowEntry(Context& ctx, std::string_view bundlePath, int node);
// Takes back the hand-off of a bundle that the archiver failed to create.
void UndoFlowEntry(Context& ctx, const std::string& bundlePath, int node);
// The bundle names (upper case) that flow lines still waiting name.
std::vector<std::string> WaitingBundles(Context& ctx, const std::string& flowPath);
// The lines of the flow files of `stem` ("dir/nnnnmmmm.") that name a bundle
// of this system's outbound that is not there go.
void DropLinesForMissingBundles(Context& ctx, const std::string& stem);

// Writes the ARCmail file-attach message for the bundle into mailPath.
// Returns 0, or 1 when the path does not fit the subject field (reported;
// no message is written).
int WriteArcmailAttach(Context& ctx, std::string_view bundlePath, int node, int akaIndex);

// The file name at the end of a DOS or native path.
std::string_view BareName(std::string_view path);

}  // namespace gateway
