#include "quillmora/rodizova/context.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/kit/bytes.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;

// The walk without a memo, as the context must answer it.
template <class Step>
ScanContext::WalkEnd PlainWalk(int64_t n, int64_t p, Step&& step) {
  ScanContext::WalkEnd w{};
  for (;;) {
    auto next = step(p);
    if (!next) return {p, w.steps};
    w.steps++;
    if (!(*next < n && *next > p)) return {*next, w.steps};
    p = *next;
  }
}

enum class TestWalk { kOuter, kInner };

TEST(ContextWalk, NestedWalkKeepsTheOuterTrail) {
  // Records: byte at p is the step length; a record whose byte is 5 is only
  // acceptable when the inner chain from p + 1 (steps of 2 while the byte
  // there is odd) runs for at least two steps.
  std::mt19937_64 rng(21);
  for (int round = 0; round < 40; ++round) {
    Bytes data(1 + rng() % 1500);
    for (auto& c : data) c = static_cast<uint8_t>(rng() % 7);
    const int64_t n = static_cast<int64_t>(data.size());
    auto inner = [&](int64_t p) -> std::optional<int64_t> {
      if (p >= n || data[static_cast<size_t>(p)] % 2 == 0) return std::nullopt;
      return p + 2;
    };
    ScanContext ctx(data);
    auto outer_memo = [&](int64_t p) -> std::optional<int64_t> {
      const uint8_t b = data[static_cast<size_t>(p)];
      if (b == 0) return std::nullopt;
      if (b == 5 && (p + 1 >= n || ctx.Walk<TestWalk::kInner>(p + 1, inner).steps < 2)) return std::nullopt;
      return p + b;
    };
    auto outer_plain = [&](int64_t p) -> std::optional<int64_t> {
      const uint8_t b = data[static_cast<size_t>(p)];
      if (b == 0) return std::nullopt;
      if (b == 5 && (p + 1 >= n || PlainWalk(n, p + 1, inner).steps < 2)) return std::nullopt;
      return p + b;
    };
    for (int q = 0; q < 200; ++q) {
      const int64_t p = static_cast<int64_t>(rng() % data.size());
      auto got = ctx.Walk<TestWalk::kOuter>(p, outer_memo);
      auto want = PlainWalk(n, p, outer_plain);
      ASSERT_EQ(got.end, want.end) << round << " " << p;
      ASSERT_EQ(got.steps, want.steps) << round << " " << p;
      // The inner walk's own answers are right too, memoised beside the
      // outer ones.
      auto gi = ctx.Walk<TestWalk::kInner>(p, inner);
      auto wi = PlainWalk(n, p, inner);
      ASSERT_EQ(gi.end, wi.end);
      ASSERT_EQ(gi.steps, wi.steps);
    }
  }
}

template <int K>
std::optional<int64_t> StepOfKind(const Bytes& data, int64_t p) {
  // Walk K steps K + 1 bytes at a time while the byte there is not K.
  if (data[static_cast<size_t>(p)] == K) return std::nullopt;
  return p + K + 1;
}

template <int... K>
void CheckManyKinds(const Bytes& data, std::integer_sequence<int, K...>) {
  ScanContext ctx(data);
  const int64_t n = static_cast<int64_t>(data.size());
  for (int64_t p = 0; p < n; p += 7) {
    // The same positions under 40 kinds: no two kinds may share an answer.
    (
        [&] {
          auto step = [&](int64_t q) { return StepOfKind<K>(data, q); };
          auto got = ctx.Walk<K>(p, step);
          auto want = PlainWalk(n, p, step);
          ASSERT_EQ(got.end, want.end) << "kind " << K << " at " << p;
          ASSERT_EQ(got.steps, want.steps) << "kind " << K << " at " << p;
        }(),
        ...);
  }
}

TEST(ContextWalk, ManyKindsKeepApart) {
  Bytes data(20000);
  std::mt19937_64 rng(3);
  for (auto& c : data) c = static_cast<uint8_t>(rng() % 200);
  CheckManyKinds(data, std::make_integer_sequence<int, 40>{});
}

TEST(ContextWalk, MemoIsSizedToTheBufferAndLinear) {
  // One long chain of one-byte steps, asked from every position backwards:
  // each walk reaches a remembered position within a few steps, and the memo
  // stays within its share of the buffer.
  Bytes data(1 << 20, 1);
  ScanContext ctx(data);
  int64_t calls = 0;
  auto step = [&](int64_t p) -> std::optional<int64_t> {
    ++calls;
    return p + 1;
  };
  const int64_t n = static_cast<int64_t>(data.size());
  for (int64_t p = n - 1; p >= 0; --p) {
    auto w = ctx.Walk<TestWalk::kOuter>(p, step);
    ASSERT_EQ(w.end, n);
    ASSERT_EQ(w.steps, n - p);
  }
  EXPECT_LE(calls, 20 * n);
  EXPECT_LE(ctx.WalkMemoSize(), ctx.WalkMemoCap());
  EXPECT_EQ(ctx.WalkMemoCap(), data.size() / 4 + 4096);
}

