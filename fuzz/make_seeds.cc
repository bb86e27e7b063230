// Writes the binary seed files of the fuzz targets into <corpus>/<target>/:
// small valid files of each layout, as the gateway and PCBoard write them,
// with a damaged one here and there. The text seeds (configurations) are
// written by hand; the editor's own MARLOCK.NEW of one of them is made here.
//
//   make_fuzz_seeds fuzz/corpus
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/config_file.h"
#include "editor/tables.h"
#include "gateway/core/packet.h"
#include "gateway/store/pcboard.h"
#include "gateway/store/stored_message.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/process.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

fs::path corpus;

void Save(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = corpus / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

void Append(Bytes& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

// ---- MARLOCK.CNF ---------------------------------------------------------

Bytes ControlRecord(std::string_view tag, std::int32_t lastRead, std::int32_t exported, std::int32_t imported) {
  Bytes record(32, 0);
  platform::PutText(record.data(), 20, tag);
  platform::PutLe32(&record[20], std::uint32_t(lastRead));
  platform::PutLe32(&record[24], std::uint32_t(exported));
  platform::PutLe32(&record[28], std::uint32_t(imported));
  return record;
}

void ControlFileSeeds() {
  Bytes areas;
  for (const Bytes& r : {ControlRecord("C_ECHO", 5, 10, 20), ControlRecord("OLD_AREA", 7, 1, 1),
                         ControlRecord("D_ECHO", 1, 0, 3)}) {
    areas.insert(areas.end(), r.begin(), r.end());
  }
  Bytes netmail = ControlRecord("NET_MAIL", 3, 2, 1);
  platform::PutLe16(&netmail[16], (2024 - 1980) * 512 + 3 * 32 + 4);   // 4 March 2024
  platform::PutLe16(&netmail[18], 10 * 2048 + 30 * 32);                // 10:30
  areas.insert(areas.end(), netmail.begin(), netmail.end());
  Save("control_file", "areas.cnf", areas);

  // The packet-name counters of the fuzz run's minute (day 5, 12:34), then a
  // record cut short.
  Bytes counters = ControlRecord("\x01PACKET NAMES", 51234, 60, 0);
  const Bytes echo = ControlRecord("C_ECHO", 100, 0, 0);
  counters.insert(counters.end(), echo.begin(), echo.end());
  counters.insert(counters.end(), echo.begin(), echo.begin() + 10);
  Save("control_file", "counters.cnf", counters);

  // A counter at the top of its range (it once overflowed).
  Save("control_file", "counter_at_top.cnf", ControlRecord("\x01PACKET NAMES", 51234, INT32_MAX, 0));
}

// ---- PCBoard bases for the export scan -------------------------------------

struct PcbMessage {
  std::string text;             // 0xE3 between lines
  std::uint8_t activeFlag = 0xE1;
  std::uint8_t echoFlag = 'E';
  std::uint8_t status = ' ';
};

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    if (!text.empty()) text += char(gateway::kPcbLineEnd);
    text += line;
  }
  return text;
}

// The export target's input: settings, index length, index, message file.
// `deleted` lists message numbers whose index entry is 0.
Bytes ExportInput(std::uint8_t settings, const std::vector<PcbMessage>& messages, std::vector<int> deleted = {}) {
  Bytes file(gateway::kPcbRecordSize, ' ');
  Bytes index;
  const std::int32_t count = std::int32_t(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const PcbMessage& m = messages[i];
    const std::int32_t record = std::int32_t(file.size() / gateway::kPcbRecordSize) + 1;
    gateway::PcbMessageHeader h;
    h.status = m.status;
    h.messageNumber = std::int32_t(i) + 1;
    h.blockCount = std::uint8_t(m.text.size() / gateway::kPcbRecordSize + 2);
    h.date = "03-05-24";
    h.time = "12:00";
    h.toName = "ALL";
    h.fromName = "JOHN SMITH";
    h.subject = "Seed " + std::to_string(i + 1);
    h.activeFlag = m.activeFlag;
    h.echoFlag = m.echoFlag;
    const gateway::PcbHeaderBytes header = gateway::EncodeMessageHeader(h);
    file.insert(file.end(), header.begin(), header.end());
    Append(file, m.text);
    file.resize(file.size() + (h.blockCount - 1) * gateway::kPcbRecordSize - m.text.size(), ' ');

    bool gone = false;
    for (int d : deleted) gone = gone || d == int(i) + 1;
    const gateway::MbfBytes entry = gateway::LongToMbf(gone ? 0 : record);
    index.insert(index.end(), entry.begin(), entry.end());
  }
  const gateway::MbfBytes high = gateway::LongToMbf(count);
  const gateway::MbfBytes low = gateway::LongToMbf(1);
  std::copy(high.begin(), high.end(), file.begin());
  std::copy(low.begin(), low.end(), file.begin() + 4);
  std::copy(high.begin(), high.end(), file.begin() + 8);
  std::fill(file.begin() + 12, file.begin() + 16, 0);

  Bytes input = {settings, std::uint8_t(index.size()), std::uint8_t(index.size() >> 8)};
  input.insert(input.end(), index.begin(), index.end());
  input.insert(input.end(), file.begin(), file.end());
  return input;
}

