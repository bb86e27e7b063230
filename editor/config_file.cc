// MARLOCK.CFG into the tables, the tables into MARLOCK.NEW.
//
// The reader is deliberately forgiving: unknown keywords, unrecognised words
// and malformed AREA lines are passed over, since the sysop fixes what is
// shown on the screens. Only an over-long line and a NODE line whose list
// cannot be read stop the editor. The writer builds MARLOCK.NEW anew in a
// fixed order and layout; nothing it does not know reaches the file. ROUTE
// lines it keeps as they stand (or as the Routes screen left them) and
// writes after the nodes.
#include "editor/config_file.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "editor/bases.h"
#include "platform/files.h"
#include "tui/message_box.h"

namespace editor {
namespace {

// Plain range comparisons keep this independent of the locale, and a byte above 0x7F, negative
// where char is signed, is simply no digit; the library's isdigit would need a cast first.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only the ASCII letters change. Accented letters of a DOS code page pass through as they are, so
// two spellings that differ in such a letter do not match.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string UpperText(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = Upper(c);
  return upper;
}

// The result is at most text.size() when i starts within the text, so callers can pass it to
// substr even if only blanks were left; they then get an empty view.
std::size_t SkipBlanksAndTabs(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// From i, the characters up to the next blank (or the end).
std::string_view WordAt(std::string_view text, std::size_t i) {
  // Only a blank ends the word, not a tab. An i equal to the size gives an empty word, but a
  // larger one would make substr throw.
  std::size_t end = text.find(' ', i);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(i, end - i);
}

// "word": leading blanks and tabs skipped, upper-cased, ended by a blank.
std::string KeywordValue(std::string_view value) {
  // "  on  x" gives "ON". A value of nothing but blanks gives an empty string, which matches no
  // word, so the caller's fallback applies.
  return UpperText(WordAt(value, SkipBlanksAndTabs(value, 0)));
}

std::string RightAlignedNumber(std::string_view value, std::size_t width) {
  return RightAligned(NumberOf(TakeValue(value, width)), width);
}

// Works on the characters, not on a number, so leading zeros survive: "007" at width 5 becomes "
// 007". Text already as wide as the field or wider is returned uncut.
std::string RightAlignedText(std::string_view digits, std::size_t width) {
  std::string text(digits);
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// Always throws, so the code after a call may rely on the condition just checked, as NodeLine does
// when it dereferences the start of a range.
[[noreturn]] void BadNodeLine(const EditorNode& node) {
  throw tui::FatalError("Invalid conf. declaration for node " + std::string(node.addressText.View()) +
                        "\n");
}

// The tables being filled, with the "current" slot of each kind.
// UNPACK_SIZE, UNPACK_FILES and UNPACK_TIME are kept as written, for
// marlock to judge.
void KeepAsWritten(std::string& kept, std::string_view value) {
  kept = TakeValue(value, 20);
  // For a value of only blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the
  // whole string is erased. The writer leaves out such an empty setting.
  kept.erase(kept.find_last_not_of(' ') + 1);
}

// The order of the lines carries meaning here. An AKA, AREA or NODE line takes the next slot of
// its table, and the detail lines after it fill that same slot until the next line of its kind.
// One reader must therefore see the whole text, from the first line to the last.
class ConfigReader {
 public:
  explicit ConfigReader(Editor& editor) : editor_(editor) {}

  void Line(std::string_view line);

 private:
  EditorSettings& settings() { return editor_.settings; }
  // Null before the first AKA line and after the table has overflowed. Without the overflow test,
  // the details of an AKA that got no slot would overwrite those of the last one stored. The area
  // and node versions below work the same way.
  EditorAka* CurrentAka() {
    return (akaFull_ || akaNext_ == 0) ? nullptr : &editor_.akas[akaNext_ - 1];
  }
  EditorArea* CurrentArea() {
    return (areaFull_ || areaNext_ == 0) ? nullptr : &editor_.areas[areaNext_ - 1];
  }
  EditorNode* CurrentNode() {
    return (nodeFull_ || nodeNext_ == 0) ? nullptr : &editor_.nodes[nodeNext_ - 1];
  }

  void AkaLine(std::string_view value);
  void AreaLine(std::string_view value);
  void NodeLine(std::string_view value);

  // A plain function pointer is enough because the lambdas in the table capture nothing; they get
  // the reader as an argument instead. As part of a static member's initialiser they may still use
  // its private members.
  struct KeywordRow {
    std::string_view keyword;
    void (*apply)(ConfigReader& reader, std::string_view value);
  };
  static const KeywordRow kKeywords[];

  Editor& editor_;
  // Each counter is the index of the next free slot, so it is also the number of slots taken, and
  // the current slot lies one below it.
  int akaNext_ = 0;
  int areaNext_ = 0;
  int nodeNext_ = 0;
  // Set by the first line of a kind that found its table full: from then on
  // the lines that belong to that kind are passed over too.
  bool akaFull_ = false;
  bool areaFull_ = false;
  bool nodeFull_ = false;
};

// The keywords other than the paths and the archivers, each with its
// handler; others are passed over.
const ConfigReader::KeywordRow ConfigReader::kKeywords[] = {
    {"DOMAIN", [](ConfigReader& r, std::string_view v) { r.settings().domain.Set(TakeValue(v, 20)); }},
    {"ORIGIN", [](ConfigReader& r, std::string_view v) { r.settings().originText.Set(TakeValue(v, 16)); }},
    {"SYSOP",
     [](ConfigReader& r, std::string_view v) {
       EditorSettings& s = r.settings();
       // This test has to come first. CurrentNode also returns null when the node table is full,
       // and the name of a node that got no slot would then replace the site's sysop name.
       if (r.nodeFull_) return;
       // The same keyword serves twice: before the first NODE line it names the site's sysop,
       // after it the sysop of the current node.
       if (EditorNode* node = r.CurrentNode()) {
         node->sysopName.Set(TakeValue(v, 29));
       } else {
         s.sysopName.Set(TakeValue(v, 35));
       }
     }},
    {"TAG", [](ConfigReader& r, std::string_view v) { r.settings().tagLine.Set(TakeValue(v, 64)); }},
    {"INTERFACE",
     [](ConfigReader& r, std::string_view v) {
       EditorSettings& s = r.settings();
       const std::string word = KeywordValue(v);
       // An empty or unknown word selects FrontDoor, so a misspelt value does not stop the reading
       // but shows up as that choice.
       s.interfaceChoice = word == "INTERMAIL" ? kInterfaceInterMail
                           : word == "BINKLEY" ? kInterfaceBinkley
                           : word == "NONE"    ? kInterfaceNone
                                               : kInterfaceFrontDoor;
     }},
    {"NET_TOSS",
     [](ConfigReader& r, std::string_view v) {
       EditorSettings& s = r.settings();
       const std::string word = KeywordValue(v);
       s.netTossChoice = word == "PCBOARD" ? kNetTossPcboard
                         : word == "BOTH"  ? kNetTossBoth
                                           : kNetTossFrontDoor;
     }},
    {"NETWORK",
     [](ConfigReader& r, std::string_view v) {
       // Only the word ON, in either case, switches this on; "Yes" or "1" count as off. The other
       // switches follow the same rule.
       r.settings().networkMode = KeywordValue(v) == "ON" ? 1 : 0;
     }},
    {"IGNORE_ECHO",
     [](ConfigReader& r, std::string_view v) {
       r.settings().ignoreEcho = KeywordValue(v) == "ON" ? 1 : 0;
     }},
    {"BELL", [](ConfigReader& r, std::string_view v) { r.settings().bell = KeywordValue(v) == "ON" ? 1 : 0; }},
    {"FLAGS",
     [](ConfigReader& r, std::string_view v) {
       r.settings().useNetmailFlags = KeywordValue(v) == "ON" ? 1 : 0;
     }},
    {"MAX_MSGS", [](ConfigReader& r, std::string_view v) { r.settings().maxMsgsText.Set(RightAlignedNumber(v, 4)); }},
    {"DUPE_CHECK",
     [](ConfigReader& r, std::string_view v) {
       r.settings().dupeCheckText.Set(RightAlignedNumber(v, 4));
     }},
    {"UNPACK_SIZE", [](ConfigReader& r, std::string_view v) { KeepAsWritten(r.settings().unpackSize, v); }},
    {"UNPACK_FILES", [](ConfigReader& r, std::string_view v) { KeepAsWritten(r.settings().unpackFiles, v); }},
    {"UNPACK_TIME", [](ConfigReader& r, std::string_view v) { KeepAsWritten(r.settings().unpackTime, v); }},
    {"AKA", [](ConfigReader& r, std::string_view v) { r.AkaLine(v); }},
    {"AKA_TAG",
     [](ConfigReader& r, std::string_view v) {
       // A detail line without a current slot is dropped without a message, for example an AKA_TAG
       // that stands before every AKA line.
       if (EditorAka* aka = r.CurrentAka()) aka->tagLine.Set(TakeValue(v, 64));
     }},
    {"AKA_DOMAIN",
     [](ConfigReader& r, std::string_view v) {
       if (EditorAka* aka = r.CurrentAka()) aka->domain.Set(TakeValue(v, 20));
     }},
    {"AREA", [](ConfigReader& r, std::string_view v) { r.AreaLine(v); }},
    {"AREA_MSGS",
     [](ConfigReader& r, std::string_view v) {
       if (EditorArea* area = r.CurrentArea()) area->msgsName.Set(TakeValue(v, 12));
     }},
    {"AREA_LEVEL",
     [](ConfigReader& r, std::string_view v) {
       if (EditorArea* area = r.CurrentArea()) area->levelText.Set(RightAlignedNumber(v, 5));
     }},
    {"NODE", [](ConfigReader& r, std::string_view v) { r.NodeLine(v); }},
    {"PASSWORD",
     [](ConfigReader& r, std::string_view v) {
       if (EditorNode* node = r.CurrentNode()) node->password.Set(TakeValue(v, 20));
     }},
    {"PKT_PWD",
     [](ConfigReader& r, std::string_view v) {
       if (EditorNode* node = r.CurrentNode()) node->packetPassword.Set(TakeValue(v, 8));
     }},
    {"NODE_LEVEL",
     [](ConfigReader& r, std::string_view v) {
       if (EditorNode* node = r.CurrentNode()) node->levelText.Set(RightAlignedNumber(v, 5));
     }},
    {"COMPRESS",
     [](ConfigReader& r, std::string_view v) {
       if (EditorNode* node = r.CurrentNode()) {
         const std::string word = KeywordValue(v);
         // An unknown archiver becomes 0, for which the writer puts out no COMPRESS line, so the
         // word disappears from the new file.
         node->archiverChoice = word == "ZIP"   ? kArchiverZip
                                : word == "ARC" ? kArchiverArc
                                : word == "ARJ" ? kArchiverArj
                                : word == "LZH" ? kArchiverLzh
                                                : 0;
       }
     }},
    {"FLOW_TYPE",
     [](ConfigReader& r, std::string_view v) {
       if (EditorNode* node = r.CurrentNode()) {
         const std::string word = KeywordValue(v);
         node->flowChoice = word == "NORMAL"      ? kFlowNormal
                            : word == "HOLD"      ? kFlowHold
                            : word == "CRASH"     ? kFlowCrash
                            : word == "IMMEDIATE" ? kFlowImmediate
                                                  : 0;
       }
     }},
    {"USE_AKA",
     [](ConfigReader& r, std::string_view v) {
       if (EditorNode* node = r.CurrentNode()) node->useAkaText.Set(RightAlignedNumber(v, 2));
     }},
    {"ROUTE",
     [](ConfigReader& r, std::string_view v) {
       // Only the outer blanks and tabs go; case and inner spacing stay. Routes form one list of
       // their own, not tied to the current node, so a full node table does not affect them.
       std::string route(v.substr(SkipBlanksAndTabs(v, 0)));
       while (!route.empty() && (route.back() == ' ' || route.back() == '\t')) route.pop_back();
       if (!route.empty()) r.editor_.routes.push_back(std::move(route));
     }},
};

// Tries the path keywords, then the archivers, then the general table, and stops at the first
// match. Keywords are compared in upper case, so their case in the file does not matter.
void ConfigReader::Line(std::string_view line) {
  if (line.empty() || line[0] == ';') return;
  const std::size_t separator = line.find_first_of(" \t");
  // A keyword with nothing behind it, not even a blank, is passed over and leaves its field
  // unchanged.
  if (separator == std::string_view::npos) return;
  const std::string keyword = UpperText(line.substr(0, separator));
  // Just one separator character is removed. Further blanks or tabs used for alignment remain in
  // front of the value, and the handlers have to cope with them.
  const std::string_view v = line.substr(separator + 1);
  EditorSettings& s = settings();

  // The pointer to member lets one loop fill all the path fields, which works because they share
  // the type TextField<kPathWidth>.
  struct PathKeyword {
    std::string_view keyword;
    TextField<kPathWidth> EditorSettings::*field;
  };
  static const PathKeyword kPaths[] = {
      {"MAIL", &EditorSettings::mailPath},         {"PACKET", &EditorSettings::outboundPath},
      {"WORK", &EditorSettings::workPath},         {"FILE", &EditorSettings::inboundPath},
      {"LOST_MAIL", &EditorSettings::lostMailPath}, {"NET_MAIL", &EditorSettings::netMailPath},
      {"BAD", &EditorSettings::badPath},           {"PCBOARD", &EditorSettings::pcboardPath},
      {"FRONTDOOR", &EditorSettings::mailerPath},
  };
  for (const PathKeyword& p : kPaths) {
    if (keyword == p.keyword) {
      (s.*p.field).Set(TakeValue(v, kPathWidth));
      return;
    }
  }
  // The position in this list is the index into both packers and unpackers. The two keyword tables
  // in ConfigWriter::Archivers must keep the same order, or a command would be written back under
  // another archiver's name.
  static const std::string_view kPackers[] = {"ZIP", "ARC", "ARJ", "LZH"};
  for (int i = 0; i < 4; ++i) {
    if (keyword == kPackers[i]) {
      s.packers[i].Set(TakeValue(v, kPathWidth));
      return;
    }
    if (keyword == "UN" + std::string(kPackers[i])) {
      s.unpackers[i].Set(TakeValue(v, kPathWidth));
      return;
    }
  }

  for (const KeywordRow& row : kKeywords) {
    if (keyword == row.keyword) {
      row.apply(*this, v);
      return;
    }
  }
}

// AKA number address. Only a one-character number puts the slot in use; a
// longer one still takes the slot, which then is not written back.
void ConfigReader::AkaLine(std::string_view value) {
  if (akaFull_ || akaNext_ >= kAkaSlots) {
    akaFull_ = true;
    return;
  }
  // The slot is taken before the number is looked at, so AKA_TAG and AKA_DOMAIN lines that follow
  // an unusable number go to this slot and not to the AKA before it.
  EditorAka& aka = editor_.akas[akaNext_++];
  std::size_t i = SkipBlanksAndTabs(value, 0);
  // Looking at two characters is enough to tell the cases apart: 0 means no number, 1 a
  // one-character number, 2 a longer one. For "3 2:200/1" the count is 1, the number becomes " 3",
  // and the address is taken from what follows the 3.
  std::size_t looked_at = 0;
  while (looked_at < 2 && i + looked_at < value.size() && value[i + looked_at] != ' ') ++looked_at;
  if (looked_at == 1) {
    aka.numberText.Set(std::string(" ") + value[i]);
  } else {
    aka.numberText.Clear();
  }
  aka.addressText.Set(TakeValue(value.substr(i + looked_at), 16));
}

// AREA number tag path [DUPE|NOBASE]. The line takes its slot even when it
// fills nothing; CompactAreas removes such slots at the end of reading.
void ConfigReader::AreaLine(std::string_view value) {
  if (areaFull_ || areaNext_ >= kAreaSlots) {
    areaFull_ = true;
    return;
  }
  EditorArea& area = editor_.areas[areaNext_++];
  std::size_t i = SkipBlanksAndTabs(value, 0);
  std::size_t digits = 0;
  while (digits < 5 && i + digits < value.size() && IsDigit(value[i + digits])) ++digits;
  // At most five digits are counted, so a sixth one is found here in place of the blank and the
  // line is given up. The same happens when the number ends the line or is followed by a tab. The
  // slot then stays as it was.
  if (digits == 0 || i + digits >= value.size() || value[i + digits] != ' ') return;
  const std::string_view number_text = value.substr(i, digits);
  unsigned long number = 0;
  for (char c : number_text) number = number * 10 + static_cast<unsigned long>(c - '0');
  area.number = static_cast<std::uint16_t>(number);
  area.numberText.Set(RightAlignedText(number_text, 5));
  i += digits;

  i = SkipBlanksAndTabs(value, i);
  const std::string_view tag = WordAt(value, i);
  area.echoTag.Set(tag.substr(0, 20));
  // Moves past the whole tag, not just the 20 characters kept, or the rest of a long tag would be
  // read as the path.
  i += tag.size();

  i = SkipBlanksAndTabs(value, i);
  const std::string_view path = WordAt(value, i);
  // Without a path the number and tag stay in the slot, but neither the type nor the mark is set.
  if (path.empty()) return;
  area.basePath.Set(path);
  i += path.size();

  while (i < value.size() && value[i] == ' ') ++i;
  // Six characters are the length of NOBASE, so anything that merely starts with it counts as
  // NOBASE too. "DUPES" is still six or fewer and therefore does not match DUPE.
  const std::string type = UpperText(WordAt(value, i).substr(0, 6));
  if (type.empty()) {
    area.areaType = kAreaTypeNormal;
  } else if (type == "DUPE") {
    area.areaType = kAreaTypeDupe;
  } else if (type == "NOBASE") {
    area.areaType = kAreaTypeNoBase;
  } else {
    // The unknown word itself is not kept. The writer adds a type word only for DUPE and NOBASE,
    // so this area is written without one.
    area.areaType = kAreaTypeUnknown;
  }
  // Reached only by a line that had a number, a tag and a path.
  area.mark = 1;
}

// NODE address list. The list holds numbers and ranges ("-b" after a
// number) separated by blanks and commas.
void ConfigReader::NodeLine(std::string_view value) {
  if (nodeFull_ || nodeNext_ >= kNodeSlots) {
    nodeFull_ = true;
    return;
  }
  EditorNode& node = editor_.nodes[nodeNext_++];
  std::size_t i = SkipBlanksAndTabs(value, 0);
  const std::string_view address = WordAt(value, i);
  if (address.size() > 15) BadNodeLine(node);
  node.addressText.Set(address);
  i += address.size();

  std::vector<std::int16_t>& list = node.areaList;
  list.clear();
  // Reaching the capacity is not an error: both loops below just stop, and the rest of the line is
  // neither stored nor checked.
  auto full = [&list]() { return list.size() >= static_cast<std::size_t>(kNodeAreaListCapacity); };
  // Takes up to five digits and moves i past them, so the result is at most 99999. A sixth digit
  // stays at i, where the callers' checks refuse it. With no digit at i the result is 0.
  auto read_number = [&value, &i]() {
    long n = 0;
    for (int d = 0; d < 5 && i < value.size() && IsDigit(value[i]); ++d, ++i) n = n * 10 + (value[i] - '0');
    return n;
  };
  // The last number read, from which a following "-" continues. It survives blanks and commas, so
  // "3 -6" means the same as "3-6". A list that begins with "-" has no such number and is refused.
  std::optional<long> previous;
  while (!full()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == ',' || value[i] == '\t')) ++i;
    if (i >= value.size()) break;
    if (IsDigit(value[i])) {
      const long n = read_number();
      if (i < value.size() && value[i] != ' ' && value[i] != ',' && value[i] != '-') BadNodeLine(node);
      // The list holds signed 16-bit entries, so a number above 32767 is stored as a negative one:
      // 40000 becomes -25536. EncodeAreaList turns it back when writing.
      list.push_back(static_cast<std::int16_t>(n));
      previous = n;
    } else if (value[i] == '-') {
      if (!previous) BadNodeLine(node);
      ++i;
      const long end = read_number();
      if (i < value.size() && value[i] != ' ' && value[i] != ',') BadNodeLine(node);
      // The start of the range is already in the list, so counting begins one above it: "10-13"
      // has stored 10 and now adds 11, 12 and 13. A range that runs backwards, such as "10-5", or
      // one with no end adds nothing.
      for (long n = *previous + 1; n <= end && !full(); ++n) list.push_back(static_cast<std::int16_t>(n));
      previous = end;
    } else {
      BadNodeLine(node);
    }
  }
  // EncodeAreaList finds runs only among neighbours, so "7 3-5" has to become 3, 4, 5, 7 to be
  // written as "3-5,7". The order is that of the signed entries, which puts numbers above 32767
  // first. Duplicates stay.
  std::sort(list.begin(), list.end());
  // Set last, after the whole list was accepted; the writer passes over nodes without it.
  node.declared = 1;
}

// Includes the line end characters, so the skipping between lines swallows blank lines as well as
// the indentation of the next line.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// ---- Writing -----------------------------------------------------------------

const std::string kCrLf = "\r\n";

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::string LowerText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = Lower(c);
  return lower;
}

