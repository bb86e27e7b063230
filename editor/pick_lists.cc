// The conference list of CNAMES.@@@ and the two pick-list windows.
#include "editor/pick_lists.h"

#include <algorithm>
#include <new>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/files.h"
#include "tui/keys.h"
#include "tui/message_box.h"

namespace editor {
namespace {

// CNAMES.@@@: a 2-byte header, then records of 548 bytes.
constexpr std::size_t kConferenceFileHeader = 2;
// Offsets below count from the start of a record, so record k begins at byte 2 + k * 548. The
// third record (k = 2) begins at byte 1098.
constexpr std::size_t kConferenceRecordSize = 548;
constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kNameSize = 16;
// One less than the 16 bytes of the field, so a name that fills the whole field loses its last
// character.
constexpr std::size_t kNameLength = 15;
constexpr std::size_t kBasePathOffset = 27;
constexpr std::size_t kBasePathSize = 64;
constexpr std::size_t kFileNameLength = 8;

// Folds ASCII letters alone; bytes above 0x7F compare as they stand.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // The size test comes first because the loop indexes b with a's length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Splits a DOS path as the C library's _splitpath does and keeps the parts
// the area form takes over: drive and directory without the last backslash,
// and the name without its extension.
ConferenceEntry SplitBasePath(std::string name, std::string_view path) {
  ConferenceEntry entry;
  entry.name = std::move(name);
  std::size_t start = 0;
  std::string drive;
  if (path.size() >= 2 && path[1] == ':') {
    drive = std::string(path.substr(0, 2));
    start = 2;
  }
  // Both kinds of slash count as separators, whichever comes last.
  const std::size_t last_separator = path.find_last_of("\\/");
  std::string_view directory;
  std::string_view file = path.substr(start);
  if (last_separator != std::string_view::npos && last_separator >= start) {
    directory = path.substr(start, last_separator + 1 - start);
    file = path.substr(last_separator + 1);
  }
  const std::size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  if (!directory.empty()) {
    entry.directory = drive + std::string(directory.substr(0, directory.size() - 1));
  }
  // Cut to the eight characters of a DOS file name.
  entry.fileName = std::string(file.substr(0, kFileNameLength));
  return entry;
}

void PutText(tui::Ui& ui, int column, int row, std::string_view text, std::uint8_t attribute) {
  ui.screen.SetAttribute(attribute);
  ui.screen.MoveCursor(column, row);
  ui.screen.Print(text);
}

void Help(tui::Ui& ui, int top, int left, int height, int width, std::string_view text) {
  // Any result but 0 is taken as a lack of memory and ends the program through FatalError.
  if (tui::ShowHelp(ui, top, left, height, width, text) != 0) {
    throw tui::FatalError(AbnormalExitText(kExitMemory));
  }
}

// The conferences with a name, their names padded to the longest one.
void ReadConferences(Editor& editor, std::string_view path) {
  const std::optional<std::string> bytes = platform::ReadWholeFile(path);
  if (!bytes) throw tui::FatalError(AbnormalExitText(kExitConferenceFile));
  // Kept for the message PickConference shows when the list is empty; 58 characters at most go
  // into it.
  editor.conferencePath = std::string(path.substr(0, 58));
  // Cleared first, so a second call would replace the list and not add to it.
  editor.conferences.clear();
  const std::size_t size = bytes->size();
  // Bytes after the last whole record are not read.
  const std::size_t records =
      size < kConferenceFileHeader ? 0 : (size - kConferenceFileHeader) / kConferenceRecordSize;
  editor.conferences.reserve(records);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  std::size_t longest = 0;
  for (std::size_t k = 0; k < records; ++k) {
    const std::uint8_t* record = data + kConferenceFileHeader + k * kConferenceRecordSize;
    // Records without a name are skipped, so an index into editor.conferences is not a record
    // number of the file.
    if (record[kNameOffset] == 0) continue;
    std::string name = platform::GetText(record + kNameOffset, kNameSize).substr(0, kNameLength);
    const std::string base_path = platform::GetText(record + kBasePathOffset, kBasePathSize);
    longest = std::max(longest, name.size());
    editor.conferences.push_back(SplitBasePath(std::move(name), base_path));
  }
  // Padding needs a pass of its own, since the longest name is known only after the last record.
  // Equal lengths are a rule the rest relies on: ConferenceOf and PickConference take the length
  // of list[0] for all names.
  for (ConferenceEntry& entry : editor.conferences) PadField(entry.name, longest);
}

// Where a key moves the cursor in a grid of `count` items, `columns` a
// row and `pageSize` a page; keys that move nothing leave it.
int MoveInGrid(int key, int current, int count, int columns, int pageSize) {
  // No branch leaves 0 to count - 1, given that current starts inside it and count is at least 1.
  // With 10 items in 3 columns, Down from 6 gives 9, but Down from 7 stays, as nothing is below
  // it.
  switch (key) {
    case tui::key::kUp:
      return current >= columns ? current - columns : current;
    case tui::key::kDown:
      return current < count - columns ? current + columns : current;
    case tui::key::kLeft:
      return current >= 1 ? current - 1 : current;
    case tui::key::kRight:
      return current < count - 1 ? current + 1 : current;
    case tui::key::kPgUp:
      return current < pageSize ? 0 : current - pageSize;
    // Near the end this goes to the last item instead of a page further. When the list is shorter
    // than a page, count - pageSize is negative and the key goes straight to the last item.
    case tui::key::kPgDn:
      return current >= count - pageSize ? count - 1 : current + pageSize;
    case tui::key::kCtrlPgUp:
      return 0;
    case tui::key::kCtrlPgDn:
      return count - 1;
    default:
      return current;
  }
}

// The conference whose name starts the area's echo tag, else the first.
int ConferenceOf(const std::vector<ConferenceEntry>& list, std::string_view tag) {
  // The list must not be empty; PickConference returns before the call when it is. The padding
  // takes part in the comparison: with names padded to 8, the first 8 characters of the tag must
  // equal the padded name, apart from case.
  const std::size_t length = list[0].name.size();
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (SameIgnoringCase(list[k].name, tag.substr(0, length))) return static_cast<int>(k);
  }
  return 0;
}

// The picked conference into the area: all of it from the name field, else
// the file name or the directory alone.
// PCBoard names its bases by DOS paths; marlock opens the Linux one.
void TakeConference(const ConferenceEntry& entry, PickField field, EditorArea& slot) {
  if (field == PickField::kName) {
    slot.echoTag.Set(entry.name);
    slot.basePath.Set(LinuxPath(entry.directory));
    slot.msgsName.Set(entry.fileName);
  } else if (field == PickField::kFile) {
    slot.msgsName.Set(entry.fileName);
  } else {
    slot.basePath.Set(LinuxPath(entry.directory));
  }
}

}  // namespace