void ExportSeeds() {
  const std::vector<PcbMessage> echo = {
      {Lines({"Hello all,", "", "a first message.", "  "})},
      {Lines({"deleted"})},
      {Lines({"Already gated", " * Origin: elsewhere (2:9/9)"})},
      {Lines({"Not for the echo"}), 0xE1, ' ', '*'},
      {std::string(300, 'x') + "\x80\x81 high"},
  };
  Save("pcboard_base", "echo.bin", ExportInput(0x00, echo, {2}));
  Save("pcboard_base", "echo_flag.bin", ExportInput(0x40 | 3, echo));

  // A damaged base: lowMessage above highMessage, the message file cut in
  // its last record.
  Bytes damaged = ExportInput(0x00, echo);
  const std::size_t file = 3 + (damaged[1] | (damaged[2] << 8));
  const gateway::MbfBytes low = gateway::LongToMbf(9);
  std::copy(low.begin(), low.end(), damaged.begin() + std::ptrdiff_t(file) + 4);
  damaged.resize(damaged.size() - 50);
  Save("pcboard_base", "damaged.bin", damaged);

  const std::vector<PcbMessage> matrix = {
      {Lines({"(2:5/10)", "(CRASH,HOLD)", "Hello node ten"})},
      {Lines({"(3:9/9.4)", "To a point of zone 3"})},
      {Lines({"(2:6/2)", "(IMM,INTL)", "From the AKA"})},
      {Lines({"no address here"})},
      {Lines({"(1:2"})},
  };
  Save("pcboard_base", "matrix.bin", ExportInput(0x80, matrix));
}

// ---- Stored messages --------------------------------------------------------

Bytes StoredMessage(const gateway::StoredMessageHeader& h, std::string_view text) {
  const gateway::StoredHeaderBytes header = gateway::EncodeStoredHeader(h);
  Bytes bytes(header.begin(), header.end());
  Append(bytes, text);
  bytes.push_back(0);
  return bytes;
}

gateway::StoredMessageHeader StoredHeader(std::string to, std::string subject, std::uint16_t net, std::uint16_t node) {
  gateway::StoredMessageHeader h;
  h.fromUserName = "Jane Roe";
  h.toUserName = std::move(to);
  h.subject = std::move(subject);
  h.dateTime = "05 Mar 24  12:00:00";
  h.destNet = net;
  h.destNode = node;
  h.origNet = 5;
  h.origNode = 10;
  h.destZone = 2;
  h.origZone = 2;
  h.cost = 0;
  h.attribute = 0x0101;
  return h;
}

void StoredMessageSeeds() {
  Save("stored_message", "to_sysop.msg",
       StoredMessage(StoredHeader("John Smith", "Hello", 5, 7),
                     "\x01INTL 2:5/7 2:5/10\r\x01MSGID: 2:5/10 12345678\rHello John,\r\nhow are you?\r"));
  Save("stored_message", "areafix.msg",
       StoredMessage(StoredHeader("AreaFix", "SECRET -Q", 5, 7), "+D_ECHO\r-C_ECHO\r+NO_SUCH\r---\r"));
  Save("stored_message", "to_point.msg",
       StoredMessage(StoredHeader("Sysop", "Point", 6, 1), "\x01TOPT 3\r\x01" "FMPT 2\rTo the AKA's point\r"));
  Save("stored_message", "elsewhere.msg", StoredMessage(StoredHeader("Someone", "Not ours", 9, 9), "In transit\r"));
}

