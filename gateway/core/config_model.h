// The gateway's configuration as read from MARLOCK.CFG: the system's
// addresses, paths and switches, and the tables of AKAs, nodes and areas with
// the per-area working values that a run loads and updates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

struct FidoAddress {
  std::int16_t zone = 2;
  std::int16_t net = 0;
  std::int16_t node = 0;
  std::int16_t point = 0;
  bool operator==(const FidoAddress&) const = default;
};

inline constexpr int kMaxAkas = 10;
inline constexpr int kMaxNodes = 30;
inline constexpr int kMaxAreas = 1024;            // configured areas
inline constexpr int kMaxAreaRecords = kMaxAreas + 2;
inline constexpr int kMaxAreaList = 1026;

// Archiver index of packers, unpackers and NodeRecord::archiver.
enum Archiver : std::uint8_t { kZip = 0, kArc = 1, kArj = 2, kLzh = 3 };

enum InterfaceType : std::int16_t { kInterfaceNone = 0, kBinkley = 1, kFrontDoor = 2, kInterMail = 3 };
enum NetTossMode : std::int16_t { kTossBoth = 0, kTossPcboard = 1, kTossFrontDoor = 2 };
enum FlowType : std::uint8_t { kFlowNormal = 0, kFlowHold = 1, kFlowImmediate = 2, kFlowCrash = 3 };
enum AreaKind : std::uint8_t { kPassthru = 0, kNormal = 1, kDupeChecked = 2 };

inline constexpr const char* kDefaultDomain = "fidonet.org";

struct AkaRecord {
  FidoAddress address;
  std::string tagLine;        // up to 79
  std::string domain;         // up to 20
  std::uint8_t number = 0;
};

struct NodeRecord {
  FidoAddress address;
  std::string sysopName = "Sysop";          // up to 29
  std::uint8_t sysopNameLength = 5;
  std::uint8_t archiver = kZip;
  std::uint8_t flowType = kFlowNormal;
  std::vector<std::int16_t> areaList;       // at most kMaxAreaList
  std::int16_t areaListCount = 0;
  std::uint8_t useAka = 0;
  std::int16_t level = 0;
  std::int16_t configLine = 0;              // lines read before the NODE line
  std::string password;                     // up to 20, upper case
  // PKT_PWD: the packet password, up to 8 characters as written; written
  // into every packet for the node and checked on every packet from it.
  std::string packetPassword;
};

struct AreaRecord {
  std::int16_t number = 0;
  std::string echoTag;                      // up to 20, upper case
  std::string basePath;                     // as written, no separator appended
  std::string msgsName = "MSGS";            // up to 12
  std::int32_t lastRead = 0;                // number of the next message to export
  std::int32_t totalExported = 0;
  std::int32_t totalImported = 0;
  std::int32_t traffic = 0;
  std::uint8_t inControlFile = 0;
  std::int32_t importedCount = 0;           // this run's; wider than a run can count
  std::int32_t exportedCount = 0;
  std::uint8_t kind = kNormal;
  std::int16_t level = 0;
};

// One address pattern of a ROUTE line: every address ("*"), a zone
// ("2:*"), a net ("2:5/*") or a node and its points ("2:5/1").
struct RoutePattern {
  enum Kind : std::uint8_t { kAny, kZone, kNet, kNode };
  Kind kind = kAny;
  std::int16_t zone = 0;
  std::int16_t net = 0;
  std::int16_t node = 0;
};

// ROUTE node pattern...: netmail for an address that a pattern matches and
// that is neither this system's point nor a configured node goes to `node`.
struct RouteRecord {
  FidoAddress node;
  std::vector<RoutePattern> patterns;
  int line = 0;   // of MARLOCK.CFG
};

// The run's lookups by echo tag and by area number, made from the tables
// on first use and made again when a table changes its size; a copy of the
// configuration starts without them.
struct ConfigLookups;
class LookupCache {
 public:
  LookupCache();
  ~LookupCache();
  LookupCache(const LookupCache&);
  LookupCache& operator=(const LookupCache&);
  std::unique_ptr<ConfigLookups> lookups;
};

struct Configuration {
  FidoAddress origin;
  std::string sysopName = "Sysop";
  std::uint8_t sysopNameLength = 5;
  std::string tagLine;
  std::string domain = kDefaultDomain;

  // Paths end with the native separator once set; empty when not configured.
  std::string netMailPath;
  std::string lostMailPath;
  std::string badPath;
  std::string mailerPath;
  std::string pcboardPath;
  std::string inboundPath;
  std::string workPath;
  std::string outboundPath;
  std::string mailPath;

  std::int16_t interfaceType = kFrontDoor;
  std::int16_t netTossMode = kTossPcboard;
  std::int16_t networkMode = 0;
  std::int16_t ignoreEcho = 1;
  std::int16_t dupeCheckCount = 200;
  std::int16_t maxMsgs = 9999;
  std::int16_t useNetmailFlags = 1;
  std::int16_t bellOff = 0;
  std::array<std::string, 4> packers{"PKZIP", "PKARC", "ARJ", "LZH"};
  std::array<std::string, 4> unpackers{"PKUNZIP", "PKXARC", "ARJ", "LZH"};

  // Bounds for unpacking one inbound bundle: the bytes its files may add up
  // to (UNPACK_SIZE, in megabytes; 0: half the free space in workPath when
  // the bundle is unpacked), its members (UNPACK_FILES) and the unpacker's
  // running time in seconds (UNPACK_TIME).
  std::uint64_t unpackBytes = 0;
  std::uint32_t unpackMembers = 1000;
  std::int32_t unpackSeconds = 600;

  std::uint32_t lastMsgScan = 0;            // DOS date word << 16 | DOS time word

  std::vector<AkaRecord> akas;              // akaCount records
  std::vector<NodeRecord> nodes;            // nodeCount records
  std::vector<AreaRecord> areas;            // areaCount configured + 2 pseudo-areas
  std::vector<RouteRecord> routes;          // in file order; the first match wins
  std::uint16_t akaCount = 0;
  std::uint16_t nodeCount = 0;
  std::uint16_t areaCount = 0;

  // The pseudo-areas, valid once the configuration has been read.
  int NetmailArea() const { return areaCount; }
  int LostArea() const { return areaCount + 1; }

  mutable LookupCache cache;
};


// Whether a ROUTE pattern matches `to` (its point aside).
bool RouteMatches(const RoutePattern& pattern, const FidoAddress& to);

// The ROUTE line whose patterns match `to` first, in file order, or none.
const RouteRecord* FindRoute(const Configuration& cfg, const FidoAddress& to);

// The index of the area whose echo tag is `tag` (already upper case), or -1.
int FindAreaByTag(const Configuration& cfg, std::string_view tag);
// The same among the configured areas only, the pseudo-areas left out.
int FindConfiguredArea(const Configuration& cfg, std::string_view tag);
// Whether node `nodeIndex` is linked to the area numbered `number`.
bool NodeLinked(const Configuration& cfg, std::size_t nodeIndex, int number);

}  // namespace gateway