void ReadConferenceList(Editor& editor, std::string_view path) {
  // Reading the file and building the list can both run out of memory. That is turned into the
  // same fatal error as elsewhere here, while the FatalError for a file that cannot be read passes
  // through unchanged.
  try {
    ReadConferences(editor, path);
  } catch (const std::bad_alloc&) {
    throw tui::FatalError(AbnormalExitText(kExitMemory));
  }
}

void PickConference(Editor& editor, tui::Ui& ui, PickField field, EditorArea& slot) {
  const std::vector<ConferenceEntry>& list = editor.conferences;
  const int count = static_cast<int>(list.size());
  // Leaves before list[0] is touched below; slot stays as it was.
  if (count == 0) {
    tui::MessageBox(ui, "No PCBoard conferences with a name in;" + editor.conferencePath);
    return;
  }
  const int name_length = static_cast<int>(list[0].name.size());
  // One blank column separates the names. With 15-character names the width is 16, which gives 76
  // / 16 = 4 columns and a list 64 wide.
  const int width = name_length + 1;
  const int columns = std::max(1, 76 / width);
  // A list that fills 18 rows gets 18; a shorter one gets its whole rows, and what is left over
  // goes to a second page. Ten names in 4 columns make 2 rows and a page of 8, with two names on
  // the next page. The lower bound of 1 keeps page_size above zero for the divisions below.
  const int rows = columns * 18 <= count ? 18 : std::max(1, count / columns);
  const int page_size = columns * rows;
  const int list_width = columns * width;
  const tui::Palette& palette = ui.palette;

  tui::TextWindow* window =
      tui::OpenWindow(ui, 2, 2, rows + 3, list_width + 2, palette.listWindow, " PCBoard areas ");
  if (window == nullptr) throw tui::FatalError(AbnormalExitText(kExitMemory));
  // 0xC4 is the horizontal line of code page 437. It parts the names in rows 1 to rows from the
  // path line under them.
  PutText(ui, 1, rows + 1, std::string(static_cast<std::size_t>(list_width), '\xC4'), palette.listWindow);
  PutText(ui, 2, rows + 2, "Path", palette.listWindow);

  int current = ConferenceOf(list, slot.echoTag.View());

  auto show = [&](int k, std::uint8_t attribute) {
    const int place = k % page_size;
    PutText(ui, (place % columns) * width + 2, place / columns + 1, list[k].name, attribute);
  };
  // No page is drawn yet; the negative value makes the loop draw one before the first key.
  int page = -1;
  auto show_page = [&]() {
    // Rounds down to the first index of the page: with a page of 8, item 9 gives 8.
    page = (current / page_size) * page_size;
    for (int k = 0; k < page_size; ++k) {
      const int column = (k % columns) * width + 2;
      const int row = k / columns + 1;
      if (page + k < count) {
        PutText(ui, column, row, list[page + k].name, palette.listItem);
      } else {
        // Places past the end of the list are blanked, or names of the page shown before would
        // stay there.
        PutText(ui, column, row, std::string(static_cast<std::size_t>(name_length), ' '), palette.listWindow);
      }
    }
  };

  bool copy = false;
  for (;;) {
    // The whole page is redrawn only when the cursor has left it; otherwise two calls of show move
    // the highlight.
    if (page < 0 || current < page || current >= page + page_size) show_page();
    show(current, palette.listSelected);
    // Cut to the row: a longer path would wrap over "Path".
    const std::size_t base_width = static_cast<std::size_t>(std::max(0, list_width - 7));
    std::string base = (list[current].directory + "\\" + list[current].fileName).substr(0, base_width);
    // Padded to the full width, so that a short path wipes out the rest of a longer one.
    PadField(base, base_width);
    PutText(ui, 7, rows + 2, base, palette.listSelected);
    const int key = tui::ReadKey(ui);
    // The highlight is taken off before MoveInGrid changes current, while the old place is still
    // known.
    show(current, palette.listItem);
    if (key == tui::key::kEnter) {
      copy = true;
      break;
    }
    if (key == tui::key::kEscape) break;
    if (key == tui::key::kF1) {
      Help(ui, 10, 30, 7, 40,
           "\r\n Select PCBoard area with cursor keys,\r\n then press ENTER to choose and "
           "copy\r\n the selected area.");
    }
    current = MoveInGrid(key, current, count, columns, page_size);
  }

  // ESC leaves copy false, and the area keeps its values.
  if (copy) TakeConference(list[current], field, slot);
  tui::CloseWindow(ui, window, 0x0F);
}

