/*
 * Draws an editor-like screen through the given Ui, asks a question in a message box and runs a
 * form of five fields. The box's answer is only recorded, so the form follows whatever was chosen.
 * The form edits local variables through references and pointers, and these are copied into the
 * results once it has ended. Text turns the results into a string by which two runs can be
 * compared.
 */
#include "tests/tui/demo_scenario.h"

#include <cstdio>
#include <optional>

#include "tui/form.h"
#include "tui/message_box.h"

namespace tui_demo {

std::string DemoResults::Text() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "answer=%d\nkey=%04X\nlast=%d\nnumber=[%s]\nname=[%s]\ninterface=%d\nbell=%d\n"
                "network=%d\ninsert=%d\n",
                answer, unsigned(key), last, number.c_str(), name.c_str(), interface, bell,
                network, insertMode ? 1 : 0);
  return text;
}

DemoResults RunDemo(tui::Ui& ui) {
  platform::Screen& screen = ui.screen;
  DemoResults results;

  // The editor's screen: title row, shaded background, status line.
  screen.SetWindow({});
  screen.SetAttribute(0x07);
  screen.ClearWindow();
  // PutCell takes the row first and leaves the cursor where it is, so the title printed next still
  // starts at the left edge.
  for (int c = 1; c <= platform::kScreenColumns; ++c) screen.PutCell(1, c, {' ', 0x1A});
  screen.SetAttribute(0x1A);
  screen.Print(" Marlset - Configuration editor for ");
  screen.SetAttribute(0x1E);
  screen.Print("Marlock v1.3");
  for (int r = 2; r < platform::kScreenRows; ++r) {
    for (int c = 1; c <= platform::kScreenColumns; ++c) screen.PutCell(r, c, {0xB1, 0x07});
  }
  // Unlike PutCell, MoveCursor takes the column first: this is column 1 of row 25.
  screen.MoveCursor(1, 25);
  screen.SetAttribute(0x1F);
  screen.Print("Press F1 for help");
  // The help text fills columns 1 to 17, so the fill starts at 18.
  for (int c = 18; c <= platform::kScreenColumns; ++c) screen.PutCell(25, c, {' ', 0x1F});
  tui::SetCursorShape(ui, tui::kCursorHidden);

  results.answer = tui::MessageBox(
      ui, "Write changed configuration to;MARLOCK.NEW;before leaving the program?", "Yes;No");

  tui::TextWindow* window = tui::OpenWindow(ui, 4, 6, 10, 60, ui.palette.formWindow, " Demo form ");
  if (window == nullptr) throw tui::FatalError("Cannot allocate memory!\n");
  const tui::Palette& p = ui.palette;
  tui::PutHotLabel(ui, "@Number", 2, 2, p.label, p.labelHot);
  tui::PutHotLabel(ui, "S@ysop", 2, 3, p.label, p.labelHot);
  tui::PutHotLabel(ui, "@Interface", 2, 5, p.label, p.labelHot);
  tui::PutHotLabel(ui, "Switches", 30, 5, p.label, p.labelHot);

  // The form writes into these variables, so they must outlive it. A string's length is the
  // field's length: 4 characters here, 5 + 15 = 20 for the name.
  std::string number = " 200";
  std::string name = "Sysop" + std::string(15, ' ');
  std::int16_t interface = 3;
  std::int16_t bell = 1;
  std::int16_t network = 0;
  std::optional<tui::Form> form = tui::AllocateForm(5);
  if (!form) throw tui::FatalError("Cannot allocate memory!\n");
  tui::DefineTextField(*form, 0, 12, 2, number, "NNNN", tui::key::AltLetter('N'), nullptr);
  tui::DefineTextField(*form, 1, 12, 3, name, "", tui::key::AltLetter('Y'), [&ui] {
    tui::ShowHelp(ui, 6, 25, 6, 51, "\r\n Sysop of this node.\r\n\r\n Example: Joe Sysop");
  });
  tui::DefineChoiceField(*form, 2, 2, 6, &interface, "None      ;Binkley   ;FrontDoor ;InterMail ",
                         tui::key::AltLetter('I'), nullptr);
  tui::DefineCheckField(*form, 3, 30, 6, &bell, "Be@ll    ", tui::key::AltLetter('L'), nullptr);
  tui::DefineCheckField(*form, 4, 30, 7, &network, "N@etwork ", tui::key::AltLetter('E'), nullptr);
  bool insertMode = false;
  results.key = tui::RunForm(ui, *form, 5, insertMode, 0);
  // Has to be asked before FreeForm, which empties the optional.
  results.last = tui::LastFormField(*form);
  tui::FreeForm(form);
  tui::CloseWindow(ui, window, 0x0F);

  results.number = number;
  results.name = name;
  results.interface = interface;
  results.bell = bell;
  results.network = network;
  results.insertMode = insertMode;
  return results;
}

}  // namespace tui_demo
