#include <string>
#include <vector>

#include "gateway/driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return gateway::RunMarlock(args, platform::Env::System(), platform::Console::Standard());
}
