/*
 * Turns the text of the configuration file into ctx.cfg. ReadConfiguration empties the old paths
 * and tables, reads the file whole, has SplitConfigRecords cut it into records and hands them in
 * file order to one ConfigReader, whose Finish then checks the result as a whole. Order matters,
 * because a sub-keyword such as PASSWORD or AREA_MSGS applies to the last record of its table, and
 * area ranges and AKA domains use what earlier lines set. A syntax error reports its line and ends
 * the run by throwing ProgramExit, while doubtful but readable settings are only warned about.
 */
#include "gateway/core/config.h"

#include <array>
#include <cerrno>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "gateway/core/external.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "platform/files.h"

namespace gateway {
namespace {

using Usage = std::span<const std::string_view>;

// The usage tables are printed by ConfigReader::Error one element at a time, as they stand and
// without a separator, so each element has to carry its own newline.
constexpr std::array<std::string_view, 7> kCommandUsage = {
    "Valid commands: ORIGIN, TAG, SYSOP, NODE, AREA, AREA_MSGS, MAIL, PACKET, WORK,\n",
    "\tFILE, COMPRESS, FLOW_TYPE, NET_MAIL, LOST_MAIL, AKA, AKA_TAG,\n",
    "\tUSE_AKA, NET_TOSS, INTERFACE, NETWORK, IGNORE_ECHO, PCBOARD,\n",
    "\tFRONTDOOR, ZIP, UNZIP, ARC, UNARC, ARJ, UNARJ, LZH, UNLZH,\n",
    "\tDUPE_CHECK, DOMAIN, MAX_MSGS, AREA_LEVEL, NODE_LEVEL, BELL,\n",
    "\tFLAGS, PASSWORD, PKT_PWD, AKA_DOMAIN, ROUTE, BAD, UNPACK_SIZE,\n",
    "\tUNPACK_FILES, UNPACK_TIME\n",
};
constexpr std::array<std::string_view, 4> kNodeUsage = {
    "Use this parameters: NODE nodedata area1#,area2#...\n",
    "nodedata - ZZZ:RRR/NNN.PPP or ZZZ:RRR/NNN or RRR/NNN\n",
    "           Z=zone, R=region, N=node, P=point \n",
    "area1#   - numbers of areas for this node, delimited with ','\n",
};
constexpr std::array<std::string_view, 4> kAreaUsage = {
    "Use this parameters: AREA ### areaname areapath \n",
    " ###      - area number\n",
    " areaname - name of this area as it apears in FidoNet (max 20 char)\n",
    " areapath - location of PCBoard mesage base and index file (max 4095 char)\n",
};
// The 4095 in the text above is kMaxPathLength less one, the place of the terminating NUL. The
// number is typed into the text, so a change of the constant stops the build here until the text
// is changed too.
static_assert(kMaxPathLength == 4096, "the AREA usage text names the longest path");
constexpr std::array<std::string_view, 3> kRouteUsage = {
    "Use this parameters: ROUTE node pattern...\n",
    " node    - ZZZ:RRR/NNN, the node netmail for the patterns goes to\n",
    " pattern - * or ZZZ:* or ZZZ:RRR/* or ZZZ:RRR/NNN, delimited with spaces\n",
};
constexpr std::array<std::string_view, 2> kCompressUsage = {
    "Use this parameters: COMPRESS type \n", " type - ZIP, ARC, ARJ, LZH\n"};
constexpr std::array<std::string_view, 2> kFlowTypeUsage = {
    "Use this parameters: FLOW_TYPE type \n", " type - NORMAL, HOLD, IMMEDIATE, CRASH\n"};
constexpr std::array<std::string_view, 2> kInterfaceUsage = {
    "Use this parameters: INTERFACE type \n", " type - FRONTDOOR, INTERMAIL, BINKLEY, NONE\n"};
constexpr std::array<std::string_view, 1> kNetTossUsage = {" type - PCBOARD, FRONTDOOR, BOTH\n"};
constexpr std::array<std::string_view, 2> kNetworkUsage = {
    "Use this parameters: METWORK switch \n", " switch - ON, OFF\n"};
constexpr std::array<std::string_view, 2> kIgnoreEchoUsage = {
    "Use this parameters: IGNORE_ECHO switch \n", " switch - ON, OFF\n"};
constexpr std::array<std::string_view, 2> kBellUsage = {
    "Use this parameters: BELL switch \n", " switch - ON, OFF\n"};
constexpr std::array<std::string_view, 2> kFlagsUsage = {
    "Use this parameters: FLAGS switch \n", " switch - ON, OFF\n"};

// One accepted word of a keyword and the number stored for it. Select compares against the
// capitals of what was typed, so the words here have to be in capitals.
struct Choice {
  std::string_view word;
  int value;
};
constexpr std::array<Choice, 4> kArchivers = {{{"ZIP", kZip}, {"ARC", kArc}, {"ARJ", kArj}, {"LZH", kLzh}}};
constexpr std::array<Choice, 4> kFlowTypes = {
    {{"NORMAL", kFlowNormal}, {"HOLD", kFlowHold}, {"IMMEDIATE", kFlowImmediate}, {"CRASH", kFlowCrash}}};
constexpr std::array<Choice, 4> kInterfaces = {
    {{"FRONTDOOR", kFrontDoor}, {"BINKLEY", kBinkley}, {"INTERMAIL", kInterMail}, {"NONE", kInterfaceNone}}};
constexpr std::array<Choice, 3> kNetTossModes = {
    {{"FRONTDOOR", kTossFrontDoor}, {"PCBOARD", kTossPcboard}, {"BOTH", kTossBoth}}};

// The position in these two arrays is the index into cfg_.packers and cfg_.unpackers, and
// WarnOfMistakes also uses a node's archiver number as that index. Their order therefore has to
// agree with the values of kZip, kArc, kArj and kLzh.
constexpr std::array<std::string_view, 4> kPackerKeywords = {"ZIP", "ARC", "ARJ", "LZH"};
constexpr std::array<std::string_view, 4> kUnpackerKeywords = {"UNZIP", "UNARC", "UNARJ", "UNLZH"};

// The pointer to member lets Apply store any of the directories with a single assignment, so a new
// path keyword needs only a row in the table. Keywords are compared whole, so NET_MAIL and MAIL
// cannot be taken for each other, whatever the order of the rows.
struct PathKeyword {
  std::string_view keyword;
  std::string Configuration::*field;
};
constexpr std::array<PathKeyword, 9> kPathKeywords = {{
    {"NET_MAIL", &Configuration::netMailPath},
    {"LOST_MAIL", &Configuration::lostMailPath},
    {"MAIL", &Configuration::mailPath},
    {"PCBOARD", &Configuration::pcboardPath},
    {"FRONTDOOR", &Configuration::mailerPath},
    {"WORK", &Configuration::workPath},
    {"BAD", &Configuration::badPath},
    {"PACKET", &Configuration::outboundPath},
    {"FILE", &Configuration::inboundPath},
}};

// This one is inserted through a %s, while kLineWarning below is itself a format string that needs
// the line number as its argument.
constexpr const char* kCapacityWarning = "WARNING in MARLOCK.CFG : maximum reached, ";
constexpr const char* kLineWarning = "WARNING in MARLOCK.CFG line %d : ";
// Also bounds the index into declared_, which has one element more than this so that 32767 itself
// is a valid index.
constexpr long kMaxAreaNumber = 32767;   // area numbers are signed 16-bit

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view SkipBlanks(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsBlank(text[n])) ++n;
  return text.substr(n);
}

// The first word of an argument: after its leading blanks, up to the next
// space or tab.
std::string_view FirstWord(std::string_view argument) {
  std::string_view text = SkipBlanks(argument);
  std::size_t n = 0;
  while (n < text.size() && !IsBlank(text[n])) ++n;
  return text.substr(0, n);
}

// text(n): from the first non-blank character, cut after n characters.
std::string Text(std::string_view argument, std::size_t width) {
  return std::string(SkipBlanks(argument).substr(0, width));
}

// Whether a native path is within what the system opens (PATH_MAX with the
// terminating NUL).
bool PathFits(std::string_view native) { return native.size() < kMaxPathLength; }

// The decimal digits that start `text`; reading stops at the first other
// character.
long LeadingDigits(std::string_view text) {
  long value = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A whole word of at most `digits` decimal digits, as the unpacking limits
// take it; -1 when the word is anything else.
long WholeNumber(std::string_view argument, std::size_t digits) {
  const std::string_view word = FirstWord(argument);
  if (word.empty() || word.size() > digits) return -1;
  for (char c : word) {
    if (!IsDigit(c)) return -1;
  }
  return LeadingDigits(word);
}

// Up to five digits at text[pos]; false when there is none there.
bool TakeNumber(std::string_view text, std::size_t& pos, long& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && pos - start < 5 && IsDigit(text[pos])) value = value * 10 + (text[pos++] - '0');
  return pos > start;
}

// Address fields are signed 16-bit; a five-digit value wraps as it did there.
std::int16_t Int16(long value) { return static_cast<std::int16_t>(value); }

// ZZZ:RRR/NNN.PPP, ZZZ:RRR/NNN or RRR/NNN. With `areaList` (NODE) a space
// after the node or point starts the area list; without it (ORIGIN, AKA)
// only the end may follow the node, and a space and anything after a point.
bool ParseAddress(std::string_view text, FidoAddress& address, std::string_view* areaList) {
  std::size_t pos = 0;
  // The first number is a zone or a net, and only the character after it tells which. "2:250/9.1
  // 3,5" gives zone 2, net 250, node 9, point 1 and the area list "3,5"; "250/9" gives net 250 and
  // node 9 and leaves the zone as the caller set it.
  long first = 0, net = 0, node = 0, point = 0;
  if (!TakeNumber(text, pos, first) || pos == text.size()) return false;
  if (text[pos] == ':') {
    ++pos;
    if (!TakeNumber(text, pos, net) || pos == text.size() || text[pos] != '/') return false;
    // The zone and the point are assigned only when the text has them, so the defaults of the
    // address passed in survive. After a failure the address may be half filled, and both callers
    // end the run then.
    address.zone = Int16(first);
  } else if (text[pos] == '/') {
    net = first;
  } else {
    return false;
  }
  ++pos;
  if (!TakeNumber(text, pos, node)) return false;
  address.net = Int16(net);
  address.node = Int16(node);
  const bool hasPoint = pos < text.size() && text[pos] == '.';
  if (hasPoint) {
    ++pos;
    if (!TakeNumber(text, pos, point)) return false;
    address.point = Int16(point);
  }
  // An address with nothing after it is accepted before the area list is looked at, so the
  // caller's list stays as it was: empty for a NODE without areas, which is allowed, and for a
  // ROUTE without patterns, which Route refuses.
  if (pos == text.size()) return true;
  if (text[pos] != ' ') return false;
  if (areaList != nullptr) {
    *areaList = text.substr(pos + 1);
    return true;
  }
  return hasPoint;
}

// Whether an origin text ends in "(zone:net/node)", a point and a domain
// allowed ("(2:250/9.1@fidonet)"), as FTS-0004 readers look for it.
bool EndsInAddress(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.back() != ')') return false;
  const std::size_t open = text.rfind('(');
  if (open == std::string_view::npos) return false;
  // The last character is ")", so the "(" found lies before it and the length cannot go below
  // zero; "()" gives an empty address, which the first TakeNumber refuses.
  std::string_view address = text.substr(open + 1, text.size() - open - 2);
  // Without an "@" find returns npos and substr keeps the whole text, so an address with no domain
  // takes the same path.
  address = address.substr(0, address.find('@'));
  std::size_t pos = 0;
  long value = 0;
  // The test against the end has to come before address[pos++], which reads the separator and
  // steps over it in one go.
  if (!TakeNumber(address, pos, value) || pos == address.size() || address[pos++] != ':') return false;
  if (!TakeNumber(address, pos, value) || pos == address.size() || address[pos++] != '/') return false;
  if (!TakeNumber(address, pos, value)) return false;
  if (pos < address.size() && address[pos] == '.') {
    ++pos;
    if (!TakeNumber(address, pos, value)) return false;
  }
  return pos == address.size();
}

