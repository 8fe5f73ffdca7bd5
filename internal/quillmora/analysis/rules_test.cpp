/*
 * Checks the pattern-rule language in three layers: parsing a source into rules, deciding a
 * condition over hit lists, and running parsed rules over a small document. The parsing tables
 * compare a one-line rendering of the rules, or the error message, with the text expected. The
 * condition tests build rules and hit lists by hand, so neither parser nor search can affect the
 * verdict, and compare the evaluator with a recursive reader of the same grammar. The run tests go
 * through parser, search and evaluator together and compare hits written as id, offset and length.
 */
#include "quillmora/analysis/rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillmora/analysis/rules_reference.h"
#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {
namespace {

using testing::TempFiles;

// A parsed rule set in one line: name, tags, condition, then each string as
// ID=Kind:Value with its flags (n nocase, a ascii, w wide, f fullword).
std::string Show(const std::vector<Rule>& rules) {
  std::string out;
  for (const Rule& r : rules) {
    if (!out.empty()) out += " || ";
    out += r.Name + "[";
    for (size_t i = 0; i < r.Tags.size(); ++i) out += (i ? "," : "") + r.Tags[i];
    out += "]{" + r.Condition + "}";
    for (const RuleString& s : r.Strings) {
      // The value is shown with its delimiters, so a quoted text and a slashed expression stay
      // distinct in the expected strings.
      out += " " + s.ID + "=" + s.Kind + ":" + s.Value + ":";
      // The flags come out in the fixed order n, a, w, f whatever order the source used: "wide
      // ascii" shows as "aw".
      if (s.nocase) out += "n";
      if (s.ascii) out += "a";
      if (s.wide) out += "w";
      if (s.fullword) out += "f";
    }
  }
  return out;
}

// Folds both outcomes into one string so a table row can expect either. An empty result means that
// parsing succeeded with no rules, which is also what a source holding just an unfinished rule
// gives.
std::string Parsed(std::string_view source) {
  auto r = ParseRules(source);
  if (!r) return "error: " + r.error().message();
  return Show(*r);
}

// Several rows follow from rules being cut before they are parsed. "xrule r" parses because the
// cut starts at the "rule " inside it. In the row with "}" as a literal, that brace closes the
// rule, so the text left has no condition mark. An unclosed hex string raises the depth to 2 and
// the last "}" brings it back to 1, so the rule counts as unfinished and is dropped; with "}}" it
// is cut whole and the string line itself fails.
TEST(RulesGrammar, Table) {
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      // Nothing to cut.
      {"", ""},
      {" \n\t ", ""},
      {"no rules here { }", ""},
      // Header forms and tags.
      {"rule r { condition: true }", "r[]{true}"},
      {"rule r : t1 t2 { condition: true }", "r[t1,t2]{true}"},
      {"rule r:t { condition: true }", "r[t]{true}"},
      {"rule r : { condition: true }", "r[]{true}"},
      {"  private rule _R9 {condition:\n  $a or\n $b  \n}", "_R9[]{$a or\n $b}"},
      {"xrule r { condition: true }", "r[]{true}"},
      {"rule 9r { condition: true }", "error: malformed rule"},
      {"rule r extra { condition: true }", "error: malformed rule"},
      {"rule r { condition: true } trailing", "r[]{true}"},
      // Two rules; the second unfinished is dropped.
      {"rule a { condition: true }\nrule b { condition: false }", "a[]{true} || b[]{false}"},
      {"rule a { condition: true }\nrule b { condition: false ", "a[]{true}"},
      // Sections.
      {"rule r { strings: $a = \"x\" }", "error: rule missing condition"},
      {"rule r { }", "error: rule missing condition"},
      {"rule r { condition: }", "r[]{}"},
      {"rule r { meta: author = \"me\" strings:\n $a = \"x\"\n condition: $a }",
       "r[]{$a} $a=ascii:\"x\":a"},
      {"rule r { meta: x = 1\n condition: true }", "r[]{true}"},
      {"rule r { condition: $a\n strings:\n $a = \"x\" }", "error: malformed rule"},
      // A "}" inside a literal ends the rule text early.
      {"rule r { strings:\n $a = \"}\"\n condition: $a }", "error: rule missing condition"},
      // String lines.
      {"rule r { strings:\n\n // note\n $a = \"x\"\n condition: $a }", "r[]{$a} $a=ascii:\"x\":a"},
      {"rule r { strings:\n $a = \"x\" // note\n condition: $a }",
       "error: unknown string modifier: //"},
      {"rule r { strings:\n a = \"x\"\n condition: true }", "error: bad string line: a = \"x\""},
      {"rule r { strings:\n $9 = \"x\"\n condition: true }", "error: bad string line: $9 = \"x\""},
      {"rule r { strings:\n $a =\n condition: true }", "error: bad string line: $a ="},
      {"rule r { strings:\n $a = \"abc\n condition: true }", "error: unterminated string literal"},
      {"rule r { strings:\n $a = /abc\n condition: true }", "error: unterminated regex"},
      {"rule r { strings:\n $a = { 4D 5A\n condition: true }", ""},  // its "{" keeps the rule open
      {"rule r { strings:\n $a = { 4D 5A\n condition: true }}", "error: unterminated hex string"},
      {"rule r { strings:\n $a = 'x'\n condition: true }", "error: unknown string form: 'x'"},
      {"rule r { strings:\n $a = \"x\" xor\n condition: true }", "error: unknown string modifier: xor"},
      {"rule r { strings:\n $a = \"x\" NoCase FULLWORD\n condition: $a }", "r[]{$a} $a=ascii:\"x\":naf"},
      {"rule r { strings:\n $a = \"x\" wide\n condition: $a }", "r[]{$a} $a=ascii:\"x\":w"},
      {"rule r { strings:\n $a = \"x\" wide ascii\n condition: $a }", "r[]{$a} $a=ascii:\"x\":aw"},
      {"rule r { strings:\n $a=\"a\\\"b\" \n condition: $a }", "r[]{$a} $a=ascii:\"a\\\"b\":a"},
      {"rule r { strings:\n $h = { 4D 5A ?? 90 } fullword wide\n condition: $h }",
       "r[]{$h} $h=hex:{ 4D 5A ?? 90 }:wf"},
      {"rule r { strings:\n $re = /a\\/b[0-9]+/ nocase\n condition: $re }",
       "r[]{$re} $re=regex:/a\\/b[0-9]+/:n"},
      {"rule r { strings:\n $re = /(/\n condition: $re }",
       "error: missing ): ("},
      // The first failing rule ends the parse.
      {"rule a { condition: true } rule b { }", "error: rule missing condition"},
  };
  for (const auto& c : cases) {
    // Names the failing source in the output, since the rows share one assertion.
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Parsed(c.source), c.want);
  }
}

