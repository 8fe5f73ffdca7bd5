// The rules family: "rules" parses the pattern-rule source and runs every
// rule over the tool range, one result per rule, matched or not. The
// results, with their hit lists, are written straight into the reply.
#include <string>

#include "api/tools.h"
#include "api/wire/rules.h"
#include "quillmora/analysis/rules.h"

namespace quillmora::api {

namespace {

ToolResult runRules(const ToolCall& c) {
  const std::string source = stringParam(c.params, "source", "");
  const int64_t max = intParam(c.params, "max", 1000);
  // A parse error is the whole answer: nothing is searched.
  auto rules = analysis::ParseRules(source);
  if (!rules) return kit::Fail(rules.error());
  auto results = analysis::RunRules(*c.doc, c.start, c.length, *rules, max);
  if (!results) return kit::Fail(results.error());
  return ListReply("items", std::move(*results), wire::WriteRuleResult);
}

constexpr ToolRow kRulesRows[] = {
    {"rules", runRules},
};

}  // namespace

std::span<const ToolRow> rulesToolRows() { return kRulesRows; }

}  // namespace quillmora::api
