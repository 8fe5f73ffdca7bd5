// The flash-filesystem rows: hand-made nodes, chunks and headers for the
// edge cases, images of mkfs.jffs2, mkfs.ubifs and ubinize (testdata/sigs),
// and images whose every node or header is a candidate, walked once.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/sigs_testing.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;

// ---- JFFS2 ----

uint32_t Jffs2CRC(const Bytes& b) {
  // Register from zero, no final inversion.
  uint32_t c = 0;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c;
}

// A node of `size` bytes (its header's size field), padded to a multiple
// of 4; `standard_crc` computes its CRC the usual way, which JFFS2 does not.
Bytes Node(uint32_t size, bool big = false, bool standard_crc = false, uint16_t type = 0xE001) {
  Bytes d;
  auto put = [&](size_t at, uint64_t v, int n) { big ? PutBE(d, at, v, n) : PutLE(d, at, v, n); };
  put(0, 0x1985, 2);
  put(2, type, 2);
  put(4, size, 4);
  const Bytes head(d.begin(), d.begin() + 8);
  put(8, standard_crc ? binfmt::CRC32(head) : Jffs2CRC(head), 4);
  d.resize(std::max<size_t>(12, (size + 3) / 4 * 4), 0x00);
  return d;
}

TEST(Jffs2Parser, Cases) {
  const Bytes tail(16, 0xFF);
  RunCases({
      {"three nodes", "jffs2", Cat({Node(30), Node(12), Node(17), tail}), 0, true,
       "JFFS2 filesystem, little endian, nodes: 3, total size: 64 bytes", 64, 0, 250},
      {"big endian", "jffs2", Cat({Node(30, true), Node(12, true), Node(17, true), tail}), 0, true,
       "JFFS2 filesystem, big endian, nodes: 3, total size: 64 bytes", 64},
      {"two nodes", "jffs2", Cat({Node(30), Node(12), tail}), 0, false, "jffs2 too few valid nodes: 2"},
      {"standard crc", "jffs2", Cat({Node(30, false, true), Node(12), Node(12), tail}), 0, false,
       "jffs2 node header crc mismatch"},
      // A node of the other byte order is not searched for.
      {"other order later", "jffs2", Cat({Node(30), Node(12), Node(12, true), tail}), 0, false,
       "jffs2 too few valid nodes: 2"},
      {"first node reaches the end", "jffs2", Node(30), 0, false, "jffs2 first node exceeds data"},
      {"bad magic", "jffs2", Cat({{0x19, 0x86}, Bytes(30, 0)}), 0, false, "jffs2 node invalid magic"},
      {"short", "jffs2", Head(Node(12), 11), 0, false, "jffs2 node parse failed"},
      // A node shorter than its header would end where it starts and be
      // found again: it is no node.
      {"first node of size 0", "jffs2", Cat({Node(0), Bytes(12, 0), Node(12), Node(12), tail}), 0, false,
       "jffs2 node size below its header"},
  });
  {
    // The magic inside an accepted node's data is passed over.
    Bytes a = Node(40);
    Put(a, 20, Node(12));
    const Verdict v = Judge("jffs2", Cat({a, Node(12), Node(12), tail}), 0);
    EXPECT_EQ(v.text, "JFFS2 filesystem, little endian, nodes: 3, total size: 64 bytes");
  }
  {
    // Gaps of exactly 0x20000 bytes after the last node are bridged, one
    // more byte is not.
    const Bytes gap(0x20000, 0xEE);
    EXPECT_EQ(Judge("jffs2", Cat({Node(12), gap, Node(12), Node(12), tail}), 0).size, 0x20000 + 36);
    const Bytes more(0x20004, 0xEE);
    EXPECT_EQ(Judge("jffs2", Cat({Node(12), more, Node(12), Node(12), tail}), 0).text,
              "jffs2 too few valid nodes: 1");
  }
}

// ---- YAFFS ----

