/*
 * Holds the table of built-in parsers and the functions that choose a row from it and run its
 * parser. A document reaches a parser either by detection, which offers its first bytes and size
 * to each row's test in turn, or by a kind that names the row directly. Both ways end in a
 * Detected that pairs the row's name with the parsed tree. The lookups take the rows as a
 * parameter, so they work on any table, and the row pointers they return point into the caller's
 * rows.
 */
#include "quillmora/parsers/registry.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "quillmora/parsers/detect.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

namespace {

// Takes the array's size from the number of arguments, so a new row needs no count to be updated.
template <class... R>
constexpr std::array<ParserRow, sizeof...(R)> Rows(R... rows) {
  return {rows...};
}

// A row holds only a span over its kinds, so each list is a named constant that lasts as long as
// the table.
constexpr std::string_view kPngKinds[] = {"png"};
// Both spellings lead to one row, and the result is reported under the row's name, "jpeg".
constexpr std::string_view kJpegKinds[] = {"jpg", "jpeg"};
constexpr std::string_view kGifKinds[] = {"gif"};
constexpr std::string_view kBmpKinds[] = {"bmp"};
constexpr std::string_view kZipKinds[] = {"zip"};
constexpr std::string_view kElfKinds[] = {"elf"};
constexpr std::string_view kPeKinds[] = {"pe"};
constexpr std::string_view kRiffKinds[] = {"riff"};
constexpr std::string_view kMachOKinds[] = {"macho"};
constexpr std::string_view kAsn1Kinds[] = {"asn1"};
constexpr std::string_view kCertKinds[] = {"cert"};

// The kind "asn1" reads the whole document.
Result<Field> ParseASN1Document(const document::Document& doc) { return ParseASN1(doc, 0, doc.Size()); }

// ---- The table: one row per parser, in detection order ----
// Detected formats first, in the order their tests are tried; then the
// parsers reached only by kind.
constexpr auto kParsers = Rows(ParserRow{"png", kPngKinds, IsPNG, ParsePNG},
                               ParserRow{"jpeg", kJpegKinds, IsJPEG, ParseJPEG},
                               ParserRow{"gif", kGifKinds, IsGIF, ParseGIF},
                               ParserRow{"bmp", kBmpKinds, IsBMP, ParseBMP},
                               ParserRow{"zip", kZipKinds, IsZIP, ParseZIP},
                               ParserRow{"elf", kElfKinds, IsELF, ParseELF},
                               ParserRow{"pe", kPeKinds, IsPE, ParsePE},
                               ParserRow{"riff", kRiffKinds, IsRIFF, ParseRIFF},
                               ParserRow{"sqlite", {}, IsSQLite, ParseSQLite},
                               ParserRow{"cfb", {}, IsCFB, ParseCFB},
                               ParserRow{"gzip", {}, IsGZIP, ParseGZIP},
                               ParserRow{"pcapng", {}, IsPCAPNG, ParsePCAPNG},
                               ParserRow{"pcap", {}, IsPCAPMagic, ParsePCAP},
                               ParserRow{"tiff", {}, IsTIFF, ParseTIFF},
                               ParserRow{"tar", {}, IsTAR, ParseTAR},
                               ParserRow{"macho", kMachOKinds, IsMachO, ParseMachO},
                               // ASN.1 over the whole document, and the certificate listing.
                               ParserRow{"asn1", kAsn1Kinds, nullptr, ParseASN1Document},
                               ParserRow{"cert", kCertKinds, nullptr, ParseCerts});

}  // namespace

// The span refers to a constant of static lifetime, so callers may keep it and pointers into it.
std::span<const ParserRow> ParserRows() { return kParsers; }

// The order of rows matters when one test accepts what a later one would too. Rows without a test
// are passed over, and nullptr means that no test accepted the head.
const ParserRow* DetectParser(std::span<const ParserRow> rows, kit::ByteView head, int64_t size) {
  for (const ParserRow& row : rows) {
    if (row.detect != nullptr && row.detect(head, size)) return &row;
  }
  return nullptr;
}

// Rows with an empty kinds list can never match here, so "sqlite" finds nothing even though a row
// has that name.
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

// The first match is final: if its parser fails, that error is returned and no later row is tried.
Result<Detected> DetectAndParseWith(std::span<const ParserRow> rows, const document::Document& doc) {
  // Capped at the document's size, so a short document gives a short head. The tests receive the
  // full size separately.
  auto head = doc.Range(0, std::min<int64_t>(doc.Size(), kDetectHeadBytes));
  if (!head) return kit::Fail(head.error());
  const ParserRow* row = DetectParser(rows, *head, doc.Size());
  if (row == nullptr) return kit::Fail("no parser matched");
  auto root = row->parse(doc);
  if (!root) return kit::Fail(root.error());
  return Detected{std::string(row->name), std::move(*root)};
}

Result<Detected> ParseByKind(std::span<const ParserRow> rows, std::string_view kind,
                             const document::Document& doc) {
  // Checked before the rows, so a row listing "auto" as a kind would never be reached by it.
  if (kind.empty() || kind == "auto") return DetectAndParseWith(rows, doc);
  const ParserRow* row = ParserForKind(rows, kind);
  if (row == nullptr) return kit::Fail("unknown parser: " + std::string(kind));
  // The row's detection test is not consulted, so a named parser may be given a document of
  // another format.
  auto root = row->parse(doc);
  if (!root) return kit::Fail(root.error());
  return Detected{std::string(row->name), std::move(*root)};
}

Result<Detected> DetectAndParse(const document::Document& doc) { return DetectAndParseWith(kParsers, doc); }

}  // namespace quillmora::parsers
