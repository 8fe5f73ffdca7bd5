/*
 * Checks shannon() on buffers with known scores, then runs whole profiles over temporary documents
 * and compares offsets, scores, totals and errors. Some expected scores come from a formula, log2
 * of a window's length when its bytes are all distinct. Others come from calling shannon() on a
 * plain read of the same window, so those tests rely on the Shannon cases holding first. The tests
 * that lower the list ceiling change state outside the test body and put it back before asserting.
 */
#include "quillmora/analysis/entropy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/limits.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::analysis {
namespace {

using testing::TempFiles;

// Used as a length from start 5, where a plain start + length would overflow int64_t; the
// saturated end leaves a range far past the document.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Shannon, ExactCases) {
  EXPECT_EQ(shannon({}), 0.0);
  EXPECT_EQ(shannon(kit::Bytes(4096, 0x41)), 0.0);
  EXPECT_EQ(shannon(kit::Bytes(1, 0x00)), 0.0);
  // Every value 16 times: exactly 8.
  EXPECT_EQ(shannon(testkit::Seq(4096)), 8.0);
  // Two values equally often: exactly 1; k distinct values: log2(k).
  EXPECT_EQ(shannon(kit::ToBytes("abababab")), 1.0);
  // Compared within a tolerance because 1/100 has no exact binary form. The cases above have
  // probabilities that are powers of two, so their sums come out exact.
  EXPECT_NEAR(shannon(testkit::Seq(100)), std::log2(100.0), 1e-12);
}

// Windows over distinct bytes score log2 of their length, which shows how
// long each window was.
TEST(Entropy, WindowLayout) {
  TempFiles tmp;
  auto doc = tmp.Doc(kit::ToString(testkit::Seq(256)));
  auto empty = tmp.Doc("");
  struct Case {
    const char* name;
    const document::DocumentPtr& doc;
    int64_t start, length, window, step;
    int64_t want_window, want_step;
    std::vector<int64_t> offsets;
    std::vector<int64_t> lengths;  // bytes of each window
  };
  // For start 5, length 10, window 4, step 3 the range ends at 15: windows start at 5, 8, 11 and
  // 14, and the last keeps 1 byte and scores log2(1) = 0. For start 236, length 30 the range ends
  // at 266 but the document at 256; a window may start exactly there and holds nothing.
  const Case cases[] = {
      {"empty document, defaults", empty, 0, -1, 4096, 4096, 4096, 4096, {}, {}},
      {"start at the end", doc, 256, -1, 0, 0, 4096, 4096, {}, {}},
      {"start past the end", doc, 300, -1, 64, 0, 64, 64, {}, {}},
      {"zero length keeps the window uncut", doc, 0, 0, 16, 0, 16, 16, {}, {}},
      {"100 bytes, default window", doc, 10, 100, 4096, 4096, 100, 4096, {10}, {100}},
      {"length 10, window 4, step 3", doc, 5, 10, 4, 3, 4, 3, {5, 8, 11, 14}, {4, 4, 4, 1}},
      {"window and step of 0 mean 4096", doc, 0, -1, 0, 0, 256, 4096, {0}, {256}},
      {"step of 0 is the window before its cut", doc, 0, 10, 16, -5, 10, 16, {0}, {10}},
      {"overlapping windows", doc, 250, -1, 4, 2, 4, 2, {250, 252, 254}, {4, 4, 2}},
      {"a window at the very end is empty", doc, 236, 30, 10, 10, 10, 10, {236, 246, 256}, {10, 10, 0}},
  };
  for (const Case& c : cases) {
    auto p = Entropy(*c.doc, c.start, c.length, c.window, c.step);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->WindowSize, c.want_window) << c.name;
    EXPECT_EQ(p->Step, c.want_step) << c.name;
    EXPECT_EQ(p->Offsets, c.offsets) << c.name;
    std::vector<double> want;
    // The zero case is split off because log2(0) is minus infinity, while an empty window scores
    // 0.
    for (int64_t n : c.lengths) want.push_back(n == 0 ? 0.0 : std::log2(static_cast<double>(n)));
    ASSERT_EQ(p->Samples.size(), want.size()) << c.name;
    double sum = 0;
    int64_t high = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(p->Samples[i], want[i], 1e-12) << c.name << " window " << i;
      sum += want[i];
      // Only the 256-byte window gets here with a score of 8; 100 distinct bytes give about 6.64,
      // below the threshold.
      high += want[i] >= 7.5 ? 1 : 0;
    }
    EXPECT_EQ(p->HighCount, high) << c.name;
    // An empty range returns before the totals are taken, so the infinities that seed min and max
    // must not show up in the profile.
    if (want.empty()) {
      EXPECT_EQ(p->Mean, 0.0) << c.name;
      EXPECT_EQ(p->Min, 0.0) << c.name;
      EXPECT_EQ(p->Max, 0.0) << c.name;
    } else {
      EXPECT_NEAR(p->Mean, sum / static_cast<double>(want.size()), 1e-12) << c.name;
      // Taken from the returned samples rather than from want, so that exact equality can be asked
      // for despite rounding.
      EXPECT_EQ(p->Min, *std::min_element(p->Samples.begin(), p->Samples.end())) << c.name;
      EXPECT_EQ(p->Max, *std::max_element(p->Samples.begin(), p->Samples.end())) << c.name;
    }
  }
}

