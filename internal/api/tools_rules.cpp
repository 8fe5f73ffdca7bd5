// The rules family: "rules" parses the pattern-rule source and runs every
// rule over the tool range, one result per rule, matched or not.
#include <string>

#include "api/tools.h"
#include "quillmora/analysis/rules.h"

namespace quillmora::api {

namespace {

json::Value RuleResultToJSON(const analysis::RuleResult& r) {
  json::Array tags;
  tags.reserve(r.Tags.size());
  for (const auto& t : r.Tags) tags.emplace_back(t);
  json::Map m;
  m.emplace("name", r.Name);
  m.emplace("tags", std::move(tags));
  m.emplace("matched", r.Matched);
  if (r.Hits.empty()) {
    m.emplace("hits", nullptr);
  } else {
    json::Array hits;
    hits.reserve(r.Hits.size());
    for (const auto& h : r.Hits) {
      json::Map hm;
      hm.emplace("id", h.ID);
      hm.emplace("offset", h.Hit.Offset);
      hm.emplace("length", h.Hit.Length);
      hm.emplace("sample", h.Hit.Sample);
      hits.emplace_back(std::move(hm));
    }
    m.emplace("hits", std::move(hits));
  }
  return json::Value(std::move(m));
}

ToolResult runRules(const ToolCall& c) {
  const std::string source = stringParam(c.params, "source", "");
  const int64_t max = intParam(c.params, "max", 1000);
  // A parse error is the whole answer: nothing is searched.
  auto rules = analysis::ParseRules(source);
  if (!rules) return kit::Fail(rules.error());
  auto results = analysis::RunRules(*c.doc, c.start, c.length, *rules, max);
  if (!results) return kit::Fail(results.error());
  json::Array items;
  items.reserve(results->size());
  for (const auto& r : *results) items.push_back(RuleResultToJSON(r));
  json::Map out;
  out.emplace("items", std::move(items));
  return json::Value(std::move(out));
}

constexpr ToolRow kRulesRows[] = {
    {"rules", runRules},
};

}  // namespace

std::span<const ToolRow> rulesToolRows() { return kRulesRows; }

}  // namespace quillmora::api
