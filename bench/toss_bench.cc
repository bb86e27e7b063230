// toss_bench: times IMPORT and TOSS of packets already waiting in WORK.
// AREAS areas (50 unless --areas says otherwise), every fifth of them
// dupe-checked with DUPE_CHECK 9999, NODES downlinks (5 unless --nodes
// says otherwise, at most 29 beside the uplink) linked to every area;
// MESSAGES echomail messages of 200 bytes to 8 KB of text in type-2
// packets of 100 to 500 KB.
// IMPORT and TOSS each get a fresh fixture; TOSS forwards every message to
// every downlink, and the packer only moves the packet into the bundle path.
// The fixture is built and the run made each in a child process of its own,
// so the peak resident memory and the bytes written reported are the run's
// alone. A durable copy of the same input and output bytes (written and
// synced, as dd conv=fdatasync does), timed in the same run, gives the ratio.
//
//   toss_bench [MESSAGES] [--areas N] [--nodes N] [--interleave|--random]
//              [--only IMPORT|TOSS] [--crashmail] [--stale N] [--repeat N]
//              [--dir DIR] [--keep] [--prepare] [--packer PATH] [--csv FILE]
//
// MESSAGES defaults to 100000. AREAS is 1 to 1024, the configuration's
// limit. Messages come area by area, as an uplink's export scan writes
// them; --interleave puts every message in another area than the one
// before it, --random each in an area picked at random (the same in every
// run). --repeat runs each command that often, each on a fixture of its
// own, and shows the median run. --crashmail also tosses the same packets
// with Debian's crashmail into JAM areas (no packer), where it is
// installed, and shows its median time beside marlock's. --stale puts N
// older files in the outbound before each run, as a hub's outbound holds
// them for systems that have not called for a while: bundles of every
// weekday, flow files and binkd's .try and .hld files of 2:20/1 on, none
// of them the run's; they are not counted as output.
//
// --prepare builds each command's fixture, copies it to COMMAND.pristine
// beside it and stops before the run, keeping both: for timing or tracing a
// run by hand (`cp -a` the pristine copy, then `marlock -d COPY COMMAND`).
//
// The fixtures go into a new directory under DIR ($TMPDIR or /tmp), removed
// at the end unless --keep is given. A command needs room for its packets
// and its output at the same time, about 9 GB for IMPORT and 31 GB for TOSS
// of 1,000,000 messages with five downlinks (the output goes before the
// copy writes as much again, unless --keep is given); the room is checked
// before each command.
//
// Printed per command: messages in the bases, input bytes (the packets),
// output bytes (what the bases grew by, the duplicate files and, for TOSS,
// the bundles), wall, user and system seconds, messages and input bytes per
// second, microseconds per message, the run child's peak RSS, the bytes it
// sent to the disk (write_bytes) against the packets, the durable copy's
// seconds and the ratio of the two times. --csv appends the same as one
// line per command to FILE.

#include "bench/bench_support.h"
#include "gateway/core/config.h"
#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "gateway/store/pcboard.h"

#ifndef MARLOCK_MOVEPACKET
#define MARLOCK_MOVEPACKET "movepacket"
#endif

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr int kDupeEvery = 5;               // areas 0, 5, 10, ...: one in five dupe-checked
constexpr long kMaxPerArea = 1000000;
constexpr std::size_t kMinText = 200;
constexpr std::size_t kMaxText = 8192;
constexpr std::size_t kMinPacket = 100 * 1024;
constexpr std::size_t kMaxPacket = 500 * 1024;
constexpr std::int64_t kEmptyBaseBytes = 128 + 16384;   // header record and first index step

// Bytes per message on disk, a little above what this fixture averages
// (4,434 in the packets, 4,408 in a base, 22,340 in the five nodes'
// bundles), and per area (the empty base, a duplicate ring): for the room
// a command needs.
constexpr std::uint64_t kPacketBytesPerMessage = 4500;
constexpr std::uint64_t kBaseBytesPerMessage = 4500;
constexpr std::uint64_t kForwardedBytesPerMessage = 23000;
constexpr std::uint64_t kBytesPerArea = 64 * 1024;