// The backslash matters just for finding the closing quote: it keeps the quote after it from
// ending the literal, yet both characters stay in the bytes to search for.
TEST(RulesGrammar, TextLiteralsAreNotUnescaped) {
  auto rules = ParseRules("rule r { strings:\n $a = \"\\x41\"\n $b = \"q\\\"q\"\n condition: $a }");
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ((*rules)[0].Strings.size(), 2u);
  // Four bytes, a backslash followed by x41, and not the single letter A.
  EXPECT_EQ(kit::AsText((*rules)[0].Strings[0].raw), "\\x41");
  EXPECT_EQ(kit::AsText((*rules)[0].Strings[1].raw), "q\\\"q");
}

TEST(RulesGrammar, SplitCountsBracesEverywhere) {
  // A hex string's braces nest inside the rule's; a stray "}" before any
  // "{" takes the depth below zero.
  EXPECT_EQ(splitRules("rule a { strings: $h = { 41 } condition: $h } rule b {}"),
            (std::vector<std::string_view>{"rule a { strings: $h = { 41 } condition: $h }", "rule b {}"}));
  // The depth runs 0, -1 at the first "}", then 0 and 1 at the two "{", so the "}" after x closes
  // the rule. The rest holds no further "rule " and is left out.
  EXPECT_EQ(splitRules("rule a } { { x } } tail"), (std::vector<std::string_view>{"rule a } { { x }"}));
  // The depth reaches 1 and never returns, so nothing is cut and the loop ends.
  EXPECT_EQ(splitRules("rule a { x"), (std::vector<std::string_view>{}));
  EXPECT_EQ(splitRules("rule a } {{ x }"), (std::vector<std::string_view>{"rule a } {{ x }"}));
}

