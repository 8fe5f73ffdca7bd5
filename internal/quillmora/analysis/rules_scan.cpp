// The evaluation of a rule set in one pass over the range: the range is read
// once, chunk by chunk, and one multi-pattern matcher finds every text
// literal and a piece of every hex string in each chunk; regular
// expressions (and nocase text that is not plain ASCII) are searched with
// their expressions over the same chunks.
//
// Each string keeps the hits its own search would find: the same 1 MiB
// chunks, each with the read-ahead of that search (one byte less than the
// literal for a plain text, 4 KiB for hex and nocase strings), matches that
// start inside their chunk, the same cap, and, for hex and nocase strings,
// the expression's successive non-overlapping matches, which restart at
// each chunk. The matcher compares letters without regard to case, so a
// case-sensitive literal or hex piece holding letters is compared again
// byte for byte.
//
// A nocase text is matched as ASCII with its letters folded. Its expression
// reads the bytes as UTF-8, where two characters outside ASCII fold to
// ASCII letters too: U+017F (C5 BF) to s and U+212A (E2 84 AA) to k. A
// chunk holding one of them where it completes a match of the string is
// searched with the string's expression instead, for that string.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "quillmora/analysis/rules.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"
#include "quillmora/rodizova/match.h"

namespace quillmora::analysis {

namespace {

using kit::SatAdd;
using kit::SatSub;

// How rare each byte value is in executables and libraries: about twice the
// negative base-2 logarithm of its share of their bytes (zero bytes make a
// third of them). A hex string is found through its rarest run of fixed
// bytes.
constexpr uint8_t kRarity[256] = {
    3,  11, 13, 13, 13, 14, 14, 16, 13, 17, 18, 19, 18, 18, 14, 12,  //
    14, 17, 19, 19, 18, 18, 20, 19, 15, 20, 19, 18, 17, 20, 19, 16,  //
    14, 19, 20, 20, 12, 18, 21, 20, 16, 18, 21, 21, 19, 20, 18, 21,  //
    16, 15, 18, 19, 17, 19, 19, 20, 17, 16, 18, 18, 18, 20, 21, 20,  //
    16, 13, 16, 17, 14, 15, 18, 18, 9,  14, 20, 19, 13, 16, 18, 19,  //
    16, 21, 18, 16, 17, 19, 17, 19, 18, 22, 20, 19, 19, 19, 20, 15,  //
    18, 17, 19, 18, 17, 16, 15, 19, 18, 17, 22, 20, 16, 17, 17, 17,  //
    17, 21, 16, 17, 14, 16, 18, 19, 18, 19, 21, 21, 18, 21, 21, 20,  //
    16, 19, 21, 14, 14, 15, 20, 21, 19, 11, 21, 12, 18, 14, 20, 20,  //
    18, 23, 22, 22, 19, 22, 23, 23, 20, 22, 23, 23, 21, 23, 22, 23,  //
    19, 23, 23, 21, 21, 23, 23, 23, 20, 23, 22, 22, 21, 23, 23, 22,  //
    19, 23, 23, 21, 19, 23, 20, 20, 19, 20, 19, 22, 19, 22, 19, 21,  //
    15, 16, 19, 18, 19, 19, 18, 16, 19, 19, 21, 22, 21, 22, 21, 21,  //
    19, 20, 19, 21, 22, 22, 21, 21, 19, 21, 21, 20, 22, 21, 20, 18,  //
    18, 20, 20, 21, 21, 21, 20, 20, 14, 17, 19, 17, 20, 20, 19, 19,  //
    18, 20, 20, 20, 22, 21, 18, 18, 18, 19, 19, 19, 19, 16, 14, 12,  //
};

// The longest piece of a hex string given to the matcher.
constexpr int64_t kMaxPiece = 64;
// A chunk with more of the two folding characters than this searches every
// nocase string holding s or k with its expression.
constexpr size_t kMaxVariants = 4096;
// Bytes a literal or hex string may compare per byte of a chunk to confirm
// its candidates before its own search takes over the rest of the chunk.
constexpr int64_t kComparePerByte = 8;
// A hex string of more runs of fixed bytes than this, and at most
// kMaxShiftAnd bytes long, whose candidates cost too much comparing is
// matched bit-parallel over the rest of the chunk; otherwise by its
// expression.
constexpr size_t kFewRuns = 4;
constexpr int64_t kMaxShiftAnd = int64_t{1} << 16;
// Occurrences, positions or compared bytes between two tests of the context.
constexpr int64_t kCheckEvery = 1 << 16;

constexpr uint8_t kLongS[] = {0xC5, 0xBF};        // U+017F, folds to s
constexpr uint8_t kKelvin[] = {0xE2, 0x84, 0xAA};  // U+212A, folds to k

uint8_t Fold(uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b; }
bool IsLetter(uint8_t b) { return Fold(b) >= 'a' && Fold(b) <= 'z'; }

// The matcher folds case, so a letter costs its rarer-looking pair less.
int Rarity(uint8_t b) {
  if (!IsLetter(b)) return kRarity[b];
  const uint8_t lo = Fold(b);
  return std::max(1, std::min(kRarity[lo], kRarity[lo - 32]) - 1);
}

// The bytes of the character outside ASCII that folds to the letter, or an
// empty view.
kit::ByteView VariantOf(uint8_t folded) {
  if (folded == 's') return kit::ByteView(kLongS, sizeof kLongS);
  if (folded == 'k') return kit::ByteView(kKelvin, sizeof kKelvin);
  return {};
}

enum class UnitKind : uint8_t {
  Exact,    // a text literal (narrow or widened): every occurrence
  Folded,   // a nocase ASCII literal: successive matches, letters folded
  Masked,   // a hex string with fixed bytes: successive matches
  AllWild,  // a hex string of wildcards alone: successive matches
  Expr,     // a string searched with its expression, chunk by chunk
};

// One search of one string.
struct Unit {
  UnitKind kind = UnitKind::Exact;
  int64_t len = 0;    // bytes of a match (all but Expr)
  int64_t ahead = 0;  // read-ahead of the string's own search
  kit::Bytes bytes;   // the literal; folded for Folded; the pattern for Masked
  kit::Bytes mask;    // Masked: 0xFF where the byte is fixed, 0 for a wildcard
  // Masked: the runs of fixed bytes to compare, (offset, length), rarest
  // first; Exact: whether the literal holds letters.
  std::vector<std::pair<int64_t, int64_t>> checks;
  bool verify = false;
  HexSample sample;  // Exact: every hit's sample
  // The expression of a nocase text (for a Folded unit, searched over the
  // chunks that hold the folding characters), or the string's own
  // expression; Re() is the one that applies.
  std::optional<regex::Regex> own_re;
  const regex::Regex* re = nullptr;
  const regex::Regex& Re() const { return own_re ? *own_re : *re; }
  bool has_s = false, has_k = false;

