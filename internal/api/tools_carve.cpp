// The carve family: "carve" (files embedded in the tool range, found by
// their magic bytes and measured by their format's validator). The items
// are written straight into the reply.
#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/carve.h"
#include "quillmora/analysis/carve.h"

namespace quillmora::api {

namespace {

ToolResult runCarve(const ToolCall& c) {
  const int64_t max = intParam(c.params, "max", 256);
  auto items = analysis::Carve(*c.doc, c.start, c.length, max);
  if (!items) return kit::Fail(items.error());
  return ListReply("items", std::move(*items), wire::WriteCarveItem);
}

constexpr ToolRow kCarveRows[] = {
    {"carve", runCarve},
};

}  // namespace

std::span<const ToolRow> carveToolRows() { return kCarveRows; }

}  // namespace quillmora::api