struct Yaffs {
  int64_t page = 2048, spare = 64;
  bool big = false;
};
// Chunks of page + spare bytes: each object header at a chunk start
// (type, parent 1, name checksum FFFF, and for a file its size at 268 + 24),
// the spare area of the first chunk holding the sequence pattern.
Bytes YaffsImage(const Yaffs& y, const std::vector<std::pair<uint32_t, int64_t>>& objects, size_t total) {
  Bytes d(total, 0xFF);
  auto put = [&](size_t at, uint64_t v, int n) { y.big ? PutBE(d, at, v, n) : PutLE(d, at, v, n); };
  size_t at = 0;
  for (const auto& [type, file_size] : objects) {
    put(at, type, 4);
    put(at + 4, 1, 4);
    put(at + 8, 0xFFFF, 2);
    if (type == 1) put(at + 268 + 24, static_cast<uint64_t>(file_size), 4);
    int64_t chunks = 1;
    if (type == 1) chunks += (file_size + y.page - 1) / y.page;
    at += static_cast<size_t>((y.page + y.spare) * chunks);
  }
  Put(d, static_cast<size_t>(y.page), {0xFF, 0xFF, 0x00, 0x10, 0x00, 0x00});
  return d;
}

TEST(YaffsParser, Cases) {
  const Yaffs y;
  const int64_t k = 2048 + 64;
  const size_t total = 40000;
  const std::string base = "YAFFSv2 filesystem, little endian, page size: 2048, spare size: 64, image size: ";
  RunCases({
      {"three directories", "yaffs", YaffsImage(y, {{3, 0}, {3, 0}, {3, 0}}, total), 0, true,
       base + std::to_string(3 * k) + " bytes", 3 * k, 0, 128},
      // Two chunks leave no third chunk for the spare size to be found by.
      {"two chunks", "yaffs", YaffsImage(y, {{3, 0}, {3, 0}}, total), 0, false, "yaffs spare size not detected"},
      // File sizes 0, 1, W and W + 1 take 1, 2, 2 and 3 chunks.
      {"files", "yaffs", YaffsImage(y, {{3, 0}, {3, 0}, {1, 0}, {1, 1}, {1, 2048}, {1, 2049}, {3, 0}}, total), 0,
       true, base + std::to_string(11 * k) + " bytes", 11 * k},
      {"last file past the end", "yaffs", YaffsImage(y, {{3, 0}, {3, 0}, {1, 100000}}, total), 0, false,
       "yaffs image size invalid"},
      {"big endian", "yaffs", YaffsImage({2048, 64, true}, {{3, 0}, {3, 0}, {3, 0}}, total), 0, true,
       "YAFFSv2 filesystem, big endian, page size: 2048, spare size: 64, image size: " + std::to_string(3 * k) +
           " bytes"},
      {"page size 512", "yaffs",
       [] {
         Bytes d = YaffsImage({512, 16}, {{3, 0}, {3, 0}, {3, 0}}, 40000);
         return d;
       }(),
       0, true, "YAFFSv2 filesystem, little endian, page size: 512, spare size: 16, image size: 1584 bytes", 1584},
      {"33792 bytes", "yaffs", YaffsImage(y, {{3, 0}, {3, 0}, {3, 0}}, 33792), 0, false, "yaffs not enough data"},
      {"33793 bytes", "yaffs", YaffsImage(y, {{3, 0}, {3, 0}, {3, 0}}, 33793), 0, true,
       base + std::to_string(3 * k) + " bytes"},
      {"no page pattern", "yaffs", [&] { Bytes d = YaffsImage(y, {{3, 0}, {3, 0}, {3, 0}}, total); Put(d, 2048, Bytes(6, 0xFF)); return d; }(),
       0, false, "yaffs page size not detected"},
      {"no spare size", "yaffs", YaffsImage(y, {{3, 0}}, total), 0, false, "yaffs spare size not detected"},
  });
}

// ---- UBI ----

