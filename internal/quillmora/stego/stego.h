// The "stego" and "metadata" tools' engines: data appended after a
// container's declared end, the signatures found in it, and the text-bearing
// metadata of PNG, JPEG and GIF pictures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::stego {

using kit::Result;

// One metadata item of a picture, sent as an object with "offset",
// "length", "container", "kind", "keyword", "value" and "note", in that
// order ("note" left out when empty).
struct MetaEntry {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string_view Container;  // "png", "jpeg" or "gif"
  std::string Kind;
  std::string Keyword;    // always sent, may be empty
  std::string Value;      // always sent, may be empty
  std::string Note;       // left out when empty
};

// A signature found after a container's end: "offset", "kind", "note", in
// that order ("note" left out when empty).
struct EmbeddedHit {
  int64_t Offset = 0;
  std::string Kind;
  std::string Note;  // left out when empty
};

// What follows a container's declared end; sent as the map "container",
// "declaredEnd", "embedded" (always a list), "fileSize", "note",
// "trailerSize", to which the service adds "metadata".
struct AppendedReport {
  int64_t FileSize = 0;
  int64_t DeclaredEnd = -1;  // -1 while no end is known
  int64_t TrailerSize = 0;
  std::string Container;
  std::string Note = "no recognised container";
  std::vector<EmbeddedHit> Embedded;
};

// The metadata items of a PNG, JPEG or GIF picture in file order, the
// scanner chosen by the first bytes. Fails with "file too small" (under 8
// bytes), "unsupported container (PNG, JPEG and GIF handled)" or the
// document's read error.
Result<std::vector<MetaEntry>> ScanMetadata(const document::Document& doc);

// Never fails.
AppendedReport AnalyseAppended(const document::Document& doc);

// The signatures found in bytes that start at document offset base, grouped
// by signature in the table's order and by offset within one; at most 257.
std::vector<EmbeddedHit> ScanEmbedded(kit::ByteView bytes, int64_t base);

}  // namespace quillmora::stego
