// The diff family: "diff" (the working document against the compare
// document, byte by byte at equal offsets) and "timestamps" (dates stored
// as numbers). Both answers can hold long lists: the engines' records are
// written straight into the reply (api/wire/diff.h).
#include <memory>
#include <utility>

#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/diff.h"
#include "quillmora/analysis/diff.h"
#include "quillmora/analysis/timestamps.h"

namespace quillmora::api {

namespace {

ToolResult runDiff(const ToolCall& c) {
  if (!c.st.cmp) return kit::Fail("open a compare file first");
  auto d = analysis::Diff(*c.doc, *c.st.cmp, c.start, c.length);
  if (!d) return kit::Fail(d.error());
  return Reply(std::make_shared<const RecordBody<analysis::DiffResult, wire::WriteDiff>>(std::move(*d)));
}

ToolResult runTimestamps(const ToolCall& c) {
  const int64_t max = intParam(c.params, "max", 1000);
  auto s = analysis::ScanTimestamps(*c.doc, c.start, c.length, max);
  if (!s) return kit::Fail(s.error());
  return Reply(std::make_shared<const RecordBody<analysis::TimestampScan, wire::WriteTimestamps>>(std::move(*s)));
}

constexpr ToolRow kDiffRows[] = {
    {"diff", runDiff, nullptr, "narrow the range"},
    {"timestamps", runTimestamps},
};

}  // namespace

std::span<const ToolRow> diffToolRows() { return kDiffRows; }

}  // namespace quillmora::api
