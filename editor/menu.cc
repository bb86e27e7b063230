/*
 * Runs marlset from its arguments to its exit status. EditorMain reads the arguments and the
 * conference list before it takes the terminal, then draws the background and hands over to
 * RunEditorSession, which fills the tables and enters MainMenu. The menu works from one table of
 * items, and the key each screen returns decides whether a neighbouring screen opens next or the
 * menu waits again. All the screens edit the same Editor object, and its tables are written out
 * only when the leaving question is answered with Yes. Fatal conditions travel as exceptions to
 * EditorMain, which gives back the terminal before printing.
 */
#include "editor/menu.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <thread>

#include "editor/area_node_screens.h"
#include "editor/config_file.h"
#include "editor/pick_lists.h"
#include "editor/route_screen.h"
#include "editor/screen_support.h"
#include "editor/screens.h"
#include "platform/terminal_screen.h"
#include "tui/message_box.h"

namespace editor {
namespace {

namespace key = tui::key;

constexpr char kVersionMajor = '1';
constexpr char kVersionMinor = '3';

// The letter must be upper case, because keys pass through Upper before they are compared with it.
// The screen function returns the key that ended it, which MainMenu uses for chaining.
struct MenuItem {
  std::string_view text;
  int letter;
  int (*screen)(Editor&, tui::Ui&);
};

// The order here is both the order on the display and the order of the PgUp/PgDn chain. Letters
// must differ, since ItemOfLetter takes the first match; Archivers uses C because A belongs to
// Areas.
constexpr std::array<MenuItem, 6> kMenu = {{
    {"  @General information  ", 'G', EditGeneral},
    {"  Ar@chivers            ", 'C', EditArchivers},
    {"  A@KAs                 ", 'K', AkaList},
    {"  @Areas                ", 'A', AreaList},
    {"  @Nodes                ", 'N', NodeList},
    {"  @Routes               ", 'R', RouteList},
}};
constexpr int kItems = int(kMenu.size());

constexpr HelpWindow kMenuHelp = {8, 30, 6, 40,
    "\r\n Select option with cursor keys or by\r\n pressing one of the highlighted keys.\r\n"
    " Press ESC to exit."};

constexpr std::string_view kLeavingQuestion =
    "Write changed configuration to;MARLOCK.NEW;before leaving the program?";

// Takes and returns int so that key codes outside a to z, such as cursor keys, pass through
// unchanged.
int Upper(int k) { return (k >= 'a' && k <= 'z') ? k - 'a' + 'A' : k; }

void ShowItem(tui::Ui& ui, int item, bool selected) {
  const tui::Palette& p = ui.palette;
  // Items stand on every second row: item 0 on row 2, item 5 on row 12, inside the window of 2 * 6
  // + 2 = 14 rows that MainMenu opens.
  tui::PutHotLabel(ui, kMenu[std::size_t(item)].text, 1, 2 * item + 2,
                   selected ? p.menuSelected : p.menuItem, selected ? p.menuSelectedHot : p.menuHot);
}

int ItemOfLetter(int k) {
  for (int i = 0; i < kItems; ++i) {
    if (kMenu[std::size_t(i)].letter == k) return i;
  }
  // No item has this letter, so the caller goes on to test for Enter and the cursor keys.
  return -1;
}

// The start-up notice: three lines, then the cursor where the reader
// prints its progress.
void ShowNotice(tui::Ui& ui) {
  platform::Screen& screen = ui.screen;
  screen.MoveCursor(1, 1);
  screen.Print("        Marlset v");
  screen.PutChar(std::uint8_t(kVersionMajor));
  screen.PutChar('.');
  screen.PutChar(std::uint8_t(kVersionMinor));
  screen.MoveCursor(1, 2);
  screen.Print("  Configuration editor for");
  screen.MoveCursor(1, 3);
  screen.Print("   Marlock, PCBoard<->Fido");
  screen.MoveCursor(1, 5);
}

}  // namespace

void ReadArguments(Editor& editor, const std::vector<std::string>& args) {
  if (args.empty()) AbnormalExit(kExitUsage);
  editor.conferencePath = args[0];
  // The first word is taken as the path whatever it looks like, so the search for the switch
  // starts at the second. Other words are ignored.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string word = args[i];
    for (char& c : word) c = char(Upper(static_cast<unsigned char>(c)));
    if (word == "/M") editor.monochrome = true;
  }
}

