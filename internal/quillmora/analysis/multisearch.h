// Several byte, text and regular-expression searches over one byte range in
// one call, written as a query list: one query a line (or between
// semicolons), a mode word ("hex", "text" or "regex", any case) and the
// query; blank lines and lines beginning with "#" are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/analysis/search.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

struct MultiSearchQuery {
  std::string Mode;   // "hex", "text" or "regex"
  std::string Query;  // trimmed, inner white space kept
  friend bool operator==(const MultiSearchQuery&, const MultiSearchQuery&) = default;
};

inline constexpr int64_t kDefaultMultiSearchMax = 1000;

// Errors: "multi-search lines require: text|hex|regex <query>",
// "unknown multi-search mode %q", "no multi-search queries".
kit::Result<std::vector<MultiSearchQuery>> ParseMultiSearchSpec(std::string_view spec);

// The lenient hex reading of a "hex" query: blanks, "-" and ":" anywhere are
// ignored, one leading "0x" is dropped and an odd digit count gets a leading
// "0"; anything else fails with the hex decoder's error.
kit::Result<kit::Bytes> parseMultiSearchHex(std::string_view query);

// One query and its hits.
struct MultiSearchQueryHits {
  MultiSearchQuery Query;
  std::vector<SearchHit> Hits;
};

struct MultiSearchResult {
  std::vector<MultiSearchQueryHits> Queries;  // in the order of the list
  int64_t Total = 0;                          // hits of all queries
};

// Every query's hits; max 0 or less means 1000 hits per query. A failing
// query ends everything with "query %d: %w"; more hits in all than a list
// may hold, with kit::TooManyItems().
kit::Result<MultiSearchResult> MultiSearch(const document::Document& doc, int64_t start,
                                        int64_t length, std::string_view spec, int64_t max);

}  // namespace quillmora::analysis
