// The search family's tool rows inside the service: parameter reading,
// the three search modes and the result shapes of "strings" and
// "multi-search".

#include <string>

#include <gtest/gtest.h>

#include "api/quillmora.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/limits.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

using testkit::Enc;
using testkit::Params;

class SearchToolsTest : public testkit::TempDirTest {
 protected:
  SearchToolsTest() : TempDirTest("searchtools") {}
  void Load(std::string_view data) {
    auto r = svc_->QuillmoraLoadFile(tmp_.Write("doc.bin", data), false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The encoded result, or "error: <text>".
  std::string Run(const std::string& tool, std::string_view params) {
    auto r = svc_->QuillmoraRunTool(tool, Params(params));
    if (!r) return "error: " + r.error().message();
    return Enc(*r);
  }
  std::shared_ptr<Service> svc_ = NewQuillmoraService();
};

TEST_F(SearchToolsTest, SearchModesAndParameterReading) {
  // 0: de ad be ef, 4: "de-ad", 9: "1e+06", 14: "true", 18: "de ad"
  Load(std::string("\xde\xad\xbe\xef" "de-ad" "1e+06" "true" "de ad", 23));
  struct Case {
    const char* params;
    const char* want;
  } cases[] = {
      // hex: spaces dropped, four bytes searched
      {R"({"mode":"hex","query":"de ad be ef"})",
       R"({"hits":[{"length":4,"offset":0,"sample":"deadbeef"}]})"},
      {R"({"mode":"hex","query":"DEAD"})", R"({"hits":[{"length":2,"offset":0,"sample":"dead"}]})"},
      // only U+0020 is dropped; the decoder's error comes back unchanged
      {R"({"mode":"hex","query":"de-ad"})", "error: encoding/hex: invalid byte: U+002D '-'"},
      {R"({"mode":"hex","query":"de\tad"})", "error: encoding/hex: invalid byte: U+0009"},
      {R"({"mode":"hex","query":"dea"})", "error: encoding/hex: odd length hex string"},
      // a mode that is not exactly "hex" or "regex" searches the text
      {R"({"mode":"HEX","query":"de-ad"})", R"({"hits":[{"length":5,"offset":4,"sample":"64652d6164"}]})"},
      {R"({"query":"de ad"})", R"({"hits":[{"length":5,"offset":18,"sample":"6465206164"}]})"},
      // a number is searched in its %v form, a boolean as its word
      {R"({"query":1000000})", R"({"hits":[{"length":5,"offset":9,"sample":"31652b3036"}]})"},
      {R"({"query":true})", R"({"hits":[{"length":4,"offset":14,"sample":"74727565"}]})"},
      // regex: DE AD is the character U+07AD, BE and EF are stray bytes
      {R"({"mode":"regex","query":"\\x{FFFD}+"})", R"({"hits":[{"length":2,"offset":2,"sample":"beef"}]})"},
      {R"({"mode":"regex","query":"^\\x{7AD}."})", R"({"hits":[{"length":3,"offset":0,"sample":"deadbe"}]})"},
      {R"({"mode":"regex","query":"d.-"})", R"({"hits":[{"length":3,"offset":4,"sample":"64652d"}]})"},
      {R"({"mode":"regex","query":"["})", "error: missing ]: ["},
      // the range and the cap; texts with base prefixes are read as numbers
      {R"({"mode":"hex","query":"64","start":"0x5"})",
       R"({"hits":[{"length":1,"offset":8,"sample":"64"},{"length":1,"offset":18,"sample":"64"},)"
       R"({"length":1,"offset":22,"sample":"64"}]})"},
      {R"({"query":"e","max":"2"})",
       R"({"hits":[{"length":1,"offset":5,"sample":"65"},{"length":1,"offset":10,"sample":"65"}]})"},
      {R"({"query":"e","start":19,"length":2.9})", R"({"hits":[{"length":1,"offset":19,"sample":"65"}]})"},
      {R"({"query":"zz"})", R"({"hits":[]})"},
      // an empty query (also a null one) is an empty needle
      {R"({})", "error: empty needle"},
      {R"({"query":null,"mode":"hex"})", "error: empty needle"},
      {R"({"mode":"regex","query":"e","start":-1})", "error: range start out of bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run("search", c.params), c.want) << c.params;
  // A null parameter map reads like an empty one.
  auto r = svc_->QuillmoraRunTool("search", json::Value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "empty needle");
}

TEST_F(SearchToolsTest, SearchCapDefaultsToAThousand) {
  Load(std::string(3000, 'a'));
  auto r = svc_->QuillmoraRunTool("search", Params(R"({"query":"a"})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->as_map().at("hits").as_array().size(), 1000u);
  // A cap of 0 or less is the engine's own default of 10000.
  r = svc_->QuillmoraRunTool("search", Params(R"({"query":"a","max":0})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->as_map().at("hits").as_array().size(), 3000u);
}

TEST_F(SearchToolsTest, StringsReadsAllThreeEncodings) {
  // ascii at 0 and 8 (too short); UTF-16LE from 10 (the pair "z" 00 starts
  // it); UTF-16BE at 22.
  Load(std::string("abc\tdef\0xyz\0T\0E\0S\0T\0\0\0\0W\0X\0Y\0Z\0\0", 32));
  EXPECT_EQ(Run("strings", "{}"),
            R"({"items":[{"encoding":"ascii","length":7,"offset":0,"value":"abc\tdef"},)"
            R"({"encoding":"utf16le","length":10,"offset":10,"value":"zTEST"},)"
            R"({"encoding":"utf16be","length":8,"offset":22,"value":"WXYZ"}]})");
  EXPECT_EQ(Run("strings", R"({"min":3,"max":1})"),
            R"({"items":[{"encoding":"ascii","length":7,"offset":0,"value":"abc\tdef"},)"
            R"({"encoding":"ascii","length":3,"offset":8,"value":"xyz"}]})");
  EXPECT_EQ(Run("strings", R"({"start":1,"length":6,"min":"0x6"})"),
            R"({"items":[{"encoding":"ascii","length":6,"offset":1,"value":"bc\tdef"}]})");
  EXPECT_EQ(Run("strings", R"({"start":-1})"), "error: range start out of bounds");
}

TEST_F(SearchToolsTest, StringsDefaultCapIsFiveThousand) {
  std::string data;
  for (int i = 0; i < 6000; ++i) data += "abcd\n";
  Load(data);
  auto r = svc_->QuillmoraRunTool("strings", Params("{}"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The cap is tested where a run ends, so one run more is listed.
  EXPECT_EQ(r->as_map().at("items").as_array().size(), 5001u);
}

TEST_F(SearchToolsTest, MultiSearchReturnsTheEngineMap) {
  Load("MZ\x90 foo bar MZ\x90");
  EXPECT_EQ(Run("multi-search", R"({"spec":"text foo bar; hex 4d-5a-90\n# a comment"})"),
            R"({"all":[)"
            R"({"length":7,"mode":"text","name":"text:foo bar","offset":4,"query":"foo bar","sample":"666f6f20626172"},)"
            R"({"length":3,"mode":"hex","name":"hex:4d-5a-90","offset":0,"query":"4d-5a-90","sample":"4d5a90"},)"
            R"({"length":3,"mode":"hex","name":"hex:4d-5a-90","offset":12,"query":"4d-5a-90","sample":"4d5a90"}],)"
            R"("queries":[)"
            R"({"count":1,"hits":[{"length":7,"mode":"text","name":"text:foo bar","offset":4,"query":"foo bar","sample":"666f6f20626172"}],"mode":"text","query":"foo bar"},)"
            R"({"count":2,"hits":[)"
            R"({"length":3,"mode":"hex","name":"hex:4d-5a-90","offset":0,"query":"4d-5a-90","sample":"4d5a90"},)"
            R"({"length":3,"mode":"hex","name":"hex:4d-5a-90","offset":12,"query":"4d-5a-90","sample":"4d5a90"}],)"
            R"("mode":"hex","query":"4d-5a-90"}],)"
            R"("total":3})");
  EXPECT_EQ(Run("multi-search", R"({"spec":"hex 4d5a","max":1,"start":1})"),
            R"({"all":[{"length":2,"mode":"hex","name":"hex:4d5a","offset":12,"query":"4d5a","sample":"4d5a"}],)"
            R"("queries":[{"count":1,"hits":[{"length":2,"mode":"hex","name":"hex:4d5a","offset":12,"query":"4d5a","sample":"4d5a"}],"mode":"hex","query":"4d5a"}],)"
            R"("total":1})");
  EXPECT_EQ(Run("multi-search", "{}"), "error: no multi-search queries");
  EXPECT_EQ(Run("multi-search", R"({"spec":"# only\nregex ["})"), "error: query 1: missing ]: [");
  EXPECT_EQ(Run("multi-search", R"({"spec":"hex --"})"), "error: query 1: empty needle");
}

// The ceiling on one list, lowered: past it every list-building tool fails
// with the limit named, whatever "max" asks for; at it, the call succeeds.
TEST_F(SearchToolsTest, ListCeilingFailsTheCallWithItsLimit) {
  Load("aaaa\nbbbb\ncccc\ndddd\n");
  kit::SetMaxListItemsForTest(3);
  const std::string err =
      "error: too many items: a list may hold at most 3; lower max or narrow the range";
  EXPECT_EQ(Run("search", R"({"query":"a","max":100})"), err);
  EXPECT_EQ(Run("search", R"({"mode":"regex","query":"[a-d]","max":0})"), err);
  EXPECT_EQ(Run("strings", R"({"max":100})"), err);
  // One query past it fails in that query; two that pass it together fail
  // the whole list.
  EXPECT_EQ(Run("multi-search", R"({"spec":"text a; text b"})"), "error: query 1: " + err.substr(7));
  EXPECT_EQ(Run("multi-search", R"({"spec":"text ab; text cc; text dd"})"), err);
  const std::string at_limit = Run("search", R"({"query":"b","max":3})");
  const std::string multi_at_limit = Run("multi-search", R"({"spec":"text aaaa; text bbbb; text cccc"})");
  kit::SetMaxListItemsForTest(0);
  EXPECT_EQ(at_limit, R"({"hits":[{"length":1,"offset":5,"sample":"62"},{"length":1,"offset":6,"sample":"62"},)"
                      R"({"length":1,"offset":7,"sample":"62"}]})");
  EXPECT_NE(multi_at_limit.find(R"("total":3)"), std::string::npos) << multi_at_limit;
  EXPECT_EQ(kit::MaxListItems(), kit::kMaxListItems);
}

}  // namespace
}  // namespace quillmora::api
