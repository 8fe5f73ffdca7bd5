#include "quillmora/analysis/timestamps.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmora/analysis/timestamps_literal.h"
#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

// Readable failures.
void PrintTo(const TimestampHit& h, std::ostream* os) {
  *os << "{" << TimestampKindName(h.Kind) << " @" << h.Offset << "+" << h.Length << " " << h.Unix << "}";
}

namespace {

using testing::TempFiles;
using K = TimestampKind;

// Bytes from spaced hex pairs.
std::string Hex(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits.push_back(c);
  }
  auto b = kit::HexDecode(digits);
  EXPECT_TRUE(b.has_value()) << spaced;
  return b ? kit::ToString(*b) : std::string();
}

std::string U64LE(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string U32LE(uint32_t v) { return U64LE(v).substr(0, 4); }
std::string U32BE(uint32_t v) {
  std::string s = U32LE(v);
  return {s[3], s[2], s[1], s[0]};
}
std::string Ole(double days) { return U64LE(std::bit_cast<uint64_t>(days)); }

class TimestampsTest : public ::testing::Test {
 protected:
  TimestampScan Scan(std::string_view bytes, int64_t start = 0, int64_t length = -1, int64_t max = 0) {
    auto doc = files_.Doc(bytes);
    auto r = ScanTimestamps(*doc, start, length, max);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : TimestampScan{};
  }
  // The hits at offset 0 (at most one): the later positions of an 8-byte
  // value are tried as well and may read as times of their own.
  std::vector<TimestampHit> Hits(std::string_view bytes) {
    std::vector<TimestampHit> out;
    for (const TimestampHit& h : Scan(bytes).Hits) {
      if (h.Offset == 0) out.push_back(h);
    }
    return out;
  }
  TempFiles files_;
};

TEST_F(TimestampsTest, EachKindFromLiteralBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<TimestampHit> hits;
    const char* iso;
  };
  const Case cases[] = {
      {"unix_le", Hex("00 CA 9A 3B"), {{0, 1000000000, 4, K::UnixLE}}, "2001-09-09T01:46:40Z"},
      {"unix_be", Hex("3B 9A CA 00"), {{0, 1000000000, 4, K::UnixBE}}, "2001-09-09T01:46:40Z"},
      {"webkit_le", Hex("00 C0 4C ED 14 EC 2C 00"), {{0, 1000000000, 8, K::WebkitLE}}, "2001-09-09T01:46:40Z"},
      {"ole_le", Hex("00 00 00 00 C0 D5 E1 40"), {{0, 946684800, 8, K::OleLE}}, "2000-01-01T00:00:00Z"},
      // A FILETIME whose first four bytes read as a Unix time of 2006: the
      // 8-byte readings are not tried there.
      {"filetime read as unix", Hex("00 80 FF 44 D1 38 C1 01"), {{0, 1157595136, 4, K::UnixLE}},
       "2006-09-07T02:12:16Z"},
      {"filetime_le", U64LE(122756256000000000), {{0, 631152000, 8, K::FiletimeLE}}, "1990-01-01T00:00:00Z"},
      {"nothing", Hex("00 00 00 00 00 00 00 00"), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TimestampHit> hits = Hits(c.bytes);
    EXPECT_EQ(hits, c.hits);
    if (!hits.empty()) {
      EXPECT_EQ(TimestampISO(hits[0].Unix), c.iso);
    }
  }
}

// The first value from `from` toward `to` (in steps of `step`) whose first
// four bytes read as no Unix time in either order, so that the 8-byte
// readings are tried.
uint64_t QuietFrom(uint64_t from, uint64_t to, uint64_t step = 1) {
  const bool down = to < from;
  for (uint64_t v = from; down ? v >= to && v <= from : v <= to && v >= from; v = down ? v - step : v + step) {
    const std::string b = U64LE(v);
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    if (!oracle::InWindow(unixLE(p)) && !oracle::InWindow(unixBE(p))) return v;
  }
  ADD_FAILURE() << "no quiet value from " << from;
  return from;
}

constexpr uint64_t FiletimeAt(int64_t unix_seconds) {
  return static_cast<uint64_t>(unix_seconds + 11644473600) * 10000000u;
}

TEST_F(TimestampsTest, WindowBoundsAreExact) {
  const int64_t lo = kTimestampEarliest, hi = kTimestampLatest;
  EXPECT_EQ(TimestampISO(lo), "1990-01-01T00:00:00Z");
  EXPECT_EQ(TimestampISO(hi), "2050-12-31T00:00:00Z");
  // Each value at offset 0, as the kind named: inside, the hit there is of
  // that kind; outside, it is not (a later kind may still read a time).
  struct Case {
    const char* name;
    std::string bytes;
    K kind;
    bool inside;
    int64_t unix;
  };
  const uint64_t webkit_hi = static_cast<uint64_t>(hi + 11644473600) * 1000000u;
  const uint64_t webkit_lo = static_cast<uint64_t>(lo + 11644473600) * 1000000u;
  const Case cases[] = {
      {"unix_le at the start", U32LE(lo), K::UnixLE, true, lo},
      {"unix_le a second early", U32LE(lo - 1), K::UnixLE, false, 0},
      {"unix_be at the start", U32BE(lo), K::UnixBE, true, lo},
      {"unix_be a second early", U32BE(lo - 1), K::UnixBE, false, 0},
      {"unix_le at its top", U32LE(2147483647), K::UnixLE, true, 2147483647},
      // As a signed 32-bit value the end of the window is negative.
      {"unix_le at the end", U32LE(static_cast<uint32_t>(hi)), K::UnixLE, false, 0},
      {"unix_be at the end", U32BE(static_cast<uint32_t>(hi)), K::UnixBE, false, 0},
      {"filetime at the start", U64LE(FiletimeAt(lo)), K::FiletimeLE, true, lo},
      {"filetime a second early", U64LE(FiletimeAt(lo) - 1), K::FiletimeLE, false, 0},
      {"webkit at the end", U64LE(QuietFrom(webkit_hi + 999999, webkit_hi + 999000)), K::WebkitLE, true, hi},
      {"webkit a second late", U64LE(webkit_hi + 1000000), K::WebkitLE, false, 0},
      {"webkit at the start", U64LE(webkit_lo), K::WebkitLE, true, lo},
      {"webkit a second early", U64LE(webkit_lo - 1), K::WebkitLE, false, 0},
      // Days times 86,400, truncated: half a second past the end is still
      // the end, a second and a half past it is outside.
      {"ole at the end", Ole(55153.0 + 0.5 / 86400), K::OleLE, true, hi},
      {"ole a second late", Ole(55153.0 + 1.5 / 86400), K::OleLE, false, 0},
      {"ole at the start", Ole(32874.0), K::OleLE, true, lo},
      {"ole half a second early", Ole(32874.0 - 0.5 / 86400), K::OleLE, false, 0},
      {"ole NaN", Ole(std::numeric_limits<double>::quiet_NaN()), K::OleLE, false, 0},
      {"ole infinity", Ole(std::numeric_limits<double>::infinity()), K::OleLE, false, 0},
      {"ole negative", Ole(-40000.0), K::OleLE, false, 0},
      {"ole too large", Ole(1e300), K::OleLE, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TimestampHit> hits = Hits(c.bytes);
    if (c.inside) {
      EXPECT_EQ(hits, (std::vector<TimestampHit>{{0, c.unix, c.kind == K::UnixLE || c.kind == K::UnixBE ? 4 : 8, c.kind}}));
    } else {
      EXPECT_TRUE(hits.empty() || hits[0].Kind != c.kind) << hits[0].Unix;
    }
  }
  // The FILETIME of the window's last second begins with four bytes that
  // read as a Unix time of 1996 (and so does every count of 100 ns in that
  // second and the next), so the scan reports it as "unix_le"; its own
  // reading is checked here.
  auto filetime = [](uint64_t v) {
    const std::string b = U64LE(v);
    return filetimeLE(reinterpret_cast<const uint8_t*>(b.data()));
  };
  EXPECT_EQ(filetime(FiletimeAt(hi)), hi);
  EXPECT_EQ(filetime(FiletimeAt(hi) + 9999999), hi);
  EXPECT_EQ(filetime(FiletimeAt(hi) + 10000000), hi + 1);
  auto webkit = [](uint64_t v) {
    const std::string b = U64LE(v);
    return webkitLE(reinterpret_cast<const uint8_t*>(b.data()));
  };
  EXPECT_EQ(webkit(webkit_hi + 999999), hi);
  EXPECT_EQ(webkit(webkit_hi + 1000000), hi + 1);
  EXPECT_EQ(Hits(U64LE(FiletimeAt(hi))), (std::vector<TimestampHit>{{0, 838500352, 4, K::UnixLE}}));
  // The same reading of a NaN and of infinities: none, without touching
  // the integer conversion.
  int64_t seconds = 12345;
  for (double d : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(), 2.0, 75000.0}) {
    const std::string b = Ole(d);
    EXPECT_FALSE(oleLE(reinterpret_cast<const uint8_t*>(b.data()), &seconds)) << d;
  }
  EXPECT_EQ(seconds, 12345);
}

// The first and last 8-byte values that read as a time of the window, for
// each 8-byte kind, are found; the values just outside are not. These are
// the ends of the ranges the scan's quick test on the top bytes admits.
TEST_F(TimestampsTest, EightByteRangesAtTheirEnds) {
  const int64_t lo = kTimestampEarliest, hi = kTimestampLatest;
  struct Case {
    const char* name;
    uint64_t value;
    bool inside;
  };
  const uint64_t webkit_lo = static_cast<uint64_t>(lo + 11644473600) * 1000000u;
  const uint64_t webkit_hi = static_cast<uint64_t>(hi + 11644473600) * 1000000u + 999999u;
  // The largest double of days whose truncated seconds are still the
  // window's last second, and the next double up.
  double ole_last = 55153.0 + 1.0 / 86400;
  while (-2209161600 + static_cast<int64_t>(std::trunc(ole_last * 86400)) > hi) {
    ole_last = std::nextafter(ole_last, 0.0);
  }
  const Case cases[] = {
      {"filetime first", FiletimeAt(lo), true},
      {"filetime before", FiletimeAt(lo) - 1, false},
      // The last second's own bytes read as a Unix time (see above): the
      // last value of the window's last quarter of an hour that does not.
      {"filetime late", QuietFrom(FiletimeAt(hi) + 9999999, FiletimeAt(hi - 900), 1000003), true},
      {"filetime after", QuietFrom(FiletimeAt(hi) + 10000000, FiletimeAt(hi + 900), 1000003), false},
      {"webkit first", webkit_lo, true},
      {"webkit before", webkit_lo - 1, false},
      {"webkit last", QuietFrom(webkit_hi, webkit_hi - 999999), true},
      {"webkit after", QuietFrom(webkit_hi + 1, webkit_hi + 999999), false},
      {"ole first", std::bit_cast<uint64_t>(32874.0), true},
      {"ole before", std::bit_cast<uint64_t>(std::nextafter(32874.0, 0.0)), false},
      {"ole last", std::bit_cast<uint64_t>(ole_last), true},
      {"ole after", std::bit_cast<uint64_t>(std::nextafter(ole_last, 1e9)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value at offset 4 of the document, the range starting there.
    const std::string doc = std::string(4, '\x7f') + U64LE(c.value);
    auto d = files_.Doc(doc);
    auto s = oracle::ScanTimestampsLiteral(*d, 4, 8, 0);
    auto got = ScanTimestamps(*d, 4, 8, 0);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Hits, s->Hits);
    // At offset 4 (the value's upper half, at 8, may read as a time of its
    // own).
    bool eight = false;
    for (const auto& h : got->Hits) {
      if (h.Offset != 4) continue;
      ASSERT_EQ(h.Length, 8) << "the value's low half reads as a Unix time";
      eight = true;
    }
    EXPECT_EQ(eight, c.inside);
  }
}

TEST_F(TimestampsTest, PositionsFollowTheStartOfTheRange) {
  const std::string v = U32LE(1000000000);
  // At offset 2: not found from 0, found from 2 (and only there).
  const std::string doc = std::string(2, '\0') + v + std::string(6, '\0');
  auto at2 = [&](int64_t start) {
    for (const TimestampHit& h : Scan(doc, start).Hits) {
      if (h.Offset == 2) return true;
    }
    return false;
  };
  EXPECT_FALSE(at2(0));
  EXPECT_FALSE(at2(1));
  EXPECT_TRUE(at2(2));
  EXPECT_EQ(Scan(doc, 2).Hits[0], (TimestampHit{2, 1000000000, 4, K::UnixLE}));
}

TEST_F(TimestampsTest, TheEndOfTheRangeLimitsTheReadings) {
  const std::string webkit = Hex("00 C0 4C ED 14 EC 2C 00");
  // Whole: found. Cut to seven bytes: the 8-byte readings are not tried.
  EXPECT_EQ(Scan(webkit, 0, 8).Hits.size(), 1u);
  EXPECT_TRUE(Scan(webkit, 0, 7).Hits.empty());
  EXPECT_TRUE(Scan(webkit.substr(0, 7)).Hits.empty());
  // The last position with four bytes left tries the Unix readings only;
  // with fewer than four nothing is tried.
  EXPECT_EQ(Scan(std::string(4, '\0') + U32LE(1000000000)).Hits, (std::vector<TimestampHit>{{4, 1000000000, 4, K::UnixLE}}));
  EXPECT_TRUE(Scan(std::string(4, '\0') + U32LE(1000000000), 0, 7).Hits.empty());
  // An 8-byte hit leaves the next position to be tried: hits overlap.
  const std::string ole = Ole(36526.0);
  // (the double's upper half reads as a Unix time of 2004).
  EXPECT_EQ(Scan(ole + std::string(4, '\0')).Hits,
            (std::vector<TimestampHit>{{0, 946684800, 8, K::OleLE}, {4, 1088542144, 4, K::UnixLE}}));
  const TimestampScan s = Scan(Hex("00 80 FF 44") + U32BE(1000000000) + Hex("00 00 00 00"));
  EXPECT_EQ(s.Hits, (std::vector<TimestampHit>{{0, 1157595136, 4, K::UnixLE}, {4, 1000000000, 4, K::UnixBE}}));
}

TEST_F(TimestampsTest, MaxKeepsTheLowestOffsetsAndCountsOnlyTheirKinds) {
  const std::string doc = U32LE(1000000000) + U32BE(1000000000) + Hex("00 C0 4C ED 14 EC 2C 00") +
                          U32LE(700000000) + U32BE(700000000);
  const TimestampScan all = Scan(doc);
  ASSERT_EQ(all.Hits.size(), 5u);
  const TimestampScan two = Scan(doc, 0, -1, 2);
  EXPECT_EQ(two.Hits, (std::vector<TimestampHit>{{0, 1000000000, 4, K::UnixLE}, {4, 1000000000, 4, K::UnixBE}}));
  EXPECT_EQ(two.Counts, (std::array<int64_t, 5>{1, 1, 0, 0, 0}));

  const TimestampScan none = Scan(doc, 0, 0);
  EXPECT_TRUE(none.Hits.empty());
  EXPECT_EQ(none.Counts, (std::array<int64_t, 5>{}));
}

TEST_F(TimestampsTest, DefaultMaxIsTwentyThousand) {
  std::string doc;
  for (int i = 0; i < 20010; ++i) doc += U32LE(1000000000);
  EXPECT_EQ(Scan(doc, 0, -1, 0).Hits.size(), 20000u);
  EXPECT_EQ(Scan(doc, 0, -1, -5).Hits.size(), 20000u);
  EXPECT_EQ(Scan(doc, 0, -1, 20005).Hits.size(), 20005u);
}

// A max past the ceiling on list items fails the scan once the list is
// full; up to the ceiling, max decides.
TEST_F(TimestampsTest, StopsAtTheListCeiling) {
  struct Restore {
    ~Restore() { kit::SetMaxListItemsForTest(0); }
  } restore;
  std::string doc;
  for (int i = 0; i < 10; ++i) doc += U32LE(1000000000);
  auto d = files_.Doc(doc);
  kit::SetMaxListItemsForTest(5);
  auto r = ScanTimestamps(*d, 0, -1, 6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kit::TooManyItems());
  r = ScanTimestamps(*d, 0, -1, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Hits.size(), 5u);
}

TEST_F(TimestampsTest, Failures) {
  auto doc = files_.Doc(U32LE(1000000000) + std::string(4, '\0'));
  auto r = ScanTimestamps(*doc, -4, -1, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "range start out of bounds");
  // The first chunk is cut at the end of the document; the second would
  // start past it while the range goes on.
  r = ScanTimestamps(*doc, 0, 3 << 20, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "range start out of bounds");
  // One chunk only: no error.
  r = ScanTimestamps(*doc, 0, 1 << 20, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Hits.size(), 1u);
  // The cap reached ends the walk before the failing read.
  r = ScanTimestamps(*doc, 0, 3 << 20, 1);
  ASSERT_TRUE(r.has_value());
  // A start past the end with the length to the end: nothing to read.
  r = ScanTimestamps(*doc, 100, -1, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Hits.empty());
}

TEST_F(TimestampsTest, ChunkBoundariesChangeNothing) {
  // A value across the 1 MiB boundary is read whole through the read-ahead.
  std::string doc(1 << 20, '\0');
  doc.replace((1 << 20) - 4, 0, Hex("00 C0 4C ED 14 EC 2C 00"));
  doc.replace(0, 4, U32BE(1000000000));
  const TimestampScan s = Scan(doc);
  EXPECT_EQ(s.Hits, (std::vector<TimestampHit>{{0, 1000000000, 4, K::UnixBE},
                                               {(1 << 20) - 4, 1000000000, 8, K::WebkitLE}}));
}

// Random documents dense with plausible values, ranges and caps, and small
// read chunks: the same hits, counts and errors as the position-by-position
// reading.
TEST_F(TimestampsTest, MatchesTheLiteralReading) {
  std::mt19937_64 rng(113);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    const size_t n = rng() % 3000;
    while (bytes.size() < n) {
      switch (rng() % 6) {
        case 0: bytes += U32LE(static_cast<uint32_t>(600000000 + rng() % 1600000000)); break;
        case 1: bytes += U32BE(static_cast<uint32_t>(600000000 + rng() % 1600000000)); break;
        case 2: bytes += U64LE(FiletimeAt(static_cast<int64_t>(600000000 + rng() % 2000000000)) + rng() % 10000000); break;
        case 3: bytes += U64LE((11644473600 + 600000000 + rng() % 2000000000) * 1000000 + rng() % 1000000); break;
        case 4: bytes += Ole(30000.0 + static_cast<double>(rng() % 30000000) / 1000.0); break;
        default: bytes += std::string(1 + rng() % 9, static_cast<char>(rng())); break;
      }
    }
    bytes.resize(n);
    auto doc = files_.Doc(bytes);
    const int64_t start = rng() % 4 == 0 ? -static_cast<int64_t>(rng() % 3) : static_cast<int64_t>(rng() % (n + 20));
    const int64_t length = rng() % 3 == 0 ? -1 : static_cast<int64_t>(rng() % 4000);
    const int64_t max = static_cast<int64_t>(rng() % 300) - 10;
    const int64_t chunk = 4 * static_cast<int64_t>(1 + rng() % 300);
    SCOPED_TRACE(::testing::Message() << "round " << round << " start " << start << " length " << length
                                    << " max " << max << " chunk " << chunk);
    auto got = detail::scanTimestampsChunked(*doc, start, length, max, chunk);
    auto want = oracle::ScanTimestampsLiteral(*doc, start, length, max, chunk);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    ASSERT_EQ(got->Hits, want->Hits);
    ASSERT_EQ(got->Counts, want->Counts);
    for (const auto& h : got->Hits) ASSERT_EQ(TimestampISO(h.Unix), oracle::GmtimeText(h.Unix));
  }
}

}  // namespace
}  // namespace quillmora::analysis