// Blanks go before pairing, so "4D 5 A" joins 5 and A into one byte. A tab is not removed: "\t41"
// pairs the tab with 4 and drops the 1. "[2-4]" gives the pairs "[2" and "-4" as literal bytes,
// and the odd "]" is dropped.
TEST(RulesGrammar, HexPatterns) {
  struct Case {
    std::string hex;
    std::string pattern;
  } cases[] = {
      {"4D 5A ?? 90", "\\x4D\\x5A[\\x00-\\xff]\\x90"},
      {"4D5A9", "\\x4D\\x5A"},
      {"4D 5 A", "\\x4D\\x5A"},
      {"ff fe", "\\xff\\xfe"},
      {"4?", "\\x34\\x3f"},
      {"[2-4]", "\\x5b\\x32\\x2d\\x34"},
      {"\t41", "\\x09\\x34"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // Hex digits keep the case they were written in, while bytes escaped from other pairs come out
    // in lower case.
    EXPECT_EQ(regexFromHexPattern(c.hex), c.pattern);
  }
}

TEST(RulesGrammar, LargeStrings) {
  // A hex string of half a million pairs is refused by the pattern compiler
  // with its own message.
  std::string hex = "rule r { strings:\n $h = { ";
  // "4?" is not a wildcard but two literal bytes, so the pattern asks for a million bytes in a
  // row.
  for (int i = 0; i < 500000; ++i) hex += "4? ";
  hex += "}\n condition: $h }";
  auto r = ParseRules(hex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pattern too large - compile failed");
  // A regular expression nested 100,000 deep compiles and runs.
  const std::string nested = "rule r { strings:\n $r = /" + std::string(100000, '(') + "a" +
                             std::string(100000, ')') + "/\n condition: $r }";
  // Parentheses play no part in brace counting or in finding the closing slash, so the whole
  // expression reaches the compiler.
  r = ParseRules(nested);
  ASSERT_TRUE(r) << r.error().message();
  TempFiles files;
  auto hits = RunRules(*files.Doc("xax"), 0, -1, *r, 0);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_TRUE((*hits)[0].Matched);
}

// ---- Conditions ----

// A rule whose strings are ids and whose hit lists give one hit to each ID
// in found.
struct CondCase {
  std::string condition;
  // The rule's definitions in order; an ID may be repeated to stand for two definitions of one
  // name.
  std::vector<std::string> ids;
  // Each entry adds one hit to that ID's list; an ID left out keeps an empty list.
  std::vector<std::string> found;
  bool want;
};

// Sets just what the evaluator reads, the condition and the string IDs, and passes the hit lists
// in directly. Nothing is parsed or searched, so a row can state hits that no document has to
// produce.
bool Decide(const CondCase& c) {
  Rule rule;
  rule.Name = "r";
  rule.Condition = c.condition;
  for (const auto& id : c.ids) {
    RuleString s;
    s.ID = id;
    s.Kind = "ascii";
    rule.Strings.push_back(std::move(s));
  }
  RuleHitLists hits;
  for (const auto& id : c.ids) hits[id];  // searched, nothing found
  // The offset, length and sample are placeholders: the evaluator asks just whether the list is
  // empty.
  for (const auto& id : c.found) hits[id].push_back(SearchHit{0, 1, "00"});
  return evalCondition(hits, rule);
}

// The "of them" forms are tried before the others, on the lowered and trimmed text. "any  of them"
// with two blanks misses the exact comparison, falls to the count branch, and is false because
// "any" is no count. "$a and any of them" ends the same way with "$a" as its first word. "-1 of
// them" holds even with no strings, since 0 is at least -1.
TEST(RulesCondition, Table) {
  const std::vector<std::string> ab = {"$a", "$b"};
  const std::vector<std::string> abc = {"$a", "$b", "$c"};
  // A set needs ")" as its last token, so "any of ($a) and $b" is read as an expression whose
  // first operand, "any", is false, and the rest is ignored. In "all of ($a*)" the star belongs to
  // the name, which has no list. "not (" negates an absent operand and is true. In "() or $a" the
  // ")" is taken as a false operand, so "or $a" is still inside the open parenthesis and makes it
  // true.
  const CondCase cases[] = {
      // "any of them" / "all of them".
      {"any of them", {}, {}, false},
      {"all of them", {}, {}, true},
      {"any of them", ab, {"$b"}, true},
      {"ANY OF THEM", ab, {}, false},
      {"all of them", ab, {"$a"}, false},
      {"All Of Them", ab, {"$a", "$b"}, true},
      // Counts before "of them".
      {"2 of them", abc, {"$a", "$c"}, true},
      {"2 of them", abc, {"$a"}, false},
      {"TWO OF THEM", abc, {"$b", "$c"}, true},
      {"three of them", abc, {"$a", "$b"}, false},
      {"three of them", abc, {"$a", "$b", "$c"}, true},
      {"+2 of them", abc, {"$a", "$b"}, true},
      {"0 of them", ab, {}, true},
      {"-1 of them", {}, {}, true},
      {"any  of them", ab, {"$a"}, false},
      {"none of them", ab, {}, false},
      {"$a and any of them", ab, {"$a", "$b"}, false},
      {"four of them", abc, {"$a", "$b", "$c"}, false},
      // Two definitions of one ID both look at its list.
      {"2 of them", {"$a", "$a"}, {"$a"}, true},
      // Sets.
      {"any of ($a, $b)", abc, {"$b"}, true},
      {"any of ($a, $b)", abc, {"$c"}, false},
      {"all of ($a, $b)", abc, {"$a", "$b"}, true},
      {"all of ($a,$c)", abc, {"$a", "$b"}, false},
      {"ALL OF ( $a )", abc, {"$a"}, true},
      {"all of ($a*)", abc, {"$a", "$b", "$c"}, false},
      {"2 of ($a, $b, $c)", abc, {"$a", "$c"}, true},
      {"two of ($a, $a)", abc, {"$a"}, true},
      {"3 of ($a, $b)", abc, {"$a", "$b"}, false},
      {"any of (x, y)", abc, {"$a"}, false},
      {"some of ($a)", abc, {"$a"}, false},
      {"any of ($zz)", abc, {"$a"}, false},
      {"any of ($a) and $b", abc, {"$a", "$b"}, false},
      // Boolean expressions.
      {"$a", ab, {"$a"}, true},
      {"$A", ab, {"$a"}, false},
      {"$a and not $b", ab, {"$a"}, true},
      {"$a and not $b", ab, {"$a", "$b"}, false},
      {"!$a", ab, {}, true},
      {"! ! $a", ab, {}, false},
      {"NOT $a", ab, {"$a"}, false},
      {"not not not $a", ab, {}, true},
      {"($a or $b) and $c", abc, {"$b", "$c"}, true},
      {"($a or $b) and $c", abc, {"$b"}, false},
      {"$a or $b and $c", abc, {"$a"}, true},
      {"$a and $b or $c", abc, {"$c"}, true},
      {"not ($a or $b)", abc, {}, true},
      {"!($a and $b)", abc, {"$a", "$b"}, false},
      {"true", ab, {}, true},
      {"TRUE and not false", ab, {}, true},
      {"false", ab, {"$a", "$b"}, false},
      {"", ab, {"$a"}, false},
      {"$a $b", ab, {"$a"}, true},
      {"$a $b", ab, {"$b"}, false},
      {"$a&&$b", ab, {"$a", "$b"}, false},
      {"($a or $b", ab, {"$b"}, true},
      {"(($a", ab, {"$a"}, true},
      {"not (", ab, {}, true},
      {"$a or", ab, {"$a"}, true},
      {"$a and", ab, {"$a"}, false},
      {"foo or $a", ab, {"$a"}, true},
      {"() or $a", ab, {"$a"}, true},
      {"$a ) or $b", ab, {"$b"}, false},
      {"$a,$b", ab, {"$a"}, true},
      {"$a\tand\r\n$b", ab, {"$a", "$b"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    EXPECT_EQ(Decide(c), c.want);
  }
}

TEST(RulesCondition, Counts) {
  EXPECT_EQ(parseRuleCount("One"), 1);
  EXPECT_EQ(parseRuleCount("THREE"), 3);
  // A negative count is accepted, and as a threshold it is met by any number of strings found.
  EXPECT_EQ(parseRuleCount("-7"), -7);
  EXPECT_EQ(parseRuleCount("+12"), 12);
  // Digits are read in base 10 with no prefix, so the "x" makes this no count at all.
  EXPECT_EQ(parseRuleCount("0x2"), std::nullopt);
  EXPECT_EQ(parseRuleCount("1_0"), std::nullopt);
  EXPECT_EQ(parseRuleCount("four"), std::nullopt);
  EXPECT_EQ(parseRuleCount(""), std::nullopt);
  // The value does not fit in 64 bits and is refused rather than clamped.
  EXPECT_EQ(parseRuleCount("99999999999999999999"), std::nullopt);
}

TEST(RulesCondition, Tokens) {
  // "&&" is neither a blank nor one of the single-character tokens, so "$c&&$d" stays one token,
  // which then names no string.
  EXPECT_EQ(tokenizeCondition(" !($a,$b)\tor\r\nNOT $c&&$d "),
            (std::vector<std::string_view>{"!", "(", "$a", ",", "$b", ")", "or", "NOT", "$c&&$d"}));
  EXPECT_TRUE(tokenizeCondition(" \t\r\n").empty());
  const RuleHitLists none;
  // Three tokens are too few for the set form, which needs at least a quantifier, "of" and both
  // parentheses.
  EXPECT_FALSE(evalRuleSetCondition("any of $a", none).applies);
  // The form is recognised with nothing named in it, so the answer is a settled false and the text
  // is not tried again as an expression.
  EXPECT_TRUE(evalRuleSetCondition("any of ()", none).applies);
  EXPECT_FALSE(evalRuleSetCondition("any of ()", none).result);
}

TEST(RulesCondition, MatchesTheRecursiveReading) {
  static constexpr std::string_view kWords[] = {"(", ")", "!", "not", "NOT", "and", "AND", "or",
                                                "Or", "true", "false", "$a", "$b", "$c", "x", ","};
  RuleHitLists hits;
  // The three names cover the three states of an ID: $a has a hit, $b has an empty list and $c has
  // no list. The last two must both read as false.
  hits["$a"].push_back(SearchHit{0, 1, "00"});
  hits["$b"];
  // The fixed seed yields the same conditions on each run, so a failure can be repeated.
  std::mt19937 rng(16);
  for (int round = 0; round < 20000; ++round) {
    // Between 0 and 13 tokens: the empty condition is included, and the recursive reader stays
    // shallow.
    std::vector<std::string_view> tokens(rng() % 14);
    for (auto& t : tokens) t = kWords[rng() % std::size(kWords)];
    const bool want = testing::RecursiveCondition(tokens, hits).parse();
    // Most sequences are not well formed, so this also compares how both readers treat missing
    // operands, stray parentheses and leftover tokens. The text of the sequence is built for the
    // failure message.
    ASSERT_EQ(evalConditionTokens(tokens, hits), want) << [&] {
      std::string s;
      for (auto t : tokens) s += std::string(t) + " ";
      return s;
    }();
  }
}

TEST(RulesCondition, DeepNestingNeedsNoStack) {
  RuleHitLists hits;
  hits["$a"].push_back(SearchHit{0, 1, "00"});
  // 100,000 nested parentheses through the whole parser.
  const size_t depth = 100000;
  std::string source = "rule deep { strings:\n $a = \"a\"\n condition: ";
  source += std::string(depth, '(') + "$a" + std::string(depth, ')') + " }";
  auto rules = ParseRules(source);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 1u);
  // On a thread of its own (the default stack of a few MiB): a call per
  // level would not fit.
  bool paren = false, bangs = false, opens = false, nots = false;
  // The lambda writes to locals by reference; the join right after it makes them ready to read and
  // keeps them alive for as long as the thread runs.
  std::thread([&] {
    paren = evalCondition(hits, (*rules)[0]);
    Rule r;
    // 1,048,576 negations cancel in pairs and leave the value of $a, which is true. The rule
    // defines no strings, because an expression looks its IDs up in the hit lists alone.
    r.Condition = std::string(1 << 20, '!') + "$a";  // an even count
    bangs = evalCondition(hits, r);
    // None of these is closed. The missing innermost operand is false, and each level accepts the
    // absent ")" and hands that false up.
    r.Condition = std::string(1 << 20, '(');
    opens = evalCondition(hits, r);
    r.Condition.clear();
    // An odd count over $b, which has no list, turns false into true.
    for (int i = 0; i < 100001; ++i) r.Condition += "not ";
    r.Condition += "$b";
    nots = evalCondition(hits, r);
  }).join();
  EXPECT_TRUE(paren);
  EXPECT_TRUE(bangs);
  EXPECT_FALSE(opens);
  EXPECT_TRUE(nots);
}

// ---- Evaluation ----

class RulesRun : public ::testing::Test {
 protected:
  // The results of source over the document of bytes (parse errors fail
  // the test).
  kit::Result<std::vector<RuleResult>> Run(std::string_view bytes, std::string_view source,
                                           int64_t max = 0, int64_t start = 0, int64_t length = -1) {
    // A non-fatal check, since this function returns a value; the early return below keeps a
    // failed parse from being dereferenced.
    auto rules = ParseRules(source);
    EXPECT_TRUE(rules) << rules.error().message();
    if (!rules) return kit::Fail(rules.error());
    doc_ = files_.Doc(bytes);
    return RunRules(*doc_, start, length, *rules, max);
  }
  // The hits of a one-rule run as "id@offset+length" words.
  std::string Hits(std::string_view bytes, std::string_view source, int64_t max = 0) {
    // A run that fails gives its error text, so a row expecting hits shows the message instead of
    // an empty list.
    auto r = Run(bytes, source, max);
    if (!r) return "error: " + r.error().message();
    std::string out;
    for (const auto& res : *r) {
      for (const auto& h : res.Hits) {
        out += (out.empty() ? "" : " ") + h.ID + "@" + std::to_string(h.Hit.Offset) + "+" +
               std::to_string(h.Hit.Length);
      }
    }
    return out;
  }
  // The definition sits on its own line because strings are parsed line by line. The condition is
  // the string itself, so the rule matches exactly when it has a hit.
  static std::string One(std::string_view def) {
    return "rule r { strings:\n $a = " + std::string(def) + "\n condition: $a }";
  }

  TempFiles files_;
  document::DocumentPtr doc_;
};

TEST_F(RulesRun, StringForms) {
  using namespace std::string_literals;
  const std::string doc = "MZ\x90\x00 Cat cat CAT c\x00" "a\x00t\x00 C\x00" "A\x00T\x00 \xff\xfe"s;
  struct Case {
    std::string def;
    std::string want;
  } cases[] = {
      {"\"cat\"", "$a@9+3"},
      {"\"cat\" nocase", "$a@5+3 $a@9+3 $a@13+3"},
      {"\"cat\" wide", "$a@17+6"},
      {"\"cat\" wide nocase", "$a@17+6 $a@24+6"},
      {"\"cat\" ascii wide nocase", "$a@5+3 $a@9+3 $a@13+3 $a@17+6 $a@24+6"},
      {"{ 4D 5A ?? 00 }", "$a@0+4"},
      {"{ 4d5a9 }", "$a@0+2"},
      {"{ FF FE }", "$a@31+2"},
      {"{ ?? ?? }", "$a@0+2 $a@2+2 $a@4+2 $a@6+2 $a@8+2 $a@10+2 $a@12+2 $a@14+2 $a@16+2 $a@18+2 "
                    "$a@20+2 $a@22+2 $a@24+2 $a@26+2 $a@28+2 $a@30+2"},
      {"/[Cc]a[Tt]/", "$a@5+3 $a@9+3"},
      {"/cat/ nocase", "$a@5+3 $a@9+3 $a@13+3"},
      {"/c.a/", "$a@17+3"},  // "." takes the zero byte
      {"\"dog\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    EXPECT_EQ(Hits(doc, One(c.def)), c.want);
  }
}

// The filter applies to hex strings and expressions as well as to text. In "catcat cat" the hits
// at 0 and 3 touch each other, so each has a letter beside it and just the one at 7 remains. The
// start and end of the document count as word boundaries.
TEST_F(RulesRun, FullWordNarrow) {
  struct Case {
    std::string doc;
    std::string def;
    std::string want;
  } cases[] = {
      {"cat dog", "\"cat\" fullword", "$a@0+3"},
      {"cats", "\"cat\" fullword", ""},
      {"_cat", "\"cat\" fullword", ""},
      {"cat_", "\"cat\" fullword", ""},
      {"-cat", "\"cat\" fullword", "$a@1+3"},
      {"a cat", "\"cat\" fullword", "$a@2+3"},
      {"1cat.", "\"cat\" fullword", ""},
      {"(cat)", "\"cat\" fullword nocase", "$a@1+3"},
      {"xCAT CAT", "\"cat\" fullword nocase", "$a@5+3"},
      {"-MZ-MZx", "{ 4D 5A } fullword", "$a@1+2"},
      {"catcat cat", "/cat/ fullword", "$a@7+3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.def);
    EXPECT_EQ(Hits(c.doc, One(c.def)), c.want);
  }
}

TEST_F(RulesRun, FullWordWide) {
  using namespace std::string_literals;
  // Six bytes, so a neighbour is the two-byte unit before or after them. "s\x01" after it is the
  // unit 0x0173, not an ASCII letter, and the hit stays; a lone "s" is half a unit, cannot be read
  // as one, and the hit stays too.
  const std::string cat = "c\x00" "a\x00t\x00"s;
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {cat, "$a@0+6"},
      {"a\x00"s + cat, ""},
      {"-\x00"s + cat, "$a@2+6"},
      {cat + "s\x00"s, ""},
      {cat + "s\x01"s, "$a@0+6"},
      {cat + "s"s, "$a@0+6"},
      {"-\x00"s + cat + "-\x00"s, "$a@2+6"},
      {"_\x00"s + cat + " \x00"s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kit::HexEncode(kit::AsBytes(c.doc)));
    EXPECT_EQ(Hits(c.doc, One("\"cat\" wide fullword")), c.want);
  }
}

TEST_F(RulesRun, FullWordReadsBeyondTheRange) {
  // The neighbours come from the whole document.
  auto r = Run("xcat ", One("\"cat\" fullword"), 0, 1, 3);
  ASSERT_TRUE(r);
  // The range covers offsets 1 to 3, exactly "cat", but the x at offset 0 still makes it part of a
  // longer word.
  EXPECT_TRUE((*r)[0].Hits.empty());
  r = Run("-cat ", One("\"cat\" fullword"), 0, 1, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Hits.size(), 1u);
}

TEST_F(RulesRun, CapsPerString) {
  using namespace std::string_literals;
  const std::string doc = "ab ab c\x00" "a\x00t\x00 ab"s;
  // Narrow first, then wide, cut to the cap: with max 2 the two narrow hits
  // push the wide one out.
  EXPECT_EQ(Hits("cat cat c\x00" "a\x00t\x00"s, One("\"cat\" ascii wide"), 2), "$a@0+3 $a@4+3");
  // With one narrow hit there is room under the cap for the wide one at offset 4.
  EXPECT_EQ(Hits("cat c\x00" "a\x00t\x00"s, One("\"cat\" ascii wide"), 2), "$a@0+3 $a@4+6");
  EXPECT_EQ(Hits("cat cat c\x00" "a\x00t\x00 CAT"s, One("\"cat\" ascii wide nocase"), 2),
            "$a@0+3 $a@4+3");
  // The cap applies to each string on its own.
  EXPECT_EQ(Hits(doc, "rule r { strings:\n $a = \"ab\"\n $b = { 61 62 }\n condition: $a }", 2),
            "$a@0+2 $a@3+2 $b@0+2 $b@3+2");
  // The cap is applied before the whole-word filter.
  EXPECT_EQ(Hits("cats cat", One("\"cat\" fullword"), 1), "");
  // A cap of 1 stops at the "cat" in "cats", which the filter then removes. A cap of 2 also
  // reaches the one at offset 5, which passes.
  EXPECT_EQ(Hits("cats cat", One("\"cat\" fullword"), 2), "$a@5+3");
  EXPECT_EQ(Hits("cats cat", One("/cat/ fullword"), 1), "");
  // max 0 or less means 1000.
  EXPECT_EQ(Run(std::string(1500, 'a'), One("\"a\""), 0)->at(0).Hits.size(), 1000u);
  EXPECT_EQ(Run(std::string(1500, 'a'), One("\"a\""), -5)->at(0).Hits.size(), 1000u);
}

TEST_F(RulesRun, DuplicateIdentifiers) {
  // The later definition's hits replace the earlier one's; the ID is listed
  // once, at the place of its first definition.
  const std::string src =
      "rule r { strings:\n $b = \"x\"\n $a = \"one\"\n $b = \"two\"\n condition: $b }";
  // The "x" at offset 8 is missing because the hits of the second $b took the place of the first
  // one's.
  EXPECT_EQ(Hits("one two x two", src), "$b@4+3 $b@10+3 $a@0+3");
  auto r = Run("x", src);
  ASSERT_TRUE(r);
  // The first definition of $b does find the "x", but the later one finds nothing and its empty
  // list is what the condition sees.
  EXPECT_FALSE((*r)[0].Matched);
  EXPECT_TRUE((*r)[0].Hits.empty());
}

TEST_F(RulesRun, HitsFollowTheDefinitions) {
  const std::string src =
      "rule r { strings:\n $z = \"c\"\n $m = \"b\"\n $a = \"a\"\n condition: any of them }";
  // The hit lists are a map sorted by ID, which would put $a first; the expected order shows that
  // the results do not follow it.
  EXPECT_EQ(Hits("abcabc", src), "$z@2+1 $z@5+1 $m@1+1 $m@4+1 $a@0+1 $a@3+1");
}

TEST_F(RulesRun, Results) {
  const std::string src =
      "rule yes : t1 t2 { strings:\n $a = \"abc\"\n condition: $a }\n"
      "rule no { strings:\n $a = \"abc\"\n condition: not $a }\n"
      "rule empty { condition: all of them }\n";
  auto r = Run("xxabcxx", src);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Name, "yes");
  EXPECT_EQ((*r)[0].Tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE((*r)[0].Matched);
  ASSERT_EQ((*r)[0].Hits.size(), 1u);
  // The sample is the matched bytes in hex: 61 62 63 for "abc".
  EXPECT_EQ((*r)[0].Hits[0].Hit, (SearchHit{2, 3, "616263"}));
  // A false condition is listed with the hits found.
  EXPECT_FALSE((*r)[1].Matched);
  EXPECT_EQ((*r)[1].Hits.size(), 1u);
  // "all of them" over no strings has nothing to contradict it and is true.
  EXPECT_TRUE((*r)[2].Matched);
  EXPECT_TRUE((*r)[2].Tags.empty());
  EXPECT_TRUE((*r)[2].Hits.empty());
  // No rules: no results.
  auto none = Run("x", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RulesRun, SearchErrorsEndTheRun) {
  // The first rule needs no search and would match, yet the second rule's error leaves no results
  // for either.
  auto r = Run("abc", "rule a { condition: true } rule b { strings:\n $a = \"\"\n condition: $a }");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty needle");
  // With nocase the empty literal is a pattern that matches everywhere.
  r = Run("abc", One("\"\" nocase"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE((*r)[0].Hits.empty());
  // A chunk past the end of a short document.
  r = Run("abc", One("\"a\""), 0, 0, 3 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "range start out of bounds");
  // A cancelled context.
  auto rules = ParseRules(One("\"a\""));
  ASSERT_TRUE(rules);
  Context ctx;
  // Cancelled before the run begins, so the run must notice it even on a document of three bytes.
  ctx.Cancel();
  auto c = RunRulesContext(ctx, *files_.Doc("abc"), 0, -1, *rules, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
}

TEST_F(RulesRun, HitsStopAtTheListCeiling) {
  // Two strings of two hits each: four rule hits, one past a ceiling of 3.
  const std::string src = "rule r { strings:\n $a = \"a\"\n $b = \"b\"\n condition: $a }";
  kit::SetMaxListItemsForTest(3);
  auto r = Run("abab", src);
  // The ceiling is shared state, so it is reset before the assertions: a failed ASSERT leaves the
  // test at once and would otherwise carry the 3 into later tests.
  kit::SetMaxListItemsForTest(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "too many items: a list may hold at most 3; lower max or narrow the range");
  kit::SetMaxListItemsForTest(4);
  r = Run("abab", src);
  kit::SetMaxListItemsForTest(0);
  ASSERT_TRUE(r) << r.error().message();
  // Exactly as many hits as the ceiling allows is still accepted.
  EXPECT_EQ((*r)[0].Hits.size(), 4u);
}

TEST_F(RulesRun, HexMatchesEveryByteValue) {
  std::string all(256, '\0');
  // Each byte's value equals its offset, so the expected hit for byte b is at offset b.
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<char>(i);
  // The sample takes in a line feed, the metacharacters "*" and "\", and values from 0x80 up,
  // which must match as single bytes and not as parts of encoded characters.
  for (int b : {0x00, 0x0a, 0x2a, 0x5c, 0x7f, 0x80, 0xc3, 0xff}) {
    const std::string def = "{ " + kit::HexEncode(kit::Bytes{static_cast<uint8_t>(b)}) + " }";
    SCOPED_TRACE(def);
    EXPECT_EQ(Hits(all, One(def)), "$a@" + std::to_string(b) + "+1");
  }
  // Hex hits do not overlap.
  EXPECT_EQ(Hits("aaaa", One("{ 61 61 }")), "$a@0+2 $a@2+2");
  // Text hits may share bytes: the search resumes one byte after the start of the last hit, giving
  // 0, 1 and 2 where the hex string gives 0 and 2.
  EXPECT_EQ(Hits("aaaa", One("\"aa\"")), "$a@0+2 $a@1+2 $a@2+2");
}

TEST(RulesPatterns, WideAndNoCase) {
  // The length is given explicitly because the view would otherwise end at the first zero byte.
  EXPECT_EQ(kit::AsText(utf16LEBytes(kit::AsBytes("ab"))), std::string_view("a\0b\0", 4));
  // The dot is escaped so that it matches just a dot; each zero byte is written as an escape in
  // the pattern.
  EXPECT_EQ(wideNoCasePattern(kit::AsBytes("a.")), "(?i)a\\x00\\.\\x00");
  EXPECT_TRUE(isWordByte('_'));
  EXPECT_TRUE(isWordByte('Z'));
  EXPECT_TRUE(isWordByte('7'));
  EXPECT_FALSE(isWordByte('-'));
  // A letter in some single-byte encodings, but outside ASCII and so no word byte.
  EXPECT_FALSE(isWordByte(0xe9));
}

}  // namespace
}  // namespace quillmora::analysis