// What the sub-keywords of a table (PASSWORD after NODE, AKA_TAG after AKA,
// AREA_MSGS after AREA, ...) apply to.
enum class Last {
  kNone,      // no line of that kind yet: the sub-keyword is ignored
  kRecord,    // the table's last record
  kIgnored,   // the table is full: its lines are ignored from here on
};

// Holds what has to be remembered from one record to the next: the line count, which table record
// the sub-keywords apply to, the areas declared so far and the lines to name in warnings. Record
// is called for each record in file order, then Finish once; a second Finish would append the two
// special areas again.
class ConfigReader {
 public:
  explicit ConfigReader(Context& ctx) : ctx_(ctx), cfg_(ctx.cfg) {}

  void Record(std::string_view record);
  void Finish();
  // Mistakes the file's syntax lets through; each is a warning and the run
  // goes on.
  void WarnOfMistakes();

 private:
  // Does not return, which is why Switch and Select can end with it and give no value after it.
  [[noreturn]] void Error(std::string_view message, Usage usage = {});
  [[noreturn]] void NodeError() { Error("incorrect NODE parameter", kNodeUsage); }
  [[noreturn]] void AreaError() { Error("incorrect AREA parameter", kAreaUsage); }
  [[noreturn]] void PathError() { Error(Format("path longer than %zu characters", kMaxPathLength - 1)); }

