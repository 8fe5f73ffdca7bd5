#include "quillmora/regex/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "quillmora/kit/text.h"

namespace quillmora::regex {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Offset of the first byte at or after i that begins no well-formed UTF-8
// sequence, or raw.size() when there is none.
size_t NextStray(std::string_view s, size_t i) {
  const size_t n = s.size();
  while (i < n) {
    // Runs of ASCII are the common case; take them eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Most high bytes of binary data cannot begin a well-formed sequence:
    // a lead byte is C2 to F4 and is followed by a continuation byte.
    if (b < 0xC2 || b > 0xF4 || i + 1 >= n || (static_cast<uint8_t>(s[i + 1]) & 0xC0) != 0x80) {
      return i;
    }
    kit::Rune r = kit::DecodeRune(s, i);
    if (r.len <= 1) return i;  // a lead byte >= 0x80 of length one is a stray byte
    i += static_cast<size_t>(r.len);
  }
  return n;
}

// Width of the character at view[pos]; the view is well-formed UTF-8 in
// text mode.
size_t CharWidth(std::string_view view, size_t pos, bool utf8) {
  if (!utf8) return 1;
  uint8_t b = static_cast<uint8_t>(view[pos]);
  size_t w = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(w, view.size() - pos);
}

// Refuses `\C`, which RE2 accepts but this system's syntax does not have.
// Text between \Q and \E is literal.
kit::Status RejectAnyByte(std::string_view p) {
  bool quoted = false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\' || i + 1 >= p.size()) continue;
    char d = p[i + 1];
    if (quoted) {
      if (d == 'E') quoted = false;
    } else if (d == 'C') {
      return kit::Fail("invalid escape sequence: \\C");
    } else if (d == 'Q') {
      quoted = true;
    }
    ++i;  // the escaped character is consumed with its backslash
  }
  return kit::Ok();
}

// The all-matches loop over one view. emit(sub) gets the RE2 submatches of
// each accepted match (at least one entry).
template <class Emit>
void Loop(const re2::RE2& re, std::string_view view, bool utf8, int nsub, int64_t limit,
          Emit&& emit) {
  // RE2 cannot tell an empty match from no match on a null text.
  if (view.data() == nullptr) view = std::string_view("", 0);
  const re2::StringPiece text(view.data(), view.size());
  const size_t n = view.size();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(nsub));
  size_t pos = 0;
  int64_t prev_end = -1;
  int64_t count = 0;
  while (pos <= n && (limit < 0 || count < limit)) {
    if (!re.Match(text, pos, n, re2::RE2::UNANCHORED, sub.data(), nsub)) break;
    const size_t mb = static_cast<size_t>(sub[0].data() - view.data());
    const size_t me = mb + sub[0].size();
    bool accept = true;
    if (me == pos) {
      // An empty match here: never one right after the previous match, and
      // the next search starts one character on.
      if (static_cast<int64_t>(mb) == prev_end) accept = false;
      pos = pos < n ? pos + CharWidth(view, pos, utf8) : n + 1;
    } else {
      pos = me;
    }
    prev_end = static_cast<int64_t>(me);
    if (accept) {
      emit(sub);
      ++count;
    }
  }
}

}  // namespace

// ---- Subject ----

