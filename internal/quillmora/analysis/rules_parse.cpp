// The pattern-rule language: cutting a source into rules, the rule header,
// the strings and condition sections, string definitions and their
// modifiers, hex strings, and the condition language with its meaning.
#include <span>
#include <string>

#include "quillmora/analysis/rules.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

namespace {

constexpr std::string_view kStringsMark = "strings:";
constexpr std::string_view kConditionMark = "condition:";

// The header and definition expressions are fixed: compiled once, shared by
// every call (compiled expressions are immutable).
const regex::Regex& HeaderExpr() {
  static const regex::Regex re = *regex::Regex::Compile(
      R"((?s)^\s*rule\s+([A-Za-z_][A-Za-z0-9_]*)(?:\s*:\s*([^{]*))?\s*\{(.*)\}\s*$)");
  return re;
}

const regex::Regex& DefinitionExpr() {
  static const regex::Regex re =
      *regex::Regex::Compile(R"(^\s*(\$[A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.+?)\s*$)");
  return re;
}

std::string_view Group(std::string_view text, const std::vector<regex::Span>& groups, size_t i) {
  if (i >= groups.size() || !groups[i].matched()) return {};
  return text.substr(static_cast<size_t>(groups[i].begin), static_cast<size_t>(groups[i].size()));
}

// The index just past the delimited value that opens v (v[0] is the opening
// delimiter), or npos. A backslash passes over the character after it.
size_t EndOfEscaped(std::string_view v, char close) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '\\') {
      ++i;
    } else if (v[i] == close) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void AppendByteEscape(std::string& out, unsigned char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0xF]);
}

bool HasHits(const RuleHitLists& hits, std::string_view id) {
  auto it = hits.find(id);
  return it != hits.end() && !it->second.empty();
}

}  // namespace

std::vector<std::string_view> splitRules(std::string_view source) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    const size_t at = source.find("rule ", pos);
    if (at == std::string_view::npos) break;
    // Braces are counted everywhere; a "}" at depth 0 takes the depth below
    // zero, so a later "{" must first bring it back up.
    int64_t depth = 0;
    size_t close = std::string_view::npos;
    for (size_t i = at; i < source.size(); ++i) {
      if (source[i] == '{') {
        ++depth;
      } else if (source[i] == '}') {
        if (depth == 1) {
          close = i;
          break;
        }
        --depth;
      }
    }
    if (close == std::string_view::npos) break;  // unfinished: dropped
    out.push_back(source.substr(at, close - at + 1));
    pos = close + 1;
  }
  return out;
}

kit::Result<std::vector<Rule>> ParseRules(std::string_view source) {
  std::vector<Rule> rules;
  const std::string_view src = kit::TrimSpace(source);
  if (src.empty()) return rules;
  for (std::string_view text : splitRules(src)) {
    auto r = parseRule(text);
    if (!r) return kit::Fail(r.error());
    rules.push_back(std::move(*r));
  }
  return rules;
}

kit::Result<Rule> parseRule(std::string_view text) {
  const auto groups = HeaderExpr().FindGroups(kit::AsBytes(text));
  if (groups.empty()) return kit::Fail("malformed rule");
  Rule rule;
  rule.Name = std::string(Group(text, groups, 1));
  for (std::string_view tag : kit::Fields(kit::TrimSpace(Group(text, groups, 2)))) {
    rule.Tags.emplace_back(tag);
  }
  const std::string_view body = Group(text, groups, 3);
  const size_t cond_at = body.find(kConditionMark);
  if (const size_t strings_at = body.find(kStringsMark); strings_at != std::string_view::npos) {
    if (cond_at == std::string_view::npos) return kit::Fail("rule missing condition");
    // The strings section runs up to the condition; a condition written
    // first leaves no section to read.
    if (cond_at < strings_at) return kit::Fail("malformed rule");
    std::string_view section = body.substr(strings_at + kStringsMark.size(),
                                           cond_at - strings_at - kStringsMark.size());
    while (true) {
      const size_t nl = section.find('\n');
      const std::string_view line = kit::TrimSpace(section.substr(0, nl));
      if (!line.empty() && !line.starts_with("//")) {
        auto s = parseRuleString(line);
        if (!s) return kit::Fail(s.error());
        rule.Strings.push_back(std::move(*s));
      }
      if (nl == std::string_view::npos) break;
      section.remove_prefix(nl + 1);
    }
  }
  if (cond_at == std::string_view::npos) return kit::Fail("rule missing condition");
  rule.Condition = std::string(kit::TrimSpace(body.substr(cond_at + kConditionMark.size())));
  return rule;
}

