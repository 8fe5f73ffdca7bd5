// The signature-scan family: "rodizova" (every catalogue signature found in
// the working document). The document is scanned in overlapping windows so
// that at most one window is held in memory, with at most
// rodizova::kMaxCandidatesInFlight candidates of it; the hits are written
// straight into the reply.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/rodizova.h"
#include "quillmora/analysis/context.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"
#include "quillmora/rodizova/scanner.h"

namespace quillmora::api {

Result<RodizovaReport> quillmoraRodizovaDocument(const document::Document& doc, int64_t max) {
  const rodizova::Scanner scanner = rodizova::New();
  // A client that leaves ends the scan within a few thousand candidates.
  const analysis::Context& ctx = analysis::Context::Background();
  const rodizova::Scanner::StopTest stop = [&ctx] { return ctx.Cancelled(); };
  const int64_t size = doc.Size();
  RodizovaReport rep;
  rep.FilePath = kit::BaseName(doc.Name());
  rep.ScannedBytes = size;
  rep.MaxResults = max <= 0 ? kRodizovaDefaultMax : max;
  rep.Results.reserve(128);
  std::unordered_set<std::string> seen;
  kit::Bytes window;
  // The fixed part of a hit's record in the reply (keys, quotes, the
  // 36-character identifier, the two flags), a lower bound.
  constexpr uint64_t kRecordBytes = 120;
  uint64_t reply_bytes = 0;
  for (int64_t off = 0; off < size && !rep.Truncated; off += kRodizovaWindowStep) {
    if (Status st = ctx.Err(); !st) return kit::Fail(st.error());
    const int64_t n = std::min(kRodizovaWindowBytes, size - off);
    if (Status st = doc.RangeInto(off, n, window); !st) return kit::Fail(st.error());
    // The window's results are held as offsets and sizes; only those the
    // report keeps are made in full (description, identifier).
    rodizova::BufferScan scan = scanner.ScanBuffer(window, rodizova::kMaxCandidatesInFlight, stop);
    if (scan.stopped()) return kit::Fail(ctx.Err().error());
    for (size_t i = 0; i < scan.size(); ++i) {
      const int64_t at = kit::SatAdd(off, scan.Offset(i));
      const int64_t hit_size = scan.Size(i);
      if (at < 0 || at >= size || hit_size < 0 || hit_size > size - at) continue;
      if (!seen.insert(std::to_string(at) + ":" + scan.Name(i)).second) continue;
      if (i % rodizova::Scanner::kStopEvery == 0) {
        if (Status st = ctx.Err(); !st) return kit::Fail(st.error());
      }
      rodizova::SignatureResult hit = scan.Result(i);
      hit.Offset = at;
      // The reply writes at least these bytes for the hit: past the reply
      // ceiling it would be refused with this same error, so the results
      // are not held (nor the rest of the document scanned) only for that.
      reply_bytes += kRecordBytes + hit.Name.size() + hit.Description.size();
      if (reply_bytes > kit::MaxReplyBytes()) return kit::Fail(kit::ReplyTooLarge());
      rep.Results.push_back(std::move(hit));
      if (static_cast<int64_t>(rep.Results.size()) >= rep.MaxResults) {
        rep.Truncated = true;
        break;
      }
    }
    // A window with more candidates than a scan holds ends the scan: its
    // results are reported as resolved from those held.
    if (scan.truncated()) rep.Truncated = true;
  }
  // Ties of offset and confidence keep the scan's order here: nothing
  // relies on it, and a stable order keeps the answer reproducible.
  std::stable_sort(rep.Results.begin(), rep.Results.end(),
                   [](const rodizova::SignatureResult& a, const rodizova::SignatureResult& b) {
                     if (a.Offset != b.Offset) return a.Offset < b.Offset;
                     return a.Confidence > b.Confidence;
                   });
  return rep;
}

namespace {

// {"results": the report, "signatures": the catalogue's names}.
class RodizovaBody final : public ReplyBody {
 public:
  RodizovaBody(RodizovaReport rep, std::vector<std::string> names)
      : rep_(std::move(rep)), names_(std::move(names)) {}

  // Keys in both maps are written in ascending order; a new key has to go in its sorted place to
  // keep that.
  void Write(json::Writer& w) const override {
    w.BeginMap();
    w.Key("results");
    w.BeginMap();
    w.Key("document_bytes");
    w.Int(rep_.ScannedBytes);
    w.Key("extractions");
    w.BeginMap();
    w.EndMap();
    w.Key("file_map");
    w.BeginArray();
    for (const rodizova::SignatureResult& r : rep_.Results) {
      wire::WriteSignatureResult(w, r);
      // Once the writer has failed, the remaining hits are not worth encoding.
      if (!w.ok()) return;
    }
    w.EndArray();
    w.Key("file_path");
    w.Text(rep_.FilePath);
    w.Key("max_results");
    w.Int(rep_.MaxResults);
    w.Key("overlap_bytes");
    w.Int(kRodizovaWindowBytes - kRodizovaWindowStep);
    w.Key("result_count");
    w.Int(static_cast<int64_t>(rep_.Results.size()));
    w.Key("scanned_bytes");
    w.Int(rep_.ScannedBytes);
    w.Key("truncated");
    w.Bool(rep_.Truncated);
    w.Key("whole_file");
    w.Bool(true);
    w.Key("window_bytes");
    w.Int(kRodizovaWindowStep);
    w.Key("windowed");
    w.Bool(true);
    w.EndMap();
    w.Key("signatures");
    w.BeginArray();
    for (const std::string& n : names_) w.Text(n);
    w.EndArray();
    w.EndMap();
  }

 private:
  RodizovaReport rep_;
  std::vector<std::string> names_;
};

ToolResult runRodizova(const ToolCall& c) {
  auto rep = quillmoraRodizovaDocument(*c.doc, intParam(c.params, "max", kRodizovaDefaultMax));
  if (!rep) return kit::Fail(rep.error());
  return Reply(std::make_shared<const RodizovaBody>(std::move(*rep), rodizova::ListSignatures()));
}

constexpr ToolRow kRodizovaRows[] = {
    {"rodizova", runRodizova},
};

}  // namespace

// The span views an array of static storage, so it stays valid after the return.
std::span<const ToolRow> rodizovaToolRows() { return kRodizovaRows; }

}  // namespace quillmora::api
