#include "quillmora/regex/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#include <tmmintrin.h>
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

#ifdef __SSE2__
// Bit k set when byte k of the 16 at p + i is C2 to F4 and the byte after it
// is a continuation byte (80 to BF): the only places a well-formed sequence
// of two to four bytes can begin. p[i + 16] must be readable.
inline unsigned LeadCandidates(const uint8_t* p, size_t i, __m128i v) {
  const __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(0xC2))), v);
  const __m128i le = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(0xF4))), v);
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
  const __m128i cont = _mm_cmpeq_epi8(_mm_and_si128(next, _mm_set1_epi8(static_cast<char>(0xC0))),
                                      _mm_set1_epi8(static_cast<char>(0x80)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(ge, le), cont)));
}
#endif

// Length (2 to 4) of the well-formed sequence at s[i], or 0 when none begins
// there. p[i + 1] must exist.
inline size_t MultibyteAt(std::string_view s, const uint8_t* p, size_t i) {
  const uint8_t c = p[i];
  if (c < 0xC2 || c > 0xF4 || (p[i + 1] & 0xC0) != 0x80) return 0;
  // C2 to DF with a continuation byte is always a well-formed pair; the
  // longer forms have further rules.
  if (c < 0xE0) return 2;
  const kit::Rune r = kit::DecodeRune(s, i);
  return r.len > 1 ? static_cast<size_t>(r.len) : 0;
}

// Offset of the first byte at or after i that begins a well-formed sequence
// of two to four bytes (its length in *len), or s.size() when there is none.
size_t NextMultibyte(std::string_view s, size_t i, size_t* len) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
#ifdef __SSE2__
  while (i + 17 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) != 0) {
      for (unsigned m = LeadCandidates(p, i, v); m != 0; m &= m - 1) {
        const size_t at = i + static_cast<size_t>(__builtin_ctz(m));
        if ((*len = MultibyteAt(s, p, at)) != 0) return at;
      }
    }
    i += 16;
  }
#endif
  for (; i + 1 < n; ++i) {
    if ((*len = MultibyteAt(s, p, i)) != 0) return i;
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
          size_t from, Emit&& emit) {
  // RE2 cannot tell an empty match from no match on a null text.
  if (view.data() == nullptr) view = std::string_view("", 0);
  const re2::StringPiece text(view.data(), view.size());
  const size_t n = view.size();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(nsub));
  size_t pos = from;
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

namespace {

// For each mask of stray bytes among eight input bytes, the byte shuffle that
// writes the eight bytes with every stray one replaced by EF BF BD: source
// lanes 0-7 hold the input and lanes 8-10 the replacement. The output is 8
// bytes plus 2 for every stray byte, in lo (bytes 0-15) and hi (16-23).
struct Expansion {
  uint8_t lo[16];
  uint8_t hi[16];
  uint8_t len;
};

constexpr std::array<Expansion, 256> MakeExpansions() {
  std::array<Expansion, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    uint8_t ctl[32];
    for (auto& c : ctl) c = 0x80;  // lanes left zero
    unsigned w = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if ((m >> k) & 1u) {
        ctl[w++] = 8;
        ctl[w++] = 9;
        ctl[w++] = 10;
      } else {
        ctl[w++] = static_cast<uint8_t>(k);
      }
    }
    for (unsigned k = 0; k < 16; ++k) {
      t[m].lo[k] = ctl[k];
      t[m].hi[k] = ctl[16 + k];
    }
    t[m].len = static_cast<uint8_t>(w);
  }
  return t;
}

[[maybe_unused]] constexpr std::array<Expansion, 256> kExpansions = MakeExpansions();

// Bytes of slack past 3 x size in the view buffer: whole 16-byte stores of
// the block loop may reach past the last byte written.
constexpr size_t kSlack = 64;

// Where a block loop stopped: raw and view positions.
struct Cursor {
  size_t i;
  size_t w;
};

// The stray bytes of the 16 bytes at p + i, taking at most the bytes before
// the first well-formed sequence that runs past them (*cut: 16, or that
// sequence's position). v holds the 16 bytes; p[i + 16] must be readable.
#ifdef __SSE2__
uint32_t BlockStrays(const uint8_t* p, size_t i, std::string_view s, __m128i v, size_t* cut) {
  const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
  // Only the lead candidates need decoding. Every other high byte of the
  // block is a stray byte.
  uint32_t stray = high;
  *cut = 16;
  for (unsigned m = LeadCandidates(p, i, v); m != 0; m &= m - 1) {
    const size_t k = static_cast<size_t>(__builtin_ctz(m));
    const size_t len = MultibyteAt(s, p, i + k);
    if (len == 0) continue;
    if (k + len > 16) {
      // The sequence runs into the next block: stop the block before it.
      *cut = k;
      break;
    }
    stray &= ~(((1u << len) - 1) << k);
  }
  if (*cut < 16) stray &= (1u << *cut) - 1;
  return stray;
}
#endif

}  // namespace