kit::Result<RuleValueParts> splitRuleValueModifiers(std::string_view value) {
  const std::string_view v = kit::TrimSpace(value);
  size_t end = std::string_view::npos;
  const char first = v.empty() ? '\0' : v[0];
  if (first == '"') {
    end = EndOfEscaped(v, '"');
    if (end == std::string_view::npos) return kit::Fail("unterminated string literal");
  } else if (first == '/') {
    end = EndOfEscaped(v, '/');
    if (end == std::string_view::npos) return kit::Fail("unterminated regex");
  } else if (first == '{') {
    end = v.find('}');
    if (end == std::string_view::npos) return kit::Fail("unterminated hex string");
    ++end;
  } else {
    return kit::Fail("unknown string form: " + std::string(v));
  }
  RuleValueParts parts{v.substr(0, end), kit::Fields(kit::TrimSpace(v.substr(end)))};
  return parts;
}

kit::Result<RuleString> parseRuleString(std::string_view line) {
  const auto groups = DefinitionExpr().FindGroups(kit::AsBytes(line));
  if (groups.empty()) return kit::Fail("bad string line: " + std::string(line));
  RuleString s;
  s.ID = std::string(Group(line, groups, 1));
  auto parts = splitRuleValueModifiers(Group(line, groups, 2));
  if (!parts) return kit::Fail(parts.error());
  for (std::string_view word : parts->modifiers) {
    if (kit::EqualFold(word, "wide")) {
      s.wide = true;
    } else if (kit::EqualFold(word, "ascii")) {
      s.ascii = true;
    } else if (kit::EqualFold(word, "nocase")) {
      s.nocase = true;
    } else if (kit::EqualFold(word, "fullword")) {
      s.fullword = true;
    } else {
      return kit::Fail("unknown string modifier: " + std::string(word));
    }
  }
  const std::string_view value = parts->value;
  s.Value = std::string(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  switch (value[0]) {
    case '"':
      s.Kind = "ascii";
      s.raw = kit::ToBytes(inner);  // escapes are not interpreted
      if (!s.ascii && !s.wide) s.ascii = true;
      break;
    case '{': {
      s.Kind = "hex";
      auto re = regex::Regex::Compile("(?s)" + regexFromHexPattern(inner), regex::Mode::Byte);
      if (!re) return kit::Fail(re.error());
      s.regex = std::move(*re);
      break;
    }
    default: {
      s.Kind = "regex";
      auto re = regex::Regex::Compile(s.nocase ? "(?i)" + std::string(inner) : std::string(inner));
      if (!re) return kit::Fail(re.error());
      s.regex = std::move(*re);
      break;
    }
  }
  return s;
}

namespace {

// The pairs of a hex string's text, blanks removed, in order: fn(a, b)
// for each; a last unpaired character is ignored.
template <class Fn>
void ForEachHexPair(std::string_view hex, Fn fn) {
  std::string text;
  text.reserve(hex.size());
  for (char c : hex) {
    if (c != ' ') text.push_back(c);
  }
  for (size_t i = 0; i + 1 < text.size(); i += 2) fn(text[i], text[i + 1]);
}

uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

}  // namespace

std::string regexFromHexPattern(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() * 3);
  ForEachHexPair(hex, [&](char a, char b) {
    if (a == '?' && b == '?') {
      out += "[\\x00-\\xff]";
    } else if (IsHexDigit(a) && IsHexDigit(b)) {
      out += "\\x";
      out.push_back(a);
      out.push_back(b);
    } else {
      // Any other pair stands for its own two bytes.
      AppendByteEscape(out, static_cast<unsigned char>(a));
      AppendByteEscape(out, static_cast<unsigned char>(b));
    }
  });
  return out;
}

HexPattern hexMaskedPattern(std::string_view hex) {
  HexPattern p;
  auto put = [&](uint8_t byte, uint8_t mask) {
    p.bytes.push_back(byte);
    p.mask.push_back(mask);
  };
  ForEachHexPair(hex, [&](char a, char b) {
    if (a == '?' && b == '?') {
      put(0, 0);
    } else if (IsHexDigit(a) && IsHexDigit(b)) {
      put(static_cast<uint8_t>(HexValue(a) << 4 | HexValue(b)), 0xFF);
    } else {
      put(static_cast<uint8_t>(a), 0xFF);
      put(static_cast<uint8_t>(b), 0xFF);
    }
  });
  return p;
}

// ---- Conditions ----

std::optional<int64_t> parseRuleCount(std::string_view word) {
  const std::string w = kit::ToLower(word);
  if (w == "1" || w == "one") return 1;
  if (w == "2" || w == "two") return 2;
  if (w == "3" || w == "three") return 3;
  return kit::ParseIntBase(w, 10);
}

std::vector<std::string_view> tokenizeCondition(std::string_view condition) {
  std::vector<std::string_view> out;
  size_t run = std::string_view::npos;  // start of the open run
  auto close = [&](size_t i) {
    if (run != std::string_view::npos) out.push_back(condition.substr(run, i - run));
    run = std::string_view::npos;
  };
  for (size_t i = 0; i < condition.size(); ++i) {
    const char c = condition[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      close(i);
    } else if (c == '(' || c == ')' || c == ',' || c == '!') {
      close(i);
      out.push_back(condition.substr(i, 1));
    } else if (run == std::string_view::npos) {
      run = i;
    }
  }
  close(condition.size());
  return out;
}