  std::vector<SearchHit> hits;
  std::optional<kit::Error> error;
  bool active = true;
  // Within the current chunk.
  int64_t ulen = 0;      // bytes of the chunk buffer this search reads
  int64_t last_end = 0;  // end of the last match (successive matches)
  // The string's own search takes over the rest of the chunk from resume:
  // for a nocase text where a folding character completes a match, or for
  // a literal or hex string whose candidates cost more comparing than a
  // few bytes per byte of the chunk (a periodic literal over a periodic
  // text).
  bool fallback = false;
  int64_t resume = 0;
  int64_t compared = 0;
  // Masked: for each byte value, the pattern positions it satisfies, one
  // bit each (made when first needed).
  std::vector<uint64_t> accepts;
};

// One search of a string, and what to do with its hits.
struct Form {
  std::optional<kit::Error> error;  // found before anything is read
  size_t unit = 0;
  bool fullword = false;
  bool wide = false;
};

struct StringPlan {
  bool text = false;
  std::vector<Form> forms;
};

struct Consumer {
  uint32_t unit;
  int64_t offset;  // of the piece within the unit's match
};

class Engine {
 public:
  Engine(const Context& ctx, const document::Document& doc, int64_t cap, RuleScanWork& work)
      : ctx_(ctx), doc_(doc), cap_(cap), work_(work) {}

  kit::Result<std::vector<RuleResult>> Run(int64_t start, int64_t length, const std::vector<Rule>& rules);

 private:
  void Plan(const std::vector<Rule>& rules);
  void PlanText(const RuleString& s, StringPlan& plan);
  void PlanHex(const RuleString& s, StringPlan& plan);
  Form AddUnit(Unit u, bool fullword, bool wide);
  void AddPiece(size_t unit, kit::ByteView piece, int64_t offset);