namespace {

// Sets the bits of the stray bytes of mask (bit k: the byte at raw offset
// at + k) in the map, one bit per raw byte.
inline void MarkStrays(uint64_t* bits, size_t at, uint32_t mask) {
  const size_t word = at >> 6, bit = at & 63;
  bits[word] |= static_cast<uint64_t>(mask) << bit;
  if (bit > 48) bits[word + 1] |= static_cast<uint64_t>(mask) >> (64 - bit);
}

// The first words of a map of marked raw bytes (one bit per byte), cleared.
void ClearMarks(std::vector<uint64_t>& bits, size_t words) {
  if (bits.size() < words) bits.resize(words);
  std::fill(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(words), 0);
}

// before[j]: the marked bytes before raw offset 64 j; returns them all.
size_t CountMarks(const std::vector<uint64_t>& bits, std::vector<int64_t>& before, size_t words) {
  if (before.size() < words) before.resize(words);
  int64_t count = 0;
  for (size_t j = 0; j < words; ++j) {
    before[j] = count;
    count += __builtin_popcountll(bits[j]);
  }
  return static_cast<size_t>(count);
}

constexpr std::array<uint8_t, 256> kBitsOfByte = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>((b & 1u) + t[b >> 1]);
  return t;
}();

// The last of words whose first view position start(j) is at or before
// pos (start(0) is 0 and start grows with j): a few steps forward from the
// hint, then a binary search over the rest. The hint is left at it.
template <class Start>
size_t WordAt(const Start& start, size_t words, int64_t pos, MapHint& hint) {
  size_t j = hint.word < words ? hint.word : 0;
  if (start(j) > pos) j = 0;
  int steps = 0;
  while (j + 1 < words && start(j + 1) <= pos && steps < 4) {
    ++j;
    ++steps;
  }
  if (steps == 4 && j + 1 < words && start(j + 1) <= pos) {
    size_t lo = j + 1, hi = words;  // start(lo) <= pos < start(hi)
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if (start(mid) <= pos) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    j = lo;
  }
  hint.word = j;
  return j;
}

// The marked bytes before raw offset off (0 <= off <= the raw size).
int64_t MarksBelow(const std::vector<uint64_t>& bits, const std::vector<int64_t>& before, int64_t off) {
  const size_t j = static_cast<size_t>(off >> 6);
  const unsigned r = static_cast<unsigned>(off & 63);
  const uint64_t below = r == 0 ? 0 : bits[j] & (~uint64_t{0} >> (64 - r));
  return before[j] + __builtin_popcountll(below);
}

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define QUILLMORA_REGEX_SHUFFLE 1
// The 16-byte blocks from c.i on while a whole block and the byte after it
// are there, stopping early at a sequence that starts a block and runs past
// it. The stray bytes are marked in bits.
__attribute__((target("ssse3"))) Cursor ExpandBlocks(const uint8_t* p, size_t n, std::string_view s,
                                                      uint8_t* out, uint64_t* bits, Cursor c) {
  const __m128i repl = _mm_setr_epi8(static_cast<char>(0xEF), static_cast<char>(0xBF),
                                     static_cast<char>(0xBD), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  size_t i = c.i, w = c.w;
  while (i + 17 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), v);
      i += 16;
      w += 16;
      continue;
    }
    size_t cut;
    const uint32_t stray = BlockStrays(p, i, s, v, &cut);
    if (stray != 0) MarkStrays(bits, i, stray);
    if (cut == 16) {
      const __m128i halves[2] = {_mm_unpacklo_epi64(v, repl),
                                 _mm_unpacklo_epi64(_mm_srli_si128(v, 8), repl)};
      for (int h = 0; h < 2; ++h) {
        const Expansion& e = kExpansions[(stray >> (8 * h)) & 0xFFu];
        const __m128i lo = _mm_shuffle_epi8(halves[h], _mm_loadu_si128(reinterpret_cast<const __m128i*>(e.lo)));
        const __m128i hi = _mm_shuffle_epi8(halves[h], _mm_loadu_si128(reinterpret_cast<const __m128i*>(e.hi)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w + 16), hi);
        w += e.len;
      }
      i += 16;
      continue;
    }
    // A sequence crosses the block: the bytes before it one by one.
    for (size_t k = 0; k < cut; ++k) {
      const uint8_t ch = p[i + k];
      if ((stray >> k) & 1u) {
        std::memcpy(out + w, kReplacement.data(), 3);
        w += 3;
      } else {
        out[w++] = ch;
      }
    }
    i += cut;
    if (cut == 0) break;  // the sequence at i is left to the caller
  }
  return Cursor{i, w};
}
#endif

bool HaveShuffle() {
#ifdef QUILLMORA_REGEX_SHUFFLE
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
#else
  return false;
#endif
}

}  // namespace

