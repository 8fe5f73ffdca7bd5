// The structure parsers as data: one row per parser, from which automatic
// detection, the kinds the "parse" tool accepts and the parser list all
// come. Adding a parser means: write it in a file of its own
// (parsers/<format>.cpp, entry function declared in parsers.h) and add its
// row to the table in registry.cpp, at its place in detection order:
//
//     // parsers/gif.cpp
//     Result<Field> ParseGIF(const document::Document& doc) { ... }
//     // registry.cpp
//     constexpr std::string_view kGifKinds[] = {"gif"};
//     bool IsGIF(kit::ByteView head, int64_t) {
//       return HeadStartsWith(head, "GIF87a") || HeadStartsWith(head, "GIF89a");
//     }
//     ... ParserRow{"gif", kGifKinds, IsGIF, ParseGIF}, ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/parsers/field.h"

namespace quillmora::parsers {

using kit::Result;

// Whether the document's first bytes (at most kDetectHeadBytes of them)
// and its size mark the format.
using DetectFn = bool (*)(kit::ByteView head, int64_t size);
// The whole document as the format.
using EntryFn = Result<Field> (*)(const document::Document& doc);

struct ParserRow {
  // The parser's name, reported by detection and by the kinds below.
  std::string_view name;
  // The kinds (lower case) that name this parser in the "parse" tool; none
  // for a parser reached only by detection.
  std::span<const std::string_view> kinds;
  // nullptr for a parser never chosen by detection.
  DetectFn detect = nullptr;
  EntryFn parse = nullptr;
};

// Whether the head holds `magic` from its first byte.
constexpr bool HeadStartsWith(kit::ByteView head, std::string_view magic) {
  if (head.size() < magic.size()) return false;
  for (size_t i = 0; i < magic.size(); ++i) {
    if (head[i] != static_cast<uint8_t>(magic[i])) return false;
  }
  return true;
}

// The built-in rows, in detection order.
std::span<const ParserRow> ParserRows();

// The first row (in table order) whose detection test accepts the head.
const ParserRow* DetectParser(std::span<const ParserRow> rows, kit::ByteView head, int64_t size);
// The row a kind names (compared exactly; the caller trims and lower-cases),
// or nullptr.
const ParserRow* ParserForKind(std::span<const ParserRow> rows, std::string_view kind);
// The names of the rows, in table order.
std::vector<std::string> ParserNames(std::span<const ParserRow> rows);

struct Detected;
// Detection over the given rows (DetectAndParse uses the built-in ones).
Result<Detected> DetectAndParseWith(std::span<const ParserRow> rows, const document::Document& doc);
// What the "parse" tool runs for a kind (already trimmed and lower-cased):
// "" and "auto" detect; a kind of a row runs that row's parser and reports
// its name; any other kind fails with "unknown parser: <kind>".
Result<Detected> ParseByKind(std::span<const ParserRow> rows, std::string_view kind,
                             const document::Document& doc);

}  // namespace quillmora::parsers
