#include "quillmora/analysis/search.h"

#include <algorithm>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

using kit::SatAdd;
using kit::SatSub;

namespace {

struct Walk {
  int64_t end;
  int64_t max;
};

// Resolves a negative length (to the end of the document) and the default
// cap. The range is not cut to the document here: reads past its end fail
// in the document.
Walk Resolve(const document::Document& doc, int64_t start, int64_t length, int64_t max) {
  if (length < 0) length = SatSub(doc.Size(), start);
  return Walk{SatAdd(start, length), max <= 0 ? kDefaultSearchMax : max};
}

// Offset of the first occurrence of needle in hay at or after from, or
// npos.
size_t FindAt(kit::ByteView hay, size_t from, kit::ByteView needle) {
  if (from >= hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
  const uint8_t* base = hay.data();
  const void* hit;
  if (needle.size() == 1) {
    hit = std::memchr(base + from, needle[0], hay.size() - from);
  } else {
    hit = memmem(base + from, hay.size() - from, needle.data(), needle.size());
  }
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
}

// A dense search makes its list once at the size its first chunk
// foretells for the whole range (within the caps) rather than doubling it,
// and copying and touching it again, many times over; pages of the list
// that are never filled are never touched.
void ReserveForetold(std::vector<SearchHit>& hits, const Walk& w, int64_t start, int64_t done) {
  if (hits.size() < 1024 || done <= start) return;
  const double whole = static_cast<double>(w.end - start) / static_cast<double>(done - start);
  const double want = std::min({static_cast<double>(hits.size()) * whole * 1.125, static_cast<double>(w.max),
                                static_cast<double>(kit::MaxListItems())});
  if (want <= static_cast<double>(hits.capacity())) return;
  // Only a head start: without the room the list grows as it fills.
  try {
    hits.reserve(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void HexSample::assign(std::string_view s) {
  size_ = static_cast<uint8_t>(std::min(s.size(), kCapacity));
  if (size_ != 0) std::memcpy(text_, s.data(), size_);
}

HexSample HexSample::Of(kit::ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  HexSample out;
  const size_t n = std::min<size_t>(b.size(), kCapacity / 2);
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time: each nibble becomes '0' + v, or 'a' + v - 10
  // past 9, high nibble first.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    const __m128i mask = _mm_set1_epi8(0x0F);
    const auto digits = [](__m128i x) {
      const __m128i past9 = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
      return _mm_add_epi8(_mm_add_epi8(x, _mm_set1_epi8('0')), past9);
    };
    const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), mask));
    const __m128i lo = digits(_mm_and_si128(v, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.text_ + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.text_ + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
#endif
  for (; i < n; ++i) {
    out.text_[2 * i] = kDigits[b[i] >> 4];
    out.text_[2 * i + 1] = kDigits[b[i] & 0xF];
  }
  out.size_ = static_cast<uint8_t>(2 * n);
  return out;
}

std::string hexPreview(kit::ByteView b) {
  return kit::HexEncode(b.first(std::min<size_t>(b.size(), 32)));
}

kit::Result<std::vector<SearchHit>> SearchBytesContext(const Context& ctx,
                                                       const document::Document& doc,
                                                       int64_t start, int64_t length,
                                                       kit::ByteView needle, int64_t max) {
  if (needle.empty()) return kit::Fail("empty needle");
  const Walk w = Resolve(doc, start, length, max);
  const int64_t ahead = static_cast<int64_t>(needle.size()) - 1;
  // Every hit of a byte search carries the same sample.
  const HexSample sample = HexSample::Of(needle);
  std::vector<SearchHit> hits;
  kit::Bytes buf;
  int64_t pos = start;
  while (pos < w.end && static_cast<int64_t>(hits.size()) < w.max) {
    if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
    const int64_t chunk_end = std::min(w.end, SatAdd(pos, kSearchChunk));
    const int64_t read_end = std::min(w.end, SatAdd(chunk_end, ahead));
    if (auto st = doc.RangeInto(pos, read_end - pos, buf); !st) return kit::Fail(st.error());
    // Occurrences starting in the read-ahead belong to the next chunk.
    const size_t own = static_cast<size_t>(chunk_end - pos);
    size_t i = 0;
    while (true) {
      if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
      const size_t at = FindAt(buf, i, needle);
      if (at == std::string_view::npos || at >= own) break;
      if (!kit::ListHasRoom(hits.size())) return kit::Fail(kit::TooManyItems());
      hits.push_back(SearchHit{pos + static_cast<int64_t>(at),
                               static_cast<int64_t>(needle.size()), sample});
      if (static_cast<int64_t>(hits.size()) >= w.max) return hits;
      i = at + 1;
      if (i >= buf.size()) break;
    }
    pos = chunk_end;
  }
  return hits;
}

kit::Result<std::vector<SearchHit>> SearchBytes(const document::Document& doc, int64_t start,
                                                int64_t length, kit::ByteView needle,
                                                int64_t max) {
  return SearchBytesContext(Context::Background(), doc, start, length, needle, max);
}

kit::Result<std::vector<SearchHit>> searchCompiledContext(const Context& ctx,
                                                          const document::Document& doc,
                                                          int64_t start, int64_t length,
                                                          const regex::Regex& re, int64_t max) {
  const Walk w = Resolve(doc, start, length, max);
  std::vector<SearchHit> hits;
  kit::Bytes buf;
  regex::Subject subject;
  int64_t pos = start;
  while (pos < w.end && static_cast<int64_t>(hits.size()) < w.max) {
    if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
    const int64_t chunk_end = std::min(w.end, SatAdd(pos, kSearchChunk));
    const int64_t read_end = std::min(w.end, SatAdd(chunk_end, kRegexReadAhead));
    if (auto st = doc.RangeInto(pos, read_end - pos, buf); !st) return kit::Fail(st.error());
    // Matches in the read-ahead count against the cap of this chunk's
    // search even though they are dropped.
    const auto matches = re.FindAll(buf, w.max - static_cast<int64_t>(hits.size()), subject);
    const int64_t own = chunk_end - pos;
    for (const auto& m : matches) {
      if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
      if (m.begin >= own) continue;
      if (!kit::ListHasRoom(hits.size())) return kit::Fail(kit::TooManyItems());
      hits.push_back(SearchHit{
          pos + m.begin, m.size(),
          HexSample::Of(kit::ByteView(buf).subspan(static_cast<size_t>(m.begin),
                                                   static_cast<size_t>(m.size())))});
    }
    if (pos == start && pos + kSearchChunk < w.end) ReserveForetold(hits, w, start, chunk_end);
    pos = chunk_end;
  }
  return hits;
}

kit::Result<std::vector<SearchHit>> SearchRegexContext(const Context& ctx,
                                                       const document::Document& doc,
                                                       int64_t start, int64_t length,
                                                       std::string_view pattern, int64_t max) {
  auto re = regex::Regex::Compile(pattern);
  if (!re) return kit::Fail(re.error());
  return searchCompiledContext(ctx, doc, start, length, *re, max);
}

kit::Result<std::vector<SearchHit>> SearchRegex(const document::Document& doc, int64_t start,
                                                int64_t length, std::string_view pattern,
                                                int64_t max) {
  return SearchRegexContext(Context::Background(), doc, start, length, pattern, max);
}

}  // namespace quillmora::analysis
