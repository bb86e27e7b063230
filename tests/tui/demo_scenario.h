// What the demo program shows: a screen like the editor's, a message box
// and a small form. The tmux test runs it in a real terminal and the same
// code on a headless screen, and compares the two.
#pragma once

#include <cstdint>
#include <string>

#include "tui/ui.h"

namespace tui_demo {

struct DemoResults {
  int answer = -1;           // of the message box
  int key = 0;               // that ended the form
  int last = -1;             // LastFormField
  std::string number;
  std::string name;
  std::int16_t interface = 0;
  std::int16_t bell = 0;
  std::int16_t network = 0;
  bool insertMode = false;
  std::string Text() const;  // one "name=value" line each
};

DemoResults RunDemo(tui::Ui& ui);

}  // namespace tui_demo
