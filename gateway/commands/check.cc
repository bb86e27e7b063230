/*
 * Checks an installation against its own configuration and collects what it finds as file, line
 * and text, in the order found. CheckSystem reads MARLOCK.CFG again as raw text, because the
 * findings need line numbers, and lets Checker compare those lines with the settings already held
 * in ctx.cfg; the configuration must therefore have been read into the context before.
 * CheckMarlockConfig runs first, since it records the NODE line numbers that CheckBinkd later
 * looks up by node index. CheckCommand prints the result and turns it into an exit status.
 */
#include "gateway/commands/check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "gateway/core/config.h"
#include "gateway/core/external.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "platform/files.h"

namespace gateway {
namespace {

// A record of a configuration file: its line, keyword (upper case) and the
// words after it.
struct Line {
  int number = 0;
  std::string keyword;
  std::vector<std::string> words;
  std::string rest;   // the text after the keyword, as written
};

// Splits at white space. A word that opens with a quote runs to the next quote and loses both, so
// `"C:\MY DIR" x` gives `C:\MY DIR` and `x`. An unclosed quote takes the rest of the text, and
// `""` gives an empty word, so callers may meet words of length zero.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing blanks end here; without this test text[i] would be read past the end and an empty
    // word added.
    if (i == text.size()) break;
    std::string word;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) word += text[i];
      // Steps over the closing quote. After an unclosed one i ends up beyond the size, which the
      // `<` tests of both outer loops take as the end.
      ++i;
    } else {
      for (; i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])); ++i) word += text[i];
    }
    words.push_back(word);
  }
  return words;
}

