#include "quillmora/pdf/xref.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "quillmora/analysis/context.h"
#include "quillmora/kit/text.h"

namespace quillmora::pdf {

namespace {

using kit::ByteView;
using regex::Regex;
using regex::Span;

Regex mustCompile(std::string_view pattern) {
  auto r = Regex::Compile(pattern);
  if (!r) std::abort();  // fixed patterns: a failure here is a build fault
  return std::move(*r);
}

std::string_view sub(std::string_view text, const Span& s) {
  if (!s.matched()) return {};
  return text.substr(static_cast<size_t>(s.begin), static_cast<size_t>(s.size()));
}

bool isXRefSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// Signed decimal clamped to the 64-bit range; nullopt when s is not one.
std::optional<int64_t> parseSignedClamped(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Only digits are left here, so the saturating reader sees the whole number.
  const int64_t mag = ParseDigitsSaturated(s);
  if (!neg) return mag;
  // A saturated magnitude stands for anything larger, so its negative becomes the lowest value:
  // "-99999999999999999999" gives the 64-bit minimum.
  if (mag == std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::min();
  return -mag;
}

// Signed decimal within the 64-bit range, else nullopt.
std::optional<int64_t> parseSignedExact(std::string_view s) {
  auto v = kit::ParseIntBase(s, 10);
  if (!v) return std::nullopt;
  // Whatever else ParseIntBase might take, only signs and digits pass.
  for (char c : s)
    if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) return std::nullopt;
  return v;
}

// The expression of a dictionary reader: the key, escaped, then its tail.
// The keys are the reader's own few names, so the cache stays small; it is
// shared between parses, hence the lock.
const Regex* keyPattern(std::string_view key, std::string_view tail) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<const Regex>, std::less<>> cache;
  std::string pattern = regex::QuoteMeta(key) + std::string(tail);
  std::lock_guard lock(mu);
  // The returned pointer is used after the lock is released. That holds because entries are never
  // erased or replaced and each expression sits in its own allocation.
  if (auto it = cache.find(pattern); it != cache.end()) return it->second.get();
  auto re = Regex::Compile(pattern);
  // A failed pattern is not cached; callers treat the null as a key that was not found.
  if (!re) return nullptr;
  auto& slot = cache[std::move(pattern)];
  slot = std::make_unique<const Regex>(std::move(*re));
  return slot.get();
}

std::string_view firstGroup(const Regex& re, std::string_view text) {
  auto m = re.FindGroups(kit::AsBytes(text));
  if (m.size() < 2) return {};
  return sub(text, m[1]);
}

struct DecodeParms {
  int64_t predictor = 1, columns = 1, colors = 1, bpc = 8;
};

// Reads the first /DecodeParms dictionary; without one the defaults stand, and predictor 1 means
// that decodeStream undoes none.
DecodeParms parseDecodeParms(std::string_view dict) {
  DecodeParms p;
  auto m = SharedPatterns().decodeParms.FindGroups(kit::AsBytes(dict));
  if (m.size() < 2) return p;
  const std::string_view inner = sub(dict, m[1]);
  auto pick = [inner](std::string_view key, int64_t def) {
    const int64_t v = ParseDictInt(inner, key);
    // ParseDictInt gives 0 for a missing key, so 0 has to mean the default here. A negative value
    // is passed on as it is.
    return v == 0 ? def : v;
  };
  p.predictor = pick("/Predictor", 1);
  p.columns = pick("/Columns", 1);
  p.colors = pick("/Colors", 1);
  p.bpc = pick("/BitsPerComponent", 8);
  return p;
}

// Decodes raw through the filters named by dict, then its predictor, into
// sink, within the parse's decoding budget (the stream's own bytes and every
// step's output count). A cross-reference stream names the failed filter in
// its error; an object stream passes the filter's error on as it is.
kit::Status decodeInto(ByteView raw, std::string_view dict, bool xrefStream, DecodedSink& sink,
                       DecodeBudget& budget) {
  const std::string prefix = xrefStream ? "xref stream: " : "";
  DecodeChainSpec chain;
  chain.filters = ParseDictNameList(dict, "/Filter");
  if (chain.filters.size() > kMaxFilters) {
    return kit::Fail(prefix + "too many filters (" + std::to_string(chain.filters.size()) + ")");
  }
  const DecodeParms p = parseDecodeParms(dict);
  chain.predictor = p.predictor;
  chain.columns = p.columns;
  chain.colors = p.colors;
  chain.bitsPerComponent = p.bpc;
  auto done = DecodeChain(raw, chain, sink, budget);
  if (done) return kit::Ok();
  const ChainFailure& f = done.error();
  if (f.step == ChainFailure::kBeforeSteps) return kit::Fail(prefix + f.error.message());
  const auto step = static_cast<size_t>(f.step);
  if (step >= chain.filters.size() || !xrefStream) return kit::Fail(f.error);
  return kit::Fail("xref stream: filter " + chain.filters[step] + ": " + f.error.message());
}

// Big-endian, so the bytes 01 02 read as 258. An empty view gives 0, and more than eight bytes
// would push the first ones out.
uint64_t readBE(ByteView b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

// The entries of one walk: each object number once (the first stored, from
// the newest section, wins), at most kMaxObjects of them like the objects of
// a parse, and at most kMaxXRefReads entries read in all (a chain of sections
// that each re-read one large table would otherwise read it again and again).
// The numbers stored are kept in a flat open-addressed set beside the list.
inline constexpr int64_t kMaxXRefReads = 16 * kMaxObjects;
// The dictionary text of the cross-reference streams of one walk: sections
// whose dictionaries all run to one far "stream" keyword would otherwise
// have their readers scan megabytes each.
inline constexpr int64_t kMaxXRefDictBytes = int64_t{64} << 20;

class EntryTable {
 public:
  EntryTable() : slots_(1024, kEmpty) {}

  // Counts one entry read (stored or not); the call's context is tested
  // every so many.
  kit::Status Read() {
    if (++reads_ > kMaxXRefReads) return kit::Fail("xref: more than " + std::to_string(kMaxXRefReads) + " entries read");
    if ((reads_ & 0xFFFF) == 0) return analysis::Context::Background().Err();
    return kit::Ok();
  }

  // Counts the dictionary text of one stream section.
  kit::Status ReadDict(size_t n) {
    dictBytes_ += static_cast<int64_t>(n);
    if (dictBytes_ > kMaxXRefDictBytes) {
      return kit::Fail("xref: more than " + std::to_string(kMaxXRefDictBytes >> 20) + " MiB of stream dictionaries");
    }
    return kit::Ok();
  }

  bool Contains(int64_t num) const {
    for (size_t i = slot(num);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == num) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }

  // Stores e unless its number has an entry; fails when the table is full.
  kit::Status Add(const XRefEntry& e) {
    if (Contains(e.ObjNum)) return kit::Ok();
    if (static_cast<int64_t>(list_.size()) >= kMaxObjects) {
      return kit::Fail("xref: more than " + std::to_string(kMaxObjects) + " entries");
    }
    if ((list_.size() + 1) * 2 > slots_.size()) grow();
    insert(e.ObjNum);
    list_.push_back(e);
    return kit::Ok();
  }

  // What a section stored and read so far, and the undoing of what it did
  // after that (a stream section whose decoding failed stores nothing).
  struct Mark {
    size_t stored = 0;
    int64_t reads = 0;
  };
  Mark Now() const { return {list_.size(), reads_}; }
  void Undo(Mark m) {
    if (list_.size() == m.stored && reads_ == m.reads) return;
    list_.resize(m.stored);
    reads_ = m.reads;
    std::fill(slots_.begin(), slots_.end(), kEmpty);
    for (const XRefEntry& e : list_) insert(e.ObjNum);
  }

  // The entries in ascending object number.
  std::vector<XRefEntry> Sorted() && {
    std::sort(list_.begin(), list_.end(), [](const XRefEntry& a, const XRefEntry& b) { return a.ObjNum < b.ObjNum; });
    return std::move(list_);
  }

 private:
  // Object numbers are never negative: a negative start fails its section.
  static constexpr int64_t kEmpty = -1;

  size_t slot(int64_t num) const {
    uint64_t x = static_cast<uint64_t>(num) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<size_t>(x ^ (x >> 31)) & (slots_.size() - 1);
  }
  void insert(int64_t num) {
    size_t i = slot(num);
    while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = num;
  }
  void grow() {
    std::vector<int64_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    for (int64_t n : old)
      if (n != kEmpty) insert(n);
  }

  std::vector<int64_t> slots_;
  std::vector<XRefEntry> list_;
  int64_t reads_ = 0;
  int64_t dictBytes_ = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One classical entry at the start of a 20-byte window, the shared entry
// expression written out: ten digits, white space, five digits, white
// space, then "n" or "f". It runs once per window of every table read.
struct ClassicalEntry {
  std::string_view offset, gen;
  char kind = 0;
};
std::optional<ClassicalEntry> matchClassicalEntry(std::string_view w) {
  size_t i = 0;
  for (; i < 10; ++i)
    if (i >= w.size() || !isDigit(w[i])) return std::nullopt;
  const size_t ws1 = i;
  while (i < w.size() && isRegexSpace(w[i])) ++i;
  if (i == ws1) return std::nullopt;
  const size_t g = i;
  for (; i < g + 5; ++i)
    if (i >= w.size() || !isDigit(w[i])) return std::nullopt;
  const size_t ws2 = i;
  while (i < w.size() && isRegexSpace(w[i])) ++i;
  if (i == ws2 || i >= w.size() || (w[i] != 'n' && w[i] != 'f')) return std::nullopt;
  return ClassicalEntry{w.substr(0, 10), w.substr(g, 5), w[i]};
}

// A subsection header at the very start of t, the shared subsection
// expression written out for that one place: white space, digits, white
// space, digits, then white space up to a line end or the end of the text.
// An unanchored search would scan the rest of the file whenever the text
// does not start with a header. `lead` is the white space before the first
// number: a text that starts anywhere inside it holds the same header.
struct SubsectionHeader {
  std::string_view first, count;
  size_t lead = 0;
};
std::optional<SubsectionHeader> matchSubsectionHeader(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && isRegexSpace(t[i])) ++i;
  const size_t lead = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  if (i == lead) return std::nullopt;
  const size_t firstEnd = i;
  while (i < t.size() && isRegexSpace(t[i])) ++i;
  if (i == firstEnd) return std::nullopt;
  const size_t count = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  if (i == count) return std::nullopt;
  const size_t countEnd = i;
  while (i < t.size() && isRegexSpace(t[i]) && t[i] != '\n') ++i;
  if (i < t.size() && t[i] != '\n') return std::nullopt;
  return SubsectionHeader{t.substr(lead, firstEnd - lead), t.substr(count, countEnd - count), lead};
}

kit::Result<int64_t> parseClassicalXRef(std::string_view section, EntryTable& entries) {
  const Patterns& P = SharedPatterns();
  const size_t nl = section.find('\n');
  if (nl == std::string_view::npos) return kit::Fail("xref: no newline after keyword");
  std::string_view rest = section.substr(nl + 1);
  // The header last matched, and the end of its leading white space in the
  // section: lines of white space before one header are stepped over one by
  // one, each time finding that same header.
  std::optional<SubsectionHeader> last;
  size_t lastLeadEnd = 0;
  for (;;) {
    const auto at = static_cast<size_t>(rest.data() - section.data());
    if (!last || at > lastLeadEnd) {
      last = matchSubsectionHeader(rest);
      if (!last) break;
      lastLeadEnd = at + last->lead;
    }
    if (auto s = entries.Read(); !s) return kit::Fail(s.error());
    const int64_t first = ParseDigitsSaturated(last->first);
    const int64_t count = ParseDigitsSaturated(last->count);
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
    for (int64_t i = 0; i < count; ++i) {
      if (rest.size() < 20) return kit::Fail("xref: truncated subsection");
      if (auto s = entries.Read(); !s) return kit::Fail(s.error());
      if (auto e = matchClassicalEntry(rest.substr(0, 20))) {
        const int64_t num = kit::SatAdd(first, i);
        if (!entries.Contains(num)) {
          XRefEntry x;
          x.Type = e->kind == 'n' ? 1 : 0;
          x.ObjNum = num;
          x.Gen = ParseDigitsSaturated(e->gen);
          x.Offset = ParseDigitsSaturated(e->offset);
          if (auto s = entries.Add(x); !s) return kit::Fail(s.error());
        }
      }
      rest = rest.substr(20);
    }
  }
  // The trailer runs from its keyword to the first "startxref" after it; its
  // first /Prev counts when no "startxref" comes before it. (Searched that
  // way round, each section reads only up to its own /Prev, not up to a
  // "startxref" that many chained sections share.)
  const size_t t = section.find("trailer");
  if (t == std::string_view::npos) return int64_t{0};
  const std::string_view trailer = section.substr(t);
  auto m = P.prev.FindGroups(kit::AsBytes(trailer));
  if (m.size() < 2 || !m[1].matched()) return int64_t{0};
  if (trailer.substr(0, static_cast<size_t>(m[0].begin)).find("startxref") != std::string_view::npos) return int64_t{0};
  const std::string_view prev = sub(trailer, m[1]);
  return prev.empty() ? int64_t{0} : ParseDigitsSaturated(prev);
}

// The entries of a cross-reference stream, read as its data is decoded:
// the decoded data is never held, only the entry table. The checks of /W and
// /Index come before the entries but are reported only after a decoding that
// succeeds, as are the entries' own errors (the decoding fails first).
class XRefEntrySink final : public DecodedSink {
 public:
  XRefEntrySink(std::string_view dict, EntryTable& entries) : entries_(entries), mark_(entries.Now()) {
    const std::vector<int64_t> w = ParseDictIntArray(dict, "/W");
    if (w.size() != 3) {
      std::string list = "[";
      for (size_t i = 0; i < w.size(); ++i) list += (i ? " " : "") + std::to_string(w[i]);
      error_ = kit::Error("xref stream: bad /W array " + list + "]");
      return;
    }
    for (int64_t x : w) {
      if (x < 0 || x > 8) {
        error_ = kit::Error("xref stream: invalid field width " + std::to_string(x));
        return;
      }
    }
    w0_ = static_cast<size_t>(w[0]);
    w1_ = static_cast<size_t>(w[1]);
    width_ = static_cast<size_t>(w[0] + w[1] + w[2]);
    if (width_ == 0) {
      error_ = kit::Error("xref stream: zero-length entries");
      return;
    }
    index_ = ParseDictIntArray(dict, "/Index");
    if (index_.empty()) {
      const int64_t size = ParseDictInt(dict, "/Size");
      if (size < 0) {
        error_ = kit::Error("xref stream: negative /Size");
        return;
      }
      index_ = {0, size};
    }
    if (index_.size() % 2) error_ = kit::Error("xref stream: /Index must contain start/count pairs");
  }

  void Push(ByteView piece) override {
    while (!error_ && !piece.empty() && !done_) {
      if (partial_.empty() && piece.size() >= width_) {
        entry(piece.first(width_));
        piece = piece.subspan(width_);
        continue;
      }
      const size_t take = std::min(width_ - partial_.size(), piece.size());
      partial_.insert(partial_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (partial_.size() == width_) {
        entry(partial_);
        partial_.clear();
      }
    }
  }

  void Reset() override {
    entries_.Undo(mark_);
    partial_.clear();
    pair_ = 0;
    i_ = 0;
    entered_ = false;
    done_ = false;
    if (!setupOk()) return;
    error_.reset();
  }

  // After a decoding that succeeded: a partial last entry is dropped, and
  // the pairs left are still entered, each tested for negative values.
  kit::Status Finish() {
    if (error_) return std::unexpected(*error_);
    for (size_t p = pair_; p < index_.size(); p += 2) {
      if (p == pair_ && entered_) continue;
      if (index_[p] < 0 || index_[p + 1] < 0) return kit::Fail("xref stream: negative /Index value");
    }
    return kit::Ok();
  }

 private:
  bool setupOk() const { return width_ != 0 && !index_.empty() && index_.size() % 2 == 0; }
  // Moves to the pair the next entry belongs to; past the last pair no
  // entry is read.
  void advance() {
    while (!error_ && pair_ < index_.size()) {
      if (!entered_) {
        if (index_[pair_] < 0 || index_[pair_ + 1] < 0) {
          error_ = kit::Error("xref stream: negative /Index value");
          return;
        }
        entered_ = true;
      }
      if (i_ < index_[pair_ + 1]) return;
      pair_ += 2;
      i_ = 0;
      entered_ = false;
    }
    done_ = true;
  }
  void entry(ByteView e) {
    advance();
    if (error_ || done_) return;
    const int64_t i = i_++;
    if (auto s = entries_.Read(); !s) {
      error_ = s.error();
      return;
    }
    const uint64_t f1 = w0_ ? readBE(e.subspan(0, w0_)) : 1;
    const auto f2 = static_cast<int64_t>(readBE(e.subspan(w0_, w1_)));
    const auto f3 = static_cast<int64_t>(readBE(e.subspan(w0_ + w1_)));
    const int64_t num = kit::SatAdd(index_[pair_], i);
    if (entries_.Contains(num)) return;
    XRefEntry x;
    x.ObjNum = num;
    if (f1 == 0) {
      x.Type = 0;
      x.Gen = f3;
    } else if (f1 == 1) {
      x.Type = 1;
      x.Offset = f2;
      x.Gen = f3;
    } else if (f1 == 2) {
      x.Type = 2;
      x.ObjStmNum = f2;
      x.Index = f3;
    } else {
      return;
    }
    if (auto s = entries_.Add(x); !s) error_ = s.error();
  }

  EntryTable& entries_;
  EntryTable::Mark mark_;
  std::optional<kit::Error> error_;
  size_t w0_ = 0, w1_ = 0, width_ = 0;
  std::vector<int64_t> index_;
  kit::Bytes partial_;
  size_t pair_ = 0;
  int64_t i_ = 0;
  bool entered_ = false;
  bool done_ = false;
};

kit::Result<int64_t> parseXRefStream(std::string_view data, int64_t offset, EntryTable& entries,
                                     DecodeBudget& budget) {
  if (offset < 0 || offset >= static_cast<int64_t>(data.size())) return kit::Fail("xref stream: bad offset");
  const size_t obj = data.find("obj", static_cast<size_t>(offset));
  if (obj == std::string_view::npos) return kit::Fail("xref stream: no obj");
  const size_t kw = data.find("stream", obj);
  if (kw == std::string_view::npos) return kit::Fail("xref stream: no stream");
  const std::string_view dict = data.substr(obj, kw - obj);
  if (auto s = entries.ReadDict(dict.size()); !s) return kit::Fail(s.error());
  size_t start = kw + 6;
  if (start < data.size() && data[start] == '\r') ++start;
  if (start < data.size() && data[start] == '\n') ++start;
  const size_t endkw = data.find("endstream", start);
  if (endkw == std::string_view::npos) return kit::Fail("xref stream: no endstream");
  size_t end = endkw;
  if (end > start && data[end - 1] == '\n') --end;
  if (end > start && data[end - 1] == '\r') --end;

  XRefEntrySink sink(dict, entries);
  if (auto s = decodeInto(kit::AsBytes(data.substr(start, end - start)), dict, true, sink, budget); !s) {
    return kit::Fail(s.error());
  }
  if (auto s = sink.Finish(); !s) return kit::Fail(s.error());
  const int64_t prev = ParseDictInt(dict, "/Prev");
  return prev > 0 ? prev : int64_t{0};
}

// The contents of an object stream, read as its data is decoded. Only what
// an object's text may be taken from is kept: the header before /First and
// the spans from each object's offset to the next one's (the last one to the
// end), as the header gives them. A stream whose header fails keeps nothing
// past it; its length is still counted, for the errors that name it.
class ObjStmSink final : public DecodedSink {
 public:
  // most: the most bytes the decoding can give (spans past it are no text).
  ObjStmSink(std::string_view dict, int64_t most)
      : n_(ParseDictInt(dict, "/N")), first_(ParseDictInt(dict, "/First")), most_(most) {}

  void Push(ByteView piece) override {
    const auto at = static_cast<int64_t>(size_);
    size_ += piece.size();
    if (n_ <= 0 || first_ <= 0 || tokensFailed_) return;
    if (!spans_) {
      // Still in the header.
      const auto need = static_cast<size_t>(std::min<int64_t>(first_ - at, static_cast<int64_t>(piece.size())));
      header_.insert(header_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(need));
      piece = piece.subspan(need);
      if (static_cast<int64_t>(header_.size()) < first_) return;
      readHeader();
      if (tokensFailed_) return;
    }
    keep(static_cast<int64_t>(size_ - piece.size()), piece);
  }

  void Reset() override {
    size_ = 0;
    header_.clear();
    tokensFailed_ = false;
    tokenCount_ = 0;
    nums_.clear();
    offs_.clear();
    spans_.reset();
    cursor_ = 0;
  }

  // After a decoding that succeeded: object number -> text, in ascending
  // number while the texts add up to at most maxTextBytes.
  kit::Result<std::map<int64_t, std::string>> Objects(int64_t maxTextBytes) const {
    const auto size = static_cast<int64_t>(size_);
    if (!(n_ > 0 && first_ > 0 && first_ < size)) {
      return kit::Fail("ObjStm: bad /N=" + std::to_string(n_) + " /First=" + std::to_string(first_));
    }
    if (tokensFailed_) {
      return kit::Fail("ObjStm: header has " + std::to_string(tokenCount_) + " tokens, need " +
                       std::to_string(kit::SatMul(2, n_)));
    }
    // Views first: a later duplicate number replaces the earlier text, and
    // only the texts that stay are copied, within maxTextBytes.
    std::map<int64_t, std::string_view> views;
    const auto un = static_cast<size_t>(n_);
    for (size_t k = 0; k < un; ++k) {
      const int64_t start = kit::SatAdd(first_, offs_[k]);
      const int64_t end = k + 1 < un ? kit::SatAdd(first_, offs_[k + 1]) : size;
      if (start < 0 || end > size || end < start) continue;
      views[nums_[k]] = kit::TrimSpace(text(start, end));
    }
    std::map<int64_t, std::string> out;
    for (auto [number, t] : views) {
      if (static_cast<int64_t>(t.size()) > maxTextBytes) break;
      maxTextBytes -= static_cast<int64_t>(t.size());
      out.emplace(number, t);
    }
    return out;
  }

 private:
  struct Span {
    int64_t begin, end;  // end INT64_MAX: to the end of the data
    kit::Bytes bytes;    // the data from begin on, as far as it came
  };

  // The header is whole: its first 2N tokens give the numbers and offsets
  // (only they are read; the rest of a long header is counted), and from
  // them the spans to keep.
  void readHeader() {
    size_t counted = 0;
    const std::string_view head = kit::AsText(header_);
    const std::vector<std::string_view> tokens =
        kit::FieldsUpTo(head, static_cast<size_t>(std::clamp<int64_t>(n_, 0, 1048576)) * 2, counted);
    tokenCount_ = static_cast<int64_t>(counted);
    if (!(n_ <= 1048576 && n_ <= tokenCount_ / 2)) {
      tokensFailed_ = true;
      header_ = kit::Bytes();
      return;
    }
    const auto un = static_cast<size_t>(n_);
    nums_.resize(un);
    offs_.resize(un);
    for (size_t k = 0; k < un; ++k) {
      nums_[k] = parseSignedClamped(tokens[2 * k]).value_or(0);
      offs_[k] = parseSignedClamped(tokens[2 * k + 1]).value_or(0);
    }
    // Every span that may turn out to be a text, and the header, merged.
    std::vector<std::pair<int64_t, int64_t>> want;
    want.reserve(un + 1);
    want.emplace_back(0, first_);
    constexpr int64_t kToEnd = INT64_MAX;
    for (size_t k = 0; k < un; ++k) {
      const int64_t start = kit::SatAdd(first_, offs_[k]);
      const int64_t end = k + 1 < un ? kit::SatAdd(first_, offs_[k + 1]) : kToEnd;
      if (start < 0 || end <= start || start >= most_ || (end != kToEnd && end > most_)) continue;
      want.emplace_back(start, end);
    }
    std::sort(want.begin(), want.end());
    std::vector<Span> spans;
    for (auto [b, e] : want) {
      if (!spans.empty() && b <= spans.back().end) {
        spans.back().end = std::max(spans.back().end, e);
      } else {
        spans.push_back({b, e, {}});
      }
    }
    spans.front().bytes = std::move(header_);
    header_ = kit::Bytes();
    spans_ = std::move(spans);
  }

  // Keeps the bytes of piece (at data offset at) that lie in a span.
  void keep(int64_t at, ByteView piece) {
    std::vector<Span>& spans = *spans_;
    const int64_t stop = at + static_cast<int64_t>(piece.size());
    while (cursor_ < spans.size() && at < stop) {
      Span& s = spans[cursor_];
      if (s.end <= at) {
        ++cursor_;
        continue;
      }
      if (s.begin >= stop) return;
      const int64_t from = std::max(at, s.begin);
      const int64_t to = std::min(stop, s.end);
      s.bytes.insert(s.bytes.end(), piece.begin() + (from - at), piece.begin() + (to - at));
      if (to < s.end) return;
      ++cursor_;
    }
  }

  // The text [start, end) of the data, which lies in one span (or is empty).
  std::string_view text(int64_t start, int64_t end) const {
    if (end == start) return {};
    const std::vector<Span>& spans = *spans_;
    auto it = std::upper_bound(spans.begin(), spans.end(), start,
                               [](int64_t v, const Span& s) { return v < s.begin; });
    const Span& s = *(it - 1);
    return kit::AsText(s.bytes).substr(static_cast<size_t>(start - s.begin), static_cast<size_t>(end - start));
  }

  int64_t n_, first_, most_;
  uint64_t size_ = 0;
  kit::Bytes header_;
  bool tokensFailed_ = false;
  int64_t tokenCount_ = 0;
  std::vector<int64_t> nums_, offs_;
  std::optional<std::vector<Span>> spans_;
  size_t cursor_ = 0;
};

}  // namespace

const Patterns& SharedPatterns() {
  // The expressions fill the fields of Patterns by position, so their order must follow the
  // declaration; a swap would still compile.
  static const Patterns p{
      mustCompile(R"(/Filter\s*(?:\[([^\]]*)\]|/([A-Za-z0-9]+)))"),
      mustCompile(R"(/Type\s*/([A-Za-z0-9]+))"),
      mustCompile(R"(/Subtype\s*/([A-Za-z0-9]+))"),
      mustCompile(R"(/URI\s*\(([^)]{1,1000})\))"),
      mustCompile(R"(/F\s*\(([^)]{1,512})\))"),
      mustCompile(R"(/F\s*\(([^)]{1,512})\))"),
      mustCompile(R"((?m)^\s*(\d+)\s+(\d+)\s*$)"),
      mustCompile(R"(^(\d{10})\s+(\d{5})\s+([nf]))"),
      mustCompile(R"(/Prev\s+(\d+))"),
      mustCompile(R"(/DecodeParms\s*<<([^>]*)>>)"),
      mustCompile(R"((?m)(\d+)\s+(\d+)\s+obj\b)"),
  };
  return p;
}

namespace {

bool isHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// True when a header, digits, white space, digits, white space and "obj",
// can hold x directly followed by y.
bool insideHeader(char x, char y) {
  const bool dx = isDigit(x), dy = isDigit(y);
  if (dx) return dy || isHeaderSpace(y);
  if (isHeaderSpace(x)) return dy || isHeaderSpace(y) || y == 'o';
  return (x == 'o' && y == 'b') || (x == 'b' && y == 'j');
}

}  // namespace

std::vector<std::vector<regex::Span>> FindObjectHeaders(std::string_view data, int64_t limit, size_t window) {
  const Regex& header = SharedPatterns().header;
  const analysis::Context& ctx = analysis::Context::Background();
  std::vector<std::vector<Span>> out;
  size_t pos = 0;
  window = std::max<size_t>(window, 1);
  while (pos < data.size() && static_cast<int64_t>(out.size()) < limit) {
    if (ctx.Cancelled()) break;
    // The window ends at w, where no header holds data[w - 1] and data[w]
    // together; it takes data[w] too, for the word boundary after "obj"
    // (no header can end past w, and none can start at w and end by w + 1).
    size_t w = data.size() - pos > window ? pos + window : data.size();
    while (w < data.size() && insideHeader(data[w - 1], data[w])) ++w;
    const size_t take = std::min(data.size(), w + 1) - pos;
    auto found = header.FindAllGroups(kit::AsBytes(data.substr(pos, take)), limit - static_cast<int64_t>(out.size()));
    size_t next = w;
    for (auto& m : found) {
      for (Span& g : m) {
        if (!g.matched()) continue;
        g.begin += static_cast<int64_t>(pos);
        g.end += static_cast<int64_t>(pos);
      }
      next = std::max(next, static_cast<size_t>(m[0].end));
      out.push_back(std::move(m));
    }
    pos = next;
  }
  return out;
}

int64_t ParseDigitsSaturated(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    // The test comes before the multiplication, so v never overflows. At 922337203685477580 a
    // further 7 still fits and gives the exact maximum, while an 8 saturates.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

// Returns 0 for a missing key as well as for a real 0, so callers cannot tell them apart.
// Whitespace must follow the key, which keeps "/N" from matching "/Next 5".
int64_t ParseDictInt(std::string_view dict, std::string_view key) {
  const Regex* re = keyPattern(key, R"(\s+(-?\d+)\b)");
  if (!re) return 0;
  const std::string_view g = firstGroup(*re, dict);
  if (g.empty()) return 0;
  return parseSignedClamped(g).value_or(0);
}

std::vector<int64_t> ParseDictIntArray(std::string_view dict, std::string_view key) {
  std::vector<int64_t> out;
  const Regex* re = keyPattern(key, R"(\s*\[([^\]]*)\])");
  if (!re) return out;
  auto m = re->FindGroups(kit::AsBytes(dict));
  if (m.size() < 2) return out;
  for (std::string_view piece : kit::Fields(sub(dict, m[1]))) {
    // Pieces that are not integers are left out, so the result can be shorter than the array: "[1
    // x 2]" gives two values.
    if (auto v = parseSignedExact(piece)) out.push_back(*v);
  }
  return out;
}

// Accepts both forms, "/Filter /A" and "/Filter [/A /B]", and returns names without their slash.
// The array order is kept because decodeStream applies the filters in that order.
std::vector<std::string> ParseDictNameList(std::string_view dict, std::string_view key) {
  std::vector<std::string> out;
  const Regex* single = keyPattern(key, R"(\s*/([A-Za-z0-9]+))");
  if (single) {
    auto m = single->FindGroups(kit::AsBytes(dict));
    if (m.size() >= 2) {
      out.emplace_back(sub(dict, m[1]));
      return out;
    }
  }
  const Regex* array = keyPattern(key, R"(\s*\[([^\]]*)\])");
  if (!array) return out;
  auto m = array->FindGroups(kit::AsBytes(dict));
  if (m.size() < 2) return out;
  for (std::string_view piece : kit::Fields(sub(dict, m[1]))) {
    if (!piece.empty() && piece[0] == '/') piece.remove_prefix(1);
    out.emplace_back(piece);
  }
  return out;
}

XRefWalk ParseXRef(std::string_view data) {
  DecodeBudget budget;
  return ParseXRef(data, budget);
}

XRefWalk ParseXRef(std::string_view data, DecodeBudget& budget) {
  XRefWalk walk;
  const size_t sx = data.rfind("startxref");
  if (sx == std::string_view::npos) {
    walk.Error = "no startxref";
    return walk;
  }
  size_t i = sx + 9;
  while (i < data.size() && isXRefSpace(data[i])) ++i;
  size_t j = i;
  if (j < data.size() && (data[j] == '-' || data[j] == '+')) ++j;
  while (j < data.size() && data[j] >= '0' && data[j] <= '9') ++j;
  const int64_t value = parseSignedExact(data.substr(i, j - i)).value_or(0);
  if (!(value > 0 && value < static_cast<int64_t>(data.size()))) {
    walk.Error = "bad startxref offset " + std::to_string(value);
    return walk;
  }
  EntryTable entries;
  std::set<int64_t> visited;
  int64_t current = value;
  while (current > 0 && !visited.contains(current)) {
    if (auto e = analysis::Context::Background().Err(); !e) {
      walk.Error = e.error().message();
      break;
    }
    visited.insert(current);
    std::string_view text;
    if (current < static_cast<int64_t>(data.size())) text = data.substr(static_cast<size_t>(current));
    size_t k = 0;
    while (k < text.size() && isXRefSpace(text[k])) ++k;
    text.remove_prefix(k);
    kit::Result<int64_t> prev;
    if (text.size() >= 4 && text.starts_with("xref")) {
      walk.Mode = walk.Mode.empty() ? "table" : (walk.Mode == "table" ? walk.Mode : "hybrid");
      prev = parseClassicalXRef(text, entries);
    } else {
      walk.Mode = walk.Mode.empty() ? "stream" : (walk.Mode == "stream" ? walk.Mode : "hybrid");
      prev = parseXRefStream(data, current, entries, budget);
    }
    if (!prev) {
      walk.Error = prev.error().message();
      break;
    }
    current = *prev;
  }
  walk.Entries = std::move(entries).Sorted();
  return walk;
}

kit::Result<std::map<int64_t, std::string>> DecodeObjStm(ByteView stream, std::string_view dict,
                                                        int64_t maxTextBytes) {
  DecodeBudget budget;
  return DecodeObjStm(stream, dict, budget, maxTextBytes);
}

kit::Result<std::map<int64_t, std::string>> DecodeObjStm(ByteView stream, std::string_view dict, DecodeBudget& budget,
                                                        int64_t maxTextBytes) {
  // Every decoder gives at most kMaxDecodedBytes, or its input when it
  // passes that on or halves it.
  ObjStmSink sink(dict, std::max(kMaxDecodedBytes, static_cast<int64_t>(stream.size())));
  if (auto s = decodeInto(stream, dict, false, sink, budget); !s) return kit::Fail(s.error());
  return sink.Objects(maxTextBytes);
}

}  // namespace quillmora::pdf
