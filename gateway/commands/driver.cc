#include "gateway/commands/driver.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "gateway/commands/check.h"
#include "gateway/commands/door.h"
#include "gateway/commands/last_read.h"
#include "gateway/commands/queue.h"
#include "gateway/core/commit.h"
#include "gateway/core/config.h"
#include "gateway/core/context.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/export/export.h"
#include "gateway/export/netmail_packer.h"
#include "gateway/handoff/bundle.h"
#include "gateway/handoff/outbound.h"
#include "gateway/import/held_mail.h"
#include "gateway/import/netmail.h"
#include "gateway/import/packet_reader.h"
#include "gateway/import/retoss.h"
#include "gateway/import/unpack.h"
#include "gateway/store/control_file.h"
#include "gateway/store/pcboard.h"
#include "gateway/store/stats.h"

namespace gateway {
namespace {

enum class Command { kNone, kExport, kImport, kToss, kRetoss, kSet, kList, kStat };

constexpr const char* kUsage[] = {
    "Usage:  MARLOCK [-d dir] [?] [command] [area name] [number] STRIP RESET FORCE DOOR\n\n",
    "\t-d dir  = System directory (MARLOCK.CFG, MARLOCK.LOG, ...), else\n",
    "\t\t  MARLOCK_DIR, else the current directory\n",
    "\t?       = Displays a command summary (this screen)\n",
    "\tSET     = Sets last read pointer(s) to [number] in [area name]\n",
    "\t\t  Replace [area name] with ALL to set all areas\n",
    "\t\t  Replace [number] with TOP to set pointer(s) to top\n",
    "\tLIST    = List status of [area name]\n",
    "\t\t  Replace [area name] with ALL to list all areas\n",
    "\tSTAT    = Cummulative import/export statistic for all areas\n",
    "\t\t  Use RESET to reset statistic to 0\n",
    "\tEXPORT  = Exports mesagges from PCBoard conferences to FidoNet packet\n",
    "\tIMPORT  = Imports mesagges from FidoNet packets to PCBoard conferences\n",
    "\tTOSS    = Single pass EXPORT/IMPORT\n",
    "\tRETOSS  = Tosses again what was set aside (*.BAD, BAD directory)\n",
    "\tCHECK   = Reports what in MARLOCK.CFG will fail, [binkd.cfg] too\n",
    "\tQUEUE   = Lists what waits per node and what was set aside\n",
    "\tSTRIP   = Strips characters if equal to, or higher than CHR(128)\n",
    "\tFORCE   = Forces export of messages with '* Origin:' lines\n",
    "\tDOOR    = Used when you run Marlock as a PCBoard door\n",
    "\n\tFor more information, consult the Users Manual, MARLOCK.DOC\n",
};

constexpr std::size_t kTextBufferSize = 65535;
constexpr int kStatusSetAside = 3;

constexpr const char* kRunLockName = "MARLOCK.LCK";
// Descriptors kept free for what a run opens besides the bases (the log, a
// packet, the forward packets, the archivers' pipes).
constexpr std::size_t kSpareFiles = 96;
constexpr int kRunLockAttempts = 29;

// How the packet reader treats echomail: imported, or also forwarded.

Command Recognise(const std::vector<std::string>& words) {
  if (words.empty()) return Command::kNone;
  const std::string& w = words[0];
  if (w == "EXPORT") return Command::kExport;
  if (w == "IMPORT") return Command::kImport;
  if (w == "TOSS") return Command::kToss;
  if (w == "RETOSS") return Command::kRetoss;
  if (w == "SET") return words.size() >= 3 ? Command::kSet : Command::kNone;
  if (w == "LIST") return words.size() >= 2 ? Command::kList : Command::kNone;
  if (w == "STAT") return Command::kStat;
  return Command::kNone;
}

bool IsMailCommand(Command c) {
  return c == Command::kExport || c == Command::kImport || c == Command::kToss || c == Command::kRetoss;
}

// CHECK and QUEUE only read: no log, no lock, no control file. Returns
// their exit status.
int RunReadOnly(Context& ctx, const std::vector<std::string>& args, const std::string& command) {
  ReadConfiguration(ctx);
  if (command == "CHECK") return CheckCommand(ctx, args.size() >= 2 ? args[1] : std::string());
  return QueueCommand(ctx);
}

// "Dec 03 1992, 04:28 (Thu)"
std::string LogTimeStamp(const platform::LocalTime& t) {
  return Format("%s %02d %04d, %02d:%02d (%s)", std::string(platform::MonthName(t.month)).c_str(),
                t.day, t.year, t.hour, t.minute,
                std::string(platform::WeekdayName(t.weekday)).c_str());
}

void WriteBanner(Context& ctx) {
  std::string banner = Format("\r\nMarlock %c.%c", kVersionMajor, kVersionMinor);
  const char* description = " - Fido to PCBoard mail converter";
  ctx.console.SetHighIntensity(true);
  ctx.console.Write(banner);
  ctx.console.SetHighIntensity(false);
  ctx.console.Write(std::string(description) + "\n");
  if (ctx.doorMode) {
    if (ctx.callerAnsi) SendToCaller(ctx, "\x1b[1m");
    SendToCaller(ctx, banner);
    if (ctx.callerAnsi) SendToCaller(ctx, "\x1b[0m");
    SendToCaller(ctx, description);
    SendToCaller(ctx, "\r");
  }
}

void WriteSummary(Context& ctx) {
  const FidoAddress& o = ctx.cfg.origin;
  if (o.point)
    ctx.console.Printf("ORIGIN %d:%d/%d.%d\n", o.zone, o.net, o.node, o.point);
  else
    ctx.console.Printf("ORIGIN %d:%d/%d\n", o.zone, o.net, o.node);
  ctx.console.Printf("Memory: %uK\n", static_cast<unsigned>(ctx.env.FreeMemory() / 1024));
  ctx.console.Printf("Areas : %d\n", ctx.cfg.areaCount);
  ctx.console.Printf("Nodes : %d\n", ctx.cfg.nodeCount);
  ctx.console.Printf("AKAs  : %d\n", ctx.cfg.akaCount);
}

// The export scan of every area, the netmail area too, not LOST.
void ScanAreas(Context& ctx) {
  for (int i = 0; i <= ctx.cfg.areaCount; ++i) {
    AreaRecord& area = ctx.cfg.areas[i];
    ctx.console.Printf("%-20s: ", area.echoTag.c_str());
    if (area.kind == kPassthru) {
      ctx.console.Write("  NoMail parameter");
    } else {
      std::int32_t before = area.lastRead;
      try {
        if (OpenBase(ctx, i, &area.lastRead, kExportRead) == 0 &&
            ExportArea(ctx, area.echoTag, area.lastRead, area.number, i) != 0)
          area.lastRead = before;
      } catch (const BaseUnavailable& e) {
        area.lastRead = before;
        ctx.console.Write("\n");
        ReportError(ctx, Format("Cannot open %s, %s is not exported until it can be", e.path.c_str(),
                                area.echoTag.c_str()));
        ReportSystemError(ctx, e.error);
        ctx.setAside = true;
        continue;
      }
    }
    ctx.console.Write("\n");
  }
}

// EXPORT, and the first half of TOSS. The pointers move with the commit
// that makes the packets durable, before anything is handed to the mailer.
void RunExport(Context& ctx, bool toss) {
  MakePacketNames(ctx, toss ? kTossMode : kExportMode);
  ctx.console.Write(toss ? "Toss - Export...\n" : "Export...\n");
  ScanAreas(ctx);
  BundleOutbound(ctx, kExportSet);
}

// The packets waiting in the work directory, read in name order; returns
// how many there were.
std::size_t TossPackets(Context& ctx, ReadMode mode) {
  const std::size_t held = TossHeldPackets(ctx);
  std::vector<std::string> packets = ListInboundPackets(ctx, ctx.cfg.workPath);
  for (const std::string& name : packets) ReadPacket(ctx, name, mode, ctx.cfg.workPath);
  CloseBase(ctx);
  return held + packets.size();
}

// Stored netmail for this system, unless the mailer takes all netmail.
int ImportStored(Context& ctx) {
  if (ctx.cfg.netTossMode == kTossFrontDoor) return 0;
  return ScanStoredMessages(ctx, kImportNew);
}

void RunImport(Context& ctx) {
  UnpackInbound(ctx);
  ctx.console.Write("Import...\n");
  if (TossPackets(ctx, kReadImport) == 0) ctx.console.Write("No packets to import!");
  ImportStored(ctx);
  ctx.console.Write("\n");
  CloseSpecialBase(ctx);
}

void RunToss(Context& ctx) {
  RunExport(ctx, true);
  UnpackInbound(ctx);
  ctx.console.Write("Toss - Import...\n");
  std::size_t packets = TossPackets(ctx, kReadToss);
  int stored = ImportStored(ctx);
  if (packets == 0 && stored == 0) ctx.console.Write("No packets to import!");
  CloseSpecialBase(ctx);
  ctx.console.Write("\n");
  BundleOutbound(ctx, kForwardSet);
}

// The commands that write what a run owns take the run lock: one of them
// at a time per system.
bool TakesRunLock(Command command, const std::vector<std::string>& words) {
  return IsMailCommand(command) || command == Command::kSet ||
         (command == Command::kStat && words.size() >= 2 && words[1] == "RESET");
}

// An open-file-description lock on MARLOCK.LCK, held until the process
// ends, so that a run killed at any instant never leaves it behind.
void TakeRunLock(Context& ctx) {
  ctx.runLock = platform::Handle::Open(kRunLockName, O_RDWR | O_CREAT);
  if (!ctx.runLock) {
    const int error = errno;
    FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, kRunLockName) + NotRegularNote(kRunLockName), error);
  }
  for (int attempt = 1;; ++attempt) {
    if (ctx.runLock.TryLock(0, 1)) {
      if (attempt > 1) ctx.console.ClearToEndOfLine();
      return;
    }
    if (attempt == kRunLockAttempts) {
      ctx.console.Write("\n");
      Fail(ctx, "ERROR: Another run of Marlock is still active on this system");
    }
    ctx.console.SaveCursor();
    ctx.console.Printf("Another run of Marlock is active, waiting (%d)...", attempt);
    ctx.console.RestoreCursor();
    ctx.console.SendPending();
    ctx.env.SleepMilliseconds(ctx.lockRetryMilliseconds);
  }
}

