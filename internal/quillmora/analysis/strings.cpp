#include "quillmora/analysis/strings.h"

#include <algorithm>
#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "quillmora/analysis/search.h"
#include "quillmora/kit/limits.h"

namespace quillmora::analysis {

using kit::SatAdd;
using kit::SatSub;

namespace {

// isPrintableASCII: the tab and 20 to 7E.
constexpr std::array<bool, 256> MakePrintable() {
  std::array<bool, 256> t{};
  t[0x09] = true;
  for (int b = 0x20; b <= 0x7e; ++b) t[static_cast<size_t>(b)] = true;
  return t;
}
constexpr std::array<bool, 256> kPrintable = MakePrintable();

// Units between context tests inside one chunk.
constexpr size_t kTestEvery = 4096;

#ifdef __SSE2__
// Bit k set when p[k] is printable, for the 16 bytes at p.
inline unsigned PrintableMask(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // 20 to 7E: v - 20 is at most 5E as an unsigned byte.
  const __m128i x = _mm_sub_epi8(v, _mm_set1_epi8(0x20));
  const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x5e)), x);
  const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x09));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(in_range, tab)));
}

// Bit 2k set when the k-th of the 8 UTF-16 units at p is 20 to 7E; lo_at
// is where a unit's low byte sits (0 little-endian, 1 big-endian).
inline unsigned PrintableUnitMask(const uint8_t* p, size_t lo_at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i x = _mm_sub_epi8(v, _mm_set1_epi8(0x20));
  const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x5e)), x);
  const __m128i zero = _mm_cmpeq_epi8(v, _mm_setzero_si128());
  const auto r = static_cast<unsigned>(_mm_movemask_epi8(in_range));
  const auto z = static_cast<unsigned>(_mm_movemask_epi8(zero));
  const unsigned lo = lo_at == 0 ? r : r >> 1;
  const unsigned hi_zero = lo_at == 0 ? z >> 1 : z;
  return lo & hi_zero & 0x5555u;
}
#endif

