// Typed readers of the tool parameter map. A tool never fails over a
// parameter: a key that is missing, null, of a type the reader does not take,
// or a text that does not parse gives the reader's default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmora/kit/json.h"

namespace quillmora::api {

// The parameter map as the bridge decodes it: a Map (or Record) value, or
// Null, which reads like an empty map. Numbers arrive as reals.
using ToolParams = kit::json::Value;

// An integer value unchanged; a real truncated toward zero (a real outside
// the signed 64-bit range, or NaN, gives INT64_MIN); a non-empty text that
// parses completely with its base prefix ("0x", "0b", "0o", a bare leading
// "0"), sign and single underscores allowed; the default otherwise.
int64_t int64Param(const ToolParams& params, std::string_view key, int64_t def);
// The same reading; the native integer of this system is 64 bits wide.
int64_t intParam(const ToolParams& params, std::string_view key, int64_t def);
// A text unchanged; a real in its %v form ("1e+06"), an integer in decimal,
// a boolean as "true"/"false", a list or object as its compact JSON text.
// The default only for a missing key or null.
std::string stringParam(const ToolParams& params, std::string_view key, std::string_view def);
// A finite real, an integer converted, or a non-empty text that parses as a
// finite real; the default otherwise, so no NaN or infinity reaches an engine.
double floatParam(const ToolParams& params, std::string_view key, double def);
// A boolean, or a text of "1 t T true True TRUE 0 f F false False FALSE";
// the default otherwise (numbers included).
bool boolParam(const ToolParams& params, std::string_view key, bool def);

}  // namespace quillmora::api
