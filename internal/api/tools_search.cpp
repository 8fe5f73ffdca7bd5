// The search family: "search" (bytes, text or a regular expression),
// "strings" (printable runs in three encodings) and "multi-search" (several
// searches written as one query list).
#include <string>

#include "api/tools.h"
#include "api/wire/search.h"
#include "quillmora/analysis/multisearch.h"
#include "quillmora/analysis/search.h"
#include "quillmora/analysis/strings.h"
#include "quillmora/kit/text.h"

namespace quillmora::api {

namespace {

class MultiSearchBody final : public ReplyBody {
 public:
  explicit MultiSearchBody(analysis::MultiSearchResult r) : r_(std::move(r)) {}
  void Write(json::Writer& w) const override { wire::WriteMultiSearch(w, r_); }

 private:
  analysis::MultiSearchResult r_;
};

// The needle of a "hex" query: blanks (U+0020 only) are dropped, everything
// else must be pairs of hex digits. The decoder's error is passed on as is.
Result<kit::Bytes> searchHexNeedle(std::string_view query) {
  std::string digits;
  digits.reserve(query.size());
  for (char ch : query) {
    if (ch != ' ') digits.push_back(ch);
  }
  return kit::HexDecode(digits);
}

ToolResult runSearch(const ToolCall& c) {
  const std::string mode = stringParam(c.params, "mode", "text");
  const std::string query = stringParam(c.params, "query", "");
  const int64_t max = intParam(c.params, "max", 1000);

  Result<std::vector<analysis::SearchHit>> hits;
  if (mode == "hex") {
    auto needle = searchHexNeedle(query);
    if (!needle) return kit::Fail(needle.error());
    hits = analysis::SearchBytes(*c.doc, c.start, c.length, *needle, max);
  } else if (mode == "regex") {
    hits = analysis::SearchRegex(*c.doc, c.start, c.length, query, max);
  } else {
    // Every other mode, a mis-spelled or differently cased "hex" included,
    // searches for the query's own bytes.
    hits = analysis::SearchBytes(*c.doc, c.start, c.length, kit::AsBytes(query), max);
  }
  if (!hits) return kit::Fail(hits.error());
  return ListReply("hits", std::move(*hits), wire::WriteSearchHit);
}

ToolResult runStrings(const ToolCall& c) {
  const int64_t min = intParam(c.params, "min", 4);
  const int64_t max = intParam(c.params, "max", 5000);
  auto items = analysis::ExtractStrings(*c.doc, c.start, c.length, min,
                                        {"ascii", "utf16le", "utf16be"}, max);
  if (!items) return kit::Fail(items.error());
  return ListReply("items", std::move(*items), wire::WriteStringItem);
}

ToolResult runMultiSearch(const ToolCall& c) {
  const std::string spec = stringParam(c.params, "spec", "");
  const int64_t max = intParam(c.params, "max", 1000);
  auto m = analysis::MultiSearch(*c.doc, c.start, c.length, spec, max);
  if (!m) return kit::Fail(m.error());
  return Reply(std::make_shared<const MultiSearchBody>(std::move(*m)));
}

constexpr ToolRow kSearchRows[] = {
    {"search", runSearch},
    {"strings", runStrings},
    {"multi-search", runMultiSearch},
};

}  // namespace

std::span<const ToolRow> searchToolRows() { return kSearchRows; }

}  // namespace quillmora::api