int PickAka(Editor& editor, tui::Ui& ui, std::string_view current) {
  struct Line {
    std::string text;
    // Unused AKA slots get no line, so a line must remember its slot. With slots 0 and 3 in use,
    // the second line returns 3, not 1.
    int slot;
  };
  std::vector<Line> lines;
  for (int i = 0; i < kAkaSlots; ++i) {
    const EditorAka& aka = editor.akas[i];
    if (!aka.InUse()) continue;
    lines.push_back({std::string(aka.numberText.View()) + " " + std::string(aka.addressText.View()), i});
  }
  if (lines.empty()) {
    tui::MessageBox(ui, "No AKAs defined yet!");
    return -1;
  }
  const int n = static_cast<int>(lines.size());
  // Stays on the first line when no AKA in use has the text in current.
  int line = 0;
  for (int i = 0; i < n; ++i) {
    if (editor.akas[lines[i].slot].numberText.View() == current) {
      line = i;
      break;
    }
  }
  const tui::Palette& palette = ui.palette;
  // Top and height add up to 19 whatever n is, so a longer list grows upwards and its lower edge
  // stays in place.
  tui::TextWindow* window = tui::OpenWindow(ui, 18 - n, 15, n + 1, 22, palette.listWindow, " Select AKA ");
  if (window == nullptr) throw tui::FatalError(AbnormalExitText(kExitMemory));
  for (int i = 0; i < n; ++i) PutText(ui, 2, i + 1, lines[i].text, palette.listItem);

  int result = -1;
  for (;;) {
    PutText(ui, 2, line + 1, lines[line].text, palette.listSelected);
    const int key = tui::ReadKey(ui);
    // Back to the normal colour before line changes, as in PickConference.
    PutText(ui, 2, line + 1, lines[line].text, palette.listItem);
    if (key == tui::key::kEnter) {
      result = lines[line].slot;
      break;
    }
    if (key == tui::key::kEscape) break;
    switch (key) {
      case tui::key::kF1:
        Help(ui, 9, 13, 5, 54,
             "\r\n Select AKA with cursor keys. Press ENTER to confirm\r\n or ESC to cancel "
             "selection.");
        break;
      case tui::key::kUp:
        // Up and Down wrap round here, unlike the conference grid, which stops at its ends.
        line = line == 0 ? n - 1 : line - 1;
        break;
      case tui::key::kDown:
        line = line == n - 1 ? 0 : line + 1;
        break;
      case tui::key::kHome:
      case tui::key::kPgUp:
        line = 0;
        break;
      case tui::key::kEnd:
      case tui::key::kPgDn:
        line = n - 1;
        break;
      default:
        break;
    }
  }
  tui::CloseWindow(ui, window, 0x0F);
  return result;
}

}  // namespace editor
