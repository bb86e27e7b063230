// The gateway's side of the mailer: the scan of the mailer's netmail
// directory that feeds the stored-netmail import.
#pragma once

#include "gateway/context.h"

namespace gateway {

// Lists the *.MSG files of mailPath in name order, sets nextMsgNumber to the
// highest number among their names and hands the list to
// ImportStoredMessages with `mode` as its doImport flag. Returns 0 when
// there is no *.MSG file, else 1.
int ScanStoredMessages(Context& ctx, int mode);

// Creates (or empties) the mailer's rescan semaphore: FMRESCAN.NOW in
// mailerPath for FrontDoor, IMRESCAN.NOW for every other interface.
void TouchRescanSemaphore(Context& ctx);

}  // namespace gateway
