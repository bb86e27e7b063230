// libFuzzer target: each input is MARLOCK.CFG as the editor reads it at
// start-up; the tables it fills are then formatted as MARLOCK.NEW would be
// written. A line the editor cannot take ends it (tui::FatalError), as bad
// input should.
#include <cstddef>
#include <cstdint>

#include "editor/config_file.h"
#include "editor/tables.h"
#include "fuzz/fuzz_support.h"
#include "platform/headless_screen.h"
#include "tui/palette.h"
#include "tui/ui.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FreshRoot();
  fuzzing::Write("MARLOCK.CFG", fuzzing::Bytes(data, size));
  platform::HeadlessScreen screen;
  tui::Ui ui(screen, tui::kColourPalette);
  editor::Editor editor;
  try {
    editor::ReadEditorConfiguration(editor, ui);
    editor::FormatEditorConfiguration(editor);
  } catch (const tui::FatalError&) {
  }
  return 0;
}