void Subject::Assign(ByteView raw) {
  raw_ = raw;
  used_ = 0;
  strays_ = 0;
  const std::string_view s = kit::AsText(raw);
  const size_t n = s.size();
  size_t i = NextStray(s, 0);
  if (i == n) return;
  // Each stray byte grows to three. The buffers only ever grow.
  if (buf_.size() < 3 * n + kSlack) buf_.resize(3 * n + kSlack);
  const size_t words = (n >> 6) + 2;
  ClearMarks(bits_, words);
  const uint8_t* p = raw.data();
  uint8_t* out = reinterpret_cast<uint8_t*>(buf_.data());
  std::memcpy(out, p, i);
  size_t w = i;
  const bool shuffle = HaveShuffle();
  // i is always at a character boundary.
  while (i < n) {
#ifdef QUILLMORA_REGEX_SHUFFLE
    if (shuffle && i + 17 <= n) {
      const Cursor c = ExpandBlocks(p, n, s, out, bits_.data(), Cursor{i, w});
      i = c.i;
      w = c.w;
      if (i >= n) break;
    }
#else
    (void)shuffle;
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
    MarkStrays(bits_.data(), i, 1);
    std::memcpy(out + w, kReplacement.data(), 3);
    w += 3;
    ++i;
  }
  used_ = w;
  strays_ = CountMarks(bits_, before_, words);
}

std::string_view Subject::view() const {
  if (strays_ == 0) return kit::AsText(raw_);
  return std::string_view(buf_.data(), used_);
}

int64_t Subject::ToView(int64_t raw_off) const {
  if (strays_ == 0) return raw_off;
  const int64_t n = static_cast<int64_t>(raw_.size());
  raw_off = std::clamp<int64_t>(raw_off, 0, n);
  return raw_off + 2 * MarksBelow(bits_, before_, raw_off);
}

int64_t Subject::ToRaw(int64_t view_pos) const {
  MapHint fresh;
  return ToRaw(view_pos, fresh);
}

int64_t Subject::ToRaw(int64_t view_pos, MapHint& hint) const {
  if (strays_ == 0) return view_pos;
  const int64_t n = static_cast<int64_t>(raw_.size());
  if (view_pos <= 0) return 0;
  if (view_pos >= static_cast<int64_t>(used_)) return n;
  // View position of the first byte of word j: each stray byte before it
  // reads three bytes.
  const auto start = [&](size_t j) { return static_cast<int64_t>(j << 6) + 2 * before_[j]; };
  const size_t j = WordAt(start, (raw_.size() >> 6) + 1, view_pos, hint);
  // Whole bytes of the word first (eight raw bytes read 8 + 2 per stray
  // byte), then byte by byte.
  uint64_t bits = bits_[j];
  int64_t r = static_cast<int64_t>(j << 6);
  int64_t v = start(j);
  for (;;) {
    const int64_t width = 8 + 2 * kBitsOfByte[bits & 0xFFu];
    if (view_pos < v + width || r + 8 >= n) break;
    v += width;
    r += 8;
    bits >>= 8;
  }
  for (; r < n; ++r, bits >>= 1) {
    const int64_t width = (bits & 1u) != 0 ? 3 : 1;
    if (view_pos < v + width) return view_pos == v ? r : r + 1;
    v += width;
  }
  return n;
}

// ---- NarrowText ----

namespace {

// Offset of the set bit of m of rank k (0 is the lowest); m has more than k
// set bits.
// kSelectInByte[b][k]: the offset of the set bit of b of rank k.
constexpr std::array<std::array<uint8_t, 8>, 256> kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((b >> bit) & 1u) t[b][r++] = static_cast<uint8_t>(bit);
    }
  }
  return t;
}();

inline unsigned SelectBit(uint64_t m, unsigned k) {
  for (unsigned base = 0;; base += 8, m >>= 8) {
    const unsigned byte = static_cast<unsigned>(m & 0xFFu);
    const unsigned c = kBitsOfByte[byte];
    if (k < c) return base + kSelectInByte[byte][k];
    k -= c;
  }
}

}  // namespace

void NarrowText::Assign(ByteView raw) {
  raw_ = raw;
  used_ = 0;
  dropped_ = 0;
  const std::string_view s = kit::AsText(raw);
  const size_t n = s.size();
  size_t len = 0;
  size_t i = NextMultibyte(s, 0, &len);
  if (i == n) return;
  // The buffers only ever grow.
  if (buf_.size() < n) buf_.resize(n);
  const size_t words = (n >> 6) + 2;
  ClearMarks(bits_, words);
  const uint8_t* p = raw.data();
  uint8_t* out = reinterpret_cast<uint8_t*>(buf_.data());
  std::memcpy(out, p, i);
  size_t w = i;
  // i begins a well-formed sequence of len bytes: its lead byte stands for
  // the character.
  while (i < n) {
    out[w++] = p[i];
    MarkStrays(bits_.data(), i + 1, (1u << (len - 1)) - 1);
    i += len;
    const size_t j = NextMultibyte(s, i, &len);
    std::memcpy(out + w, p + i, j - i);
    w += j - i;
    i = j;
  }
  used_ = w;
  dropped_ = CountMarks(bits_, before_, words);
}

