// Everything one run of the gateway owns: the configuration model, the run
// options, the console, log and caller line, and the working state of the
// subsystems. It is passed explicitly, so two runs can live in one process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config_model.h"
#include "gateway/import_state.h"
#include "platform/clock.h"
#include "platform/console.h"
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

// The message bases open for writing: one ordinary base (import, or header
// read) and one of the special bases MATRIX and LOST.
enum SpecialBase { kNoSpecialBase = 0, kMatrixBase = 1, kLostBase = 2 };

struct BaseFiles {
  platform::File messages;
  platform::File index;
  std::string messagesPath;
  std::int32_t highMessage = 0;
  std::int32_t lowMessage = 0;
  std::int32_t activeMessages = 0;
  std::int64_t indexPosition = 0;
  bool locked = false;
};

struct OpenBaseState {
  int openArea = -1;              // area index of the base open for import, -1 none
  BaseFiles area;
  int special = kNoSpecialBase;
  BaseFiles specialFiles;
  BaseFiles readBase;             // opened for export (mode 0) or header read (mode 2)
};

// A node's outbound packets of the run.
struct NodePackets {
  std::string exportPacketName;
  std::string forwardPacketName;
  int exportPacketOpen = 0;
  int forwardPacketOpen = 0;
  platform::File packetFile;   // shared by both sets: the export set is closed first
};

struct OutboundState {
  std::vector<NodePackets> nodes;         // one per NodeRecord, by index
  std::array<std::uint8_t, 58> packetHeader{};   // the run's header template
  std::string daySuffix;                  // "SU".."SA"
  bool attachesListed = false;            // attachedBundles filled from mailPath
  std::vector<std::string> attachedBundles;
};

struct Context {
  Context(platform::Env& env, platform::Console& console) : env(env), console(console) {}

  platform::Env& env;
  platform::Console& console;

  Configuration cfg;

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
  std::vector<char> textBuffer;   // 65535 bytes for the mail commands

  OpenBaseState bases;
  OutboundState outbound;
  ImportState import;             // the message being imported and the toss's working state

  // The last MSGID serial made in this run.
  std::uint32_t lastMsgidSerial = 0;

  // Stored netmail (*.MSG): the next number to write, 0 until first needed.
  std::int32_t nextMsgNumber = 0;

  // Injected by tests: how long the lock retry waits between attempts.
  int lockRetryMilliseconds = 1000;
};

}  // namespace gateway