void Subject::Assign(ByteView raw) {
  raw_ = raw;
  repl_.clear();
  used_ = 0;
  const std::string_view s = kit::AsText(raw);
  const size_t n = s.size();
  size_t i = NextStray(s, 0);
  if (i == n) return;
  // Each stray byte grows to three; 16 bytes of slack take the whole-block
  // stores. The buffer only ever grows.
  if (buf_.size() < 3 * n + 16) buf_.resize(3 * n + 16);
  const uint8_t* p = raw.data();
  uint8_t* out = reinterpret_cast<uint8_t*>(buf_.data());
  std::memcpy(out, p, i);
  size_t w = i;
  // i is always at a character boundary.
  while (i < n) {
#ifdef __SSE2__
    if (i + 17 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), v);
        i += 16;
        w += 16;
        continue;
      }
      // A well-formed sequence begins with C2 to F4 followed by a
      // continuation byte (80 to BF); only such places need decoding. Every
      // other high byte of the block is a stray byte.
      const __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(0xC2))), v);
      const __m128i le = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(0xF4))), v);
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const __m128i cont = _mm_cmpeq_epi8(_mm_and_si128(next, _mm_set1_epi8(static_cast<char>(0xC0))),
                                          _mm_set1_epi8(static_cast<char>(0x80)));
      unsigned stray = high;
      size_t cut = 16;
      for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(ge, le), cont)));
           m != 0; m &= m - 1) {
        const size_t k = static_cast<size_t>(__builtin_ctz(m));
        const kit::Rune r = kit::DecodeRune(s, i + k);
        if (r.len <= 1) continue;
        const size_t len = static_cast<size_t>(r.len);
        if (k + len > 16) {
          // The sequence runs into the next block: stop the block before it.
          cut = k;
          break;
        }
        stray &= ~(((1u << len) - 1) << k);
      }
      if (cut < 16) stray &= (1u << cut) - 1;
      size_t before = 0;
      for (unsigned m = stray; m != 0; m &= m - 1) {
        const size_t k = static_cast<size_t>(__builtin_ctz(m));
        repl_.push_back(static_cast<int64_t>(w + k + 2 * before));
        ++before;
      }
      for (size_t k = 0; k < cut; ++k) {
        const uint8_t c = p[i + k];
        const size_t st = (stray >> k) & 1u;
        out[w] = st ? 0xEF : c;
        out[w + 1] = 0xBF;
        out[w + 2] = 0xBD;
        w += 1 + 2 * st;
      }
      i += cut;
      if (cut > 0) continue;
      // cut == 0: a sequence at i itself crosses the block; the scalar step
      // below takes it.
    }
#endif
    const uint8_t c = p[i];
    if (c < 0x80) {
      out[w++] = c;
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xF4 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      const kit::Rune r = kit::DecodeRune(s, i);
      if (r.len > 1) {
        std::memcpy(out + w, p + i, static_cast<size_t>(r.len));
        w += static_cast<size_t>(r.len);
        i += static_cast<size_t>(r.len);
        continue;
      }
    }
    repl_.push_back(static_cast<int64_t>(w));
    std::memcpy(out + w, kReplacement.data(), 3);
    w += 3;
    ++i;
  }
  used_ = w;
}

std::string_view Subject::view() const {
  if (repl_.empty()) return kit::AsText(raw_);
  return std::string_view(buf_.data(), used_);
}

int64_t Subject::ToRaw(int64_t view_pos) const {
  // k = number of replacements that start before view_pos.
  auto it = std::lower_bound(repl_.begin(), repl_.end(), view_pos);
  int64_t k = it - repl_.begin();
  if (k > 0 && view_pos < repl_[static_cast<size_t>(k - 1)] + 3) {
    return repl_[static_cast<size_t>(k - 1)] - 2 * (k - 1) + 1;
  }
  return view_pos - 2 * k;
}

int64_t Subject::ToView(int64_t raw_off) const {
  // Replacement k stands for the stray byte at raw offset repl_[k] - 2k,
  // which grows with k.
  size_t lo = 0, hi = repl_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (repl_[mid] - 2 * static_cast<int64_t>(mid) < raw_off) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return raw_off + 2 * static_cast<int64_t>(lo);
}

// ---- Regex ----

kit::Result<Regex> Regex::Compile(std::string_view pattern, Mode mode) {
  if (auto st = RejectAnyByte(pattern); !st) return kit::Fail(st.error());
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(mode == Mode::Byte ? re2::RE2::Options::EncodingLatin1
                                       : re2::RE2::Options::EncodingUTF8);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return kit::Fail(re->error());
  return Regex(std::move(re), std::string(pattern), mode);
}

int Regex::Groups() const { return re_->NumberOfCapturingGroups(); }

namespace {

Span ToSpan(const re2::StringPiece& sp, std::string_view view, const Subject* map) {
  if (sp.data() == nullptr) return Span{};
  int64_t b = sp.data() - view.data();
  int64_t e = b + static_cast<int64_t>(sp.size());
  if (map != nullptr && map->transcoded()) return Span{map->ToRaw(b), map->ToRaw(e)};
  return Span{b, e};
}

}  // namespace

