// The one-pass evaluation of rule sets against the evaluation with every
// string a search of its own, and the work it does counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillmora/analysis/rules.h"
#include "quillmora/analysis/rules_reference.h"
#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {
namespace {

using namespace std::string_literals;
using testing::TempFiles;

// Results (or the error) in one text, hit by hit.
std::string Show(const kit::Result<std::vector<RuleResult>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const RuleResult& res : *r) {
    out += res.Name + (res.Matched ? "+" : "-") + ":";
    for (const RuleHit& h : res.Hits) {
      out += " " + h.ID + "@" + std::to_string(h.Hit.Offset) + "+" + std::to_string(h.Hit.Length) + "=" +
             std::string(std::string_view(h.Hit.Sample));
    }
    out += "\n";
  }
  return out;
}

class RulesScan : public ::testing::Test {
 protected:
  // Both evaluations of source over the document; the test fails where
  // they differ. Returns the one-pass results.
  std::string Both(const document::Document& doc, const std::string& source, int64_t max = 0,
                   int64_t start = 0, int64_t length = -1, RuleScanWork* work = nullptr) {
    auto rules = ParseRules(source);
    EXPECT_TRUE(rules) << rules.error().message();
    if (!rules) return "parse error";
    RuleScanWork w;
    const std::string got =
        Show(runRulesCounted(Context::Background(), doc, start, length, *rules, max, w));
    const std::string want =
        Show(testing::RunRulesPerString(Context::Background(), doc, start, length, *rules, max));
    EXPECT_EQ(got, want) << source << "\nmax " << max << " start " << start << " length " << length;
    if (work != nullptr) *work = w;
    return got;
  }
  std::string Both(std::string_view bytes, const std::string& source, int64_t max = 0) {
    auto doc = files_.Doc(bytes);
    return Both(*doc, source, max);
  }
  static std::string One(std::string_view def) {
    return "rule r { strings:\n $a = " + std::string(def) + "\n condition: $a }";
  }

  TempFiles files_;
};