std::string_view NarrowText::view() const {
  if (dropped_ == 0) return kit::AsText(raw_);
  return std::string_view(buf_.data(), used_);
}

int64_t NarrowText::ToView(int64_t raw_off) const {
  if (dropped_ == 0) return raw_off;
  const int64_t n = static_cast<int64_t>(raw_.size());
  raw_off = std::clamp<int64_t>(raw_off, 0, n);
  return raw_off - MarksBelow(bits_, before_, raw_off);
}

int64_t NarrowText::ToRaw(int64_t pos, Hint& hint) const {
  if (dropped_ == 0) return pos;
  if (pos <= 0) return 0;
  if (pos >= static_cast<int64_t>(used_)) return static_cast<int64_t>(raw_.size());
  // View position of the first byte of word j (dropped bytes have none; a
  // word that starts with one gets the position of the next kept byte).
  const auto start = [&](size_t j) { return static_cast<int64_t>(j << 6) - before_[j]; };
  const size_t j = WordAt(start, (raw_.size() >> 6) + 1, pos, hint);  // the words that hold raw bytes
  const unsigned rank = static_cast<unsigned>(pos - start(j));
  return static_cast<int64_t>((j << 6) + SelectBit(~bits_[j], rank));
}

// ---- Regex ----

namespace {

// What a pattern can tell about characters outside ASCII. Conservative:
// both false for case folding (which reaches U+017F and U+212A), \p \P
// \Q, octal and braced hex escapes, hex escapes of 80 or more, any byte of
// 80 or more, and any escape it does not know.
struct Reach {
  // Every character the pattern can consume is ASCII (also false for ".",
  // negated classes, \D \W \S and [:^name:]).
  bool ascii = true;
  // Every character outside ASCII is alike to it: each part of the pattern
  // takes all of them or none.
  bool alike = true;
};

Reach PatternReach(std::string_view p) {
  constexpr Reach kNeither{false, false};
  Reach reach;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) return kNeither;
    if (c == '\\') {
      if (i + 1 >= p.size()) return kNeither;
      const auto d = static_cast<unsigned char>(p[++i]);
      switch (d) {
        case 'd': case 'w': case 's': case 'n': case 't': case 'r': case 'f': case 'v': case 'a':
          continue;
        case 'D': case 'W': case 'S':
          reach.ascii = false;  // takes every character outside ASCII
          continue;
        case 'b': case 'B': case 'A': case 'z':
          if (in_class) return kNeither;
          continue;
        case 'x':
          // \xHH below 80 only.
          if (i + 2 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '7' &&
              std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
            i += 2;
            continue;
          }
          return kNeither;
        default:
          // An escaped punctuation character is that character.
          if (std::ispunct(d)) continue;
          return kNeither;
      }
    }
    if (in_class) {
      if (c == ']') {
        in_class = false;
      } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        // [:name:] is an ASCII class; [:^name:] takes everything else.
        if (i + 2 < p.size() && p[i + 2] == '^') reach.ascii = false;
        const size_t end = p.find(":]", i + 2);
        if (end == std::string_view::npos) return kNeither;
        i = end + 1;
      }
      continue;
    }
    switch (c) {
      case '.':
        reach.ascii = false;
        continue;
      case '[':
        in_class = true;
        if (i + 1 < p.size() && p[i + 1] == '^') {
          reach.ascii = false;
          ++i;
        }
        if (i + 1 < p.size() && p[i + 1] == ']') ++i;  // a leading ] is literal
        continue;
      case '(':
        // Flags, as in (?i) or (?i:...); a named group (?P<name>...) has none.
        if (i + 2 < p.size() && p[i + 1] == '?' && p[i + 2] != 'P') {
          for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
            if (p[j] == 'i') return kNeither;
          }
        }
        continue;
      default:
        continue;
    }
  }
  return reach;
}

// True when the expression cannot match the empty text in any context. For
// an expression that consumes ASCII only, an empty match depends only on
// the character before (none, a word character, a line feed, any other) and
// the one after (the same four): RE2 sees the text beyond endpos as context.
bool NeverEmpty(const re2::RE2& re) {
  static constexpr std::string_view kSides[] = {"", "a", "\n", " "};
  for (std::string_view before : kSides) {
    for (std::string_view after : kSides) {
      const std::string text = std::string(before) + std::string(after);
      if (re.Match(re2::StringPiece(text.data(), text.size()), before.size(), before.size(),
                   re2::RE2::ANCHOR_BOTH, nullptr, 0)) {
        return false;
      }
    }
  }
  return true;
}