  kit::Status Scan(int64_t start, int64_t end);
  kit::Status MatchChunk(int64_t pos, int64_t own);
  void FindVariants(int64_t own);
  bool VariantCompletes(const Unit& u, int64_t q, size_t vlen, int64_t own, int64_t& steps) const;
  kit::Status RegexChunk(Unit& u, int64_t pos, int64_t own);
  kit::Status BytesChunk(Unit& u, int64_t pos, int64_t own);
  kit::Status HexChunk(Unit& u, int64_t pos, int64_t own);
  kit::Status ShiftAndChunk(Unit& u, int64_t pos, int64_t own);
  // Whether the unit has compared its share of the chunk; if so the rest
  // of the chunk from at on is left to its own search.
  bool OverBudget(Unit& u, int64_t at, int64_t own) {
    if (u.compared <= kComparePerByte * own + 65536) return false;
    u.fallback = true;
    u.resume = std::max(at, u.last_end);
    return true;
  }
  kit::Status WildChunk(Unit& u, int64_t pos, int64_t own);
  // Appends a hit; false once the unit is done (its cap, or the list
  // ceiling).
  bool Push(Unit& u, SearchHit h);
  void Stop(Unit& u) {
    if (!u.active) return;
    u.active = false;
    if (UsesMatcher(u)) --matcher_active_;
  }
  static bool UsesMatcher(const Unit& u) {
    return u.kind == UnitKind::Exact || u.kind == UnitKind::Folded || u.kind == UnitKind::Masked;
  }
  kit::Status Tick(int64_t n) {
    since_check_ += n;
    if (since_check_ < kCheckEvery) return kit::Ok();
    since_check_ = 0;
    return ctx_.Err();
  }

  const Context& ctx_;
  const document::Document& doc_;
  const int64_t cap_;
  RuleScanWork& work_;

  std::vector<Unit> units_;
  std::vector<StringPlan> plans_;  // one per string, rule by rule
  std::map<kit::Bytes, uint32_t> piece_index_;
  std::vector<kit::Bytes> pieces_;
  std::vector<std::vector<Consumer>> consumers_;
  int64_t matcher_active_ = 0;
  int64_t since_check_ = 0;

