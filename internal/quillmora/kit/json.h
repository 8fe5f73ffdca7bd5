// The JSON value model and codec used for every reply, exported file and
// request argument.
//
// Values built by the system use the typed kinds (Int, Uint, Real, Text,
// Bytes, Array, Record, Map). Values produced by Decode keep each number as
// its literal text (kind Number) so that typed decoding can apply the rules of
// the parameter it lands in; objects decode as Record (input order, duplicate
// names kept in order).
//
// Encoding:
//   - Record members in insertion order, Map members in ascending byte order.
//   - "<", ">", "&" as \u003c \u003e \u0026; U+2028/U+2029 escaped; short
//     escapes for \" \\ \n \r \t \b \f, other control bytes as \u00xx; every
//     byte that does not start a valid UTF-8 sequence as \ufffd.
//   - Bytes as standard Base64 text.
//   - Reals in the shortest round-trip form, plain decimal for
//     1e-6 <= |x| < 1e21, exponent form otherwise; a non-finite real fails
//     with "json: unsupported value: NaN" (or +Inf, -Inf).
//   - No recursion: arbitrarily deep trees encode and destroy safely.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::kit::json {

class Value;

using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members written in ascending byte order of their names (std::string
// compares as unsigned bytes).
using Map = std::map<std::string, Value>;

// Members written in the order they were added.
class Record {
 public:
  Record() = default;
  Record& Add(std::string name, Value v);
  // First member with that exact name, or nullptr.
  const Value* Find(std::string_view name) const;
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  bool empty() const;  // defined below, once Value is complete
  size_t size() const;

 private:
  std::vector<Member> members_;
};

// A decoded number: its literal text exactly as it appeared in the input.
struct Number {
  std::string text;
};

// Opaque bytes, encoded as standard Base64.
struct BytesValue {
  Bytes data;
};

class Value {
 public:
  // Scoped enumerators never hide the Array and Map types, but g++ 12's
  // -Wshadow says they do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Real, Number, Text, Bytes, Array, Record, Map };
#pragma GCC diagnostic pop

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(uint64_t{v}) {}
  Value(unsigned long long v) : v_(uint64_t{v}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(BytesValue b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Record r) : v_(std::move(r)) {}
  Value(Map m) : v_(std::move(m)) {}

  Value(const Value&);  // iterative, like the destructor
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept = default;
  ~Value();  // iterative: deep trees never overflow the stack

  static Value FromBytes(Bytes b) { return Value(BytesValue{std::move(b)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors; calling the wrong one is a programming error: it throws
  // std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_real() const { return std::get<double>(v_); }
  const std::string& as_number_text() const { return std::get<Number>(v_).text; }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Bytes& as_bytes() const { return std::get<BytesValue>(v_).data; }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Record& as_record() const { return std::get<Record>(v_); }
  Record& as_record() { return std::get<Record>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, Number, std::string,
                               BytesValue, Array, Record, Map>;
  Storage v_;
};

inline bool Record::empty() const { return members_.empty(); }
inline size_t Record::size() const { return members_.size(); }

// ---- Encoding ----

// Compact form, no trailing newline.
Result<std::string> Encode(const Value& v);
// Indented form: no prefix, two blanks a level, no trailing newline.
Result<std::string> EncodeIndent(const Value& v);

// ---- Decoding ----

struct Decoded {
  Value value;
  size_t end = 0;  // offset just past the first value (blanks after it not consumed)
};

// Strict RFC 8259 decoding of the first value of input; anything after it is
// left alone. Nesting deeper than kMaxDepth fails. Raw invalid UTF-8 in strings
// and lone surrogate escapes become U+FFFD. Error texts:
//   "EOF"                                    input empty or blanks only
//   "unexpected EOF"                         input ends inside the value
//   "invalid character 'x' <context>"        a syntax error
//   "exceeded max depth"                     nesting past kMaxDepth
inline constexpr int kMaxDepth = 10000;
Result<Decoded> DecodeFirst(std::string_view input);
// The same for text this system wrote, turned back into a value that
// encodes to the same bytes: the escape \ufffd, which the writer uses only
// for a byte that is not UTF-8, becomes the byte 0xFF.
Result<Decoded> DecodeWritten(std::string_view input);

// ---- Typed decoding of decoded values (request arguments) ----
// A null leaves the zero value. Errors read like
// "json: cannot unmarshal string into int64".

// Signed 64-bit: only a number without fraction or exponent within range.
Result<int64_t> DecodeInt64(const Value& v);
Result<bool> DecodeBool(const Value& v);
// Text: only a JSON string.
Result<std::string> DecodeText(const Value& v);
// Map parameter: only an object (or null, which gives a Null value). Every
// number anywhere inside becomes a Real; nested objects become Maps (the last
// of duplicate names wins), arrays stay arrays.
Result<Value> DecodeParamMap(const Value& v);
// Any value with every Number turned into a Real and every Record into a Map
// (the conversion DecodeParamMap applies to member values).
Result<Value> DecodeAny(const Value& v);

}  // namespace quillmora::kit::json
