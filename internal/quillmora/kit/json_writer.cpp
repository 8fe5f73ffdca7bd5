#include "quillmora/kit/json_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"

namespace quillmora::kit::json {

namespace {

#ifdef __SSE2__
// Bit k set when byte k of the 16 at p is not written as it is: below 0x20,
// 0x80 or above, or one of " \ < > &.
inline unsigned Unplain16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed: the bytes of 0x80 and above are negative, so below 0x20 too.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  const __m128i html = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, html))));
}
#endif

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside a JSON string (ASCII only; a byte of
// 0x80 or more needs a look at its character).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; b++) t[static_cast<size_t>(b)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<size_t>(c)] = false;
  return t;
}();

// The length of the longest start of s written as it is.
size_t PlainPrefix(std::string_view s) {
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= s.size(); i += 16) {
    const unsigned m = Unplain16(s.data() + i);
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Appends the at most max bytes fill(at) writes at at and counts, without
// first clearing the room it is given.
template <class Fill>
inline void AppendWith(std::string& out, size_t max, Fill&& fill) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + max, [&](char* d, size_t) { return old + fill(d + old); });
}

// Writes "s" at d (s is plain) and returns its length.
inline size_t PutPlainQuoted(char* d, std::string_view s) {
  d[0] = '"';
  if (!s.empty()) std::memcpy(d + 1, s.data(), s.size());
  d[s.size() + 1] = '"';
  return s.size() + 2;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') i++;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    i++;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) i++;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  return i == s.size();
}

}  // namespace

namespace {

inline bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Hands put() the escaped form of s from `from` on (s[0, from) is plain), in
// pieces: runs of s written as they are and the escapes between them. One
// walk for the writing and for the counting, so the two cannot disagree.
template <class Put>
inline void PutEscaped(std::string_view s, size_t from, Put&& put) {
  size_t start = 0;
  for (size_t i = from; i < s.size();) {
#ifdef __SSE2__
    // Plain text, the common case, 16 bytes at a time up to the first byte
    // that needs a look.
    if (i + 16 <= s.size()) {
      const unsigned m = Unplain16(s.data() + i);
      if ((m & 1u) == 0) {
        i += m == 0 ? 16 : static_cast<size_t>(__builtin_ctz(m));
        continue;
      }
    }
#endif
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlain[b]) {
        i++;
        continue;
      }
      put(s.substr(start, i - start));
      switch (b) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        case '\b': put("\\b"); break;
        case '\f': put("\\f"); break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          put(std::string_view(u, 6));
          break;
        }
      }
      i++;
      start = i;
      continue;
    }
    // The common characters outside ASCII, of two bytes and of three
    // (but E0, E2 and ED, whose second bytes need a closer look or which
    // start U+2028 and U+2029), are valid and go as they are.
    if (i + 1 < s.size() && b >= 0xC2 && b <= 0xDF && IsContinuation(s[i + 1])) {
      i += 2;
      continue;
    }
    if (i + 2 < s.size() && b >= 0xE1 && b <= 0xEF && b != 0xE2 && b != 0xED && IsContinuation(s[i + 1]) &&
        IsContinuation(s[i + 2])) {
      i += 3;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.cp == 0xFFFD && r.len == 1) {
      put(s.substr(start, i - start));
      put("\\ufffd");
      i++;
      start = i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      put(s.substr(start, i - start));
      put(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<size_t>(r.len);
      start = i;
      continue;
    }
    i += static_cast<size_t>(r.len);
  }
  put(s.substr(start));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // A short text that needs no escaping, the common case (names, hex, most
  // values), goes in with its quotes in one append.
  const size_t plain = PlainPrefix(s);
  if (plain == s.size()) {
    AppendWith(out, s.size() + 2, [&](char* d) { return PutPlainQuoted(d, s); });
    return;
  }
  out += '"';
  PutEscaped(s, plain, [&out](std::string_view piece) { out.append(piece); });
  out += '"';
}

