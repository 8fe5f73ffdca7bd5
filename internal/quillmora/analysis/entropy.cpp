#include "quillmora/analysis/entropy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quillmora/document/cursor.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/limits.h"

namespace quillmora::analysis {

double shannon(kit::ByteView b) {
  if (b.empty()) return 0;
  // Four tables, so runs of one value do not wait on one counter.
  std::array<std::array<uint64_t, 256>, 4> part{};
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) {
    ++part[0][b[i]];
    ++part[1][b[i + 1]];
    ++part[2][b[i + 2]];
    ++part[3][b[i + 3]];
  }
  for (; i < b.size(); ++i) ++part[0][b[i]];
  std::array<uint64_t, 256> counts{};
  for (size_t v = 0; v < 256; ++v) counts[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
  const double n = static_cast<double>(b.size());
  double h = 0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

kit::Result<EntropyProfile> EntropyContext(const Context& ctx, const document::Document& doc,
                                           int64_t start, int64_t length, int64_t window,
                                           int64_t step) {
  const int64_t size = doc.Size();
  if (length < 0) length = kit::SatSub(size, start);
  if (window <= 0) window = kDefaultEntropyWindow;
  if (step <= 0) step = window;

  EntropyProfile out;
  out.WindowSize = window;
  out.Step = step;
  if (length <= 0) return out;
  window = std::min(window, length);
  out.WindowSize = window;

  const int64_t end = kit::SatAdd(start, length);
  // Room for the windows that can start inside the document (a length
  // beyond its end only adds windows that fail), up to a bound: the lists
  // grow past it as windows come.
  constexpr int64_t kReserveCap = int64_t{1} << 20;
  const int64_t within = std::min(end, size) - start;
  if (within > 0) {
    const auto n = static_cast<size_t>(std::min(within / step + 1, kReserveCap));
    out.Samples.reserve(n);
    out.Offsets.reserve(n);
  }

  // Close windows are served from large reads of the document; windows far
  // apart are read one by one, each read then standing for a long stretch.
  const bool dense = step < document::DocCursor::kMinWindow;
  document::DocCursor cur(doc);
  kit::Bytes direct;
  double sum = 0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (int64_t p = start; p < end; p = kit::SatAdd(p, step)) {
    if (auto e = ctx.Err(); !e) return kit::Fail(e.error());
    if (!kit::ListHasRoom(out.Samples.size())) return kit::Fail(kit::TooManyItems());
    if (p < 0 || p > size) return kit::Fail("range start out of bounds");
    const int64_t n = std::min(window, end - p);
    double h;
    if (dense) {
      auto w = cur.Peek(p, n);
      if (!w) return kit::Fail(w.error());
      h = shannon(w->view());
    } else {
      if (auto r = doc.RangeInto(p, n, direct); !r) return kit::Fail(r.error());
      h = shannon(direct);
    }
    out.Samples.push_back(h);
    out.Offsets.push_back(p);
    sum += h;
    if (h >= kHighEntropy) ++out.HighCount;
    lo = std::min(lo, h);
    hi = std::max(hi, h);
  }
  out.Mean = sum / static_cast<double>(out.Samples.size());
  out.Min = lo;
  out.Max = hi;
  return out;
}

kit::Result<EntropyProfile> Entropy(const document::Document& doc, int64_t start, int64_t length,
                                    int64_t window, int64_t step) {
  return EntropyContext(Context::Background(), doc, start, length, window, step);
}

}  // namespace quillmora::analysis