TEST(Entropy, RangeErrors) {
  TempFiles tmp;
  auto doc = tmp.Doc(std::string(20, 'x'));
  struct Case {
    const char* name;
    int64_t start, length;
  };
  // With step 10 on 20 bytes, length 31 puts windows at 0, 10, 20 and 30. The one at 20 is empty
  // but allowed; the one at 30 fails the call. Start -3 with length -1 becomes a length of 23, so
  // the range is not empty and the start is rejected.
  const Case cases[] = {
      {"a window starting past the end", 0, 31},
      {"a huge length saturates instead of wrapping", 5, kMax},
      {"a negative start", -1, 10},
      {"a negative start with a length to the end", -3, -1},
  };
  for (const Case& c : cases) {
    auto p = Entropy(*doc, c.start, c.length, 10, 10);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), "range start out of bounds") << c.name;
  }
}

TEST(Entropy, HighWindowsAndExactScores) {
  TempFiles tmp;
  std::string bytes = kit::ToString(testkit::Seq(4096)) + std::string(4096, 'z');
  auto doc = tmp.Doc(bytes);
  auto p = Entropy(*doc, 0, -1, 0, 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Samples, (std::vector<double>{8.0, 0.0}));
  EXPECT_EQ(p->Offsets, (std::vector<int64_t>{0, 4096}));
  EXPECT_EQ(p->HighCount, 1);
  EXPECT_EQ(p->Mean, 4.0);
  EXPECT_EQ(p->Min, 0.0);
  EXPECT_EQ(p->Max, 8.0);
}

TEST(Entropy, EveryReadPathScoresTheWindowsItsBytes) {
  // Close windows come from the cursor's large reads, far ones and long
  // ones from reads of their own; all must score the bytes a plain read of
  // the window gives, patched bytes included.
  TempFiles tmp;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i % 3 == 0 ? rng() & 0xFF : (i / 5000) & 0x0F);
  }
  auto doc = tmp.Doc(bytes);
  ASSERT_TRUE(doc->Fill(1000, 70000, 0x55).has_value());
  struct Case {
    int64_t start, length, window, step;
  };
  // The last case has 20819 windows, the final one at 3145726 with 2 bytes left. The 2 MiB windows
  // from offset 100 begin to be cut at the third, which would reach 100 bytes past the end.
  const Case cases[] = {
      {0, -1, 4096, 1000},     {17, -1, 4096, 4096},       {5, 2000000, 333, 65536},
      {0, -1, 4096, 1 << 20},  {100, -1, 1 << 21, 1 << 19}, {3000000, -1, 64, 7},
  };
  for (const Case& c : cases) {
    auto p = Entropy(*doc, c.start, c.length, c.window, c.step);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    const int64_t end = c.length < 0 ? doc->Size() : c.start + c.length;
    size_t i = 0;
    for (int64_t off = c.start; off < end; off += c.step, ++i) {
      // Stops before the index below could run past a list that is too short; the check after the
      // loop catches one that is too long.
      ASSERT_LT(i, p->Samples.size());
      auto w = doc->Range(off, std::min(std::min(c.window, c.length < 0 ? doc->Size() - c.start : c.length), end - off));
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(p->Offsets[i], off);
      EXPECT_EQ(p->Samples[i], shannon(*w)) << "window at " << off << " step " << c.step;
    }
    EXPECT_EQ(i, p->Samples.size());
  }
}

