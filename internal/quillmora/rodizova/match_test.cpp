#include "quillmora/rodizova/match.h"

#include "quillmora/rodizova/magic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace quillmora::rodizova {
namespace {

using kit::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes H(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// Puts the start filter switches back to their defaults at the end of a
// test that turns them.
struct FiltersRestored {
  ~FiltersRestored() {
    SetVectorStartFilter(true);
    SetPairStartFilter(PairFilter::Auto);
  }
};

std::vector<ahoMatch> Collect(const ahoCorasick& ac, kit::ByteView data, int64_t start) {
  std::vector<ahoMatch> out;
  MatchStream s(ac, data, start);
  ahoMatch m;
  while (s.Next(&m)) out.push_back(m);
  return out;
}

// Every occurrence found by brute force, in the matcher's order: by end,
// then the longest first, then by pattern index.
// With fold, ASCII letters compare without regard to case.
uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

std::vector<ahoMatch> Naive(const std::vector<Bytes>& patterns, kit::ByteView data, int64_t start,
                            bool fold = false) {
  std::vector<std::tuple<int64_t, int64_t, uint32_t>> keys;
  const int64_t n = static_cast<int64_t>(data.size());
  auto key = [&](uint8_t c) { return fold ? Lower(c) : c; };
  // Only the patterns that begin with the byte at i are compared there.
  std::vector<std::vector<uint32_t>> by_first(256);
  for (uint32_t k = 0; k < patterns.size(); ++k) {
    if (!patterns[k].empty()) by_first[key(patterns[k][0])].push_back(k);
  }
  auto same = [&](const uint8_t* a, const Bytes& p) {
    if (!fold) return std::memcmp(a, p.data(), p.size()) == 0;
    for (size_t j = 0; j < p.size(); ++j) {
      if (Lower(a[j]) != Lower(p[j])) return false;
    }
    return true;
  };
  for (int64_t i = std::max<int64_t>(start, 0); i < n; ++i) {
    for (uint32_t k : by_first[key(data[static_cast<size_t>(i)])]) {
      const Bytes& p = patterns[k];
      const int64_t len = static_cast<int64_t>(p.size());
      if (len == 0 || len > n - i) continue;
      if (same(data.data() + i, p)) {
        keys.emplace_back(i + len - 1, -len, k);
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ahoMatch> out;
  for (const auto& [end, neg_len, k] : keys) out.push_back({k, end + neg_len + 1});
  return out;
}

struct Case {
  const char* name;
  std::vector<Bytes> patterns;
  Bytes data;
  int64_t start;
  std::vector<ahoMatch> want;
};

TEST(Matcher, Table) {
  const Bytes zeros8(8, 0);
  const std::vector<Case> cases = {
      {"empty buffer", {B("he")}, {}, 0, {}},
      {"start at end", {B("he")}, B("hehe"), 4, {}},
      {"start beyond end", {B("he")}, B("hehe"), 99, {}},
      {"ushers", {B("he"), B("she"), B("his"), B("hers")}, B("ushers"), 0, {{1, 1}, {0, 2}, {3, 2}}},
      {"dlob before seama",
       {H({0x5E, 0xA3, 0xA4, 0x17}), H({0x5E, 0xA3, 0xA4, 0x17, 0, 0})},
       H({0x5E, 0xA3, 0xA4, 0x17, 0, 0}),
       0,
       {{0, 0}, {1, 0}}},
      {"identical patterns by index",
       {B("x"), B("y"), B("z"), B("ab"), B("q"), B("r"), B("s"), B("ab")},
       B("abab"),
       0,
       {{3, 0}, {7, 0}, {3, 2}, {7, 2}}},
      {"zero run", {H({0, 0, 0, 0})}, zeros8, 0, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}},
      {"occurrence before start not reported", {B("abcdef")}, B("xxxabcdefxx"), 5, {}},
      {"occurrence at start reported", {B("abcdef")}, B("xxxabcdefxx"), 3, {{0, 3}}},
      {"longest first at one end", {B("c"), B("abc"), B("bc")}, B("abc"), 0, {{1, 0}, {2, 1}, {0, 2}}},
      {"shared start, shorter end first", {B("abcd"), B("ab")}, B("abcd"), 0, {{1, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    ahoCorasick ac(c.patterns);
    EXPECT_EQ(Collect(ac, c.data, c.start), c.want) << c.name;
    EXPECT_EQ(Naive(c.patterns, c.data, c.start), c.want) << c.name << " (brute force)";
  }
}

// Magic-like byte strings of the kind the scanner searches for.
std::vector<Bytes> RealLookingMagics() {
  std::vector<Bytes> v = {
      H({0x1F, 0x8B, 0x08}),
      B("7z\xBC\xAF\x27\x1C"),
      H({0xFD, '7', 'z', 'X', 'Z', 0x00}),
      H({'u', 's', 't', 'a', 'r', 0x00}),
      H({'u', 's', 't', 'a', 'r', ' ', ' ', 0x00}),
      H({0x50, 0x4B, 0x03, 0x04}),
      B("070701"),
      B("070702"),
      H({0x60, 0xEA}),
      H({0x5D, 0x00, 0x00, 0x00, 0x10}),
      H({0x5D, 0x00, 0x00, 0x80, 0x00}),
      H({0x28, 0xB5, 0x2F, 0xFD}),
      B("hsqs"),
      B("sqsh"),
      H({0x19, 0x85, 0xE0, 0x01}),
      H({0x85, 0x19, 0x01, 0xE0}),
      H({0x53, 0xEF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}),
      H({0x55, 0xAA}),
      H({0x55, 0xAA, 'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'}),
      H({0x7F, 'E', 'L', 'F'}),
      B("BM"),
      H({0x5E, 0xA3, 0xA4, 0x17}),
      H({0x5E, 0xA3, 0xA4, 0x17, 0x00, 0x00}),
      H({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'B', 'H'}),
      H({0, 0, 0, 0, 0, 0, 0, 0, 'A', 'R', 'M', 'd'}),
      H({0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}),
      H({0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      H({0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF}),
      B("copyright"),
      B("Copyright"),
      B("-----BEGIN CERTIFICATE-----"),
  };
  return v;
}

TEST(Matcher, DifferentialAgainstBruteForce) {
  std::mt19937_64 rng(20261221);
  const std::vector<Bytes> magics = RealLookingMagics();
  // Buffer sizes straddle the scalar path, the lane path and block edges.
  const std::vector<size_t> sizes = {0, 1, 7, 100, 4095, 4096, 5000, 65535, 65536, 65537, 140000};
  for (int round = 0; round < 80; ++round) {
    // A pattern set: random short strings over a small alphabet (so that
    // they overlap and share suffixes), some real magics, some duplicates.
    std::vector<Bytes> patterns;
    const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0xFF, 0x55, 0xAA, 'a', 'b'};
    const int n_random = static_cast<int>(rng() % 12);
    for (int i = 0; i < n_random; ++i) {
      Bytes p(1 + rng() % 6);
      for (auto& c : p) c = alphabet[rng() % sizeof(alphabet)];
      patterns.push_back(p);
    }
    for (const Bytes& m : magics) {
      if (rng() % 3 == 0) patterns.push_back(m);
    }
    if (!patterns.empty() && rng() % 2) patterns.push_back(patterns[rng() % patterns.size()]);
    if (patterns.empty()) patterns.push_back(H({0}));
    // Half the rounds without one-byte patterns, whose occurrences otherwise
    // dominate.
    if (rng() % 2) {
      std::erase_if(patterns, [](const Bytes& p) { return p.size() < 2; });
      if (patterns.empty()) patterns.push_back(H({0, 0, 0, 1}));
    }
    std::shuffle(patterns.begin(), patterns.end(), rng);

    // A buffer rich in zero runs and planted magics.
    const size_t size = sizes[static_cast<size_t>(round) % sizes.size()];
    Bytes data(size);
    size_t i = 0;
    while (i < size) {
      switch (rng() % 4) {
        case 0: {  // zero run
          size_t run = std::min<size_t>(size - i, rng() % 40);
          std::fill_n(data.begin() + static_cast<ptrdiff_t>(i), run, 0);
          i += run;
          break;
        }
        case 1: {  // a planted pattern
          const Bytes& p = patterns[rng() % patterns.size()];
          for (size_t k = 0; k < p.size() && i < size; ++k) data[i++] = p[k];
          break;
        }
        default: {
          size_t run = std::min<size_t>(size - i, rng() % 30);
          for (size_t k = 0; k < run; ++k) data[i++] = alphabet[rng() % sizeof(alphabet)];
          if (i < size) data[i++] = static_cast<uint8_t>(rng());
          break;
        }
      }
    }
    const int64_t start = size == 0 ? 0 : static_cast<int64_t>(rng() % (size + 2));
    ahoCorasick ac(patterns);
    for (int64_t s : {int64_t{0}, start}) {
      auto got = Collect(ac, data, s);
      auto want = Naive(patterns, data, s);
      ASSERT_EQ(got.size(), want.size()) << "round " << round << " start " << s;
      ASSERT_EQ(got, want) << "round " << round << " start " << s;
    }
  }
}

// A folding matcher: letters match in either case, every other byte
// exactly (the bytes next to the letters, @ [ ` {, and bytes past 0x7F
// stay apart). Pattern sets of mixed case, one-byte patterns and letters at
// the first two positions (the start filters), over sparse and dense data,
// against the brute force; reused streams find what fresh ones do.
TEST(Matcher, FoldingAgreesWithBruteForce) {
  std::mt19937_64 rng(20270103);
  const uint8_t alphabet[] = {'a', 'A', 'b', 'B', 'z', 'Z', '@', '[', '`', '{', 0x00, 0xC1, 0xE1, '1'};
  for (int round = 0; round < 120; ++round) {
    std::vector<Bytes> patterns;
    const int count = 1 + static_cast<int>(rng() % (round % 3 == 0 ? 40 : 6));
    for (int i = 0; i < count; ++i) {
      Bytes p(1 + rng() % (round % 2 ? 3 : 8));
      for (auto& c : p) c = alphabet[rng() % sizeof(alphabet)];
      patterns.push_back(p);
    }
    if (round % 4 == 0) patterns.push_back(B("Copyright"));
    ahoCorasick ac(patterns, MatchCase::FoldAscii);
    const bool dense = round % 2 == 0;
    Bytes data(round % 5 == 0 ? 140000 : 3000);
    for (auto& c : data) c = dense ? alphabet[rng() % sizeof(alphabet)] : static_cast<uint8_t>(rng());
    for (int k = 0; k < 30; ++k) {
      Bytes p = patterns[rng() % patterns.size()];
      for (auto& c : p) {
        if (rng() % 2) c = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : Lower(c));
      }
      const size_t at = rng() % (data.size() - p.size());
      std::copy(p.begin(), p.end(), data.begin() + static_cast<ptrdiff_t>(at));
    }
    const auto want = Naive(patterns, data, 0, true);
    ASSERT_EQ(Collect(ac, data, 0), want) << "round " << round;
    ASSERT_EQ(Collect(ac, data, 777), Naive(patterns, data, 777, true)) << "round " << round;
  }
  // Reset onto other data and another automaton's worth of work: the
  // stream keeps nothing of its earlier data.
  const std::vector<Bytes> patterns = {B("Ab"), B("ba")};
  ahoCorasick ac(patterns, MatchCase::FoldAscii);
  const Bytes first = B("xxABxx");
  MatchStream s(ac, first, 0);
  ahoMatch m;
  ASSERT_TRUE(s.Next(&m));
  EXPECT_EQ(m, (ahoMatch{0, 2}));
  for (const Bytes& data : {B("bAbA"), B(""), B("aB")}) {
    s.Reset(data, 0);
    std::vector<ahoMatch> got;
    while (s.Next(&m)) got.push_back(m);
    EXPECT_EQ(got, Naive(patterns, data, 0, true));
  }
}

TEST(Matcher, RunsOfOneByte) {
  // Long runs of one byte cross the 64 KiB blocks of the stream and the
  // boundaries of its interleaved lanes; the pattern ending a run is found
  // once.
  const std::vector<Bytes> patterns = {H({0, 0, 0, 0, 0, 0, 0, 0, 'A', 'R', 'M', 'd'}), H({0, 0, 0, 3}),
                                       H({0xFF, 0xFF, 0xFF, 0x01}), B("BM")};
  ahoCorasick ac(patterns);
  for (size_t run : {size_t{7}, size_t{8}, size_t{9}, size_t{65535}, size_t{65536}, size_t{200003}}) {
    for (uint8_t b : {uint8_t{0}, uint8_t{0xFF}}) {
      Bytes data(3, 'x');
      data.insert(data.end(), run, b);
      for (const Bytes& tail : {H({'A', 'R', 'M', 'd'}), H({3}), H({1}), B("BM")}) data.insert(data.end(), tail.begin(), tail.end());
      data.insert(data.end(), run, b);
      EXPECT_EQ(Collect(ac, data, 0), Naive(patterns, data, 0)) << run << " " << int(b);
      EXPECT_EQ(Collect(ac, data, 5), Naive(patterns, data, 5)) << run << " " << int(b);
    }
  }
}

// Pattern sets that use almost every byte value take rows indexed by the
// byte itself (16-bit state numbers, 256 to a row). A smaller and a larger
// such set against the brute force, over random bytes (the skipping
// search) and a small alphabet with planted patterns (dense: the
// interleaved lanes), across block and lane boundaries.
TEST(Matcher, RowsIndexedByTheByteAgreeWithBruteForce) {
  for (const size_t count : {size_t{300}, size_t{3000}}) {
    std::mt19937_64 rng(count);
    std::vector<Bytes> patterns;
    for (size_t i = 0; i < count; ++i) {
      Bytes p(2 + rng() % 4);
      for (auto& c : p) c = static_cast<uint8_t>(rng());
      patterns.push_back(p);
    }
    ahoCorasick ac(patterns);
    EXPECT_EQ(ac.ClassCount(), 256u);
    EXPECT_EQ(ac.TableBytes(), ac.StateCount() * 256 * 2) << count;
    for (const bool dense : {false, true}) {
      Bytes data(200000);
      for (auto& c : data) c = static_cast<uint8_t>(dense ? patterns[rng() % 8][rng() % 2] : rng());
      for (int k = 0; k < 400; ++k) {
        const Bytes& p = patterns[rng() % patterns.size()];
        const size_t at = k < 4 ? (k % 2 ? data.size() - p.size() : 65536 * (k / 2 + 1) - 1)
                                : rng() % (data.size() - p.size());
        std::copy(p.begin(), p.end(), data.begin() + static_cast<ptrdiff_t>(at));
      }
      EXPECT_EQ(Collect(ac, data, 0), Naive(patterns, data, 0)) << count << " " << dense;
      EXPECT_EQ(Collect(ac, data, 70001), Naive(patterns, data, 70001)) << count << " " << dense;
    }
  }
}

TEST(Matcher, LargePatternSetUsesWideStates) {
  // Enough distinct long patterns that the states no longer fit 16 bits.
  std::mt19937_64 rng(7);
  std::vector<Bytes> patterns;
  for (int i = 0; i < 1200; ++i) {
    Bytes p(64);
    for (auto& c : p) c = static_cast<uint8_t>(rng());
    patterns.push_back(p);
  }
  ahoCorasick ac(patterns);
  EXPECT_GT(ac.StateCount(), 65536u);
  Bytes data(60000);
  for (auto& c : data) c = static_cast<uint8_t>(rng());
  for (int i = 0; i < 50; ++i) {
    const Bytes& p = patterns[rng() % patterns.size()];
    size_t at = rng() % (data.size() - p.size());
    std::copy(p.begin(), p.end(), data.begin() + static_cast<ptrdiff_t>(at));
  }
  EXPECT_EQ(Collect(ac, data, 0), Naive(patterns, data, 0));
}

// The vector start filters and the portable one find the same occurrences:
// random bytes with planted magics and near misses (first byte only, first
// two only) anywhere, at both buffer edges and around every 32-byte
// boundary the vector filters step by, for pattern sets small enough that
// the vector filters are used. Every path runs whatever the processor: the
// portable one forced by the vector switch, the nibble filter of first
// bytes by the pair switch; where the processor lacks a vector path the
// runs take the others.
TEST(Matcher, VectorAndPortableStartFiltersAgree) {
  const FiltersRestored restore;
  const std::vector<std::vector<Bytes>> sets = {
      // The archive magics the catalogue searches for.
      {H({0x1F, 0x8B, 0x08}), B("!<arch>\ndebian-binary   "), B("7z\xBC\xAF\x27\x1C"), B("ustar\0"),
       B("ustar  \0"), H({0x50, 0x4B, 0x03, 0x04}), B("070701"), B("070702"), B("\x01" "CD001\x01\x00"),
       B("Rar!\x1A\x07"), B("MSCF\0\0\0\0"), H({0x60, 0xEA}), H({0x44, 0x48, 0x03, 0x04})},
      // First bytes whose high nibbles share a group (0x1_ and 0x9_), a
      // one-byte pattern, a pattern that is a prefix of another.
      {H({0x1F, 0x8B}), H({0x9F, 0x8B, 0x01}), H({0x91}), H({0x9F, 0x8B})},
      {H({0x00, 0x01}), H({0xFF, 0xFE, 0xFD}), B("ab")},
  };
  std::mt19937_64 rng(20261227);
  const std::vector<size_t> sizes = {1, 2, 31, 32, 33, 34, 63, 64, 65, 97, 4096, 65535, 65536, 65537, 140000};
  for (size_t set = 0; set < sets.size(); ++set) {
    const std::vector<Bytes>& patterns = sets[set];
    ahoCorasick ac(patterns);
    ASSERT_TRUE(ac.VectorFilterUsable()) << set;
    for (int round = 0; round < 60; ++round) {
      const size_t size = sizes[static_cast<size_t>(round) % sizes.size()];
      Bytes data(size);
      for (auto& c : data) c = static_cast<uint8_t>(rng());
      auto plant = [&](size_t at, size_t cut) {
        const Bytes& p = patterns[rng() % patterns.size()];
        for (size_t k = 0; k < std::min(p.size(), cut) && at + k < size; ++k) data[at + k] = p[k];
      };
      for (int k = 0; k < 1 + static_cast<int>(size / 500); ++k) {
        const size_t cut = rng() % 3 == 0 ? 1 + rng() % 2 : SIZE_MAX;
        switch (rng() % 4) {
          case 0: plant(rng() % size, cut); break;
          case 1: {  // one before, at or one after a multiple of 32
            const size_t at = (rng() % (size / 32 + 1)) * 32 + rng() % 3;
            plant(std::min(at == 0 ? 0 : at - 1, size - 1), cut);
            break;
          }
          case 2: plant(size - 1 - rng() % std::min<size_t>(size, 8), cut); break;
          default: plant(rng() % std::min<size_t>(size, 4), cut); break;
        }
      }
      const int64_t start = static_cast<int64_t>(rng() % (size + 1));
      for (int64_t s : {int64_t{0}, start}) {
        const std::vector<ahoMatch> want = Naive(patterns, data, s);
        SetVectorStartFilter(false);
        EXPECT_FALSE(VectorStartFilterActive());
        EXPECT_FALSE(PairStartFilterActive());
        ASSERT_EQ(Collect(ac, data, s), want) << "portable, set " << set << " round " << round;
        SetVectorStartFilter(true);
        SetPairStartFilter(PairFilter::Off);
        ASSERT_EQ(Collect(ac, data, s), want) << "nibble, set " << set << " round " << round;
        SetPairStartFilter(PairFilter::Always);
        ASSERT_EQ(Collect(ac, data, s), want) << "pairs, set " << set << " round " << round;
      }
    }
  }
}


// The rare-pair filter finds what the brute force finds: the catalogue's
// own magics, random sets of rare bytes (one of them with one-byte
// patterns), folding sets and a pattern longer than a search block, over
// random bytes with occurrences planted across block edges (their pair on
// either side of the edge), at both buffer ends, and in a buffer with a
// stretch packed densely enough to go to the automaton's lanes, after which
// the pair search takes over again at a block edge that occurrences
// straddle. The portable path, forced by the switch, agrees. Where the
// processor lacks the filter's instructions both runs take the other paths.
TEST(Matcher, RarePairFilterAgreesWithBruteForce) {
  const FiltersRestored restore;
  SetPairStartFilter(PairFilter::Always);
  std::mt19937_64 rng(20270103);
  auto rare = [&] { return static_cast<uint8_t>(0x80 + rng() % 0x7F); };
  struct Set {
    const char* name;
    std::vector<Bytes> patterns;
    bool fold;
  };
  std::vector<Set> sets;
  {
    Set catalogue{"catalogue", {}, false};
    for (const Signature& sig : AllSignatures()) {
      if (sig.Short) continue;
      for (const Bytes& m : sig.Magic) catalogue.patterns.push_back(m);
    }
    sets.push_back(std::move(catalogue));
  }
  for (int i = 0; i < 5; ++i) {
    Set s{i == 0 ? "random rare with one-byte patterns" : "random rare", {}, i % 2 == 1};
    const int count = 2 + static_cast<int>(rng() % 40);
    for (int k = 0; k < count; ++k) {
      Bytes p(i == 0 && k < 2 ? 1 : 2 + rng() % 9);
      for (auto& c : p) c = rng() % 5 == 0 ? static_cast<uint8_t>("qQzZjJ"[rng() % 6]) : rare();
      s.patterns.push_back(p);
    }
    s.patterns.push_back(s.patterns[rng() % s.patterns.size()]);  // a duplicate
    sets.push_back(std::move(s));
  }
  {
    Set s{"longer than a block", {}, false};
    Bytes longest(70001);
    for (auto& c : longest) c = rare();
    s.patterns.push_back(longest);
    s.patterns.push_back(Bytes(longest.begin() + 69990, longest.end()));  // a suffix of it
    s.patterns.push_back(H({0xE7, 0x9D, 0xB3}));
    sets.push_back(std::move(s));
  }
  constexpr int64_t kBlock = 65536;
  for (const Set& set : sets) {
    ahoCorasick ac(set.patterns, set.fold ? MatchCase::FoldAscii : MatchCase::Exact);
    ASSERT_TRUE(ac.PairFilterUsable()) << set.name << " " << ac.PairPassEstimate();
    for (const int64_t size : {int64_t{1}, int64_t{2}, int64_t{65}, kBlock, kBlock + 1, int64_t{200000}, 12 * kBlock + 5}) {
      Bytes data(static_cast<size_t>(size));
      for (auto& c : data) c = static_cast<uint8_t>(rng());
      auto plant = [&](int64_t at) {
        Bytes p = set.patterns[rng() % set.patterns.size()];
        if (set.fold) {
          for (auto& c : p) {
            if (rng() % 2) c = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
          }
        }
        for (size_t k = 0; k < p.size(); ++k) {
          const int64_t i = at + static_cast<int64_t>(k);
          if (i >= 0 && i < size) data[static_cast<size_t>(i)] = p[k];
        }
        return static_cast<int64_t>(p.size());
      };
      plant(0);
      for (int k = 0; k < static_cast<int>(size / 5000); ++k) plant(static_cast<int64_t>(rng() % static_cast<uint64_t>(size)));
      // Occurrences that straddle each block edge, ending just past it, and
      // patterns planted one after another so that later plants cut
      // earlier ones short.
      for (int64_t edge = kBlock; edge < size + kBlock; edge += kBlock) {
        for (int k = 0; k < 4; ++k) {
          const int64_t len = plant(edge - static_cast<int64_t>(rng() % 24));
          plant(edge - len + 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(len)));
        }
      }
      const bool dense = size > 10 * kBlock;
      if (dense) {
        // The second block packed with the shortest pattern: the lanes take
        // it and the next eight blocks, then the pair search comes back.
        const Bytes& shortest = *std::min_element(
            set.patterns.begin(), set.patterns.end(), [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
        for (int64_t at = kBlock; at < 2 * kBlock; at += 4) {
          std::copy(shortest.begin(), shortest.end(), data.begin() + at);
        }
      }
      plant(size - plant(size - 1));
      for (const int64_t start : {int64_t{0}, static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 1)), size - 1}) {
        const std::vector<ahoMatch> want = Naive(set.patterns, data, start, set.fold);
        MatchStream stream(ac, data, start);
        std::vector<ahoMatch> got;
        ahoMatch m;
        while (stream.Next(&m)) got.push_back(m);
        ASSERT_EQ(got, want) << set.name << " size " << size << " start " << start;
        if (PairStartFilterActive() && start == 0) {
          EXPECT_GT(stream.PairBlocks(), dense ? 1 : 0) << set.name << " size " << size;
          if (dense) {
            EXPECT_GT(stream.AutomatonBlocks(), 0) << set.name;
          }
        }
        SetVectorStartFilter(false);
        ASSERT_EQ(Collect(ac, data, start), want) << "portable, " << set.name << " size " << size;
        SetVectorStartFilter(true);
        SetPairStartFilter(PairFilter::Auto);
        ASSERT_EQ(Collect(ac, data, start), want) << "automatic, " << set.name << " size " << size;
        SetPairStartFilter(PairFilter::Always);
      }
    }
  }
}

}  // namespace
}  // namespace quillmora::rodizova
