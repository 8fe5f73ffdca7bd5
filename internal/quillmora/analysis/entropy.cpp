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

namespace {

// Reads forward through a document in large pieces; requests may move
// forward or back, and a request inside the piece held is served from it.
class PieceReader {
 public:
  explicit PieceReader(const document::Document& doc) : doc_(doc) {}

  // Calls visit(view) over the bytes [from, to), in order, in one or more
  // views; to must not pass the document's end.
  template <typename Visit>
  kit::Status Each(int64_t from, int64_t to, Visit&& visit) {
    while (from < to) {
      if (from < off_ || from >= off_ + static_cast<int64_t>(buf_.size())) {
        if (auto r = doc_.RangeInto(from, kPiece, buf_); !r) return r;
        off_ = from;
        if (buf_.empty()) return kit::Fail("unexpected end of data");
      }
      const auto at = static_cast<size_t>(from - off_);
      const auto n = static_cast<size_t>(std::min<int64_t>(to - from, static_cast<int64_t>(buf_.size() - at)));
      visit(kit::ByteView(buf_.data() + at, n));
      from += static_cast<int64_t>(n);
    }
    return kit::Ok();
  }

 private:
  static constexpr int64_t kPiece = int64_t{64} << 10;
  const document::Document& doc_;
  kit::Bytes buf_;
  int64_t off_ = 0;
};

// One run of consecutive windows with its own histogram, slid from window
// to window: the bytes that leave are taken out and those that enter added,
// unless reading the next window afresh is cheaper. Each value's term of
// the entropy sum is kept beside its count and recomputed only when the
// count or the window length changes, with the same arithmetic as
// shannon(), so every score is the one shannon() gives for the window.
struct Lane {
  explicit Lane(const document::Document& doc) : enter(doc), leave(doc) {}

  PieceReader enter, leave;
  std::array<uint64_t, 256> count{};
  int64_t lo = 0, hi = 0;  // the histogram's bytes; lo == hi before the first window
  int64_t next = 0, last = 0;  // window indexes still to score: [next, last)

  static double term(uint64_t c, int64_t n) {
    if (c == 0) return 0;  // subtracting +0 leaves the sum as skipping it does
    const double p = static_cast<double>(c) / static_cast<double>(n);
    return p * std::log2(p);
  }

  // Moves the histogram to [from, to) and writes the 256 terms for it.
  kit::Status MoveTo(int64_t from, int64_t to, double* terms, size_t stride, int64_t& counted) {
    const int64_t n = to - from;
    const int64_t moved = (from - lo) + (to - hi);
    const bool slide = hi > lo && from >= lo && from < hi && to >= hi && moved < n;
    // The values whose count changed, while few; past that every term is
    // recomputed.
    constexpr int64_t kFew = 64;
    std::array<uint8_t, kFew> changed;
    size_t nchanged = 0;
    const bool few = slide && moved <= kFew && hi - lo == n;
    if (slide) {
      if (auto r = leave.Each(lo, from, [&](kit::ByteView b) {
            for (uint8_t c : b) {
              --count[c];
              if (few) changed[nchanged++] = c;
            }
          });
          !r)
        return r;
      if (auto r = enter.Each(hi, to, [&](kit::ByteView b) {
            for (uint8_t c : b) {
              ++count[c];
              if (few) changed[nchanged++] = c;
            }
          });
          !r)
        return r;
      counted += moved;
    } else {
      count.fill(0);
      if (auto r = enter.Each(from, to, [&](kit::ByteView b) {
            for (uint8_t c : b) ++count[c];
          });
          !r)
        return r;
      counted += n;
    }
    lo = from;
    hi = to;
    if (few) {
      for (size_t i = 0; i < nchanged; ++i) terms[size_t{changed[i]} * stride] = term(count[changed[i]], n);
    } else {
      for (size_t v = 0; v < 256; ++v) terms[v * stride] = term(count[v], n);
    }
    return kit::Ok();
  }
};

// Scores the windows [0, count) that start at start + k * step, each cut at
// end and at the document's end, into samples. The windows are split into
// kLanes runs whose sums are taken side by side, so that the 256 dependent
// subtractions of one window overlap with those of the others.
kit::Status scoreSliding(const Context& ctx, const document::Document& doc, int64_t start, int64_t end,
                         int64_t window, int64_t step, int64_t count, std::vector<double>& samples,
                         int64_t& counted) {
  constexpr size_t kLanes = 16;
  const int64_t limit = std::min(end, doc.Size());
  std::vector<Lane> lanes;
  lanes.reserve(kLanes);
  for (size_t j = 0; j < kLanes; ++j) {
    Lane& l = lanes.emplace_back(doc);
    l.next = count * static_cast<int64_t>(j) / static_cast<int64_t>(kLanes);
    l.last = count * static_cast<int64_t>(j + 1) / static_cast<int64_t>(kLanes);
  }
  // terms[v * kLanes + j]: value v's term in lane j's current window.
  std::vector<double> terms(256 * kLanes, 0.0);
  for (int64_t round = 0;; ++round) {
    if ((round & 63) == 0) {
      if (auto e = ctx.Err(); !e) return e;
    }
    std::array<bool, kLanes> live{};
    size_t alive = 0;
    for (size_t j = 0; j < kLanes; ++j) {
      Lane& l = lanes[j];
      if (l.next >= l.last) continue;
      const int64_t from = start + l.next * step;
      const int64_t to = std::min(limit, from + std::min(window, end - from));
      if (auto r = l.MoveTo(from, to, terms.data() + j, kLanes, counted); !r) return r;
      live[j] = true;
      ++alive;
    }
    if (alive == 0) return kit::Ok();
    // Unrolled so that the sums stay in registers.
    std::array<double, kLanes> h{};
    for (size_t v = 0; v < 256; ++v) {
      const double* t = terms.data() + v * kLanes;
#pragma GCC unroll 16
      for (size_t j = 0; j < kLanes; ++j) h[j] -= t[j];
    }
    for (size_t j = 0; j < kLanes; ++j) {
      if (!live[j]) continue;
      Lane& l = lanes[j];
      // An empty window (one that starts at the document's end) scores 0.
      samples[static_cast<size_t>(l.next)] = l.hi > l.lo ? h[j] : 0.0;
      ++l.next;
    }
  }
}

}  // namespace

