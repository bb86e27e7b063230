// What every screen of the editor shares: the abnormal exit, windows that
// end the program when they cannot be opened, help windows, field labels
// and the status line on row 25.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/screen.h"
#include "tui/ui.h"

namespace editor {

// Ends the editor with "MARLSET abnormal exit: " and the reason's text
// (kExitUsage, kExitConfigFile, kExitMemory, kExitConferenceFile); main
// gives the screen back before printing it.
[[noreturn]] void AbnormalExit(int reason);

// The message of the windows and texts whose shortage ends the program
// without the abnormal exit (the start-up notice, the node screens).
inline constexpr std::string_view kNoMemoryMessage = "Cannot allocate memory!\n";

// OpenWindow, or the abnormal exit "Cannot allocate memory".
tui::TextWindow* OpenScreenWindow(tui::Ui& ui, int top, int left, int height, int width,
                                  std::uint8_t attribute, std::string_view title);
// OpenWindow, or "Cannot allocate memory!" and exit code 1.
tui::TextWindow* OpenNodeWindow(tui::Ui& ui, int top, int left, int height, int width,
                                std::uint8_t attribute, std::string_view title);

// A help window: where it opens (top, left, height, width) and its text.
struct HelpWindow {
  int top;
  int left;
  int height;
  int width;
  std::string_view text;
};

// Shows the help window; the abnormal exit when it cannot be opened.
void ShowHelpWindow(tui::Ui& ui, const HelpWindow& help);
// The same as a form field's help action.
std::function<void()> HelpAction(tui::Ui& ui, const HelpWindow& help);

// A field label at (column, row) in label and labelHot; '@' marks the hot
// letter.
void PutLabel(tui::Ui& ui, std::string_view text, int column, int row);

// Row 25: text padded to 80 columns in 0x1F, whatever window is current.
void ShowStatusLine(platform::Screen& screen, std::string_view text);

// The status line for a path field's value: the warning when it is a DOS
// path marlock cannot open (its drive not in MARLOCK_DRIVES); the usual
// line again when an earlier warning (`warned`) no longer holds.
void ShowPathStatus(platform::Screen& screen, std::string_view path, bool& warned);

}  // namespace editor