enum class Order { kGrouped, kInterleaved, kRandom };

struct Options : CommonOptions {
  Order order = Order::kGrouped;
  bool runImport = true;
  bool runToss = true;
  std::string crashmail;   // compare IMPORT with it, when given and installed
  int stale = 0;           // older files in the outbound
  bool prepare = false;    // build the fixtures and stop before the runs
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  static_cast<CommonOptions&>(o) = DefaultOptions(MARLOCK_MOVEPACKET);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (TakeCommonOption(argc, argv, i, o)) continue;
    if (a == "--interleave") {
      o.order = Order::kInterleaved;
    } else if (a == "--random") {
      o.order = Order::kRandom;
    } else if (a == "--crashmail") {
      o.crashmail = FindProgram("crashmail");
      if (o.crashmail.empty()) std::printf("toss_bench: crashmail is not installed, its column is left out\n");
    } else if (a == "--stale" && i + 1 < argc) {
      const std::string_view n = argv[++i];
      if (!AllDigits(n)) Die("--stale takes a number");
      o.stale = int(std::strtol(n.data(), nullptr, 10));
    } else if (a == "--prepare") {
      o.prepare = o.keep = true;
    } else if (a == "--only" && i + 1 < argc) {
      const std::string_view which = argv[++i];
      if (which != "IMPORT" && which != "TOSS") Die("--only takes IMPORT or TOSS");
      o.runImport = which == "IMPORT";
      o.runToss = which == "TOSS";
    } else {
      Die("usage: toss_bench [MESSAGES] [--areas N] [--nodes N] [--interleave|--random] [--only IMPORT|TOSS] "
          "[--crashmail] [--stale N] [--repeat N] [--dir DIR] [--keep] [--prepare] [--packer PATH] [--csv FILE]");
    }
  }
  CheckCommonOptions(o, kMaxPerArea, "at most 1,000,000 per area");
  return o;
}

// What a command leaves on disk at most: its packets, its output and, when
// the output is kept, the copy's as much again.
std::uint64_t RoomNeeded(const Options& o, bool toss) {
  const std::uint64_t n = std::uint64_t(o.messages);
  const std::uint64_t output = n * kBaseBytesPerMessage +
                                (toss ? n * kForwardedBytesPerMessage / kNodeCount * std::uint64_t(o.nodes) : 0) +
                                std::uint64_t(o.areas) * kBytesPerArea;
  return n * kPacketBytesPerMessage + (o.keep ? 2 : 1) * output;
}

// ---------------------------------------------------------------------------
// The fixture

// The uplink the packets come from: linked to every area, as echomail is
// taken only from a linked node, and in every SEEN-BY, so that every message
// is forwarded to the five others.
constexpr int kUplinkNet = 9;
constexpr int kUplinkNode = 99;

std::uint64_t Hash(std::uint64_t i) { return (i * 2654435761u) ^ (i >> 7); }

// Message i's text length: 200 .. 8192 bytes, spread by a multiplicative
// hash so neighbouring messages differ.
std::size_t TextSize(long i) {
  const std::uint64_t h = (std::uint64_t(i) * 2654435761u) % (kMaxText - kMinText + 1);
  return kMinText + std::size_t(h);
}