  kit::Bytes buf_;
  std::optional<rodizova::ahoCorasick> ac_;
  std::optional<rodizova::MatchStream> stream_;
  regex::Subject subject_;
  struct Variant {
    int64_t at;
    uint8_t letter;
    uint8_t len;
  };
  std::vector<Variant> variants_;
};

Form Engine::AddUnit(Unit u, bool fullword, bool wide) {
  Form f;
  f.unit = units_.size();
  f.fullword = fullword;
  f.wide = wide;
  if (UsesMatcher(u)) ++matcher_active_;
  units_.push_back(std::move(u));
  return f;
}

void Engine::AddPiece(size_t unit, kit::ByteView piece, int64_t offset) {
  kit::Bytes key(piece.begin(), piece.end());
  for (uint8_t& c : key) c = Fold(c);
  auto [it, fresh] = piece_index_.emplace(key, static_cast<uint32_t>(pieces_.size()));
  if (fresh) {
    pieces_.push_back(std::move(key));
    consumers_.emplace_back();
  }
  consumers_[it->second].push_back(Consumer{static_cast<uint32_t>(unit), offset});
}

// One form of a text string: the literal itself, or widened.
void Engine::PlanText(const RuleString& s, StringPlan& plan) {
  plan.text = true;
  for (const bool wide : {false, true}) {
    if (wide ? !s.wide : !s.ascii) continue;
    const kit::Bytes lit = wide ? utf16LEBytes(s.raw) : s.raw;
    Unit u;
    u.len = static_cast<int64_t>(lit.size());
    if (!s.nocase) {
      if (lit.empty()) {
        Form f;
        f.error = kit::Error("empty needle");
        plan.forms.push_back(std::move(f));
        continue;
      }
      u.kind = UnitKind::Exact;
      u.ahead = u.len - 1;
      u.verify = std::any_of(lit.begin(), lit.end(), IsLetter);
      u.sample = HexSample::Of(lit);
      u.bytes = lit;
      Form f = AddUnit(std::move(u), s.fullword, wide);
      AddPiece(f.unit, lit, 0);
      plan.forms.push_back(std::move(f));
      continue;
    }
    auto re = regex::Regex::Compile(wide ? wideNoCasePattern(s.raw)
                                         : "(?i)" + regex::QuoteMeta(kit::AsText(s.raw)));
    if (!re) {
      Form f;
      f.error = re.error();
      plan.forms.push_back(std::move(f));
      continue;
    }
    u.own_re = std::move(*re);
    const bool ascii = std::all_of(s.raw.begin(), s.raw.end(), [](uint8_t b) { return b < 0x80; });
    if (lit.empty() || !ascii) {
      // Characters outside ASCII fold by Unicode's rules, and an empty
      // pattern matches between characters: both as the expression has it.
      u.kind = UnitKind::Expr;
      u.ahead = kRegexReadAhead;
      plan.forms.push_back(AddUnit(std::move(u), s.fullword, wide));
      continue;
    }
    u.kind = UnitKind::Folded;
    u.ahead = kRegexReadAhead;
    u.bytes = lit;
    for (uint8_t& c : u.bytes) c = Fold(c);
    u.has_s = std::find(u.bytes.begin(), u.bytes.end(), 's') != u.bytes.end();
    u.has_k = std::find(u.bytes.begin(), u.bytes.end(), 'k') != u.bytes.end();
    Form f = AddUnit(std::move(u), s.fullword, wide);
    AddPiece(f.unit, units_[f.unit].bytes, 0);
    plan.forms.push_back(std::move(f));
  }
}

void Engine::PlanHex(const RuleString& s, StringPlan& plan) {
  const std::string_view value = s.Value;
  const HexPattern hp = hexMaskedPattern(value.size() >= 2 ? value.substr(1, value.size() - 2) : "");
  Unit u;
  u.len = static_cast<int64_t>(hp.bytes.size());
  u.ahead = kRegexReadAhead;
  u.bytes = hp.bytes;
  u.mask = hp.mask;
  u.re = &*s.regex;  // for chunks whose candidates cost too much comparing
  // The runs of fixed bytes; the matcher looks for the rarest-looking
  // piece of at most kMaxPiece bytes among them.
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t i = 0; i < u.len;) {
    if (hp.mask[static_cast<size_t>(i)] == 0) {
      ++i;
      continue;
    }
    int64_t j = i;
    while (j < u.len && hp.mask[static_cast<size_t>(j)] != 0) ++j;
    runs.emplace_back(i, j - i);
    i = j;
  }
  if (runs.empty()) {
    u.kind = UnitKind::AllWild;
    plan.forms.push_back(AddUnit(std::move(u), s.fullword, false));
    return;
  }
  auto rarity = [&](int64_t i) -> int64_t { return Rarity(hp.bytes[static_cast<size_t>(i)]); };
  auto score = [&](int64_t off, int64_t n) {
    int64_t sum = 0;
    for (int64_t i = off; i < off + n; ++i) sum += rarity(i);
    return sum;
  };
  int64_t best_off = 0, best_len = 0, best = -1;
  for (const auto& [off, n] : runs) {
    const int64_t w = std::min(n, kMaxPiece);
    int64_t sc = score(off, w);
    for (int64_t at = off;; ++at) {
      if (sc > best) best = sc, best_off = at, best_len = w;
      if (at + w >= off + n) break;
      sc += rarity(at + w) - rarity(at);
    }
  }
  // Everything but the piece is compared; the piece too when it holds
  // letters (the matcher folds them).
  for (const auto& [off, n] : runs) {
    if (best_off >= off && best_off < off + n) {
      if (best_off > off) u.checks.emplace_back(off, best_off - off);
      if (best_off + best_len < off + n) u.checks.emplace_back(best_off + best_len, off + n - best_off - best_len);
    } else {
      u.checks.emplace_back(off, n);
    }
  }
  const kit::ByteView piece = kit::ByteView(hp.bytes).subspan(static_cast<size_t>(best_off), static_cast<size_t>(best_len));
  if (std::any_of(piece.begin(), piece.end(), IsLetter)) u.checks.emplace_back(best_off, best_len);
  // The run least likely to match is compared first.
  std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> ranked;
  for (const auto& c : u.checks) ranked.emplace_back(-score(c.first, c.second), c);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ranked.size(); ++i) u.checks[i] = ranked[i].second;
  u.kind = UnitKind::Masked;
  Form f = AddUnit(std::move(u), s.fullword, false);
  AddPiece(f.unit, piece, best_off);
  plan.forms.push_back(std::move(f));
}

void Engine::Plan(const std::vector<Rule>& rules) {
  for (const Rule& rule : rules) {
    for (const RuleString& s : rule.Strings) {
      StringPlan plan;
      if (s.Kind == "ascii") {
        PlanText(s, plan);
      } else if (!s.regex) {
        Form f;
        f.error = kit::Error("rule string " + s.ID + " has no pattern");
        plan.forms.push_back(std::move(f));
      } else if (s.Kind == "hex") {
        PlanHex(s, plan);
      } else {
        Unit u;
        u.kind = UnitKind::Expr;
        u.ahead = kRegexReadAhead;
        u.re = &*s.regex;
        plan.forms.push_back(AddUnit(std::move(u), s.fullword, false));
      }
      plans_.push_back(std::move(plan));
    }
  }
}