// The ASCII text every match begins with, or the empty text: the common
// start of the least and the greatest text a match can be (any text between
// two that share a start shares it too), up to its first byte outside ASCII.
std::string AsciiLead(const re2::RE2& re) {
  std::string lo, hi;
  if (!re.PossibleMatchRange(&lo, &hi, 16)) return {};
  size_t n = 0;
  while (n < lo.size() && n < hi.size() && lo[n] == hi[n] && static_cast<unsigned char>(lo[n]) < 0x80) ++n;
  return lo.substr(0, n);
}

// Digits of a repeat count: RE2 allows at most 1000, so four digits at most.
bool ParseCount(std::string_view p, size_t& i, int64_t& out) {
  const size_t begin = i;
  out = 0;
  while (i < p.size() && p[i] >= '0' && p[i] <= '9' && i - begin < 4) out = out * 10 + (p[i++] - '0');
  return i > begin && (i >= p.size() || p[i] < '0' || p[i] > '9');
}

// Length of the single class at the start of p: a bracket expression, an
// escaped Perl class or ".", or 0.
size_t ClassAtomLength(std::string_view p) {
  if (p.empty()) return 0;
  if (p[0] == '.') return 1;
  if (p[0] == '\\') {
    return p.size() >= 2 && std::string_view("dDsSwW").find(p[1]) != std::string_view::npos ? 2 : 0;
  }
  if (p[0] != '[') return 0;
  size_t i = 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading ] is literal
  while (i < p.size()) {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t end = p.find(":]", i + 2);
      if (end == std::string_view::npos) return 0;
      i = end + 2;
    } else if (p[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return 0;
}

}  // namespace

// A pattern that is one class repeated greedily at least min >= 1 times and
// at most max times (-1: no bound), with the class as a table of bytes read
// one byte per character.
struct RunShape {
  std::array<bool, 256> member{};
  int64_t min = 1;
  int64_t max = -1;
  // The class as two 16-entry tables, when it has at most eight distinct
  // rows of low nibbles: byte b is a member when lo[b & 15] & hi[b >> 4] is
  // not zero.
  bool nibbles = false;
  alignas(16) uint8_t lo[16] = {};
  alignas(16) uint8_t hi[16] = {};
  // Every byte of 80 or more is a member.
  bool high = false;
};

namespace {

// The shape of a pattern such as [^\s]{20,}, \S+ or .{3,8}: no flags, no
// groups, one class and one greedy repeat of at least one; the class's
// bytes are asked of RE2 itself. Null for any other pattern.
std::shared_ptr<const RunShape> ParseRunShape(std::string_view p, re2::RE2::Options opts) {
  const size_t atom = ClassAtomLength(p);
  if (atom == 0 || atom >= p.size()) return nullptr;
  auto shape = std::make_shared<RunShape>();
  size_t i = atom;
  if (p[i] == '+') {
    ++i;
  } else if (p[i] == '{') {
    ++i;
    if (!ParseCount(p, i, shape->min)) return nullptr;
    shape->max = shape->min;
    if (i < p.size() && p[i] == ',') {
      ++i;
      shape->max = -1;
      if (i < p.size() && p[i] != '}' && !ParseCount(p, i, shape->max)) return nullptr;
    }
    if (i >= p.size() || p[i] != '}') return nullptr;
    ++i;
  } else {
    return nullptr;
  }
  // Nothing may follow: not "?" (lazy), not a second repeat.
  if (i != p.size() || shape->min < 1 || (shape->max >= 0 && shape->max < shape->min)) return nullptr;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  const re2::RE2 cls(re2::StringPiece(p.data(), atom), opts);
  if (!cls.ok()) return nullptr;
  for (unsigned b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    shape->member[b] = re2::RE2::FullMatch(re2::StringPiece(&c, 1), cls);
  }
  shape->high = std::all_of(shape->member.begin() + 0x80, shape->member.end(), [](bool m) { return m; });
  // Each distinct non-empty row (the members among the bytes of one high
  // nibble) gets a bit of its own.
  uint16_t rows[8];
  unsigned distinct = 0;
  shape->nibbles = true;
  for (unsigned h = 0; h < 16 && shape->nibbles; ++h) {
    uint16_t row = 0;
    for (unsigned l = 0; l < 16; ++l) row = static_cast<uint16_t>(static_cast<unsigned>(row) | (shape->member[h * 16 + l] ? 1u << l : 0u));
    if (row == 0) continue;
    unsigned k = 0;
    while (k < distinct && rows[k] != row) ++k;
    if (k == distinct) {
      if (distinct == 8) {
        shape->nibbles = false;
        break;
      }
      rows[distinct++] = row;
    }
    shape->hi[h] = static_cast<uint8_t>(shape->hi[h] | (1u << k));
    for (unsigned l = 0; l < 16; ++l) {
      if ((static_cast<unsigned>(row) >> l) & 1u) shape->lo[l] = static_cast<uint8_t>(shape->lo[l] | (1u << k));
    }
  }
  return shape;
}

}  // namespace

constexpr int64_t kMaxMem = int64_t{64} << 20;

