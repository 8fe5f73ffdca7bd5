/*
 * Tests the byte and regular-expression searches against real documents built from strings, and
 * the short hex sample that each hit carries. Table cases turn a result into one string, so hits
 * and errors are compared in the same way. Larger tests put matches on the 1 MiB chunk edges,
 * counted from the start of the range, and in the read-ahead behind them. Two tests are
 * differential: the byte search is held against a plain loop, and fast regex paths against a
 * slower equivalent expression. Random data comes from fixed seeds, so a failure repeats.
 */
#include "quillmora/analysis/search.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {
namespace {

using testing::TempFiles;

constexpr int64_t MiB = 1 << 20;
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Writes each hit as offset+length, then a colon and the sample, then a space, as in "1+1:62 ". An
// empty match has no sample and so no colon: "0+0 ". Expected strings must keep the trailing
// space.
std::string Offsets(const std::vector<SearchHit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    out += std::to_string(h.Offset) + "+" + std::to_string(h.Length);
    if (!h.Sample.empty()) out += ":" + h.Sample.str();
    out += " ";
  }
  return out;
}

// Folds success and failure into one string. An empty string therefore means a search that
// succeeded with no hits, not an error.
std::string Outcome(const kit::Result<std::vector<SearchHit>>& r) {
  return r ? Offsets(*r) : "error: " + r.error().message();
}

// One row for both tables: needle holds raw bytes for the byte search and an expression for the
// regex search. A length of -1 reaches to the document's end, and max 0 asks for the default cap.
struct RangeCase {
  const char* name;
  std::string doc;
  int64_t start, length;
  std::string needle;
  int64_t max;
  std::string want;
};

