// Pattern rules: named rules whose strings (text literals, hex byte patterns
// with wildcards, regular expressions) are searched over a byte range of a
// document, and whose condition over the strings found decides whether the
// rule matched.
//
//   rule name : tag1 tag2 {
//     strings:
//       $a = "text" nocase wide fullword
//       $b = { 4D 5A ?? 90 }
//       $c = /regex/ nocase
//     condition:
//       $a and ($b or not $c)
//   }
//
// The language is deliberately small. Text literals are taken exactly as
// written (a backslash and the character after it both belong to the
// literal); in a hex string every two characters, blanks removed, are one
// byte: "??" any byte, two hex digits that byte, any other pair its two
// characters literally (so jumps and alternatives have no meaning). Hex and
// regular-expression hits never overlap; text hits do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/analysis/search.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/regex/regex.h"

namespace quillmora::analysis {

// One string definition of a rule.
struct RuleString {
  std::string ID;     // with its leading "$"
  std::string Kind;   // "ascii" (a text string), "hex" or "regex"
  std::string Value;  // as written, delimiters included
  kit::Bytes raw;     // the literal of a text string (empty otherwise)
  // The pattern of a hex string (byte mode) or a regular expression (text
  // mode); none for a text string.
  std::optional<regex::Regex> regex;
  bool nocase = false;
  bool ascii = false;  // a text string given neither ascii nor wide has it set
  bool wide = false;
  bool fullword = false;
};

struct Rule {
  std::string Name;
  std::vector<std::string> Tags;     // after the header's colon, in order
  std::vector<RuleString> Strings;   // in source order
  std::string Condition;             // trimmed
};

// The hits found for each string ID of one rule. An ID with an empty list,
// or none at all, has no hits.
using RuleHitLists = std::map<std::string, std::vector<SearchHit>, std::less<>>;

// One hit of one string of a rule.
struct RuleHit {
  std::string ID;  // with its "$"
  SearchHit Hit;
};

// The outcome of one rule: listed whether or not it matched.
struct RuleResult {
  std::string Name;
  std::vector<std::string> Tags;
  bool Matched = false;
  // Every hit of every string, string by string in the order in which each
  // ID first appears among the rule's definitions, each string's hits in
  // its own order. Empty when no string was found.
  std::vector<RuleHit> Hits;
};

inline constexpr int64_t kDefaultRuleMax = 1000;

// ---- The language ----

// Cuts the source into rules and parses them in order; the first failing
// rule's error ends the parse. Errors: "malformed rule", "rule missing
// condition", "bad string line: <line>", "unterminated string literal",
// "unterminated regex", "unterminated hex string", "unknown string form:
// <text>", "unknown string modifier: <word>", and the compiler's message for
// a regular expression that does not compile. An unfinished rule at the end
// of the source is dropped without an error.
kit::Result<std::vector<Rule>> ParseRules(std::string_view source);

// The rule texts, each from "rule " through the "}" that closes its first
// "{" (braces are counted everywhere, inside literals too).
std::vector<std::string_view> splitRules(std::string_view source);
kit::Result<Rule> parseRule(std::string_view text);
kit::Result<RuleString> parseRuleString(std::string_view line);

// The value with its delimiters and the modifier words after it.
struct RuleValueParts {
  std::string_view value;
  std::vector<std::string_view> modifiers;
};
kit::Result<RuleValueParts> splitRuleValueModifiers(std::string_view value);

// The byte-mode pattern of the text between a hex string's braces (without
// the leading "(?s)").
std::string regexFromHexPattern(std::string_view hex);

// The same hex text as the fixed-length byte pattern its expression
// matches: byte i of a match equals bytes[i] where mask[i] is 0xFF and is
// any byte where it is 0.
struct HexPattern {
  kit::Bytes bytes;
  kit::Bytes mask;
};
HexPattern hexMaskedPattern(std::string_view hex);

// ---- Conditions ----

// Whether the rule's condition holds over its hit lists. Never fails: what
// it cannot read is false. Runs in time and memory linear in the condition,
// without recursion, however deeply it nests.
bool evalCondition(const RuleHitLists& hits, const Rule& rule);

// "<all|any|count> of ( $x, ... )": whether the condition has that form and,
// when it has, its value.
struct SetCondition {
  bool applies = false;
  bool result = false;
};
SetCondition evalRuleSetCondition(std::string_view condition, const RuleHitLists& hits);

// "1", "2", "3", "one", "two", "three" in any case, or a decimal integer with
// an optional sign.
std::optional<int64_t> parseRuleCount(std::string_view word);

// Blanks (space, tab, line feed, carriage return) separate tokens; "(", ")",
// "," and "!" are tokens by themselves; any other run is one token.
std::vector<std::string_view> tokenizeCondition(std::string_view condition);

// The boolean expression over the tokens (or/and/not/!, parentheses, true,
// false, $ids), with a missing ")" accepted and tokens after a complete
// expression ignored.
bool evalConditionTokens(std::span<const std::string_view> tokens, const RuleHitLists& hits);

// ---- Evaluation ----

// Searches every string of every rule over [start, start + length) (a
// negative length: to the end), at most max hits per string (0 or less:
// 1000), and decides each rule. A search error ends the run with that error
// and no results, and so does a rule whose hits would pass the list ceiling
// (kit::TooManyItems). Each string finds what a search of its own over the
// range would find, but the range is read once: text literals and hex
// strings are all found in one pass of one multi-pattern matcher over each
// chunk, and only regular expressions (and nocase text outside ASCII) are
// searched with their expression, over the same chunks.
kit::Result<std::vector<RuleResult>> RunRulesContext(const Context& ctx,
                                                     const document::Document& doc,
                                                     int64_t start, int64_t length,
                                                     const std::vector<Rule>& rules, int64_t max);
kit::Result<std::vector<RuleResult>> RunRules(const document::Document& doc, int64_t start,
                                              int64_t length, const std::vector<Rule>& rules,
                                              int64_t max);

// What one run did, for tests that bound an engine's work by counting it.
struct RuleScanWork {
  int64_t chunks = 0;      // chunks read from the document
  int64_t bytes_read = 0;  // bytes read, read-ahead included
  int64_t matched = 0;     // bytes the multi-pattern matcher went over
  int64_t candidates = 0;  // occurrences of pattern pieces handed to strings
  int64_t compared = 0;    // bytes compared to confirm candidates
  int64_t positions = 0;   // positions of hex strings of wildcards alone
  // Chunks where a string's own search took over from the matcher (a nocase
  // text where a folding character completes a match, candidates that cost
  // too much comparing).
  int64_t regex_chunks = 0;
  // Chunks searched with a string's expression (regular expressions,
  // nocase text outside ASCII), one per string and chunk.
  int64_t expression_chunks = 0;
};

// RunRulesContext, adding what it did to *work.
kit::Result<std::vector<RuleResult>> runRulesCounted(const Context& ctx, const document::Document& doc,
                                                     int64_t start, int64_t length,
                                                     const std::vector<Rule>& rules, int64_t max,
                                                     RuleScanWork& work);

// One rule's result from the hit lists of its strings: its condition
// decided, its hits listed ID by ID in the order each ID first appears
// among the definitions. Fails with kit::TooManyItems() past the list
// ceiling.
kit::Result<RuleResult> ruleResultOf(const Rule& rule, const RuleHitLists& lists);

// The hits of one text string: the narrow form (when ascii is set) in
// ascending offsets, then the wide form (when wide is set), each searched
// with cap and filtered for whole words when fullword is set, the whole cut
// to cap.
kit::Result<std::vector<SearchHit>> searchRuleTextContext(const Context& ctx,
                                                          const document::Document& doc,
                                                          int64_t start, int64_t length,
                                                          int64_t cap, const RuleString& s);

// The case-blind pattern of the widened literal (each byte followed by a
// zero byte), metacharacters escaped.
std::string wideNoCasePattern(kit::ByteView raw);
// Each byte of the literal followed by a zero byte.
kit::Bytes utf16LEBytes(kit::ByteView raw);

// An ASCII letter, digit or "_".
bool isWordByte(uint8_t b);
// Whether a hit stands as a whole word in the document, its neighbours read
// from the whole document (not only the searched range); wide reads the
// neighbours as UTF-16LE code units. A neighbour that cannot be read counts
// as no word.
bool isFullWordHit(const document::Document& doc, int64_t offset, int64_t length, bool wide);
std::vector<SearchHit> filterFullWordHits(const document::Document& doc,
                                          std::vector<SearchHit> hits, bool wide);

}  // namespace quillmora::analysis