kit::Result<Regex> Regex::Compile(std::string_view pattern, Mode mode) {
  if (auto st = RejectAnyByte(pattern); !st) return kit::Fail(st.error());
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(mode == Mode::Byte ? re2::RE2::Options::EncodingLatin1
                                       : re2::RE2::Options::EncodingUTF8);
  const re2::StringPiece text(pattern.data(), pattern.size());
  {
    // The size of the compiled program stays capped by RE2's default
    // budget: an expression too large for it is refused with RE2's message.
    const re2::RE2 sized(text, opts);
    if (!sized.ok()) return kit::Fail(sized.error());
  }
  // RE2's default budget (8 MiB) is soon spent by the lazy DFA of a bounded
  // repeat such as .{0,1000}x, after which RE2 falls back to its NFA and a
  // search of a few MiB takes minutes. The larger budget is a ceiling per
  // expression, spent only as its DFA grows.
  opts.set_max_mem(kMaxMem);
  auto re = std::make_shared<const re2::RE2>(text, opts);
  if (!re->ok()) return kit::Fail(re->error());
  // Stray bytes matter only to an expression that can consume a character
  // outside ASCII or match between characters; any other one reads the raw
  // bytes as they are.
  const Reach reach = mode == Mode::Text ? PatternReach(pattern) : Reach{false, false};
  const bool raw_safe = reach.ascii && NeverEmpty(*re);
  std::string lead;
  std::shared_ptr<const re2::RE2> narrow;
  if (mode == Mode::Text && !raw_safe) {
    lead = AsciiLead(*re);
    // A pattern to which all characters outside ASCII are alike is ASCII
    // itself, so read as Latin-1 it is the same expression over the
    // one-byte-per-character text. Not one that can match empty: RE2 finds
    // empty matches between the bytes of a character of the view too, and
    // the narrow text has no such places.
    if (reach.alike && NeverEmpty(*re)) {
      re2::RE2::Options narrow_opts = opts;
      narrow_opts.set_encoding(re2::RE2::Options::EncodingLatin1);
      auto l = std::make_shared<const re2::RE2>(text, narrow_opts);
      if (l->ok() && l->NumberOfCapturingGroups() == re->NumberOfCapturingGroups()) narrow = std::move(l);
    }
  }
  // Run scans need one byte per character: byte mode, raw bytes, or the
  // narrow text.
  std::shared_ptr<const RunShape> run;
  if (mode == Mode::Byte || raw_safe || narrow != nullptr) run = ParseRunShape(pattern, opts);
  return Regex(std::move(re), std::move(narrow), std::move(run), std::string(pattern), mode, raw_safe,
               std::move(lead));
}

int Regex::Groups() const { return re_->NumberOfCapturingGroups(); }

namespace {

// The text RE2 searches and the map back to raw offsets (none in byte mode,
// or when the raw bytes needed no transcoding): the transcoded view's, or
// the narrow text's.
struct Target {
  std::string_view view;
  const Subject* map;
  const NarrowText* narrow = nullptr;
};

// shift: the offset in the caller's bytes of the first byte searched.
Span ToSpan(const re2::StringPiece& sp, const Target& t, int64_t shift, NarrowText::Hint& hint) {
  if (sp.data() == nullptr) return Span{};
  int64_t b = sp.data() - t.view.data();
  int64_t e = b + static_cast<int64_t>(sp.size());
  if (t.narrow != nullptr) return Span{shift + t.narrow->ToRaw(b, hint), shift + t.narrow->ToRaw(e, hint)};
  if (t.map != nullptr && t.map->transcoded()) {
    return Span{shift + t.map->ToRaw(b, hint), shift + t.map->ToRaw(e, hint)};
  }
  return Span{shift + b, shift + e};
}

}  // namespace

namespace {

Target TargetOf(const Subject& text, Mode mode) {
  Target t{mode == Mode::Text ? text.view() : kit::AsText(text.raw()),
           mode == Mode::Text && text.transcoded() ? &text : nullptr};
  if (t.view.data() == nullptr) t.view = std::string_view("", 0);
  return t;
}

// The matches of a repeated class from from on, one byte per character:
// the leftmost run of at least min member bytes, as long as max allows;
// emit(begin, end) gets each one. The same as the all-matches loop of RE2,
// which starts each search where the previous match ended.
#ifdef QUILLMORA_REGEX_SHUFFLE
// The first offset at or after pos whose byte is (member) or is not
// (!member) in the class, or n; 16 bytes at a time through the nibble
// tables.
__attribute__((target("ssse3"))) size_t NextClassEdge(const RunShape& shape, const uint8_t* p, size_t n,
                                                      size_t pos, bool member) {
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(shape.lo));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(shape.hi));
  const __m128i nib = _mm_set1_epi8(0x0F);
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i a = _mm_shuffle_epi8(lo, _mm_and_si128(v, nib));
    const __m128i b = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(v, 4), nib));
    // Bit k set for a byte outside the class.
    const unsigned out = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, b), _mm_setzero_si128())));
    const unsigned stop = member ? (~out & 0xFFFFu) : out;
    if (stop != 0) return pos + static_cast<size_t>(__builtin_ctz(stop));
    pos += 16;
  }
  while (pos < n && shape.member[p[pos]] != member) ++pos;
  return pos;
}
#endif

