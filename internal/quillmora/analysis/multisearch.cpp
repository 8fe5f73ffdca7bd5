/*
 * Runs a written list of queries over one byte range of a document and keeps the hits grouped by
 * query. MultiSearch parses the whole list first, so a malformed line fails the call before a
 * search starts. It then picks a search by mode, sending hex queries through parseMultiSearchHex,
 * and carries a running total that limits what later queries may return. The first failure ends
 * the call and drops the hits gathered so far.
 */
#include "quillmora/analysis/multisearch.h"

#include <string>

#include "quillmora/analysis/search.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {


kit::Result<std::vector<MultiSearchQuery>> ParseMultiSearchSpec(std::string_view spec) {
  // The views taken below point into this copy, so it has to outlive the loop.
  std::string text(spec);
  for (char& c : text) {
    // This happens before any line is read, so a query cannot hold a semicolon: "regex a;b"
    // becomes "regex a" and a one-word line "b", which fails.
    if (c == ';') c = '\n';
  }
  std::vector<MultiSearchQuery> out;
  std::string_view rest(text);
  while (true) {
    const size_t nl = rest.find('\n');
    std::string_view line = kit::TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line[0] != '#') {
      const auto words = kit::Fields(line);
      if (words.size() < 2) return kit::Fail("multi-search lines require: text|hex|regex <query>");
      std::string mode = kit::ToLower(words[0]);
      // The query is cut from the line, not rebuilt from the words, which keeps its inner spacing.
      // For "text  a  b" this is 4, and trimming the remainder gives "a  b".
      const size_t after = static_cast<size_t>(words[0].data() - line.data()) + words[0].size();
      std::string_view query = kit::TrimSpace(line.substr(after));
      if (mode != "hex" && mode != "text" && mode != "regex") {
        return kit::Fail("unknown multi-search mode " + kit::Quote(mode));
      }
      out.push_back(MultiSearchQuery{std::move(mode), std::string(query)});
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (out.empty()) return kit::Fail("no multi-search queries");
  return out;
}

kit::Result<kit::Bytes> parseMultiSearchHex(std::string_view query) {
  std::string digits;
  for (char c : kit::TrimSpace(query)) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == ':') continue;
    digits.push_back(c);
  }
  // Lower case comes first so that "0X" is dropped too, and the prefix goes before the padding:
  // "0xABC" becomes "abc", then "0abc".
  digits = kit::ToLower(digits);
  if (digits.starts_with("0x")) digits.erase(0, 2);
  if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
  return kit::HexDecode(digits);
}

kit::Result<MultiSearchResult> MultiSearch(const document::Document& doc, int64_t start, int64_t length,
                                           std::string_view spec, int64_t max) {
  auto queries = ParseMultiSearchSpec(spec);
  if (!queries) return kit::Fail(queries.error());
  if (max <= 0) max = kDefaultMultiSearchMax;

  MultiSearchResult out;
  int n = 0;
  for (const auto& q : *queries) {
    ++n;
    // The hits of every query land in one list of the reply, so a query
    // may take only what room the others left (one more shows the excess).
    const uint64_t room = kit::MaxListItems() - static_cast<uint64_t>(out.Total);
    // The check on the total below keeps it within the limit, so the room cannot wrap. With a
    // limit of 10 and 7 hits so far, a max of 1000 gives a cap of 4, enough to reach 11 and fail.
    const int64_t cap = static_cast<uint64_t>(max) > room ? static_cast<int64_t>(room) + 1 : max;
    kit::Result<std::vector<SearchHit>> hits;
    if (q.Mode == "hex") {
      auto needle = parseMultiSearchHex(q.Query);
      hits = needle ? SearchBytes(doc, start, length, *needle, cap)
                    : kit::Result<std::vector<SearchHit>>(kit::Fail(needle.error()));
    } else if (q.Mode == "text") {
      hits = SearchBytes(doc, start, length, kit::AsBytes(q.Query), cap);
    } else {
      // The pattern compiles before anything is read.
      hits = SearchRegex(doc, start, length, q.Query, cap);
    }
    // The number counts parsed queries from 1, not lines of the list.
    if (!hits) return kit::Fail(hits.error().Wrap("query " + std::to_string(n)));
    out.Total += static_cast<int64_t>(hits->size());
    if (static_cast<uint64_t>(out.Total) > kit::MaxListItems()) return kit::Fail(kit::TooManyItems());
    out.Queries.push_back(MultiSearchQueryHits{q, std::move(*hits)});
  }
  return out;
}

}  // namespace quillmora::analysis
