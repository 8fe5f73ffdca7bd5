/*
 * Checks the query list parser and the hex reading on their own, then whole searches over small
 * temporary documents. The parser and hex tables compare one string per case, with failures
 * written as "error: " and the message. The search tests pin offsets, totals and the point at
 * which a failure gains its query number.
 */
#include "quillmora/analysis/multisearch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {
namespace {

using testing::TempFiles;

// Writes each query as mode<query>, so stray blanks at either end of a query would show in the
// comparison.
std::string ShowSpec(std::string_view spec) {
  auto r = ParseMultiSearchSpec(spec);
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& q : *r) out += q.Mode + "<" + q.Query + ">";
  return out;
}

TEST(MultiSearchTest, ParseSpec) {
  // A "#" starts a comment only as the first character of a line, and a semicolon ends that
  // comment. The word count is checked before the mode, and the mode is reported in lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text foo bar; hex DE:AD:BE:EF\n# comment\n", "text<foo bar>hex<DE:AD:BE:EF>"},
      {"HEX 4d 5a", "hex<4d 5a>"},
      {"  Regex   a  b  \n\n", "regex<a  b>"},
      {"text a;#skipped;text b", "text<a>text<b>"},
      {"text  x # not a comment", "text<x # not a comment>"},
      {"text", "error: multi-search lines require: text|hex|regex <query>"},
      {"text a\nfind x", "error: unknown multi-search mode \"find\""},
      {"FIND x", "error: unknown multi-search mode \"find\""},
      {"", "error: no multi-search queries"},
      {"# only\n  \n;;", "error: no multi-search queries"},
  };
  for (const auto& [spec, want] : cases) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(ShowSpec(spec), want);
  }
}

TEST(MultiSearchTest, LenientHex) {
  // Only the first "0x" goes: "0x41 0x42" is joined to "0x410x42", and the "x" left in "410x42"
  // fails. Separators alone decode to no bytes without an error here; the search is what refuses
  // them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0xABC", "0abc"},
      {"4d 5a 90", "4d5a90"},
      {"4d-5a-90", "4d5a90"},
      {" de:ad\tbe\r\nef ", "deadbeef"},
      {"--", ""},
      {"0x41 0x42", "error: encoding/hex: invalid byte: U+0078 'x'"},
      {"zz", "error: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& [q, want] : cases) {
    SCOPED_TRACE(q);
    auto r = parseMultiSearchHex(q);
    EXPECT_EQ(r ? kit::HexEncode(*r) : "error: " + r.error().message(), want);
  }
}

TEST(MultiSearchTest, Search) {
  TempFiles tmp;
  // The explicit length is 26 bytes: "foo bar" starts at 4 and 19, and the four hex bytes at 13.
  auto doc = tmp.Doc(std::string("MZ\x90.foo bar..\xde\xad\xbe\xef..foo bar", 26));
  ASSERT_TRUE(doc);
  auto r = MultiSearch(*doc, 0, -1, "text foo bar; hex DE:AD:BE:EF\n# c\nregex f.o\ntext none", 0);
  ASSERT_TRUE(r) << r.error().message();
  // (The reply's form of this result is checked with its writer.)
  ASSERT_EQ(r->Queries.size(), 4u);
  // Two text hits, one hex hit, two regex hits and none for the last query, which still keeps its
  // entry.
  EXPECT_EQ(r->Total, 5);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"text", "foo bar"}, {"hex", "DE:AD:BE:EF"}, {"regex", "f.o"}, {"text", "none"}};
  // Each string lists one query's hit offsets, every offset followed by a blank; an empty string
  // means no hits.
  const std::vector<std::string> offsets = {"4 19 ", "13 ", "4 19 ", ""};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(r->Queries[i].Query.Mode, names[i].first);
    EXPECT_EQ(r->Queries[i].Query.Query, names[i].second);
    std::string got;
    for (const auto& h : r->Queries[i].Hits) got += std::to_string(h.Offset) + " ";
    EXPECT_EQ(got, offsets[i]) << i;
  }

  // The cap is per query; the total can exceed it.
  r = MultiSearch(*doc, 0, -1, "text o; text o", 1);
  // The same query given twice is run twice, and each run stops at its first "o".
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Total, 2);
  EXPECT_EQ(r->Queries[0].Hits.size(), 1u);
}

TEST(MultiSearchTest, Errors) {
  TempFiles tmp;
  auto doc = tmp.Doc(std::string(100, 'a'));
  ASSERT_TRUE(doc);
  // Errors from the parser carry no query number, while those from decoding or searching do. The
  // comment and blank line before "hex --" are not counted, so it is query 1. In the second case
  // the hits of "text a" are lost with the failure of query 2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# c\n\nhex --", "query 1: empty needle"},
      {"text a; regex [", "query 2: missing ]: ["},
      {"hex 0x41 0x42", "query 1: encoding/hex: invalid byte: U+0078 'x'"},
      {"text", "multi-search lines require: text|hex|regex <query>"},
      {"# only", "no multi-search queries"},
  };
  for (const auto& [spec, want] : cases) {
    SCOPED_TRACE(spec);
    auto r = MultiSearch(*doc, 0, -1, spec, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  // The list parses, and a length beyond the 100 bytes is refused only when the first search runs,
  // hence the prefix.
  auto r = MultiSearch(*doc, 0, 3000000, "text a", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query 1: range start out of bounds");
}

}  // namespace
}  // namespace quillmora::analysis