// FidoNet text of exactly `size` bytes: words on lines of up to 72
// characters ended by CR, then a tear line and an origin line.
std::string MessageText(long i, std::size_t size) {
  static constexpr const char* kWords[] = {
      "the",    "gateway", "packet", "node",   "echo",   "mail", "area",  "message", "sysop",
      "modem",  "zone",    "net",    "point",  "bundle", "tosser", "board", "conference",
      "reply",  "hello",   "fido",   "seen",   "path",   "origin", "today", "tomorrow"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  static constexpr std::string_view kTail = "\r--- bench\r * Origin: The Bench Hub (2:9/99)\r";
  const std::size_t body = size - kTail.size();
  std::string text;
  text.reserve(size + 16);
  std::uint32_t seed = std::uint32_t(i) * 747796405u + 2891336453u;
  std::size_t lineLength = 0;
  while (text.size() < body) {
    seed = seed * 1664525u + 1013904223u;
    const char* word = kWords[(seed >> 16) % kWordCount];
    const std::size_t length = std::strlen(word);
    if (lineLength > 0 && lineLength + 1 + length > 72) {
      text += '\r';
      lineLength = 0;
    } else if (lineLength > 0) {
      text += ' ';
      ++lineLength;
    }
    text += word;
    lineLength += length;
  }
  text.resize(body);
  if (text.back() == ' ' || text.back() == '\r') text.back() = '.';
  text += kTail;
  return text;
}

void PutLe16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// The 58-byte type-2 header of a packet from the uplink to this system.
std::string PacketHeaderBytes() {
  std::string h;
  for (unsigned v : {unsigned(kUplinkNode), 1u, 1993u, 4u, 15u, 12u, 30u, 0u, 0u, 2u, unsigned(kUplinkNet), 5u}) {
    PutLe16(h, v);
  }
  h += '\0';         // product code
  h += '\0';         // serial number
  h.append(8, '\0'); // password
  PutLe16(h, 2);     // origZone
  PutLe16(h, 2);     // destZone
  h.append(20, '\0');
  return h;
}

// One packed message: the 14-byte fixed part, the four strings, the AREA
// line, a MSGID, the text, SEEN-BY and PATH, the NUL.
void AppendPackedMessage(std::string& out, long i, const std::string& tag) {
  static constexpr const char* kFirst[] = {"John", "Mary", "Peter", "Anna", "Bob", "Susan", "Karl"};
  static constexpr const char* kLast[] = {"Smith", "Miller", "Jones", "Wagner", "Brown", "Novak"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned v : {2u, unsigned(kUplinkNode), 1u, unsigned(kUplinkNet), 5u, i % 17 == 0 ? 1u : 0u, 0u}) {
    PutLe16(out, v);
  }
  char date[32];
  std::snprintf(date, sizeof date, "%02ld %s %02ld  %02ld:%02ld:%02ld", 1 + i % 28, kMonths[i % 12], 90 + i % 10,
                i % 24, i % 60, (i / 60) % 60);
  out += date;
  out += '\0';
  out += i % 5 == 0 ? std::string("All") : std::string(kFirst[(i / 7) % 7]) + " " + kLast[(i / 6) % 6];
  out += '\0';
  out += std::string(kFirst[i % 7]) + " " + kLast[i % 6];
  out += '\0';
  out += "Topic " + std::to_string(i % 1000) + " of the bench";
  out += '\0';

  char head[96];
  // An odd multiplier is a bijection on 32 bits: every serial differs.
  const auto serial = static_cast<unsigned long>(std::uint32_t(std::uint32_t(i) * 2654435761u));
  std::snprintf(head, sizeof head, "AREA:%s\r\x01MSGID: 2:%d/%d %08lx\r", tag.c_str(), kUplinkNet, kUplinkNode,
                serial);
  out += head;
  out += MessageText(i, TextSize(i));
  out +=
      "SEEN-BY: 9/99 100 101 102 103 104 105 106 107 108 109 110 10/1 2 3 4 5 6 7\r"
      "SEEN-BY: 11/1 2 3 4 5 12/40\r"
      "\x01PATH: 10/1 9/99\r";
  out += '\0';
}

// The packets of the fixture, written one after another; a packet is
// closed once it reaches its size, chosen between 100 and 500 KB.
class PacketWriter {
 public:
  explicit PacketWriter(fs::path dir) : dir_(std::move(dir)) {}
  ~PacketWriter() { Close(); }
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  void Add(long i, const std::string& tag) {
    if (!file_) Open();
    message_.clear();
    AppendPackedMessage(message_, i, tag);
    Write(message_);
    if (size_ >= target_) Close();
  }

  void Close() {
    if (!file_) return;
    Write(std::string(2, '\0'));
    if (std::fclose(file_) != 0) Die("cannot write packet " + std::to_string(count_));
    file_ = nullptr;
  }

  int Count() const { return count_; }

 private:
  void Open() {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.PKT", ++count_);
    file_ = std::fopen((dir_ / name).c_str(), "wb");
    if (!file_) Die("cannot create packet " + (dir_ / name).string());
    size_ = 0;
    target_ = kMinPacket + std::size_t(Hash(std::uint64_t(count_)) % (kMaxPacket - kMinPacket + 1));
    Write(PacketHeaderBytes());
  }

  void Write(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) Die("cannot write packet");
    size_ += bytes.size();
  }

  fs::path dir_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  std::size_t target_ = 0;
  int count_ = 0;
  std::string message_;
};

