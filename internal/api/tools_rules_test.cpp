// The rules answer written through the JSON writer is byte for byte the
// encoding of the value tree the answer used to be built as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/reply.h"
#include "api/wire/rules.h"
#include "quillmora/kit/json.h"

namespace quillmora::api {
namespace {

// The answer as a value tree: the oracle.
json::Value Tree(const std::vector<analysis::RuleResult>& results) {
  json::Array items;
  for (const auto& r : results) {
    json::Array tags;
    for (const auto& t : r.Tags) tags.emplace_back(t);
    json::Map m;
    m.emplace("name", r.Name);
    m.emplace("tags", std::move(tags));
    m.emplace("matched", r.Matched);
    if (r.Hits.empty()) {
      m.emplace("hits", nullptr);
    } else {
      json::Array hits;
      for (const auto& h : r.Hits) {
        json::Map hm;
        hm.emplace("id", h.ID);
        hm.emplace("offset", h.Hit.Offset);
        hm.emplace("length", h.Hit.Length);
        hm.emplace("sample", h.Hit.Sample.str());
        hits.emplace_back(std::move(hm));
      }
      m.emplace("hits", std::move(hits));
    }
    items.emplace_back(std::move(m));
  }
  json::Map out;
  out.emplace("items", std::move(items));
  return json::Value(std::move(out));
}

TEST(RulesReply, WriterMatchesTheValueTree) {
  const std::vector<std::vector<analysis::RuleResult>> cases = {
      {},
      {{"empty", {}, true, {}}},
      {{"r", {"t1", "t\"2\\", "\xff\xfe", ""}, false,
        {{"$a", {0, 3, "616263"}},
         {"$a", {INT64_MAX, 0, ""}},
         {"$b\x01", {-1, INT64_MIN, std::string(64, 'f')}}}},
       {"second", {"x"}, true, {{"$z", {42, 1, "00"}}}}},
  };
  for (const auto& results : cases) {
    auto want = json::Encode(Tree(results));
    ASSERT_TRUE(want);
    std::string got;
    json::Writer w(got);
    ListReply("items", results, wire::WriteRuleResult).Write(w);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(got, *want);
  }
}

}  // namespace
}  // namespace quillmora::api
