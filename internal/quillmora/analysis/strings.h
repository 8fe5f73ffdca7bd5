// Extraction of printable runs from a byte range of a document, as single
// bytes ("ascii": tab and 20-7E, read in the document's 64 KiB chunks) and
// as UTF-16 little- and big-endian ("utf16le", "utf16be": units 0020-007E at
// even distances from the start, read in 1 MiB chunks). The scans run in that
// fixed order and append to one list; runs carry over chunk boundaries.
//
// The cap is tested only where a run ends, before that run is emitted: once
// the list holds max items, the next run-ending byte (or unit) still emits
// the run it ends and then stops the scan, so the list may end with max + 1
// items. A UTF-16 pass runs only while the list holds fewer than max items.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

struct StringItem {
  int64_t Offset = 0;    // document offset of the run's first byte
  int64_t Length = 0;    // bytes: characters for ascii, twice that for UTF-16
  std::string Encoding;  // "ascii", "utf16le" or "utf16be"
  std::string Value;     // the run's characters
  friend bool operator==(const StringItem&, const StringItem&) = default;
};

inline constexpr int64_t kDefaultStringMin = 4;
inline constexpr int64_t kDefaultStringMax = 50000;

// min 0 or less means 4 characters, max 0 or less means 50000 items. An empty
// encodings list selects all three scans; otherwise each scan whose exact
// name is listed (other names are ignored). A negative length reaches to the
// end of the document. A UTF-16 pass fails with "range start out of bounds"
// for a negative start or a chunk that would start past the document's end.
// More items than a list may hold fail with kit::TooManyItems().
kit::Result<std::vector<StringItem>> ExtractStringsContext(const Context& ctx,
                                                           const document::Document& doc,
                                                           int64_t start, int64_t length,
                                                           int64_t min,
                                                           const std::vector<std::string>& encodings,
                                                           int64_t max);
kit::Result<std::vector<StringItem>> ExtractStrings(const document::Document& doc, int64_t start,
                                                    int64_t length, int64_t min,
                                                    const std::vector<std::string>& encodings,
                                                    int64_t max);

}  // namespace quillmora::analysis
