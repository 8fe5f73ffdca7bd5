// The tool runner: the engine-lock discipline, the table of tools and the
// byte-range clamp shared by the tools that read bytes themselves.
#include "api/tools.h"

#include <mutex>

#include "quillmora/kit/bytes.h"

namespace quillmora::api {

namespace {

// ---- The table: one line per engine family ----
using Family = std::span<const ToolRow> (*)();
constexpr Family kToolFamilies[] = {
    viewToolRows,       // "hex"
    transformToolRows,  // "transform"
    patchToolRows,      // "patch-plan", "patch-apply"
    searchToolRows,     // "search", "strings", "multi-search"
};

// ---- View family ----

ToolResult runHex(const ToolCall& c) {
  const int64_t bytes = intParam(c.params, "bytes", 1024);
  const int64_t width = intParam(c.params, "width", 16);
  json::Array rows;
  for (const HexRow& r : quillmoraHexRows(*c.doc, c.start, bytes, width)) rows.push_back(r.ToJSON());
  json::Map out;
  out.emplace("rows", std::move(rows));
  return json::Value(std::move(out));
}

constexpr ToolRow kViewRows[] = {
    {"hex", runHex},
};

}  // namespace

std::span<const ToolRow> viewToolRows() { return kViewRows; }

std::vector<ToolRow> allToolRows() {
  std::vector<ToolRow> rows;
  for (Family f : kToolFamilies) {
    for (const ToolRow& r : f()) rows.push_back(r);
  }
  return rows;
}

const ToolRow* findToolRow(std::string_view name) {
  for (Family f : kToolFamilies) {
    for (const ToolRow& r : f()) {
      if (r.name == name) return &r;
    }
  }
  return nullptr;
}

ToolResult runToolLocked(quillmoraState& st, const std::string& tool, const ToolParams& params) {
  const int64_t start = int64Param(params, "start", 0);
  const int64_t length = int64Param(params, "length", -1);
  const ToolRow* row = findToolRow(tool);
  if (row == nullptr || row->run == nullptr) return kit::Fail("unknown tool: " + tool);
  if (!st.doc) return kit::Fail("open a file first");
  const ToolCall call{st, st.doc, params, start, length};
  return row->run(call);
}

Result<json::Value> Service::QuillmoraRunTool(const std::string& tool, const json::Value& params) {
  quillmoraState& st = quillmoraEngine(this);
  std::unique_lock lock(st.mu);
  if (!st.doc) return kit::Fail("open a file first");
  const ToolRow* row = findToolRow(tool);
  if (row != nullptr && row->handoff != nullptr) {
    DocumentPtr doc = st.doc;
    lock.unlock();
    return row->handoff(*this, std::move(doc), params);
  }
  // The lock is released on every way out, an exception included.
  return runToolLocked(st, tool, params);
}

Result<kit::Bytes> rangeBytes(quillmoraState& st, int64_t start, int64_t length) {
  const int64_t size = st.doc->Size();
  if (start < 0) start = 0;
  if (length < 0 || kit::SatAdd(start, length) > size) length = size - start;
  if (length < 0) length = 0;
  return st.doc->Range(start, length);
}

}  // namespace quillmora::api
