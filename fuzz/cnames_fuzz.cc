// libFuzzer target: each input is PCBoard's CNAMES.@@@ as the editor reads
// it at start-up; the conferences read are then shown in the pick list of
// the Edit AREA form, walked with the cursor keys and one copied into an
// area.
#include <cstddef>
#include <cstdint>

#include "editor/pick_lists.h"
#include "editor/tables.h"
#include "fuzz/fuzz_support.h"
#include "platform/headless_screen.h"
#include "tui/keys.h"
#include "tui/palette.h"
#include "tui/ui.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FreshRoot();
  fuzzing::Write("CNAMES.@@@", fuzzing::Bytes(data, size));
  platform::HeadlessScreen screen;
  tui::Ui ui(screen, tui::kColourPalette);
  editor::Editor editor;
  try {
    editor::ReadConferenceList(editor, "CNAMES.@@@");
    namespace key = tui::key;
    screen.QueueKeys({key::kDown, key::kRight, key::kPgDn, key::kCtrlPgUp, key::kPgUp, key::kLeft, key::kEnter});
    editor::EditorArea& area = editor.areas[0];
    area.echoTag.Set("GENERAL");
    editor::PickConference(editor, ui, editor::PickField::kName, area);
  } catch (const tui::FatalError&) {
  }
  return 0;
}
