// The editor's in-memory configuration: the settings, AKA, area and node
// tables as fixed-width blank-padded text that the toolkit's forms edit in
// place, the text operations on such fields, and the one Editor object that
// holds all of marlset's state and is passed to every screen.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace editor {

// A text field of width W: exactly W characters, blank padded, followed by
// a terminator.
template <std::size_t W>
struct TextField {
  static constexpr std::size_t kWidth = W;

  TextField() { Clear(); }

  // The W characters, for tui::DefineTextField and friends.
  std::span<char> Span() { return {chars.data(), W}; }
  std::string_view View() const { return {chars.data(), W}; }
  const char* CStr() const { return chars.data(); }

  // Copies text, cut to W characters and padded with blanks.
  void Set(std::string_view text) {
    const std::size_t n = std::min(W, text.size());
    std::copy_n(text.data(), n, chars.data());
    std::fill(chars.data() + n, chars.data() + W, ' ');
    chars[W] = '\0';
  }
  void Clear() { Set({}); }
  bool Blank() const { return View().find_first_not_of(' ') == std::string_view::npos; }
  // The text without leading and trailing blanks.
  std::string Trimmed() const;

  std::array<char, W + 1> chars{};
};

// ---- Text operations ------------------------------------------------------

// Appends blanks until text has width characters; a longer text is kept.
void PadField(std::string& text, std::size_t width);
// True when text holds nothing but blanks (an empty text is blank).
bool IsBlank(std::string_view text);
// A copy without leading and trailing blanks.
std::string TrimValue(std::string_view text);
// In place: drops leading blanks and ends the text before the first blank
// that follows its first character.
void FirstWord(std::string& text);
// Skips leading blanks and tabs, takes at most width characters as they are
// and pads the result to width.
std::string TakeValue(std::string_view text, std::size_t width);

// A path with a DOS drive letter ("c:\pcb\light", as CNAMES.@@@ and DOS
// configurations have them) as marlock opens it: with the directory
// MARLOCK_DRIVES maps the drive to in its place and "/" for "\". Any other
// path, and one whose drive is not mapped, as it stands.
std::string LinuxPath(std::string_view path);
// Whether path starts with a drive letter that MARLOCK_DRIVES does not
// map, and the status-line warning for such a path.
bool IsUnmappedDosPath(std::string_view path);
std::string DosPathWarning(std::string_view path);

// The signed decimal integer at the start of text after leading blanks;
// 0 when there is none.
long NumberOf(std::string_view text);
// value in decimal, right-aligned in width positions (longer when it does
// not fit).
std::string RightAligned(long value, std::size_t width);

template <std::size_t W>
std::string TextField<W>::Trimmed() const {
  return TrimValue(View());
}

// ---- Tables ----------------------------------------------------------------

inline constexpr int kAkaSlots = 10;
inline constexpr int kAreaSlots = 1024;
inline constexpr int kNodeSlots = 30;
inline constexpr int kNodeAreaListCapacity = 1024;
// Characters of a MARLOCK.CFG line: a path of the system's limit (PATH_MAX)
// and 1024 characters besides, as marlock reads it.
inline constexpr std::size_t kLineCapacity = 1024 + PATH_MAX;
// A path field holds whatever path a line can hold, so that none is ever
// cut; its form shows kPathColumns of it and scrolls.
inline constexpr std::size_t kPathWidth = kLineCapacity;
inline constexpr int kPathColumns = 64;

// interfaceChoice
inline constexpr std::int16_t kInterfaceNone = 1;
inline constexpr std::int16_t kInterfaceBinkley = 2;
inline constexpr std::int16_t kInterfaceFrontDoor = 3;
inline constexpr std::int16_t kInterfaceInterMail = 4;
// netTossChoice
inline constexpr std::int16_t kNetTossBoth = 1;
inline constexpr std::int16_t kNetTossPcboard = 2;
inline constexpr std::int16_t kNetTossFrontDoor = 3;
// EditorArea::areaType
inline constexpr std::int16_t kAreaTypeUnknown = 0;
inline constexpr std::int16_t kAreaTypeNormal = 1;
inline constexpr std::int16_t kAreaTypeDupe = 2;
inline constexpr std::int16_t kAreaTypeNoBase = 3;
// EditorNode::archiverChoice
inline constexpr std::int16_t kArchiverZip = 1;
inline constexpr std::int16_t kArchiverArc = 2;
inline constexpr std::int16_t kArchiverArj = 3;
inline constexpr std::int16_t kArchiverLzh = 4;
// EditorNode::flowChoice
inline constexpr std::int16_t kFlowNormal = 1;
inline constexpr std::int16_t kFlowHold = 2;
inline constexpr std::int16_t kFlowCrash = 3;
inline constexpr std::int16_t kFlowImmediate = 4;

// Index into packers and unpackers.
inline constexpr int kPackZip = 0;
inline constexpr int kPackArc = 1;
inline constexpr int kPackArj = 2;
inline constexpr int kPackLzh = 3;