// Length without trailing blanks; a blank field counts as 1.
std::size_t UsedLength(std::string_view text) {
  const std::size_t last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? 1 : last + 1;
}

// Joins runs of consecutive numbers into ranges: 3, 4, 5, 7 gives "3-5,7", and a run of two gives
// "8-9". It expects ascending order. A repeated number ends a run, so 3, 3, 4 gives "3,3-4". An
// empty list gives an empty string.
std::string EncodeAreaList(const std::vector<std::int16_t>& list) {
  std::string out;
  std::size_t i = 0;
  while (i < list.size()) {
    // Numbers above 32767 are kept as their unsigned 16-bit value, which is
    // what the AREA line declared.
    auto value = [&list](std::size_t k) { return static_cast<long>(static_cast<std::uint16_t>(list[k])); };
    // j moves to the last entry of the run that starts at i; if it stays at i, the number stands
    // alone.
    std::size_t j = i;
    while (j + 1 < list.size() && value(j + 1) == value(j) + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(value(i));
    if (j > i) out += '-' + std::to_string(value(j));
    i = j + 1;
  }
  return out;
}

// Collects the whole text in out_. Writing is not read-only: translated paths and cut or
// lower-cased names go back into the editor's tables, with or without a screen. An object serves
// for one Write, which moves the text out.
class ConfigWriter {
 public:
  ConfigWriter(Editor& editor, tui::Ui* ui) : editor_(editor), ui_(ui) {}
  std::string Write();

 private:
  // The line end goes before the item, not after it, so each piece closes the line left open by
  // the one before. The padding between keyword and value is part of the keyword argument.
  void Item(std::string_view keyword, std::string_view value) {
    out_ += kCrLf;
    out_ += keyword;
    out_ += value;
  }
  // 73 is the width of the box in Header: 71 columns of text plus its two side borders.
  void Separator() { out_ += kCrLf + ";" + Repeat('\xC4', 73); }
  void Spacer() { out_ += kCrLf + ";"; }
  void Title(std::string_view title) {
    out_ += kCrLf;
    out_ += title;
    Separator();
  }
  // Paths are written as marlock will open them: a drive MARLOCK_DRIVES
  // maps becomes its Linux directory.
  void Directory(std::string_view keyword, TextField<kPathWidth>& path, bool always = true) {
    // An optional blank path gets no line at all, while a required one is written with an empty
    // value.
    if (!always && path.Blank()) return;
    const std::string value = LinuxPath(path.Trimmed());
    // The translated path goes back into the table, so the editor holds what the file says.
    path.Set(value);
    Item(keyword, value);
    if (ui_ != nullptr) CheckDirectory(editor_, *ui_, value);
  }
  void Status(int column, std::string_view text);

  void Header();
  void General();
  void Directories();
  void Archivers();
  void SiteInfo();
  void Akas();
  void Areas();
  void Nodes();
  void Routes();

  Editor& editor_;
  tui::Ui* ui_;   // null: no checks and no status line
  std::string out_;
};

void ConfigWriter::Status(int column, std::string_view text) {
  if (ui_ == nullptr) return;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Columns count from 1. Only the cells under the text change, so a shorter text leaves the end
    // of an earlier one standing.
    ui_->screen.PutCell(25, column + static_cast<int>(k),
                        {static_cast<std::uint8_t>(text[k]), 0x1F});
  }
}

