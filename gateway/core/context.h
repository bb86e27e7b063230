// Everything one run of the gateway owns: the configuration model, the run
// options, the console, log and caller line, and the working state of the
// subsystems. It is passed explicitly, so two runs can live in one process.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/commit.h"
#include "gateway/core/config_model.h"
#include "gateway/core/import_state.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/disk_sync.h"
#include "platform/files.h"
#include "platform/serial.h"

namespace gateway {

// The caller's line in door mode.
class CallerLine {
 public:
  virtual ~CallerLine() = default;
  // False when the text could not be sent (the caller is gone).
  virtual bool Send(std::string_view text) = 0;
};

enum SpecialBase { kNoSpecialBase = 0, kMatrixBase = 1, kLostBase = 2 };

// A base opened for export reading (kExportRead) or to read its header (kHeaderRead).
struct BaseFiles {
  platform::File messages;
  platform::File index;
  std::string messagesPath;
  std::int32_t highMessage = 0;
  std::int32_t lowMessage = 0;
  std::int32_t activeMessages = 0;
  std::int64_t indexPosition = 0;
  std::int64_t messagesSize = 0;   // the message file's size when opened
  bool locked = false;
};

// A base open for appending: imported messages go to it. It stays in the
// run's cache across messages and packets; what is appended becomes visible
// when a commit writes the header counts.
struct AppendBase {
  int areaIndex = -1;              // an area or a pseudo-area
  std::string path;                // the message file; the index adds ".NDX"
  std::string resolvedPath;        // the files' names on disk, once found
  std::string resolvedIndex;
  platform::Handle messages;       // both closed while the base is out of the cache
  platform::Handle index;
  bool locked = false;
  std::array<std::uint8_t, 12> onDisk{};   // the header counts as the file holds them
  std::int32_t highMessage = 0;    // with the messages appended
  std::int32_t lowMessage = 0;
  std::int32_t activeMessages = 0;
  std::int64_t end = 0;            // where the next message starts
  std::int64_t indexSize = 0;
  std::int64_t heldFrom = -1;      // the first byte of the records held in OpenBaseState::held, -1 none
  std::int64_t writebackFrom = -1; // the first written byte the disk was not started on, -1 none
  std::string entries;             // index entries not yet written, from entriesAt
  std::int64_t entriesAt = 0;
  std::uint64_t serial = 0;        // the order the bases were first used in, for writing
  std::int64_t firstRecord = 0;    // the first record appended since the last commit, 0 none
  bool stale = false;              // the header is read again before the next append
  std::uint64_t lastUse = 0;
};

// Appended records held in memory, to be written in large pieces: `size`
// bytes of the arena from `at` on, for the message file of `base` from
// `offset` on.
struct HeldRecords {
  AppendBase* base = nullptr;
  std::int64_t offset = 0;
  std::size_t at = 0;
  std::size_t size = 0;
};

struct OpenBaseState {
  std::map<std::string, std::unique_ptr<AppendBase>> appending;   // the cache, by message file
  std::vector<AppendBase*> open;   // those of the cache with their files open
  std::string arena;               // the held records of every base, as appended
  std::vector<HeldRecords> held;   // what the arena holds, in the order appended
  std::uint64_t serials = 0;
  std::uint64_t uses = 0;
  int openArea = -1;              // the area SelectArea chose, -1 none
  int special = kNoSpecialBase;   // the special base last written
  BaseFiles readBase;             // opened by kExportRead or kHeaderRead
};

// What the control file holds as of the last commit, and the records the
// commit being carried out writes into it.
struct ControlFileState {
  std::vector<std::string> committedRecords;   // by area
  std::uint32_t committedSerial = 0;           // the MSGID serial
  std::vector<std::string> pending;            // records to write once the steps are carried out
};

// A node's outbound packets of the run.
struct NodePackets {
  std::string exportPacketName;
  std::string forwardPacketName;
  int exportPacketOpen = 0;
  int forwardPacketOpen = 0;
  platform::File packetFile;   // shared by both sets: the export set is closed first
  std::int64_t unsynced = 0;   // bytes written since they were last sent to the disk
};

struct OutboundState {
  std::vector<NodePackets> nodes;         // one per NodeRecord, by index
  std::array<std::uint8_t, 58> packetHeader{};   // the run's header template
  std::string daySuffix;                  // "SU".."SA"
  bool attachesListed = false;            // attachedBundles filled from mailPath
  std::vector<std::string> attachedBundles;
  std::vector<FidoAddress> attachedTo;    // for each of attachedBundles, the node it is for
};

struct Context {
  Context(platform::Env& env, platform::Console& console) : env(env), console(console) {}

  platform::Env& env;
  platform::Console& console;
  // Mail the run had to leave waiting (a bundle without room to unpack):
  // the run goes on with the rest and ends with status 1.
  bool leftWaiting = false;
  // Mail the run set aside for the sysop (a packet renamed "*.BAD", a
  // bundle moved to BAD, echomail of an area whose base cannot be opened):
  // the rest is done, and the run ends with status 3.
  bool setAside = false;

  Configuration cfg;
  // The system directory named with -d or MARLOCK_DIR, absolute; the run
  // works in it, and errors name the files in it by their full paths.
  // Empty when the run works where it was started.
  std::string systemDirectory;

  // Run options and door state.
  bool stripHighAscii = false;
  bool forceOrigin = false;
  int doorMode = 0;
  bool callerAnsi = false;
  bool fossilFailed = false;
  std::unique_ptr<CallerLine> caller;
  std::string callerName;
  int doorPort = 0;               // FOSSIL port, 0 for the first
  int doorBaud = 0;               // the port speed from PCBOARD.SYS
  platform::SerialSettings serial;   // which device a port is; tests use a pseudo-terminal

  platform::File logFile;
  platform::Handle runLock;       // held while the run owns the system's files
  std::vector<char> textBuffer;   // 65535 bytes for the mail commands

  OpenBaseState bases;
  OutboundState outbound;
  CommitState commit;
  ControlFileState control;
  ImportState import;             // the message being imported and the toss's working state

  // The statistics have added this run's counts to the area totals.
  bool totalsIncludeRun = false;

  // The last MSGID serial made in this run.
  std::uint32_t lastMsgidSerial = 0;

  // Stored netmail (*.MSG): the next number to write, 0 until first needed.
  std::int32_t nextMsgNumber = 0;

  // Injected by tests: how long the lock retry waits between attempts.
  int lockRetryMilliseconds = 1000;
  // How much inbound mail is read between two commits: at least
  // commitBytes, and more where the run has written to many files, each of
  // which the commit syncs, so that those syncs stay a small share of the
  // time the mail itself takes to reach the disk.
  std::int64_t commitBytes = 128 << 20;
  std::int64_t commitBytesPerFile = 256 << 10;
  // How many bases the import keeps open at once; a mail run sets it from
  // the descriptors the process may hold.
  std::size_t openBaseLimit = 64;
};

}  // namespace gateway
