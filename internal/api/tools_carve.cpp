// The carve family: "carve" (files embedded in the tool range, found by
// their magic bytes and measured by their format's validator).
#include "api/tools.h"
#include "quillmora/analysis/carve.h"

namespace quillmora::api {

namespace {

json::Value carveItemMap(const analysis::CarveItem& it) {
  json::Map m;
  m.emplace("kind", it.Kind);
  m.emplace("extension", it.Extension);
  m.emplace("offset", it.Offset);
  m.emplace("length", it.Length);
  m.emplace("confidence", it.Confidence);
  m.emplace("status", analysis::CarveStatusName(it.Status));
  m.emplace("sigIndex", it.SigIndex);
  return json::Value(std::move(m));
}

ToolResult runCarve(const ToolCall& c) {
  const int64_t max = intParam(c.params, "max", 256);
  auto items = analysis::Carve(*c.doc, c.start, c.length, max);
  if (!items) return kit::Fail(items.error());
  json::Array list;
  list.reserve(items->size());
  for (const analysis::CarveItem& it : *items) list.push_back(carveItemMap(it));
  json::Map out;
  out.emplace("items", std::move(list));
  return json::Value(std::move(out));
}

constexpr ToolRow kCarveRows[] = {
    {"carve", runCarve},
};

}  // namespace

std::span<const ToolRow> carveToolRows() { return kCarveRows; }

}  // namespace quillmora::api
