/*
 * Copies, destroys, encodes and parses JSON value trees and converts them to plain types. Decoding
 * has two stages: Parser turns text into a tree whose objects are Records, with members in source
 * order, and whose numbers are still text; the typed Decode functions then turn such a tree into
 * an integer, a bool, a string or a tree of Maps and Reals. Copying, destruction, parsing and
 * conversion keep their own work lists instead of recursing, so deep nesting uses heap and not
 * call stack. Failures come back as values, and the first one ends the work.
 */
#include "quillmora/kit/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "quillmora/kit/json_writer.h"
#include "quillmora/kit/text.h"

namespace quillmora::kit::json {

// ---- Record ----

Record& Record::Add(std::string name, Value v) {
  // The name is not looked up first, so duplicates stay, in the order they were added.
  members_.emplace_back(std::move(name), std::move(v));
  return *this;
}

// The first of several equal names wins here, while ConvertAny keeps the last: for {"a":1,"a":2}
// this finds 1. The pointer leads into the member list, so a later Add may invalidate it.
const Value* Record::Find(std::string_view name) const {
  for (const auto& m : members_) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

// ---- Value: iterative copy and destruction ----

namespace {

bool IsContainer(Value::Kind k) {
  return k == Value::Kind::Array || k == Value::Kind::Record || k == Value::Kind::Map;
}

bool NonEmptyContainer(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Array: return !v.as_array().empty();
    case Value::Kind::Record: return !v.as_record().empty();
    case Value::Kind::Map: return !v.as_map().empty();
    default: return false;
  }
}

}  // namespace

Value::~Value() {
  if (!IsContainer(kind())) return;
  // Move every non-empty child container onto an explicit stack before its
  // parent goes, so no destructor call ever has more than one level below it.
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    switch (v.kind()) {
      case Kind::Array:
        for (Value& c : v.as_array()) {
          if (NonEmptyContainer(c)) pending.push_back(std::move(c));
        }
        // Only leaves, empty containers and moved-out values are left by now, so the destructors
        // run by clear() do not descend further.
        v.as_array().clear();
        break;
      case Kind::Record:
        for (Member& m : v.as_record().members()) {
          if (NonEmptyContainer(m.second)) pending.push_back(std::move(m.second));
        }
        v.as_record().members().clear();
        break;
      case Kind::Map:
        for (auto& [name, c] : v.as_map()) {
          if (NonEmptyContainer(c)) pending.push_back(std::move(c));
        }
        v.as_map().clear();
        break;
      default: break;
    }
  };
  detach(*this);
  while (!pending.empty()) {
    // The value is moved out before the pop because detach pushes onto pending, which may
    // reallocate it. For [[[1]]], the outer array hands over [[1]], that hands over [1], and each
    // is destroyed already emptied.
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

Value::Value(const Value& other) {
  if (!IsContainer(other.kind())) {
    v_ = other.v_;
    return;
  }
  // Copy level by level: each container is created with its slots, and the
  // slots that hold containers are filled later from the work list.
  std::vector<std::pair<const Value*, Value*>> work;
  // The list holds raw pointers to slots, so a container must have all its slots before any
  // address is taken and must not be resized afterwards.
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    switch (src->kind()) {
      case Kind::Array: {
        const Array& from = src->as_array();
        dst->v_ = Array(from.size());
        Array& to = dst->as_array();
        for (size_t i = 0; i < from.size(); i++) {
          if (IsContainer(from[i].kind())) {
            work.emplace_back(&from[i], &to[i]);
          } else {
            to[i].v_ = from[i].v_;
          }
        }
        break;
      }
      case Kind::Record: {
        const auto& from = src->as_record().members();
        dst->v_ = Record();
        auto& to = dst->as_record().members();
        // Sizing the list once keeps the slot addresses stored below valid; adding members one by
        // one could move them.
        to.resize(from.size());
        for (size_t i = 0; i < from.size(); i++) {
          to[i].first = from[i].first;
          if (IsContainer(from[i].second.kind())) {
            work.emplace_back(&from[i].second, &to[i].second);
          } else {
            to[i].second.v_ = from[i].second.v_;
          }
        }
        break;
      }
      case Kind::Map: {
        dst->v_ = Map();
        Map& to = dst->as_map();
        for (const auto& [name, c] : src->as_map()) {
          // The source is walked in key order, so each name belongs at the end and the hint fits.
          // The slot's address is kept while more names go in, which relies on map entries not
          // moving.
          Value& slot = to.emplace_hint(to.end(), name, Value())->second;
          if (IsContainer(c.kind())) {
            work.emplace_back(&c, &slot);
          } else {
            slot.v_ = c.v_;
          }
        }
        break;
      }
      default: dst->v_ = src->v_; break;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The full copy is made before anything in this value is released. That lets other be a child
    // of this value, as when an array is assigned one of its own elements, and leaves this value
    // unchanged if copying throws.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// ---- Encoding ----

namespace {

Result<std::string> EncodeWith(const Value& v, bool indent) {
  std::string out;
  Writer w(out, indent);
  w.Write(v);
  // The writer appends to out as it goes, so on failure out may hold half a document; it is
  // dropped and only the error is returned.
  if (!w.ok()) return std::unexpected(w.error());
  return out;
}

}  // namespace

Result<std::string> Encode(const Value& v) { return EncodeWith(v, false); }
Result<std::string> EncodeIndent(const Value& v) { return EncodeWith(v, true); }

// ---- Decoding ----

namespace {

// These four are the only blanks JSON allows; the C library's isspace would also accept vertical
// tab and form feed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The byte as the decoder's error texts show it: a character literal.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  // The byte is taken as the code point of the same number, so 0xE9 is passed on as U+00E9 and the
  // message remains valid UTF-8.
  AppendUTF8(one, c);
  std::string q = Quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::unexpected<Error> SyntaxError(unsigned char c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += QuoteChar(c);
  msg += ' ';
  msg += context;
  return Fail(std::move(msg));
}

std::unexpected<Error> UnexpectedEOF() { return Fail("unexpected EOF"); }

// The value of four hex digits, or -1 if one is not a digit: "00e9" gives 14 * 16 + 9 = 233. The
// caller must make sure that i + 4 does not pass the end.
int Hex4(std::string_view s, size_t i) {
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// A parser serves one Run: pos_ only moves forward, and in_ is a view, so the input text must
// outlive it.
class Parser {
 public:
  explicit Parser(std::string_view in, bool written = false) : in_(in), written_(written) {}

  Result<Decoded> Run();

 private:
  struct Frame {
    Value container;  // Array or Record
    std::string key;  // pending member name of a Record
  };

  void SkipBlanks() {
    while (pos_ < in_.size() && IsBlank(in_[pos_])) pos_++;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  // There is no bounds check, so callers test AtEnd first. The cast keeps bytes from 0x80 up
  // positive; as a signed char they would pass for control characters in the c < 0x20 test.
  unsigned char Peek() const { return static_cast<unsigned char>(in_[pos_]); }

  Result<std::string> ParseString();
  // A member name, its colon and the blanks after it.
  Result<std::string> ParseMemberName();
  Result<Value> ParseNumber();
  Result<Value> ParseLiteral();

  std::string_view in_;
  bool written_ = false;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
};

Result<std::string> Parser::ParseString() {
  // At the opening quote.
  pos_++;
  std::string out;
  while (true) {
    if (AtEnd()) return UnexpectedEOF();
    unsigned char c = Peek();
    if (c == '"') {
      pos_++;
      return out;
    }
    if (c < 0x20) return SyntaxError(c, "in string literal");
    if (c == '\\') {
      pos_++;
      if (AtEnd()) return UnexpectedEOF();
      unsigned char e = Peek();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          pos_++;
          // Checking the digits here lets the error name the offending character, and means that
          // Hex4 below cannot return -1.
          for (size_t k = 0; k < 4; k++) {
            if (pos_ + k >= in_.size()) return UnexpectedEOF();
            char h = in_[pos_ + k];
            bool ok = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
            if (!ok) return SyntaxError(static_cast<unsigned char>(h), "in \\u hexadecimal character escape");
          }
          char32_t r = static_cast<char32_t>(Hex4(in_, pos_));
          pos_ += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate combines with an immediately following low
            // one; otherwise it stands alone and becomes U+FFFD.
            if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              // Bad digits give -1, which is no low surrogate. pos_ then stays before this second
              // escape, so the next turn of the loop reads it and reports the error.
              int lo = Hex4(in_, pos_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                pos_ += 6;
                AppendUTF8(out, r);
                continue;
              }
            }
            r = 0xFFFD;
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          } else if (r == 0xFFFD && written_) {
            out += '\xff';  // the writer's mark of a byte that is not UTF-8
            continue;
          }
          AppendUTF8(out, r);
          // pos_ is already past the four digits, so the increment after the switch, meant for
          // one-letter escapes, must be skipped.
          continue;
        }
        default: return SyntaxError(e, "in string escape code");
      }
      pos_++;
      continue;
    }
    if (c < 0x80) {
      // Plain ASCII is copied a run at a time. The byte at start has passed the tests above, so
      // the run is never empty and the loop moves on.
      size_t start = pos_;
      while (pos_ < in_.size()) {
        unsigned char b = Peek();
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
        pos_++;
      }
      out.append(in_, start, pos_ - start);
      continue;
    }
    Rune r = DecodeRune(in_, pos_);
    // A length of 1 marks a byte that is not valid UTF-8, and U+FFFD replaces it. A real U+FFFD
    // takes three bytes and is copied like other characters.
    if (r.cp == 0xFFFD && r.len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(in_, pos_, static_cast<size_t>(r.len));
    }
    pos_ += static_cast<size_t>(r.len);
  }
}

Result<std::string> Parser::ParseMemberName() {
  if (AtEnd()) return UnexpectedEOF();
  // A trailing comma in an object ends up here: in {"a":1,} the closing brace stands where a quote
  // is required.
  if (Peek() != '"') return SyntaxError(Peek(), "looking for beginning of object key string");
  auto key = ParseString();
  if (!key) return key;
  SkipBlanks();
  if (AtEnd()) return UnexpectedEOF();
  if (Peek() != ':') return SyntaxError(Peek(), "after object key");
  pos_++;
  SkipBlanks();
  return key;
}

// Checks the grammar but keeps the source text, so no digits are lost before the caller picks a
// type.
Result<Value> Parser::ParseNumber() {
  size_t start = pos_;
  if (Peek() == '-') {
    pos_++;
    if (AtEnd()) return UnexpectedEOF();
    if (!IsDigit(in_[pos_])) return SyntaxError(Peek(), "in numeric literal");
  }
  // A leading zero ends the integer part, so 012 is read as 0 and the 1 is left over. Inside an
  // array that gives the error "after array element".
  if (in_[pos_] == '0') {
    pos_++;
  } else {
    while (pos_ < in_.size() && IsDigit(in_[pos_])) pos_++;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    pos_++;
    if (AtEnd()) return UnexpectedEOF();
    if (!IsDigit(in_[pos_])) return SyntaxError(Peek(), "after decimal point in numeric literal");
    while (pos_ < in_.size() && IsDigit(in_[pos_])) pos_++;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    pos_++;
    if (AtEnd()) return UnexpectedEOF();
    if (in_[pos_] == '+' || in_[pos_] == '-') {
      pos_++;
      if (AtEnd()) return UnexpectedEOF();
    }
    if (!IsDigit(in_[pos_])) return SyntaxError(Peek(), "in exponent of numeric literal");
    while (pos_ < in_.size() && IsDigit(in_[pos_])) pos_++;
  }
  return Value(Number{std::string(in_.substr(start, pos_ - start))});
}

Result<Value> Parser::ParseLiteral() {
  std::string_view word;
  Value v;
  switch (Peek()) {
    case 't': word = "true"; v = Value(true); break;
    case 'f': word = "false"; v = Value(false); break;
    default: word = "null"; break;
  }
  pos_++;
  // Run chose this method by the first letter, so comparison starts at the second. For trux the
  // error is: invalid character 'x' in literal true (expecting 'e').
  for (size_t k = 1; k < word.size(); k++, pos_++) {
    if (AtEnd()) return UnexpectedEOF();
    if (in_[pos_] != word[k]) {
      std::string ctx = "in literal ";
      ctx += word;
      ctx += " (expecting ";
      ctx += QuoteChar(static_cast<unsigned char>(word[k]));
      ctx += ')';
      return SyntaxError(Peek(), ctx);
    }
  }
  return v;
}

Result<Decoded> Parser::Run() {
  SkipBlanks();
  // Input that is empty or all blanks gets its own text, which tells it apart from a document that
  // was cut short.
  if (AtEnd()) return Fail("EOF");
  Value done;
  while (true) {
    // Read one value at pos_ (blanks already skipped).
    if (AtEnd()) return UnexpectedEOF();
    unsigned char c = Peek();
    bool have_value = true;
    switch (c) {
      case '{':
      case '[': {
        // The limit is tested before the new container is opened, and an empty one counts too:
        // with kMaxDepth containers open, even [] is refused.
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("exceeded max depth");
        pos_++;
        SkipBlanks();
        if (AtEnd()) return UnexpectedEOF();
        if (c == '[') {
          // An empty array has to be recognised here, because after a comma a value is required:
          // in [1,] the bracket reaches the default case and is an error.
          if (Peek() == ']') {
            pos_++;
            done = Value(Array{});
            break;
          }
          stack_.push_back({Value(Array{}), {}});
          have_value = false;
          break;
        }
        if (Peek() == '}') {
          pos_++;
          done = Value(Record{});
          break;
        }
        auto key = ParseMemberName();
        if (!key) return std::unexpected(key.error());
        // The frame is pushed with its first name already read, so a finished value always finds a
        // name waiting.
        stack_.push_back({Value(Record{}), std::move(*key)});
        have_value = false;
        break;
      }
      case '"': {
        auto s = ParseString();
        if (!s) return std::unexpected(s.error());
        done = Value(std::move(*s));
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        auto v = ParseLiteral();
        if (!v) return std::unexpected(v.error());
        done = std::move(*v);
        break;
      }
      default: {
        if (c == '-' || IsDigit(static_cast<char>(c))) {
          auto v = ParseNumber();
          if (!v) return std::unexpected(v.error());
          done = std::move(*v);
          break;
        }
        return SyntaxError(c, "looking for beginning of value");
      }
    }
    if (!have_value) continue;
    // Attach the finished value to the open containers, closing those that
    // end here.
    while (true) {
      // Parsing stops at the end of the first value without looking further: for "1 2" the
      // position is 1. A caller that wants a single document must check the rest itself.
      if (stack_.empty()) return Decoded{std::move(done), pos_};
      Frame& top = stack_.back();
      bool is_array = top.container.kind() == Value::Kind::Array;
      if (is_array) {
        top.container.as_array().push_back(std::move(done));
      } else {
        top.container.as_record().Add(std::move(top.key), std::move(done));
        top.key.clear();
      }
      SkipBlanks();
      if (AtEnd()) return UnexpectedEOF();
      unsigned char n = Peek();
      if (n == ',') {
        pos_++;
        SkipBlanks();
        if (!is_array) {
          auto key = ParseMemberName();
          if (!key) return std::unexpected(key.error());
          stack_.back().key = std::move(*key);
        }
        break;  // read the next element
      }
      if ((is_array && n == ']') || (!is_array && n == '}')) {
        pos_++;
        // The container is moved out before the pop destroys its frame, then goes round as the
        // finished value. In [[1],2] the inner array is thus attached to the outer one before the
        // comma is read.
        done = std::move(stack_.back().container);
        stack_.pop_back();
        continue;
      }
      return SyntaxError(n, is_array ? "after array element" : "after object key:value pair");
    }
  }
}

}  // namespace

Result<Decoded> DecodeFirst(std::string_view input) {
  Parser p(input);
  return p.Run();
}

Result<Decoded> DecodeWritten(std::string_view input) {
  Parser p(input, true);
  return p.Run();
}

// ---- Typed decoding ----

namespace {

std::string KindWord(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Real:
    case Value::Kind::Number: return "number";
    // Byte strings count as strings because DecodeText returns them as base64 text.
    case Value::Kind::Text:
    case Value::Kind::Bytes: return "string";
    case Value::Kind::Array: return "array";
    default: return "object";
  }
}

std::unexpected<Error> TypeError(std::string_view what, std::string_view into) {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  msg += " into ";
  msg += into;
  return Fail(std::move(msg));
}

Result<double> NumberToReal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Real: return v.as_real();
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Value::Kind::Int: return static_cast<double>(v.as_int());
    case Value::Kind::Uint: return static_cast<double>(v.as_uint());
    default: break;
  }
  const std::string& t = v.as_number_text();
  auto d = ParseReal(t);
  // A number too large for a double, such as 1e999, is an error and does not become infinity.
  if (!d || !std::isfinite(*d)) return TypeError("number " + t, "float64");
  return *d;
}