  std::string Path(std::string_view argument);
  std::string Program(std::string_view argument);

  // A handler is a plain function pointer, so the lambdas in the table capture nothing and get the
  // reader passed in. As part of a member's definition they may use the reader's private members.
  struct KeywordRow {
    std::string_view keyword;
    void (*apply)(ConfigReader& reader, std::string_view argument);
  };
  static const KeywordRow kKeywords[];

  void Apply(const std::string& keyword, std::string_view argument);
  void Sysop(std::string_view argument);
  // UNPACK_SIZE, UNPACK_FILES and UNPACK_TIME: 1 to 999999999.
  long UnpackLimit(std::string_view keyword, std::string_view argument);
  void Node(std::string_view argument);
  void Aka(std::string_view argument);
  void Area(std::string_view argument);
  void Route(std::string_view argument);
  void CheckRoutes();
  FidoAddress Address(std::string_view argument, std::string_view* areaList);
  std::vector<std::int16_t> AreaList(std::string_view list);
  void AddToList(std::vector<std::int16_t>& list, long number);

  std::int16_t Number(std::string_view argument);
  int Digit(std::string_view argument, std::string_view message);
  std::int16_t Switch(std::string_view argument, std::string_view message, Usage usage);
  int Select(std::string_view argument, std::span<const Choice> choices, std::string_view message, Usage usage);

  // These pointers are good only until the next record of the same table is added, since push_back
  // may move the vector's elements. The handlers use them at once and do not keep them.
  NodeRecord* LastNode() { return node_ == Last::kRecord ? &cfg_.nodes.back() : nullptr; }
  AkaRecord* LastAka() { return aka_ == Last::kRecord ? &cfg_.akas.back() : nullptr; }
  AreaRecord* LastArea() { return area_ == Last::kRecord ? &cfg_.areas.back() : nullptr; }

  Context& ctx_;
  Configuration& cfg_;
  // Counts the records handed to Record, comment lines included. SplitConfigRecords gives no
  // record for a blank line, so blank lines are not counted.
  int line_ = 0;
  bool originRead_ = false;
  Last node_ = Last::kNone;
  int unusedNodes_ = 0;          // NODE lines past the table's end
  int firstUnusedNode_ = 0;      // the line of the first
  Last aka_ = Last::kNone;
  Last area_ = Last::kNone;
  // Indexed by area number; read by AreaList so that a range takes in existing areas only.
  std::vector<bool> declared_ = std::vector<bool>(kMaxAreaNumber + 1);   // by AREA lines so far
  // Line numbers for the warnings: of the TAG line, of each AKA's AKA_TAG
  // (0 without one) and of each AREA line.
  int tagLine_ = 0;
  // These two run parallel to cfg_.akas and cfg_.areas, one element for each AKA or AREA line
  // stored, so whatever adds a record there while lines are read has to add an element here.
  // Finish adds its two areas without one, after WarnOfMistakes has used the numbers.
  std::vector<int> akaTagLines_;
  std::vector<int> areaLines_;
};

void ConfigReader::Error(std::string_view message, Usage usage) {
  ReportConfigLine(ctx_, line_);
  // The message continues the entry ReportConfigLine started, so this is the
  // error printer without its new log entry.
  if (ctx_.logFile) ctx_.logFile.Write(message);
  WriteErrorLine(ctx_, message);
  // The usage text goes to the console only; the log gets just the line prefix and the message.
  for (std::string_view line : usage) ctx_.console.Write(line);
  throw ProgramExit{1};
}