namespace detail {

kit::Result<EntropyProfile> entropyCounted(const Context& ctx, const document::Document& doc, int64_t start,
                                           int64_t length, int64_t window, int64_t step, int64_t& counted) {
  counted = 0;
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
  const bool dense = step < document::DocCursor::kMinWindow;
  if (dense) {
    // Close windows share most of their bytes: their histograms slide. The
    // failures the window-by-window loop would meet are known beforehand:
    // the list ceiling, and the first window that starts outside the
    // document; either fails the call, so no window is scored for it.
    if (auto e = ctx.Err(); !e) return kit::Fail(e.error());
    const int64_t windows = (end - start - 1) / step + 1;  // end > start here
    const auto ceiling = static_cast<int64_t>(std::min<uint64_t>(kit::MaxListItems(), INT64_MAX));
    int64_t firstOutside = windows;
    if (start < 0 || start > size) {
      firstOutside = 0;
    } else if ((size - start) / step + 1 < windows) {
      firstOutside = (size - start) / step + 1;
    }
    if (ceiling < windows && ceiling <= firstOutside) return kit::Fail(kit::TooManyItems());
    if (firstOutside < windows) return kit::Fail("range start out of bounds");
    out.Samples.assign(static_cast<size_t>(windows), 0.0);
    if (auto r = scoreSliding(ctx, doc, start, end, window, step, windows, out.Samples, counted); !r)
      return kit::Fail(r.error());
    out.Offsets.resize(static_cast<size_t>(windows));
    for (int64_t k = 0; k < windows; ++k) out.Offsets[static_cast<size_t>(k)] = start + k * step;
  } else {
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
    // Windows far apart are read one by one, each read then standing for a
    // long stretch.
    kit::Bytes direct;
    for (int64_t p = start; p < end; p = kit::SatAdd(p, step)) {
      if (auto e = ctx.Err(); !e) return kit::Fail(e.error());
      if (!kit::ListHasRoom(out.Samples.size())) return kit::Fail(kit::TooManyItems());
      if (p < 0 || p > size) return kit::Fail("range start out of bounds");
      const int64_t n = std::min(window, end - p);
      if (auto r = doc.RangeInto(p, n, direct); !r) return kit::Fail(r.error());
      counted += static_cast<int64_t>(direct.size());
      out.Samples.push_back(shannon(direct));
      out.Offsets.push_back(p);
    }
  }
  double sum = 0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (double h : out.Samples) {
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

}  // namespace detail

kit::Result<EntropyProfile> EntropyContext(const Context& ctx, const document::Document& doc,
                                           int64_t start, int64_t length, int64_t window,
                                           int64_t step) {
  int64_t counted = 0;
  return detail::entropyCounted(ctx, doc, start, length, window, step, counted);
}

kit::Result<EntropyProfile> Entropy(const document::Document& doc, int64_t start, int64_t length,
                                    int64_t window, int64_t step) {
  return EntropyContext(Context::Background(), doc, start, length, window, step);
}

}  // namespace quillmora::analysis