inline size_t ClassEdge(const RunShape& shape, const uint8_t* p, size_t n, size_t pos, bool member) {
#ifdef QUILLMORA_REGEX_SHUFFLE
  if (shape.nibbles && HaveShuffle()) return NextClassEdge(shape, p, n, pos, member);
#endif
  while (pos < n && shape.member[p[pos]] != member) ++pos;
  return pos;
}

template <class Emit>
void RunLoop(const RunShape& shape, std::string_view view, int64_t limit, size_t from, Emit&& emit) {
  const auto* p = reinterpret_cast<const uint8_t*>(view.data());
  const size_t n = view.size();
  const size_t lo = static_cast<size_t>(shape.min);
  const size_t hi = shape.max < 0 ? n : static_cast<size_t>(shape.max);
  int64_t count = 0;
  size_t pos = from;
  while (pos < n && (limit < 0 || count < limit)) {
    pos = ClassEdge(shape, p, n, pos, true);
    size_t begin = pos;
    pos = ClassEdge(shape, p, n, pos, false);
    size_t run = pos - begin;
    while (run >= lo && (limit < 0 || count < limit)) {
      const size_t len = std::min(run, hi);
      emit(begin, begin + len);
      ++count;
      begin += len;
      run -= len;
    }
  }
}

// The characters of s[begin, end): its bytes less the trailing bytes of
// its well-formed sequences, none of which may run past end.
size_t CharsIn(std::string_view s, size_t begin, size_t end) {
  const std::string_view part = s.substr(0, end);
  size_t tails = 0, len = 0;
  for (size_t i = NextMultibyte(part, begin, &len); i < end; i = NextMultibyte(part, i + len, &len)) tails += len - 1;
  return end - begin - tails;
}

// The same matches as RunLoop over the narrow text of raw, found in raw
// itself, for a class that takes every character outside ASCII and has no
// upper bound: a run then ends at an ASCII byte outside the class on both
// forms, so each match is a whole run of the raw bytes. Only a run too
// short to be sure of (fewer than four bytes per character needed) has
// its characters counted.
template <class Emit>
void RawRunLoop(const RunShape& shape, std::string_view raw, int64_t limit, size_t from, Emit&& emit) {
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  const size_t n = raw.size();
  const size_t lo = static_cast<size_t>(shape.min);
  int64_t count = 0;
  size_t pos = from;
  while (pos < n && (limit < 0 || count < limit)) {
    pos = ClassEdge(shape, p, n, pos, true);
    const size_t begin = pos;
    pos = ClassEdge(shape, p, n, pos, false);
    const size_t run = pos - begin;
    if (run < lo) continue;
    if (run / 4 < lo && CharsIn(raw, begin, pos) < lo) continue;
    emit(begin, pos);
    ++count;
  }
}

// The search starts at view position from; shift as for ToSpan. A repeated
// class is scanned for its runs instead.
std::vector<Span> Spans(const re2::RE2& re, Target t, bool utf8, int64_t limit, size_t from = 0,
                        int64_t shift = 0, const RunShape* run = nullptr) {
  std::vector<Span> out;
  NarrowText::Hint hint;
  if (run != nullptr) {
    RunLoop(*run, t.view, limit, from, [&](size_t b, size_t e) {
      out.push_back(ToSpan(re2::StringPiece(t.view.data() + b, e - b), t, shift, hint));
    });
    return out;
  }
  Loop(re, t.view, utf8, 1, limit, from, [&](const std::vector<re2::StringPiece>& sub) {
    out.push_back(ToSpan(sub[0], t, shift, hint));
  });
  return out;
}

std::vector<std::vector<Span>> GroupSpans(const re2::RE2& re, Target t, bool utf8, int nsub,
                                          int64_t limit, size_t from = 0, int64_t shift = 0) {
  std::vector<std::vector<Span>> out;
  NarrowText::Hint hint;
  Loop(re, t.view, utf8, nsub, limit, from, [&](const std::vector<re2::StringPiece>& sub) {
    std::vector<Span> m;
    m.reserve(sub.size());
    for (const auto& sp : sub) m.push_back(ToSpan(sp, t, shift, hint));
    out.push_back(std::move(m));
  });
  return out;
}

bool AnyMatch(const re2::RE2& re, Target t, size_t from = 0) {
  return re.Match(re2::StringPiece(t.view.data(), t.view.size()), from, t.view.size(),
                  re2::RE2::UNANCHORED, nullptr, 0);
}