void ConfigReader::Record(std::string_view record) {
  // Counted before anything can return or fail, so that comments and ignored lines keep the
  // numbering in step and an error names the record it is about.
  ++line_;
  // Comes before the test for a comment, so a comment line that is too long ends the run as well.
  if (record.size() > kMaxConfigRecord) Error(Format("line to long, max is %zu characters!", kMaxConfigRecord));
  if (record.empty() || record[0] == ';') return;
  const std::size_t cut = record.find_first_of(" \t");
  if (cut == std::string_view::npos) return;   // a keyword and nothing else
  // The keyword is matched in any case. The argument starts right after the first blank and may
  // begin with more of them, which the handlers skip for themselves.
  Apply(AsciiUpper(record.substr(0, cut)), record.substr(cut + 1));
}

// The keywords other than the paths and the archivers, each with its
// handler.
const ConfigReader::KeywordRow ConfigReader::kKeywords[] = {
    {"ORIGIN",
     [](ConfigReader& r, std::string_view a) {
       r.cfg_.origin = r.Address(a, nullptr);
       r.originRead_ = true;
     }},
    {"SYSOP", [](ConfigReader& r, std::string_view a) { r.Sysop(a); }},
    {"TAG",
     [](ConfigReader& r, std::string_view a) {
       // A repeated TAG replaces the earlier one, and its line number goes with it so that a
       // warning names the line in force.
       r.cfg_.tagLine = Text(a, 64);
       r.tagLine_ = r.line_;
     }},
    {"DOMAIN", [](ConfigReader& r, std::string_view a) { r.cfg_.domain = Text(a, 20); }},
    {"NODE", [](ConfigReader& r, std::string_view a) { r.Node(a); }},
    {"PASSWORD",
     [](ConfigReader& r, std::string_view a) {
       // Kept in capitals and cut at 20 characters, blanks inside it included, whereas PKT_PWD
       // below keeps the case as typed and refuses a word that is too long.
       if (NodeRecord* node = r.LastNode()) node->password = AsciiUpper(Text(a, 20));
     }},
    // One word: a blank in it could not be told from the field's NUL fill.
    // A longer one would not be the password the node checks.
    {"PKT_PWD",
     [](ConfigReader& r, std::string_view a) {
       if (NodeRecord* node = r.LastNode()) {
         const std::string_view word = FirstWord(a);
         if (word.size() > kPacketPasswordSize)
           r.Error(Format("PKT_PWD longer than %zu characters, the packet header holds no more", kPacketPasswordSize));
         node->packetPassword = std::string(word);
       }
     }},
    {"NODE_LEVEL",
     [](ConfigReader& r, std::string_view a) {
       if (NodeRecord* node = r.LastNode()) node->level = r.Number(a);
     }},
    {"COMPRESS",
     [](ConfigReader& r, std::string_view a) {
       // The argument is looked at only while there is a node to take it. Before the first NODE
       // line, or once the node table is full, even an unknown word passes without an error;
       // FLOW_TYPE and USE_AKA work the same way.
       if (NodeRecord* node = r.LastNode())
         node->archiver = std::uint8_t(r.Select(a, kArchivers, "incorrect COMPRESS parameter", kCompressUsage));
     }},
    {"FLOW_TYPE",
     [](ConfigReader& r, std::string_view a) {
       if (NodeRecord* node = r.LastNode())
         node->flowType = std::uint8_t(r.Select(a, kFlowTypes, "incorrect FLOW_TYPE parameter", kFlowTypeUsage));
     }},
    {"USE_AKA",
     [](ConfigReader& r, std::string_view a) {
       if (NodeRecord* node = r.LastNode()) node->useAka = std::uint8_t(r.Digit(a, "Incorrect USEAKA number!"));
     }},
    {"AKA", [](ConfigReader& r, std::string_view a) { r.Aka(a); }},
    {"AKA_TAG",
     [](ConfigReader& r, std::string_view a) {
       if (AkaRecord* aka = r.LastAka()) {
         aka->tagLine = Text(a, 79);
         // The last element belongs to the last AKA, because Aka adds to both vectors together and
         // LastAka has just shown that there is one.
         r.akaTagLines_.back() = r.line_;
       }
     }},
    {"AKA_DOMAIN",
     [](ConfigReader& r, std::string_view a) {
       if (AkaRecord* aka = r.LastAka()) aka->domain = Text(a, 20);
     }},
    {"AREA", [](ConfigReader& r, std::string_view a) { r.Area(a); }},
    {"ROUTE", [](ConfigReader& r, std::string_view a) { r.Route(a); }},
    {"AREA_MSGS",
     [](ConfigReader& r, std::string_view a) {
       if (AreaRecord* area = r.LastArea()) area->msgsName = Text(a, 12);
     }},
    {"AREA_LEVEL",
     [](ConfigReader& r, std::string_view a) {
       if (AreaRecord* area = r.LastArea()) area->level = r.Number(a);
     }},
    {"INTERFACE",
     [](ConfigReader& r, std::string_view a) {
       r.cfg_.interfaceType =
           std::int16_t(r.Select(a, kInterfaces, "incorrect INTERAFCE parameter", kInterfaceUsage));
     }},
    {"NET_TOSS",
     [](ConfigReader& r, std::string_view a) {
       r.cfg_.netTossMode = std::int16_t(r.Select(a, kNetTossModes, "incorrect NET_TOSS parameter", kNetTossUsage));
     }},
    {"NETWORK",
     [](ConfigReader& r, std::string_view a) {
       r.cfg_.networkMode = r.Switch(a, "incorrect NETWORK parameter", kNetworkUsage);
     }},
    {"IGNORE_ECHO",
     [](ConfigReader& r, std::string_view a) {
       r.cfg_.ignoreEcho = r.Switch(a, "incorrect IGNORE_ECHO parameter", kIgnoreEchoUsage);
     }},
    {"FLAGS",
     [](ConfigReader& r, std::string_view a) {
       r.cfg_.useNetmailFlags = r.Switch(a, "incorrect FLAGS parameter", kFlagsUsage);
     }},
    {"BELL",
     [](ConfigReader& r, std::string_view a) {
       // The field holds the opposite of the switch: BELL ON stores 0 and BELL OFF stores 1.
       r.cfg_.bellOff = std::int16_t(1 - r.Switch(a, "incorrect BELL parameter", kBellUsage));
     }},
    {"DUPE_CHECK", [](ConfigReader& r, std::string_view a) { r.cfg_.dupeCheckCount = r.Number(a); }},
    {"MAX_MSGS", [](ConfigReader& r, std::string_view a) { r.cfg_.maxMsgs = r.Number(a); }},
    {"UNPACK_SIZE",   // megabytes
     [](ConfigReader& r, std::string_view a) {
       // The cast has to come before the shift, since long may have only 32 bits: 5 megabytes give
       // 5 * 1048576 = 5242880 bytes, and the largest value allowed, 999999999, needs about 50
       // bits.
       r.cfg_.unpackBytes = std::uint64_t(r.UnpackLimit("UNPACK_SIZE", a)) << 20;
     }},
    {"UNPACK_FILES",
     [](ConfigReader& r, std::string_view a) {
       r.cfg_.unpackMembers = std::uint32_t(r.UnpackLimit("UNPACK_FILES", a));
     }},
    {"UNPACK_TIME",
     [](ConfigReader& r, std::string_view a) { r.cfg_.unpackSeconds = std::int32_t(r.UnpackLimit("UNPACK_TIME", a)); }},
};

