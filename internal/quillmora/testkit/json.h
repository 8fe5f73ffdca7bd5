// JSON helpers for tests: tool parameters from text, encoding, and member
// look-ups that add a failure instead of throwing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quillmora/kit/json.h"

namespace quillmora::testkit {

namespace json = kit::json;

// A parameter map decoded from JSON text (Null, with a failure, when the
// text is not one).
inline json::Value Params(std::string_view text) {
  auto d = json::DecodeFirst(text);
  EXPECT_TRUE(d.has_value()) << text;
  if (!d) return json::Value();
  auto m = json::DecodeParamMap(d->value);
  EXPECT_TRUE(m.has_value()) << text;
  return m ? *m : json::Value();
}

// The encoding of v ("" with a failure when it has none).
inline std::string Enc(const json::Value& v) {
  auto s = json::Encode(v);
  EXPECT_TRUE(s.has_value());
  return s ? *s : std::string();
}

// s as a JSON string literal.
inline std::string Q(const std::string& s) { return Enc(json::Value(s)); }

// The member key of a record (Null, with a failure, when v is no record or
// lacks it).
inline const json::Value& Get(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  if (v.kind() != json::Value::Kind::Record) {
    ADD_FAILURE() << "not an object looking up " << key;
    return kNull;
  }
  const json::Value* m = v.as_record().Find(key);
  if (m == nullptr) {
    ADD_FAILURE() << "no member " << key;
    return kNull;
  }
  return *m;
}

// A number as an integer (-1, with a failure, for anything else).
inline int64_t Int(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Number) return std::stoll(v.as_number_text());
  if (v.kind() == json::Value::Kind::Int) return v.as_int();
  ADD_FAILURE() << "not a number";
  return -1;
}

inline const std::string& Text(const json::Value& v) {
  static const std::string kEmpty;
  if (v.kind() != json::Value::Kind::Text) {
    ADD_FAILURE() << "not a text";
    return kEmpty;
  }
  return v.as_text();
}

inline const json::Array& List(const json::Value& v) {
  static const json::Array kEmpty;
  if (v.kind() != json::Value::Kind::Array) {
    ADD_FAILURE() << "not a list";
    return kEmpty;
  }
  return v.as_array();
}

}  // namespace quillmora::testkit