void DrawEditorScreen(platform::Screen& screen) {
  screen.SetWindow({});
  screen.SetAttribute(0x07);
  screen.ClearWindow();
  // Colours the whole row first, so the part to the right of the title text has the same
  // background.
  for (int c = 1; c <= platform::kScreenColumns; ++c) screen.PutCell(1, c, {' ', 0x1A});
  screen.MoveCursor(1, 1);
  screen.SetAttribute(0x1A);
  screen.Print(" Marlset - Configuration editor for ");
  screen.SetAttribute(0x1E);
  screen.Print("Marlock v");
  screen.PutChar(std::uint8_t(kVersionMajor));
  screen.PutChar('.');
  screen.PutChar(std::uint8_t(kVersionMinor));
  for (int r = 2; r <= platform::kScreenRows; ++r) {
    for (int c = 1; c <= platform::kScreenColumns; ++c) screen.PutCell(r, c, {0xB1, 0x07});
  }
  // Must follow the fill above, which runs to the last row and would overwrite the status line.
  ShowStatusLine(screen, "Press F1 for help");
}

const tui::Palette& ChoosePalette(bool monochrome, const platform::Screen& screen) {
  return monochrome || screen.IsMonochrome() ? tui::kMonochromePalette : tui::kColourPalette;
}

int MainMenu(Editor& editor, tui::Ui& ui) {
  tui::TextWindow* menu = OpenScreenWindow(ui, 4, 2, 2 * kItems + 2, 24, ui.palette.menuWindow, {});
  const platform::CursorShape shape = tui::GetCursorShape(ui);
  tui::SetCursorShape(ui, tui::kCursorHidden);
  for (int i = 0; i < kItems; ++i) ShowItem(ui, i, false);

  int current = 0;
  int open = -1;   // an item to open at once, after PgUp or PgDn in a screen
  // 0 means undecided; the loop runs until the question yields kAnswerYes or kAnswerNo.
  int answer = 0;
  while (answer == 0) {
    if (open < 0) {
      ShowItem(ui, current, true);
      int k = Upper(tui::ReadKey(ui));
      // Leaving the box without a choice reads a fresh key. Another ESC asks again, while any
      // other key falls out of this loop and is handled below as a normal menu key.
      while (k == key::kEscape && answer == 0) {
        const int choice = tui::MessageBox(ui, kLeavingQuestion, "Yes;No");
        if (choice == kAnswerYes || choice == kAnswerNo) {
          answer = choice;
        } else {
          k = Upper(tui::ReadKey(ui));
        }
      }
      if (answer != 0) break;
      const int item = ItemOfLetter(k);
      if (item >= 0) {
        open = item;
      } else if (k == key::kEnter) {
        open = current;
      } else {
        // The old item loses its highlight before current changes; the top of the loop highlights
        // whichever item is current then, also after help.
        ShowItem(ui, current, false);
        switch (k) {
          case key::kF1:
            ShowHelpWindow(ui, kMenuHelp);
            break;
          case key::kUp:
          case key::kLeft:
            current = current == 0 ? kItems - 1 : current - 1;
            break;
          case key::kRight:
          case key::kDown:
            current = current == kItems - 1 ? 0 : current + 1;
            break;
          case key::kHome:
          case key::kPgUp:
            current = 0;
            break;
          case key::kEnd:
          case key::kPgDn:
            current = kItems - 1;
            break;
          default:
            break;
        }
        continue;
      }
    }
    // Opening an item makes it current, as its letter does.
    if (open != current) {
      ShowItem(ui, current, false);
      current = open;
      ShowItem(ui, current, true);
    }
    const int k = kMenu[std::size_t(current)].screen(editor, ui);
    // With open set, the next pass skips reading a key and goes straight to the neighbour,
    // wrapping at the ends: PgDn in Routes (5) opens General information (0).
    if (k == key::kPgUp) {
      open = current == 0 ? kItems - 1 : current - 1;
    } else if (k == key::kPgDn) {
      open = current == kItems - 1 ? 0 : current + 1;
    } else {
      // Back to waiting for a key, with the highlight on the screen just left, which after
      // chaining may not be the one first chosen.
      open = -1;
    }
  }

  tui::CloseWindow(ui, menu, 0x0F);
  if (answer == kAnswerYes) {
    ShowStatusLine(ui.screen, "Writing configuration to MARLOCK.NEW");
    WriteEditorConfiguration(editor, ui);
  }
  tui::RestoreCursorShape(ui, shape);
  return answer;
}