// Range CRCs equal a direct CRC of the range, whether run directly (short)
// or from the prefix CRCs (long), at the buffer's edges and stride
// boundaries, asked again (remembered) or not.
TEST(ContextCrc, RangeCrcEqualsDirectCrc) {
  std::mt19937_64 rng(31);
  Bytes data(3 * 4096 * 5 + 77);
  for (auto& c : data) c = static_cast<uint8_t>(rng());
  const int64_t n = static_cast<int64_t>(data.size());
  struct Range {
    int64_t start, size;
  };
  std::vector<Range> ranges = {{0, 0},         {0, 1},         {0, n},          {n, 0},
                               {n - 1, 1},     {4096, 8192},   {4095, 8193},    {4097, 8191},
                               {1, n - 1},     {0, 8191},      {0, 8192},       {8192, n - 8192},
                               {n - 8192, 8192}, {12288, 4096 * 3}};
  for (int i = 0; i < 200; ++i) {
    const int64_t s = static_cast<int64_t>(rng() % static_cast<uint64_t>(n + 1));
    ranges.push_back({s, static_cast<int64_t>(rng() % static_cast<uint64_t>(n - s + 1))});
  }
  ScanContext ctx(data);
  for (int pass = 0; pass < 2; ++pass) {
    for (const Range& r : ranges) {
      const uint32_t want = binfmt::CRC32(
          kit::ByteView(data).subspan(static_cast<size_t>(r.start), static_cast<size_t>(r.size)));
      ASSERT_EQ(ctx.RangeCRC32(r.start, r.size), want) << pass << " " << r.start << " " << r.size;
    }
  }
}

// One range asked many times costs one CRC of it; many different long
// ranges cost two passes over the buffer plus a few strides each.
TEST(ContextCrc, RangeCrcWorkIsBounded) {
  Bytes data(8 << 20, 0x5A);
  const int64_t n = static_cast<int64_t>(data.size());
  {
    ScanContext ctx(data);
    for (int i = 0; i < 10000; ++i) ctx.RangeCRC32(1000, n - 2000);
    EXPECT_LE(ctx.CrcBytes(), n);
  }
  {
    ScanContext ctx(data);
    for (int64_t i = 0; i < 10000; ++i) ctx.RangeCRC32(1000 + i, n - 2000 - 3 * i);
    EXPECT_LE(ctx.CrcBytes(), 2 * n + 10000 * 2 * 4096);
  }
}

// A step that depends on a key found at the start (here a stride, as a
// page size would be) and a step with history (a depth that opening and
// closing records change, the walk ending when it falls to zero): the
// memoised walks answer as plain ones from random starts, keys kept apart.
enum class KeyedWalk { kStride, kDepth };

TEST(ContextWalk, KeyedAndHistoryWalksAnswerAsPlainOnes) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    Bytes data(1 + rng() % 3000);
    for (auto& c : data) c = static_cast<uint8_t>(rng() % 9);
    const int64_t n = static_cast<int64_t>(data.size());
    ScanContext ctx(data);
    // Stride key: the record at p is acceptable when its byte is not 0,
    // and the next one lies `stride` bytes on.
    for (int q = 0; q < 100; ++q) {
      const uint64_t stride = 1 + rng() % 3;
      const int64_t p = static_cast<int64_t>(rng() % data.size());
      auto step = [&](int64_t at) -> std::optional<int64_t> {
        if (data[static_cast<size_t>(at)] == 0) return std::nullopt;
        return at + static_cast<int64_t>(stride);
      };
      const ScanContext::WalkEnd got = ctx.Walk<KeyedWalk::kStride>(stride, p, step);
      const ScanContext::WalkEnd want = PlainWalk(n, p, step);
      ASSERT_EQ(got.end, want.end);
      ASSERT_EQ(got.steps, want.steps);
    }
    // Depth as the key: bytes 1-3 open (depth + 1), 4-6 close (depth - 1),
    // 7-8 neither; 0 is no record; the walk ends past the record that
    // brings the depth to zero (sent to the buffer's end to stop), and a
    // depth above 4 is not acceptable.
    auto depth_step = [&](int64_t at, uint64_t depth) -> std::optional<ScanContext::WalkStep> {
      const uint8_t b = data[static_cast<size_t>(at)];
      if (b == 0) return std::nullopt;
      uint64_t d = depth;
      if (b <= 3) ++d;
      if (b >= 4 && b <= 6) --d;
      if (d > 4) return std::nullopt;
      if (d == 0) return ScanContext::WalkStep{n, 0};
      return ScanContext::WalkStep{at + 1 + b % 2, d};
    };
    for (int q = 0; q < 100; ++q) {
      const int64_t p = static_cast<int64_t>(rng() % data.size());
      const uint64_t depth = 1 + rng() % 4;
      const ScanContext::WalkEnd got = ctx.Walk<KeyedWalk::kDepth>(depth, p, depth_step);
      // The plain walk, carrying the depth along.
      ScanContext::WalkEnd want{};
      int64_t at = p;
      uint64_t d = depth;
      for (;;) {
        const std::optional<ScanContext::WalkStep> next = depth_step(at, d);
        if (!next) {
          want.end = at;
          break;
        }
        ++want.steps;
        if (!(next->next < n && next->next > at)) {
          want.end = next->next;
          break;
        }
        at = next->next;
        d = next->key;
      }
      ASSERT_EQ(got.end, want.end) << p << " " << depth;
      ASSERT_EQ(got.steps, want.steps) << p << " " << depth;
    }
  }
}