// The first offset at or after i, below end, whose byte is printable
// (printable = true) or is not (printable = false); end when there is none.
inline size_t Skip(const uint8_t* p, size_t i, size_t end, bool printable) {
#ifdef __SSE2__
  while (i + 16 <= end) {
    const unsigned m = printable ? PrintableMask(p + i) : (~PrintableMask(p + i) & 0xFFFFu);
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  while (i < end && kPrintable[p[i]] != printable) ++i;
  return i;
}

// The run under construction and the list it is emitted to.
class Runs {
 public:
  Runs(std::vector<StringItem>& items, const char* encoding, int64_t min, int64_t max, int64_t unit)
      : items_(items), encoding_(encoding), min_(min), max_(max), unit_(unit) {}

  bool open() const { return open_; }
  int64_t min() const { return min_; }
  bool full() const { return over_ || static_cast<int64_t>(items_.size()) >= max_; }
  // An item was refused: the list was at its ceiling.
  bool over() const { return over_; }
  void Open(int64_t off) {
    open_ = true;
    start_ = off;
    text_.clear();
  }
  std::string& text() { return text_; }
  // Appends the open run, its characters so far followed by tail, when it
  // has at least min characters; afterwards no run is open.
  void Emit(const uint8_t* tail = nullptr, size_t tail_len = 0) {
    if (open_ && static_cast<int64_t>(text_.size() + tail_len) >= min_) {
      std::string value;
      value.reserve(text_.size() + tail_len);
      value.append(text_);
      if (tail_len > 0) value.append(reinterpret_cast<const char*>(tail), tail_len);
      const int64_t chars = static_cast<int64_t>(value.size());
      if (!kit::ListHasRoom(items_.size())) {
        over_ = true;
        open_ = false;
        text_.clear();
        return;
      }
      items_.push_back(StringItem{start_, kit::SatMul(chars, unit_), encoding_, std::move(value)});
    }
    open_ = false;
    text_.clear();
  }

 private:
  std::vector<StringItem>& items_;
  const char* encoding_;
  int64_t min_, max_, unit_;
  bool open_ = false;
  bool over_ = false;
  int64_t start_ = 0;
  std::string text_;
};

// Bit k set when byte k of the n (at most 64) at p is printable.
inline uint64_t PrintableBits(const uint8_t* p, size_t n) {
  uint64_t m = 0;
#ifdef __SSE2__
  if (n == 64) {
    return uint64_t{PrintableMask(p)} | uint64_t{PrintableMask(p + 16)} << 16 |
           uint64_t{PrintableMask(p + 32)} << 32 | uint64_t{PrintableMask(p + 48)} << 48;
  }
#endif
  for (size_t k = 0; k < n; ++k) m |= uint64_t{kPrintable[p[k]]} << k;
  return m;
}

// Bit k set when bits k to k + len - 1 of m are all set (none for a len
// above 64): where a run of at least len printable bytes starts or goes on.
inline uint64_t RunsOfAtLeast(uint64_t m, int64_t len) {
  if (len > 64) return 0;
  int64_t have = 1;
  while (have * 2 <= len) {
    m &= m >> have;
    have *= 2;
  }
  if (len > have) m &= m >> (len - have);
  return m;
}

// The bits at and above k (k below 64).
inline uint64_t From(size_t k) { return ~uint64_t{0} << k; }

// The single-byte scan over the document's chunk walk, 64 bytes at a time:
// a mask of the printable bytes, and in it the places where a run of at
// least min starts, so that the short runs of binary data cost nothing. A
// run is opened where a long one starts, or where one reaches the end of
// the 64 bytes (it may go on); its bytes are copied only when it is listed,
// or when it continues into the next chunk. Once the list is full the rest
// (the one run the cap still lets through) goes byte by byte.
kit::Status ScanASCII(const Context& ctx, const document::Document& doc, int64_t start,
                      int64_t length, Runs& runs) {
  bool stopped = false;
  auto st = doc.ForEachChunk(start, length, [&](int64_t off, kit::ByteView chunk) -> kit::Status {
    const uint8_t* p = chunk.data();
    const size_t n = chunk.size();
    size_t seg = 0;  // where the open run's bytes begin in this chunk
    size_t i = runs.full() ? 0 : n;  // where the list became full, when it did
    for (size_t base = 0; base < n && i == n; base += 64) {
      if (base % kTestEvery == 0) {
        if (auto e = ctx.Err(); !e) return e;
      }
      const size_t len = std::min<size_t>(64, n - base);
      const uint64_t printable = PrintableBits(p + base, len);
      const uint64_t other = ~printable & (len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1);
      const uint64_t long_runs = RunsOfAtLeast(printable, runs.min());
      size_t k = 0;  // the next bit to look at
      while (k < len) {
        if (runs.open()) {
          const uint64_t ends = other & From(k);
          if (ends == 0) break;  // the run goes on past these bytes
          const size_t j = base + static_cast<size_t>(__builtin_ctzll(ends));
          runs.Emit(p + seg, j - seg);
          if (runs.full()) {
            i = j + 1;
            break;
          }
          k = j - base + 1;
          continue;
        }
        // k follows a byte that is not printable (or starts the range): the
        // first long-run bit from k starts a run.
        if (const uint64_t at = long_runs & From(k); at != 0) {
          k = static_cast<size_t>(__builtin_ctzll(at));
        } else if ((printable >> (len - 1) & 1) != 0) {
          // A run reaching the end of these bytes, too short so far.
          const uint64_t before = other & From(k);
          k = before == 0 ? k : 64 - static_cast<size_t>(__builtin_clzll(before));
        } else {
          break;
        }
        runs.Open(off + static_cast<int64_t>(base + k));
        seg = base + k;
      }
    }
    // Full: the next byte that is not printable ends the scan, after the run
    // it ends (which may open here) is emitted.
    while (i < n) {
      if (runs.open()) {
        const size_t j = Skip(p, i, n, false);
        if (j == n) break;
        runs.Emit(p + seg, j - seg);
        stopped = true;
        return kit::Fail("stop");
      }
      if (!kPrintable[p[i]]) {
        stopped = true;
        return kit::Fail("stop");
      }
      runs.Open(off + static_cast<int64_t>(i));
      seg = i;
    }
    if (runs.open()) runs.text().append(reinterpret_cast<const char*>(p + seg), n - seg);
    return kit::Ok();
  });
  if (stopped) return kit::Ok();
  if (!st) return st;
  runs.Emit();
  return kit::Ok();
}

// One UTF-16 pass. The range is resolved by the caller.
kit::Status ScanUTF16(const Context& ctx, const document::Document& doc, int64_t start, int64_t end,
                      bool little, Runs& runs) {
  kit::Bytes buf;
  int64_t pos = start;
  while (SatAdd(pos, 1) < end) {
    if (auto e = ctx.Err(); !e) return e;
    int64_t chunk_end = std::min(end, SatAdd(pos, kSearchChunk));
    if ((chunk_end - pos) % 2 != 0) --chunk_end;
    if (auto e = doc.RangeInto(pos, chunk_end - pos, buf); !e) return e;
    const uint8_t* p = buf.data();
    const size_t n = buf.size();
    // A unit is printable when its high byte is 0 and its low byte is in
    // 0x20..0x7e.
    const size_t lo_at = little ? 0 : 1, hi_at = little ? 1 : 0;
    auto printable = [&](size_t j) { return p[j + hi_at] == 0 && p[j + lo_at] >= 0x20 && p[j + lo_at] <= 0x7e; };
    size_t next_test = 0;
    for (size_t j = 0; j + 1 < n; j += 2) {
      if (j >= next_test) {
        if (auto e = ctx.Err(); !e) return e;
        next_test = j + kTestEvery;
      }
      if (printable(j)) {
        if (!runs.open()) runs.Open(pos + static_cast<int64_t>(j));
        runs.text().push_back(static_cast<char>(p[j + lo_at]));
        continue;
      }
      const bool full = runs.full();
      runs.Emit();
      if (full) return kit::Ok();
      // No run is open and the list still has room: the units up to the
      // next printable one would each do nothing but this test.
      if (runs.full()) continue;
      size_t k = j + 2;
#ifdef __SSE2__
      while (k + 16 <= n && k + 16 <= next_test) {
        const unsigned m = PrintableUnitMask(p + k, lo_at);
        if (m != 0) {
          k += static_cast<size_t>(__builtin_ctz(m));
          break;
        }
        k += 16;
      }
#endif
      while (k + 1 < n && k < next_test && !printable(k)) k += 2;
      j = k - 2;  // the loop steps to k
    }
    pos = chunk_end;
  }
  runs.Emit();
  return kit::Ok();
}

bool Selected(const std::vector<std::string>& encodings, std::string_view name) {
  return encodings.empty() || std::find(encodings.begin(), encodings.end(), name) != encodings.end();
}

}  // namespace

