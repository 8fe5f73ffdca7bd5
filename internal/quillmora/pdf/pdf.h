// The PDF reader behind the "pdf" tool: objects, cross-references, object
// streams, stream filters and risky features of a whole document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::pdf {

// Larger documents are not analysed: "pdf parse skipped: file > 128 MiB".
inline constexpr int64_t kMaxDocumentBytes = 134217728;
// A hostile file stops being read, and what was found so far is returned,
// after this many objects or this much dictionary text in them.
inline constexpr int64_t kMaxObjects = 1048576;
inline constexpr int64_t kMaxDictBytes = int64_t{256} << 20;

// One indirect object, found in the file or taken from an object stream.
struct Object {
  int64_t Num = 0;
  int64_t Gen = 0;
  int64_t Offset = 0;
  std::string Dict;
  bool HasStream = false;
  int64_t StreamOff = 0;
  int64_t StreamLen = 0;
  std::vector<std::string> Filters;
  std::string Type;
  std::string Subtype;
  std::string_view Source;  // "direct" or "objstm"
  int64_t Container = 0;
};

// One cross-reference entry.
struct XRefEntry {
  int Type = 0;  // 0 free, 1 in use, 2 compressed
  int64_t ObjNum = 0;
  int64_t Gen = 0;
  int64_t Offset = 0;
  int64_t ObjStmNum = 0;
  int64_t Index = 0;
};

// One risky feature of one object.
struct SuspiciousHit {
  std::string_view Kind;  // from the reader's fixed list of feature kinds
  int64_t Num = 0;
  int64_t Gen = 0;
  int64_t Offset = 0;
  std::string Detail;  // empty when the hit has none
};

// The analysis; the three lists are always lists, possibly empty.
struct PDFReport {
  std::string Version;  // the three bytes after "%PDF-", as they are
  int64_t Size = 0;
  bool Encrypted = false;
  bool Linearised = false;
  std::string Trailer;
  std::vector<Object> Objects;  // direct objects in file order, then those of object streams
  std::vector<XRefEntry> XRef;
  std::string XRefMode;  // "table", "stream", "hybrid" or empty
  std::string XRefNote;  // the walk's error text, empty when it succeeded
  std::vector<SuspiciousHit> Suspicious;
};

// Fails with "not a PDF header" when the document does not begin with
// "%PDF-", and with "pdf parse skipped: file > 128 MiB" past
// kMaxDocumentBytes. All the streams it decodes share one budget of
// kMaxDecodedPerParse bytes (filters.h); a stream past it is one that fails
// to decode. A cancelled call fails with "context canceled".
kit::Result<PDFReport> Parse(const document::Document& doc);

// The names of dict's first /Filter entry (one name, or an array's), in order.
std::vector<std::string> DetectFilters(std::string_view dict);

}  // namespace quillmora::pdf
