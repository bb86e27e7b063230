// pcbpost: posts a message into a PCBoard message base, the way a caller's
// message would arrive there, creating the base and its directories when
// they do not exist.
// Used by the sample system and handy for trying a gateway set-up.
//
//   pcbpost MSGFILE FROM TO SUBJECT [private] < text
//   pcbpost --create MSGFILE          (only creates the empty base)
//   pcbpost --help | --version
//
// MSGFILE is the message file, e.g. pcb/cecho/MSGS; its index is MSGFILE.NDX.
//
// The text is read from standard input; its lines become PCBoard lines.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "gateway/store/pcboard.h"

namespace {

constexpr const char* kUsage =
    "usage: pcbpost MSGFILE FROM TO SUBJECT [private] < text\n"
    "       pcbpost --create MSGFILE\n"
    "       pcbpost --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("pcbpost %c.%c\n", gateway::kVersionMajor, gateway::kVersionMinor);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    std::fputs("Posts the text on standard input into the PCBoard base MSGFILE (index MSGFILE.NDX),\n"
               "creating the base and its directories when missing; --create only creates them.\n",
               stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  const bool createOnly = argc == 3 && std::string(argv[1]) == "--create";
  if (createOnly) ++argv;
  if (argc < 5 && !createOnly) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  platform::Env& env = platform::Env::System();
  gateway::Context ctx(env, platform::Console::Standard());
  gateway::AreaRecord area;
  area.echoTag = "POST";
  std::string file = argv[1];
  std::size_t slash = file.find_last_of("/\\");
  area.basePath = slash == std::string::npos ? "." : file.substr(0, slash);
  area.msgsName = slash == std::string::npos ? file : file.substr(slash + 1);
  std::error_code ec;
  std::filesystem::create_directories(platform::ResolvePath(area.basePath), ec);
  if (ec) {
    std::fprintf(stderr, "pcbpost: cannot create %s: %s\n", area.basePath.c_str(), ec.message().c_str());
    return 1;
  }
  ctx.cfg.areas.push_back(area);
  // A caller's message is written under the record lock, as PCBoard on a
  // network writes it: a gateway importing into the base meanwhile waits.
  ctx.cfg.networkMode = true;

  if (createOnly) {
    try {
      gateway::CreateBaseIfMissing(ctx, 0);
    } catch (const gateway::ProgramExit& exit) {
      return exit.status;
    }
    return 0;
  }

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string text;
  for (char c : input) {
    if (c == '\r') continue;
    text.push_back(c == '\n' ? static_cast<char>(gateway::kPcbLineEnd) : c);
  }

  platform::LocalTime now = env.Now();
  gateway::PcbMessageFields fields;
  fields.dateTime = gateway::Format("%02d %s %02d  %02d:%02d:%02d", now.day,
                                    std::string(platform::MonthName(now.month)).c_str(), now.year % 100,
                                    now.hour, now.minute, now.second);
  fields.fromName = argv[2];
  fields.toName = argv[3];
  fields.subject = argv[4];
  fields.attribute = (argc > 5 && std::string(argv[5]) == "private") ? 1 : 0;
  try {
    gateway::CreateBaseIfMissing(ctx, 0);
    gateway::PostLocalMessage(ctx, 0, fields, text);
    gateway::WriteLocalPosts(ctx);
  } catch (const gateway::ProgramExit& exit) {
    return exit.status;
  }
  return 0;
}