// Runs in the fixture child: every base created empty, the packets written
// to WORK and linked into source/ for the copy (the run deletes its own).
int BuildFixture(long messages, int areas, Order order) {
  platform::FixedEnv env;
  QuietConsole console;
  gateway::Context ctx(env, console);
  try {
    gateway::ReadConfiguration(ctx);
    for (int a = 0; a < int(ctx.cfg.areas.size()); ++a) gateway::CreateBaseIfMissing(ctx, a);
  } catch (const gateway::ProgramExit& exit) {
    std::fprintf(stderr, "%s", console.err.c_str());
    return exit.status == 0 ? 1 : exit.status;
  }
  std::vector<std::string> tags;
  for (int a = 0; a < areas; ++a) tags.push_back(AreaTag(a));
  PacketWriter writer("work");
  if (order == Order::kInterleaved) {
    for (long i = 0; i < messages; ++i) writer.Add(i, tags[std::size_t(i % areas)]);
  } else if (order == Order::kRandom) {
    std::uint64_t state = 88172645463325252ull;   // xorshift: the same order in every run
    for (long i = 0; i < messages; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      writer.Add(i, tags[std::size_t(state % std::uint64_t(areas))]);
    }
  } else {
    for (int a = 0; a < areas; ++a) {
      for (long i = a; i < messages; i += areas) writer.Add(i, tags[std::size_t(a)]);
    }
  }
  writer.Close();
  for (const fs::directory_entry& e : fs::directory_iterator("work")) {
    fs::create_hard_link(e.path(), fs::path("source") / e.path().filename());
  }
  return 0;
}