// Numbers become Reals and Records become Maps (last duplicate wins), all
// the way down, without recursion.
Result<Value> ConvertAny(const Value& root) {
  Value out;
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&root, &out);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    switch (src->kind()) {
      case Value::Kind::Number: {
        auto d = NumberToReal(*src);
        if (!d) return std::unexpected(d.error());
        *dst = Value(*d);
        break;
      }
      case Value::Kind::Array: {
        const Array& from = src->as_array();
        *dst = Value(Array(from.size()));
        Array& to = dst->as_array();
        for (size_t i = 0; i < from.size(); i++) work.emplace_back(&from[i], &to[i]);
        break;
      }
      case Value::Kind::Record: {
        *dst = Value(Map{});
        Map& to = dst->as_map();
        // Later duplicates overwrite earlier ones before anything is converted, so
        // {"b":1,"a":2,"b":3} gives a = 2 and b = 3, and a dropped number is never range-checked.
        // The sorted order also makes the end hint below right.
        std::map<std::string_view, const Value*> last;
        for (const Member& m : src->as_record().members()) last[m.first] = &m.second;
        for (const auto& [name, v] : last) {
          Value& slot = to.emplace_hint(to.end(), std::string(name), Value())->second;
          work.emplace_back(v, &slot);
        }
        break;
      }
      case Value::Kind::Map: {
        *dst = Value(Map{});
        Map& to = dst->as_map();
        for (const auto& [name, v] : src->as_map()) {
          Value& slot = to.emplace_hint(to.end(), name, Value())->second;
          work.emplace_back(&v, &slot);
        }
        break;
      }
      // Int and Uint values land here and keep their kind; only numbers still held as text become
      // Reals.
      default: *dst = *src; break;
    }
  }
  return out;
}

}  // namespace