Bytes UbiEc(uint32_t vid_offset = 2048, uint32_t data_offset = 4096) {
  Bytes d = B("UBI#");
  d.push_back(1);
  PutBE(d, 16, vid_offset, 4);
  PutBE(d, 20, data_offset, 4);
  d.resize(64, 0);
  PutBE(d, 60, ~binfmt::CRC32(kit::ByteView(d).subspan(0, 60)), 4);
  return d;
}
Bytes UbiVid(bool valid = true, bool padding = false) {
  Bytes d = B("UBI!");
  d.push_back(1);
  d.resize(64, 0);
  PutBE(d, 20, 1234, 4);
  PutBE(d, 60, ~binfmt::CRC32(kit::ByteView(d).subspan(0, 60)) ^ (valid ? 0 : 1), 4);
  if (padding) d[56] = 1;
  return d;
}
// An image of erase blocks, a volume-id header at each of the positions
// given.
Bytes Ubi(const std::vector<std::pair<size_t, Bytes>>& vids, size_t total) {
  Bytes d(total, 0xFF);
  Put(d, 0, UbiEc());
  for (const auto& [at, v] : vids) Put(d, at, v);
  return d;
}

TEST(UbiParser, Cases) {
  std::vector<std::pair<size_t, Bytes>> eight;
  for (size_t i = 0; i < 8; ++i) eight.push_back({2048 + i * 131072, UbiVid()});
  RunCases({
      {"eight blocks", "ubi", Ubi(eight, 8 * 131072), 0, true, "UBI image, version: 1, image size: 1048576 bytes",
       1048576, 0, 250},
      {"one header", "ubi", Ubi({{2048, UbiVid()}}, 200000), 0, false, "ubi could not determine image size"},
      // Spacings 131072 three times and 65536 once.
      {"most common spacing", "ubi",
       Ubi({{2048, UbiVid()}, {2048 + 131072, UbiVid()}, {2048 + 262144, UbiVid()}, {2048 + 393216, UbiVid()},
            {2048 + 458752, UbiVid()}},
           600000),
       0, true, "UBI image, version: 1, image size: 655360 bytes", 5 * 131072},
      // Headers that do not check are not counted, and the next valid one
      // measures from the last valid one.
      {"bad headers skipped", "ubi",
       Ubi({{2048, UbiVid()}, {2048 + 131072, UbiVid(false)}, {2048 + 262144, UbiVid(true, true)},
            {2048 + 393216, UbiVid()}, {2048 + 524288, UbiVid()}},
           700000),
       0, true, "UBI image, version: 1, image size: 393216 bytes", 393216},
      {"offsets below 64", "ubi", Cat({UbiEc(32, 4096), Bytes(8192, 0)}), 0, false, "ubi invalid offsets"},
      {"offsets past the end", "ubi", Cat({UbiEc(2048, 4096), Bytes(1000, 0)}), 0, false,
       "ubi offsets out of bounds"},
      {"ec crc", "ubi", [] { Bytes d = Cat({UbiEc(), Bytes(8192, 0)}); d[30] = 1; return d; }(), 0, false,
       "ubi ec header crc mismatch"},
      {"short", "ubi", Head(UbiEc(), 63), 0, false, "ubi ec header parse failed"},
  });
}

// The image size worked out directly from one erase-counter header: every
// volume-id header from m on checked with a plain search and CRC, the
// spacings counted, the commonest (smallest on a tie) times the count; -1
// where no size can be had.
int64_t DirectUbiSize(const Bytes& d, size_t m) {
  static const Bytes kVid = {0x55, 0x42, 0x49, 0x21, 0x01};
  std::map<int64_t, int64_t> spacings;
  int64_t previous = -1;
  int64_t count = 0;
  for (auto it = d.begin() + static_cast<ptrdiff_t>(m);;) {
    it = std::search(it, d.end(), kVid.begin(), kVid.end());
    const auto p = static_cast<int64_t>(it - d.begin());
    if (it == d.end() || p + 64 > static_cast<int64_t>(d.size())) break;
    const auto be32 = [&](int64_t at) {
      return static_cast<uint32_t>(d[at] << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]);
    };
    // The paddings: at 16 and 36, and from 48 to the CRC.
    bool zero = be32(p + 16) == 0 && be32(p + 36) == 0;
    for (int64_t k = p + 48; k < p + 60; ++k) zero = zero && d[k] == 0;
    if (zero && ~binfmt::CRC32(kit::ByteView(d).subspan(p, 60)) == be32(p + 60)) {
      if (previous >= 0) spacings[p - previous] += 1;
      previous = p;
      count += 1;
    }
    ++it;
  }
  int64_t best = 0;
  int64_t best_count = 0;
  for (const auto& [spacing, n] : spacings) {
    if (n > best_count) {
      best = spacing;
      best_count = n;
    }
  }
  return best == 0 ? -1 : best * count;
}