// The records of MARLOCK.CFG with the line each starts on (blank lines
// counted, as an editor counts them).
std::vector<Line> ReadMarlockLines(const std::string& bytes) {
  std::vector<Line> lines;
  for (const ConfigRecord& r : SplitConfigRecords(bytes)) {
    std::string_view text = r.text;
    if (text.empty() || text[0] == ';') continue;
    Line line;
    line.number = 1 + int(std::count(bytes.begin(), bytes.begin() + std::ptrdiff_t(r.offset), '\n'));
    if (const std::size_t comment = text.find(';'); comment != std::string_view::npos) text = text.substr(0, comment);
    std::vector<std::string> words = Words(text);
    if (words.empty()) continue;
    // Upper case here lets the checks compare keywords with plain literals, however the file
    // spells them.
    line.keyword = AsciiUpper(words[0]);
    line.words.assign(words.begin() + 1, words.end());
    // The text is kept next to the words because a path may hold blanks: `NET_MAIL C:\MY MAIL`
    // makes two words, while rest stays `C:\MY MAIL`.
    const std::size_t after = text.find_first_of(" \t");
    if (after != std::string_view::npos) {
      std::string_view rest = text.substr(after);
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
      line.rest = std::string(rest);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// A path as the messages name it: absolute, "." and ".." gone.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist, which is needed to name
  // missing files. The error_code forms keep a failure from throwing; the path as given is then
  // used.
  const std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  // Slashes at the end go too, so that `/srv/in/` and `/srv/in` compare equal in CheckBinkd; a
  // lone `/` stays.
  std::string text = ec ? path : full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Asked after NativePath has run, so a letter still in front means that the drive map did not
// cover it.
bool HasDriveLetter(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// Whether others than the owner and group may read the file.
bool OthersMayRead(const std::string& path) {
  // A file that cannot be examined counts as not readable by others, so it brings no finding about
  // its passwords.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

// Reads zone:net/node with an optional point, after cutting off an @domain. The count from sscanf
// decides: `2:280/1` gives 3 and point 0, `2:280/1.5` gives 4, and `2:280/1.5x` gives 5 because
// tail caught the x, so it is refused. Fewer than three numbers are no address.
std::optional<FidoAddress> ParseAddress(std::string_view text) {
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) text = text.substr(0, at);
  FidoAddress a;
  int zone = 0, net = 0, node = 0, point = 0;
  char tail = 0;
  const std::string s(text);
  const int n = std::sscanf(s.c_str(), "%d:%d/%d.%d%c", &zone, &net, &node, &point, &tail);
  if (n < 3 || n == 5) return std::nullopt;
  a.zone = std::int16_t(zone);
  a.net = std::int16_t(net);
  a.node = std::int16_t(node);
  a.point = std::int16_t(n == 4 ? point : 0);
  return a;
}

// Carries the findings from check to check. A check that fails adds its finding and goes on, so
// one run reports as much as it can.
class Checker {
 public:
  explicit Checker(Context& ctx) : ctx_(ctx) {}

  void Add(const std::string& file, int line, std::string text) {
    findings_.push_back(CheckFinding{file, line, std::move(text)});
  }

  // A configured path: its drive letter mapped, its directory there.
  // Returns the native directory, empty when it cannot be used.
  std::string CheckDirectory(int line, const std::string& keyword, const std::string& value) {
    const std::string native = platform::NativePath(value);
    if (HasDriveLetter(native)) {
      Add(kConfigFileName, line,
          Format("%s %s: drive %c: is not mapped (set %s, e.g. %s=\"%c=/srv/pcb\")", keyword.c_str(), value.c_str(),
                 std::toupper(static_cast<unsigned char>(native[0])), platform::kDriveMapVariable,
                 platform::kDriveMapVariable, std::toupper(static_cast<unsigned char>(native[0]))));
      // The empty result tells the caller to leave out the message base check, so one bad path
      // gives one finding and not three.
      return {};
    }
    const std::string dir = platform::ResolvePath(native);
    if (!platform::IsDirectory(dir)) {
      Add(kConfigFileName, line,
          Format("%s %s: no directory %s", keyword.c_str(), value.c_str(), FullPath(dir).c_str()));
      return {};
    }
    return dir;
  }

  // A message base (its message file and index) in `dir`.
  void CheckBase(int line, const std::string& what, const std::string& dir, const std::string& msgs) {
    // The directory may come with or without its closing slash, so one is added where it is
    // missing.
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';
    base += msgs;
    for (const std::string& file : {base, base + ".NDX"}) {
      const std::string path = FullPath(platform::ResolvePath(file));
      // Missing and unusable files get different texts, as the cure differs. access() tests with
      // the real user id, and both reading and writing are asked for, since a run does both to a
      // base.
      if (!platform::FileExists(path)) {
        Add(kConfigFileName, line, Format("%s: message base file %s is missing", what.c_str(), path.c_str()));
      } else if (::access(path.c_str(), R_OK | W_OK) != 0) {
        Add(kConfigFileName, line,
            Format("%s: message base file %s cannot be read and written by this user", what.c_str(), path.c_str()));
      }
    }
  }

  // Goes through the lines once, checking single directories on the way and collecting areas,
  // nodes and keywords; areas and archivers follow afterwards, because they depend on lines that
  // may come later in the file.
  void CheckMarlockConfig(const std::vector<Line>& lines) {
    struct Area {
      int line;
      std::string tag, path, msgs = "MSGS";
      bool base = true;
    };
    std::vector<Area> areas;
    // Also tells whether a keyword occurs at all, which the tests for missing lines and for
    // configured archivers rely on.
    std::map<std::string, int> lineOf;   // the last line of a keyword
    int firstPassword = 0;
    int nodes = 0;
    for (const Line& l : lines) {
      lineOf[l.keyword] = l.number;
      if (l.keyword == "AREA" && l.words.size() >= 3) {
        Area a{l.number, AsciiUpper(l.words[1]), l.words[2]};
        // NOBASE as the fourth word leaves the directory check in place but drops the one for the
        // base files.
        a.base = !(l.words.size() >= 4 && EqualNoCase(l.words[3], "NOBASE"));
        areas.push_back(a);
      } else if (l.keyword == "AREA_MSGS" && !areas.empty() && !l.words.empty()) {
        // Changes the message file name of the nearest AREA above it, so the areas cannot be
        // checked before the loop is done. Without any AREA before it the line has no effect.
        areas.back().msgs = l.words[0];
      } else if (l.keyword == "NODE") {
        // Tests for equality, so the overflow is reported once, at the first line that no longer
        // fits, and not again for those after it.
        if (++nodes == kMaxNodes + 1) {
          Add(kConfigFileName, l.number,
              Format("NODE %s: the node table holds %d nodes; this NODE line and those after it are not used",
                     l.words.empty() ? "" : l.words[0].c_str(), kMaxNodes));
        }
        // Recorded for lines past the table as well; they lie behind the valid indexes and so
        // shift none of them.
        nodeLines_.push_back(l.number);
      } else if ((l.keyword == "PASSWORD" || l.keyword == "PKT_PWD") && !l.words.empty() && firstPassword == 0) {
        // Keeps the first such line, as the finding about the file's mode is given once and needs
        // one place to point to.
        firstPassword = l.number;
      } else if (l.keyword == "NET_MAIL" || l.keyword == "LOST_MAIL") {
        if (l.rest.empty()) continue;
        const std::string dir = CheckDirectory(l.number, l.keyword, l.rest);
        // These two have fixed message file names, where an area can set its own through
        // AREA_MSGS.
        if (!dir.empty()) CheckBase(l.number, l.keyword, dir, l.keyword == "NET_MAIL" ? "MATRIX" : "LOST");
      } else if (l.keyword == "MAIL" || l.keyword == "PACKET" || l.keyword == "FILE" || l.keyword == "WORK" ||
                 l.keyword == "BAD" || l.keyword == "PCBOARD" || l.keyword == "FRONTDOOR") {
        if (!l.rest.empty()) CheckDirectory(l.number, l.keyword, l.rest);
      }
    }
    for (const Area& a : areas) {
      const std::string what = "AREA " + a.tag;
      const std::string dir = CheckDirectory(a.line, what, a.path);
      if (!dir.empty() && a.base) CheckBase(a.line, what, dir, a.msgs);
    }
    for (const char* keyword : {"NET_MAIL", "LOST_MAIL", "WORK", "FILE"}) {
      if (!lineOf.contains(keyword)) Add(kConfigFileName, 0, Format("no %s line", keyword));
    }

    // The archivers the nodes' bundles are packed and unpacked with.
    static constexpr std::array<const char*, 4> kPackers = {"ZIP", "ARC", "ARJ", "LZH"};
    // Both lists, the configured programs and a node's archiver number share one index, so the
    // order of the entries must stay the same in all of them.
    static constexpr std::array<const char*, 4> kUnpackers = {"UNZIP", "UNARC", "UNARJ", "UNLZH"};
    std::array<int, 4> usedBy{};   // the NODE line of the first node that uses it
    for (std::size_t i = 0; i < ctx_.cfg.nodes.size(); ++i) {
      // A number outside the table counts as ZIP, which also keeps k within the four entries of
      // usedBy.
      const std::size_t k = ctx_.cfg.nodes[i].archiver < 4 ? ctx_.cfg.nodes[i].archiver : std::size_t(kZip);
      // 0 stands for unused, so the first node's line is kept and later ones leave it alone.
      if (usedBy[k] == 0) usedBy[k] = i < nodeLines_.size() ? nodeLines_[i] : 0;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      const std::pair<const char*, const std::string&> programs[] = {{kPackers[k], ctx_.cfg.packers[k]},
                                                                   {kUnpackers[k], ctx_.cfg.unpackers[k]}};
      for (const auto& [keyword, program] : programs) {
        const bool configured = lineOf.contains(keyword);
        // A program nobody configured matters when a node uses its archiver; a configured one is
        // looked for even when no node does.
        if (!configured && usedBy[k] == 0) continue;
        if (!LocateProgram(program).empty()) continue;
        Add(kConfigFileName, configured ? lineOf[keyword] : usedBy[k],
            Format("%s program %s cannot be found (configured path, PATH, the installed front-ends)%s", keyword,
                   program.c_str(), configured ? "" : ", the default for a node's COMPRESS"));
      }
    }

    if (firstPassword != 0 && OthersMayRead(kConfigFileName)) {
      Add(kConfigFileName, firstPassword,
          "passwords in a file others may read: chmod o-r MARLOCK.CFG (the gateway needs only its owner to read it)");
    }
  }

  // binkd's configuration, its include files followed.
  struct BinkdNode {
    // The file that holds the line, which may be an included one, so that findings lead to the
    // right place.
    std::string file;
    int line;
    FidoAddress address;
    std::string password;   // "" for none
  };
  struct BinkdLine {
    std::string file;
    int line;
    std::vector<std::string> words;
  };

  // Appends the lines of one file to `into`, with those of an included file standing where its
  // include line was. `from` and `fromLine` name that include line; for the top file `from` is
  // empty.
  void ReadBinkd(const std::string& path, int depth, std::vector<BinkdLine>& into, const std::string& from, int fromLine) {
    const std::optional<std::string> bytes = platform::ReadWholeFile(path);
    if (!bytes) {
      Add(from.empty() ? path : from, fromLine, "cannot read binkd configuration " + path);
      return;
    }
    // Kept per file and not per configuration, because the file mode tested below belongs to one
    // file: an included file with passwords is judged by its own mode.
    bool passwords = false;
    int firstPassword = 0;
    int number = 0;
    std::size_t at = 0;
    while (at < bytes->size()) {
      std::size_t end = bytes->find('\n', at);
      if (end == std::string::npos) end = bytes->size();
      std::string text = bytes->substr(at, end - at);
      // When the last line has no newline this goes one past the size, which ends the loop.
      at = end + 1;
      ++number;
      if (const std::size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
      std::vector<std::string> words = Words(text);
      if (words.empty()) continue;
      const std::string keyword = AsciiUpper(words[0]);
      // The depth limit ends the recursion when a file includes itself, directly or through
      // others: the top file is depth 0, and at depth 8 no include is followed.
      if (keyword == "INCLUDE" && words.size() >= 2 && depth < 8) {
        std::string included = words[1];
        // A relative name is taken from the including file's directory: `binkd.inc` named in
        // `/etc/binkd/binkd.cfg` becomes `/etc/binkd/binkd.inc`. If the including path has no
        // slash, the name stays as it is.
        if (included[0] != '/') {
          const std::size_t slash = path.rfind('/');
          if (slash != std::string::npos) included = path.substr(0, slash + 1) + included;
        }
        ReadBinkd(included, depth + 1, into, path, number);
        continue;
      }
      if (keyword == "NODE" && NodePassword(words) != "") {
        passwords = true;
        if (firstPassword == 0) firstPassword = number;
      }
      into.push_back(BinkdLine{path, number, words});
    }
    if (passwords && OthersMayRead(path)) {
      Add(path, firstPassword, "session passwords in a file others may read: keep them in a file of mode 600 "
                               "(binkd.inc) and include it");
    }
  }

  // The password of a binkd node line: node ADDR [-flags] [hosts [password [flavour [outbox [inbox]]]]].
  static std::string NodePassword(const std::vector<std::string>& words) {
    // Collects the positional words after the address, so flags in between do not shift them:
    // `node 2:280/1 -nr hub key` leaves `hub` and `key`, and the second is the password.
    std::vector<std::string> fields;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (words[i].size() > 1 && words[i][0] == '-') continue;   // a flag
      fields.push_back(words[i]);
    }
    // A lone `-` is a placeholder and not a flag, so it holds its position: `node 2:280/1 - key`
    // still gives `key`, while `node 2:280/1 hub -` gives no password.
    if (fields.size() < 2 || fields[1] == "-") return "";
    return fields[1];
  }

  // Compares both ways: each configured node is looked for in binkd's lines, then each of binkd's
  // nodes in MARLOCK.CFG. CheckMarlockConfig must have run before, or the findings on nodes lose
  // their line numbers.
  void CheckBinkd(const std::string& path) {
    std::vector<BinkdLine> lines;
    ReadBinkd(path, 0, lines, "", 0);
    const Configuration& cfg = ctx_.cfg;
    std::vector<BinkdNode> nodes;
    for (const BinkdLine& l : lines) {
      const std::string keyword = AsciiUpper(l.words[0]);
      if (keyword == "NODE" && l.words.size() >= 2) {
        if (const std::optional<FidoAddress> a = ParseAddress(l.words[1])) {
          nodes.push_back(BinkdNode{l.file, l.line, *a, NodePassword(l.words)});
        }
      } else if (keyword == "EXEC") {
        // A quoted command is a single word of the line, so it is split once more to get at its
        // own arguments.
        std::string command = l.words.size() >= 2 ? AsciiUpper(l.words[1]) : "";
        const std::vector<std::string> words = Words(command);
        // Found as part of a word, since the program is usually given with its path; IMPORT below
        // has to be a word of its own.
        const bool marlockCommand =
            std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.find("MARLOCK") != std::string::npos; });
        const bool import = std::find(words.begin(), words.end(), "IMPORT") != words.end();
        if (marlockCommand && import && HasDownlink()) {
          Add(l.file, l.line,
              "exec runs marlock IMPORT, but an area has more than one linked node: IMPORT forwards no "
              "echomail, TOSS does");
        }
      } else if ((keyword == "INBOUND" || keyword == "OUTBOUND") && l.words.size() >= 2) {
        const std::string& ours = keyword == "INBOUND" ? cfg.inboundPath : cfg.outboundPath;
        if (ours.empty()) continue;
        const std::string theirs = FullPath(platform::ResolvePath(l.words[1]));
        // Our path may carry a drive letter and goes through NativePath first; binkd's does not.
        // FullPath on both sides keeps mere differences of spelling, such as `..` or a closing
        // slash, from being reported.
        const std::string mine = FullPath(platform::ResolvePath(platform::NativePath(ours)));
        if (theirs != mine) {
          Add(l.file, l.line,
              Format("binkd's %s is %s, MARLOCK.CFG's %s is %s", keyword.c_str(), theirs.c_str(),
                     keyword == "INBOUND" ? "FILE" : "PACKET", mine.c_str()));
        }
      }
    }
    for (std::size_t i = 0; i < cfg.nodes.size(); ++i) {
      const NodeRecord& node = cfg.nodes[i];
      const int line = i < nodeLines_.size() ? nodeLines_[i] : 0;
      // The first node line with the address counts, should binkd's files hold several.
      const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const BinkdNode& b) { return b.address == node.address; });
      const std::string address = AddressText(node.address);
      if (found == nodes.end()) {
        Add(kConfigFileName, line,
            "NODE " + address + " has no node line in binkd's configuration: binkd neither calls it nor checks "
                                "its session password");
        continue;
      }
      const std::string& session = found->password;
      // True when exactly one of the two is set. An empty session password with a PKT_PWD gives
      // true != false, a finding; both set or both empty give none.
      if (session.empty() != node.packetPassword.empty()) {
        Add(kConfigFileName, line,
            "NODE " + address +
                (session.empty() ? " has a PKT_PWD, binkd's node line (" + found->file + Format(" line %d", found->line) +
                                       ") no session password"
                                 : " has no PKT_PWD, binkd's node line (" + found->file +
                                       Format(" line %d", found->line) + ") has a session password: its packets are "
                                                                          "taken unchecked"));
      }
      // Two words that differ are no fault: the session password and the
      // packet password are two secrets, and a link may well use both.
    }
    for (const BinkdNode& b : nodes) {
      // Our own addresses may have node lines in binkd's files and need no NODE line here.
      if (IsOurAddress(cfg, b.address)) continue;
      const bool configured =
          std::any_of(cfg.nodes.begin(), cfg.nodes.end(), [&](const NodeRecord& n) { return n.address == b.address; });
      if (!configured) {
        Add(b.file, b.line,
            "node " + AddressText(b.address) + " has no NODE line in MARLOCK.CFG: its echomail goes to LOST");
      }
    }
  }

  // Whether echomail from one node is to reach another: an area with two
  // linked nodes.
  bool HasDownlink() const {
    const Configuration& cfg = ctx_.cfg;
    for (int a = 0; a < cfg.areaCount; ++a) {
      int linked = 0;
      for (std::size_t i = 0; i < cfg.nodes.size(); ++i) {
        // Links are looked up by the area's number, not by its index in the table.
        if (NodeLinked(cfg, i, cfg.areas[std::size_t(a)].number)) ++linked;
      }
      if (linked >= 2) return true;
    }
    return false;
  }

  // Moves the findings out, so it is the last call on a checker.
  std::vector<CheckFinding> Take() { return std::move(findings_); }

 private:
  Context& ctx_;
  std::vector<CheckFinding> findings_;
  std::vector<int> nodeLines_;
};

}  // namespace