Result<int64_t> DecodeInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return int64_t{0};
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Uint:
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return TypeError("number " + std::to_string(v.as_uint()), "int64");
      }
      return static_cast<int64_t>(v.as_uint());
    case Value::Kind::Real: {
      double d = v.as_real();
      // The upper bound is exclusive because 2^63 is exact as a double but one too large for
      // int64_t, and casting it would be undefined. 3.0 passes, 3.5 does not.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return TypeError("number " + FormatRealJSON(d), "int64");
    }
    case Value::Kind::Number: {
      const std::string& t = v.as_number_text();
      int64_t out = 0;
      auto res = std::from_chars(t.data(), t.data() + t.size(), out, 10);
      // The whole text must be consumed, so 1.0 and 1e3 are refused although they are whole
      // numbers; a Real of 1.0 is accepted above. Overflow is reported through ec.
      if (res.ec != std::errc() || res.ptr != t.data() + t.size() || t.empty() || t[0] == '+') {
        return TypeError("number " + t, "int64");
      }
      return out;
    }
    default: return TypeError(KindWord(v), "int64");
  }
}

Result<bool> DecodeBool(const Value& v) {
  if (v.is_null()) return false;
  if (v.kind() == Value::Kind::Bool) return v.as_bool();
  return TypeError(KindWord(v), "bool");
}

Result<std::string> DecodeText(const Value& v) {
  if (v.is_null()) return std::string();
  if (v.kind() == Value::Kind::Text) return v.as_text();
  if (v.kind() == Value::Kind::Bytes) return Base64Encode(v.as_bytes());
  return TypeError(KindWord(v), "string");
}

Result<Value> DecodeParamMap(const Value& v) {
  // Null stays null and does not become an empty map, so a caller can tell the two apart.
  if (v.is_null()) return Value();
  if (v.kind() != Value::Kind::Record && v.kind() != Value::Kind::Map) return TypeError(KindWord(v), "map");
  return ConvertAny(v);
}

Result<Value> DecodeAny(const Value& v) { return ConvertAny(v); }

}  // namespace quillmora::kit::json