bool Engine::Push(Unit& u, SearchHit h) {
  if (!kit::ListHasRoom(u.hits.size())) {
    u.error = kit::TooManyItems();
    Stop(u);
    return false;
  }
  u.hits.push_back(std::move(h));
  if (static_cast<int64_t>(u.hits.size()) >= cap_) {
    Stop(u);
    return false;
  }
  return true;
}

// The places in the chunk where U+017F or U+212A stand, for the nocase
// strings that hold s or k.
void Engine::FindVariants(int64_t own) {
  variants_.clear();
  bool want_s = false, want_k = false;
  int64_t n = 0;
  for (Unit& u : units_) {
    if (u.kind != UnitKind::Folded || !u.active || !(u.has_s || u.has_k)) continue;
    want_s = want_s || u.has_s;
    want_k = want_k || u.has_k;
    n = std::max(n, u.ulen);
  }
  if (!want_s && !want_k) return;
  const uint8_t* d = buf_.data();
  auto look = [&](int64_t i) {
    if (want_s && d[i] == 0xC5 && d[i + 1] == 0xBF) variants_.push_back({i, 's', 2});
    if (want_k && d[i] == 0xE2 && d[i + 1] == 0x84 && i + 2 < n && d[i + 2] == 0xAA) {
      variants_.push_back({i, 'k', 3});
    }
  };
  int64_t i = 0;
#ifdef __SSE2__
  // Sixteen positions at a time: a lead byte followed by its second byte.
  const __m128i c5 = _mm_set1_epi8(static_cast<char>(0xC5)), bf = _mm_set1_epi8(static_cast<char>(0xBF));
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2)), x84 = _mm_set1_epi8(static_cast<char>(0x84));
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    const __m128i hit = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, c5), _mm_cmpeq_epi8(b, bf)),
                                     _mm_and_si128(_mm_cmpeq_epi8(a, e2), _mm_cmpeq_epi8(b, x84)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      look(i + __builtin_ctz(mask));
      mask &= mask - 1;
    }
  }
#endif
  for (; i + 1 < n; ++i) look(i);
  if (variants_.empty()) return;
  for (Unit& u : units_) {
    if (u.kind != UnitKind::Folded || !u.active || !(u.has_s || u.has_k)) continue;
    if (variants_.size() > kMaxVariants) {
      u.fallback = true;
      continue;
    }
    // Reading around the characters may take at most about a byte's worth
    // of steps per byte of the chunk; past that the chunk is left to the
    // expression, which finds the same matches.
    int64_t steps = own + 4096;
    for (const Variant& v : variants_) {
      if ((v.letter == 's' ? u.has_s : u.has_k) && VariantCompletes(u, v.at, v.len, own, steps)) {
        u.fallback = true;
        break;
      }
      if (steps < 0) {
        u.fallback = true;
        break;
      }
    }
  }
}

// Whether the folding character at q takes part in a match of the string
// that starts inside the chunk. Each character of the string is either its
// ASCII letter or, for s and k, the character's bytes; the two never share
// a first or last byte, so the match around q is read outwards in one way
// only.
bool Engine::VariantCompletes(const Unit& u, int64_t q, size_t vlen, int64_t own, int64_t& steps) const {
  const uint8_t* d = buf_.data();
  const int64_t m = u.len;
  const uint8_t letter = vlen == 2 ? 's' : 'k';
  if (q + static_cast<int64_t>(vlen) > u.ulen) return false;
  for (int64_t i = 0; i < m; ++i) {
    if (u.bytes[static_cast<size_t>(i)] != letter) continue;
    steps -= m;
    if (steps < 0) return false;
    int64_t lo = q;
    bool ok = true;
    for (int64_t j = i - 1; j >= 0 && ok; --j) {
      const uint8_t want = u.bytes[static_cast<size_t>(j)];
      const kit::ByteView v = VariantOf(want);
      if (lo >= 1 && Fold(d[lo - 1]) == want) {
        --lo;
      } else if (!v.empty() && lo >= static_cast<int64_t>(v.size()) &&
                 std::memcmp(d + lo - static_cast<int64_t>(v.size()), v.data(), v.size()) == 0) {
        lo -= static_cast<int64_t>(v.size());
      } else {
        ok = false;
      }
    }
    if (!ok || lo >= own) continue;
    int64_t hi = q + static_cast<int64_t>(vlen);
    for (int64_t j = i + 1; j < m && ok; ++j) {
      const uint8_t want = u.bytes[static_cast<size_t>(j)];
      const kit::ByteView v = VariantOf(want);
      if (hi < u.ulen && Fold(d[hi]) == want) {
        ++hi;
      } else if (!v.empty() && hi + static_cast<int64_t>(v.size()) <= u.ulen &&
                 std::memcmp(d + hi, v.data(), v.size()) == 0) {
        hi += static_cast<int64_t>(v.size());
      } else {
        ok = false;
      }
    }
    if (ok) return true;
  }
  return false;
}

