// marlset [-d dir] path [/m]: the configuration editor of marlock.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "editor/menu.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The system directory, as marlock takes it: "-d dir" first, else
  // MARLOCK_DIR. The editor works there (MARLOCK.CFG, MARLOCK.NEW, the
  // bases it offers to create); the conference list stays named from where
  // it was started.
  std::string directory;
  if (const char* named = std::getenv("MARLOCK_DIR")) directory = named;
  if (args.size() >= 2 && args[0] == "-d") {
    directory = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (!args.empty() && args[0].starts_with("-d") && args[0].size() > 2) {
    directory = args[0].substr(2);
    args.erase(args.begin());
  }
  if (!directory.empty()) {
    std::error_code error;
    if (!args.empty() && !args[0].starts_with("--")) {
      const std::filesystem::path absolute = std::filesystem::absolute(args[0], error);
      if (!error) args[0] = absolute.string();
    }
    if (::chdir(directory.c_str()) != 0) {
      std::printf("Cannot open %s: %s\n", directory.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return editor::EditorMain(args);
}