void ConfigWriter::Header() {
  // Takes its text by value because PadField changes it. The 71 columns must match the horizontal
  // borders drawn above and below.
  auto boxed = [this](std::string text) {
    PadField(text, 71);
    out_ += ";\xBA" + text + "\xBA" + kCrLf;
  };
  out_ += ";\xC9" + Repeat('\xCD', 71) + "\xBB" + kCrLf;
  boxed(std::string(" Marlock - PCBoard<->Fido interface v") + '1' + '.' + '3');
  boxed(" Configuration file created by Marlset");
  out_ += ";\xC8" + Repeat('\xCD', 71) + "\xBC" + kCrLf;
  // The box lines end with their own line break because nothing comes before them. From this line
  // on the other scheme holds, and Separator supplies the break.
  out_ += "; General information";
  Separator();
}

void ConfigWriter::General() {
  const EditorSettings& s = editor_.settings;
  static const std::string_view kInterfaces[] = {"None", "Binkley", "FrontDoor", "InterMail"};
  static const std::string_view kNetToss[] = {"Both", "PCBoard", "FrontDoor"};
  // The choice less one indexes the name table, so a value outside 1 to 4, such as 0 for a choice
  // never made, must be replaced before the lookup.
  const int interface = s.interfaceChoice >= 1 && s.interfaceChoice <= 4 ? s.interfaceChoice : kInterfaceFrontDoor;
  const int net_toss = s.netTossChoice >= 1 && s.netTossChoice <= 3 ? s.netTossChoice : kNetTossPcboard;
  auto on_off = [](std::int16_t v) { return v == 1 ? "On" : "Off"; };
  Item("INTERFACE   ", kInterfaces[interface - 1]);
  Item("NET_TOSS    ", kNetToss[net_toss - 1]);
  Item("NETWORK     ", on_off(s.networkMode));
  Item("BELL        ", on_off(s.bell));
  Item("IGNORE_ECHO ", on_off(s.ignoreEcho));
  Item("FLAGS       ", on_off(s.useNetmailFlags));
  // A blank number gets no line, since a keyword with an empty value would be read as something
  // set.
  if (!s.maxMsgsText.Blank()) Item("MAX_MSGS    ", s.maxMsgsText.Trimmed());
  if (!s.dupeCheckText.Blank()) Item("DUPE_CHECK  ", s.dupeCheckText.Trimmed());
  if (!s.unpackSize.empty()) Item("UNPACK_SIZE ", s.unpackSize);
  if (!s.unpackFiles.empty()) Item("UNPACK_FILES ", s.unpackFiles);
  if (!s.unpackTime.empty()) Item("UNPACK_TIME ", s.unpackTime);
  Spacer();
}