// Buffers of erase-counter headers among volume-id headers (valid ones,
// ones with a bad CRC or a padding byte set, spacings drawn from a few so
// that ties and changes of the commonest spacing happen, some overlapping
// others) and random bytes: each erase-counter header, asked through one
// context for all of them in a shuffled order and again, gets the size the
// direct count gives.
TEST(UbiParser, SizeFromOneTableEqualsDirectCount) {
  std::mt19937 rng(20270103);
  ParserFn parser = ParserOf("ubi");
  ASSERT_NE(parser, nullptr);
  int accepted = 0;
  int rejected = 0;
  for (int round = 0; round < 200; ++round) {
    const size_t total = 4096 + rng() % 40000;
    Bytes d(total, 0xFF);
    if (round % 5 == 0) {
      for (auto& b : d) b = static_cast<uint8_t>(rng());
    }
    const int64_t steps[] = {64, 96, 128, 200, 1024};
    // Some buffers end their headers early, so that later erase-counter
    // headers meet one volume-id header or none.
    const size_t stop = round % 4 == 1 ? total / 2 + rng() % (total / 2) : total;
    size_t at = rng() % 512;
    while (at + 64 <= stop) {
      const uint32_t kind = rng() % 10;
      Put(d, at, kind == 0 ? UbiVid(false) : kind == 1 ? UbiVid(true, true) : UbiVid());
      at += static_cast<size_t>(steps[rng() % (round % 3 == 0 ? 5 : 2)]) + (rng() % 8 == 0 ? rng() % 70 : 0);
    }
    std::vector<size_t> ecs;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) {
      const size_t room = total - 4160 > stop ? total - 4160 - stop : 0;
      const size_t ec = k == 0 && room > 0 ? stop + rng() % room : rng() % (total - 4160);
      Put(d, ec, UbiEc(64 + rng() % 2048, 64 + rng() % 4000));
      ecs.push_back(ec);
    }
    std::shuffle(ecs.begin(), ecs.end(), rng);
    ScanContext ctx(d);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t ec : ecs) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " at " << ec);
        // A later header may have overwritten this one.
        const Verdict alone = Judge("ubi", d, static_cast<int64_t>(ec));
        if (!alone.ok && alone.text != "ubi could not determine image size") continue;
        const int64_t want = DirectUbiSize(d, ec);
        ParseOutcome got = parser(d, static_cast<int64_t>(ec), ctx);
        if (want < 0) {
          ASSERT_FALSE(got.has_value());
          EXPECT_EQ(got.error().Text(), "ubi could not determine image size");
          ++rejected;
        } else {
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(got->Size, want);
          ++accepted;
        }
      }
    }
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(rejected, 5);
}

// A window of erase-counter headers, each followed by many valid
// volume-id headers of its own: every erase-counter header counts all the
// volume-id headers after it, its own and those of the headers after it,
// yet each volume-id header is checked once in the whole scan.
TEST(UbiParser, ManyImagesCheckEachVolumeHeaderOnce) {
  constexpr size_t kImages = 128;
  constexpr size_t kVids = 32;
  constexpr size_t kBlock = 128;
  constexpr size_t kImage = 64 + kVids * kBlock;
  Bytes d(kImages * kImage + 4096, 0xFF);
  for (size_t i = 0; i < kImages; ++i) {
    Put(d, i * kImage, UbiEc(64, 128));
    for (size_t k = 0; k < kVids; ++k) Put(d, i * kImage + 64 + k * kBlock, UbiVid());
  }
  ScanContext ctx(d);
  ParserFn parser = ParserOf("ubi");
  ASSERT_NE(parser, nullptr);
  for (size_t i = 0; i < kImages; ++i) {
    ParseOutcome r = parser(d, static_cast<int64_t>(i * kImage), ctx);
    ASSERT_TRUE(r.has_value()) << i;
    // The commonest spacing is the block's, counted over every later image.
    EXPECT_EQ(r->Size, static_cast<int64_t>(kBlock * kVids * (kImages - i)));
  }
  EXPECT_LE(ctx.CrcRequests(), static_cast<int64_t>(kImages * kVids));
  EXPECT_LE(ctx.SearchedBytes(), 2 * static_cast<int64_t>(d.size()));
}

