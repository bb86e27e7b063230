// libFuzzer target: each input is a PCBoard base, the message file and its
// index, as PCBoard leaves it: exported as the export scan reads it (to the
// linked nodes' packets or, for the netmail conference MATRIX, into stored
// netmail), then opened for import as the toss opens it (its header read)
// and one message appended.
//
// Input: one byte of settings (bit 7: the netmail conference instead of
// C_ECHO; bit 6: IGNORE_ECHO OFF; bits 0-5: the last-read pointer), two
// bytes (little-endian) with the length of the index, the index, then the
// message file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "gateway/core/output.h"
#include "gateway/export/export.h"
#include "gateway/handoff/outbound.h"
#include "gateway/store/pcboard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t settings = data[0];
  const std::size_t indexLength = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  const std::string_view index = fuzzing::Bytes(data + 3, indexLength);
  const std::string_view messages = fuzzing::Bytes(data + 3 + indexLength, size - 3 - indexLength);

  fuzzing::FreshRoot();
  fuzzing::GatewayRun run;
  gateway::Context& ctx = run.ctx;
  try {
    fuzzing::Configure(run);
    const bool netmail = settings & 0x80;
    ctx.cfg.ignoreEcho = (settings & 0x40) ? 0 : 1;
    const int areaIndex = netmail ? ctx.cfg.areaCount : 0;
    const std::string base = netmail ? "matrix/MATRIX" : "cecho/MSGS";
    fuzzing::Write(base, messages);
    fuzzing::Write(base + ".NDX", index);
    for (const char* dir : {"out", "mail", "mailer"}) fuzzing::fs::create_directory(dir);

    gateway::MakePacketNames(ctx, gateway::kExportMode);
    gateway::AreaRecord& area = ctx.cfg.areas[std::size_t(areaIndex)];
    area.lastRead = settings & 0x3F;
    if (gateway::OpenBase(ctx, areaIndex, &area.lastRead, gateway::kExportRead) == 0) {
      gateway::ExportArea(ctx, area.echoTag, area.lastRead, area.number, areaIndex);
    }

    const gateway::PcbMessageFields fields{"05 Mar 24  12:34:56", "John Smith", "Jane Roe", "Tossed", 0};
    const std::string text = "Tossed into the base.\xE3";
    if (netmail) {
      gateway::AppendSpecialMessage(ctx, gateway::kMatrixMessage, "FROM: (2:5/10.0)\xE3", fields, text);
      gateway::CloseSpecialBase(ctx);
    } else {
      gateway::OpenBase(ctx, areaIndex, nullptr, gateway::kImportAppend);
      gateway::AppendMessage(ctx, fields, text);
      gateway::CloseBase(ctx);
    }
  } catch (const gateway::ProgramExit&) {
  }
  return 0;
}