std::vector<CheckFinding> CheckSystem(Context& ctx, const std::string& binkdConfig) {
  Checker checker(ctx);
  const std::optional<std::string> bytes = platform::ReadWholeFile(kConfigFileName);
  // An unreadable file gives no lines and no finding of its own, but the checks still run and
  // report the required lines as absent.
  const std::vector<Line> lines = bytes ? ReadMarlockLines(*bytes) : std::vector<Line>();
  checker.CheckMarlockConfig(lines);
  if (!binkdConfig.empty()) checker.CheckBinkd(binkdConfig);
  return checker.Take();
}

int CheckCommand(Context& ctx, const std::string& binkdConfig) {
  const std::vector<CheckFinding> findings = CheckSystem(ctx, binkdConfig);
  ctx.console.Write("\n");
  for (const CheckFinding& f : findings) {
    // The form file:line: text is the one compilers use, so editors can jump to the place.
    ctx.console.Write(Format("%s:%d: %s\n", f.file.c_str(), f.line, f.text.c_str()));
  }
  if (findings.empty()) {
    ctx.console.Write("CHECK: nothing found that would fail\n");
    return 0;
  }
  ctx.console.Write(Format("CHECK: %zu finding%s\n", findings.size(), findings.size() == 1 ? "" : "s"));
  return 1;
}

}  // namespace gateway