// Looks the keyword up in the paths, then the archivers, then kKeywords, and stops at the first
// match. Only a keyword found in none of them is an error, and that one prints the list of
// commands.
void ConfigReader::Apply(const std::string& keyword, std::string_view argument) {
  for (const PathKeyword& path : kPathKeywords) {
    if (keyword == path.keyword) {
      cfg_.*path.field = Path(argument);
      return;
    }
  }
  for (std::size_t i = 0; i < kPackerKeywords.size(); ++i) {
    if (keyword == kPackerKeywords[i]) {
      cfg_.packers[i] = Program(argument);
      return;
    }
    if (keyword == kUnpackerKeywords[i]) {
      cfg_.unpackers[i] = Program(argument);
      return;
    }
  }

  for (const KeywordRow& row : kKeywords) {
    if (keyword == row.keyword) {
      row.apply(*this, argument);
      return;
    }
  }
  Error("invalid command " + keyword, kCommandUsage);
}

long ConfigReader::UnpackLimit(std::string_view keyword, std::string_view argument) {
  // Nine digits stay below 2147483647, so the value also fits the 32-bit fields the handlers store
  // it in. The test below catches both the -1 of a malformed word and a plain 0.
  const long value = WholeNumber(argument, 9);
  if (value <= 0) Error("incorrect " + std::string(keyword) + " number (1 to 999999999)");
  return value;
}

// A directory as a native path, with the separator appended in every case.
// Paths are text here, so they are taken up to the system's own limit.
std::string ConfigReader::Path(std::string_view argument) {
  const std::string native = platform::NativePath(SkipBlanks(argument));
  if (!PathFits(native)) PathError();
  return native + "/";
}

// An archiver: a program name or a path to one.
std::string ConfigReader::Program(std::string_view argument) {
  const std::string_view program = SkipBlanks(argument);
  // The native form serves only to check the length; the program is stored as it was written,
  // without its leading blanks.
  if (!PathFits(platform::NativePath(program))) PathError();
  return std::string(program);
}

void ConfigReader::Sysop(std::string_view argument) {
  std::string name = Text(argument, 29);
  if (name.empty()) name = "Sysop";
  // The same keyword names two things by its place in the file: before the first NODE line it is
  // this system's sysop, after one it is that node's. Once the node table is full the name is
  // dropped, so that it does not overwrite that of the last node stored.
  if (node_ == Last::kNone) {
    cfg_.sysopName = name;
    // The length is stored beside the name and has to change with it; at 29 characters at most it
    // fits eight bits.
    cfg_.sysopNameLength = std::uint8_t(name.size());
  } else if (NodeRecord* node = LastNode()) {
    node->sysopName = name;
    node->sysopNameLength = std::uint8_t(name.size());
  }
}

FidoAddress ConfigReader::Address(std::string_view argument, std::string_view* areaList) {
  const std::string_view text = SkipBlanks(argument);
  if (text.empty()) Error("NODE without data");
  FidoAddress address;   // zone 2, point 0 unless given
  if (!ParseAddress(text, address, areaList)) NodeError();
  return address;
}

void ConfigReader::Node(std::string_view argument) {
  // Tested before the line is parsed, so a NODE line past the end of the table is not checked for
  // mistakes either. The kIgnored state keeps the PASSWORD, COMPRESS and other lines that follow
  // from changing the last node stored.
  if (cfg_.nodes.size() >= kMaxNodes) {
    node_ = Last::kIgnored;
    if (unusedNodes_++ == 0) firstUnusedNode_ = line_;
    return;
  }
  NodeRecord node;
  std::string_view list;
  node.address = Address(argument, &list);
  try {
    node.areaList = AreaList(list);
    node.areaListCount = std::int16_t(node.areaList.size());
    // One less than the line number, which makes it the index of the NODE line in what
    // SplitConfigRecords returns: the first record of the file has line_ 1 and index 0.
    node.configLine = std::int16_t(line_ - 1);
    cfg_.nodes.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
    FailWithSystemError(ctx_, "Cannot allocate buffer for NODE parameter", ENOMEM);
  }
  node_ = Last::kRecord;
}