void ConfigWriter::Directories() {
  // Not const, unlike in the neighbouring sections, because Directory stores the translated paths.
  EditorSettings& s = editor_.settings;
  Title("; Directories");
  Directory("PCBOARD     ", s.pcboardPath);
  Directory("FRONTDOOR   ", s.mailerPath);
  Directory("MAIL        ", s.mailPath);
  Directory("PACKET      ", s.outboundPath);
  Directory("FILE        ", s.inboundPath);
  Directory("BAD         ", s.badPath, false);
  Directory("WORK        ", s.workPath);
  Directory("LOST_MAIL   ", s.lostMailPath);
  Directory("NET_MAIL    ", s.netMailPath);
  Spacer();
}

void ConfigWriter::Archivers() {
  const EditorSettings& s = editor_.settings;
  static const std::string_view kPackers[] = {"ZIP          ", "ARC          ", "ARJ          ",
                                              "LZH          "};
  static const std::string_view kUnpackers[] = {"UNZIP        ", "UNARC        ", "UNARJ        ",
                                                "UNLZH        "};
  Title("; Archivers");
  for (int i = 0; i < 4; ++i) {
    if (!s.packers[i].Blank()) Item(kPackers[i], s.packers[i].Trimmed());
    if (!s.unpackers[i].Blank()) Item(kUnpackers[i], s.unpackers[i].Trimmed());
  }
  Spacer();
}

