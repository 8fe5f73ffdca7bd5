#include "quillmora/regex/regex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quillmora/kit/text.h"

namespace quillmora::regex {
namespace {

kit::Bytes B(std::string_view s) { return kit::ToBytes(s); }

std::string Show(const std::vector<Span>& spans) {
  std::string out;
  for (const auto& s : spans) out += "[" + std::to_string(s.begin) + "," + std::to_string(s.end) + ")";
  return out;
}

struct Case {
  const char* name;
  std::string pattern;
  std::string text;
  Mode mode;
  std::string want;  // Show() of the expected matches
};

TEST(RegexTest, MatchTable) {
  const std::vector<Case> cases = {
      // A stray byte is one character, U+FFFD, one byte long.
      {"dot over stray byte", "a.b", "a\xff" "b", Mode::Text, "[0,3)"},
      {"class excludes only x", "[^x]", "x\xffx", Mode::Text, "[1,2)"},
      {"named replacement char", "\\x{FFFD}", "\xff", Mode::Text, "[0,1)"},
      {"real replacement char", "\\x{FFFD}", "\xef\xbf\xbd", Mode::Text, "[0,3)"},
      {"surrogate is three strays", ".", "\xed\xa0\x80", Mode::Text, "[0,1)[1,2)[2,3)"},
      {"overlong two-byte", ".", "\xc0\x80", Mode::Text, "[0,1)[1,2)"},
      {"overlong three-byte", ".", "\xe0\x80\xaf", Mode::Text, "[0,1)[1,2)[2,3)"},
      {"past U+10FFFF", ".", "\xf4\x90\x80\x80", Mode::Text, "[0,1)[1,2)[2,3)[3,4)"},
      {"stray continuation", "a.", "a\x80", Mode::Text, "[0,2)"},
      {"valid euro is one char", ".", "\xe2\x82\xac", Mode::Text, "[0,3)"},
      {"cut sequence at end", ".", "a\xe2\x82", Mode::Text, "[0,1)[1,2)[2,3)"},
      {"cut sequence then ascii", "..", "\xe2\x82" "a", Mode::Text, "[0,2)"},
      {"xff names U+00FF not byte FF", "\\xff", "\xff", Mode::Text, ""},
      {"xff matches C3 BF", "\\xff", "\xc3\xbf", Mode::Text, "[0,2)"},
      // Empty matches: one character on, none abutting the previous match.
      {"x* over two strays", "x*", "\xff\xff", Mode::Text, "[0,0)[1,1)[2,2)"},
      {"a* over bab", "a*", "bab", Mode::Text, "[0,0)[1,2)[3,3)"},
      {"empty after match dropped", "a|", "ab", Mode::Text, "[0,1)[2,2)"},
      {"not-boundary never inside a char", "\\B", "\xc3\xa9", Mode::Text, "[0,0)[2,2)"},
      {"not-boundary beside stray", "\\B", "\xff", Mode::Text, "[0,0)[1,1)"},
      // Later searches see the real preceding text.
      {"caret only at text start", "^a", "aa", Mode::Text, "[0,1)"},
      {"word boundary context", "\\ba", "aa a", Mode::Text, "[0,1)[3,4)"},
      {"multiline caret", "(?m)^a", "aa\na", Mode::Text, "[0,1)[3,4)"},
      {"leftmost-first not longest", "a|ab", "ab", Mode::Text, "[0,1)"},
      {"dot stops at newline", "a.", "a\na.", Mode::Text, "[2,4)"},
      // Byte mode: one byte per character.
      {"byte xff", "\\xff", "\xff", Mode::Byte, "[0,1)"},
      {"byte any class", "[\\x00-\\xff]", std::string("\x00\xff\x80", 3), Mode::Byte, "[0,1)[1,2)[2,3)"},
      {"byte dot over two-byte char", ".", "\xc3\xa9", Mode::Byte, "[0,1)[1,2)"},
      {"byte x* over strays", "x*", "\xff\xff", Mode::Byte, "[0,0)[1,1)[2,2)"},
      {"byte raw high pattern byte", "\xe9", "a\xe9", Mode::Byte, "[1,2)"},
      // Patterns keep their NUL bytes.
      {"nul in pattern", std::string("a\0b", 3), std::string("xa\0b", 4), Mode::Text, "[1,4)"},
      {"escaped C is literal", "\\\\C", "\\C", Mode::Text, "[0,2)"},
      {"quoted C is literal", "\\Q\\C\\E", "\\C", Mode::Text, "[0,2)"},
      {"empty text", "a*", "", Mode::Text, "[0,0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto re = Regex::Compile(c.pattern, c.mode);
    ASSERT_TRUE(re.has_value()) << re.error().message();
    EXPECT_EQ(Show(re->FindAll(kit::AsBytes(c.text))), c.want);
    // A prepared subject gives the same answer.
    Subject s(kit::AsBytes(c.text));
    EXPECT_EQ(Show(re->FindAll(s)), c.want);
    EXPECT_EQ(re->Matches(kit::AsBytes(c.text)), !c.want.empty());
  }
}

TEST(RegexTest, CompileErrors) {
  struct E {
    std::string pattern;
    Mode mode;
    std::string want;
  };
  const std::vector<E> cases = {
      {"[", Mode::Text, "missing ]: ["},
      {"a\\Cb", Mode::Text, "invalid escape sequence: \\C"},
      {"\\C", Mode::Byte, "invalid escape sequence: \\C"},
      {"\\Q..\\E\\C", Mode::Text, "invalid escape sequence: \\C"},
      {"a)", Mode::Text, "unexpected ): a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    testing::internal::CaptureStderr();
    auto re = Regex::Compile(c.pattern, c.mode);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error().message(), c.want);
    EXPECT_EQ(err, "") << "the library wrote to standard error";
  }
}

TEST(RegexTest, LimitAndGroups) {
  auto re = Regex::Compile("a");
  ASSERT_TRUE(re);
  EXPECT_EQ(Show(re->FindAll(kit::AsBytes("aaaa"), 2)), "[0,1)[1,2)");
  EXPECT_EQ(Show(re->FindAll(kit::AsBytes("aaaa"), 0)), "");

  auto alt = Regex::Compile("(a)|(b)");
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->Groups(), 2);
  auto g = alt->FindGroups(kit::AsBytes("xb"));
  EXPECT_EQ(Show(g), "[1,2)[-1,-1)[1,2)");

  // Group offsets are document offsets across stray bytes.
  auto two = Regex::Compile("(.)(b)");
  ASSERT_TRUE(two);
  auto all = two->FindAllGroups(B("\xff" "b\xfe\xfd" "b"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Show(all[0]), "[0,2)[0,1)[1,2)");
  EXPECT_EQ(Show(all[1]), "[3,5)[3,4)[4,5)");
  EXPECT_TRUE(two->FindGroups(kit::AsBytes("zz")).empty());
}

TEST(RegexTest, SubjectMap) {
  kit::Bytes raw = B("a\xff" "bc\x80\xe2\x82\xac");
  Subject s(raw);
  ASSERT_TRUE(s.transcoded());
  EXPECT_EQ(s.view(), "a\xef\xbf\xbd" "bc\xef\xbf\xbd\xe2\x82\xac");
  for (int64_t i = 0; i <= static_cast<int64_t>(raw.size()); ++i) {
    EXPECT_EQ(s.ToRaw(s.ToView(i)), i) << i;
  }
  Subject clean(kit::AsBytes("plain \xe2\x82\xac"));
  EXPECT_FALSE(clean.transcoded());
  EXPECT_EQ(clean.ToRaw(5), 5);
}

// The transcoded view and both position maps against a plain decoding, one
// character at a time, over bytes that mix ASCII, every length of
// well-formed sequence, sequences cut short, surrogates, overlong forms and
// stray bytes, so that sequences straddle the 16-byte blocks and the
// 64-byte words of the map at every offset.
TEST(RegexTest, TranscodingMatchesPlainDecoding) {
  const std::vector<std::string> pieces = {
      "a", "Z", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xff", "\x80",
      "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xed\xa0\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80",
      "\xc2", "\xbf", "\xf5\x80"};
  std::mt19937 rng(7);
  Subject s;  // reused, as the search reuses it from chunk to chunk
  for (int round = 0; round < 300; ++round) {
    std::string raw;
    const size_t target = rng() % (round < 50 ? 40 : 700);
    const bool mostly_ascii = round % 3 == 0;
    while (raw.size() < target) {
      raw += mostly_ascii && rng() % 4 != 0 ? std::string(1 + rng() % 20, 'x') : pieces[rng() % pieces.size()];
    }
    // Reference: walk the characters with the plain decoder.
    std::string want;
    std::vector<int64_t> to_view(raw.size() + 1);
    bool any = false;
    for (size_t i = 0; i < raw.size();) {
      to_view[i] = static_cast<int64_t>(want.size());
      const kit::Rune r = kit::DecodeRune(raw, i);
      const uint8_t b = static_cast<uint8_t>(raw[i]);
      if (b >= 0x80 && r.len <= 1) {
        want += "\xef\xbf\xbd";
        any = true;
        ++i;
        continue;
      }
      const size_t len = static_cast<size_t>(r.len < 1 ? 1 : r.len);
      for (size_t k = 1; k < len; ++k) to_view[i + k] = -1;  // inside a character
      want.append(raw, i, len);
      i += len;
    }
    to_view[raw.size()] = static_cast<int64_t>(want.size());
    SCOPED_TRACE("round " + std::to_string(round));
    s.Assign(kit::AsBytes(raw));
    ASSERT_EQ(s.transcoded(), any);
    ASSERT_EQ(s.view(), want);
    MapHint forward;  // one walk over increasing positions, as a search makes
    for (size_t i = 0; i <= raw.size(); ++i) {
      if (to_view[i] < 0) continue;
      ASSERT_EQ(s.ToView(static_cast<int64_t>(i)), to_view[i]) << i;
      ASSERT_EQ(s.ToRaw(to_view[i]), static_cast<int64_t>(i)) << i;
      ASSERT_EQ(s.ToRaw(to_view[i], forward), static_cast<int64_t>(i)) << i;
      // Inside a replacement: the end of the stray byte.
      if (i < raw.size() && want.compare(static_cast<size_t>(to_view[i]), 3, "\xef\xbf\xbd") == 0 &&
          static_cast<uint8_t>(raw[i]) != 0xef) {
        ASSERT_EQ(s.ToRaw(to_view[i] + 1), static_cast<int64_t>(i + 1));
        ASSERT_EQ(s.ToRaw(to_view[i] + 2), static_cast<int64_t>(i + 1));
      }
    }
  }
}

// Expressions that consume ASCII only and never match empty read the raw
// bytes; their matches must be those over the transcoded view.
TEST(RegexTest, RawBytesOnlyWhenTheViewCannotMatter) {
  struct C {
    const char* pattern;
    bool raw;
  } cases[] = {
      {"https?://[a-z0-9.]+", true},
      {"[a-z]{3,}", true},
      {"\\bfoo\\b", true},
      {"(?m)^ab", true},
      {"^ab|cd$", true},
      {"\\Bx+", true},
      {"[[:digit:]]+", true},
      {"\\x41\\x42", true},
      {"\\w+\\s", true},
      {"[\\x00-\\x7f]{4}", true},
      {"(?P<name>ab)c", true},
      {"[]a]+", true},
      {"a\\.b\\-", true},
      {"a|bc|", false},       // matches empty
      {"x*", false},          // matches empty
      {"\\b", false},         // empty at a boundary only
      {"(?m)$", false},       // empty before a line feed
      {".", false},           // any character
      {"[^a]", false},        // negated class
      {"\\D", false},         // negated class
      {"[[:^alpha:]]", false},
      {"\\pL", false},
      {"(?i)k", false},       // folds to U+212A
      {"(?i:s)", false},      // folds to U+017F
      {"\\x{41}", false},     // braced hex: not looked into
      {"\\xc3", false},       // names U+00C3
      {"\xc3\xa9", false},    // a literal outside ASCII
      {"\\Qab\\E", false},
      {"\\101", false},       // octal
      // Patterns that need the view but begin with an ASCII text: only the
      // bytes from its first occurrence on are transcoded.
      {"foo[^a]", false},
      {"http://[^ ]*", false},
      {"ab\\b.?", false},
      {"s.", false},
      {"x\\B.", false},
      {"\\]a.", false},
      {"(?m)^ab.", false},
      {"\\bfoo.", false},
      {"ab(c|d).", false},
  };
  const std::vector<std::string> pieces = {
      "foo", " ", "http://a.b9", "ab", "cd", "\n", "x", "K", "s", "1234", "_", "\xe2\x84\xaa", "\xc5\xbf",
      "\xc3\xa9", "\xff", "\x80", "\xed\xa0\x80", "\xf0\x9f\x98", std::string(1, '\0'), "\t", "]a"};
  std::mt19937 rng(11);
  std::vector<std::string> texts = {"", "ab", "\xff" "foo\xff", "\xe2\x84\xaa" "foo"};
  for (int t = 0; t < 60; ++t) {
    std::string text;
    for (size_t n = rng() % 120; n > 0; --n) text += pieces[rng() % pieces.size()];
    texts.push_back(text);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::Compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error().message();
    EXPECT_EQ(re->rawSafe(), c.raw);
    EXPECT_TRUE(c.raw ? re->lead().empty() : true);
    for (const auto& text : texts) {
      SCOPED_TRACE(kit::HexEncode(kit::AsBytes(text)));
      const Subject view(kit::AsBytes(text));
      ASSERT_EQ(Show(re->FindAll(kit::AsBytes(text))), Show(re->FindAll(view)));
      Subject scratch;
      ASSERT_EQ(Show(re->FindAll(kit::AsBytes(text), 3, scratch)), Show(re->FindAll(view, 3)));
      const auto groups = re->FindAllGroups(kit::AsBytes(text));
      const auto want = re->FindAllGroups(view);
      ASSERT_EQ(groups.size(), want.size());
      for (size_t k = 0; k < groups.size(); ++k) ASSERT_EQ(Show(groups[k]), Show(want[k]));
      ASSERT_EQ(re->Matches(kit::AsBytes(text)), re->Matches(view));
    }
  }
}

// Random texts of well-formed characters of every length, stray bytes of
// every kind, whitespace and ASCII runs long enough to cross the 16-byte
// blocks of the scans.
std::vector<std::string> MixedTexts(unsigned seed, int count, size_t max_pieces) {
  const std::vector<std::string> pieces = {
      "a", "Z", "\n", " ", "\t", "_", "7", "ab", "foo", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\xef\xbf\xbd", "\xe2\x84\xaa", "\xc5\xbf", "\xff", "\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98",
      "\xed\xa0\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xc2", "\xbf", "\xf5\x80",
      std::string(1, '\0')};
  std::mt19937 rng(seed);
  std::vector<std::string> texts = {"", "a", "\xc3\xa9", "\xff", std::string(40, 'x') + "\xe2\x82\xac"};
  for (int t = 0; t < count; ++t) {
    std::string text;
    for (size_t n = rng() % max_pieces; n > 0; --n) {
      text += rng() % 5 == 0 ? std::string(1 + rng() % 40, 'x') : pieces[rng() % pieces.size()];
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(RegexTest, NarrowTextMap) {
  NarrowText nt;  // reused, as the search reuses it from chunk to chunk
  for (const std::string& raw : MixedTexts(5, 300, 120)) {
    SCOPED_TRACE(kit::HexEncode(kit::AsBytes(raw)));
    // Reference: each well-formed sequence of two or more bytes keeps its
    // first byte only.
    std::string want;
    std::vector<int64_t> starts;  // raw offset of each character
    for (size_t i = 0; i < raw.size();) {
      const kit::Rune r = kit::DecodeRune(raw, i);
      const size_t len = static_cast<uint8_t>(raw[i]) >= 0x80 && r.len > 1 ? static_cast<size_t>(r.len) : 1;
      starts.push_back(static_cast<int64_t>(i));
      want += raw[i];
      i += len;
    }
    starts.push_back(static_cast<int64_t>(raw.size()));
    nt.Assign(kit::AsBytes(raw));
    ASSERT_EQ(nt.view(), want);
    ASSERT_EQ(nt.narrowed(), want.size() != raw.size());
    NarrowText::Hint forward;
    for (size_t k = 0; k < starts.size(); ++k) {
      ASSERT_EQ(nt.ToRaw(static_cast<int64_t>(k), forward), starts[k]) << k;
      ASSERT_EQ(nt.ToView(starts[k]), static_cast<int64_t>(k)) << k;
    }
    // A hint left ahead of the position, or from far behind it.
    for (size_t k = starts.size(); k-- > 0;) {
      ASSERT_EQ(nt.ToRaw(static_cast<int64_t>(k), forward), starts[k]) << k;
      NarrowText::Hint fresh;
      ASSERT_EQ(nt.ToRaw(static_cast<int64_t>(k), fresh), starts[k]) << k;
    }
  }
}

// Expressions to which every character outside ASCII is alike search the
// one-byte-per-character text; their matches, groups and answers must be
// those over the transcoded view.
TEST(RegexTest, NarrowTextOnlyWhenCharactersOutsideAsciiAreAlike) {
  struct C {
    const char* pattern;
    bool narrow;
  } cases[] = {
      {"[^\\s]{20,}", true},
      {"[^\\s]{3,}", true},
      {"\\S+", true},
      {"(?s).{2}", true},
      {".", true},
      {"a.b", true},
      {"[^a]+", true},
      {"\\W\\w", true},
      {"\\D{2,5}?", true},
      {"[[:^alpha:]]x", true},
      {"[^]a]+", true},
      {"x*", false},           // matches empty
      {"\\B", false},          // matches empty, also between the bytes of a character
      {"a|", false},
      {"(?m)^", false},
      {"(?m)^.", true},
      {"(?U)(.)(b+)|(\\S)", true},
      {"\\b.", true},
      {"foo[^a]", true},       // after the lead text's window
      {"(?m)^ab.", true},
      {"[a-z]{3,}", false},    // reads raw bytes
      {"(?i)[^k]", false},     // folds to U+212A
      {"(?i:s).", false},      // folds to U+017F
      {"\\pL.", false},
      {"[^\\x{FFFD}]", false},
      {"\\xc3.", false},
      {"\xc3\xa9.", false},
      {"\\Q.\\E.", false},
      {"\\101.", false},
  };
  const std::vector<std::string> texts = MixedTexts(13, 80, 160);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::Compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error().message();
    EXPECT_EQ(re->narrow(), c.narrow);
    Subject scratch;  // reused across texts
    for (const auto& text : texts) {
      SCOPED_TRACE(kit::HexEncode(kit::AsBytes(text)));
      const Subject view(kit::AsBytes(text));
      ASSERT_EQ(Show(re->FindAll(kit::AsBytes(text))), Show(re->FindAll(view)));
      ASSERT_EQ(Show(re->FindAll(kit::AsBytes(text), 2, scratch)), Show(re->FindAll(view, 2)));
      const auto groups = re->FindAllGroups(kit::AsBytes(text));
      const auto want = re->FindAllGroups(view);
      ASSERT_EQ(groups.size(), want.size());
      for (size_t k = 0; k < groups.size(); ++k) ASSERT_EQ(Show(groups[k]), Show(want[k]));
      ASSERT_EQ(re->Matches(kit::AsBytes(text)), re->Matches(view));
    }
  }
}

// A repeated class over one byte per character is found by scanning its
// runs; the matches must be RE2's over the view (text mode) or the bytes
// (byte mode), with and without a limit.
TEST(RegexTest, RunsOfARepeatedClass) {
  struct C {
    const char* pattern;
    Mode mode;
    bool runs;
  } cases[] = {
      {"[^\\s]{20,}", Mode::Text, true},  // narrow text
      {"[^\\s]{3,}", Mode::Text, true},
      {"\\S+", Mode::Text, true},
      {"[^a]{2,5}", Mode::Text, true},    // runs longer than the bound split
      {".{3}", Mode::Text, true},
      {"\\W{1,1}", Mode::Text, true},
      {"[[:^alpha:]]{2,}", Mode::Text, true},
      {"[^]a]{2}", Mode::Text, true},
      {"[a-z]{3,}", Mode::Text, true},    // raw bytes
      {"[ -~]{4,}", Mode::Text, true},
      {"\\w+", Mode::Text, true},
      {"[[:digit:]x]{2,3}", Mode::Text, true},
      {"[\\]\\\\a]{2,}", Mode::Text, true},
      {"[\\x00-\\x1f]{2,}", Mode::Text, true},
      {"[\\x80-\\xff]{2,}", Mode::Byte, true},
      {"[^\\x00]{4,}", Mode::Byte, true},
      {".+", Mode::Byte, true},
      {"[^\\s]{2,}?", Mode::Text, false},  // lazy
      {"[^\\s]{2,}x", Mode::Text, false},
      {"[a]]{2,}", Mode::Text, false},
      {"a{2,}", Mode::Text, false},
      {"(?s).{2,}", Mode::Text, false},
      {"(\\S){2,}", Mode::Text, false},
      {"\\S*", Mode::Text, false},         // matches empty
      {"[^\\s]{0,3}", Mode::Text, false},
      {"\\pL{2,}", Mode::Text, false},    // the transcoded view
      {"(?i)[k]{2,}", Mode::Text, false},
  };
  // Runs whose bytes reach the count but whose characters may not.
  auto re = Regex::Compile("[^\\s]{3,}");
  ASSERT_TRUE(re);
  EXPECT_EQ(Show(re->FindAll(B("\xf0\x9f\x98\x80\xe2\x82\xac a\xc3\xa9" "b \xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9"))),
            "[8,12)[18,24)");
  EXPECT_EQ(Show(re->FindAll(B("\xe2\x82\xff\n\xe2\x82\xac\xc3\xa9\t\xff\xfe\xfd"))), "[0,3)[10,13)");
  std::vector<std::string> texts = MixedTexts(17, 80, 200);
  texts.push_back(std::string(3000, 'x'));
  texts.push_back(std::string(2999, '\xff') + "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::Compile(c.pattern, c.mode);
    ASSERT_TRUE(re.has_value()) << re.error().message();
    EXPECT_EQ(re->runs(), c.runs);
    Subject scratch;
    for (const auto& text : texts) {
      SCOPED_TRACE(kit::HexEncode(kit::AsBytes(text)));
      const Subject view(kit::AsBytes(text));
      ASSERT_EQ(Show(re->FindAll(kit::AsBytes(text), -1, scratch)), Show(re->FindAll(view)));
      for (int64_t limit : {0, 1, 3}) {
        ASSERT_EQ(Show(re->FindAll(kit::AsBytes(text), limit, scratch)), Show(re->FindAll(view, limit)));
      }
    }
  }
}

TEST(RegexTest, LeadText) {
  const std::pair<const char*, const char*> cases[] = {
      {"https?://[^\\s]+", "http"}, {"ab(c|d).", "ab"}, {"foo[^a]", "foo"}, {"(?i)http.", ""},
      {"a|b.", ""},  {"\\x{FFFD}x.", ""}, {"\xc3\xa9x.", ""},  {"x*.", ""},
      {".abc", ""},  {"\\bfoo.", "foo"},   {"(?m)^ab.", "ab"},    {"[a-z]+", ""},  // reads raw bytes
  };
  for (auto [pattern, lead] : cases) {
    SCOPED_TRACE(pattern);
    auto re = Regex::Compile(pattern);
    ASSERT_TRUE(re.has_value()) << re.error().message();
    EXPECT_EQ(re->lead(), lead);
  }
  auto re = Regex::Compile("x");
  // The bytes before the first occurrence are not searched, but the text
  // still begins where the caller's bytes begin.
  re = Regex::Compile("(?m)^ab.");
  ASSERT_TRUE(re);
  EXPECT_EQ(Show(re->FindAll(B("\xffyyyyyab!"))), "");
  EXPECT_EQ(Show(re->FindAll(B("\xffyyyy\nab\xff"))), "[6,9)");
  re = Regex::Compile("^ab.");
  ASSERT_TRUE(re);
  EXPECT_EQ(Show(re->FindAll(B("\xffyyyyyyab!"))), "");
  EXPECT_EQ(Show(re->FindAll(B("ab\xff"))), "[0,3)");
  re = Regex::Compile("\\bfoo.");
  ASSERT_TRUE(re);
  EXPECT_EQ(Show(re->FindAll(B("zzzz\xe2\x82\xff" "foo\xff" "xfoo\xfe" "\xf0\x9f\x98\x80" "foo\xff"))),
            "[7,11)[20,24)");
  EXPECT_TRUE(re->FindAll(B("fo\xffo")).empty());
  EXPECT_FALSE(re->Matches(B("xxfoo\xff")));
  EXPECT_TRUE(re->Matches(B("xx foo\xff")));
}

TEST(RegexTest, QuoteMetaRoundTrip) {
  std::string lit("a.b*(c)\0[x]", 11);
  auto re = Regex::Compile(QuoteMeta(lit));
  ASSERT_TRUE(re);
  std::string text = "zz" + lit;
  EXPECT_EQ(Show(re->FindAll(kit::AsBytes(text))), "[2,13)");
}

}  // namespace
}  // namespace quillmora::regex
