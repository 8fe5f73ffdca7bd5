// Indicators of compromise in a byte range of a document: the printable
// strings of the range (ASCII, then UTF-16LE, then UTF-16BE) are extracted
// first, and each of 15 category patterns is matched over every string.
// A text that fits several categories gives a hit in each (a URL's host is
// also a "domain").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/analysis/strings.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

inline constexpr size_t kIndicatorCategories = 15;

// The category names in table order: "url", "domain", "email", "ipv4",
// "ipv6", "guid", "md5", "sha1", "sha256", "winpath", "unc", "unixpath",
// "regkey", "onion", "btc".
std::span<const std::string_view, kIndicatorCategories> IndicatorCategoryNames();
// The pattern of each category, in the same order, as compiled.
std::span<const std::string_view, kIndicatorCategories> IndicatorPatterns();

struct IndicatorHit {
  std::string_view Category;  // one of IndicatorCategoryNames()
  int64_t Offset = 0;         // document offset of the match's first byte
  int64_t Length = 0;         // document bytes: twice the characters in UTF-16 text
  std::string Value;          // the matched characters
  friend bool operator==(const IndicatorHit&, const IndicatorHit&) = default;
};

struct IndicatorReport {
  // One list per category, in table order; each list in the order of the
  // strings, and within a string in the order of the matches.
  std::array<std::vector<IndicatorHit>, kIndicatorCategories> ByCategory;
  int64_t TotalStrings = 0;  // strings the extraction returned
};

inline constexpr int64_t kDefaultIndicatorMin = 5;
inline constexpr int64_t kIndicatorStringCap = 200000;

// A negative length reaches to the end of the document; min 0 or less means
// 5 characters. At most 200,000 strings are examined (the extraction's cap).
// Errors of the extraction, a cancelled context, and kit::TooManyItems()
// once the hits of all categories together would pass the ceiling on one
// list's items, are returned with no report.
kit::Result<IndicatorReport> ExtractIOCsContext(const Context& ctx, const document::Document& doc,
                                                int64_t start, int64_t length, int64_t min);
kit::Result<IndicatorReport> ExtractIOCs(const document::Document& doc, int64_t start,
                                         int64_t length, int64_t min);

namespace detail {
// The matching step alone, string by string, as a plain loop: the oracle
// the batched matcher is checked against.
IndicatorReport MatchIndicatorsPerString(const std::vector<StringItem>& strings);
// The batched matcher over already extracted strings.
kit::Result<IndicatorReport> MatchIndicators(const Context& ctx,
                                             const std::vector<StringItem>& strings);
}  // namespace detail

}  // namespace quillmora::analysis