// ---- UBIFS ----

Bytes Ubifs(uint8_t node_type, uint8_t group, uint32_t lebs, uint32_t leb_size, size_t total = 4096) {
  Bytes d(std::max<size_t>(total, 128), 0);
  PutLE(d, 0, 0x06101831, 4);
  d[20] = node_type;
  d[21] = group;
  PutLE(d, 36, leb_size, 4);
  PutLE(d, 40, lebs, 4);
  if (d.size() >= 4096) PutLE(d, 4, ~binfmt::CRC32(kit::ByteView(d).subspan(8, 4088)), 4);
  d.resize(total);
  return d;
}

TEST(UbifsParser, Cases) {
  RunCases({
      {"superblock", "ubifs", Ubifs(6, 0, 13, 126976), 0, true, "UBIFS image, total size: 1650688 bytes", 1650688,
       0, 250},
      // Two 32-bit fields whose product passes the signed 64-bit range: it
      // saturates, past any buffer.
      {"size overflows", "ubifs", Ubifs(6, 0, 0xFFFFFFFF, 0xFFFFFFFF), 0, true,
       "UBIFS image, total size: 9223372036854775807 bytes", INT64_MAX},
      {"node type 5", "ubifs", Ubifs(5, 0, 13, 126976), 0, false, "ubifs not a superblock node"},
      {"group type 3", "ubifs", Ubifs(6, 3, 13, 126976), 0, false, "ubifs invalid group type"},
      {"4095 bytes", "ubifs", Ubifs(6, 0, 13, 126976, 4095), 0, false, "ubifs not enough data for crc"},
      {"crc", "ubifs", [] { Bytes d = Ubifs(6, 0, 13, 126976); d[4000] = 1; return d; }(), 0, false,
       "ubifs header crc mismatch"},
      {"padding", "ubifs", [] { Bytes d = Ubifs(6, 0, 13, 126976); d[23] = 1; return d; }(), 0, false,
       "ubifs padding fields not zero"},
      {"short", "ubifs", Ubifs(6, 0, 13, 126976, 127), 0, false, "ubifs superblock parse failed"},
  });
  const Bytes doc = Cat({Ubifs(6, 0, 0xFFFFFFFF, 0xFFFFFFFF), Bytes(4096, 0xA5)});
  for (const SignatureResult& r : New().Scan(doc)) EXPECT_NE(r.Name, "ubifs");
}

// ---- Real images ----

TEST(FlashFixtures, WrittenByTheTools) { RunToolFixtures({"jffs2", "ubi", "ubifs"}, 4); }

// ---- Walked once ----

TEST(FlashHostile, EveryNodeACandidate) {
  constexpr int64_t kNodes = 200000;
  Bytes d;
  d.reserve(static_cast<size_t>(kNodes) * 12 + 16);
  const Bytes n = Node(12);
  for (int64_t i = 0; i < kNodes; ++i) d.insert(d.end(), n.begin(), n.end());
  d.resize(d.size() + 16, 0xFF);
  ScanContext ctx(d);
  ParserFn p = ParserOf("jffs2");
  int64_t accepted = 0;
  for (int64_t i = 0; i < kNodes; ++i) accepted += p(d, i * 12, ctx).has_value() ? 1 : 0;
  EXPECT_EQ(accepted, kNodes - 2);
  EXPECT_LT(ctx.WalkSteps(), 18 * kNodes);
  EXPECT_EQ(Judge("jffs2", d, 0).size, kNodes * 12);
}

}  // namespace
}  // namespace quillmora::rodizova