struct EditorSettings {
  TextField<35> sysopName;
  TextField<16> originText;
  TextField<20> domain;
  TextField<64> tagLine;
  std::int16_t interfaceChoice = kInterfaceFrontDoor;
  std::int16_t netTossChoice = kNetTossPcboard;   // as marlock reads a file without NET_TOSS
  std::int16_t networkMode = 0;       // 1 = on
  std::int16_t bell = 1;              // 1 = on
  std::int16_t ignoreEcho = 1;        // 1 = on
  std::int16_t useNetmailFlags = 1;   // 1 = on
  TextField<4> maxMsgsText;           // digits right-aligned
  TextField<4> dupeCheckText;         // digits right-aligned
  // UNPACK_SIZE, UNPACK_FILES, UNPACK_TIME: no screen shows them; they are
  // written back as read.
  std::string unpackSize, unpackFiles, unpackTime;
  TextField<kPathWidth> mailPath;             // MAIL
  TextField<kPathWidth> outboundPath;         // PACKET
  TextField<kPathWidth> inboundPath;          // FILE
  TextField<kPathWidth> badPath;              // BAD
  TextField<kPathWidth> workPath;             // WORK
  TextField<kPathWidth> lostMailPath;         // LOST_MAIL
  TextField<kPathWidth> netMailPath;          // NET_MAIL
  TextField<kPathWidth> pcboardPath;          // PCBOARD
  TextField<kPathWidth> mailerPath;           // FRONTDOOR
  std::array<TextField<kPathWidth>, 4> packers;     // ZIP, ARC, ARJ, LZH
  std::array<TextField<kPathWidth>, 4> unpackers;   // UNZIP, UNARC, UNARJ, UNLZH
};

// A slot is in use when numberText is not blank.
struct EditorAka {
  TextField<2> numberText;    // right-aligned
  TextField<16> addressText;
  TextField<64> tagLine;      // AKA_TAG
  TextField<20> domain;       // AKA_DOMAIN

  bool InUse() const { return !numberText.Blank(); }
};

// A slot is used when number is not 0.
struct EditorArea {
  std::uint16_t number = 0;
  TextField<5> numberText;    // right-aligned
  TextField<30> echoTag;      // the reader fills at most the first 20
  TextField<kPathWidth> basePath;
  TextField<12> msgsName;     // AREA_MSGS
  // 1 when filled from a complete AREA line or saved by the area form; also
  // the "selected" mark of the area selection.
  std::uint8_t mark = 0;
  std::int16_t areaType = kAreaTypeUnknown;
  TextField<5> levelText;     // AREA_LEVEL, digits right-aligned

  bool Used() const { return number != 0; }
};

struct EditorNode {
  TextField<16> addressText;
  TextField<29> sysopName;
  std::int16_t archiverChoice = kArchiverZip;   // 0 = unrecognised COMPRESS word
  std::int16_t flowChoice = kFlowNormal;        // 0 = unrecognised FLOW_TYPE word
  TextField<2> useAkaText;    // digits right-aligned
  TextField<5> levelText;     // digits right-aligned
  TextField<20> password;
  TextField<8> packetPassword;   // PKT_PWD
  // Area numbers in ascending order, at most kNodeAreaListCapacity.
  std::vector<std::int16_t> areaList;
  std::uint8_t declared = 0;  // 1 = the slot holds a node

  std::int16_t areaListCount() const { return static_cast<std::int16_t>(areaList.size()); }
};

// One PCBoard conference with a name, from CNAMES.@@@.
struct ConferenceEntry {
  std::string name;        // padded with blanks to the longest name of the file
  std::string directory;   // drive and directory of the base, no trailing backslash
  std::string fileName;    // file name of the base without its extension
};

// ---- The editor's state ------------------------------------------------------

struct Editor {
  Editor();   // as InitEditorConfiguration leaves it

  EditorSettings settings;
  std::array<EditorAka, kAkaSlots> akas;
  std::vector<EditorArea> areas;    // kAreaSlots slots
  std::int16_t areaCount = 0;       // used slots after the last compaction
  std::vector<EditorNode> nodes;    // kNodeSlots slots
  // The ROUTE lines' values as written (node, then patterns), in file
  // order; the order matters, so they are kept as they stand until the
  // Routes screen changes them.
  std::vector<std::string> routes;

  // The conference pick list, read from CNAMES.@@@ at start-up.
  std::string conferencePath;                 // the first argument, up to 58 characters
  std::vector<ConferenceEntry> conferences;

  // Screen-wide state.
  bool monochrome = false;
  bool insertMode = false;   // shared by every form's text fields; overwrite at first

  // Directory and message base checks while MARLOCK.NEW is written.
  bool stopDirectoryChecks = false;
  bool stopBaseChecks = false;
  bool baseCreationEnabled = false;
  std::vector<std::uint8_t> baseHeaderImage;   // 128 bytes
  std::vector<std::uint8_t> baseIndexImage;    // 16384 bytes
};

// Makes every text field blank, every area number 0, each node's
// archiverChoice and flowChoice 1, every list empty, every flag 0, and the
// switches their initial values; all slots are allocated here. Memory
// shortage throws tui::FatalError with the message to print.
void InitEditorConfiguration(Editor& editor);

// Moves the used area slots to the front, sorted by number; returns the
// number of used slots (the caller stores it in areaCount).
std::int16_t CompactAreas(Editor& editor);

// The text of an abnormal exit, as printed: "MARLSET abnormal exit: " and
// the reason's text, with a line break. Reasons: 0 usage, 1 configuration
// file, 2 memory, 3 conference file.
inline constexpr int kExitUsage = 0;
inline constexpr int kExitConfigFile = 1;
inline constexpr int kExitMemory = 2;
inline constexpr int kExitConferenceFile = 3;
std::string AbnormalExitText(int reason);

}  // namespace editor