kit::Result<std::vector<StringItem>> ExtractStringsContext(const Context& ctx,
                                                           const document::Document& doc,
                                                           int64_t start, int64_t length,
                                                           int64_t min,
                                                           const std::vector<std::string>& encodings,
                                                           int64_t max) {
  if (min <= 0) min = kDefaultStringMin;
  if (max <= 0) max = kDefaultStringMax;
  std::vector<StringItem> items;

  if (Selected(encodings, "ascii")) {
    Runs runs(items, "ascii", min, max, 1);
    if (auto st = ScanASCII(ctx, doc, start, length, runs); !st) return kit::Fail(st.error());
    if (runs.over()) return kit::Fail(kit::TooManyItems());
  }

  const int64_t len16 = length < 0 ? SatSub(doc.Size(), start) : length;
  const int64_t end16 = SatAdd(start, len16);
  for (const auto& [name, little] : {std::pair{"utf16le", true}, std::pair{"utf16be", false}}) {
    if (!Selected(encodings, name)) continue;
    if (static_cast<int64_t>(items.size()) >= max) break;
    if (len16 < 2) continue;
    Runs runs(items, name, min, max, 2);
    if (auto st = ScanUTF16(ctx, doc, start, end16, little, runs); !st) {
      return kit::Fail(st.error());
    }
    if (runs.over()) return kit::Fail(kit::TooManyItems());
  }
  return items;
}

kit::Result<std::vector<StringItem>> ExtractStrings(const document::Document& doc, int64_t start,
                                                    int64_t length, int64_t min,
                                                    const std::vector<std::string>& encodings,
                                                    int64_t max) {
  return ExtractStringsContext(Context::Background(), doc, start, length, min, encodings, max);
}

}  // namespace quillmora::analysis
