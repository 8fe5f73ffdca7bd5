// The diff family: "diff" (the working document against the compare
// document, byte by byte at equal offsets) and "timestamps" (dates stored
// as numbers). The engines return records; the maps are made here.
#include <string>

#include "api/tools.h"
#include "quillmora/analysis/diff.h"
#include "quillmora/analysis/timestamps.h"

namespace quillmora::api {

namespace {

json::Value regionMap(const analysis::DiffRegion& r) {
  json::Map m;
  m.emplace("offset", r.Offset);
  m.emplace("length", r.Length);
  m.emplace("kind", analysis::DiffKindName(r.Kind));
  return json::Value(std::move(m));
}

json::Value blockMap(const analysis::DiffBlock& b) {
  json::Map m;
  m.emplace("offset", b.Offset);
  m.emplace("length", b.Length);
  m.emplace("changedBytes", b.ChangedBytes);
  m.emplace("editBytes", b.EditBytes);
  m.emplace("addBytes", b.AddBytes);
  m.emplace("removeBytes", b.RemoveBytes);
  m.emplace("similarity", b.Similarity);
  return json::Value(std::move(m));
}

ToolResult runDiff(const ToolCall& c) {
  if (!c.st.cmp) return kit::Fail("open a compare file first");
  auto d = analysis::Diff(*c.doc, *c.st.cmp, c.start, c.length);
  if (!d) return kit::Fail(d.error());
  json::Array regions;
  regions.reserve(d->Regions.size());
  for (const auto& r : d->Regions) regions.push_back(regionMap(r));
  json::Array blocks;
  blocks.reserve(d->Blocks.size());
  for (const auto& b : d->Blocks) blocks.push_back(blockMap(b));
  json::Map out;
  out.emplace("regionCount", static_cast<int64_t>(regions.size()));
  out.emplace("regions", std::move(regions));
  out.emplace("blockCount", static_cast<int64_t>(blocks.size()));
  out.emplace("blocks", std::move(blocks));
  out.emplace("blockSize", d->BlockSize);
  out.emplace("editBytes", d->EditBytes);
  out.emplace("addBytes", d->AddBytes);
  out.emplace("removeBytes", d->RemoveBytes);
  out.emplace("aSize", d->ASize);
  out.emplace("bSize", d->BSize);
  return json::Value(std::move(out));
}

json::Value timestampMap(const analysis::TimestampHit& h) {
  json::Map m;
  m.emplace("kind", analysis::TimestampKindName(h.Kind));
  m.emplace("offset", h.Offset);
  m.emplace("length", int64_t{h.Length});
  m.emplace("iso", analysis::TimestampISO(h.Unix));
  m.emplace("unix", h.Unix);
  return json::Value(std::move(m));
}

ToolResult runTimestamps(const ToolCall& c) {
  const int64_t max = intParam(c.params, "max", 1000);
  auto s = analysis::ScanTimestamps(*c.doc, c.start, c.length, max);
  if (!s) return kit::Fail(s.error());
  json::Array hits;
  hits.reserve(s->Hits.size());
  for (const auto& h : s->Hits) hits.push_back(timestampMap(h));
  // Only the kinds that occurred.
  json::Map counts;
  for (size_t k = 0; k < analysis::kTimestampKinds; ++k) {
    if (s->Counts[k] > 0) {
      counts.emplace(analysis::TimestampKindName(static_cast<analysis::TimestampKind>(k)), s->Counts[k]);
    }
  }
  json::Map out;
  out.emplace("hits", std::move(hits));
  out.emplace("counts", std::move(counts));
  return json::Value(std::move(out));
}

constexpr ToolRow kDiffRows[] = {
    {"diff", runDiff},
    {"timestamps", runTimestamps},
};

}  // namespace

std::span<const ToolRow> diffToolRows() { return kDiffRows; }

}  // namespace quillmora::api
