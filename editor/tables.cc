// Text operations on blank-padded fields and the set-up of the tables.
#include "editor/tables.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/files.h"
#include "tui/ui.h"

namespace editor {

void PadField(std::string& text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

namespace {

// A letter and a colon are enough: "c:" and "c:x" count as well as "c:\pcb". The path must start
// with the letter, so a leading blank makes it an ordinary path.
bool StartsWithDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

std::string LinuxPath(std::string_view path) {
  if (!StartsWithDrive(path)) return std::string(path);
  std::string native = platform::NativePath(path);
  // A result that still starts with a drive letter means the drive has no mapping. The caller then
  // gets its own text back, not the converted one.
  return StartsWithDrive(native) ? std::string(path) : native;
}

// Works because LinuxPath leaves a drive letter in front only when the drive is not mapped.
bool IsUnmappedDosPath(std::string_view path) { return StartsWithDrive(LinuxPath(path)); }

std::string DosPathWarning(std::string_view path) {
  return std::string(path) + " is a DOS path: marlock cannot open it without MARLOCK_DRIVES";
}

std::string TrimValue(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(' ');
  // Once a first non-blank exists, a last one does too. For "  a b " they are 2 and 4, giving 3
  // characters, "a b". Tabs are not blanks here and stay.
  return std::string(text.substr(first, last - first + 1));
}

void FirstWord(std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  // For "  10 20" the word starts at 2 and the next blank is at 4, which leaves "10". Without a
  // later blank the word runs to the end of the text.
  std::size_t end = text.find(' ', first + 1);
  text = text.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

std::string TakeValue(std::string_view text, std::size_t width) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // The width counts from the first character kept: with width 5, "  abcdefg" gives "abcde". If
  // nothing follows the blanks, the value is empty here and PadField makes it all blanks.
  std::string value(text.substr(i, width));
  PadField(value, width);
  return value;
}

long NumberOf(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  long value = 0;
  bool any = false;
  // Field widths keep the digits few; the cap only guards against overflow.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    any = true;
    // Digits beyond the ninth significant one are skipped, not rejected: "1234567890" yields
    // 123456789. The result stays below 1000000000 and so fits a 32-bit long.
    if (value < 100000000L) value = value * 10 + (text[i] - '0');
  }
  if (!any) return 0;
  return negative ? -value : value;
}

// A value that is too long is returned whole: 1000 in width 2 gives "1000", and TextField::Set
// would then keep only "10". A minus sign takes up a position too.
std::string RightAligned(long value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), ' ');
  return digits;
}

Editor::Editor() { InitEditorConfiguration(*this); }

void InitEditorConfiguration(Editor& editor) {
  editor.settings = EditorSettings{};
  editor.akas = {};
  editor.areaCount = 0;
  // Everything is allocated here, once, so that memory cannot run short
  // later while the sysop edits.
  editor.areas.clear();
  editor.nodes.clear();
  for (int i = 0; i < kAreaSlots; ++i) {
    // The reserve for all the slots is made inside this try, so a shortage there is reported as
    // one for area 0.
    try {
      // A slot holds paths of a line's length: grown once, not copied over.
      if (i == 0) editor.areas.reserve(kAreaSlots);
      editor.areas.emplace_back();
    } catch (const std::bad_alloc&) {
      throw tui::FatalError("\nHowdy, not enough memory when I tried to allocate it for area " +
                            std::to_string(i) + "\n");
    }
  }
  for (int i = 0; i < kNodeSlots; ++i) {
    try {
      editor.nodes.emplace_back();
    } catch (const std::bad_alloc&) {
      throw tui::FatalError("\nHowdy, not enough memory when I tried to allocate it for node " +
                            std::to_string(i) + "\n");
    }
    try {
      // Reserved after the node is in the vector. When nodes grows later, its elements are moved,
      // and a moved areaList takes its reserved storage along.
      editor.nodes.back().areaList.reserve(kNodeAreaListCapacity);
    } catch (const std::bad_alloc&) {
      throw tui::FatalError(AbnormalExitText(kExitMemory));
    }
  }
}

// Closes the gaps, then sorts. Numbers 5, 0, 3, 0, 9 become 5, 3, 9, 0, 0, the count drops from 5
// to 3, and sorting gives 3, 5, 9. Slots are swapped, never erased, so the vector keeps its size.
// An index or reference to a slot taken before the call may denote another area afterwards.
std::int16_t CompactAreas(Editor& editor) {
  std::vector<EditorArea>& areas = editor.areas;
  auto last_used = [&areas]() {
    int count = static_cast<int>(areas.size());
    while (count > 0 && !areas[count - 1].Used()) --count;
    return count;
  };
  int count = last_used();
  bool moved = false;
  for (int i = 0; i < count; ++i) {
    if (areas[i].Used()) continue;
    for (int j = i + 1; j < count; ++j) {
      if (areas[j].Used()) {
        std::swap(areas[i], areas[j]);
        moved = true;
        break;
      }
    }
  }
  if (moved) count = last_used();
  bool unordered = false;
  for (int i = 0; i + 1 < count; ++i) {
    if (areas[i + 1].number < areas[i].number) unordered = true;
  }
  if (unordered) {
    // Kept as this exchange sort: it decides where areas with equal numbers
    // end up, and so the order in which they are written.
    for (int i = 0; i < count; ++i) {
      for (int j = i + 1; j < count; ++j) {
        // Areas with equal numbers can change places: with 7a, 7b, 3 the 3 is swapped with 7a,
        // which leaves 3, 7b, 7a. A stable sort would give a different order.
        if (areas[j].number < areas[i].number) std::swap(areas[i], areas[j]);
      }
    }
  }
  return static_cast<std::int16_t>(count);
}

std::string AbnormalExitText(int reason) {
  std::string text = "MARLSET abnormal exit: ";
  switch (reason) {
    case kExitUsage:
      text +=
          "Invalid argument\nUsage:   MARLSET path [/m]\nWhere:   path is path&name of "
          "CNAMES.@@@\n         /m Force monochrome mode\n\nYou must be positioned to "
          "directory where MARLOCK.CFG is located!\n\nExample: MARLSET "
          "c:\\pcb\\main\\cnames.@@@ /m";
      break;
    case kExitConfigFile:
      text += "Cannot open cfg file";
      break;
    case kExitMemory:
      text += "Cannot allocate memory";
      break;
    // Serves kExitConferenceFile and every reason without a case of its own.
    default:
      text += "Cannot open CNAMES.@@@";
      break;
  }
  return text + "\n";
}

}  // namespace editor