// `count` older files in out/, none of them a configured node's: bundles,
// flow files and binkd's .try and .hld files of the systems from 2:20/1
// on, a week old. Returns their names.
std::vector<std::string> MakeStaleFiles(int count) {
  static constexpr const char* kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  static constexpr std::string_view kLast = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> names;
  for (int k = 0; k < count; ++k) {
    // Forty files a system: 36 bundles of one weekday, its flow file, .try,
    // .hld and another day's bundle.
    const int system = k / 40, which = k % 40;
    const int net = 20 + system / 100, node = 1 + system % 100;
    std::string name = gateway::Format("%04x%04x.", unsigned(std::uint16_t(5 - net)), unsigned(std::uint16_t(1 - node)));
    std::string text = "old bundle\n";
    if (which < 36) {
      name += std::string(kDays[system % 7]) + kLast[std::size_t(which)];
    } else if (which == 39) {
      name += std::string(kDays[(system + 1) % 7]) + "0";
    } else {
      name = gateway::Format("%04x%04x.", unsigned(net), unsigned(node)) + (which == 36 ? "flo" : which == 37 ? "try" : "hld");
      text = which == 36 ? "^/var/spool/ftn/out/old.mo0\r\n" : "0\n";
    }
    if (system % 2 == 1) {
      for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    const fs::path path = fs::path("out") / name;
    StdioFile file(path, "wb");   // as spelled: no case-insensitive lookup in a growing directory
    if (std::fwrite(text.data(), 1, text.size(), file.f) != text.size() || std::fflush(file.f) != 0) {
      Die("cannot write " + path.string());
    }
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 7));
    names.push_back(name);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Running and measuring

// highMessage of a base's header.
long HighMessage(const fs::path& base) {
  std::FILE* f = std::fopen(base.c_str(), "rb");
  if (!f) Die("cannot open " + base.string());
  std::uint8_t head[4] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (got != sizeof head) Die("short header in " + base.string());
  return gateway::MbfToLong(head);
}

// What the run wrote to the bases: their growth, and the duplicate files.
std::uint64_t BaseBytesWritten(int areas) {
  std::uint64_t total = 0;
  for (int a = 0; a < areas; ++a) {
    const fs::path base = AreaBase(a);
    total += fs::file_size(base) + fs::file_size(fs::path(base.string() + ".NDX")) - kEmptyBaseBytes;
    const fs::path dup(base.string() + ".DUP");
    if (fs::exists(dup)) total += fs::file_size(dup);
  }
  return total;
}

// Crashmail (CrashMail II) tossing the same packets into JAM areas of its
// own, one dupe-checked as marlock's, without a packer: its wall time, or a
// negative one when it failed. Runs in `dir`, beside marlock's fixture.
double CrashmailToss(const Options& o, const std::string& crashmail, const fs::path& dir) {
  const fs::path c = dir / "crashmail";
  fs::remove_all(c);
  for (const char* d : {"in", "out", "tmp", "pkt", "netmail", "bad", "jam"}) fs::create_directories(c / d);
  for (const fs::directory_entry& e : fs::directory_iterator(dir / "source")) {
    std::string name = e.path().filename().string();
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    fs::create_hard_link(e.path(), c / "in" / name);
  }
  const std::string root = c.string();
  std::string prefs = "SYSOP \"Bench Sysop\"\nLOGFILE \"" + root + "/crashmail.log\"\nLOGLEVEL 1\n" +
                      "DUPEFILE \"" + root + "/dupes\" 9999\nDUPEMODE BAD\n" + "INBOUND \"" + root +
                      "/in\"\nOUTBOUND \"" + root + "/out\"\nTEMPDIR \"" + root + "/tmp\"\n" + "CREATEPKTDIR \"" +
                      root + "/pkt\"\nPACKETDIR \"" + root + "/out\"\nSTATSFILE \"" + root + "/stats\"\n" +
                      "AKA 2:5/1.0\nDOMAIN \"fidonet\"\n" +
                      gateway::Format("NODE 2:%d/%d.0 \"\" \"\"\n", kUplinkNet, kUplinkNode) +
                      "NETMAIL \"NETMAIL\" 2:5/1.0 MSG \"" + root + "/netmail\"\n" + "AREA \"BAD\" 2:5/1.0 MSG \"" +
                      root + "/bad\"\n";
  for (int a = 0; a < o.areas; ++a) {
    prefs += "AREA \"" + AreaTag(a) + "\" 2:5/1.0 JAM \"" + root + "/jam/" + AreaTag(a) + "\"\n";
    if (a % kDupeEvery != 0) prefs += "IGNOREDUPES\n";
    prefs += gateway::Format("EXPORT 2:%d/%d.0\n", kUplinkNet, kUplinkNode);
  }
  if (!platform::WriteWholeFile((c / "crashmail.prefs").string(), prefs)) Die("cannot write crashmail.prefs");
  ::sync();
  const fs::path back = fs::current_path();
  fs::current_path(c);
  const ChildResult r =
      RunProgram({crashmail, "SETTINGS", (c / "crashmail.prefs").string(), "TOSS"}, (c / "crashmail.out").string());
  fs::current_path(back);
  const bool tossed = r.status == 0 && FilesIn(c / "in").empty();
  if (!tossed) std::fprintf(stderr, "toss_bench: crashmail ended with status %d, see %s\n", r.status, c.c_str());
  if (tossed && !o.keep) fs::remove_all(c);
  return tossed ? r.seconds : -1;
}

// One command on a fresh fixture in `dir`, run --repeat times (each on a
// fixture of its own); true when the bases hold every message sent and
// nothing went to LOST.
bool Measure(const Options& o, const std::string& command, const fs::path& dir) {
  const bool toss = command == "TOSS";
  std::vector<ChildResult> runs;
  std::vector<double> crashmailRuns;
  std::uint64_t inputBytes = 0;
  std::vector<std::string> stale;
  for (int attempt = 0; attempt < o.repeat; ++attempt) {
    fs::current_path(dir.parent_path());
    fs::remove_all(dir);
    CheckRoom(dir.parent_path(), RoomNeeded(o, toss), command);   // a kept fixture may have taken it
    fs::create_directories(dir);
    fs::current_path(dir);
    MakeSystemDirectories(o.areas);
    fs::create_directories("source");
    stale = MakeStaleFiles(o.stale);
    if (!platform::WriteWholeFile("MARLOCK.CFG", SystemConfig("toss_bench", o, kDupeEvery, "DUPE_CHECK 9999\n",
                                                                  gateway::Format("2:%d/%d", kUplinkNet, kUplinkNode)))) {
      Die("cannot write MARLOCK.CFG");
    }
    const ChildResult fixture = RunChild([&] { return BuildFixture(o.messages, o.areas, o.order); });
    if (fixture.status != 0) Die("building the fixture in " + dir.string() + " failed");
    const FileCount packets = CountFiles("source");
    inputBytes = packets.bytes;
    if (attempt == 0) {
      std::printf("\n%s: %zu packets built in %.2f s in %s\n", command.c_str(), packets.files, fixture.seconds,
                  dir.c_str());
    }
    if (o.prepare) {
      fs::current_path(dir.parent_path());
      fs::copy(dir, fs::path(dir.string() + ".pristine"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      std::printf("prepared %s and %s.pristine\n", dir.c_str(), dir.c_str());
      return true;
    }
    ::sync();   // nothing of the fixture left to write back while the run goes
    runs.push_back(RunChild([&] { return RunMarlockQuietly(command); }));
    if (runs.back().status != 0) {
      Die(command + " failed with status " + std::to_string(runs.back().status) + "; the fixture is left in " +
          dir.string());
    }
    if (!toss && !o.crashmail.empty()) crashmailRuns.push_back(CrashmailToss(o, o.crashmail, dir));
  }
  const ChildResult run = MedianRun(runs);

  // What a child that does nothing holds: the floor under the run's peak.
  const ChildResult idle = RunChild([] { return 0; });

  long stored = 0;
  for (int a = 0; a < o.areas; ++a) stored += HighMessage(AreaBase(a));
  const long lost = HighMessage("pcb/lost/LOST");
  const std::size_t left = FilesIn("work").size();
  std::vector<fs::path> bundles = toss ? FilesIn("out") : std::vector<fs::path>();
  // The older files stay as they were and are no output of the run.
  const std::size_t staleLeft = std::size_t(
      std::count_if(stale.begin(), stale.end(), [](const std::string& name) { return fs::exists(fs::path("out") / name); }));
  std::erase_if(bundles, [&](const fs::path& p) {
    return std::find(stale.begin(), stale.end(), p.filename().string()) != stale.end();
  });
  if (stale.size() != 0) std::printf("stale files       %zu, %zu still there\n", stale.size(), staleLeft);
  const std::uint64_t bundleBytes = TotalSize(bundles);
  const std::uint64_t outputBytes = BaseBytesWritten(o.areas) + bundleBytes;
  // Counted: the output makes room for the copy's.
  if (!o.keep) {
    fs::remove_all("pcb");
    fs::remove_all("out");
  }

  const double copySeconds = FasterCopy(FilesIn("source"), inputBytes, outputBytes, toss ? 1 + o.nodes : 1);

  Figures f;
  f.bench = "toss_bench";
  f.command = command;
  f.order = o.order == Order::kInterleaved ? "interleaved" : o.order == Order::kRandom ? "random" : "grouped";
  f.messages = o.messages;
  f.areas = o.areas;
  f.inputBytes = inputBytes;
  f.outputBytes = outputBytes;
  f.run = run;
  f.copySeconds = copySeconds;
  f.mustWrite = inputBytes;

  std::printf("messages          %ld  (sent %ld, LOST %ld)\n", stored, o.messages, lost);
  std::printf("input bytes       %llu\n", static_cast<unsigned long long>(inputBytes));
  std::printf("output bytes      %llu", static_cast<unsigned long long>(outputBytes));
  if (toss) {
    std::printf("  (forwarded %llu in %zu files)", static_cast<unsigned long long>(bundleBytes), bundles.size());
  }
  std::printf("\n");
  if (o.repeat > 1) std::printf("runs              %d, the median shown\n", o.repeat);
  PrintSeconds(f);
  std::printf("messages/s        %.0f\n", double(stored) / run.seconds);
  std::printf("input bytes/s     %.0f  (%.1f MiB/s)\n", double(inputBytes) / run.seconds,
              double(inputBytes) / run.seconds / (1024.0 * 1024.0));
  PrintCostAndRatio(f, idle);
  if (!crashmailRuns.empty()) {
    const bool failed = std::any_of(crashmailRuns.begin(), crashmailRuns.end(), [](double t) { return t < 0; });
    if (failed) {
      std::printf("crashmail         failed\n");
    } else {
      const double c = Median(crashmailRuns);
      std::printf("crashmail s       %.3f  (JAM, same packets; marlock %.2f x faster)\n", c, c / run.seconds);
    }
  }
  AppendCsv(o.csv, f);

  bool ok = true;
  if (stored != o.messages || lost != 0) {
    std::fprintf(stderr, "toss_bench: %s stored %ld of %ld messages, %ld in LOST\n", command.c_str(), stored,
                 o.messages, lost);
    ok = false;
  }
  if (left != 0) {
    std::fprintf(stderr, "toss_bench: %s left %zu packets in WORK\n", command.c_str(), left);
    ok = false;
  }
  if (staleLeft != stale.size()) {
    std::fprintf(stderr, "toss_bench: %s took away %zu older files of the outbound\n", command.c_str(),
                 stale.size() - staleLeft);
    ok = false;
  }
  if (toss && bundleBytes < inputBytes) {
    std::fprintf(stderr, "toss_bench: TOSS forwarded only %llu bytes\n", static_cast<unsigned long long>(bundleBytes));
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);

  // A kept fixture stays while the next one is built.
  const std::uint64_t importRoom = o.runImport ? RoomNeeded(o, false) : 0;
  const std::uint64_t tossRoom = o.runToss ? RoomNeeded(o, true) : 0;
  const std::uint64_t room = o.keep ? importRoom + tossRoom : std::max(importRoom, tossRoom);
  CheckRoom(o.parent, room, o.runToss ? "TOSS" : "IMPORT");

  const fs::path dir = MakeRunDirectory(o.parent, "toss-bench");
  std::printf("toss_bench: %ld messages, %d areas (%d dupe-checked), %d nodes%s in %s\n", o.messages, o.areas,
              (o.areas + kDupeEvery - 1) / kDupeEvery, o.nodes,
              o.order == Order::kInterleaved ? ", areas interleaved"
              : o.order == Order::kRandom    ? ", areas at random"
                                             : "",
              dir.c_str());
  std::printf("disk: about %s at most, %s free\n", DiskSize(room).c_str(), DiskSize(FreeBytes(dir)).c_str());
  bool ok = true;
  for (const char* command : {"IMPORT", "TOSS"}) {
    if (!(std::string_view(command) == "IMPORT" ? o.runImport : o.runToss)) continue;
    const fs::path fixture = dir / command;
    ok = Measure(o, command, fixture) && ok;
    fs::current_path(dir);
    if (!o.keep) fs::remove_all(fixture);   // the next fixture needs the room
  }

  fs::current_path(dir.parent_path());
  if (o.keep) {
    std::printf("kept %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return ok ? 0 : 1;
}