void ConfigWriter::SiteInfo() {
  const EditorSettings& s = editor_.settings;
  Title("; Site info");
  // This must come before the first NODE line, because the reader gives any later SYSOP line to a
  // node.
  Item("SYSOP       ", s.sysopName.Trimmed());
  Item("ORIGIN      ", s.originText.Trimmed());
  if (!s.domain.Blank()) Item("DOMAIN      ", s.domain.Trimmed());
  Item("TAG         ", s.tagLine.Trimmed());
  Spacer();
}

void ConfigWriter::Akas() {
  Title("; AKA declarations");
  for (const EditorAka& aka : editor_.akas) {
    if (!aka.InUse()) continue;
    // The AKA line has to lead its tag and domain lines, which the reader attaches to the latest
    // AKA. The number goes out untrimmed to keep its column.
    Item("AKA      ", std::string(aka.numberText.View()) + " " + aka.addressText.Trimmed());
    if (!aka.tagLine.Blank()) Item("AKA_TAG     ", aka.tagLine.Trimmed());
    if (!aka.domain.Blank()) Item("AKA_DOMAIN  ", aka.domain.Trimmed());
    Spacer();
  }
}

void ConfigWriter::Areas() {
  Title("; Areas");
  std::vector<EditorArea>& areas = editor_.areas;
  // Keeps the loops below within the table whatever the count says; a negative count writes no
  // areas.
  const int count = std::clamp<int>(editor_.areaCount, 0, static_cast<int>(areas.size()));
  // Lower case as DOS wrote them, then as marlock opens them.
  for (int i = 0; i < count; ++i) areas[i].basePath.Set(LinuxPath(LowerText(areas[i].basePath.Trimmed())));
  // The first pass finds the longest tag and path among the used areas, so that the second can
  // line up the columns.
  std::size_t tag_length = 0;
  std::size_t path_length = 0;
  for (int i = 0; i < count; ++i) {
    if (!areas[i].Used()) continue;
    tag_length = std::max(tag_length, UsedLength(areas[i].echoTag.View()));
    path_length = std::max(path_length, UsedLength(areas[i].basePath.View()));
  }
  // Two columns of space follow the longest tag, up to a fixed width of 30: a longest tag of 8
  // gives 10, one of 26 gives 28, and 27 or more gives 30.
  const std::size_t tag_width = tag_length >= 27 ? 30 : tag_length + 2;
  // Paths are written whole: the column is as wide as the longest.
  const std::size_t path_width = path_length + 2;

  std::string status = "Area:";
  // Padding to 80 columns wipes the old status line once. The area texts then start at column 7,
  // one blank after "Area:".
  PadField(status, 80);
  Status(1, status);

  for (int i = 0; i < count; ++i) {
    EditorArea& area = areas[i];
    if (!area.Used()) continue;
    area.echoTag.Set(area.echoTag.View().substr(0, tag_width));
    area.basePath.Set(area.basePath.View().substr(0, path_width));
    const std::string tag(area.echoTag.View().substr(0, tag_width));
    const std::string path(area.basePath.View().substr(0, path_width));
    Status(7, std::string(area.numberText.View()) + " " + tag);

    std::string line = std::string(area.numberText.View()) + " " + tag + " " + path;
    // The type word is added without a blank of its own; the two extra columns in path_width keep
    // it apart from the path.
    if (area.areaType == kAreaTypeDupe) line += "DUPE";
    if (area.areaType == kAreaTypeNoBase) line += "NOBASE";
    Item("AREA  ", line);

    std::string msgs = LowerText(area.msgsName.View());
    FirstWord(msgs);
    area.msgsName.Set(msgs);
    // "msgs" is the name CheckMessageBase assumes when none is given, so neither it nor an empty
    // name needs a line.
    if (!msgs.empty() && msgs != "msgs") Item("AREA_MSGS   ", msgs);
    if (!area.levelText.Blank()) Item("AREA_LEVEL  ", area.levelText.Trimmed());
    // Comes after the lower-casing and cutting, so that the base looked for on disk is the one the
    // file names.
    if (ui_ != nullptr) CheckMessageBase(editor_, *ui_, path, msgs);
  }
  Spacer();
}