// Random rule sets over random documents: text of every modifier mix, hex
// strings with wildcards and pairs that are not hex digits, a few regular
// expressions; documents from a small alphabet with the strings planted in
// any case, widened, and with the two characters outside ASCII that fold to
// s and k; every cap, ranges that start and end anywhere, also past the
// document's end. Two of every ten rounds use documents of 2.2 MiB so that
// chunk edges fall among the hits.
TEST_F(RulesScan, MatchesTheSearchOfEachString) {
  std::mt19937_64 rng(20270103);
  const std::vector<std::string> pieces = {"a", "s", "k", "S", "K", "_", " ", "\0"s, "\xC5\xBF", "\xE2\x84\xAA",
                                           "\xE2\x84", "\xC5", "\xFF", "MZ", "ask", "Sk", "x", "1"};
  auto pick = [&](size_t n) { return rng() % n; };
  for (int round = 0; round < 160; ++round) {
    std::vector<std::string> lits;
    std::string src;
    const int n_rules = 1 + static_cast<int>(pick(4));
    for (int r = 0; r < n_rules; ++r) {
      src += "rule r" + std::to_string(r) + " {\n strings:\n";
      const int n_strings = 1 + static_cast<int>(pick(5));
      for (int i = 0; i < n_strings; ++i) {
        const std::string id = "$s" + std::to_string(pick(4));
        switch (pick(7)) {
          case 0:
          case 1:
          case 2: {
            std::string lit;
            const size_t len = 1 + pick(4);
            for (size_t k = 0; k < len; ++k) {
              const std::string& p = pieces[pick(7)];  // ASCII pieces (no quotes or NUL)
              lit += p == "\0"s ? "a" : p;
            }
            if (pick(8) == 0) lit += "\xC3\xA9";  // not ASCII
            lits.push_back(lit);
            std::string mods;
            for (const char* m : {" nocase", " wide", " ascii", " fullword"}) {
              if (pick(2)) mods += m;
            }
            src += " " + id + " = \"" + lit + "\"" + mods + "\n";
            break;
          }
          case 3:
          case 4:
          case 5: {
            std::string hex;
            const size_t len = 1 + pick(6);
            for (size_t k = 0; k < len; ++k) {
              switch (pick(6)) {
                case 0: hex += "?? "; break;
                case 1: hex += "61 "; break;
                case 2: hex += "73 "; break;
                case 3: hex += "4B "; break;
                case 4: hex += "00 "; break;
                default: hex += pick(4) == 0 ? "4? " : "C5 "; break;
              }
            }
            if (pick(10) == 0) hex = "?? ?? ";
            src += " " + id + " = { " + hex + "}" + (pick(4) == 0 ? " fullword" : "") + "\n";
            break;
          }
          default:
            src += " " + id + " = /a[sk]+|K/" + (pick(2) ? " nocase" : "") + "\n";
            break;
        }
      }
      src += " condition:\n  any of them\n}\n";
    }
    const bool big = round % 10 < 2;
    const size_t size = big ? (size_t{22} << 20) / 10 : pick(3000);
    std::string data;
    while (data.size() < size) {
      if (pick(4) == 0 && !lits.empty()) {
        std::string p = lits[pick(lits.size())];
        for (char& c : p) {
          if (pick(2) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        if (pick(3) == 0) {
          std::string w;
          for (char c : p) w += std::string{c, '\0'};
          p = w;
        }
        data += p;
      } else {
        data += pieces[pick(pieces.size())];
      }
    }
    data.resize(size);
    auto doc = files_.Doc(data);
    const int64_t maxes[] = {0, 1, 3, 50};
    const int64_t max = maxes[pick(4)];
    int64_t start = 0, length = -1;
    if (round % 3 == 1 && size > 0) {
      start = static_cast<int64_t>(pick(size + 1));
      length = pick(4) == 0 ? -1 : static_cast<int64_t>(pick(size + (size_t{3} << 20)));
    }
    SCOPED_TRACE("round " + std::to_string(round));
    Both(*doc, src, max, start, length);
    if (::testing::Test::HasFailure()) return;
  }
}

// U+017F and U+212A are s and k to a nocase string's expression: matches
// that take them, next to and across the ASCII ones, around a chunk edge
// and in the read-ahead, narrow and wide.
TEST_F(RulesScan, CharactersThatFoldToAscii) {
  const std::string long_s = "\xC5\xBF", kelvin = "\xE2\x84\xAA";
  struct Case {
    std::string def;
    std::string data;
  } cases[] = {
      {"\"mask\" nocase", "mask MASK ma" + long_s + "k MA" + long_s + kelvin + " ma" + kelvin},
      {"\"ss\" nocase", "s" + long_s + long_s + "s" + long_s + "ss"},
      {"\"k\" nocase", kelvin + "k" + kelvin + "\xE2\x84" + "k"},
      {"\"sk\" nocase wide", "s\0" + long_s + "\0k\0"s + "S\0"s + kelvin + "\0"s},
      {"\"as\" nocase fullword", "as a" + long_s + " x" + long_s + "_as"},
      {"\"a\" nocase", "a" + long_s + "A"},  // no s or k: the characters do not matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    const std::string got = Both(c.data, One(c.def));
    EXPECT_NE(got.find('@'), std::string::npos);
  }
  // Across the edge of the first chunk, with a match that begins in it
  // and ends in the read-ahead.
  RuleScanWork work;
  std::string data(size_t{1} << 20, 'x');
  data.replace(data.size() - 3, 3, "ma" + long_s.substr(0, 1));
  data += long_s.substr(1) + "k mask" + std::string(5000, 'y') + "ma" + long_s + "k";
  data += std::string(size_t{1} << 20, 'y') + "MASK" + long_s + kelvin;
  auto doc = files_.Doc(data);
  EXPECT_EQ(Both(*doc, One("\"mask\" nocase"), 0, 0, -1, &work),
            "r+: $a@1048573+5=6d61c5bf6b $a@1048579+4=6d61736b $a@1053583+5=6d61c5bf6b "
            "$a@2102164+4=4d41534b\n");
  // Only the chunks holding such a match took the expression.
  EXPECT_EQ(work.regex_chunks, 2);
  EXPECT_EQ(work.chunks, 3);
}

// Hex strings: the pieces the matcher looks for and the bytes compared
// around them, wildcards alone, pairs that are not hex digits, letters of
// either case (the matcher folds them, the string does not), a string
// longer than the read-ahead and successive matches that restart at each
// chunk.
TEST_F(RulesScan, HexStrings) {
  const std::string data = "MZ\x90\x00mz\x90\x00 aaaaaa 4?4? \x00\x00\x00\x00\x01 AbAb abab"s;
  for (const char* def : {"{ 4D 5A ?? 00 }", "{ 4d 5a }", "{ 61 61 }", "{ 61 ?? 61 }", "{ 4? }",
                          "{ 00 00 00 01 }", "{ ?? 00 ?? 00 }", "{ 41 62 }", "{ 61 62 61 }",
                          "{ ?? }", "{ ?? ?? ?? }", "{ }", "{ 4 }", "{ 00 } fullword", "{ 61 } fullword"}) {
    SCOPED_TRACE(def);
    Both(data, One(def));
    Both(data, One(def), 2);
  }
  // Matches that begin at the end of one chunk run into the next chunk,
  // which searches from its own start again.
  std::string big((size_t{1} << 20) + 9000, 'a');
  auto doc = files_.Doc(big);
  for (const char* def : {"{ 61 61 61 }", "{ ?? ?? ?? }", "{ ?? 61 ?? }"}) {
    SCOPED_TRACE(def);
    Both(*doc, One(def), 400000, 1);
  }
}

// Text strings: every occurrence of a plain literal (overlapping, and a
// literal longer than the read-ahead of the others), letters compared
// exactly after the folding matcher, the same piece in several strings and
// rules, an empty literal, literals outside ASCII, the caps.
TEST_F(RulesScan, TextStrings) {
  const std::string data = "aaaa AAAA aAaA Cat cat CAT c\0a\0t\0 C\0A\0T\0 caf\xC3\xA9 CAF\xC3\x89 \xC3\xA9"s;
  for (const char* def : {"\"aa\"", "\"aa\" nocase", "\"AA\"", "\"cat\" ascii wide", "\"cat\" wide nocase",
                          "\"caf\xC3\xA9\" nocase", "\"caf\xC3\xA9\" nocase wide", "\"\xC3\xA9\" wide",
                          "\"\" nocase", "\"\" wide", "\"t\" fullword", "\"a\" nocase fullword"}) {
    SCOPED_TRACE(def);
    Both(data, One(def));
    Both(data, One(def), 3);
  }
  Both(data,
       "rule a { strings:\n $x = \"cat\"\n $y = \"cat\" nocase\n $x = \"CAT\"\n condition: $x }\n"
       "rule b { strings:\n $x = \"cat\" wide\n $z = { 63 61 74 }\n condition: all of them }\n"
       "rule c { strings:\n $e = \"\"\n condition: true }\n");
  std::string longer(6000, 'q');
  std::string big(size_t{1} << 20, 'z');
  big.replace(big.size() - 100, 100, longer.substr(0, 100));
  big += longer + "zz" + longer;
  auto doc = files_.Doc(big);
  Both(*doc, One("\"" + longer + "\""), 0);
  Both(*doc, "rule r { strings:\n $a = \"" + longer + "\" nocase\n $b = \"qq\"\n $c = \"zq\"\n condition: $a }", 5);
}

// A hex string of wildcards alone, and one of 5,000 wildcards before 4D 5A:
// each position of the first is visited once, the second is found through
// its two fixed bytes without comparing a wildcard, and the range is read
// once (with its read-ahead).
TEST_F(RulesScan, WildcardsDoWorkLinearInTheRange) {
  std::string data(size_t{2} << 20, '\x90');
  for (size_t at = 6000; at + 2 < data.size(); at += 7919) data.replace(at, 2, "MZ");
  auto doc = files_.Doc(data);
  const int64_t size = static_cast<int64_t>(data.size());
  std::string wild = "{ ";
  for (int i = 0; i < 4000; ++i) wild += "?? ";
  auto rules = ParseRules(One(wild + "}"));
  ASSERT_TRUE(rules);
  RuleScanWork work;
  auto r = runRulesCounted(Context::Background(), *doc, 0, -1, *rules, 100000, work);
  ASSERT_TRUE(r) << r.error().message();
  // The first 1 MiB chunk holds 263 matches of 4,000 bytes, the last of
  // them running into its read-ahead; the second, at the end of the range,
  // 262.
  ASSERT_EQ((*r)[0].Hits.size(), 263u + 262);
  EXPECT_EQ((*r)[0].Hits[262].Hit.Offset, 262 * 4000);
  EXPECT_EQ((*r)[0].Hits[263].Hit.Offset, 1 << 20);
  EXPECT_EQ(work.positions, 263 + 262);
  EXPECT_EQ(work.matched, 0);
  EXPECT_EQ(work.chunks, 2);
  EXPECT_LE(work.bytes_read, size + 4096);

  std::string wild_mz = "{ ";
  for (int i = 0; i < 5000; ++i) wild_mz += "?? ";
  rules = ParseRules(One(wild_mz + "4D 5A }"));
  ASSERT_TRUE(rules);
  work = {};
  r = runRulesCounted(Context::Background(), *doc, 0, -1, *rules, 100000, work);
  ASSERT_TRUE(r) << r.error().message();
  // Brute force: successive non-overlapping matches per chunk.
  std::vector<int64_t> want;
  for (int64_t pos = 0; pos < size; pos += 1 << 20) {
    const int64_t own = std::min<int64_t>(1 << 20, size - pos);
    const int64_t limit = std::min<int64_t>(size, pos + own + 4096);
    for (int64_t at = pos; at < pos + own && at + 5002 <= limit; ++at) {
      if (data.compare(static_cast<size_t>(at + 5000), 2, "MZ") == 0) {
        want.push_back(at);
        at += 5001;
      }
    }
  }
  std::vector<int64_t> got;
  for (const RuleHit& h : (*r)[0].Hits) got.push_back(h.Hit.Offset);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(want.empty());
  // Only the two letters of the piece are compared again, for their case.
  EXPECT_LE(work.candidates, size / 7919 + 2);
  EXPECT_LE(work.compared, 2 * work.candidates);
  EXPECT_LE(work.matched, size + 2 * 4096);
  EXPECT_LE(work.bytes_read, size + 4096);
}

// Periodic strings over periodic text, where nearly every byte is a
// candidate that fails only after thousands of bytes compared: a hex string
// of 20,000 fixed bytes, one of 300 fixed bytes between wildcards, and a
// literal whose case differs only at the end of each run. Each compares at
// most a few bytes per byte of a chunk before its own search (or, for the
// wildcards, a bit-parallel compare) takes over the rest of the chunk, and
// finds the same hits.
TEST_F(RulesScan, PeriodicCandidatesCompareBoundedWork) {
  const int64_t size = (int64_t{5} << 20) / 2;
  std::string bs(static_cast<size_t>(size), 'b');
  bs.replace(static_cast<size_t>(size) - 30000, 20001, std::string(20000, 'b') + "a");
  std::string as;
  while (as.size() < static_cast<size_t>(size)) as += std::string(2999, 'a') + "A";
  as += std::string(3000, 'a');
  std::string hex = "{ ", gaps = "{ ";
  for (int i = 0; i < 20000; ++i) hex += "62 ";
  hex += "61 }";
  for (int i = 0; i < 300; ++i) gaps += "62 ?? ";
  gaps += "61 }";
  std::string gapped = bs;
  for (size_t at = 1000; at + 700 < gapped.size(); at += 100000) gapped[at + 600] = 'a';
  struct Case {
    std::string data;
    std::string def;
  } cases[] = {
      {bs, hex},
      {gapped, gaps},
      {as, "\"" + std::string(3000, 'a') + "\""},
  };
  for (const Case& c : cases) {
    auto doc = files_.Doc(c.data);
    RuleScanWork work;
    const std::string got = Both(*doc, One(c.def), 0, 0, -1, &work);
    EXPECT_NE(got.find('@'), std::string::npos);
    EXPECT_LE(work.compared, work.chunks * (8 * (int64_t{1} << 20) + 65536 + 20001 + (int64_t{1} << 20) * 80));
  }
}

// A rule set of many strings reads the range once and goes over it once
// with the matcher; only the regular expression is searched with its
// expression, over the same chunks.
TEST_F(RulesScan, OnePassForLiteralsAndHex) {
  std::string data;
  while (data.size() < (size_t{3} << 20)) data += "lorem ipsum MZ\x90 dolor \x7F" "ELF sit amet ";
  data.resize(size_t{3} << 20);
  auto doc = files_.Doc(data);
  std::string src;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    src += "rule r" + n + " { strings:\n $a = \"absent" + n + "\" ascii wide\n $b = \"AMET" + n +
           "\" nocase\n $c = { 7F 45 4C 46 0" + n.substr(0, 1) + " }\n $d = { 4D 5A ?? 6" + n.substr(0, 1) +
           " }\n condition: any of them }\n";
  }
  src += "rule re { strings:\n $r = /dolor [a-z]+ amet/\n condition: $r }\n";
  RuleScanWork work;
  Both(*doc, src, 0, 0, -1, &work);
  EXPECT_EQ(work.chunks, 3);
  EXPECT_LE(work.bytes_read, static_cast<int64_t>(data.size()) + 2 * 4096);
  EXPECT_LE(work.matched, work.bytes_read);
  EXPECT_EQ(work.expression_chunks, 3);
  EXPECT_EQ(work.regex_chunks, 0);
}

// Errors come from the first string that would have failed, whatever the
// kind of the strings before it.
TEST_F(RulesScan, FirstErrorInOrder) {
  auto doc = files_.Doc("abcabc");
  for (const std::string& src : {
           "rule a { strings:\n $a = \"a\"\n $b = \"\"\n $c = /c/\n condition: $a }"s,
           "rule a { strings:\n $a = /b/\n $b = \"\" wide\n condition: $a }"s,
           "rule a { strings:\n $a = \"\" nocase wide\n $b = \"x\" wide\n condition: $a }"s,
           "rule a { strings:\n $a = { 61 }\n condition: $a }\nrule b { strings:\n $b = \"\"\n condition: $b }"s,
       }) {
    Both(*doc, src);
    Both(*doc, src, 0, 2, 3 << 20);  // the second chunk starts past the end
    Both(*doc, src, 1, 0, 3 << 20);  // a cap of 1 ends some searches first
  }
  // Past the end at once, and an empty range past it.
  Both(*doc, One("\"a\""), 0, 7, 1);
  Both(*doc, One("{ ?? }"), 0, 7, 0);
}

// A client that goes away stops a long search inside a string, not only
// between chunks or strings: one chunk of bytes where a hex string of
// 20,000 fixed bytes between 20,000 wildcards has a candidate at every
// byte, each failing at its end, so that the bit-parallel compare takes
// over the chunk (about a second of work). The cancel comes from another
// thread once the search is under way; a cancel that came before the chunk
// was read is tried again.
TEST_F(RulesScan, CancelledInsideAString) {
  const std::string data(size_t{1} << 20, 'b');
  auto doc = files_.Doc(data);
  std::string def = "{ ";
  for (int i = 0; i < 20000; ++i) def += "62 ?? ";
  auto rules = ParseRules(One(def + "61 }"));
  ASSERT_TRUE(rules);
  bool inside = false;
  // Each attempt waits four times longer (slow builds take longer to reach
  // the chunk); one that the search outran tells nothing either.
  std::chrono::milliseconds wait(20);
  for (int attempt = 0; attempt < 5 && !inside; ++attempt, wait *= 4) {
    Context ctx;
    RuleScanWork work;
    std::thread cancel([&] {
      std::this_thread::sleep_for(wait);
      ctx.Cancel();
    });
    auto r = runRulesCounted(ctx, *doc, 0, -1, *rules, 0, work);
    cancel.join();
    if (r) continue;
    EXPECT_EQ(r.error().message(), "context canceled");
    inside = work.candidates > 0;
  }
  EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace quillmora::analysis
