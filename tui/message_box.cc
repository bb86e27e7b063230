/*
 * Shows modal windows over whatever the screen holds and waits there for a key. The message box
 * cuts its strings into views, lays them out, opens a window and loops on ReadKey until a button
 * or ESC decides the result. It reads the text window, cursor and attribute first, because opening
 * and drawing change them.
 */
#include "tui/message_box.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace tui {
namespace {

// Neighbouring separators give empty parts: "A;;B" yields three, and an empty list yields one
// empty part. The views point into the caller's characters.
std::vector<std::string_view> Split(std::string_view list) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t semicolon = list.find(';');
    parts.push_back(list.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return parts;
    list.remove_prefix(semicolon + 1);
  }
}

int Upper(int key) { return (key >= 'a' && key <= 'z') ? key - 'a' + 'A' : key; }

struct Button {
  std::string_view label;
  int column = 0;
  int hotKey = 0;
};

}  // namespace

int MessageBox(Ui& ui, std::string_view text, std::string_view buttons) {
  if (text.empty()) return 0;
  platform::Screen& screen = ui.screen;
  const platform::ScreenRect window = screen.Window();
  const std::uint8_t attribute = screen.Attribute();
  const int column = screen.CursorColumn();
  const int row = screen.CursorRow();
  const platform::CursorShape shape = GetCursorShape(ui);

  std::vector<std::string_view> lines;
  std::vector<Button> choices;
  try {
    lines = Split(text);
    for (std::string_view label : Split(buttons.empty() ? std::string_view("OK") : buttons)) {
      choices.push_back(Button{label, 0, label.empty() ? 0 : Upper(label[0])});
    }
  } catch (const std::bad_alloc&) {
    throw FatalError("Cannot allocate memory!\n");
  }
  const int count = int(lines.size());
  int w = 0;
  for (std::string_view line : lines) w = std::max(w, int(line.size()));
  ++w;
  int b = 0;
  for (Button& button : choices) {
    button.column = 2 + b;
    b += int(button.label.size()) + 3;
  }
  // A 20-character line gives w = 21; a lone OK button gives b = 5, so it moves right by (21 - 5)
  // / 2 = 8, from column 2 to 10.
  if (b >= w) {
    w = b;
  } else {
    for (Button& button : choices) button.column += (w - b) / 2;
  }

  // A height of count + 3 leaves count + 2 rows inside the frame: the text, a blank row, then the
  // buttons.
  TextWindow* box = OpenWindow(ui, 11 - count / 2, 39 - w / 2, count + 3, w + 2, ui.palette.messageBox);
  if (box == nullptr) throw FatalError("Cannot allocate memory!\n");
  for (int m = 1; m <= count; ++m) {
    const std::string_view line = lines[std::size_t(m - 1)];
    screen.MoveCursor((w - int(line.size())) / 2 + 2, m);
    screen.Print(line);
  }
  const auto show = [&](const Button& button, std::uint8_t shown) {
    screen.SetAttribute(shown);
    screen.MoveCursor(button.column, count + 2);
    screen.PutChar(' ');
    screen.Print(button.label);
    screen.PutChar(' ');
  };
  for (const Button& button : choices) show(button, ui.palette.messageBox);
  SetCursorShape(ui, kCursorHidden);

  const int last = int(choices.size()) - 1;
  int current = 0;
  // Starts below zero because 0 already stands for ESC.
  int result = -1;
  while (result < 0) {
    show(choices[std::size_t(current)], ui.palette.messageButton);
    const int key = ReadKey(ui);
    // Back to the idle colour before the key is handled, so that moving on does not leave two
    // buttons highlighted.
    show(choices[std::size_t(current)], ui.palette.messageBox);
    if (key == key::kEnter) {
      result = current + 1;
    } else if (key == key::kEscape) {
      result = 0;
    } else if (key == key::kLeft) {
      current = current == 0 ? last : current - 1;
    } else if (key == key::kRight) {
      current = current == last ? 0 : current + 1;
    } else {
      const int wanted = Upper(key);
      // The first match wins when several labels share a first letter.
      for (int i = 0; i <= last && result < 0; ++i) {
        if (choices[std::size_t(i)].hotKey == wanted) result = i + 1;
      }
    }
  }

  CloseWindow(ui, box, 0x0F);
  RestoreCursorShape(ui, shape);
  // The window is set before the cursor, whose position counts from the window's corner.
  screen.SetWindow(window);
  screen.MoveCursor(column, row);
  screen.SetAttribute(attribute);
  return result;
}

int ShowHelp(Ui& ui, int top, int left, int height, int width, std::string_view text) {
  TextWindow* help = OpenWindow(ui, top, left, height, width, ui.palette.helpWindow, " Help ");
  if (help == nullptr) return 1;
  const platform::CursorShape shape = GetCursorShape(ui);
  SetCursorShape(ui, kCursorHidden);
  ui.screen.Print(text);
  ReadKey(ui);
  CloseWindow(ui, help, 0x0F);
  RestoreCursorShape(ui, shape);
  return 0;
}

}  // namespace tui
