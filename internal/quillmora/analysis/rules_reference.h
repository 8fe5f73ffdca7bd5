// For tests and fuzzing only: plain readings that the engines must agree
// with.
//
// The recursive-descent reading of the rule condition grammar, one call per
// nesting level. The evaluator keeps its pending steps on an explicit stack
// instead; on inputs shallow enough for this reader both must agree.
//
// The evaluation of a rule set with every string a search of its own over
// the range (two for a text string with ascii and wide): the one-pass
// evaluation must find the same hits and fail with the same errors.
#pragma once

#include <string_view>
#include <vector>

#include "quillmora/analysis/rules.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis::testing {

class RecursiveCondition {
 public:
  RecursiveCondition(std::span<const std::string_view> t, const RuleHitLists& h) : t_(t), h_(h) {}
  bool parse() { return parseOr(); }

 private:
  std::string_view peek() const { return i_ < t_.size() ? t_[i_] : std::string_view(); }
  std::string_view next() {
    auto t = peek();
    if (i_ < t_.size()) ++i_;
    return t;
  }
  bool parseOr() {
    bool v = parseAnd();
    while (kit::EqualFold(peek(), "or")) {
      next();
      bool r = parseAnd();
      v = v || r;
    }
    return v;
  }
  bool parseAnd() {
    bool v = parseNot();
    while (kit::EqualFold(peek(), "and")) {
      next();
      bool r = parseNot();
      v = v && r;
    }
    return v;
  }
  bool parseNot() {
    if (kit::EqualFold(peek(), "not") || peek() == "!") {
      next();
      return !parseNot();
    }
    return parsePrimary();
  }
  bool parsePrimary() {
    auto t = next();
    if (t == "(") {
      bool v = parseOr();
      if (peek() == ")") next();
      return v;
    }
    if (kit::EqualFold(t, "true")) return true;
    if (kit::EqualFold(t, "false")) return false;
    if (t.starts_with("$")) {
      auto it = h_.find(t);
      return it != h_.end() && !it->second.empty();
    }
    return false;
  }

  std::span<const std::string_view> t_;
  const RuleHitLists& h_;
  size_t i_ = 0;
};

inline kit::Result<std::vector<RuleResult>> RunRulesPerString(const Context& ctx,
                                                              const document::Document& doc,
                                                              int64_t start, int64_t length,
                                                              const std::vector<Rule>& rules,
                                                              int64_t max) {
  const int64_t cap = max <= 0 ? kDefaultRuleMax : max;
  std::vector<RuleResult> results;
  for (const Rule& rule : rules) {
    if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
    RuleHitLists lists;
    for (const RuleString& s : rule.Strings) {
      if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
      kit::Result<std::vector<SearchHit>> hits;
      if (s.Kind == "ascii") {
        hits = searchRuleTextContext(ctx, doc, start, length, cap, s);
      } else if (!s.regex) {
        return kit::Fail("rule string " + s.ID + " has no pattern");
      } else {
        hits = searchCompiledContext(ctx, doc, start, length, *s.regex, cap);
        if (hits && s.fullword) hits = filterFullWordHits(doc, std::move(*hits), false);
      }
      if (!hits) return kit::Fail(hits.error());
      lists.insert_or_assign(s.ID, std::move(*hits));
    }
    auto r = ruleResultOf(rule, lists);
    if (!r) return kit::Fail(r.error());
    results.push_back(std::move(*r));
  }
  return results;
}

}  // namespace quillmora::analysis::testing
