// The stego family: "stego" (where a picture or RIFF file declares its end,
// the size of what follows and the signatures found in it). The report is
// written straight into the reply.
#include <memory>
#include <utility>

#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/engines.h"
#include "quillmora/stego/stego.h"

namespace quillmora::api {

namespace {

void WriteStegoReport(kit::json::Writer& w, const stego::AppendedReport& r) {
  // The picture-metadata scan is not part of this build; its member is
  // sent as null, as for a picture whose metadata cannot be read.
  wire::WriteAppendedReport(w, r, true, nullptr);
}

ToolResult runStego(const ToolCall& c) {
  return Reply(std::make_shared<const RecordBody<stego::AppendedReport, WriteStegoReport>>(
      stego::AnalyseAppended(*c.doc)));
}

constexpr ToolRow kStegoRows[] = {
    {"stego", runStego},
};

}  // namespace

std::span<const ToolRow> stegoToolRows() { return kStegoRows; }

}  // namespace quillmora::api
