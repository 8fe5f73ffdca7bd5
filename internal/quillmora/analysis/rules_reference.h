// For tests and fuzzing only: the plain recursive-descent reading of the
// rule condition grammar, one call per nesting level. The evaluator keeps
// its pending steps on an explicit stack instead; on inputs shallow enough
// for this reader both must agree.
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

}  // namespace quillmora::analysis::testing