// Netmail routes, after the nodes they name; only when there are some.
void ConfigWriter::Routes() {
  if (editor_.routes.empty()) return;
  Title("; Routes");
  for (const std::string& route : editor_.routes) Item("ROUTE      ", route);
  Spacer();
}

void ConfigWriter::Nodes() {
  Title("; Nodes");
  for (const EditorNode& node : editor_.nodes) {
    if (node.declared == 0) continue;
    Item("NODE       ", std::string(node.addressText.View()) + " " + EncodeAreaList(node.areaList));
    // Standing after its NODE line makes this the node's sysop and not the site's; the lines below
    // depend on that position too.
    if (!node.sysopName.Blank()) Item("SYSOP      ", node.sysopName.Trimmed());
    if (!node.useAkaText.Blank()) Item("USE_AKA    ", node.useAkaText.Trimmed());
    static const std::string_view kArchivers[] = {"", "", "ARC", "ARJ", "LZH"};
    // The range test also guards the array index. Choices outside it, including the 0 of an
    // unknown word, get no line.
    if (node.archiverChoice >= kArchiverArc && node.archiverChoice <= kArchiverLzh) {
      Item("COMPRESS   ", kArchivers[node.archiverChoice]);
    }
    static const std::string_view kFlows[] = {"", "", "HOLD", "CRASH", "IMMEDIATE"};
    if (node.flowChoice >= kFlowHold && node.flowChoice <= kFlowImmediate) {
      Item("FLOW_TYPE  ", kFlows[node.flowChoice]);
    }
    if (!node.levelText.Blank()) Item("NODE_LEVEL ", node.levelText.Trimmed());
    if (!node.password.Blank()) Item("PASSWORD   ", node.password.Trimmed());
    if (!node.packetPassword.Blank()) Item("PKT_PWD    ", node.packetPassword.Trimmed());
    Spacer();
  }
}

