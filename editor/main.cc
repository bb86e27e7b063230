// marlset path [/m]: the configuration editor of marlock.
#include <string>
#include <vector>

#include "editor/menu.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return editor::EditorMain(args);
}