int Run(Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty() && (AsciiUpper(args[0]) == "CHECK" || AsciiUpper(args[0]) == "QUEUE")) {
    return RunReadOnly(ctx, args, AsciiUpper(args[0]));
  }
  // 1-4: the log and its start line. A directory without MARLOCK.CFG is no
  // system: a run started in the wrong place leaves no log there.
  int logError = 0;
  if (platform::IdentityOf(kConfigFileName)) {
    ctx.logFile = platform::File::Open("MARLOCK.LOG", "at");
    logError = errno;
  }
  ctx.console.ClearScreen();
  // A log that is a link or a pipe is not written through; the run says so.
  if (!ctx.logFile && !NotRegularNote("MARLOCK.LOG").empty()) {
    ReportError(ctx, "WARNING: Cannot open MARLOCK.LOG" + NotRegularNote("MARLOCK.LOG") +
                         ", the run goes on without its log");
    ReportSystemError(ctx, logError);
  }
  std::vector<std::string> words;
  for (const std::string& a : args) words.push_back(AsciiUpper(a));
  std::string start = "\n\n" + LogTimeStamp(ctx.env.Now());
  for (const std::string& w : words) start += " " + w;
  if (ctx.logFile) ctx.logFile.Write(start);

  // 5-8: command word, configuration, run options.
  Command command = Recognise(words);
  if (command != Command::kNone) ReadConfiguration(ctx);
  if (command == Command::kNone || IsMailCommand(command)) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "STRIP") ctx.stripHighAscii = true;
      else if (words[i] == "FORCE") ctx.forceOrigin = true;
      else if (words[i] == "DOOR") ctx.doorMode = StartDoor(ctx);
    }
  }
  if (ctx.fossilFailed) ReportError(ctx, "Unable to initialize Fossil driver! LOCAL mode.");

  // 9-12: banner, usage or summary.
  WriteBanner(ctx);
  if (command == Command::kNone) {
    WriteUsage(ctx.console);
    return 1;
  }
  if (ctx.doorMode) {
    NewLogEntry(ctx);
    LogWrite(ctx, "User     : " + Shown(ctx.callerName));
  }
  WriteSummary(ctx);

  // 13-14: pointers and the text buffer. What an interrupted run committed
  // is completed first, so the pointers read are the ones it left.
  if (TakesRunLock(command, words)) {
    TakeRunLock(ctx);
    const std::optional<platform::FileIdentity> configuration = platform::IdentityOf(kConfigFileName);
    RecoverInterruptedRun(ctx);
    // The interrupted run's last commit changed the links (AreaFix).
    if (platform::IdentityOf(kConfigFileName) != configuration) {
      ctx.cfg = Configuration();
      ReadConfiguration(ctx);
    }
  }
  ReadControlFile(ctx);
  if (IsMailCommand(command)) {
    // A mail run keeps to a few MB: blocks of 128 KB and more are mapped
    // and given back each by itself, and free memory at the top of the heap
    // goes back, rather than the heap growing around what a commit used.
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
    try {
      ctx.textBuffer.assign(kTextBufferSize, '\0');
    } catch (const std::bad_alloc&) {
      Fail(ctx, "ERROR: Cannot allocate enough memory!");
    }
  }

  // Every base of a hub may stay open through an import, two files each,
  // with room to spare for the other files of the run.
  if (IsMailCommand(command)) {
    const std::size_t files = platform::RaiseOpenFileLimit(2 * kMaxAreaRecords + kSpareFiles);
    ctx.openBaseLimit = std::clamp<std::size_t>(files > kSpareFiles ? (files - kSpareFiles) / 2 : 0, 16,
                                                kMaxAreaRecords);
  }

  // A smaller batch between commits, for tests that stop a run at every
  // step of a system too small to reach the usual one.
  if (const char* bytes = std::getenv("MARLOCK_COMMIT_BYTES"); bytes && std::atoll(bytes) > 0) {
    ctx.commitBytes = std::atoll(bytes);
    ctx.commitBytesPerFile = 0;
  }

  // 15: the command.
  switch (command) {
    case Command::kExport:
      RunExport(ctx, false);
      break;
    case Command::kImport:
      RunImport(ctx);
      break;
    case Command::kToss:
      RunToss(ctx);
      break;
    case Command::kRetoss:
      RunRetoss(ctx);
      break;
    case Command::kSet:
      SetLastRead(ctx, words[1], words[2]);
      break;
    case Command::kList:
      ListAreas(ctx, words[1]);
      break;
    case Command::kStat:
      StatCommand(ctx, words.size() >= 2 ? words[1] : std::string());
      break;
    default:
      break;
  }

  // 16-17: statistics, pointers and the exit line.
  if (IsMailCommand(command)) {
    Commit(ctx);
    PackStoredNetmail(ctx);
    WriteStatistics(ctx);
    ctx.console.Write("\nWriting last read pointers...\n");
    FinishRun(ctx);
  }
  SendToCaller(ctx, "\r");
  LogWrite(ctx, "\n" + LogTimeStamp(ctx.env.Now()) +
                    (ctx.leftWaiting ? " Exit, mail left waiting"
                                     : ctx.setAside ? " Exit, mail set aside" : " Normal exit"));
  SendToCaller(ctx, "\n\r\n\r");
  // 1: mail left waiting for room; 3: done, but something was set aside
  // for the sysop (QUEUE lists it, RETOSS takes it again).
  return ctx.leftWaiting ? 1 : ctx.setAside ? kStatusSetAside : 0;
}

}  // namespace

