/*
 * Checks the diff engine in two ways: against regions, blocks and totals worked out by hand for
 * small or specially placed inputs, and against the slow literal form for random ones. The
 * document tests write byte strings to temporary files, open them as documents and diff those, so
 * reads and patches take part. The random document test calls diffChunked directly to vary the
 * read chunk, and the block tests pass region lists straight to diffBlocksFromRegions. Expected
 * blocks list offset, length, changed, edit, add and remove bytes, then similarity.
 */
#include "quillmora/analysis/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmora/analysis/diff_literal.h"
#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/limits.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::analysis {

// Readable failures.
void PrintTo(const DiffRegion& r, std::ostream* os) {
  *os << "{" << r.Offset << "+" << r.Length << " " << DiffKindName(r.Kind) << "}";
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of the types and outside the unnamed one below.
void PrintTo(const DiffBlock& b, std::ostream* os) {
  *os << "{" << b.Offset << "+" << b.Length << " changed " << b.ChangedBytes << " e" << b.EditBytes
      << " a" << b.AddBytes << " r" << b.RemoveBytes << " sim " << b.Similarity << "}";
}

namespace {

using testing::TempFiles;
constexpr DiffKind E = DiffKind::Edit;
constexpr DiffKind R = DiffKind::Remove;
constexpr DiffKind A = DiffKind::Add;
// Equal to kDiffChunk, so offsets placed around it fall on the read boundaries of the public Diff.
constexpr int64_t kMiB = 1 << 20;

std::string Str(const kit::Bytes& b) { return kit::ToString(b); }

class DiffTest : public ::testing::Test {
 protected:
  // The defaults cover both documents to the end of the longer one. A failed diff is reported with
  // EXPECT, because ASSERT cannot be used in a function that returns a value; the caller then goes
  // on with an empty result.
  DiffResult Run(std::string_view a, std::string_view b, int64_t start = 0, int64_t length = -1) {
    auto da = files_.Doc(a);
    auto db = files_.Doc(b);
    auto r = Diff(*da, *db, start, length);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : DiffResult{};
  }
  TempFiles files_;
};

TEST_F(DiffTest, SmallPairs) {
  struct Case {
    const char* name;
    std::string a, b;
    int64_t start, length;
    std::vector<DiffRegion> regions;
  };
  const std::string ten = "0123456789";
  // Regions are cut to the range: in "range cuts a run" bytes 1 to 6 differ, but the range [2, 5)
  // reports only {2, 3}. A length past both ends is cut at the longer document, so 5 + 1000 ends
  // at 12.
  const Case cases[] = {
      {"identical", ten, ten, 0, -1, {}},
      {"compare longer", ten, ten + "ab", 0, -1, {{10, 2, A}}},
      {"working longer", ten + "abc", ten, 0, -1, {{10, 3, R}}},
      {"edit then remove", "\x01\x02\x03", std::string("\x01\x09"), 0, -1, {{1, 1, E}, {2, 1, R}}},
      {"two edit runs", "aaaaaaaa", "aXXXaXXa", 0, -1, {{1, 3, E}, {5, 2, E}}},
      {"edit runs into add", "abc", "aXcDE", 0, -1, {{1, 1, E}, {3, 2, A}}},
      {"edit runs into remove", "abcde", "aXY", 0, -1, {{1, 2, E}, {3, 2, R}}},
      {"length past both ends", ten, ten + "ab", 5, 1000, {{10, 2, A}}},
      {"range inside", "abcdefgh", "aXcXeXgX", 2, 3, {{3, 1, E}}},
      {"range cuts a run", "aaaaaaaa", "aXXXXXXa", 2, 3, {{2, 3, E}}},
      {"start past both ends", ten, ten + "ab", 50, -1, {}},
      {"start at the end", ten, ten, 10, -1, {}},
      {"length zero", ten, "abcdefghij", 0, 0, {}},
      {"empty against bytes", "", "xyz", 0, -1, {{0, 3, A}}},
      {"both empty", "", "", 0, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiffResult r = Run(c.a, c.b, c.start, c.length);
    EXPECT_EQ(r.Regions, c.regions);
    EXPECT_EQ(r.ASize, static_cast<int64_t>(c.a.size()));
    EXPECT_EQ(r.BSize, static_cast<int64_t>(c.b.size()));
    EXPECT_EQ(r.BlockSize, 4096);
    int64_t e = 0, a = 0, rm = 0;
    // The nested conditional yields one of the three totals as an lvalue, so each length is added
    // to the total of its own kind.
    for (const DiffRegion& g : c.regions) (g.Kind == E ? e : g.Kind == A ? a : rm) += g.Length;
    EXPECT_EQ(r.EditBytes, e);
    EXPECT_EQ(r.AddBytes, a);
    EXPECT_EQ(r.RemoveBytes, rm);
    // A block is listed only where a region covers some of its bytes, so the two lists are empty
    // together.
    EXPECT_EQ(r.Blocks.empty(), c.regions.empty());
  }
}

TEST_F(DiffTest, AddedTailMakesOneShortBlock) {
  const DiffResult r = Run("0123456789", "0123456789ab");
  ASSERT_EQ(r.Blocks.size(), 1u);
  // The only window is cut at the end of the range, so Length is 12 and not 4096. Similarity is
  // compared exactly, which is why the expected value is written as the same expression the engine
  // evaluates.
  EXPECT_EQ(r.Blocks[0], (DiffBlock{0, 12, 2, 0, 2, 0, 1.0 - 2.0 / 12.0}));
}

TEST_F(DiffTest, BlocksAreAlignedToTheDocumentNotTheRange) {
  std::string a(8192, 'a');
  std::string b = a;
  b[4100] = 'b';
  DiffResult r = Run(a, b, 4000, 200);
  ASSERT_EQ(r.Blocks.size(), 1u);
  // The range [4000, 4200) is split at 4096 into blocks of 96 and 104 bytes. Byte 4100 lies in the
  // second, and the untouched first block is not listed.
  EXPECT_EQ(r.Blocks[0], (DiffBlock{4096, 104, 1, 1, 0, 0, 1.0 - 1.0 / 104.0}));

  b = a;
  b[4050] = 'b';
  r = Run(a, b, 4000, 200);
  ASSERT_EQ(r.Blocks.size(), 1u);
  // Byte 4050 lies in the first window, whose block starts at the range start 4000 and not at the
  // window start 0.
  EXPECT_EQ(r.Blocks[0], (DiffBlock{4000, 96, 1, 1, 0, 0, 1.0 - 1.0 / 96.0}));

  // A run over three windows: the middle block is whole and fully changed.
  b = a;
  // The edit covers [4000, 8192): 96 bytes of the first window and all 4096 of the second. The two
  // extra working bytes make up the third block as removes.
  for (int i = 4000; i < 8200 && i < 8192; ++i) b[static_cast<size_t>(i)] = 'c';
  r = Run(a + "zz", b, 0, -1);
  ASSERT_EQ(r.Blocks.size(), 3u);
  EXPECT_EQ(r.Blocks[0], (DiffBlock{0, 4096, 96, 96, 0, 0, 1.0 - 96.0 / 4096.0}));
  EXPECT_EQ(r.Blocks[1], (DiffBlock{4096, 4096, 4096, 4096, 0, 0, 0.0}));
  EXPECT_EQ(r.Blocks[2], (DiffBlock{8192, 2, 2, 0, 0, 2, 0.0}));
  EXPECT_EQ(r.Regions, (std::vector<DiffRegion>{{4000, 4192, E}, {8192, 2, R}}));
}

// Runs that cross the read chunks stay whole.
TEST_F(DiffTest, RunsCrossTheMebibyteBoundary) {
  kit::Bytes a = testkit::Seq(2 * kMiB + 100, 7, 13);
  kit::Bytes b = a;
  // Flipping every bit guarantees that all 20 bytes differ, ten on each side of the first chunk
  // boundary.
  for (int64_t i = kMiB - 10; i < kMiB + 10; ++i) b[static_cast<size_t>(i)] ^= 0xff;
  b[static_cast<size_t>(kMiB + 500)] ^= 1;
  // The compare document ends 50 bytes past the second boundary: the
  // working document's tail crosses it as one "remove" region.
  b.resize(static_cast<size_t>(2 * kMiB - 50));
  const DiffResult r = Run(Str(a), Str(b));
  EXPECT_EQ(r.Regions, (std::vector<DiffRegion>{{kMiB - 10, 20, E}, {kMiB + 500, 1, E}, {2 * kMiB - 50, 150, R}}));
  EXPECT_EQ(r.EditBytes, 21);
  EXPECT_EQ(r.RemoveBytes, 150);
  // The 20-byte edit is one region but is split over two blocks, 10 bytes each; the single edit at
  // kMiB + 500 brings the second to 11. The 150 removed bytes split into 50 and 100 in the same
  // way.
  EXPECT_EQ(r.Blocks, (std::vector<DiffBlock>{
                          {kMiB - 4096, 4096, 10, 10, 0, 0, 1.0 - 10.0 / 4096.0},
                          {kMiB, 4096, 11, 11, 0, 0, 1.0 - 11.0 / 4096.0},
                          {2 * kMiB - 4096, 4096, 50, 0, 0, 50, 1.0 - 50.0 / 4096.0},
                          {2 * kMiB, 100, 100, 0, 0, 100, 0.0},
                      }));
}

TEST_F(DiffTest, ReadsTheWorkingCopyWithItsPatches) {
  auto a = files_.Doc("abcdefgh");
  auto b = files_.Doc("abcdefgh");
  // Both files hold the same bytes, so the one region expected can only come from this patch.
  ASSERT_TRUE(a->Set(3, 'X').has_value());
  auto r = Diff(*a, *b, 0, -1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Regions, (std::vector<DiffRegion>{{3, 1, E}}));
}

TEST_F(DiffTest, Failures) {
  auto a = files_.Doc("abcdefgh");
  auto b = files_.Doc("abcdefgX");
  // The range works out to [-1, 8), which is not empty. diffChunked does not test the start
  // itself; it passes on the error of the document read.
  auto r = Diff(*a, *b, -1, -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "range start out of bounds");
  // An empty range reads nothing, so a negative start is no error there.
  EXPECT_TRUE(Diff(*a, *b, -1, 0).has_value());

  Context ctx;
  ctx.Cancel();
  // The context is tested at the top of each chunk, so an already cancelled one stops the diff
  // before its first read.
  r = DiffContext(ctx, *a, *b, 0, -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");

  // A file that vanished after it was opened: the read's error, no result.
  auto gone = files_.Doc("abcdefgh");
  std::filesystem::remove(gone->Path());
  EXPECT_FALSE(Diff(*a, *gone, 0, -1).has_value());
}

// Past the ceiling on list items the diff fails with its error, for regions
// and for blocks alike; at the ceiling it does not.
TEST_F(DiffTest, StopsAtTheListCeiling) {
  // A failing ASSERT leaves the test at once; the destructor still runs then, so the lowered
  // ceiling does not reach later tests.
  struct Restore {
    ~Restore() { kit::SetMaxListItemsForTest(0); }
  } restore;
  auto a = files_.Doc("abcdefgh");
  auto b = files_.Doc("aXcXeXgX");
  // Bytes 1, 3, 5 and 7 differ, which makes four regions. The fourth is closed only at the end of
  // the range, so this failure comes from the check after the chunk loop.
  kit::SetMaxListItemsForTest(3);
  auto r = Diff(*a, *b, 0, -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kit::TooManyItems());
  kit::SetMaxListItemsForTest(4);
  EXPECT_TRUE(Diff(*a, *b, 0, -1).has_value());
  // One region, five blocks.
  auto longer = files_.Doc(std::string(5 * 4096, 'a'));
  auto empty = files_.Doc("");
  // The ceiling is still 4 here: the single remove region fits, and the fifth block is the one
  // that exceeds it.
  r = Diff(*longer, *empty, 0, -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kit::TooManyItems());
  kit::SetMaxListItemsForTest(5);
  EXPECT_TRUE(Diff(*longer, *empty, 0, -1).has_value());
}

// Random pairs, most of them near copies, with read chunks from 1 byte up:
// the result equals the byte-by-byte reading with every region summed into
// every window.
TEST_F(DiffTest, MatchesTheLiteralReading) {
  // The fixed seed gives the same pairs on every run, so the round number in a failure trace is
  // enough to find the case again.
  std::mt19937_64 rng(15);
  for (int round = 0; round < 300; ++round) {
    const size_t na = rng() % 20000;
    kit::Bytes a(na);
    for (auto& x : a) x = static_cast<uint8_t>(rng() % 4);
    kit::Bytes b = a;
    b.resize(rng() % 2 ? na : rng() % 20000, 0);
    const int edits = static_cast<int>(rng() % 40);
    for (int i = 0; i < edits && !b.empty(); ++i) {
      const size_t at = rng() % b.size();
      // About one run in eight may reach 6000 bytes, enough to cover a whole 4096-byte block; the
      // others have 1 to 6 bytes.
      const size_t run = 1 + rng() % (rng() % 8 == 0 ? 6000 : 6);
      for (size_t j = at; j < b.size() && j < at + run; ++j) b[j] = static_cast<uint8_t>(rng());
    }
    auto da = files_.Doc(Str(a));
    auto db = files_.Doc(Str(b));
    const int64_t longer = static_cast<int64_t>(std::max(a.size(), b.size()));
    // The + 10 lets some ranges start past both ends and keeps the divisor above zero when both
    // documents are empty.
    const int64_t start = rng() % 3 == 0 ? 0 : static_cast<int64_t>(rng() % static_cast<uint64_t>(longer + 10));
    const int64_t length = rng() % 3 == 0 ? -1 : static_cast<int64_t>(rng() % 30000);
    // The documents stay below 20000 bytes, so kDiffChunk reads them in one chunk while the small
    // values put boundaries inside runs.
    const int64_t chunk = rng() % 2 ? kDiffChunk : static_cast<int64_t>(1 + rng() % 5000);
    SCOPED_TRACE(::testing::Message() << "round " << round << " chunk " << chunk << " start " << start
                                    << " length " << length);
    auto got = detail::diffChunked(Context::Background(), *da, *db, start, length, chunk);
    auto want = oracle::DiffLiteral(*da, *db, start, length);
    // No start is negative here, so both forms have to succeed.
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(want.has_value());
    ASSERT_EQ(got->Regions, want->Regions);
    ASSERT_EQ(got->Blocks, want->Blocks);
    EXPECT_EQ(got->EditBytes, want->EditBytes);
    EXPECT_EQ(got->AddBytes, want->AddBytes);
    EXPECT_EQ(got->RemoveBytes, want->RemoveBytes);
  }
}

// Region lists in any order, overlapping or reaching outside the range,
// give the blocks of the literal sum; odd block sizes and extreme offsets
// stay defined.
TEST(DiffBlocks, AnyRegionListMatchesTheLiteralSum) {
  std::mt19937_64 rng(1515);
  for (int round = 0; round < 2000; ++round) {
    std::vector<DiffRegion> regions(rng() % 12);
    for (auto& r : regions) {
      // Offsets run from -500 and lengths from -20, so some regions lie before the range and some
      // cover nothing.
      r.Offset = static_cast<int64_t>(rng() % 3000) - 500;
      r.Length = static_cast<int64_t>(rng() % 900) - 20;
      r.Kind = static_cast<DiffKind>(rng() % 3);
    }
    // About half the lists are sorted, which favours the one-pass route of blocksCapped. Sorted
    // regions may still overlap and step back to an earlier window, which sends the list to the
    // map instead.
    if (rng() % 2) {
      std::sort(regions.begin(), regions.end(),
                [](const DiffRegion& x, const DiffRegion& y) { return x.Offset < y.Offset; });
    }
    const int64_t start = static_cast<int64_t>(rng() % 2000) - 600;
    // The end can fall up to 100 below the start and the size can be -2 to 0; both must give no
    // blocks.
    const int64_t end = start + static_cast<int64_t>(rng() % 2500) - 100;
    const int64_t size = static_cast<int64_t>(rng() % 300) - 2;
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_EQ(diffBlocksFromRegions(regions, start, end, size),
              oracle::DiffBlocksLiteral(regions, start, end, size));
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The first region ends at -1, as kMin + kMax is -1. The end of the second exceeds the range of
  // int64_t and saturates at kMax. The literal form adds without saturating, so these results are
  // checked against fixed values.
  const std::vector<DiffRegion> wide = {{kMin, kMax, E}, {kMax - 10, 100, A}};
  const auto blocks = diffBlocksFromRegions(wide, kMax - 5000, kMax, 4096);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back().Offset + blocks.back().Length, kMax);
  // Windows are multiples of the size even where they begin below the
  // smallest offset.
  const auto low = diffBlocksFromRegions(wide, kMin, kMin + 3, 3);
  // kMin lies one past a multiple of 3 that int64_t cannot hold. The first window therefore keeps
  // only 2 of its 3 bytes, and the next multiple is kMin + 2.
  ASSERT_EQ(low.size(), 2u);
  EXPECT_EQ(low[0].Offset, kMin);
  EXPECT_EQ(low[0].Length, 2);
  EXPECT_EQ(low[1].Offset, kMin + 2);
}

}  // namespace
}  // namespace quillmora::analysis