namespace {

// The set form over the condition's tokens.
SetCondition SetForm(std::span<const std::string_view> tokens, const RuleHitLists& hits) {
  SetCondition out;
  if (tokens.size() < 4 || kit::ToLower(tokens[1]) != "of" || tokens[2] != "(" ||
      tokens.back() != ")") {
    return out;
  }
  out.applies = true;
  // A name given twice counts twice; commas and other tokens are skipped.
  int64_t named = 0, found = 0;
  for (size_t i = 3; i + 1 < tokens.size(); ++i) {
    if (!tokens[i].starts_with("$")) continue;
    ++named;
    if (HasHits(hits, tokens[i])) ++found;
  }
  if (named == 0) return out;
  const std::string quantifier = kit::ToLower(tokens[0]);
  if (quantifier == "all") {
    out.result = found == named;
  } else if (quantifier == "any") {
    out.result = found > 0;
  } else if (auto n = parseRuleCount(quantifier)) {
    out.result = found >= *n;
  }
  return out;
}

}  // namespace

SetCondition evalRuleSetCondition(std::string_view condition, const RuleHitLists& hits) {
  return SetForm(tokenizeCondition(condition), hits);
}

namespace {

// One pending step of the expression: an or-expression or an and-expression
// collecting its operands, or an open parenthesis waiting for its ")" with
// the parity of the negations written before it.
struct Frame {
  enum Kind : uint8_t { Or, And, Paren } kind;
  bool value;  // Or, And: the operands so far; Paren: negate the inner value
};

}  // namespace

// The grammar read from the lowest precedence:
//   or      := and { "or" and }
//   and     := not { "and" not }
//   not     := ("not" | "!") not | primary
//   primary := "(" or [")"] | "true" | "false" | $id | any other token
// Both sides of every operator are read (there is nothing to skip: reading
// has no effect but moving on). Instead of a call per nesting level the
// pending steps live on an explicit stack, and a run of negations is
// counted, so the depth of the input costs memory, never stack.
bool evalConditionTokens(std::span<const std::string_view> tokens, const RuleHitLists& hits) {
  size_t pos = 0;
  auto peek = [&]() -> std::string_view { return pos < tokens.size() ? tokens[pos] : std::string_view(); };
  auto next = [&]() -> std::string_view {
    const std::string_view t = peek();
    if (pos < tokens.size()) ++pos;
    return t;
  };
  std::vector<Frame> stack;
  stack.push_back({Frame::Or, false});
  stack.push_back({Frame::And, true});
  while (true) {
    // A not-expression: its negations, then a primary.
    bool negate = false;
    for (std::string_view t = peek(); t == "!" || kit::EqualFold(t, "not"); t = peek()) {
      next();
      negate = !negate;
    }
    const std::string_view t = next();
    if (t == "(") {
      stack.push_back({Frame::Paren, negate});
      stack.push_back({Frame::Or, false});
      stack.push_back({Frame::And, true});
      continue;
    }
    bool v = false;
    if (kit::EqualFold(t, "true")) {
      v = true;
    } else if (t.starts_with("$")) {
      v = HasHits(hits, t);
    }
    v = v != negate;
    // Hand the value up until a step wants another operand.
    bool more = false;
    while (!more) {
      Frame& f = stack.back();
      switch (f.kind) {
        case Frame::And:
          f.value = f.value && v;
          if (kit::EqualFold(peek(), "and")) {
            next();
            more = true;
            continue;
          }
          break;
        case Frame::Or:
          f.value = f.value || v;
          if (kit::EqualFold(peek(), "or")) {
            next();
            stack.push_back({Frame::And, true});
            more = true;
            continue;
          }
          break;
        case Frame::Paren:
          if (peek() == ")") next();  // a missing ")" is accepted
          f.value = v != f.value;
          break;
      }
      v = stack.back().value;
      stack.pop_back();
      if (stack.empty()) return v;  // tokens left over are ignored
    }
  }
}

bool evalCondition(const RuleHitLists& hits, const Rule& rule) {
  const std::string lower = kit::ToLower(kit::TrimSpace(rule.Condition));
  if (lower == "any of them") {
    for (const auto& s : rule.Strings) {
      if (HasHits(hits, s.ID)) return true;
    }
    return false;
  }
  if (lower == "all of them") {
    for (const auto& s : rule.Strings) {
      if (!HasHits(hits, s.ID)) return false;
    }
    return true;
  }
  if (lower.ends_with("of them")) {
    const auto words = kit::Fields(lower);
    if (words.size() >= 3) {
      const auto n = parseRuleCount(words[0]);
      if (!n) return false;
      int64_t found = 0;
      for (const auto& s : rule.Strings) {
        if (HasHits(hits, s.ID)) ++found;
      }
      return found >= *n;
    }
  }
  const auto tokens = tokenizeCondition(rule.Condition);
  if (const SetCondition set = SetForm(tokens, hits); set.applies) return set.result;
  return evalConditionTokens(tokens, hits);
}

}  // namespace quillmora::analysis