size_t QuotedSize(std::string_view s) {
  const size_t plain = PlainPrefix(s);
  if (plain == s.size()) return s.size() + 2;
  size_t n = 2;
  PutEscaped(s, plain, [&n](std::string_view piece) { n += piece.size(); });
  return n;
}

size_t DecimalSize(int64_t v) {
  // The magnitude as unsigned, so that the most negative value has one.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  size_t n = v < 0 ? 2 : 1;
  while (m >= 10) {
    m /= 10;
    n++;
  }
  return n;
}

bool FdSink::Write(std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = "write: " + (n < 0 ? ErrnoText(errno) : std::string("short write"));
      return false;
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Writer::Writer(std::string& out, bool indent) : out_(&out), indent_(indent) {}

Writer::Writer(Sink& sink, bool indent)
    : out_(&buffer_), sink_(&sink), flush_bytes_(std::max<size_t>(sink.piece_bytes(), 4096)), indent_(indent) {
  buffer_.reserve(kFlushSize + 4096);
}

Writer::~Writer() { Flush(); }

Status Writer::status() const {
  if (!ok_) return std::unexpected<Error>(error_);
  return Ok();
}

void Writer::SetError(std::string message) {
  if (!ok_) return;
  ok_ = false;
  error_ = Error(std::move(message));
}

void Writer::Flush() {
  if (sink_ == nullptr || buffer_.empty()) return;
  if (!ok_) {
    buffer_.clear();
    return;
  }
  if (!sink_->Take(buffer_)) SetError(sink_->failure());
  buffer_.clear();
  flush_bytes_ = std::max<size_t>(sink_->piece_bytes(), 4096);
}

void Writer::Newline(size_t depth) {
  *out_ += '\n';
  out_->append(depth * 2, ' ');
}

void Writer::Open(char c, bool sorted) {
  if (!ok_) return;
  BeginValue();
  *out_ += c;
  stack_.emplace_back();
  stack_.back().sorted = sorted;
}

void Writer::Close(char c) {
  if (!ok_) return;
  assert(!stack_.empty() && !after_key_);
  if (stack_.empty()) return;
  if (indent_ && stack_.back().any) Newline(stack_.size() - 1);
  *out_ += c;
  stack_.pop_back();
  MaybeFlush();
}

void Writer::BeginArray() { Open('[', false); }
void Writer::EndArray() { Close(']'); }
void Writer::BeginMap() { Open('{', true); }
void Writer::EndMap() { Close('}'); }
void Writer::BeginRecord() { Open('{', false); }
void Writer::EndRecord() { Close('}'); }


void Writer::Key(std::string_view name) {
  if (!ok_) return;
  assert(!stack_.empty() && !after_key_);
  if (stack_.empty()) return;
  Frame& f = stack_.back();
#ifndef NDEBUG
  // A map's members must come sorted, or the reply would differ from the
  // value-tree encoding of the same map.
  assert(!f.sorted || !f.any || std::string_view(f.last_key) < name);
  if (f.sorted) f.last_key.assign(name);
#endif
  const bool comma = f.any;
  f.any = true;
  if (!indent_ && PlainPrefix(name) == name.size()) {
    // The usual name: the comma, the quoted name and the colon at once.
    AppendWith(*out_, name.size() + 4, [&](char* d) {
      size_t k = 0;
      if (comma) d[k++] = ',';
      k += PutPlainQuoted(d + k, name);
      d[k++] = ':';
      return k;
    });
    after_key_ = true;
    return;
  }
  if (comma) *out_ += ',';
  if (indent_) Newline(stack_.size());
  AppendQuoted(*out_, name);
  *out_ += ':';
  if (indent_) *out_ += ' ';
  after_key_ = true;
}

void Writer::Null() {
  if (!ok_) return;
  BeginValue();
  *out_ += "null";
}

void Writer::Bool(bool b) {
  if (!ok_) return;
  BeginValue();
  *out_ += b ? "true" : "false";
}

namespace {

template <class T>
void AppendDecimal(std::string& out, T v) {
  AppendWith(out, 24, [&](char* d) { return static_cast<size_t>(std::to_chars(d, d + 24, v).ptr - d); });
}

}  // namespace

void Writer::Int(int64_t v) {
  if (!ok_) return;
  BeginValue();
  AppendDecimal(*out_, v);
}

void Writer::Uint(uint64_t v) {
  if (!ok_) return;
  BeginValue();
  AppendDecimal(*out_, v);
}

void Writer::Real(double d) {
  if (!ok_) return;
  if (!std::isfinite(d)) {
    SetError("json: unsupported value: " + FormatRealV(d));
    return;
  }
  BeginValue();
  *out_ += FormatRealJSON(d);
}

void Writer::NumberLiteral(std::string_view literal) {
  if (!ok_) return;
  if (!literal.empty() && !IsNumberLiteral(literal)) {
    SetError("json: invalid number literal " + Quote(literal));
    return;
  }
  BeginValue();
  if (literal.empty()) {
    *out_ += '0';
  } else {
    out_->append(literal);
  }
}

void Writer::Text(std::string_view s) {
  if (!ok_) return;
  BeginValue();
  AppendQuoted(*out_, s);
  MaybeFlush();
}


void Writer::Bytes(ByteView b) {
  if (!ok_) return;
  BeginValue();
  *out_ += '"';
  *out_ += Base64Encode(b);
  *out_ += '"';
  MaybeFlush();
}

std::string* Writer::BeginRaw() {
  if (!ok_ || indent_) return nullptr;
  BeginValue();
  return out_;
}

void Writer::LineEnd() {
  if (!ok_) return;
  assert(stack_.empty());
  *out_ += '\n';
}

namespace {

struct WalkFrame {
  const Value* v;
  size_t index = 0;
  Map::const_iterator it{};
};

}  // namespace

void Writer::Write(const Value& root) {
  std::vector<WalkFrame> stack;
  // Writes a leaf whole, or opens a container and pushes it.
  auto begin = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: Null(); break;
      case Value::Kind::Bool: Bool(v.as_bool()); break;
      case Value::Kind::Int: Int(v.as_int()); break;
      case Value::Kind::Uint: Uint(v.as_uint()); break;
      case Value::Kind::Real: Real(v.as_real()); break;
      case Value::Kind::Number: NumberLiteral(v.as_number_text()); break;
      case Value::Kind::Text: Text(v.as_text()); break;
      case Value::Kind::Bytes: Bytes(v.as_bytes()); break;
      case Value::Kind::Array:
        BeginArray();
        stack.push_back({&v, 0, {}});
        break;
      case Value::Kind::Record:
        BeginRecord();
        stack.push_back({&v, 0, {}});
        break;
      case Value::Kind::Map:
        BeginMap();
        stack.push_back({&v, 0, v.as_map().begin()});
        break;
    }
  };
  begin(root);
  while (!stack.empty() && ok_) {
    WalkFrame& f = stack.back();
    const Value& v = *f.v;
    const Value* child = nullptr;
    switch (v.kind()) {
      case Value::Kind::Array: {
        const Array& a = v.as_array();
        if (f.index < a.size()) {
          child = &a[f.index++];
        } else {
          EndArray();
        }
        break;
      }
      case Value::Kind::Record: {
        const auto& m = v.as_record().members();
        if (f.index < m.size()) {
          Key(m[f.index].first);
          child = &m[f.index++].second;
        } else {
          EndRecord();
        }
        break;
      }
      default: {
        if (f.it != v.as_map().end()) {
          Key(f.it->first);
          child = &f.it->second;
          ++f.it;
        } else {
          EndMap();
        }
        break;
      }
    }
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    // `f` may dangle once begin() pushes; it is not used after this point.
    begin(*child);
  }
}

}  // namespace quillmora::kit::json
