/*
 * Checks the typed parameter readers against tables of JSON literals and a few values built by
 * hand. A literal is wrapped as the member v of an object, decoded the way the bridge does it, and
 * read back with a default that makes a fallback visible. Values that this decoding would turn
 * into reals are put straight into a Map instead, so that the integer branches are reached as
 * well.
 */
#include "api/params.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quillmora::api {
namespace {

namespace json = kit::json;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A parameter map as the bridge makes it: numbers become reals.
ToolParams P(const std::string& text) {
  // The checks here are EXPECT because gtest's ASSERT macros return without a value, which a
  // function returning ToolParams does not allow.
  auto d = json::DecodeFirst(text);
  EXPECT_TRUE(d.has_value()) << text;
  auto m = json::DecodeParamMap(d->value);
  EXPECT_TRUE(m.has_value()) << text;
  return *m;
}

// {"v": <literal>}
ToolParams V(const std::string& literal) { return P("{\"v\":" + literal + "}"); }

// The default is 7, a number that no accepted literal in the table denotes, so a want of 7 means
// that the literal was refused. Numbers out of range give kMin while texts out of range give 7;
// the table holds both cases.
TEST(Int64Param, Table) {
  struct Case {
    std::string literal;
    int64_t want;
  } cases[] = {
      {"16", 16},
      {"16.9", 16},
      {"-2.5", -2},
      {"-0.9", 0},
      {"1e300", kMin},  // outside the range: the most negative value
      {"-1e300", kMin},
      {"9.3e18", kMin},
      {"9.2e18", 9200000000000000000},
      {"\"0x10\"", 16},
      {"\"0X1f\"", 31},
      {"\"010\"", 8},
      {"\"0o17\"", 15},
      {"\"0b101\"", 5},
      {"\"-0x10\"", -16},
      {"\"+42\"", 42},
      {"\"1_000\"", 1000},
      {"\"0x_ff\"", 255},
      {"\"0_6\"", 6},  // an underscore after the bare octal prefix
      {"\"0_17\"", 15},
      {"\"-0b11\"", -3},
      {"\"0B1_1\"", 3},
      {"\"0O7_7\"", 63},
      {"\"0\"", 0},
      {"\"-0\"", 0},
      {"\"0x7fffffffffffffff\"", std::numeric_limits<int64_t>::max()},
      {"\"-0x8000000000000000\"", kMin},
      {"\"0x8000000000000000\"", 7},  // out of range
      {"\"0x_\"", 7},
      {"\"0_\"", 7},
      {"\"1__0\"", 7},   // doubled underscore: default
      {"\"_1\"", 7},     // leading underscore: default
      {"\"1_\"", 7},     // trailing underscore: default
      {"\"08\"", 7},     // not octal
      {"\"0x\"", 7},
      {"\"\"", 7},
      {"\" 5\"", 7},     // no white space
      {"\"5 \"", 7},
      {"\"many\"", 7},
      {"\"1.5\"", 7},
      {"\"9223372036854775807\"", std::numeric_limits<int64_t>::max()},
      {"\"-9223372036854775808\"", kMin},
      {"\"9223372036854775808\"", 7},  // out of range text: default
      {"true", 7},
      {"false", 7},
      {"null", 7},
      {"[1]", 7},
      {"{\"a\":1}", 7},
  };
  // Both readers run over the same table, which pins intParam to the results of int64Param.
  for (const auto& c : cases) {
    EXPECT_EQ(int64Param(V(c.literal), "v", 7), c.want) << c.literal;
    EXPECT_EQ(intParam(V(c.literal), "v", 7), c.want) << c.literal;
  }
}

// A default-constructed value is Null, neither Map nor Record, so each lookup misses. Defaults
// differ from call to call to show that the caller's own value comes back, not a fixed zero.
TEST(Params, MissingKeyAndNullMapGiveDefaults) {
  const ToolParams none;  // a parameter map sent as null
  EXPECT_EQ(int64Param(none, "start", 0), 0);
  EXPECT_EQ(int64Param(none, "length", -1), -1);
  EXPECT_EQ(stringParam(none, "pipeline", "hex.encode"), "hex.encode");
  EXPECT_EQ(floatParam(none, "gain", 1.5), 1.5);
  EXPECT_TRUE(boolParam(none, "invert", true));
  // Here the map is real but holds another key.
  const ToolParams other = P(R"({"x": 3})");
  EXPECT_EQ(int64Param(other, "v", 9), 9);
  EXPECT_EQ(stringParam(other, "v", "d"), "d");
  // Keys are exact.
  EXPECT_EQ(int64Param(P(R"({"Start": 3})"), "start", 0), 0);
}

// Int and Uint kinds cannot come from P, which makes numbers reals, and JSON has no literal for
// NaN or infinity. The Map is therefore filled by hand.
TEST(Params, TypedValuesBuiltInProcess) {
  json::Map m;
  m.emplace("i", json::Value(int64_t{-5}));
  m.emplace("u", json::Value(uint64_t{18446744073709551615ull}));
  m.emplace("nan", json::Value(std::numeric_limits<double>::quiet_NaN()));
  m.emplace("inf", json::Value(std::numeric_limits<double>::infinity()));
  const ToolParams p(m);
  EXPECT_EQ(int64Param(p, "i", 0), -5);
  // The largest uint64 does not fit into int64 and reads as the most negative value, not as the
  // default 0.
  EXPECT_EQ(int64Param(p, "u", 0), kMin);
  // NaN is a number for the integer reader and gives kMin, while floatParam below replaces it with
  // the default.
  EXPECT_EQ(int64Param(p, "nan", 0), kMin);
  EXPECT_EQ(floatParam(p, "i", 0), -5.0);
  EXPECT_EQ(floatParam(p, "nan", 2.0), 2.0);
  EXPECT_EQ(floatParam(p, "inf", 2.0), 2.0);
  EXPECT_EQ(stringParam(p, "i", ""), "-5");
}

// No accepted literal denotes 9, so a want of 9.0 means that the default was used.
TEST(FloatParam, Table) {
  struct Case {
    std::string literal;
    double want;
  } cases[] = {
      {"2.5", 2.5},
      {"-3", -3.0},
      {"1e300", 1e300},
      {"\"0.25\"", 0.25},
      {"\"1e3\"", 1000.0},
      {"\"-7\"", -7.0},
      {"\"0x1p-2\"", 0.25},
      {"\"NaN\"", 9.0},   // not finite: default
      {"\"inf\"", 9.0},
      {"\"-Infinity\"", 9.0},
      {"\"1e400\"", 9.0},  // out of range does not parse
      {"\"\"", 9.0},
      {"\"abc\"", 9.0},
      {"\" 1\"", 9.0},
      {"true", 9.0},
      {"null", 9.0},
      {"[]", 9.0},
  };
  for (const auto& c : cases) EXPECT_EQ(floatParam(V(c.literal), "v", 9.0), c.want) << c.literal;
}

// For accepted values def is the opposite of want, so a row passes only if the value was really
// read. For refused values the two are equal. The number 0 is paired with true and 1 with false,
// so reading numbers as booleans would fail both rows.
TEST(BoolParam, Table) {
  struct Case {
    std::string literal;
    bool def;
    bool want;
  } cases[] = {
      {"true", false, true},       {"false", true, false},     {"\"1\"", false, true},
      {"\"t\"", false, true},      {"\"T\"", false, true},     {"\"true\"", false, true},
      {"\"True\"", false, true},   {"\"TRUE\"", false, true},  {"\"0\"", true, false},
      {"\"f\"", true, false},      {"\"F\"", true, false},     {"\"false\"", true, false},
      {"\"False\"", true, false},  {"\"FALSE\"", true, false}, {"\"yes\"", true, true},
      {"\"yes\"", false, false},   {"\"tRUE\"", false, false}, {"\"\"", true, true},
      {"0", true, true},           {"1", false, false},        {"null", true, true},
      {"[true]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boolParam(V(c.literal), "v", c.def), c.want) << c.literal << " default " << c.def;
  }
}

// Numbers arrive as reals, which is why 1000000 comes back as "1e+06" while 123456 keeps its plain
// digits. The object row is written with b before a and comes back with its keys sorted.
TEST(StringParam, Table) {
  struct Case {
    std::string literal;
    std::string want;
  } cases[] = {
      {"\"de ad\"", "de ad"},
      {"\"\"", ""},  // an empty text is a value, not the default
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-2.5", "-2.5"},
      {"3", "3"},
      {"true", "true"},
      {"false", "false"},
      {"null", "dflt"},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringParam(V(c.literal), "v", "dflt"), c.want) << c.literal;
  EXPECT_EQ(stringParam(P("{}"), "v", "dflt"), "dflt");
}

}  // namespace
}  // namespace quillmora::api