// The order is part of the format: site data before the nodes, because SYSOP changes its meaning
// there, and each declaration ahead of its details.
std::string ConfigWriter::Write() {
  Header();
  General();
  Directories();
  Archivers();
  SiteInfo();
  Akas();
  Areas();
  Nodes();
  Routes();
  out_ += kCrLf + ";<eof>";
  // out_ is a member, so a plain return would copy the whole text; the move leaves the writer
  // spent.
  return std::move(out_);
}

}  // namespace

// Splits the text into lines and hands each to one reader, which fills the tables directly. If a
// bad line throws, the entries read before it remain in the tables.
void ParseEditorConfiguration(Editor& editor, std::string_view text) {
  // DOS text files end at a 0x1A byte.
  const std::size_t eof_mark = text.find('\x1A');
  if (eof_mark != std::string_view::npos) text = text.substr(0, eof_mark);
  ConfigReader reader(editor);
  std::size_t pos = 0;
  int line_number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool has_line_end = end != std::string_view::npos;
    // A last line without a line end is still read.
    if (!has_line_end) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (has_line_end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first line can be empty (every later one starts after the
    // white space skipping below); an empty first line ends the reading.
    if (line.empty()) break;
    // Counts the lines handed to the reader; blank lines swallowed by the skipping below are not
    // included.
    ++line_number;
    // The length is measured without the line end, so a line of exactly kLineCapacity characters
    // is accepted.
    if (line.size() > kLineCapacity) {
      throw tui::FatalError("Line " + std::to_string(line_number) + " too long, max length is " +
                            std::to_string(kLineCapacity) + "\n");
    }
    reader.Line(line);
    pos = has_line_end ? end + 1 : end;
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
  }
  // Done only after the last line, because the reader refers to areas by slot index and moving
  // them earlier would send AREA_MSGS and AREA_LEVEL to the wrong area.
  editor.areaCount = CompactAreas(editor);
}

ReadStatus ReadEditorConfiguration(Editor& editor, tui::Ui& ui) {
  const std::optional<std::string> text = platform::ReadWholeFile(kConfigFileName);
  if (!text) {
    const int answer = tui::MessageBox(
        ui, "Cannot open " + std::string(kConfigFileName) + " for input!;Continue with empty configuration?",
        "Yes;No");
    // Only "Yes" goes on; any other answer ends the editor.
    if (answer != 1) throw tui::FatalError(AbnormalExitText(kExitConfigFile));
    editor.areaCount = 0;
    return ReadStatus::kEmptyConfiguration;
  }
  ui.screen.Print("  Reading configuration...");
  ParseEditorConfiguration(editor, *text);
  return ReadStatus::kRead;
}

// With no screen there are no directory or base checks, no questions and no status line, but the
// tables are still adjusted as in a real write.
std::string FormatEditorConfiguration(Editor& editor) {
  return ConfigWriter(editor, nullptr).Write();
}

void WriteEditorConfiguration(Editor& editor, tui::Ui& ui) {
  // Opened before anything else, so that a failure here ends the work before the user is asked
  // about directories or any are created.
  platform::File file = platform::File::Open(kNewConfigFileName, "wb");
  if (!file) throw tui::FatalError("Cannot open output file!\n");
  // Has to run before Write, whose area section uses these images to create missing bases.
  PrepareBaseImages(editor, ui);
  // The text is complete before its first byte goes to the file, so an exception while it is built
  // leaves no partial text there.
  const std::string bytes = ConfigWriter(editor, &ui).Write();
  // A short write would leave a cut configuration behind a normal end.
  if (file.Write(bytes) != bytes.size() || !file.Flush()) {
    file.Close();
    throw tui::FatalError("Cannot write " + std::string(kNewConfigFileName) + "!\n");
  }
  file.Close();
}

}  // namespace editor
