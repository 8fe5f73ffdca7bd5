// The stego family: "stego" (where a picture or RIFF file declares its end,
// the size of what follows, the signatures found in it and the picture's
// metadata) and "metadata" (the text-bearing metadata of a PNG, JPEG or GIF
// picture). Both answers are written straight into the reply.
#include <memory>
#include <optional>
#include <utility>

#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/engines.h"
#include "quillmora/stego/stego.h"

namespace quillmora::api {

namespace {

struct StegoAnswer {
  stego::AppendedReport report;
  // None when the picture's metadata could not be read: sent as null.
  std::optional<std::vector<stego::MetaEntry>> metadata;
};

void WriteStegoAnswer(kit::json::Writer& w, const StegoAnswer& a) {
  wire::WriteAppendedReport(w, a.report, true, a.metadata ? &*a.metadata : nullptr);
}

ToolResult runStego(const ToolCall& c) {
  StegoAnswer a{stego::AnalyseAppended(*c.doc), std::nullopt};
  // Not every file is a picture: its metadata is then null, not an error.
  if (auto meta = stego::ScanMetadata(*c.doc)) a.metadata = std::move(*meta);
  return Reply(std::make_shared<const RecordBody<StegoAnswer, WriteStegoAnswer>>(std::move(a)));
}

ToolResult runMetadata(const ToolCall& c) {
  auto items = stego::ScanMetadata(*c.doc);
  if (!items) return kit::Fail(items.error());
  return ListReply("items", std::move(*items), wire::WriteMetaEntry);
}

constexpr ToolRow kStegoRows[] = {
    {"stego", runStego},
    {"metadata", runMetadata},
};

}  // namespace

std::span<const ToolRow> stegoToolRows() { return kStegoRows; }

}  // namespace quillmora::api
