/*
 * Chooses a structure parser for a document, by its first bytes or by a kind the caller names, and
 * runs it. The lookups and both run functions take the rows as an argument, so another table can
 * be passed in; DetectAndParse supplies the built-in one. Either way the result pairs the row's
 * name with the parser's tree.
 */
#include "quillmora/parsers/registry.h"

#include <algorithm>
#include <array>

#include "quillmora/parsers/detect.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

namespace {

// Deduces the array's size from its arguments, so adding a row needs no count to be updated.
template <class... R>
constexpr std::array<ParserRow, sizeof...(R)> Rows(R... rows) {
  return {rows...};
}

// A row holds only a span of its kinds, so these arrays need static storage to outlive it.
constexpr std::string_view kPngKinds[] = {"png"};
constexpr std::string_view kJpegKinds[] = {"jpg", "jpeg"};
constexpr std::string_view kGifKinds[] = {"gif"};
constexpr std::string_view kBmpKinds[] = {"bmp"};

// ---- The table: one row per parser, in detection order ----
// The parsers still to come take their places by the tests of detect.h.
constexpr auto kParsers = Rows(ParserRow{"png", kPngKinds, IsPNG, ParsePNG},
                               ParserRow{"jpeg", kJpegKinds, IsJPEG, ParseJPEG},
                               ParserRow{"gif", kGifKinds, IsGIF, ParseGIF},
                               ParserRow{"bmp", kBmpKinds, IsBMP, ParseBMP});

}  // namespace

std::span<const ParserRow> ParserRows() { return kParsers; }

// The result points into the caller's rows and is valid only as long as they are.
const ParserRow* DetectParser(std::span<const ParserRow> rows, kit::ByteView head, int64_t size) {
  for (const ParserRow& row : rows) {
    if (row.detect != nullptr && row.detect(head, size)) return &row;
  }
  return nullptr;
}

// Detection tests play no part here, and if two rows share a kind, the earlier one wins.
const ParserRow* ParserForKind(std::span<const ParserRow> rows, std::string_view kind) {
  for (const ParserRow& row : rows) {
    if (std::find(row.kinds.begin(), row.kinds.end(), kind) != row.kinds.end()) return &row;
  }
  return nullptr;
}

std::vector<std::string> ParserNames(std::span<const ParserRow> rows) {
  std::vector<std::string> names;
  for (const ParserRow& row : rows) names.emplace_back(row.name);
  return names;
}

Result<Detected> DetectAndParseWith(std::span<const ParserRow> rows, const document::Document& doc) {
  // The size is capped first so that a document shorter than the head is not read past its end;
  // the test still gets the full size.
  auto head = doc.Range(0, std::min<int64_t>(doc.Size(), kDetectHeadBytes));
  if (!head) return kit::Fail(head.error());
  const ParserRow* row = DetectParser(rows, *head, doc.Size());
  if (row == nullptr) return kit::Fail("no parser matched");
  // The choice is final: if this parser fails, its error is returned and later rows are not tried.
  auto root = row->parse(doc);
  if (!root) return kit::Fail(root.error());
  return Detected{std::string(row->name), std::move(*root)};
}

Result<Detected> ParseByKind(std::span<const ParserRow> rows, std::string_view kind,
                             const document::Document& doc) {
  // Checked before the rows, so a row listing "auto" as a kind could not be reached by it.
  if (kind.empty() || kind == "auto") return DetectAndParseWith(rows, doc);
  const ParserRow* row = ParserForKind(rows, kind);
  if (row == nullptr) return kit::Fail("unknown parser: " + std::string(kind));
  auto root = row->parse(doc);
  if (!root) return kit::Fail(root.error());
  // Reports the row's name, not the kind asked for: "jpg" gives "jpeg".
  return Detected{std::string(row->name), std::move(*root)};
}

Result<Detected> DetectAndParse(const document::Document& doc) { return DetectAndParseWith(kParsers, doc); }

}  // namespace quillmora::parsers
