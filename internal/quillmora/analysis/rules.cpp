// The pieces of rule evaluation that do not depend on how the strings are
// searched: text forms, whole-word tests, one text string's own search, and
// a rule's result from its hit lists. The one-pass search of a rule set is
// in rules_scan.cpp.
#include "quillmora/analysis/rules.h"

#include <set>
#include <string>

#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

bool isWordByte(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

kit::Bytes utf16LEBytes(kit::ByteView raw) {
  kit::Bytes out;
  out.reserve(raw.size() * 2);
  for (uint8_t b : raw) {
    out.push_back(b);
    out.push_back(0);
  }
  return out;
}

std::string wideNoCasePattern(kit::ByteView raw) {
  std::string out = "(?i)";
  for (uint8_t b : raw) {
    const char unit[2] = {static_cast<char>(b), '\0'};
    out += regex::QuoteMeta(std::string_view(unit, 2));
  }
  return out;
}

bool isFullWordHit(const document::Document& doc, int64_t offset, int64_t length, bool wide) {
  const int64_t end = kit::SatAdd(offset, length);
  if (!wide) {
    bool before = false;
    if (offset > 0) {
      auto b = doc.At(offset - 1);
      before = b && isWordByte(*b);
    }
    if (end >= doc.Size()) return !before;
    auto after = doc.At(end);
    if (!after) return !before;
    return !before && !isWordByte(*after);
  }
  // Neighbours as UTF-16LE code units: a word character with a zero high
  // byte.
  bool before = false;
  if (offset - 2 >= 0) {
    auto b = doc.Range(offset - 2, 2);
    before = b && b->size() == 2 && isWordByte((*b)[0]) && (*b)[1] == 0;
  }
  if (kit::SatAdd(end, 1) >= doc.Size()) return !before;
  auto after = doc.Range(end, 2);
  if (!after || after->size() != 2 || (*after)[1] != 0) return !before;
  return !before && !isWordByte((*after)[0]);
}

std::vector<SearchHit> filterFullWordHits(const document::Document& doc,
                                          std::vector<SearchHit> hits, bool wide) {
  std::erase_if(hits, [&](const SearchHit& h) { return !isFullWordHit(doc, h.Offset, h.Length, wide); });
  return hits;
}

kit::Result<std::vector<SearchHit>> searchRuleTextContext(const Context& ctx,
                                                          const document::Document& doc,
                                                          int64_t start, int64_t length,
                                                          int64_t cap, const RuleString& s) {
  std::vector<SearchHit> out;
  // Each form is capped on its own before the whole-word filter, so the
  // filter looks only at the first cap occurrences of each form.
  if (s.ascii) {
    auto hits = s.nocase ? SearchRegexContext(ctx, doc, start, length,
                                              "(?i)" + regex::QuoteMeta(kit::AsText(s.raw)), cap)
                         : SearchBytesContext(ctx, doc, start, length, s.raw, cap);
    if (!hits) return kit::Fail(hits.error());
    out = s.fullword ? filterFullWordHits(doc, std::move(*hits), false) : std::move(*hits);
  }
  if (s.wide) {
    auto hits = s.nocase ? SearchRegexContext(ctx, doc, start, length, wideNoCasePattern(s.raw), cap)
                         : SearchBytesContext(ctx, doc, start, length, utf16LEBytes(s.raw), cap);
    if (!hits) return kit::Fail(hits.error());
    if (s.fullword) *hits = filterFullWordHits(doc, std::move(*hits), true);
    // Narrow hits first, then wide ones: not merged by offset.
    out.insert(out.end(), std::make_move_iterator(hits->begin()), std::make_move_iterator(hits->end()));
  }
  if (static_cast<int64_t>(out.size()) > cap) out.resize(static_cast<size_t>(cap));
  return out;
}

kit::Result<RuleResult> ruleResultOf(const Rule& rule, const RuleHitLists& lists) {
  RuleResult r{rule.Name, rule.Tags, evalCondition(lists, rule), {}};
  // Listed ID by ID in the order each first appears among the
  // definitions, so the output never depends on the map's order.
  std::set<std::string_view> listed;
  for (const RuleString& s : rule.Strings) {
    if (!listed.insert(s.ID).second) continue;
    auto it = lists.find(s.ID);
    if (it == lists.end()) continue;
    for (const SearchHit& h : it->second) {
      if (!kit::ListHasRoom(r.Hits.size())) return kit::Fail(kit::TooManyItems());
      r.Hits.push_back(RuleHit{s.ID, h});
    }
  }
  return r;
}

kit::Result<std::vector<RuleResult>> RunRules(const document::Document& doc, int64_t start,
                                              int64_t length, const std::vector<Rule>& rules,
                                              int64_t max) {
  return RunRulesContext(Context::Background(), doc, start, length, rules, max);
}

}  // namespace quillmora::analysis