TEST(SearchBytesTest, Table) {
  TempFiles tmp;
  const std::string five = "xAxAxAxAxA";
  // The rows on extreme values fix how range ends are worked out. From kMax64 there is nothing
  // left to search and the result is empty, but from kMax64 - 1 with length 5 a read is tried and
  // fails. In "hit must end in range" the range covers offsets 10 to 12, while "abcd" at 10 would
  // need offset 13 as well. "largest length" fails although "a" occurs at 3, because later chunks
  // would start past the end.
  const std::vector<RangeCase> cases = {
      {"overlapping", "aaaa", 0, -1, "aa", 0, "0+2:6161 1+2:6161 2+2:6161 "},
      {"one byte", "abcb", 0, -1, "b", 0, "1+1:62 3+1:62 "},
      {"cap keeps lowest", five, 0, -1, "A", 3, "1+1:41 3+1:41 5+1:41 "},
      {"cap 0 is default", five, 0, -1, "A", 0, "1+1:41 3+1:41 5+1:41 7+1:41 9+1:41 "},
      {"length 0", five, 0, 0, "A", 0, ""},
      {"start past end, length -1", five, 50, -1, "A", 0, ""},
      {"range cut at end", "aaaaaaaaaaaa", 10, 5, "a", 0, "10+1:61 11+1:61 "},
      {"hit must end in range", "0123456789abcd", 10, 3, "abcd", 0, ""},
      {"range inside", "abcabcabc", 1, 6, "abc", 0, "3+3:616263 "},
      {"no hit", "abc", 0, -1, "zz", 0, ""},
      {"needle longer than doc", "ab", 0, -1, "abc", 0, ""},
      {"empty needle before any read", "abc", -5, 10, "", 0, "error: empty needle"},
      {"negative start", "abc", -1, 3, "a", 0, "error: range start out of bounds"},
      {"negative start to end", "abc", -1, -1, "a", 0, "error: range start out of bounds"},
      {"largest start", "abc", kMax64, 5, "a", 0, ""},
      {"largest start to end", "abc", kMax64, -1, "a", 0, ""},
      {"near-largest start", "abc", kMax64 - 1, 5, "a", 0, "error: range start out of bounds"},
      {"largest length", "abca", 1, kMax64, "a", 0, "error: range start out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = tmp.Doc(c.doc);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Outcome(SearchBytes(*doc, c.start, c.length, kit::AsBytes(c.needle), c.max)), c.want);
  }
}

TEST(SearchBytesTest, ChunkBoundaries) {
  TempFiles tmp;
  // The filler shares no letter with the needle. The needle at MiB - 6 ends at MiB - 3, before the
  // one at MiB - 1, so neither overwrites the other.
  std::string data(2 * MiB + 100, 'z');
  data.replace(MiB - 1, 4, "ABCD");      // straddles the first boundary
  data.replace(MiB - 6, 4, "ABCD");      // wholly in chunk one
  data.replace(2 * MiB, 4, "ABCD");      // starts the third chunk
  data.replace(2 * MiB + 96, 4, "ABCD");  // ends at the document's end
  auto doc = tmp.Doc(data);
  ASSERT_TRUE(doc);
  auto hits = SearchBytes(*doc, 0, -1, kit::AsBytes("ABCD"), 0);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(Offsets(*hits), std::to_string(MiB - 6) + "+4:41424344 " + std::to_string(MiB - 1) +
                                "+4:41424344 " + std::to_string(2 * MiB) + "+4:41424344 " +
                                std::to_string(2 * MiB + 96) + "+4:41424344 ");

  // A range starting off the chunk grid keeps its own grid.
  hits = SearchBytes(*doc, 3, -1, kit::AsBytes("ABCD"), 0);
  ASSERT_TRUE(hits);
  // From start 3 the chunk edges move to MiB + 3 and 2 MiB + 3. The hit at MiB - 1 now lies inside
  // the first chunk, and the one at 2 MiB is now the one that straddles an edge.
  EXPECT_EQ(hits->size(), 4u);
}

// Every occurrence, overlapping ones too, each once and in order, against a
// plain comparison at every offset: clusters of a and b laid over chunk
// boundaries, ranges that start off the chunk grid or end inside a hit, and
// caps that stop the walk in any chunk.
TEST(SearchBytesTest, MatchesPlainComparisonAtEveryOffset) {
  TempFiles tmp;
  std::string data(2 * MiB + MiB / 2, 'z');
  std::mt19937 rng(5);
  // Writes 0 to 8 random letters a or b from the given offset, stopping at the end of the data.
  // Later clusters may overwrite or extend earlier ones.
  auto cluster = [&](size_t at) {
    for (size_t k = rng() % 9; k > 0 && at < data.size(); --k, ++at) data[at] = "ab"[rng() % 2];
  };
  for (int k = 0; k < 3000; ++k) cluster(rng() % data.size());
  // Six clusters per edge, starting from 12 bytes before it to 3 after, make hits that cross the
  // edge likely.
  for (size_t edge : {size_t(MiB), size_t(2 * MiB)}) {
    for (size_t at = edge - 12; at < edge + 4; at += 3) cluster(at);
  }
  auto doc = tmp.Doc(data);
  ASSERT_TRUE(doc);
  const int64_t n = static_cast<int64_t>(data.size());
  for (const std::string needle : {"a", "ab", "aba", "aaaa", "babab"}) {
    // The chunk grid moves with the start: {MiB - 7, MiB + 20} has its inner edge at 2 MiB - 7,
    // among the dense clusters, and ends 20 bytes later.
    for (auto [start, length] : {std::pair<int64_t, int64_t>{0, -1}, {1, -1}, {MiB - 2, 5}, {MiB - 7, MiB + 20},
                                 {3, n - 3}, {2 * MiB - 1, -1}}) {
      for (int64_t max : {0, 3, 50, 100000}) {
        SCOPED_TRACE(needle + " start " + std::to_string(start) + " length " + std::to_string(length) + " max " +
                     std::to_string(max));
        std::vector<SearchHit> want;
        const int64_t end = length < 0 ? n : std::min(n, start + length);
        const int64_t cap = max <= 0 ? kDefaultSearchMax : max;
        // The longest needle here has 5 bytes, below the 32 a sample can show, so the full hex is
        // the expected sample.
        const std::string sample = kit::HexEncode(kit::AsBytes(needle));
        // A hit counts only when its last byte is inside the range, and the walk ends as soon as
        // the cap is reached, which keeps the lowest offsets.
        for (int64_t i = start; i + static_cast<int64_t>(needle.size()) <= end &&
                                static_cast<int64_t>(want.size()) < cap;
             ++i) {
          if (data.compare(static_cast<size_t>(i), needle.size(), needle) == 0) {
            want.push_back(SearchHit{i, static_cast<int64_t>(needle.size()), sample});
          }
        }
        auto got = SearchBytes(*doc, start, length, kit::AsBytes(needle), max);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(*got, want);
      }
    }
  }
}

// A hit's Length is that of the whole needle even when its sample is cut: 40 bytes matched, but
// only the first 32 shown, as 64 hex digits.
TEST(SearchBytesTest, LongNeedleSampleAndDefaultCap) {
  TempFiles tmp;
  std::string needle;
  for (int i = 0; i < 40; ++i) needle.push_back(static_cast<char>('A' + i % 26));
  auto doc = tmp.Doc("--" + needle + "--");
  ASSERT_TRUE(doc);
  auto hits = SearchBytes(*doc, 0, -1, kit::AsBytes(needle), 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Length, 40);
  EXPECT_EQ((*hits)[0].Sample.size(), 64u);
  EXPECT_EQ((*hits)[0].Sample, kit::HexEncode(kit::AsBytes(needle.substr(0, 32))));

  // One byte more than the default cap of 10000. The last hit at 9999 shows that the highest
  // offset is the one left out.
  auto many = tmp.Doc(std::string(10001, 'q'));
  ASSERT_TRUE(many);
  hits = SearchBytes(*many, 0, -1, kit::AsBytes("q"), 0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 10000u);
  EXPECT_EQ(hits->back().Offset, 9999);
}

TEST(HexSampleTest, HoldsTheHexOfAtMost32Bytes) {
  std::string bytes;
  // The product wraps at 8 bits, and as 37 is odd the 40 bytes are all different, so a sample
  // taken from the wrong place would show.
  for (int i = 0; i < 40; ++i) bytes += static_cast<char>(i * 37);
  for (size_t n : {0, 1, 31, 32, 33, 40}) {
    const HexSample s = HexSample::Of(kit::AsBytes(bytes.substr(0, n)));
    EXPECT_EQ(s, kit::HexEncode(kit::AsBytes(bytes.substr(0, std::min<size_t>(n, 32))))) << n;
    EXPECT_EQ(s.size(), 2 * std::min<size_t>(n, 32));
    EXPECT_EQ(s.empty(), n == 0);
  }
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  // Windows of 32 bytes move on by 16, so byte values from 16 up are encoded in both the first and
  // the second half of a window. The last window has just 16 bytes.
  for (size_t at = 0; at < 256; at += 16) {
    const auto part = kit::AsBytes(every).subspan(at, std::min<size_t>(32, 256 - at));
    EXPECT_EQ(HexSample::Of(part), kit::HexEncode(part)) << at;
  }
  // Any text is held as it is up to 64 bytes, and compares with texts of
  // every kind.
  const HexSample text("ab\"\xff");
  EXPECT_EQ(std::string_view(text), "ab\"\xff");
  EXPECT_EQ(text, std::string("ab\"\xff"));
  EXPECT_FALSE(text == HexSample("ab"));
  // Longer text is cut to 64 bytes without an error.
  EXPECT_EQ(HexSample(std::string(70, 'x')).str(), std::string(64, 'x'));
  EXPECT_EQ((SearchHit{1, 2, "0a"}), (SearchHit{1, 2, std::string("0a")}));
  EXPECT_FALSE((SearchHit{1, 2, "0a"}) == (SearchHit{1, 2, "0b"}));
}

TEST(SearchBytesTest, ChunkPastEndFails) {
  TempFiles tmp;
  auto doc = tmp.Doc(std::string(100, 'a'));
  ASSERT_TRUE(doc);
  // Chunks would start at 0, 1048576 and 2097152. The second is already past a document of 100
  // bytes, so the call fails instead of returning no hits.
  EXPECT_EQ(Outcome(SearchBytes(*doc, 0, 3000000, kit::AsBytes("zz"), 0)),
            "error: range start out of bounds");
  // This length fits in one chunk, which starts inside the document and is merely cut at its end.
  auto within = SearchBytes(*doc, 0, 1000000, kit::AsBytes("a"), 0);
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(within->size(), 100u);
  // The regular-expression walk has the same rule.
  EXPECT_EQ(Outcome(SearchRegex(*doc, 0, 3000000, "zz", 0)), "error: range start out of bounds");
  auto ok = SearchRegex(*doc, 0, 1000000, "a+", 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
}

TEST(SearchBytesTest, CancelledContext) {
  TempFiles tmp;
  auto doc = tmp.Doc("aaaa");
  ASSERT_TRUE(doc);
  Context ctx;
  ctx.Cancel();
  // The context is cancelled before the call, so the error must win over the four hits the
  // document would give.
  EXPECT_EQ(Outcome(SearchBytesContext(ctx, *doc, 0, -1, kit::AsBytes("a"), 0)),
            "error: context canceled");
  EXPECT_EQ(Outcome(SearchRegexContext(ctx, *doc, 0, -1, "a", 0)), "error: context canceled");
  // A compile error still comes first.
  EXPECT_EQ(Outcome(SearchRegexContext(ctx, *doc, 0, -1, "[", 0)), "error: missing ]: [");
}

TEST(SearchRegexTest, Table) {
  TempFiles tmp;
  // In "empty matches" the empty match at 2, right behind the hit, and the one at 3, the
  // document's end, are not listed. A stray byte matches as U+FFFD, yet the hit's length counts
  // the document's own bytes: 1, not the 3 that U+FFFD takes in UTF-8. The escape \xff means
  // U+00FF, so it finds c3 bf at 1 and passes over the raw byte at 0. Compile errors are expected
  // even where the range is empty or invalid.
  const std::vector<RangeCase> cases = {
      {"empty matches", "bab", 0, -1, "a*", 0, "0+0 1+1:61 "},
      {"stray byte is one char", "a\xff" "b", 0, -1, "a.b", 0, "0+3:61ff62 "},
      {"stray byte as U+FFFD", "x\xfe", 0, -1, "\\x{FFFD}", 0, "1+1:fe "},
      {"escape names a code point", "\xff\xc3\xbf", 0, -1, "\\xff", 0, "1+2:c3bf "},
      {"cap", "aXbXcX", 0, -1, "X", 2, "1+1:58 3+1:58 "},
      {"range start shifts caret", "abcabc", 3, -1, "^abc", 0, "3+3:616263 "},
      {"boundary at range start", "xabc", 1, -1, "\\babc", 0, "1+3:616263 "},
      {"compile error on empty range", "abc", 0, 0, "[", 0, "error: missing ]: ["},
      {"compile error before bad range", "abc", -7, 1, "(", 0, "error: missing ): ("},
      {"\\C refused", "abc", 0, -1, "a\\C", 0, "error: invalid escape sequence: \\C"},
      {"length 0", "abc", 0, 0, "a", 0, ""},
      {"long match sample", std::string(40, 'k'), 0, -1, "k+", 0,
       "0+40:" + kit::HexEncode(kit::AsBytes(std::string(32, 'k'))) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = tmp.Doc(c.doc);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Outcome(SearchRegex(*doc, c.start, c.length, c.needle, c.max)), c.want);
  }
}

TEST(SearchRegexTest, ChunksAreSearchedOnTheirOwn) {
  TempFiles tmp;
  // ^ matches at the start of every 1 MiB chunk.
  auto doc = tmp.Doc(std::string(2 * MiB + 10, '.'));
  ASSERT_TRUE(doc);
  auto hits = SearchRegex(*doc, 0, -1, "^", 0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(Offsets(*hits), "0+0 " + std::to_string(MiB) + "+0 " + std::to_string(2 * MiB) + "+0 ");
  hits = SearchRegex(*doc, 5, -1, "^", 0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(Offsets(*hits), "5+0 " + std::to_string(MiB + 5) + "+0 " + std::to_string(2 * MiB + 5) + "+0 ");

  // A run longer than a chunk is cut where the read ends and matched again
  // from the next chunk's start.
  auto run = tmp.Doc(std::string(3 * MiB - 100, 'a'));
  ASSERT_TRUE(run);
  hits = SearchRegex(*run, 0, -1, "a+", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].Offset, 0);
  // The first read covers its chunk and 4096 bytes of read-ahead. The second hit starts at MiB,
  // not where this one ended, so the two overlap by 4096 bytes.
  EXPECT_EQ((*hits)[0].Length, MiB + 4096);
  EXPECT_EQ((*hits)[1].Offset, MiB);
  EXPECT_EQ((*hits)[1].Length, MiB + 4096);
  EXPECT_EQ((*hits)[2].Offset, 2 * MiB);
  // The last chunk has no more than the document's remaining bytes: 3 MiB - 100 less 2 MiB.
  EXPECT_EQ((*hits)[2].Length, MiB - 100);

  // A match that starts in the read-ahead is dropped there and found once
  // from the next chunk.
  std::string text(2 * MiB, ' ');
  // This match starts two bytes before the edge and is completed from the read-ahead, while the
  // next one lies wholly in that read-ahead.
  text.replace(MiB - 2, 6, "needle");
  text.replace(MiB + 10, 6, "needle");
  auto two = tmp.Doc(text);
  ASSERT_TRUE(two);
  hits = SearchRegex(*two, 0, -1, "ne+dle", 0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(Offsets(*hits), std::to_string(MiB - 2) + "+6:6e6565646c65 " + std::to_string(MiB + 10) +
                                "+6:6e6565646c65 ");
}

// Binary data of every kind over three chunks, with runs across the chunk
// ends and the read-ahead's end: the run scans (raw bytes, narrow text) and
// RE2 over the narrow text find what RE2 over the transcoded view finds
// ((?i) keeps an expression on the view; [^\s] folds to itself).
TEST(SearchRegexTest, EveryStrategyFindsTheViewsHitsAcrossChunks) {
  std::string text;
  uint64_t x = 88172645463325252ull;
  // A xorshift generator: its state must start nonzero, as zero would only ever give zero.
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const char* multibyte[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"};
  while (text.size() < 3 * MiB) {
    const uint64_t r = next();
    switch (r % 20) {
      case 0: text += " \t\n\r\f"[r % 5 == 0 ? 0 : (r >> 8) % 5]; break;
      case 1: text += std::string((r >> 8) % 3000, 'x'); break;
      case 2: case 3: case 4: text += multibyte[(r >> 8) % 4]; break;
      case 5: case 6: case 7: case 8: case 9: text += static_cast<char>(0x80 | ((r >> 8) & 0x7F)); break;
      default: text += static_cast<char>(0x21 + (r >> 8) % 0x5E); break;
    }
  }
  text.resize(3 * MiB);
  for (int64_t edge : {MiB, 2 * MiB}) {
    // The run of y goes from 50 bytes before the edge to past the read-ahead's end at edge + 4096.
    // The blank below cuts it 30 bytes after that end, so a read stops inside the run.
    text.replace(static_cast<size_t>(edge - 50), 5000, std::string(5000, 'y'));
    text[static_cast<size_t>(edge + 4096 + 30)] = ' ';
  }
  TempFiles tmp;
  auto doc = tmp.Doc(text);
  ASSERT_TRUE(doc);
  const std::pair<const char*, const char*> pairs[] = {
      {"[^\\s]{20,}", "(?i)[^\\s]{20,}"},
      {"[^\\s]{3,8}", "(?i)[^\\s]{3,8}"},
      {"(?:[^\\s]){20,}", "(?i)(?:[^\\s]){20,}"},
      {"\\S+#", "(?i)\\S+#"},  // no letter: (?i) changes nothing but the path
  };
  for (auto [fast, view] : pairs) {
    SCOPED_TRACE(fast);
    auto a = regex::Regex::Compile(fast);
    auto b = regex::Regex::Compile(view);
    ASSERT_TRUE(a && b);
    // Makes sure the two expressions really take different paths. If both took the same one, equal
    // results would prove nothing.
    EXPECT_TRUE(a->narrow());
    EXPECT_FALSE(b->narrow() || b->rawSafe() || b->runs());
    // The first cap is far beyond the possible number of hits; the second stops the walk early.
    for (int64_t max : {int64_t{1} << 40, int64_t{7}}) {
      auto want = SearchRegex(*doc, 0, -1, view, max);
      auto got = SearchRegex(*doc, 0, -1, fast, max);
      ASSERT_TRUE(want && got);
      // Guards against two empty lists passing as equal. With cap 7, more than 6 means that the
      // cap was reached.
      EXPECT_GT(want->size(), max < 10 ? 6u : 100u);
      // Reports just the two counts on failure, as printing both lists would flood the log.
      EXPECT_TRUE(*got == *want) << got->size() << " hits against " << want->size();
    }
  }
}

TEST(SearchTest, HexPreview) { EXPECT_EQ(hexPreview(kit::AsBytes("\x01\xab")), "01ab"); }

}  // namespace
}  // namespace quillmora::analysis
