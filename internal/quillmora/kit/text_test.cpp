/*
 * Checks the kit's text functions against tables of input and expected text, and against seeded
 * pseudo-random input where a table could not cover the range. Formatters and parsers are tested
 * against each other: a formatted real or prefixed hex integer is read back and must give the
 * starting value. Other loops compare with a second computation, such as a plain forward scan or
 * printf's digits. The tests share nothing but two integer limits, so they can run in any order.
 * ASSERT macros stop a test where going on would repeat one failure thousands of times or read a
 * result that is not there.
 */
#include "quillmora/kit/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <vector>

namespace quillmora::kit {
namespace {

// The two ends of int64_t are not symmetric: the magnitude of kMin is 2^63, one more than kMax, so
// it cannot be negated in int64_t. Formatters and parsers of signed values are tested at both ends
// for that reason.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Quote, EscapesAsTheQuotedForm) {
  struct Case {
    // The input is a std::string because one row holds a NUL byte; built from a plain char pointer
    // it would end there.
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // é printable
      {"\xc2\xa0", R"("\u00a0")"},                          // no-break space is not graphic
      {"\xc2\x85", R"("\u0085")"},                          // C1 control
      {"\xc2\xad", R"("\u00ad")"},                          // soft hyphen (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},                      // line separator (Zl)
      {"\xef\xbb\xbf", R"("\ufeff")"},                      // BOM (Cf)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                 // a real U+FFFD stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // emoji (So)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},              // language tag (Cf)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},              // noncharacter
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                                // cut sequence
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                        // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},        // above U+10FFFF
      {"a\xffz", R"("a\xffz")"},
      {" ", R"(" ")"},
      {"\xe3\x80\x80", R"("\u3000")"},                      // ideographic space (Zs)
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},                 // CJK letter
      {"\xcc\x81", "\"\xcc\x81\""},                         // combining mark
  };
  // The wanted text labels a failure rather than the input, which may hold control characters or
  // broken UTF-8.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The quote that needs a backslash is the one that encloses the literal: here the single quote is
// escaped and the double quote is not, the reverse of Quote.
TEST(Quote, RuneLiterals) {
  EXPECT_EQ(QuoteRune('A'), "'A'");
  EXPECT_EQ(QuoteRune(0x01), R"('\x01')");
  EXPECT_EQ(QuoteRune(0x80), R"('\u0080')");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0xE9), "'\xc3\xa9'");
  // A surrogate and a value above U+10FFFF are not code points that can be encoded, so both read
  // as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");
}