void ConfigReader::AddToList(std::vector<std::int16_t>& list, long number) {
  // Numbers past kMaxAreaList are dropped without a message.
  if (list.size() < std::size_t(kMaxAreaList)) list.push_back(std::int16_t(number));
}

// Numbers separated by spaces, commas or tabs; "a-b" after a number a adds
// the numbers above a up to b that earlier AREA lines declared.
std::vector<std::int16_t> ConfigReader::AreaList(std::string_view list) {
  // With areas 5, 6 and 8 declared, "5-8" gives 5, 6 and 8. The 5 is added as a single number,
  // then the range goes through 6 to 8 and leaves out 7. A single number is added whether declared
  // or not, and a number given twice is listed twice.
  std::vector<std::int16_t> areas;
  bool havePrevious = false;
  long previous = 0;
  std::size_t pos = 0;
  while (pos < list.size()) {
    const char c = list[pos];
    if (c == ' ' || c == ',' || c == '\t') {
      ++pos;
      continue;
    }
    // The dash is met as the start of the next item, after the number before it has been stored,
    // so blanks may stand before it. After it the number has to follow at once.
    const bool range = c == '-';
    if (range) {
      if (!havePrevious) AreaError();
      ++pos;
    }
    long number = 0;
    if (!TakeNumber(list, pos, number)) NodeError();
    if (pos < list.size() && list[pos] != ' ' && list[pos] != ',' && list[pos] != '-') AreaError();
    // Has to come before the range loop, which uses the numbers as an index into declared_; five
    // digits could reach 99999.
    if (number > kMaxAreaNumber) AreaError();
    if (range) {
      // Starts one above the previous number, which is in the list already if it was a single one.
      // A range that runs downwards, such as "8-5", adds nothing.
      for (long n = previous + 1; n <= number; ++n) {
        if (declared_[std::size_t(n)]) AddToList(areas, n);
      }
    } else {
      AddToList(areas, number);
    }
    // Set after a range too, so "1-3-5" goes on from 3 and adds the declared areas among 4 and 5.
    previous = number;
    havePrevious = true;
  }
  return areas;
}

void ConfigReader::Aka(std::string_view argument) {
  if (cfg_.akas.size() >= kMaxAkas) {
    aka_ = Last::kIgnored;
    return;
  }
  AkaRecord aka;
  aka.number = std::uint8_t(Digit(argument, "Incorrect AKA number"));
  // FirstWord skips the same leading blanks, so its length is the offset of the text after the
  // number.
  const std::string_view afterNumber = SkipBlanks(argument).substr(FirstWord(argument).size());
  aka.address = Address(afterNumber, nullptr);
  // Takes the domain as it stands now: a DOMAIN line further down does not reach this AKA, while
  // an AKA_DOMAIN line after it replaces the value.
  aka.domain = cfg_.domain;
  cfg_.akas.push_back(std::move(aka));
  akaTagLines_.push_back(0);
  aka_ = Last::kRecord;
}

// AREA number echotag basepath [flag]
void ConfigReader::Area(std::string_view argument) {
  if (cfg_.areas.size() >= kMaxAreas) {
    area_ = Last::kIgnored;
    return;
  }
  std::string_view text = SkipBlanks(argument);
  std::size_t pos = 0;
  long number = 0;
  if (!TakeNumber(text, pos, number) || pos == text.size() || text[pos] != ' ') AreaError();
  // Unlike an address field, an area number above 32767 is refused and not wrapped; it is also the
  // index into declared_ below.
  if (number > kMaxAreaNumber) AreaError();

  text = SkipBlanks(text.substr(pos));
  const std::string_view tag = text.substr(0, text.find(' '));
  text.remove_prefix(tag.size());
  // An empty rest here means the tag ran to the end of the line, so there is no path. When only
  // blanks follow the tag, the test on base below catches it.
  if (tag.empty() || text.empty()) AreaError();

  text = SkipBlanks(text);
  const std::string_view base = text.substr(0, text.find(' '));
  if (base.empty()) AreaError();
  text.remove_prefix(base.size());

  text = SkipBlanks(text);
  const std::string flag = AsciiUpper(text.substr(0, text.find(' ')));

  AreaRecord area;
  area.number = std::int16_t(number);
  // Stored in capitals and cut to 20 characters, so two tags that differ only in case or after the
  // twentieth character become the same one, and WarnOfMistakes reports them.
  area.echoTag = AsciiUpper(tag.substr(0, 20));
  if (!PathFits(platform::NativePath(base))) PathError();
  area.basePath = std::string(base);   // kept as written
  if (flag.empty()) {
    area.kind = kNormal;
  } else if (flag == "DUPE") {
    area.kind = kDupeChecked;
  } else {
    area.kind = kPassthru;   // NOBASE, and any other word
  }
  try {
    cfg_.areas.push_back(std::move(area));
  } catch (const std::bad_alloc&) {
    FailWithSystemError(ctx_, "Cannot allocate buffer for AREA parameter", ENOMEM);
  }
  // Done only for an area that was stored, so ranges in NODE lines leave out the areas past the
  // end of the table. It also means that an AREA line has to stand above the NODE lines whose
  // ranges should include it.
  declared_[std::size_t(number)] = true;
  areaLines_.push_back(line_);
  area_ = Last::kRecord;
}