kit::Status Engine::MatchChunk(int64_t pos, int64_t own) {
  int64_t n = 0;
  for (const Unit& u : units_) {
    if (u.active && UsesMatcher(u) && !u.fallback) n = std::max(n, u.ulen);
  }
  if (n == 0) return kit::Ok();
  const kit::ByteView data = kit::ByteView(buf_).first(static_cast<size_t>(n));
  work_.matched += n;
  stream_->Reset(data, 0);
  const uint8_t* d = buf_.data();
  rodizova::ahoMatch m;
  while (stream_->Next(&m)) {
    ++work_.candidates;
    for (const Consumer& c : consumers_[m.PatternIndex]) {
      Unit& u = units_[c.unit];
      if (!u.active || u.fallback) continue;
      const int64_t at = m.Start - c.offset;
      if (at < u.last_end || at >= own || at + u.len > u.ulen) continue;
      switch (u.kind) {
        case UnitKind::Exact:
          if (u.verify) {
            if (OverBudget(u, at, own)) continue;
            u.compared += u.len;
            work_.compared += u.len;
            if (std::memcmp(d + at, u.bytes.data(), static_cast<size_t>(u.len)) != 0) continue;
          }
          Push(u, SearchHit{pos + at, u.len, u.sample});
          break;
        case UnitKind::Folded:
          u.last_end = at + u.len;
          Push(u, SearchHit{pos + at, u.len, HexSample::Of(kit::ByteView(d + at, static_cast<size_t>(u.len)))});
          break;
        case UnitKind::Masked: {
          if (OverBudget(u, at, own)) continue;
          bool ok = true;
          for (const auto& [off, len] : u.checks) {
            u.compared += len;
            work_.compared += len;
            if (std::memcmp(d + at + off, u.bytes.data() + off, static_cast<size_t>(len)) != 0) {
              ok = false;
              break;
            }
          }
          if (auto st = Tick(u.len); !st) return st;
          if (!ok) continue;
          u.last_end = at + u.len;
          Push(u, SearchHit{pos + at, u.len, HexSample::Of(kit::ByteView(d + at, static_cast<size_t>(u.len)))});
          break;
        }
        default:
          break;
      }
    }
    if (auto st = Tick(1); !st) return st;
    if (matcher_active_ == 0) break;
  }
  return kit::Ok();
}

// A nocase string over this chunk with its expression, as its own search
// would read the chunk.
kit::Status Engine::RegexChunk(Unit& u, int64_t pos, int64_t own) {
  const kit::ByteView b = kit::ByteView(buf_).first(static_cast<size_t>(u.ulen));
  const auto matches = u.Re().FindAll(b, cap_ - static_cast<int64_t>(u.hits.size()), subject_);
  for (const auto& m : matches) {
    if (auto st = Tick(1); !st) return st;
    if (m.begin >= own) continue;
    if (!Push(u, SearchHit{pos + m.begin, m.size(),
                           HexSample::Of(b.subspan(static_cast<size_t>(m.begin), static_cast<size_t>(m.size())))})) {
      break;
    }
  }
  return kit::Ok();
}

// A hex string's expression over the rest of the chunk from resume, a
// window at a time with the context tested between windows (with many
// wildcards the expression is slow). Its matches have one length and it
// reads nothing around them, so the matches that start in a window are
// found in the window and its match length beyond, and the next window
// starts after the last of them.
kit::Status Engine::HexChunk(Unit& u, int64_t pos, int64_t own) {
  const kit::ByteView all = kit::ByteView(buf_).first(static_cast<size_t>(u.ulen));
  const int64_t window = std::max<int64_t>(int64_t{16} << 10, 2 * u.len);
  int64_t from = u.resume;
  while (from < own && from + u.len <= u.ulen) {
    if (auto st = ctx_.Err(); !st) return st;
    const int64_t stop = std::min(own, from + window);
    const int64_t lim = std::min(u.ulen, stop - 1 + u.len);
    const kit::ByteView b = all.subspan(static_cast<size_t>(from), static_cast<size_t>(lim - from));
    int64_t next = stop;
    for (const auto& m : u.Re().FindAll(b, cap_ - static_cast<int64_t>(u.hits.size()), subject_)) {
      const int64_t at = from + m.begin;
      if (at >= stop) break;
      if (!Push(u, SearchHit{pos + at, m.size(),
                             HexSample::Of(b.subspan(static_cast<size_t>(m.begin), static_cast<size_t>(m.size())))})) {
        return kit::Ok();
      }
      next = std::max(next, at + m.size());
    }
    from = next;
  }
  return kit::Ok();
}

