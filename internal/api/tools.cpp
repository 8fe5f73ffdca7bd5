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
    rulesToolRows,      // "rules"
    carveToolRows,      // "carve"
    diffToolRows,       // "diff", "timestamps"
    digestToolRows,     // "hashes", "entropy", "keys"
    reportToolRows,     // "iocs", "overview", "case"
    parseToolRows,      // "parse"
    pdfToolRows,        // "pdf"
    disasmToolRows,     // "disasm"
    rodizovaToolRows,   // "rodizova"
    squashfsToolRows,   // "squashfs"
    stegoToolRows,      // "stego", "metadata"
    spectrogramToolRows,  // "spectrogram-view", "spectrogram-encode", "spectrogram-insert"
};

// ---- View family ----

ToolResult runHex(const ToolCall& c) {
  const int64_t bytes = intParam(c.params, "bytes", 1024);
  const int64_t width = intParam(c.params, "width", 16);
  return ListReply("rows", quillmoraHexRows(*c.doc, c.start, bytes, width), wire::WriteHexRow);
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
    if (const ToolRow* r = findToolRow(f(), name)) return r;
  }
  return nullptr;
}

const ToolRow* findToolRow(std::span<const ToolRow> rows, std::string_view name) {
  for (const ToolRow& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

namespace {

// Engines stop at the list and reply ceilings with the advice for a tool
// that takes a max; the row knows what this tool takes, and a reply that
// passes the reply ceiling only once it is written carries the advice with
// it.
ToolResult WithRowAdvice(const ToolRow& row, ToolResult r) {
  if (row.ceiling_advice == kit::kLowerMaxAdvice) return r;
  if (r) {
    r->set_ceiling_advice(row.ceiling_advice);
    return r;
  }
  if (r.error() == kit::TooManyItems()) return kit::Fail(kit::TooManyItems(row.ceiling_advice));
  if (r.error() == kit::ReplyTooLarge()) return kit::Fail(kit::ReplyTooLarge(row.ceiling_advice));
  return r;
}

ToolResult runLocked(quillmoraState& st, const ToolRow* row, const std::string& tool,
                     const ToolParams& params) {
  if (!st.doc) return kit::Fail("open a file first");
  const int64_t start = int64Param(params, "start", 0);
  const int64_t length = int64Param(params, "length", -1);
  // Names are exact: no trimming, no case folding. A lock-free tool reached
  // here answers through its `run` (for "case": it must run through the
  // service).
  if (row == nullptr || row->run == nullptr) return kit::Fail("unknown tool: " + tool);
  const ToolCall call{st, st.doc, params, start, length};
  return WithRowAdvice(*row, row->run(call));
}

// `row` is the table's row for the name, looked up beforehand (the table is
// constant), or nullptr.
ToolResult runTool(Service& svc, const std::string& tool, const ToolParams& params, const ToolRow* row) {
  quillmoraState& st = quillmoraEngine(&svc);
  std::unique_lock lock(st.mu);
  // Before the name counts: every name gets this while nothing is open.
  if (!st.doc) return kit::Fail("open a file first");
  if (row != nullptr && row->handoff != nullptr) {
    // These run without the lock on the document current now; a later open
    // does not reach them.
    DocumentPtr doc = st.doc;
    lock.unlock();
    return WithRowAdvice(*row, row->handoff(svc, std::move(doc), params));
  }
  // The lock is released on every way out, an exception included.
  return runLocked(st, row, tool, params);
}

}  // namespace

ToolResult runToolLocked(quillmoraState& st, const std::string& tool, const ToolParams& params) {
  return runLocked(st, findToolRow(tool), tool, params);
}

ToolResult runToolLocked(quillmoraState& st, const std::string& tool, const ToolParams& params,
                         std::span<const ToolRow> rows) {
  return runLocked(st, findToolRow(rows, tool), tool, params);
}

Result<Reply> Service::QuillmoraRunToolReply(const std::string& tool, const json::Value& params) {
  return runTool(*this, tool, params, findToolRow(tool));
}

Result<json::Value> Service::QuillmoraRunTool(const std::string& tool, const json::Value& params) {
  auto r = QuillmoraRunToolReply(tool, params);
  if (!r) return kit::Fail(r.error());
  return std::move(*r).ToValue();
}

ToolResult runToolWithTable(Service& svc, const std::string& tool, const ToolParams& params,
                            std::span<const ToolRow> rows) {
  return runTool(svc, tool, params, findToolRow(rows, tool));
}

Result<kit::Bytes> rangeBytes(quillmoraState& st, int64_t start, int64_t length) {
  const int64_t size = st.doc->Size();
  if (start < 0) start = 0;
  if (length < 0 || kit::SatAdd(start, length) > size) length = size - start;
  if (length < 0) length = 0;
  return st.doc->Range(start, length);
}

}  // namespace quillmora::api