// A table is built on the first call of its kind only; later calls get
// the very object back, and another kind builds its own.
TEST(ContextTable, BuiltOncePerKind) {
  const Bytes data(1000, 7);
  ScanContext ctx(data);
  int builds = 0;
  auto make = [&] {
    ++builds;
    return std::vector<int64_t>{ctx.NextOccurrence(Bytes{7}, 10), builds};
  };
  const std::vector<int64_t>& first = ctx.Table<TestWalk::kOuter>(make);
  const std::vector<int64_t>& again = ctx.Table<TestWalk::kOuter>(make);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first, (std::vector<int64_t>{10, 1}));
  const std::vector<int64_t>& other = ctx.Table<TestWalk::kInner>(make);
  EXPECT_NE(&first, &other);
  EXPECT_EQ(other, (std::vector<int64_t>{10, 2}));
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(ctx.TablesBuilt(), 2);
  // A fresh scan builds afresh.
  ScanContext next(data);
  EXPECT_EQ(next.Table<TestWalk::kOuter>(make)[1], 3);
}

// Run maxima answer as a plain loop over the slots: random values, random
// runs of many strides (ragged ends, runs inside one block, runs across
// block boundaries, the buffer's last slot), each asked twice so that
// remembered blocks and runs answer too; kinds never share answers.
enum class TestRun { kA, kB };

TEST(ContextRunMax, EqualsAPlainLoop) {
  std::mt19937_64 rng(77);
  Bytes data(50000);
  for (auto& c : data) c = static_cast<uint8_t>(rng());
  const int64_t n = static_cast<int64_t>(data.size());
  auto a = [&](int64_t q) { return static_cast<int64_t>(data[static_cast<size_t>(q)]) - 100; };
  auto b = [&](int64_t q) { return static_cast<int64_t>(data[static_cast<size_t>(q)] ^ 0x5A); };
  struct Run {
    int64_t start, stride, count;
  };
  std::vector<Run> runs = {{0, 1, n}, {0, 1, 16}, {5, 1, 11}, {16, 1, 32}, {n - 1, 7, 1}, {3, 128, (n - 3) / 128 + 1},
                           {0, 56, 0}, {100, 3, 1000}};
  for (int i = 0; i < 400; ++i) {
    const int64_t stride = 1 + static_cast<int64_t>(rng() % (i % 4 == 0 ? 3 : 300));
    const int64_t start = static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
    const int64_t most = (n - 1 - start) / stride + 1;
    runs.push_back({start, stride, static_cast<int64_t>(rng() % static_cast<uint64_t>(most + 1))});
  }
  ScanContext ctx(data);
  for (int pass = 0; pass < 2; ++pass) {
    for (const Run& r : runs) {
      int64_t want_a = std::numeric_limits<int64_t>::min(), want_b = want_a;
      for (int64_t k = 0; k < r.count; ++k) {
        want_a = std::max(want_a, a(r.start + k * r.stride));
        want_b = std::max(want_b, b(r.start + k * r.stride));
      }
      ASSERT_EQ(ctx.RunMax<TestRun::kA>(r.start, r.stride, r.count, a), want_a)
          << pass << " " << r.start << " " << r.stride << " " << r.count;
      ASSERT_EQ(ctx.RunMax<TestRun::kB>(r.start, r.stride, r.count, b), want_b)
          << pass << " " << r.start << " " << r.stride << " " << r.count;
    }
  }
  EXPECT_LE(ctx.RunMemoSize(), ctx.RunMemoCap());
}

// Every run from every slot to the end of one long array, and every run
// from its start to every slot: each slot is read once for the blocks, each
// run at most 15 more for its one ragged end.
TEST(ContextRunMax, OverlappingRunsReadEachSlotOnce) {
  Bytes data(1 << 18, 1);
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t stride = 8;
  const int64_t slots = n / stride;
  int64_t calls = 0;
  auto value = [&](int64_t q) {
    ++calls;
    return q;
  };
  ScanContext ctx(data);
  for (int64_t k = 0; k < slots; ++k) {
    ASSERT_EQ(ctx.RunMax<TestRun::kA>(k * stride, stride, slots - k, value), (slots - 1) * stride);
    ASSERT_EQ(ctx.RunMax<TestRun::kA>(0, stride, k + 1, value), k * stride);
  }
  EXPECT_EQ(calls, ctx.RunSlots());
  EXPECT_LE(calls, slots + 2 * 15 * slots);
  // A plain loop reads slots * (slots + 1) of them.
  EXPECT_LT(calls, slots * (slots + 1) / 100);
}

}  // namespace
}  // namespace quillmora::rodizova