// The part of the caller's bytes a text-mode search must look at when every
// match begins with the ASCII text lead: from four bytes before the first
// occurrence of lead (enough to decode the character before it, which ^, \b
// and (?m)^ look at), the search starting at that occurrence. No occurrence:
// no match at all. An empty lead: all of the bytes.
struct Window {
  bool none = false;
  size_t base = 0;  // first byte taken
  size_t from = 0;  // where the search starts, counted from base
};

Window LeadWindow(ByteView text, std::string_view lead) {
  if (lead.empty()) return Window{};
  const void* hit = text.size() < lead.size()
                        ? nullptr
                        : memmem(text.data(), text.size(), lead.data(), lead.size());
  if (hit == nullptr) return Window{true, 0, 0};
  const size_t first = static_cast<size_t>(static_cast<const uint8_t*>(hit) - text.data());
  const size_t base = first >= 4 ? first - 4 : 0;
  return Window{false, base, first - base};
}

// Byte mode reads the raw bytes as they are; text mode needs the view.
Target RawTarget(ByteView raw) {
  Target t{kit::AsText(raw), nullptr};
  if (t.view.data() == nullptr) t.view = std::string_view("", 0);
  return t;
}

Target NarrowTarget(const NarrowText& text) {
  Target t{text.view(), nullptr, text.narrowed() ? &text : nullptr};
  if (t.view.data() == nullptr) t.view = std::string_view("", 0);
  return t;
}

}  // namespace

std::vector<Span> Regex::FindAll(const Subject& text, int64_t limit) const {
  return Spans(*re_, TargetOf(text, mode_), mode_ == Mode::Text, limit);
}

std::vector<Span> Regex::FindAll(ByteView text, int64_t limit, Subject& scratch) const {
  if (rawTarget()) return Spans(*re_, RawTarget(text), false, limit, 0, 0, run_.get());
  const Window w = LeadWindow(text, lead_);
  if (w.none) return {};
  if (narrow_ != nullptr && run_ != nullptr && run_->high && run_->max < 0) {
    std::vector<Span> out;
    const int64_t shift = static_cast<int64_t>(w.base);
    RawRunLoop(*run_, kit::AsText(text.subspan(w.base)), limit, w.from,
               [&](size_t b, size_t e) { out.push_back(Span{shift + static_cast<int64_t>(b), shift + static_cast<int64_t>(e)}); });
    return out;
  }
  if (narrow_ != nullptr) {
    NarrowText& nt = scratch.narrow_;
    nt.Assign(text.subspan(w.base));
    return Spans(*narrow_, NarrowTarget(nt), false, limit,
                 static_cast<size_t>(nt.ToView(static_cast<int64_t>(w.from))), static_cast<int64_t>(w.base),
                 run_.get());
  }
  scratch.Assign(text.subspan(w.base));
  return Spans(*re_, TargetOf(scratch, mode_), true, limit,
               static_cast<size_t>(scratch.ToView(static_cast<int64_t>(w.from))),
               static_cast<int64_t>(w.base));
}

std::vector<Span> Regex::FindAll(ByteView text, int64_t limit) const {
  Subject s;
  return FindAll(text, limit, s);
}

std::vector<std::vector<Span>> Regex::FindAllGroups(const Subject& text, int64_t limit) const {
  return GroupSpans(*re_, TargetOf(text, mode_), mode_ == Mode::Text, 1 + Groups(), limit);
}

std::vector<std::vector<Span>> Regex::FindAllGroups(ByteView text, int64_t limit) const {
  if (rawTarget()) return GroupSpans(*re_, RawTarget(text), false, 1 + Groups(), limit);
  const Window w = LeadWindow(text, lead_);
  if (w.none) return {};
  if (narrow_ != nullptr) {
    NarrowText nt;
    nt.Assign(text.subspan(w.base));
    return GroupSpans(*narrow_, NarrowTarget(nt), false, 1 + Groups(), limit,
                      static_cast<size_t>(nt.ToView(static_cast<int64_t>(w.from))),
                      static_cast<int64_t>(w.base));
  }
  Subject s(text.subspan(w.base));
  return GroupSpans(*re_, TargetOf(s, mode_), true, 1 + Groups(), limit,
                    static_cast<size_t>(s.ToView(static_cast<int64_t>(w.from))),
                    static_cast<int64_t>(w.base));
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
  if (rawTarget()) return AnyMatch(*re_, RawTarget(text));
  const Window w = LeadWindow(text, lead_);
  if (w.none) return false;
  if (narrow_ != nullptr) {
    NarrowText nt;
    nt.Assign(text.subspan(w.base));
    return AnyMatch(*narrow_, NarrowTarget(nt), static_cast<size_t>(nt.ToView(static_cast<int64_t>(w.from))));
  }
  Subject s(text.subspan(w.base));
  return AnyMatch(*re_, TargetOf(s, mode_), static_cast<size_t>(s.ToView(static_cast<int64_t>(w.from))));
}

std::string QuoteMeta(std::string_view text) {
  return re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

}  // namespace quillmora::regex
