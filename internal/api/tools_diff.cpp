// The diff family: "diff" (the working document against the compare
// document, byte by byte at equal offsets) and "timestamps" (dates stored
// as numbers). Both answers can hold long lists: the engines' records are
// written straight into the reply.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "api/tools.h"
#include "quillmora/analysis/diff.h"
#include "quillmora/analysis/timestamps.h"

namespace quillmora::api {

namespace {

using analysis::TimestampKind;
using kit::json::Writer;

// {"kind", "length", "offset"}
void writeDiffRegion(Writer& w, const analysis::DiffRegion& r) {
  w.BeginMap();
  w.Key("kind");
  w.Text(analysis::DiffKindName(r.Kind));
  w.Key("length");
  w.Int(r.Length);
  w.Key("offset");
  w.Int(r.Offset);
  w.EndMap();
}

// {"addBytes", "changedBytes", "editBytes", "length", "offset",
// "removeBytes", "similarity"}
void writeDiffBlock(Writer& w, const analysis::DiffBlock& b) {
  w.BeginMap();
  w.Key("addBytes");
  w.Int(b.AddBytes);
  w.Key("changedBytes");
  w.Int(b.ChangedBytes);
  w.Key("editBytes");
  w.Int(b.EditBytes);
  w.Key("length");
  w.Int(b.Length);
  w.Key("offset");
  w.Int(b.Offset);
  w.Key("removeBytes");
  w.Int(b.RemoveBytes);
  w.Key("similarity");
  w.Real(b.Similarity);
  w.EndMap();
}

class DiffBody final : public ReplyBody {
 public:
  explicit DiffBody(analysis::DiffResult d) : d_(std::move(d)) {}
  void Write(Writer& w) const override {
    w.BeginMap();
    w.Key("aSize");
    w.Int(d_.ASize);
    w.Key("addBytes");
    w.Int(d_.AddBytes);
    w.Key("bSize");
    w.Int(d_.BSize);
    w.Key("blockCount");
    w.Int(static_cast<int64_t>(d_.Blocks.size()));
    w.Key("blockSize");
    w.Int(d_.BlockSize);
    w.Key("blocks");
    w.BeginArray();
    for (const auto& b : d_.Blocks) {
      if (!w.ok()) return;
      writeDiffBlock(w, b);
    }
    w.EndArray();
    w.Key("editBytes");
    w.Int(d_.EditBytes);
    w.Key("regionCount");
    w.Int(static_cast<int64_t>(d_.Regions.size()));
    w.Key("regions");
    w.BeginArray();
    for (const auto& r : d_.Regions) {
      if (!w.ok()) return;
      writeDiffRegion(w, r);
    }
    w.EndArray();
    w.Key("removeBytes");
    w.Int(d_.RemoveBytes);
    w.EndMap();
  }

 private:
  analysis::DiffResult d_;
};

ToolResult runDiff(const ToolCall& c) {
  if (!c.st.cmp) return kit::Fail("open a compare file first");
  auto d = analysis::Diff(*c.doc, *c.st.cmp, c.start, c.length);
  if (!d) return kit::Fail(d.error());
  return Reply(std::make_shared<const DiffBody>(std::move(*d)));
}

// {"iso", "kind", "length", "offset", "unix"}
void writeTimestampHit(Writer& w, const analysis::TimestampHit& h) {
  w.BeginMap();
  w.Key("iso");
  w.Text(analysis::TimestampISO(h.Unix));
  w.Key("kind");
  w.Text(analysis::TimestampKindName(h.Kind));
  w.Key("length");
  w.Int(h.Length);
  w.Key("offset");
  w.Int(h.Offset);
  w.Key("unix");
  w.Int(h.Unix);
  w.EndMap();
}

// The kinds in ascending order of their names, as "counts" lists them.
constexpr std::array<TimestampKind, analysis::kTimestampKinds> kKindsByName = {
    TimestampKind::FiletimeLE, TimestampKind::OleLE, TimestampKind::UnixBE, TimestampKind::UnixLE,
    TimestampKind::WebkitLE};

class TimestampsBody final : public ReplyBody {
 public:
  explicit TimestampsBody(analysis::TimestampScan s) : s_(std::move(s)) {}
  void Write(Writer& w) const override {
    w.BeginMap();
    // Only the kinds that occurred.
    w.Key("counts");
    w.BeginMap();
    for (TimestampKind k : kKindsByName) {
      const int64_t n = s_.Counts[static_cast<size_t>(k)];
      if (n == 0) continue;
      w.Key(analysis::TimestampKindName(k));
      w.Int(n);
    }
    w.EndMap();
    w.Key("hits");
    w.BeginArray();
    for (const auto& h : s_.Hits) {
      if (!w.ok()) return;
      writeTimestampHit(w, h);
    }
    w.EndArray();
    w.EndMap();
  }

 private:
  analysis::TimestampScan s_;
};

ToolResult runTimestamps(const ToolCall& c) {
  const int64_t max = intParam(c.params, "max", 1000);
  auto s = analysis::ScanTimestamps(*c.doc, c.start, c.length, max);
  if (!s) return kit::Fail(s.error());
  return Reply(std::make_shared<const TimestampsBody>(std::move(*s)));
}

constexpr ToolRow kDiffRows[] = {
    {"diff", runDiff},
    {"timestamps", runTimestamps},
};

}  // namespace

std::span<const ToolRow> diffToolRows() { return kDiffRows; }

}  // namespace quillmora::api
