/*
 * Tests the JSON codec with tables of literal inputs and expected texts, then checks it against
 * Python's own json module. Most cases go through two helpers, one that encodes a value to text
 * and one that reduces a failed decode to its message, so encoder and decoder are pinned down byte
 * for byte. Trees up to a million levels deep exercise encoding, copying and destruction without
 * recursion. The last test builds a corpus from a seeded generator, hand-written texts and
 * mutations of both, runs it through a Python script, and compares acceptance and structure line
 * by line. It is skipped when python3 cannot be run.
 */
#include "quillmora/kit/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <unistd.h>

#include "quillmora/kit/text.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::kit::json {
namespace {

// Records a non-fatal failure when encoding fails and returns an empty string, so the calling test
// goes on and its own comparison fails as well. Arguments convert implicitly to Value, which is
// why the tests can pass plain literals.
std::string Enc(const Value& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

// Success is reported as "<ok>", so a table row that expects an error shows a plain mismatch
// instead of reading an error that is not there.
std::string DecodeError(std::string_view in) {
  auto r = DecodeFirst(in);
  if (r) return "<ok>";
  return r.error().message();
}

// Structural equality of decoded values (the model has no operator==).
bool Same(const Value& a, const Value& b) {
  // An explicit stack of node pairs replaces recursion, so depth costs heap and not call stack.
  // The pointers refer into both trees, which must stay unmodified until the loop ends.
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // This has to come before the typed accessors, which throw on the wrong kind. It also makes
    // the comparison stricter than comparing encodings: Int 2 and Real 2.0 both encode as "2" but
    // are not the same here.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::Null: break;
      case Value::Kind::Bool: if (x->as_bool() != y->as_bool()) return false; break;
      case Value::Kind::Int: if (x->as_int() != y->as_int()) return false; break;
      case Value::Kind::Uint: if (x->as_uint() != y->as_uint()) return false; break;
      case Value::Kind::Real:
        // NaN counts as equal to NaN, unlike with ==. Zero and negative zero also compare equal,
        // so a lost sign would not be noticed here.
        if (!(x->as_real() == y->as_real() || (std::isnan(x->as_real()) && std::isnan(y->as_real())))) return false;
        break;
      case Value::Kind::Number: if (x->as_number_text() != y->as_number_text()) return false; break;
      case Value::Kind::Text: if (x->as_text() != y->as_text()) return false; break;
      case Value::Kind::Bytes: if (x->as_bytes() != y->as_bytes()) return false; break;
      case Value::Kind::Array:
        // The sizes must match first, because the loop below indexes both arrays with the bound of
        // x alone.
        if (x->as_array().size() != y->as_array().size()) return false;
        for (size_t i = 0; i < x->as_array().size(); i++) work.emplace_back(&x->as_array()[i], &y->as_array()[i]);
        break;
      case Value::Kind::Record: {
        const auto& m = x->as_record().members();
        const auto& n = y->as_record().members();
        if (m.size() != n.size()) return false;
        // Members are compared by position, so order and duplicate names count: {"a":1,"b":2}
        // differs from {"b":2,"a":1}.
        for (size_t i = 0; i < m.size(); i++) {
          if (m[i].first != n[i].first) return false;
          work.emplace_back(&m[i].second, &n[i].second);
        }
        break;
      }
      case Value::Kind::Map: {
        const Map& m = x->as_map();
        const Map& n = y->as_map();
        if (m.size() != n.size()) return false;
        // Both maps iterate in ascending key order, so equal maps line up entry by entry. Only i
        // is tested against its end, which relies on the size check above.
        for (auto i = m.begin(), j = n.begin(); i != m.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          work.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

TEST(Encode, Scalars) {
  EXPECT_EQ(Enc(Value()), "null");
  EXPECT_EQ(Enc(true), "true");
  EXPECT_EQ(Enc(false), "false");
  EXPECT_EQ(Enc(-42), "-42");
  EXPECT_EQ(Enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Enc(0.3), "0.3");
  EXPECT_EQ(Enc(1e21), "1e+21");
  EXPECT_EQ(Enc(1e-7), "1e-7");
  EXPECT_EQ(Enc(-0.0), "-0");
  EXPECT_EQ(Enc(2.0), "2");
  // A Number is written as its literal text, so the trailing zero of 1.50 survives, whereas the
  // real 2.0 above loses its fraction. An empty literal is written as 0.
  EXPECT_EQ(Enc(Number{"1.50"}), "1.50");
  EXPECT_EQ(Enc(Number{""}), "0");
  // Four bytes are one full Base64 group of three plus one byte left over, which gives eight
  // characters ending in "==".
  EXPECT_EQ(Enc(Value::FromBytes(ToBytes("foob"))), "\"Zm9vYg==\"");
  EXPECT_EQ(Enc(Value::FromBytes({})), "\"\"");
}

TEST(Encode, RealLayoutsInContext) {
  // Each layout as it appears in a reply: the shortest digits that read back
  // exactly, plain decimal for 1e-6 <= |x| < 1e21, exponent form (no
  // padding of the exponent, explicit "+") outside, never a ".0".
  struct Case {
    double d;
    const char* want;
  };
  // The rows sit on both sides of each layout switch: 1e-6 is plain while 9.99999e-7 takes an
  // exponent, and 1e20 is plain while 1e21 is not. 5e-324 and 1.7976931348623157e308 are the
  // smallest and largest positive doubles, and 0.1 + 0.2 needs all 17 digits to read back exactly.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-17.0, "-17"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {123456.789, "123456.789"},
      {1e6, "1000000"},
      {1e15, "1000000000000000"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.25e21, "-1.25e+21"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enc(Value(c.d)), c.want) << c.want;
    // The same real is encoded again inside a record inside an array, because the layout must not
    // depend on where the number stands.
    Record r;
    r.Add("v", c.d);
    EXPECT_EQ(Enc(Value(Array{Value(std::move(r))})), std::string("[{\"v\":") + c.want + "}]");
    // The expected text now serves as input. Decoding yields a Number holding the literal, and
    // DecodeAny turns that into the Real compared below.
    auto back = DecodeFirst(c.want);
    ASSERT_TRUE(back);
    auto real = DecodeAny(back->value);
    ASSERT_TRUE(real);
    EXPECT_EQ(real->as_real(), c.d) << c.want;
    // The equality check above cannot tell -0.0 from 0.0, so the sign is compared separately.
    EXPECT_EQ(std::signbit(real->as_real()), std::signbit(c.d)) << c.want;
  }
}

TEST(Encode, NonFiniteAndBadNumbersFail) {
  struct Case {
    Value v;
    const char* err;
  };
  // The -Inf row hides the bad real behind a good element, so a failure inside a container must
  // fail the whole encoding and not just drop the element. The last two rows show that a Number is
  // checked against the JSON number grammar before it is written.
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {Array{1, -std::numeric_limits<double>::infinity()}, "json: unsupported value: -Inf"},
      {Number{"01"}, "json: invalid number literal \"01\""},
      {Number{"1 "}, "json: invalid number literal \"1 \""},
  };
  for (const auto& c : cases) {
    auto r = Encode(c.v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_FALSE(EncodeIndent(c.v));
  }
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // one per byte of a cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << Quote(c.in);
}

TEST(Encode, ContainersAndOrder) {
  Record r;
  r.Add("zeta", 1).Add("alpha", Array{}).Add("mid", Record{});
  Map m;
  // The keys are added out of order on purpose. Names compare as bytes and not as numbers, so "10"
  // precedes "9", and "B" (0x42) precedes "b" (0x62). The name starting with 0xc3 comes last only
  // because bytes compare as unsigned.
  m["9"] = 1;
  m["10"] = 2;
  m["b"] = Value();
  m["\xc3\xa9"] = 3;
  m["B"] = true;
  EXPECT_EQ(Enc(r), R"({"zeta":1,"alpha":[],"mid":{}})");
  EXPECT_EQ(Enc(m), "{\"10\":2,\"9\":1,\"B\":true,\"b\":null,\"\xc3\xa9\":3}");
  // Nested lists spelled out as Values: a braced list holding a single
  // Array would be read as a copy of it.
  EXPECT_EQ(Enc(Array{Value(Array{Value(Array{})}), Map{}, "x"}), R"([[[]],{},"x"])");
  // Member names must pass through the same escaping as text values.
  Record esc;
  esc.Add("<k>", "v");
  EXPECT_EQ(Enc(esc), R"({"\u003ck\u003e":"v"})");
}

TEST(Encode, Indented) {
  Record inner;
  inner.Add("a", 1).Add("b", Array{});
  Record r;
  // Covers each container kind both filled and nested, plus an empty array and an empty record,
  // which must stay on one line as [] and {} at whatever level they appear.
  r.Add("list", Array{1, "two", Record{}}).Add("obj", inner).Add("m", Map{{"k", Value()}});
  auto out = EncodeIndent(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    {}\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": []\n"
            "  },\n"
            "  \"m\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(*EncodeIndent(Array{}), "[]");
  EXPECT_EQ(*EncodeIndent(Value(5)), "5");
}

// Builds depth + 1 nested arrays from the inside out: Nested(2) encodes as [[[]]]. Each level
// moves the tree built so far into a new array, so a level costs the same however deep the tree
// already is. Copying instead would make the work grow with the square of the depth.
Value Nested(size_t depth) {
  Value v = Array{};
  for (size_t i = 0; i < depth; i++) {
    Value outer = Array{};
    outer.as_array().push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(Encode, MillionDeepTreeEncodesCopiesAndDestroys) {
  constexpr size_t kDepth = 1000000;
  // One less than kDepth, because Nested adds the innermost array itself. That makes a million
  // arrays of two brackets each, hence the expected size of 2 * kDepth.
  Value v = Nested(kDepth - 1);
  auto out = Encode(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2 * kDepth);
  EXPECT_EQ(out->substr(0, 3), "[[[");
  EXPECT_EQ(out->substr(out->size() - 3), "]]]");
  // Runs the copy constructor over the full depth. Encoding the copy then shows that no level was
  // lost.
  Value copy = v;
  auto out2 = Encode(copy);
  ASSERT_TRUE(out2);
  EXPECT_EQ(*out2, *out);
  // A deep record chain goes the same way.
  Value r = Record{};
  // Moving r into the wrapper leaves it without a defined content until the next line assigns the
  // new outer level to it.
  for (size_t i = 0; i < kDepth; i++) {
    Record outer;
    outer.Add("k", std::move(r));
    r = Value(std::move(outer));
  }
  Map m;
  // A map at the root puts the third container kind above the chain. Only success of the encoding
  // is checked here, and leaving the scope destroys all the deep trees, which is part of the test.
  m["deep"] = std::move(r);
  Value holder(std::move(m));
  EXPECT_TRUE(Encode(holder));
}

TEST(Decode, ValuesAndEndOffset) {
  struct Case {
    std::string in;
    std::string canon;  // re-encoded value
    size_t end;
  };
  const Case cases[] = {
      {"null", "null", 4},
      {"  true", "true", 6},
      {"\t\r\nfalse ", "false", 8},
      {"0", "0", 1},
      {"-0", "-0", 2},
      {"-0.0e+00", "-0.0e+00", 8},
      {"1.5E3", "1.5E3", 5},
      {"123abc", "123", 3},
      {"01", "0", 1},            // the first value is 0; what follows is not read
      {"truex", "true", 4},
      {"[1,2] [3]", "[1,2]", 5},
      {"{\"a\":1}{\"b\":2}", "{\"a\":1}", 7},
      {" [ 1 , [ ] , { } , \"x\" ] ", "[1,[],{},\"x\"]", 24},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", 13},  // duplicates kept in order
      {"\"\\u00e9\\ud83d\\ude00\\/\"", "\"\xc3\xa9\xf0\x9f\x98\x80/\"", 22},
      {"\"\\ud800\"", "\"\xef\xbf\xbd\"", 8},
      {"\"\\udc00x\"", "\"\xef\xbf\xbdx\"", 9},
      {"\"\\ud800\\u0041\"", "\"\xef\xbf\xbd" "A\"", 14},
      {"\"\\ud800\\ud800\\udc00\"", "\"\xef\xbf\xbd\xf0\x90\x80\x80\"", 20},
      {"\"a\xffz\"", "\"a\xef\xbf\xbdz\"", 5},
      {"\"\xe2\x82\"", "\"\xef\xbf\xbd\xef\xbf\xbd\"", 4},
      {"\"\x7f\"", "\"\x7f\"", 3},
      {"{\"method\":\"QuillmoraState\",\"args\":null}", "{\"method\":\"QuillmoraState\",\"args\":null}", 39},
  };
  for (const auto& c : cases) {
    auto r = DecodeFirst(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->end, c.end) << c.in;
    EXPECT_EQ(Enc(r->value), c.canon) << c.in;
  }
  auto r = DecodeFirst("{\"args\": null, \"n\": 1.50}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->value.kind(), Value::Kind::Record);
  // An explicit null is a present member with a Null value, while a name that does not occur gives
  // nullptr, as the last check shows. A caller can therefore tell the two apart.
  EXPECT_TRUE(r->value.as_record().Find("args")->is_null());
  EXPECT_EQ(r->value.as_record().Find("n")->as_number_text(), "1.50");
  EXPECT_EQ(r->value.as_record().Find("missing"), nullptr);
}

TEST(Decode, Errors) {
  struct Case {
    std::string in, err;
  };
  // Input that could still grow into a valid value ends with "unexpected EOF", as "1." does, while
  // "1.e3" names the byte that broke the grammar. In "[01]" the 0 is already a complete number, so
  // the 1 is reported as following an array element. The byte 0xff is shown as the character
  // U+00FF, and control bytes are shown escaped.
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {"[", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"Infinity", "invalid character 'I' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[01]", "invalid character '1' after array element"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected EOF"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError(c.in), c.err) << Quote(c.in);
}

TEST(Decode, DepthLimit) {
  // Puts n opening and n closing brackets around inner. An object needs a member value, so each
  // brace brings a "k": with it: two levels around "{}" give {"k":{"k":{}}}.
  auto nest = [](size_t n, char open, char close, std::string_view inner) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
      s += open;
      if (open == '{') s += "\"k\":";
    }
    s += inner;
    for (size_t i = 0; i < n; i++) s += close;
    return s;
  };
  // The limit is inclusive. The inner container counts as a level too, so kMaxDepth - 1 wrappers
  // around "[]" or "{}" reach exactly 10000 and pass, while kMaxDepth braces around "{}" make
  // 10001 and fail.
  EXPECT_TRUE(DecodeFirst(nest(kMaxDepth, '[', ']', "")));
  EXPECT_TRUE(DecodeFirst(nest(kMaxDepth - 1, '[', ']', "[]")));
  EXPECT_TRUE(DecodeFirst(nest(kMaxDepth - 1, '{', '}', "{}")));
  EXPECT_EQ(DecodeError(nest(kMaxDepth + 1, '[', ']', "")), "exceeded max depth");
  EXPECT_EQ(DecodeError(nest(kMaxDepth, '{', '}', "{}")), "exceeded max depth");
  EXPECT_EQ(DecodeError(nest(kMaxDepth + 50, '[', ']', "")), "exceeded max depth");
  // A deep decoded tree is copied and destroyed without recursion.
  auto deep = DecodeFirst(nest(kMaxDepth, '[', ']', ""));
  ASSERT_TRUE(deep);
  Value copy = deep->value;
  auto any = DecodeAny(copy);
  ASSERT_TRUE(any);
  // Each of the 10000 arrays contributes two brackets, so the size shows that the conversion kept
  // every level.
  EXPECT_EQ(Enc(*any).size(), 2 * static_cast<size_t>(kMaxDepth));
}

TEST(TypedDecode, Int64) {
  struct Case {
    std::string json;
    // An empty optional marks a row that must fail. Only then is err looked at.
    std::optional<int64_t> want;
    const char* err;
  };
  // The spelling decides, not the value: -0 is accepted, but -0.0, 1.0 and 1E3 are refused
  // although they are whole numbers. The range is tested at both ends and one step beyond.
  // 18446744073709551616 is 2 to the 64th, which would wrap round to 0 in unsigned 64-bit
  // arithmetic.
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"42", 42, ""},
      {"null", 0, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", std::nullopt, "json: cannot unmarshal number 9223372036854775808 into int64"},
      {"-9223372036854775809", std::nullopt, "json: cannot unmarshal number -9223372036854775809 into int64"},
      {"18446744073709551616", std::nullopt, "json: cannot unmarshal number 18446744073709551616 into int64"},
      {"-0.0", std::nullopt, "json: cannot unmarshal number -0.0 into int64"},
      {"0e0", std::nullopt, "json: cannot unmarshal number 0e0 into int64"},
      {"1E3", std::nullopt, "json: cannot unmarshal number 1E3 into int64"},
      {"5e-1", std::nullopt, "json: cannot unmarshal number 5e-1 into int64"},
      {"1.0", std::nullopt, "json: cannot unmarshal number 1.0 into int64"},
      {"1.5", std::nullopt, "json: cannot unmarshal number 1.5 into int64"},
      {"1e3", std::nullopt, "json: cannot unmarshal number 1e3 into int64"},
      {"\"16\"", std::nullopt, "json: cannot unmarshal string into int64"},
      {"true", std::nullopt, "json: cannot unmarshal bool into int64"},
      {"[]", std::nullopt, "json: cannot unmarshal array into int64"},
      {"{}", std::nullopt, "json: cannot unmarshal object into int64"},
  };
  for (const auto& c : cases) {
    auto v = DecodeFirst(c.json);
    ASSERT_TRUE(v);
    auto r = DecodeInt64(v->value);
    if (c.want) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(TypedDecode, BoolTextAndMaps) {
  // Dereferences the result unchecked, so it must be given only texts that decode. The value is
  // returned as a copy and does not refer to the temporary result.
  auto dec = [](std::string_view s) { return DecodeFirst(s)->value; };
  EXPECT_EQ(*DecodeBool(dec("true")), true);
  EXPECT_EQ(*DecodeBool(dec("null")), false);
  EXPECT_EQ(DecodeBool(dec("1")).error().message(), "json: cannot unmarshal number into bool");
  EXPECT_EQ(DecodeBool(dec("\"true\"")).error().message(), "json: cannot unmarshal string into bool");
  EXPECT_EQ(*DecodeText(dec("\"a<b\"")), "a<b");
  EXPECT_EQ(*DecodeText(dec("null")), "");
  EXPECT_EQ(DecodeText(dec("12")).error().message(), "json: cannot unmarshal number into string");
  EXPECT_EQ(DecodeText(dec("{}")).error().message(), "json: cannot unmarshal object into string");

  EXPECT_TRUE(DecodeParamMap(dec("null"))->is_null());
  EXPECT_EQ(DecodeParamMap(dec("[1]")).error().message(), "json: cannot unmarshal array into map");
  EXPECT_EQ(DecodeParamMap(dec("\"x\"")).error().message(), "json: cannot unmarshal string into map");
  // Both levels carry a duplicate name. The outer b ends up as 2, and in o the array under z is
  // replaced by the later null, so nothing of it remains in the encoding checked below.
  auto m = DecodeParamMap(dec(R"({"start":16.9,"max":"many","b":1,"b":2,"o":{"z":[1,{"y":1e2}],"z":null},"t":true})"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->kind(), Value::Kind::Map);
  const Map& pm = m->as_map();
  EXPECT_EQ(pm.at("start").as_real(), 16.9);
  EXPECT_EQ(pm.at("max").as_text(), "many");
  EXPECT_EQ(pm.at("b").as_real(), 2.0);  // the last duplicate wins
  EXPECT_TRUE(pm.at("o").as_map().at("z").is_null());
  EXPECT_TRUE(pm.at("t").as_bool());
  EXPECT_EQ(Enc(*m), R"({"b":2,"max":"many","o":{"z":null},"start":16.9,"t":true})");
  auto nested = DecodeAny(dec(R"([1,{"y":[1e2,-0]}])"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(Enc(*nested), R"([1,{"y":[100,-0]}])");
  // A number too large for a double is an error even when nested, and it fails the whole
  // conversion. A number too small is not: 1e-400 simply reads as zero.
  EXPECT_EQ(DecodeParamMap(dec(R"({"a":[1e400]})")).error().message(),
            "json: cannot unmarshal number 1e400 into float64");
  EXPECT_EQ(DecodeAny(dec("-1e400")).error().message(), "json: cannot unmarshal number -1e400 into float64");
  EXPECT_EQ(DecodeAny(dec("1e-400"))->as_real(), 0.0);
}

TEST(Value, CopyIsDeepAndIndependent) {
  Record r;
  r.Add("a", Array{1, Map{{"x", "y"}}});
  Value v(std::move(r));
  Value c = v;
  // Reaches the innermost map through member "a" and the second array element. If any level were
  // shared between the two values, the change would show up in v.
  c.as_record().members()[0].second.as_array()[1].as_map()["x"] = "changed";
  EXPECT_EQ(Enc(v), R"({"a":[1,{"x":"y"}]})");
  EXPECT_EQ(Enc(c), R"({"a":[1,{"x":"changed"}]})");
  // Assigns over a value that already holds a different tree, so the old content must be replaced
  // and not merged.
  c = v;
  EXPECT_TRUE(Same(c, v));
  Value& same = c;
  c = same;  // self-assignment keeps the value
  EXPECT_TRUE(Same(c, v));
}


// ---- Cross-check against Python's json module ----

namespace cross {

// The comparison form both sides print: strings as ASCII JSON strings (lone
// surrogates as U+FFFD), numbers by their literal text (and, for reals, the
// bits of the double they read as), objects as ordered pairs.
void AppendAsciiString(std::string& out, std::string_view s) {
  // The hex digits are lowercase because Python's json.dumps writes them so, and the two outputs
  // are compared as plain text.
  static const char* hex = "0123456789abcdef";
  auto u4 = [&](uint32_t v) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += hex[(v >> sh) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // The index moves on before the switch, because the continue statements in it go straight to
    // the next character.
    i += static_cast<size_t>(r.len);
    char32_t c = r.cp;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {  // Python escapes DEL too
      u4(c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      u4(c);
    } else {
      u4(0xD800 + ((c - 0x10000) >> 10));
      u4(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  out += '"';
}

// Prints a decoded value in the same notation as canon in the Python script below, so a change to
// one needs the same change in the other. It works from a stack of values and ready-made texts, on
// which whatever must appear first is pushed last.
std::string Canon(const Value& root) {
  std::string out;
  // Work items: a value to print, or a literal text to emit.
  struct Item {
    const Value* v;
    std::string text;
  };
  std::vector<Item> work{{&root, {}}};
  while (!work.empty()) {
    Item it = std::move(work.back());
    work.pop_back();
    if (it.v == nullptr) {
      out += it.text;
      continue;
    }
    const Value& v = *it.v;
    switch (v.kind()) {
      case Value::Kind::Null: out += 'Z'; break;
      case Value::Kind::Bool: out += v.as_bool() ? 'T' : 'F'; break;
      case Value::Kind::Number: {
        const std::string& t = v.as_number_text();
        out += 'N';
        out += t;
        if (t.find_first_of(".eE") != std::string::npos) {
          auto d = ParseReal(t);
          // The text already has valid number syntax, so a failed parse is taken as overflow and
          // mapped to a signed infinity. Python's float does the same with 1E400.
          double x = d ? *d : (t[0] == '-' ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity());
          int64_t bits;
          // The bits are printed as a signed 64-bit integer to match the script's '<q' format.
          // Comparing bits also catches a lost sign: -0.0e+00 prints as
          // N-0.0e+00=-9223372036854775808.
          std::memcpy(&bits, &x, sizeof bits);
          out += '=' + std::to_string(bits);
        }
        break;
      }
      case Value::Kind::Text: out += 'S'; AppendAsciiString(out, v.as_text()); break;
      case Value::Kind::Array: {
        out += '[';
        const Array& a = v.as_array();
        // The closing bracket goes on first and comes off last. For [x,y] the pushes are "]", y,
        // "," and x, so the pops print x , y ].
        work.push_back({nullptr, "]"});
        for (size_t i = a.size(); i-- > 0;) {
          work.push_back({&a[i], {}});
          if (i > 0) work.push_back({nullptr, ","});
        }
        break;
      }
      case Value::Kind::Record: {
        out += '{';
        const auto& m = v.as_record().members();
        work.push_back({nullptr, "}"});
        for (size_t i = m.size(); i-- > 0;) {
          work.push_back({&m[i].second, {}});
          // The separating comma is part of the key text, so it lands before every member but the
          // first.
          std::string key = i > 0 ? "," : "";
          key += 'S';
          AppendAsciiString(key, m[i].first);
          key += ':';
          work.push_back({nullptr, key});
        }
        break;
      }
      // Kinds that DecodeFirst does not produce end up here, and the question mark would show as a
      // mismatch with the script's line.
      default: out += '?'; break;
    }
  }
  return out;
}

// Reads one hex-encoded case a line and writes exactly one line for it: SKIP if the bytes are not
// UTF-8, ERR if Python rejects them, otherwise OK and the canonical form. The hooks keep number
// texts and ordered member pairs, which json.loads would otherwise turn into plain numbers and
// dicts, losing literals and duplicates. parse_constant is needed because Python accepts NaN and
// Infinity by default.
constexpr const char* kPythonScript = R"PY(
import json, re, struct, sys

def reject(name):
    raise ValueError("constant " + name)

def fix(s):
    return re.sub('[\ud800-\udfff]', '\ufffd', s)

def canon(v):
    if v is None: return 'Z'
    if v is True: return 'T'
    if v is False: return 'F'
    if isinstance(v, tuple) and v[0] == 'num':
        t = v[1]
        if any(c in t for c in '.eE'):
            return 'N' + t + '=' + str(struct.unpack('<q', struct.pack('<d', float(t)))[0])
        return 'N' + t
    if isinstance(v, tuple) and v[0] == 'obj':
        return '{' + ','.join('S' + json.dumps(fix(k)) + ':' + canon(x) for k, x in v[1]) + '}'
    if isinstance(v, str): return 'S' + json.dumps(fix(v))
    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'
    raise TypeError(type(v))

out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    raw = bytes.fromhex(line.strip())
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError:
        out.write('SKIP\n')
        continue
    try:
        v = json.loads(text, parse_float=lambda t: ('num', t), parse_int=lambda t: ('num', t),
                       parse_constant=reject, object_pairs_hook=lambda p: ('obj', p))
    except (ValueError, RecursionError):
        out.write('ERR\n')
        continue
    out.write('OK ' + canon(v) + '\n')
)PY";

// Random values with awkward texts and numbers.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  Value Make(int depth) {
    // Below depth 5 any kind can be picked; from there on only the six scalar cases remain, which
    // bounds the recursion.
    int pick = Pick(depth > 4 ? 6 : 9);
    switch (pick) {
      case 0: return Value();
      case 1: return Value(Pick(2) == 0);
      // The multiplication binds tighter than the shift, so a signed 32-bit quantity is shifted
      // right by 0 to 62 places. This spreads the sizes widely, and shifts of 32 or more leave
      // only 0 or -1.
      case 2: return Value(static_cast<int64_t>(rng_()) * (Pick(2) ? 1 : -1) >> Pick(63));
      case 3: return Value(Real());
      case 4: return Value(Text());
      case 5: return Value(static_cast<uint64_t>(rng_()) << 32 | rng_());
      case 6: {
        Array a;
        for (int i = Pick(5); i > 0; i--) a.push_back(Make(depth + 1));
        return Value(std::move(a));
      }
      case 7: {
        Record r;
        for (int i = Pick(5); i > 0; i--) r.Add(Text(), Make(depth + 1));
        // Add takes the name by value, so the copy is complete before the member list grows and
        // moves its elements.
        if (!r.empty() && Pick(3) == 0) r.Add(r.members()[0].first, Make(depth + 1));  // a duplicate name
        return Value(std::move(r));
      }
      default: {
        Map m;
        // A repeated name overwrites the earlier entry, so the map may hold fewer members than
        // were drawn.
        for (int i = Pick(4); i > 0; i--) m[Text()] = Make(depth + 1);
        return Value(std::move(m));
      }
    }
  }

 private:
  // Gives 0 to n - 1. n must be positive, since zero would divide by zero.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  double Real() {
    static const double special[] = {0.0, -0.0, 1e21, 1e-7, 1e-6, 999999999999999999999.0, 5e-324,
                                     1.7976931348623157e308, 0.1, 2.5, 1e20, 123456789.125};
    // About a third of the draws come from the table, which holds layout limits that random bits
    // would hardly ever hit.
    if (Pick(3) == 0) return special[Pick(std::size(special))];
    double d;
    // Random bit patterns cover the whole exponent range evenly. Infinities and NaN are drawn
    // again, because the encoder refuses them and the test requires each encoding to succeed.
    do {
      uint64_t bits = (static_cast<uint64_t>(rng_()) << 32) | rng_();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    return d;
  }

  std::string Text() {
    // Mixes characters that need escaping with malformed UTF-8. The piece with a backslash and
    // u0041 is six ordinary characters and must come back as such, not as "A".
    static const char* pieces[] = {"a",  "Z",    "\"", "\\", "/",  "\n", "\t", "\x01", "\x1f", "\x7f",
                                   "<",  ">",    "&",  " ",  "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                   "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xff", "\xc3", "\xed\xa0\x80",
                                   "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82", "\\u0041", "key"};
    std::string s;
    for (int i = Pick(7); i > 0; i--) s += pieces[Pick(std::size(pieces))];
    return s;
  }

  std::mt19937 rng_;
};

bool WholeDocument(std::string_view text, Decoded* out) {
  auto r = DecodeFirst(text);
  if (!r) return false;
  // DecodeFirst stops after the first value, but json.loads wants the whole text to be one
  // document. Only JSON blanks may follow: "01" decodes as 0 with end 1, and the leftover 1 makes
  // it fail here as it does in Python.
  for (size_t i = r->end; i < text.size(); i++) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  *out = std::move(*r);
  return true;
}

}  // namespace cross

TEST(CrossCheck, AgreesWithPythonJson) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  testkit::TempDir tmp("kit-json");
  ASSERT_TRUE(tmp.ok());
  const std::string& dir = tmp.dir();
  std::string script = dir + "/check.py", in_path = dir + "/in.txt", out_path = dir + "/out.txt";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before python3 is started.
  std::ofstream(script) << cross::kPythonScript;

  std::vector<std::string> corpus;
  // Our encoder's output, which Python must read back to the same structure.
  cross::Gen gen(20261221);
  for (int i = 0; i < 400; i++) {
    auto text = Encode(gen.Make(0));
    ASSERT_TRUE(text);
    corpus.push_back(*text);
    // Every seventh round also adds an indented text, made from a freshly generated value and not
    // from the one just encoded.
    if (i % 7 == 0) corpus.push_back(*EncodeIndent(gen.Make(0)));
  }
  // Hand-written texts with blanks, escapes and number forms.
  const char* hand[] = {
      " [ 1 , -0 , -0.0e+00 , 1E400 , -1e-400 , 0.1e1 , 12345678901234567890123 ] ",
      "{\"a\" : {\"b\":[]}, \"a\":null}",
      "\"\\ud83d\\ude00\\ud800x\\udc00\\u00e9\\u0000\\/\"",
      "\"\\ud800\\u0041\"",
      "\"\\uDBFF\\uDFFF\"",
      "[\"\x7f\", \"\xc3\xa9\"]",
      "[]", "{}", "0", "-1", "true", "null", "\"\"",
      "1.5e+3", "1E-2",
  };
  for (const char* h : hand) corpus.push_back(h);
  // Mutations of valid texts: Python must reject exactly what we reject.
  std::mt19937 rng(7);
  const std::string inserts = "[]{},:\"\\0123456789-+.eEtfnulx \t\n\x01";
  // Taken before mutations are added: cases below this index must be accepted, and those from it
  // on may go either way as long as both sides agree.
  const size_t valid_count = corpus.size();
  for (size_t i = 0; i < valid_count && i < 300; i++) {
    const std::string& src = corpus[i];
    // The position below is taken modulo the length, which must not be zero.
    if (src.empty()) continue;
    for (int k = 0; k < 4; k++) {
      std::string m = src;
      size_t at = rng() % m.size();
      // Deletes, inserts or overwrites one byte, or cuts the text off at the chosen position. The
      // result may still be valid JSON, so nothing is assumed about it. A change that splits a
      // UTF-8 sequence leads to a SKIP line.
      switch (rng() % 4) {
        case 0: m.erase(at, 1); break;
        case 1: m.insert(at, 1, inserts[rng() % inserts.size()]); break;
        case 2: m[at] = inserts[rng() % inserts.size()]; break;
        default: m.resize(at); break;
      }
      corpus.push_back(std::move(m));
    }
  }
  const char* invalid[] = {"[1,]", "{\"a\":1,}", "01", "+1", ".5", "1.", "NaN", "-Infinity", "Infinity",
                           "[01]", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "[", "", " ", "tru", "1 2",
                           "{\"a\" 1}", "\"\\uD800\\u12\"", "[1e]", "-", "--1", "0x10",
                           "\357\273\2771"};  // a byte-order mark, then 1
  for (const char* s : invalid) corpus.push_back(s);

  {
    // The block closes the stream, which flushes the file before Python reads it.
    std::ofstream in(in_path);
    // Hex keeps line breaks and control bytes in a case from upsetting the one-line-per-case
    // layout. An empty case becomes a blank line and still gets its answer.
    for (const auto& c : corpus) in << HexEncode(AsBytes(c)) << '\n';
  }
  std::string cmd = "python3 '" + script + "' '" + in_path + "' '" + out_path + "'";
  // If the script stops with an error, the test ends here and does not compare partial output.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(out_path);
  std::string line;
  size_t compared = 0, rejected = 0;
  for (size_t i = 0; i < corpus.size(); i++) {
    // Answers are matched to cases by position alone, so a line must be read for every case,
    // skipped ones included.
    ASSERT_TRUE(std::getline(out, line)) << "python output ended at case " << i;
    // Bytes that are not UTF-8 cannot be compared: DecodeFirst replaces them with U+FFFD, while
    // the script has no text to parse.
    if (line == "SKIP") continue;
    Decoded d;
    bool ours = cross::WholeDocument(corpus[i], &d);
    bool theirs = line != "ERR";
    EXPECT_EQ(ours, theirs) << "acceptance differs for " << Quote(corpus[i]);
    // The agreement check above would also pass if both sides rejected a valid text, so acceptance
    // is required separately for these cases.
    if (i < valid_count) {
      EXPECT_TRUE(ours) << Quote(corpus[i]);
    }
    if (ours && theirs) {
      EXPECT_EQ("OK " + cross::Canon(d.value), line) << Quote(corpus[i]);
      compared++;
    }
    if (!ours) rejected++;
  }
  // Guards against an empty success: without these minimums the test would pass even if nearly
  // every case were skipped or no mutation were ever rejected.
  EXPECT_GT(compared, 400u);
  EXPECT_GT(rejected, 100u);
}

}  // namespace
}  // namespace quillmora::kit::json