// The rows sit on both sides of the switch of layout. 999999 has decimal exponent 5 and stays
// plain, 1e6 and 1234567 have exponent 6 and do not; 0.0001 has exponent -4 and stays plain,
// 0.00001 has -5 and becomes 1e-05.
TEST(FormatReal, PercentV) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1e6, "1e+06"},
      {999999, "999999"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {123456.7, "123456.7"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {16.9, "16.9"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100, "100"},
      {-2.5, "-2.5"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // The comparison is between texts, so the rows for NaN and -0 mean something: as doubles, NaN
  // equals nothing and -0 equals 0.
  for (const auto& c : cases) EXPECT_EQ(FormatRealV(c.d), c.want) << c.want;
}

// In plain decimal, zeros fill the places after the shortest digits: 123456789012345678901 needs
// only the 17 digits 12345678901234568 to read back, and four zeros bring it to 21 places.
// 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself already rounds to
// ...992.
TEST(FormatReal, JSONLayout) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {-1e-7, "-1e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {1e300, "1e+300"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRealJSON(c.d), c.want) << c.want;
}

TEST(FormatReal, BothLayoutsReadBackExactly) {
  // Random bit patterns cover every exponent; each layout must parse back to
  // the same double and keep to its own exponent rule.
  std::mt19937_64 rng(42);
  // The generator has a fixed seed and an algorithm set by the standard, so a failing value turns
  // up again on each run.
  for (int i = 0; i < 200000; i++) {
    uint64_t bits = rng();
    double d;
    // Copying the bytes is the defined way to read an integer's bits as a double; a pointer cast
    // would break the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // About one pattern in 2048 has the exponent bits all set and is an infinity or a NaN.
    // FormatRealJSON takes finite values only, and a NaN would fail the equality below even if
    // read back correctly.
    if (!std::isfinite(d)) continue;
    std::string j = FormatRealJSON(d);
    std::string v = FormatRealV(d);
    ASSERT_EQ(ParseReal(j), d) << j;
    ASSERT_EQ(ParseReal(v), d) << v;
    double a = std::fabs(d);
    bool j_exp = j.find('e') != std::string::npos;
    // Zero needs its own term: it is below 1e-6, yet it is written in plain decimal.
    ASSERT_EQ(j_exp, a != 0 && (a < 1e-6 || a >= 1e21)) << j;
    if (j_exp) {
      // JSON exponents carry no leading zero, unlike the %v form: 1e-7 here, 1e-07 there.
      ASSERT_EQ(j.find("e-0"), std::string::npos) << j;
    }
    // A mantissa of one digit must drop its point as well: "1e+21", not "1.e+21", and in plain
    // decimal "1", not "1.".
    ASSERT_EQ(j.find(".e"), std::string::npos) << j;
    ASSERT_NE(j.back(), '.') << j;
  }
}

// Where these forms part from C's printf: the sign and magnitude of a
// negative value, the prefix of '#' on zero, zero padding that leaves the
// prefix outside the width.
TEST(Format, IntegerConversions) {
  struct Case {
    const char* conversion;
    int64_t v;
    const char* want;
  };
  // The sign uses up width but the prefix does not: "%#018x" of -0x1234 has 17 digits after "-0x",
  // where the positive value has 18. "%05.3d" of 7 pads with blanks, since a precision turns '0'
  // off. "%#o" of 0 is a single "0", the octal prefix being a zero already. The last rows fail on
  // the verb, on the missing verb and on text left after a complete conversion; the leading '%'
  // itself may be absent.
  const Case cases[] = {
      {"%#X", 0, "0X0"},
      {"%#x", 0, "0x0"},
      {"%#X", 0xBEEF, "0XBEEF"},
      {"%x", -126, "-7e"},
      {"%X", kMin, "-8000000000000000"},
      {"%d", kMin, "-9223372036854775808"},
      {"%d", kMax, "9223372036854775807"},
      {"%#018X", 0x1234, "0X000000000000001234"},
      {"%#018x", -0x1234, "-0x00000000000001234"},
      {"%#08x", 0xabc, "0x00000abc"},
      {"%08X", 0xABC, "00000ABC"},
      {"%06d", -12, "-00012"},
      {"%+06d", 12, "+00012"},
      {"%6d", -12, "   -12"},
      {"%-6d", 5, "5     "},
      {"%-06d", 5, "5     "},
      {"%+d", 5, "+5"},
      {"% d", 5, " 5"},
      {"%.3d", 7, "007"},
      {"%5.3d", 7, "  007"},
      {"%05.3d", 7, "  007"},
      {"%.0d", 0, ""},
      {"%3.0d", 0, "   "},
      {"%#o", 8, "010"},
      {"%#o", 0, "0"},
      {"%o", -8, "-10"},
      {"%#b", 5, "0b101"},
      {"%b", 0, "0"},
      {"%c", 65, "A"},
      {"%3c", 0xE9, "  \xC3\xA9"},
      {"%c", -1, "\xEF\xBF\xBD"},
      {"%c", 0xD800, "\xEF\xBF\xBD"},
      {"d", 42, "42"},
      {"%s", 1, "%!(%s)"},
      {"%5", 1, "%!(%5)"},
      {"%dd", 1, "%!(%dd)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatInt(c.conversion, c.v), c.want) << c.conversion << " " << c.v;
  // "0x%x" is written as a literal prefix and the plain form.
  EXPECT_EQ("0x" + FormatInt("%x", -255), "0x-ff");
  // The parser is usable when compiling: how many characters a conversion takes.
  static_assert(ParseIntConversion("#018X rest", nullptr) == 5);
  // With a null out pointer the parser only counts. The shortest conversion is a bare verb, one
  // character long.
  static_assert(ParseIntConversion("d", nullptr) == 1);
  static_assert(ParseIntConversion("s", nullptr) == 0);
  // The 0 is taken as a flag and the 8 as the width, so the text ends before a verb and the answer
  // is 0 rather than 2.
  static_assert(ParseIntConversion("08", nullptr) == 0);
}

// Values with the top bit set must not pass through the signed form: 0x8000000000000000 prints
// without a minus here, while the same bits as an int64_t are kMin and print as -8000000000000000.
TEST(FormatUint, AllSixtyFourBitsInTheSameForms) {
  struct Case {
    const char* conversion;
    uint64_t v;
    const char* want;
  };
  // 0xFEDCBA9876543210 already fills 16 digits, so a width of 18 adds two zeros, and the prefix
  // comes on top of that.
  const Case cases[] = {
      {"%#018X", 0xFEDCBA9876543210, "0X00FEDCBA9876543210"},
      {"%#018X", 0x1234, "0X000000000000001234"},
      {"%#X", 0x8000000000000000, "0X8000000000000000"},
      {"%#X", 0, "0X0"},
      {"%d", UINT64_MAX, "18446744073709551615"},
      {"%x", UINT64_MAX, "ffffffffffffffff"},
      {"%s", 1, "%!(%s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatUint(c.conversion, c.v), c.want) << c.conversion << " " << c.v;
}

TEST(Format, HexOfSignedAndUnsignedIntegers) {
  struct Case {
    int64_t v;
    const char* plain;
    const char* alt;
  };
  const Case cases[] = {
      {0, "0", "0x0"},
      {1, "1", "0x1"},
      {0x7e, "7e", "0x7e"},
      {-126, "-7e", "-0x7e"},
      {-1, "-1", "-0x1"},
      {0x1000, "1000", "0x1000"},
      {kMax, "7fffffffffffffff", "0x7fffffffffffffff"},
      {kMin, "-8000000000000000", "-0x8000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHexInt(c.v), c.plain);
    EXPECT_EQ(FormatHexInt(c.v, true), c.alt);
  }
  // The alternate form reads back through the prefixed integer parser.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; i++) {
    // Shifting by 0 to 63 places spreads the values over every length; unshifted, nearly all of
    // them would have 15 or 16 hex digits. A shift by 63 leaves only 0 or -1.
    const int64_t v = static_cast<int64_t>(rng()) >> (rng() % 64);
    ASSERT_EQ(ParseIntPrefixed(FormatHexInt(v, true)), v) << v;
    ASSERT_EQ(ParseIntBase(FormatHexInt(v), 16), v) << v;
  }
  // Random values would hardly ever hit kMin. Its magnitude 2^63 is above kMax, so the parser may
  // accept those digits only together with the minus sign.
  EXPECT_EQ(ParseIntPrefixed(FormatHexInt(kMin, true)), kMin);
  EXPECT_EQ(FormatHexUint(0), "0");
  EXPECT_EQ(FormatHexUint(0xABCDEFu, true), "0xabcdef");
  EXPECT_EQ(FormatHexUint(std::numeric_limits<uint64_t>::max()), "ffffffffffffffff");
  // The form written into a buffer agrees with printf's digits over the
  // whole range, from 0 to the largest value.
  std::vector<uint64_t> values = {0, 1, 9, 10, 15, 16, 0xFFFFFFFFu, std::numeric_limits<uint64_t>::max()};
  for (int i = 0; i < 10000; i++) values.push_back(rng() >> (rng() % 64));
  for (const uint64_t v : values) {
    // "%llx" requires unsigned long long, and uint64_t is unsigned long on some platforms.
    const auto u = static_cast<unsigned long long>(v);
    // The longest text, "0x" and 16 digits, fills the 18 characters exactly, which leaves no room
    // for a terminating NUL: the text must be used through the returned view.
    char buf[18];
    // Both calls write to the same buffer, so each view is compared before the next call
    // overwrites it.
    ASSERT_EQ(FormatHexUintInto(buf, v, true), Sprintf("0x%llx", u));
    ASSERT_EQ(FormatHexUintInto(buf, v), Sprintf("%llx", u));
  }
}

// The first byte is 0x00 so that a lost leading zero would show: each byte takes two digits.
TEST(Format, SpacedHexAndSprintf) {
  const uint8_t b[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(SpacedHex(b), "00 ab 10");
  EXPECT_EQ(SpacedHex({}), "");
  EXPECT_EQ(Sprintf("%s expects %d args, got %d", "QuillmoraState", 0, 1), "QuillmoraState expects 0 args, got 1");
  // A result of 1002 characters shows that the length is not bound to a small fixed buffer.
  std::string long_text(1000, 'x');
  EXPECT_EQ(Sprintf("<%s>", long_text.c_str()), "<" + long_text + ">");
  EXPECT_EQ(FormatBool(true), "true");
}

TEST(Space, UnicodeWhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsUnicodeSpace(c)) << static_cast<uint32_t>(c);
  }
  // These come close to white space without having the Unicode property: zero width space,
  // Mongolian vowel separator, byte order mark and an ASCII separator control. U+FFFD matters for
  // trimming, because DecodeRune returns it for an invalid byte, which must therefore stay.
  for (char32_t c : {U'a', U'\0', U'\u200b', U'\u180e', U'\ufeff', U'\ufffd', U'\x1c'}) {
    EXPECT_FALSE(IsUnicodeSpace(c)) << static_cast<uint32_t>(c);
  }
}

// TrimSpace strips the end backwards; it must cut where a forward reading
// of every rune does, for any bytes (spaces of every width, cut and stray
// sequences among them).
TEST(Space, TrimSpaceEndsWhereAForwardReadingEnds) {
  // The reference result, written for clarity rather than speed. It decodes from the front and so
  // never has to guess where a rune begins.
  auto forward = [](std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
      Rune r = DecodeRune(s, start);
      if (!IsUnicodeSpace(r.cp)) break;
      start += static_cast<size_t>(r.len);
    }
    // Starting at the first rune that is not space makes a text of spaces only come out empty.
    size_t end = start;
    for (size_t i = start; i < s.size();) {
      Rune r = DecodeRune(s, i);
      i += static_cast<size_t>(r.len);
      // The end moves only past a rune that is not space, so inner spaces stay: for "a b " it goes
      // to 1, then 3, and the last space leaves it at 3.
      if (!IsUnicodeSpace(r.cp)) end = i;
    }
    return s.substr(start, end - start);
  };
  // The fragments change meaning when joined: C2 followed by 85 becomes U+0085, a space, and E3 80
  // followed by 80 becomes U+3000, while the same bytes alone are invalid and must be kept. A
  // backward scan that judged the last byte by itself would cut wrongly.
  const std::string pieces[] = {" ", "\t", "\n", "\v", "a", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80",
                                "\xe2\x80\x83", "\xe2\x80\xa9", "\x80", "\x85", "\xc2", "\xe3\x80",
                                "\xe2", "\xf0\x9f\x98\x80", "\xf0\x9f", "\xed\xa0\x80", "\xe0\x80\x80",
                                "\xff", "\xa0"};
  uint32_t seed = 12345;
  // A linear congruential generator; the unsigned product wraps modulo 2^32, which is part of the
  // method.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // The top four bits give 0 to 15 pieces, so the empty text is tested too. High bits are used
    // here and below because the low bits of such a generator repeat after short periods.
    const int n = static_cast<int>(next() >> 28);
    for (int k = 0; k < n; ++k) s += pieces[(next() >> 16) % std::size(pieces)];
    ASSERT_EQ(TrimSpace(s), forward(s)) << testing::PrintToString(s);
  }
}

TEST(Space, TrimAndFields) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("\xc2\x85\xc2\x85"), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");         // an invalid byte is not space
  EXPECT_EQ(TrimSpace("\xc2 "), "\xc2");          // nor is a cut sequence
  using V = std::vector<std::string_view>;
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. The fields are views, which is fine here because string literals outlive them.
  EXPECT_EQ(Fields("  set 10  ff\t"), (V{"set", "10", "ff"}));
  // The literal is split because a hex escape takes in every hex digit that follows: \x83b would
  // be read as one number.
  EXPECT_EQ(Fields("a\xe2\x80\x83" "b"), (V{"a", "b"}));
  EXPECT_EQ(Fields(" \n "), V{});
  EXPECT_EQ(Fields("x\xffy z"), (V{"x\xffy", "z"}));
  size_t count = 0;
  EXPECT_EQ(FieldsUpTo("  set 10  ff\t", 2, count), (V{"set", "10"}));
  EXPECT_EQ(count, 3u);
  // With a maximum of 0 nothing is kept but the fields are still counted. The count holds 3 from
  // the call before, so this also shows that it is set, not added to.
  EXPECT_EQ(FieldsUpTo("a b", 0, count), V{});
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(FieldsUpTo("a\xe2\x80\x83" "b", 5, count), (V{"a", "b"}));
  EXPECT_EQ(count, 2u);
}

TEST(Case, TablesSpotChecks) {
  struct Case {
    char32_t c;
    bool print;
    char32_t lower, fold;
  };
  // Lower-casing and folding are different tables. U+0130 lowers to i but folds to itself, and
  // final sigma U+03C2 is its own lower case but folds to U+03C3, so neither mapping can stand in
  // for the other.
  const Case cases[] = {
      {'A', true, 'a', 'a'},
      {' ', true, ' ', ' '},
      {0x7F, false, 0x7F, 0x7F},
      {0xA0, false, 0xA0, 0xA0},
      {0xC0, true, 0xE0, 0xE0},
      {0xDF, true, 0xDF, 0xDF},
      {0x100, true, 0x101, 0x101},     // alternating pairs
      {0x101, true, 0x101, 0x101},
      {0x130, true, 0x69, 0x130},      // lower mapping without a simple fold
      {0x3A3, true, 0x3C3, 0x3C3},
      {0x3C2, true, 0x3C2, 0x3C3},     // final sigma folds to sigma
      {0x1E9E, true, 0xDF, 0xDF},
      {0x212A, true, 0x6B, 0x6B},
      {0x2C00, true, 0x2C30, 0x2C30},
      {0x10400, true, 0x10428, 0x10428},
      {0x1E900, true, 0x1E922, 0x1E922},
      {0xE000, false, 0xE000, 0xE000}, // private use
      {0x378, false, 0x378, 0x378},    // unassigned
      {0x1F600, true, 0x1F600, 0x1F600},
      {0x20000, true, 0x20000, 0x20000},  // inside a CJK range
  };
  for (const auto& c : cases) {
    // The code point is cast to an integer so that std::hex prints it as a number.
    EXPECT_EQ(IsPrintable(c.c), c.print) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(SimpleLower(c.c), c.lower) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(SimpleFold(c.c), c.fold) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(Case, LowerAndFold) {
  EXPECT_EQ(ToLower("HeLLo JPG"), "hello jpg");
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");        // ÉTÉ
  EXPECT_EQ(ToLower("\xce\xa3"), "\xcf\x83");                          // Σ -> σ
  // The result can be shorter than the input: two bytes become one here, and three become one for
  // the Kelvin sign. Byte offsets into the input do not hold for the lowered text.
  EXPECT_EQ(ToLower("\xc4\xb0"), "i");                                // İ -> i (simple mapping)
  EXPECT_EQ(ToLower("\xe2\x84\xaa"), "k");                              // Kelvin sign
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");                               // invalid byte kept
  EXPECT_EQ(ToLower("\xf0\x90\x90\x80"), "\xf0\x90\x90\xa8");           // Deseret
  EXPECT_EQ(ToLowerASCII("\xc3\x89" "Ab"), "\xc3\x89" "ab");

  EXPECT_TRUE(EqualFold("Go", "GO"));
  // One byte against three: equality under folding cannot be ruled out by comparing byte lengths.
  EXPECT_TRUE(EqualFold("k", "\xe2\x84\xaa"));                          // Kelvin sign folds to k
  EXPECT_TRUE(EqualFold("\xcf\x82", "\xce\xa3"));                       // final sigma ~ Σ
  EXPECT_TRUE(EqualFold("\xc3\x9f", "\xe1\xba\x9e"));                   // ß ~ ẞ
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("ss", "\xc3\x9f"));                            // no full folding
  EXPECT_FALSE(EqualFold("\xc4\xb0", "i"));                             // İ has no simple fold
  // Equal under folding does not mean equal bytes, not even equal validity: an invalid byte
  // matches a properly encoded U+FFFD.
  EXPECT_TRUE(EqualFold("\xff", "\xef\xbf\xbd"));                       // invalid byte reads as U+FFFD
}

TEST(UTF8, DecodeRuneTable) {
  struct Case {
    std::string in;
    char32_t cp;
    int len;
  };
  // Several rows lie right at a limit. E0 9F BF would be U+07FF, which fits in two bytes and is
  // therefore overlong, and F0 8F BF BF would be U+FFFF, which fits in three. ED 9F BF is U+D7FF,
  // the last code point before the surrogates.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},
      {"\xc3(", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << Quote(c.in);
    EXPECT_EQ(r.len, c.len) << Quote(c.in);
    // This shortcut holds only while no row has a real U+FFFD, which is valid UTF-8 of length 3.
    // It also needs each valid row to be one whole rune, as only the first is decoded.
    EXPECT_EQ(ValidUTF8(c.in), c.cp != 0xFFFD) << Quote(c.in);
  }
  std::string out;
  AppendUTF8(out, 0x20AC);
  // A value that cannot be encoded is replaced by U+FFFD and not dropped, so each call appends
  // something.
  AppendUTF8(out, 0xD800);
  AppendUTF8(out, 0x110000);
  EXPECT_EQ(out, "\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Hex, EncodeDecode) {
  const uint8_t b[] = {0x00, 0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(HexEncode(b), "00deadbeef");
  EXPECT_EQ(*HexDecode("00DEadBeEf"), Bytes(std::begin(b), std::end(b)));
  EXPECT_EQ(*HexDecode(""), Bytes{});
  struct Case {
    std::string in, err;
  };
  // Digits are checked before the length: "abc" has only good digits and is reported as odd, while
  // "abz" is reported for its z. An offending byte is named as the code point of the same number,
  // so FF appears as U+00FF with that character in UTF-8, and one that is not printable gets no
  // quoted character.
  const Case cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},   // bad last digit beats odd length
      {"zab", "encoding/hex: invalid byte: U+007A 'z'"},   // first pair decides
      {"a-bc", "encoding/hex: invalid byte: U+002D '-'"},
      {"de-ad", "encoding/hex: invalid byte: U+002D '-'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\x01" "0", "encoding/hex: invalid byte: U+0001"},    // not printable: code only
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"\x80" "0", "encoding/hex: invalid byte: U+0080"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    // The error may be read only from a failed result, so a decode that succeeds ends the test
    // here.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << Quote(c.in);
  }
}

TEST(Base64, EncodeForms) {
  struct Case {
    std::string in, std_pad, url_raw;
  };
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two symbols in which the
  // alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.in)), c.std_pad);
    EXPECT_EQ(Base64Encode(AsBytes(c.in), Base64Alphabet::URL, false), c.url_raw);
    EXPECT_EQ(ToString(*Base64Decode(c.std_pad)), c.in);
    EXPECT_EQ(ToString(*Base64Decode(c.url_raw, Base64Alphabet::URL, false)), c.in);
  }
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(ToString(*Base64Decode("Zm9v\r\nYmFy")), "foobar");
  EXPECT_EQ(ToString(*Base64Decode("Zm\n8=\n")), "fo");
  EXPECT_EQ(ToString(*Base64Decode("Zg=\n=")), "f");
  // Z is 25 and h is 33 (100001). The byte takes the six bits of Z and the top two of h, giving
  // 0x66, 'f'; the low four bits of h are dropped, so "Zg==" and "Zh==" decode alike.
  EXPECT_EQ(ToString(*Base64Decode("Zh==")), "f");  // unused low bits ignored
  struct Case {
    std::string in;
    Base64Alphabet a;
    bool pad;
    size_t at;
  };
  // The offset depends on the kind of failure. A group that ends without its padding is reported
  // at the group's start (0 for "Zg", 4 for "Zm9vY"), half a padding at the end of the input (3
  // for "Zg="), and data after complete padding at its first byte.
  const Case cases[] = {
      {"Zg", Base64Alphabet::Standard, true, 0},      // padding missing
      {"Zm9vY", Base64Alphabet::Standard, true, 4},   // one symbol alone
      {"Zm8", Base64Alphabet::Standard, true, 0},
      {"Zg=", Base64Alphabet::Standard, true, 3},     // half the padding
      {"Zg=x", Base64Alphabet::Standard, true, 2},
      {"Z===", Base64Alphabet::Standard, true, 1},
      {"====", Base64Alphabet::Standard, true, 0},
      {"Zg==Zg==", Base64Alphabet::Standard, true, 4},  // data after padding
      {"Zm 9v", Base64Alphabet::Standard, true, 2},
      {"Zm-v", Base64Alphabet::Standard, true, 2},
      {"Zm+v", Base64Alphabet::URL, true, 2},
      {"Zg==", Base64Alphabet::Standard, false, 2},   // '=' refused without padding
      {"Z", Base64Alphabet::Standard, false, 0},
      {"Zm9vY", Base64Alphabet::URL, false, 4},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.a, c.pad);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
  }
  // The same text is refused above with padding on; the flag alone decides.
  EXPECT_EQ(ToString(*Base64Decode("Zm8", Base64Alphabet::Standard, false)), "fo");
}

TEST(Numbers, ParseIntPrefixed) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // A bare leading 0 counts as a prefix, so "0_7" may have an underscore after it and "08" fails
  // on a digit that is not octal. The sign goes before the prefix: "-0x10" parses, "0x-1" does
  // not. The magnitude 2^63 is in range only with a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"42", 42},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"0b1_0", 2},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"0xg", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x__1", std::nullopt},
      {"-_1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"many", std::nullopt},
      {"1.5", std::nullopt},
      {"--1", std::nullopt},
      {"0x-1", std::nullopt},
  };
  // Comparing optionals keeps a parsed 0 apart from a failure, which a plain integer result could
  // not do.
  for (const auto& c : cases) EXPECT_EQ(ParseIntPrefixed(c.in), c.want) << c.in;
}