// A plain literal from resume on, every occurrence (the search of the
// bytes themselves, in linear time).
kit::Status Engine::BytesChunk(Unit& u, int64_t pos, int64_t own) {
  const kit::ByteView b = kit::ByteView(buf_).first(static_cast<size_t>(u.ulen));
  for (int64_t i = u.resume; i < own;) {
    if (auto st = Tick(1); !st) return st;
    const void* hit = memmem(b.data() + i, b.size() - static_cast<size_t>(i), u.bytes.data(), u.bytes.size());
    if (hit == nullptr) break;
    const int64_t at = static_cast<const uint8_t*>(hit) - b.data();
    if (at >= own || !Push(u, SearchHit{pos + at, u.len, u.sample})) break;
    i = at + 1;
  }
  return kit::Ok();
}

// Wildcards alone match at the chunk's first byte and then right after each
// match (an empty pattern at every byte) while a match fits.
kit::Status Engine::WildChunk(Unit& u, int64_t pos, int64_t own) {
  const int64_t step = std::max<int64_t>(u.len, 1);
  for (int64_t at = 0; at < own && at + u.len <= u.ulen; at += step) {
    ++work_.positions;
    if (auto st = Tick(1); !st) return st;
    if (!Push(u, SearchHit{pos + at, u.len,
                           HexSample::Of(kit::ByteView(buf_).subspan(static_cast<size_t>(at), static_cast<size_t>(u.len)))})) {
      break;
    }
  }
  return kit::Ok();
}

// Every position of the pattern as one bit of a state that moves one bit
// further per byte (shift-and): bit j is set after byte p when the pattern's
// first j + 1 bytes match the bytes ending at p. Work per byte is one word
// per 64 bytes of the pattern, whatever the data.
kit::Status Engine::ShiftAndChunk(Unit& u, int64_t pos, int64_t own) {
  const int64_t k = u.len;
  const size_t words = static_cast<size_t>((k + 63) / 64);
  if (u.accepts.empty()) {
    u.accepts.assign(256 * words, 0);
    for (int64_t j = 0; j < k; ++j) {
      const uint64_t bit = uint64_t{1} << (j % 64);
      const size_t w = static_cast<size_t>(j / 64);
      const size_t at = static_cast<size_t>(j);
      for (size_t c = 0; c < 256; ++c) {
        if (u.mask[at] == 0 || u.bytes[at] == c) u.accepts[c * words + w] |= bit;
      }
    }
  }
  std::vector<uint64_t> state(words, 0);
  const uint8_t* d = buf_.data();
  const size_t top = static_cast<size_t>((k - 1) / 64);
  const uint64_t done = uint64_t{1} << ((k - 1) % 64);
  // Matches must start at resume or later and inside the chunk.
  const int64_t last = std::min(u.ulen, own - 1 + k);
  for (int64_t p = u.resume; p < last; ++p) {
    if ((p & 4095) == 0) {
      if (auto st = ctx_.Err(); !st) return st;
    }
    const uint64_t* row = &u.accepts[static_cast<size_t>(d[p]) * words];
    for (size_t w = words - 1; w > 0; --w) state[w] = ((state[w] << 1) | (state[w - 1] >> 63)) & row[w];
    state[0] = ((state[0] << 1) | 1) & row[0];
    if ((state[top] & done) == 0) continue;
    const int64_t at = p - k + 1;
    if (at < u.last_end) continue;
    u.last_end = p + 1;
    if (!Push(u, SearchHit{pos + at, k, HexSample::Of(kit::ByteView(d + at, static_cast<size_t>(k)))})) break;
  }
  work_.compared += (last - u.resume) * static_cast<int64_t>(words) * 8;
  return kit::Ok();
}