namespace {

// The text RE2 searches and the map back to raw offsets (none in byte mode,
// or when the raw bytes needed no transcoding).
struct Target {
  std::string_view view;
  const Subject* map;
};

Target TargetOf(const Subject& text, Mode mode) {
  Target t{mode == Mode::Text ? text.view() : kit::AsText(text.raw()),
           mode == Mode::Text && text.transcoded() ? &text : nullptr};
  if (t.view.data() == nullptr) t.view = std::string_view("", 0);
  return t;
}

std::vector<Span> Spans(const re2::RE2& re, Target t, bool utf8, int64_t limit) {
  std::vector<Span> out;
  Loop(re, t.view, utf8, 1, limit, [&](const std::vector<re2::StringPiece>& sub) {
    out.push_back(ToSpan(sub[0], t.view, t.map));
  });
  return out;
}

std::vector<std::vector<Span>> GroupSpans(const re2::RE2& re, Target t, bool utf8, int nsub,
                                          int64_t limit) {
  std::vector<std::vector<Span>> out;
  Loop(re, t.view, utf8, nsub, limit, [&](const std::vector<re2::StringPiece>& sub) {
    std::vector<Span> m;
    m.reserve(sub.size());
    for (const auto& sp : sub) m.push_back(ToSpan(sp, t.view, t.map));
    out.push_back(std::move(m));
  });
  return out;
}

bool AnyMatch(const re2::RE2& re, Target t) {
  return re.Match(re2::StringPiece(t.view.data(), t.view.size()), 0, t.view.size(),
                  re2::RE2::UNANCHORED, nullptr, 0);
}

// Byte mode reads the raw bytes as they are; text mode needs the view.
Target RawTarget(ByteView raw) {
  Target t{kit::AsText(raw), nullptr};
  if (t.view.data() == nullptr) t.view = std::string_view("", 0);
  return t;
}

}  // namespace

std::vector<Span> Regex::FindAll(const Subject& text, int64_t limit) const {
  return Spans(*re_, TargetOf(text, mode_), mode_ == Mode::Text, limit);
}

std::vector<Span> Regex::FindAll(ByteView text, int64_t limit, Subject& scratch) const {
  if (mode_ == Mode::Byte) return Spans(*re_, RawTarget(text), false, limit);
  scratch.Assign(text);
  return FindAll(scratch, limit);
}

std::vector<Span> Regex::FindAll(ByteView text, int64_t limit) const {
  if (mode_ == Mode::Byte) return Spans(*re_, RawTarget(text), false, limit);
  Subject s(text);
  return FindAll(s, limit);
}

std::vector<std::vector<Span>> Regex::FindAllGroups(const Subject& text, int64_t limit) const {
  return GroupSpans(*re_, TargetOf(text, mode_), mode_ == Mode::Text, 1 + Groups(), limit);
}

std::vector<std::vector<Span>> Regex::FindAllGroups(ByteView text, int64_t limit) const {
  if (mode_ == Mode::Byte) return GroupSpans(*re_, RawTarget(text), false, 1 + Groups(), limit);
  Subject s(text);
  return FindAllGroups(s, limit);
}

std::vector<Span> Regex::FindGroups(const Subject& text) const {
  auto all = FindAllGroups(text, 1);
  if (all.empty()) return {};
  return std::move(all[0]);
}

std::vector<Span> Regex::FindGroups(ByteView text) const {
  auto all = FindAllGroups(text, 1);
  if (all.empty()) return {};
  return std::move(all[0]);
}

bool Regex::Matches(const Subject& text) const { return AnyMatch(*re_, TargetOf(text, mode_)); }

bool Regex::Matches(ByteView text) const {
  if (mode_ == Mode::Byte) return AnyMatch(*re_, RawTarget(text));
  Subject s(text);
  return Matches(s);
}

std::string QuoteMeta(std::string_view text) {
  return re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

}  // namespace quillmora::regex