TEST(Numbers, ParseIntBase) {
  EXPECT_EQ(ParseIntBase("ff", 16), 255);
  EXPECT_EQ(ParseIntBase("-FF", 16), -255);
  EXPECT_EQ(ParseIntBase("+10", 10), 10);
  EXPECT_EQ(ParseIntBase("zz", 36), 35 * 36 + 35);
  // With a fixed base there is no prefix, so the x is simply not a digit of base 16.
  EXPECT_EQ(ParseIntBase("0x10", 16), std::nullopt);
  EXPECT_EQ(ParseIntBase("1_0", 10), std::nullopt);
  EXPECT_EQ(ParseIntBase("", 10), std::nullopt);
  // A base outside 2 to 36 is answered with nullopt, like a text that does not parse.
  EXPECT_EQ(ParseIntBase("1", 1), std::nullopt);
  EXPECT_EQ(ParseIntBase("1", 37), std::nullopt);
  EXPECT_EQ(ParseIntBase("-9223372036854775808", 10), kMin);
  EXPECT_EQ(ParseIntBase("9223372036854775808", 10), std::nullopt);
  EXPECT_EQ(ParseUintBase("18446744073709551615", 10), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUintBase("18446744073709551616", 10), std::nullopt);
  // The unsigned parser takes no sign, not even the plus that ParseIntBase accepts.
  EXPECT_EQ(ParseUintBase("+1", 10), std::nullopt);
  EXPECT_EQ(ParseUintBase("-1", 10), std::nullopt);
  EXPECT_EQ(ParseUintBase("777", 8), 511u);
}

