// A small program on the real terminal: a message box and a form. Writes
// what was chosen and typed to the file named by its argument.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/terminal_screen.h"
#include "tests/tui/demo_scenario.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tui_demo result-file\n");
    return 2;
  }
  tui_demo::DemoResults results;
  try {
    std::string error;
    std::unique_ptr<platform::TerminalScreen> screen = platform::TerminalScreen::Open(error);
    if (!screen) {
      std::fprintf(stderr, "tui_demo: %s\n", error.c_str());
      return 1;
    }
    tui::Ui ui(*screen, screen->IsMonochrome() ? tui::kMonochromePalette : tui::kColourPalette);
    results = tui_demo::RunDemo(ui);
  } catch (const std::exception& e) {
    std::printf("%s", e.what());
    return 1;
  }
  std::ofstream(argv[1]) << results.Text();
  return 0;
}