int RunEditorSession(Editor& editor, tui::Ui& ui) {
  tui::TextWindow* notice = tui::OpenWindow(ui, 7, 25, 6, 30, ui.palette.messageBox, {});
  if (notice == nullptr) throw tui::FatalError(std::string(kNoMemoryMessage));
  ShowNotice(ui);
  // Without this the notice might not be visible during the pause.
  ui.screen.Refresh();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  InitEditorConfiguration(editor);
  // Needs the tables initialised by the call above, and the notice still open as the current
  // window, since progress is printed into it.
  ReadEditorConfiguration(editor, ui);
  tui::CloseWindow(ui, notice, 0x0F);
  const int answer = MainMenu(editor, ui);
  ui.screen.SetWindow({});
  ui.screen.SetAttribute(0x07);
  ui.screen.ClearWindow();
  return answer;
}

int EditorMain(const std::vector<std::string>& args) {
  // Recognised only as the sole argument; otherwise the first word is treated as the conference
  // path.
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("marlset %c.%c\n", kVersionMajor, kVersionMinor);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--help") {
    // The usage of the abnormal exit, asked for: without its first line.
    const std::string usage = AbnormalExitText(kExitUsage);
    // If the text had no line break, find would give npos, npos + 1 wraps to 0, and the whole text
    // would be printed.
    std::printf("%s", usage.substr(usage.find('\n') + 1).c_str());
    return 0;
  }
  // Declared outside the try block so that the handlers can still reach it and give back the
  // terminal before they print.
  std::unique_ptr<platform::TerminalScreen> screen;
  try {
    auto editor = std::make_unique<Editor>();
    ReadArguments(*editor, args);
    // Done before the terminal is opened, so a failure here is reported without the screen ever
    // being taken over.
    ReadConferenceList(*editor, editor->conferencePath);
    std::string error;
    screen = platform::TerminalScreen::Open(error);
    if (!screen) {
      std::printf("MARLSET needs a terminal: %s\n", error.c_str());
      return 1;
    }
    DrawEditorScreen(*screen);
    tui::Ui ui(*screen, ChoosePalette(editor->monochrome, *screen));
    // The returned answer is not used: leaving with Yes or No both end with status 0.
    RunEditorSession(*editor, ui);
    screen.reset();
    return 0;
  } catch (const tui::FatalError& e) {
    screen.reset();
    std::printf("%s", e.what());
    std::fflush(stdout);
    return 1;
  } catch (const platform::TerminalLost&) {
    screen.reset();
    std::printf("MARLSET: the terminal has gone\n");
    return 1;
  } catch (const std::bad_alloc&) {
    screen.reset();
    std::printf("%s", AbnormalExitText(kExitMemory).c_str());
    return 1;
  }
}

}  // namespace editor