TEST(Numbers, ParseReal) {
  struct Case {
    const char* in;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The two ends of the range differ: a value too small becomes zero and parses, a value too large
  // does not parse. A hexadecimal exponent is a power of two, so 0X1.8P1 is 1.5 * 2 = 3. The
  // comparison is exact, so a result one rounding step off would fail.
  const Case cases[] = {
      {"0", 0.0},
      {"1", 1.0},
      {"-2.5", -2.5},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1e-3", 0.001},
      {"16.9", 16.9},
      {"0.1", 0.1},
      {"1e308", 1e308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3.0},
      {"-0x10p0", -16.0},
      {"0x1_0p0", 16.0},
      {"0x_1p0", 1.0},
      {"inf", inf},
      {"+Inf", inf},
      {"-INFINITY", -inf},
      {"iNfInItY", inf},
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"1.8e308", std::nullopt},
      {"0x1p1024", std::nullopt},
      {"1_000", std::nullopt},    // underscores need a base prefix
      {"0x1__0p0", std::nullopt},
      {"0x1_p0", std::nullopt},
      {"0x10", std::nullopt},     // a hex mantissa needs its p exponent
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"infx", std::nullopt},
      {"in", std::nullopt},
      {"+nan", std::nullopt},
      {"1x", std::nullopt},
      {"0x", std::nullopt},
      {"0xp1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseReal(c.in), c.want) << c.in;
  // NaN cannot be a row of the table, because it compares unequal to itself.
  for (const char* n : {"nan", "NaN", "NAN"}) {
    auto d = ParseReal(n);
    ASSERT_TRUE(d) << n;
    EXPECT_TRUE(std::isnan(*d));
  }
  // The table cannot see a lost sign, since -0.0 == 0.0; only the sign bit shows it.
  EXPECT_TRUE(std::signbit(*ParseReal("-1e-400")));
  EXPECT_TRUE(std::signbit(*ParseReal("-0")));
}

TEST(Numbers, ParseBoolAndTrunc) {
  // Only the listed spellings count. This is no comparison without regard to case: "tRUE" is
  // refused below.
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "False", "FALSE"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* n : {"", "yes", "tRUE", " true", "2", "no"}) EXPECT_EQ(ParseBool(n), std::nullopt) << n;

  EXPECT_EQ(TruncReal(16.9), 16);
  EXPECT_EQ(TruncReal(-2.5), -2);
  EXPECT_EQ(TruncReal(-0.9), 0);
  // This is 2^63 - 1024, the largest double below 2^63. The next one up is 2^63 itself, already
  // out of range.
  EXPECT_EQ(TruncReal(9223372036854774784.0), 9223372036854774784);
  // INT64_MIN is a true result here and the mark of an out-of-range value or NaN in the lines
  // below, so a caller cannot tell the two apart from the result alone.
  EXPECT_EQ(TruncReal(-9223372036854775808.0), kMin);
  EXPECT_EQ(TruncReal(9223372036854775808.0), kMin);
  EXPECT_EQ(TruncReal(1e300), kMin);
  EXPECT_EQ(TruncReal(std::nan("")), kMin);
  EXPECT_EQ(TruncReal(std::numeric_limits<double>::infinity()), kMin);
}

TEST(Paths, BaseNameAndExtension) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;
  };
  // Only the last element is searched for a dot, so "a.b/c" has no extension. A leading dot counts
  // like any other: all of ".bashrc" is its extension, and "x." has just the dot.
  const Case cases[] = {
      {"", ".", ""},
      {"/", "/", ""},
      {"///", "/", ""},
      {"a", "a", ""},
      {"/tmp/x.bin", "x.bin", ".bin"},
      {"/tmp/x.tar.gz", "x.tar.gz", ".gz"},
      {"dir/", "dir", ""},
      {"a.b/c", "c", ""},
      {".bashrc", ".bashrc", ".bashrc"},
      {"x.", "x.", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(Extension(c.path), c.ext) << c.path;
  }
}

TEST(OsErrors, LowerCaseTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(OsError("stat", "/x", ENOENT).message(), "stat /x: no such file or directory");
  // Only a non-empty text is asked for, as C libraries word unknown error numbers differently.
  EXPECT_FALSE(ErrnoText(99999).empty());
}

}  // namespace
}  // namespace quillmora::kit