kit::Status Engine::Scan(int64_t start, int64_t end) {
  int64_t ahead = 0;
  size_t live = 0;
  for (const Unit& u : units_) {
    ahead = std::max(ahead, u.ahead);
    ++live;
  }
  if (live == 0) return kit::Ok();
  if (!pieces_.empty()) {
    ac_.emplace(pieces_, rodizova::MatchCase::FoldAscii);
    stream_.emplace(*ac_, kit::ByteView(), 0);
  }
  int64_t pos = start;
  while (pos < end) {
    bool any = false;
    for (const Unit& u : units_) any = any || u.active;
    if (!any) break;
    if (auto st = ctx_.Err(); !st) return st;
    const int64_t chunk_end = std::min(end, SatAdd(pos, kSearchChunk));
    const int64_t read_end = std::min(end, SatAdd(chunk_end, ahead));
    if (auto st = doc_.RangeInto(pos, read_end - pos, buf_); !st) {
      // Every search still going reads this chunk, and fails there.
      for (Unit& u : units_) {
        if (!u.active) continue;
        u.error = st.error();
        Stop(u);
      }
      break;
    }
    ++work_.chunks;
    work_.bytes_read += static_cast<int64_t>(buf_.size());
    const int64_t own = chunk_end - pos;
    for (Unit& u : units_) {
      const int64_t unit_end = std::min(end, SatAdd(chunk_end, u.ahead)) - pos;
      u.ulen = std::min(static_cast<int64_t>(buf_.size()), unit_end);
      u.last_end = 0;
      u.fallback = false;
      u.resume = 0;
      u.compared = 0;
    }
    FindVariants(own);
    if (auto st = MatchChunk(pos, own); !st) return st;
    for (Unit& u : units_) {
      if (!u.active) continue;
      if (u.kind == UnitKind::AllWild) {
        if (auto st = WildChunk(u, pos, own); !st) return st;
      } else if (u.kind == UnitKind::Expr) {
        ++work_.expression_chunks;
        if (auto st = RegexChunk(u, pos, own); !st) return st;
      } else if (u.fallback) {
        ++work_.regex_chunks;
        // The expression is quick where fixed runs are long and few; with
        // many wildcards between them the bit-parallel compare is.
        auto st = u.kind == UnitKind::Exact  ? BytesChunk(u, pos, own)
                  : u.kind != UnitKind::Masked ? RegexChunk(u, pos, own)
                  : u.checks.size() > kFewRuns && u.len <= kMaxShiftAnd ? ShiftAndChunk(u, pos, own)
                                                                        : HexChunk(u, pos, own);
        if (!st) return st;
      }
    }
    pos = chunk_end;
  }
  return kit::Ok();
}

kit::Result<std::vector<RuleResult>> Engine::Run(int64_t start, int64_t length, const std::vector<Rule>& rules) {
  Plan(rules);
  if (length < 0) length = SatSub(doc_.Size(), start);
  const int64_t end = SatAdd(start, length);
  if (auto st = Scan(start, end); !st) return kit::Fail(st.error());

  // The strings in order, as each would have been searched: the first
  // error ends the run; the strings that need a pass of their own take it
  // now, unless an earlier string failed.
  std::vector<RuleResult> results;
  results.reserve(rules.size());
  size_t next = 0;
  for (const Rule& rule : rules) {
    if (auto st = ctx_.Err(); !st) return kit::Fail(st.error());
    RuleHitLists lists;
    for (const RuleString& s : rule.Strings) {
      if (auto st = ctx_.Err(); !st) return kit::Fail(st.error());
      StringPlan& plan = plans_[next++];
      std::vector<SearchHit> hits;
      for (Form& f : plan.forms) {
        if (f.error) return kit::Fail(*f.error);
        Unit& u = units_[f.unit];
        if (u.error) return kit::Fail(*u.error);
        std::vector<SearchHit> got = std::move(u.hits);
        if (f.fullword) got = filterFullWordHits(doc_, std::move(got), f.wide);
        // A text string lists its narrow hits, then its wide ones.
        if (hits.empty()) {
          hits = std::move(got);
        } else {
          hits.insert(hits.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
        }
      }
      if (plan.text && static_cast<int64_t>(hits.size()) > cap_) hits.resize(static_cast<size_t>(cap_));
      lists.insert_or_assign(s.ID, std::move(hits));
    }
    auto r = ruleResultOf(rule, lists);
    if (!r) return kit::Fail(r.error());
    results.push_back(std::move(*r));
  }
  return results;
}

}  // namespace

kit::Result<std::vector<RuleResult>> runRulesCounted(const Context& ctx, const document::Document& doc,
                                                     int64_t start, int64_t length,
                                                     const std::vector<Rule>& rules, int64_t max,
                                                     RuleScanWork& work) {
  const int64_t cap = max <= 0 ? kDefaultRuleMax : max;
  Engine engine(ctx, doc, cap, work);
  return engine.Run(start, length, rules);
}

kit::Result<std::vector<RuleResult>> RunRulesContext(const Context& ctx, const document::Document& doc,
                                                     int64_t start, int64_t length,
                                                     const std::vector<Rule>& rules, int64_t max) {
  RuleScanWork work;
  return runRulesCounted(ctx, doc, start, length, rules, max, work);
}

}  // namespace quillmora::analysis
