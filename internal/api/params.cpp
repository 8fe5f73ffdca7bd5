/*
 * Reads single values out of a decoded parameter tree and converts them to the C++ type the caller
 * asks for. Each reader goes through lookup first and then switches on the kind of the value it
 * found. The readers have no error channel, so a caller cannot tell a default from a sent value
 * that happens to equal it. They share no state and may be called in any order.
 */
#include "api/params.h"

#include <cmath>
#include <limits>

#include "quillmora/kit/text.h"

namespace quillmora::api {

namespace json = kit::json;
using Kind = json::Value::Kind;

namespace {

// The value under key, or nullptr when absent or null.
const json::Value* lookup(const ToolParams& params, std::string_view key) {
  // The result points into params, so it may be used only while params lives unchanged.
  const json::Value* v = nullptr;
  if (params.kind() == Kind::Map) {
    const auto& m = params.as_map();
    auto it = m.find(std::string(key));
    if (it != m.end()) v = &it->second;
  } else if (params.kind() == Kind::Record) {
    // Duplicate names: the last one wins, as when decoding into a map.
    for (const auto& [name, value] : params.as_record().members()) {
      if (name == key) v = &value;
    }
  }
  // A stored null counts as absent, so the readers' switches never meet one. In a Record holding
  // v=3 and then v=null the later null wins, and the default is used.
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

}  // namespace

int64_t int64Param(const ToolParams& params, std::string_view key, int64_t def) {
  const json::Value* v = lookup(params, key);
  if (v == nullptr) return def;
  switch (v->kind()) {
    case Kind::Int:
      return v->as_int();
    case Kind::Uint:
      // An unsigned value above INT64_MAX gives INT64_MIN, as a real outside the range does, and
      // not the default.
      return v->as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? static_cast<int64_t>(v->as_uint())
                 : std::numeric_limits<int64_t>::min();
    case Kind::Real:
      return kit::TruncReal(v->as_real());
    case Kind::Number: {
      // An undecoded literal reads like the real it denotes.
      auto d = kit::ParseReal(v->as_number_text());
      return d ? kit::TruncReal(*d) : def;
    }
    case Kind::Text: {
      const std::string& s = v->as_text();
      if (s.empty()) return def;
      auto n = kit::ParseIntPrefixed(s);
      // A text out of range does not parse and so gives the default, unlike a number out of range.
      return n ? *n : def;
    }
    default:
      return def;
  }
}

int64_t intParam(const ToolParams& params, std::string_view key, int64_t def) {
  return int64Param(params, key, def);
}

std::string stringParam(const ToolParams& params, std::string_view key, std::string_view def) {
  const json::Value* v = lookup(params, key);
  if (v == nullptr) return std::string(def);
  switch (v->kind()) {
    case Kind::Text:
      return v->as_text();
    case Kind::Bool:
      return kit::FormatBool(v->as_bool());
    case Kind::Int:
      return std::to_string(v->as_int());
    case Kind::Uint:
      return std::to_string(v->as_uint());
    case Kind::Real:
      return kit::FormatRealV(v->as_real());
    case Kind::Number: {
      auto d = kit::ParseReal(v->as_number_text());
      // A literal that does not parse is returned as it was written, not replaced by the default.
      return d ? kit::FormatRealV(*d) : v->as_number_text();
    }
    default: {
      // Lists and objects: their compact JSON text.
      auto enc = json::Encode(*v);
      return enc ? *enc : std::string(def);
    }
  }
}

double floatParam(const ToolParams& params, std::string_view key, double def) {
  const json::Value* v = lookup(params, key);
  if (v == nullptr) return def;
  double d = def;
  switch (v->kind()) {
    case Kind::Real:
      d = v->as_real();
      break;
    case Kind::Int:
      d = static_cast<double>(v->as_int());
      break;
    case Kind::Uint:
      d = static_cast<double>(v->as_uint());
      break;
    case Kind::Number:
    case Kind::Text: {
      const std::string& s = v->kind() == Kind::Text ? v->as_text() : v->as_number_text();
      if (s.empty()) return def;
      auto p = kit::ParseReal(s);
      if (!p) return def;
      d = *p;
      break;
    }
    default:
      return def;
  }
  // One check serves all the branches above: a Real may hold NaN, and a text such as "inf" must
  // not pass either.
  return std::isfinite(d) ? d : def;
}

bool boolParam(const ToolParams& params, std::string_view key, bool def) {
  const json::Value* v = lookup(params, key);
  if (v == nullptr) return def;
  if (v->kind() == Kind::Bool) return v->as_bool();
  if (v->kind() == Kind::Text && !v->as_text().empty()) {
    auto b = kit::ParseBool(v->as_text());
    return b ? *b : def;
  }
  return def;
}

}  // namespace quillmora::api