void WriteUsage(platform::Console& console) {
  for (const char* line : kUsage) console.Write(line);
}

int RunMarlock(const std::vector<std::string>& args, platform::Env& env, platform::Console& console) {
  return RunMarlock(args, env, console, platform::SerialSettings());
}

namespace {

// The system directory: "-d dir" (or "-ddir") before the command, else
// MARLOCK_DIR. The run changes to it, so that the relative paths of
// MARLOCK.CFG are taken from there; errors name its files in full.
// Returns the arguments after the option.
std::vector<std::string> EnterSystemDirectory(Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  std::string directory;
  if (const char* named = std::getenv("MARLOCK_DIR")) directory = named;
  if (!rest.empty() && rest[0] == "-d") {
    if (rest.size() < 2) Fail(ctx, "ERROR: -d needs the system directory");
    directory = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  } else if (!rest.empty() && rest[0].starts_with("-d")) {
    directory = rest[0].substr(2);
    rest.erase(rest.begin());
  }
  if (directory.empty()) return rest;
  if (!directory.starts_with('/')) {
    std::string here(4096, '\0');
    if (!::getcwd(here.data(), here.size())) FailWithSystemError(ctx, "Cannot open " + directory, errno);
    here.resize(std::char_traits<char>::length(here.c_str()));
    directory = (here == "/" ? "" : here) + "/" + directory;
  }
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
  if (::chdir(directory.c_str()) != 0) FailWithSystemError(ctx, "Cannot open " + directory, errno);
  ctx.systemDirectory = directory == "/" ? "" : directory;
  return rest;
}

}  // namespace

int RunMarlock(const std::vector<std::string>& args, platform::Env& env, platform::Console& console,
               const platform::SerialSettings& serial) {
  Context ctx(env, console);
  ctx.serial = serial;
  const platform::PathCacheScope directories;   // each directory looked up once a run
  int status;
  try {
    status = Run(ctx, EnterSystemDirectory(ctx, args));
  } catch (const ProgramExit& exit) {
    status = exit.status;
  }
  ctx.logFile.Close();
  console.Flush();
  return status;
}

}  // namespace gateway