// ROUTE node pattern...: the node as NODE writes it, then the patterns,
// each one word.
void ConfigReader::Route(std::string_view argument) {
  const std::string_view text = SkipBlanks(argument);
  RouteRecord route;
  std::string_view list;
  // The space after the node is what starts the list, so ParseAddress hands back the patterns here
  // as it hands back the area numbers for NODE.
  if (text.empty() || !ParseAddress(text, route.node, &list)) Error("incorrect ROUTE parameter", kRouteUsage);
  for (std::size_t pos = 0; pos < list.size();) {
    if (IsBlank(list[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < list.size() && !IsBlank(list[end])) ++end;
    const std::string_view word = list.substr(pos, end - pos);
    pos = end;
    RoutePattern pattern;
    if (word != "*") {
      // zone:*, zone:net/* or zone:net/node
      std::size_t at = 0;
      long zone = 0, net = 0, node = 0;
      bool good = TakeNumber(word, at, zone) && at + 1 < word.size() && word[at++] == ':';
      if (good && word.substr(at) == "*") {
        pattern.kind = RoutePattern::kZone;
      } else if (good && TakeNumber(word, at, net) && at + 1 < word.size() && word[at++] == '/') {
        if (word.substr(at) == "*") {
          pattern.kind = RoutePattern::kNet;
        } else {
          // The number has to reach the end of the word: "2:250/9.1" fails on the ".", so a
          // pattern cannot name a point.
          good = TakeNumber(word, at, node) && at == word.size();
          pattern.kind = RoutePattern::kNode;
        }
      } else {
        good = false;
      }
      if (!good) Error("incorrect ROUTE parameter", kRouteUsage);
      pattern.zone = Int16(zone);
      pattern.net = Int16(net);
      pattern.node = Int16(node);
    }
    route.patterns.push_back(pattern);
  }
  if (route.patterns.empty()) Error("incorrect ROUTE parameter", kRouteUsage);
  route.line = line_;
  cfg_.routes.push_back(std::move(route));
}

// Once every address is known: a route to this system itself would send
// the mail round in a circle; one to a node without a NODE line goes out
// without a packet password, and binkd must know the node.
void ConfigReader::CheckRoutes() {
  // Runs from Finish and not from Route, since the ORIGIN, AKA and NODE lines it compares with may
  // stand below the ROUTE line.
  for (const RouteRecord& route : cfg_.routes) {
    bool ours = route.node == cfg_.origin;
    for (const AkaRecord& aka : cfg_.akas) ours = ours || route.node == aka.address;
    if (ours) {
      // Error names the line in line_, which by now is that of the last record, so it is set back
      // to the ROUTE line first.
      line_ = route.line;
      Error("incorrect ROUTE parameter, the node is this system", kRouteUsage);
    }
    bool configured = false;
    for (const NodeRecord& node : cfg_.nodes) configured = configured || node.address == route.node;
    if (!configured) {
      std::string node = Format("%d:%d/%d", route.node.zone, route.node.net, route.node.node);
      if (route.node.point != 0) node += Format(".%d", route.node.point);
      ReportError(ctx_, Format(kLineWarning, route.line) + "ROUTE node " + node + " has no NODE line");
    }
  }
}

// number: at most four characters, read up to the first non-digit.
std::int16_t ConfigReader::Number(std::string_view argument) {
  const std::string_view word = FirstWord(argument);
  // The limit is on characters, not on the value: "00012" is refused, while "12x" gives 12. At
  // most 9999 always fits the 16-bit result.
  if (word.size() >= 5) Error("Incorrect DUPE_CHECK number (max. 9999)!");
  return std::int16_t(LeadingDigits(word));
}

// digit: exactly one character.
int ConfigReader::Digit(std::string_view argument, std::string_view message) {
  const std::string_view word = FirstWord(argument);
  if (word.size() >= 2) Error(message);
  // A single character that is not a digit gives 0, and so does an argument of blanks only.
  return int(LeadingDigits(word));
}

std::int16_t ConfigReader::Switch(std::string_view argument, std::string_view message, Usage usage) {
  const std::string word = AsciiUpper(FirstWord(argument));
  if (word == "ON") return 1;
  if (word == "OFF") return 0;
  Error(message, usage);
}

int ConfigReader::Select(std::string_view argument, std::span<const Choice> choices, std::string_view message,
                         Usage usage) {
  const std::string word = AsciiUpper(FirstWord(argument));
  for (const Choice& choice : choices) {
    if (word == choice.word) return choice.value;
  }
  Error(message, usage);
}

void ConfigReader::Finish() {
  if (!originRead_) Error("ORIGIN must be defined");
  // The steps from here on have a fixed order. The capacity tests, WarnOfMistakes and the counts
  // all need cfg_.areas to hold the AREA lines only, so the two special areas are appended last.
  CheckRoutes();

  if (cfg_.nodes.size() == kMaxNodes) ReportError(ctx_, Format("%s%d nodes", kCapacityWarning, kMaxNodes));
  // Mail to and from the nodes left out goes nowhere: every run says so.
  if (unusedNodes_ > 0) {
    ReportError(ctx_, Format("WARNING in MARLOCK.CFG : %d NODE lines not used, from line %d on: the table holds %d nodes",
                             unusedNodes_, firstUnusedNode_, kMaxNodes));
  }
  if (cfg_.akas.size() == kMaxAkas) ReportError(ctx_, Format("%s%d AKAs", kCapacityWarning, kMaxAkas));
  if (cfg_.areas.size() == kMaxAreas) ReportError(ctx_, Format("%s%d areas", kCapacityWarning, kMaxAreas));

  WarnOfMistakes();

  // Taken before the two areas below are added: areas[areaCount] is then the netmail area and
  // areas[areaCount + 1] the one for lost mail, and a loop up to areaCount sees only the
  // configured ones.
  cfg_.areaCount = std::uint16_t(cfg_.areas.size());
  cfg_.akaCount = std::uint16_t(cfg_.akas.size());
  cfg_.nodeCount = std::uint16_t(cfg_.nodes.size());

  AreaRecord netmail;
  netmail.echoTag = "NET_MAIL";
  netmail.basePath = cfg_.netMailPath;
  netmail.msgsName = "MATRIX";
  AreaRecord lost;
  lost.echoTag = "LOST_MAIL";
  lost.basePath = cfg_.lostMailPath;
  lost.msgsName = "LOST";
  cfg_.areas.push_back(std::move(netmail));
  cfg_.areas.push_back(std::move(lost));
}

void ConfigReader::WarnOfMistakes() {
  // A second area with the same number or tag is never reached by LIST,
  // SET or the toss: the first one shadows it.
  for (std::size_t i = 0; i < cfg_.areas.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (cfg_.areas[j].number == cfg_.areas[i].number) {
        ReportError(ctx_, Format(kLineWarning, areaLines_[i]) +
                              Format("area number %d already in line %d", cfg_.areas[i].number, areaLines_[j]));
        break;
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (cfg_.areas[j].echoTag == cfg_.areas[i].echoTag) {
        ReportError(ctx_, Format(kLineWarning, areaLines_[i]) +
                              Format("echo tag %s already in line %d", cfg_.areas[i].echoTag.c_str(), areaLines_[j]));
        break;
      }
    }
  }

  // Readers find the sender of echomail in the origin line's address.
  if (tagLine_ != 0 && !EndsInAddress(cfg_.tagLine))
    ReportError(ctx_, Format(kLineWarning, tagLine_) + "TAG does not end in (zone:net/node)");
  for (std::size_t i = 0; i < cfg_.akas.size(); ++i) {
    // 0 means that the AKA has no AKA_TAG line, in which case there is no text to check.
    if (akaTagLines_[i] != 0 && !EndsInAddress(cfg_.akas[i].tagLine))
      ReportError(ctx_, Format(kLineWarning, akaTagLines_[i]) + "AKA_TAG does not end in (zone:net/node)");
  }

  // The archivers the nodes' bundles are packed and unpacked with.
  std::array<bool, 4> used{};
  // A number outside the table counts as ZIP, which also keeps the index within the four elements.
  // Archivers that no node uses are not looked for, so their programs may be absent without a
  // warning.
  for (const NodeRecord& node : cfg_.nodes) used[node.archiver < 4 ? std::size_t(node.archiver) : std::size_t(kZip)] = true;
  for (std::size_t k = 0; k < used.size(); ++k) {
    if (!used[k]) continue;
    const std::pair<std::string_view, const std::string&> programs[] = {{kPackerKeywords[k], cfg_.packers[k]},
                                                                       {kUnpackerKeywords[k], cfg_.unpackers[k]}};
    for (const auto& [keyword, program] : programs) {
      if (LocateProgram(program).empty())
        ReportError(ctx_, Format("WARNING in MARLOCK.CFG : %s program %s cannot be found",
                                 std::string(keyword).c_str(), program.c_str()));
    }
  }
}

}  // namespace

// Gives the text of each record and its offset in `bytes`. The texts are views into the caller's
// buffer, which has to outlive them.
std::vector<ConfigRecord> SplitConfigRecords(std::string_view bytes) {
  // Ctrl-Z ends a DOS text file, so it and whatever follows are ignored; without one find returns
  // npos and everything is kept.
  bytes = bytes.substr(0, bytes.find('\x1a'));
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<ConfigRecord> records;
  std::size_t pos = 0;
  while (true) {
    while (pos < bytes.size() && isSpace(bytes[pos])) ++pos;
    if (pos == bytes.size()) break;
    std::size_t end = bytes.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
    if (end == std::string_view::npos) {
      end = bytes.size();
    } else if (end > pos && bytes[end - 1] == '\r') {
      --end;
    }
    records.push_back({bytes.substr(pos, end - pos), pos});
    pos = next;
  }
  return records;
}

void ReportConfigLine(Context& ctx, int line) {
  // Ends without a newline, since the caller's message goes on the same line in the log and on the
  // console.
  const std::string prefix = Format("ERROR in %s line %d : ", kConfigFileName, line);
  NewLogEntry(ctx);
  LogWrite(ctx, prefix);
  ctx.console.WriteError(prefix);
}

// Returns the number of nodes stored. An error ends it by an exception from ConfigReader, which
// leaves ctx.cfg partly filled.
int ReadConfiguration(Context& ctx) {
  Configuration& cfg = ctx.cfg;
  // Only the paths and the tables are reset; a setting such as the tag line or the unpacking
  // limits keeps its value unless a line sets it. The tables have to be emptied because the reader
  // appends to them, and Finish adds two areas on each reading.
  for (std::string* path : {&cfg.netMailPath, &cfg.lostMailPath, &cfg.badPath, &cfg.mailerPath, &cfg.pcboardPath,
                            &cfg.inboundPath, &cfg.workPath, &cfg.outboundPath, &cfg.mailPath}) {
    path->clear();
  }
  cfg.akas.clear();
  cfg.nodes.clear();
  cfg.areas.clear();
  cfg.routes.clear();

  std::string bytes;
  {
    platform::File file = OpenFile(ctx, kConfigFileName, "rt");
    char chunk[8192];
    std::size_t n;
    while ((n = ReadOrFail(ctx, file, chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
  }

  ConfigReader reader(ctx);
  // The records point into `bytes`, which lives to the end of the function; whatever the
  // configuration keeps of them is copied into its own strings.
  for (const ConfigRecord& record : SplitConfigRecords(bytes)) reader.Record(record.text);
  reader.Finish();
  return cfg.nodeCount;
}

}  // namespace gateway