// Close windows slide one histogram each: the scores must still be exactly
// what shannon() gives for each window's bytes, cut windows at the range's
// and the document's end included, and the bytes counted must grow with the
// range, not with window times windows.
TEST(Entropy, SlidingWindowsScoreExactlyAndCountEachByteTwice) {
  TempFiles tmp;
  std::mt19937 rng(11);
  std::string bytes(100000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Stretches of random bytes, of few values and of one value.
    const size_t zone = (i / 7000) % 3;
    bytes[i] = static_cast<char>(zone == 0 ? rng() & 0xFF : zone == 1 ? rng() & 0x07 : 0x41);
  }
  auto doc = tmp.Doc(bytes);
  struct Case {
    int64_t start, length, window, step;
    int64_t maxCounted;  // bytes added to or taken from histograms
  };
  // The limit allows each byte to enter and leave a histogram once, plus one full first window for
  // each of the 16 lanes, so it must follow kLanes in scoreSliding. The first case allows 200000 +
  // 65536 = 265536 bytes, where counting each window afresh would take about 400 million.
  const Case cases[] = {
      {0, -1, 4096, 1, 2 * 100000 + 16 * 4096},
      {3, -1, 4096, 3, 2 * 100000 + 16 * 4096},
      {1000, 50000, 777, 100, 2 * 50000 + 16 * 777},
      {0, -1, 100, 4000, 100000},                    // windows apart: each read afresh
      {95000, -1, 8000, 1, 2 * 5000 + 16 * 5000},     // window cut to the range
      {99000, 5000, 512, 7, 2 * 5000 + 16 * 512},     // a range past the end
  };
  for (const Case& c : cases) {
    int64_t counted = 0;
    // Called directly because Entropy drops the byte count.
    auto p = detail::entropyCounted(Context::Background(), *doc, c.start, c.length, c.window, c.step, counted);
    // True for the last case alone: from 99000 in steps of 7, window 143 starts at 100001, one
    // past the end.
    if (c.start + c.length > doc->Size() && c.length > 0) {
      // Windows that start past the end fail the profile, as window by window.
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), "range start out of bounds");
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    const int64_t length = c.length < 0 ? doc->Size() - c.start : c.length;
    const int64_t window = std::min(c.window, length);
    const int64_t end = c.start + length;
    size_t i = 0;
    for (int64_t off = c.start; off < end; off += c.step, ++i) {
      ASSERT_LT(i, p->Samples.size());
      auto w = doc->Range(off, std::min(window, end - off));
      ASSERT_TRUE(w.has_value());
      ASSERT_EQ(p->Offsets[i], off);
      // Exact equality holds because a lane's terms use shannon()'s arithmetic and are subtracted
      // in the same value order; reordering that sum could break this.
      ASSERT_EQ(p->Samples[i], shannon(*w)) << "window at " << off << " of " << window << " step " << c.step;
    }
    EXPECT_EQ(i, p->Samples.size());
    EXPECT_LE(counted, c.maxCounted) << "window " << c.window << " step " << c.step;
  }
}

TEST(Entropy, SlidingWindowsMeetTheCeilingAndTheEndAsBefore) {
  TempFiles tmp;
  auto doc = tmp.Doc(std::string(100, 'q'));
  // In want, "too" stands for the message of kit::TooManyItems; other non-empty texts are compared
  // as they are.
  struct Case {
    const char* name;
    uint64_t ceiling;
    int64_t start, length;
    const char* want;  // "" for a profile
  };
  // Length 200 at step 1 asks for 200 windows, and the first outside has index 101, since the one
  // at 100 is empty but valid. A ceiling of 101 therefore ties with it, and the ceiling wins, as
  // the window-by-window loop checks room before the offset.
  const Case cases[] = {
      {"ceiling before the end", 50, 0, 200, "too"},
      {"end before the ceiling", 150, 0, 200, "range start out of bounds"},
      {"ceiling at the first window past the end", 101, 0, 200, "too"},
      {"exactly the ceiling", 100, 0, 100, ""},
      {"one past the ceiling", 99, 0, 100, "too"},
      {"negative start", 0, -5, 10, "range start out of bounds"},
  };
  for (const Case& c : cases) {
    kit::SetMaxListItemsForTest(c.ceiling);
    auto p = Entropy(*doc, c.start, c.length, 4, 1);
    const kit::Error many = kit::TooManyItems();
    // Restored before the assertions, since a failing ASSERT returns from the test and would leave
    // the low ceiling to later ones.
    kit::SetMaxListItemsForTest(0);
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
      EXPECT_EQ(p->Samples.size(), 100u) << c.name;
      continue;
    }
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), std::string_view(c.want) == "too" ? many.message() : c.want) << c.name;
  }
}

TEST(Entropy, ListCeiling) {
  TempFiles tmp;
  auto doc = tmp.Doc(std::string(100, 'q'));
  kit::SetMaxListItemsForTest(3);
  // Ten windows against a ceiling of 3; the next call asks for exactly 3, which must still pass.
  auto over = Entropy(*doc, 0, -1, 10, 10);
  auto fits = Entropy(*doc, 0, 30, 10, 10);
  const kit::Error want = kit::TooManyItems();
  kit::SetMaxListItemsForTest(0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), want.message());
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->Samples.size(), 3u);
}

TEST(Entropy, CancelledContextStops) {
  TempFiles tmp;
  auto doc = tmp.Doc(std::string(10000, 'q'));
  Context ctx;
  ctx.Cancel();
  // The context is already cancelled, so the check made ahead of the first window ends the call.
  auto p = EntropyContext(ctx, *doc, 0, -1, 16, 16);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "context canceled");
}

}  // namespace
}  // namespace quillmora::analysis