// ---- Duplicate files ----------------------------------------------------------

void DupeSeeds() {
  Bytes full(11 * 4, 0);
  for (std::uint32_t i = 0; i < 8; ++i) platform::PutLe32(&full[4 * i], 0x1000 + 8 - i);
  Save("dupes", "ring.dup", full);
  Save("dupes", "short.dup", Bytes(full.begin(), full.begin() + 12));
}

// ---- PCBOARD.SYS ----------------------------------------------------------------

Bytes PcboardSys(char ansi, std::string_view speed, char local, std::string_view name, char port) {
  Bytes sys(128, ' ');
  sys[11] = std::uint8_t(ansi);
  for (std::size_t i = 0; i < speed.size() && i < 5; ++i) sys[13 + i] = std::uint8_t(speed[i]);
  sys[18] = std::uint8_t(local);
  for (std::size_t i = 0; i < name.size() && i < 25; ++i) sys[84 + i] = std::uint8_t(name[i]);
  sys[125] = std::uint8_t(port);
  return sys;
}

void PcboardSysSeeds() {
  Save("pcboard_sys", "remote.sys", PcboardSys('Y', "38400", ' ', "JOHN SMITH", '1'));
  Save("pcboard_sys", "odd_speed.sys", PcboardSys('N', " 1234", ' ', "A VERY LONG CALLER NAME XX", '2'));
  Save("pcboard_sys", "local.sys", PcboardSys('Y', "2400 ", 'L', "SYSOP", '1'));
  Save("pcboard_sys", "short.sys", Bytes(60, ' '));
}

// ---- CNAMES.@@@ -------------------------------------------------------------------

void CnamesSeeds() {
  struct Conference {
    std::string_view name;
    std::string_view path;
  };
  const Conference conferences[] = {
      {"GENERAL", "C:\\PCB\\MAIN\\MSGS"},
      {"", "C:\\PCB\\UNUSED\\MSGS"},
      {"SYSOP", "C:\\PCB\\SYSOP\\SYSOP.MSG"},
      {"FIDO_ECHO_LONG_N", "D:ECHO"},
      {"NOPATH", ""},
  };
  Bytes file = {0, 0};
  for (const Conference& c : conferences) {
    Bytes record(548, 0);
    for (std::size_t i = 0; i < c.name.size(); ++i) record[i] = std::uint8_t(c.name[i]);
    for (std::size_t i = 0; i < c.path.size(); ++i) record[27 + i] = std::uint8_t(c.path[i]);
    file.insert(file.end(), record.begin(), record.end());
  }
  file.resize(file.size() + 100, 0x20);   // not a whole record: not read
  Save("cnames", "conferences.@@@", file);
}

// ---- MARLOCK.NEW ---------------------------------------------------------------

void EditorConfigSeeds() {
  const std::optional<std::string> text = platform::ReadWholeFile((corpus / "config" / "system.cfg").string());
  if (!text) {
    std::fprintf(stderr, "cannot read the seed config/system.cfg\n");
    std::exit(1);
  }
  editor::Editor editor;
  editor::ParseEditorConfiguration(editor, *text);
  const std::string written = editor::FormatEditorConfiguration(editor);
  Save("editor_config", "marlset.new", Bytes(written.begin(), written.end()));
}

}  // namespace

// ---- Packets with AreaFix requests, bundles of every archiver ---------------

