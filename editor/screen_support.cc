/*
 * Shared helpers for the editor's screens: they open windows, show help, draw labels and write the
 * status line. The window and help helpers turn a failure into a tui::FatalError, so callers need
 * not test their results.
 */
#include "editor/screen_support.h"

#include "editor/tables.h"
#include "tui/message_box.h"

namespace editor {

// Does not return, so code after a call can rely on the condition that was tested.
void AbnormalExit(int reason) { throw tui::FatalError(AbnormalExitText(reason)); }

tui::TextWindow* OpenScreenWindow(tui::Ui& ui, int top, int left, int height, int width,
                                  std::uint8_t attribute, std::string_view title) {
  tui::TextWindow* window = tui::OpenWindow(ui, top, left, height, width, attribute, title);
  if (window == nullptr) AbnormalExit(kExitMemory);
  return window;
}

tui::TextWindow* OpenNodeWindow(tui::Ui& ui, int top, int left, int height, int width,
                                std::uint8_t attribute, std::string_view title) {
  tui::TextWindow* window = tui::OpenWindow(ui, top, left, height, width, attribute, title);
  // Differs from OpenScreenWindow in the message alone.
  if (window == nullptr) throw tui::FatalError(std::string(kNoMemoryMessage));
  return window;
}

void ShowHelpWindow(tui::Ui& ui, const HelpWindow& help) {
  if (tui::ShowHelp(ui, help.top, help.left, help.height, help.width, help.text) != 0) {
    AbnormalExit(kExitMemory);
  }
}

std::function<void()> HelpAction(tui::Ui& ui, const HelpWindow& help) {
  // help is copied into the action, but ui is held by reference and must outlive it.
  return [&ui, help] { ShowHelpWindow(ui, help); };
}

void PutLabel(tui::Ui& ui, std::string_view text, int column, int row) {
  tui::PutHotLabel(ui, text, column, row, ui.palette.label, ui.palette.labelHot);
}

void ShowStatusLine(platform::Screen& screen, std::string_view text) {
  // Columns count from 1, the text from 0. The blanks after a short text wipe the old line, and a
  // text longer than the row is cut.
  for (int c = 1; c <= platform::kScreenColumns; ++c) {
    const std::size_t i = std::size_t(c - 1);
    const std::uint8_t ch = i < text.size() ? std::uint8_t(text[i]) : std::uint8_t(' ');
    screen.PutCell(platform::kScreenRows, c, platform::Cell{ch, 0x1F});
  }
}

void ShowPathStatus(platform::Screen& screen, std::string_view path, bool& warned) {
  if (IsUnmappedDosPath(path)) {
    ShowStatusLine(screen, DosPathWarning(path));
    warned = true;
  } else if (warned) {
    // The caller keeps warned between calls, so the hint is put back once after a warning and not
    // at each call.
    ShowStatusLine(screen, "Press F1 for help");
    warned = false;
  }
}

}  // namespace editor