// A type-2 packet from 2:5/<fromNode> to 2:5/7 with `password`, holding one
// netmail to AreaFix with `subject` and `text`, its INTL naming 2:5/<origin>
// as its sender.
Bytes AreaFixPacket(std::uint16_t fromNode, std::string_view password, std::uint16_t origin,
                    std::string_view subject, std::string_view text) {
  gateway::PacketHeader h;
  h.origNode = fromNode;
  h.destNode = 7;
  h.origNet = h.destNet = 5;
  h.origZone = h.destZone = 2;
  h.year = 2024;
  h.month = 2;
  h.day = 5;
  h.password = gateway::PacketPasswordField(password);
  const gateway::PacketHeaderBytes header = gateway::EncodePacketHeader(h);
  Bytes packet(header.begin(), header.end());
  for (std::uint16_t v : {std::uint16_t(2), origin, std::uint16_t(7), std::uint16_t(5), std::uint16_t(5),
                          std::uint16_t(0), std::uint16_t(0)}) {
    packet.push_back(std::uint8_t(v & 0xFF));
    packet.push_back(std::uint8_t(v >> 8));
  }
  const std::string intl = "\x01INTL 2:5/7 2:5/" + std::to_string(origin) + "\r";
  for (std::string_view field : {std::string_view("05 Mar 24  12:00:00"), std::string_view("AreaFix"),
                                 std::string_view("Jane Roe"), subject, std::string_view(intl)}) {
    Append(packet, field);
    if (field.data() != intl.data()) packet.push_back(0);
  }
  Append(packet, text);
  packet.insert(packet.end(), {0, 0, 0});
  return packet;
}

void AreaFixPacketSeeds() {
  Save("areafix_packet", "genuine.pkt", AreaFixPacket(3, "SESAME", 3, "", "+D_ECHO\r-C_ECHO\r"));
  Save("areafix_packet", "stranger.pkt", AreaFixPacket(66, "", 3, "", "+D_ECHO\r+E_ECHO\r"));
  Save("areafix_packet", "password.pkt", AreaFixPacket(10, "SECRET", 10, "AFPW -Q", "-C_ECHO\r+E_ECHO\r"));
  Save("areafix_packet", "other_node.pkt", AreaFixPacket(10, "SECRET", 3, "", "+D_ECHO\r"));
}

// Archives made by Debian's archivers in a scratch directory, each holding
// a small packet and a text file; the first byte of a seed is the archiver
// the bundle's node is configured with (0 ZIP, 1 ARC, 2 ARJ, 3 LZH).
void UnpackSeeds() {
  char pattern[] = "/tmp/marlock-seeds-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path scratch = pattern;
  const fs::path back = fs::current_path();
  fs::current_path(scratch);
  const Bytes packet = AreaFixPacket(10, "SECRET", 10, "", "+D_ECHO\r");
  std::ofstream(scratch / "00000001.PKT", std::ios::binary)
      .write(reinterpret_cast<const char*>(packet.data()), std::streamsize(packet.size()));
  std::ofstream(scratch / "README.TXT") << "not a packet\n";
  struct Tool {
    std::uint8_t kind;
    const char* program;
    std::vector<std::string> args;
    const char* archive;
  };
  const std::vector<Tool> tools = {
      {0, "zip", {"-q", "-X", "b.zip", "00000001.PKT", "README.TXT"}, "b.zip"},
      {1, "arc", {"a", "b.arc", "00000001.PKT", "README.TXT"}, "b.arc"},
      {2, "arj", {"a", "-y", "b.arj", "00000001.PKT", "README.TXT"}, "b.arj"},
      {3, "lha", {"aq", "b.lzh", "00000001.PKT", "README.TXT"}, "b.lzh"},
  };
  for (const Tool& tool : tools) {
    const platform::ProcessResult r = platform::RunProcess(tool.program, tool.args, [](std::string_view) {});
    const std::optional<std::string> archive = platform::ReadWholeFile(tool.archive);
    if (r.status != 0 || !archive) {
      std::fprintf(stderr, "%s did not make %s; its seed is left out\n", tool.program, tool.archive);
      continue;
    }
    Bytes seed = {tool.kind};
    Append(seed, *archive);
    Save("unpack", std::string(tool.archive).substr(2) + ".bin", seed);
  }
  fs::current_path(back);
  fs::remove_all(scratch);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <corpus directory>\n");
    return 1;
  }
  corpus = fs::absolute(argv[1]);
  ControlFileSeeds();
  ExportSeeds();
  StoredMessageSeeds();
  DupeSeeds();
  PcboardSysSeeds();
  CnamesSeeds();
  EditorConfigSeeds();
  AreaFixPacketSeeds();
  UnpackSeeds();
  return 0;
}
