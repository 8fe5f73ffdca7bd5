// The compression rows: hand-made headers for the edge cases, streams
// written by Debian tools (testdata/sigs) planted in filler, and chains of
// blocks full of frame headers whose walks must stay linear.
#include <cstdint>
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

// ---- LZMA, bzip2, XZ, zlib, compress'd ----

Bytes Lzma(uint64_t size, uint8_t null_byte = 0) {
  return Cat({{0x5D}, LEBytes(1u << 23, 4), LEBytes(size, 8), {null_byte}, Bytes(16, 0x11)});
}

Bytes Xz(uint16_t flags, bool good_crc) {
  Bytes d = Cat({{0xFD, '7', 'z', 'X', 'Z', 0x00}, LEBytes(flags, 2)});
  const uint32_t crc = binfmt::CRC32(kit::ByteView(d).subspan(6, 2));
  return Cat({d, LEBytes(good_crc ? crc : crc ^ 1, 4), Bytes(8, 0)});
}

TEST(SimpleCompressionParsers, Cases) {
  const Bytes bz = B("BZh91AY&SY");
  const Bytes xz_bad = Xz(0x0400, false);
  const uint32_t xz_crc = binfmt::CRC32(kit::ByteView(xz_bad).subspan(6, 2));
  char xz_text[96];
  std::snprintf(xz_text, sizeof xz_text, "XZ: header CRC mismatch: expected 0x%08X, got 0x%08X", xz_crc ^ 1, xz_crc);
  RunCases({
      {"lzma unknown size", "lzma", Lzma(~uint64_t{0}), 0, true,
       "LZMA compressed data, properties: 0x5D, dictionary size: 8388608 bytes, uncompressed size: -1 bytes", 0, 0,
       250},
      {"lzma 256", "lzma", Lzma(256), 0, true,
       "LZMA compressed data, properties: 0x5D, dictionary size: 8388608 bytes, uncompressed size: 256 bytes"},
      {"lzma 4 GiB - 1", "lzma", Lzma(0xFFFFFFFF), 0, true,
       "LZMA compressed data, properties: 0x5D, dictionary size: 8388608 bytes, uncompressed size: 4294967295 bytes"},
      {"lzma 255", "lzma", Lzma(255), 0, false, "LZMA: invalid decompressed size: 255"},
      {"lzma 4 GiB", "lzma", Lzma(0x100000000), 0, false, "LZMA: invalid decompressed size: 4294967296"},
      {"lzma top bit", "lzma", Lzma(0x8000000000000000), 0, false,
       "LZMA: invalid decompressed size: -9223372036854775808"},
      {"lzma null byte", "lzma", Lzma(300, 1), 0, false, "LZMA: null byte is not zero"},
      {"lzma 13 bytes", "lzma", Head(Lzma(300), 13), 0, false,
       "LZMA: not enough data for header"},
      {"bzip2 ends at the magic", "bzip2", bz, 0, false, "bzip2: not enough data"},
      {"bzip2 one more byte", "bzip2", Cat({bz, {0}}), 0, true, "bzip2 compressed data", 0, 0, 250},
      {"xz", "xz", Xz(0x0400, true), 0, true, "XZ compressed data", 12, 0, 250},
      {"xz bad crc", "xz", xz_bad, 0, false, xz_text},
      {"xz 11 bytes", "xz", Bytes(xz_bad.begin(), xz_bad.begin() + 11), 0, false, "XZ: not enough data for header"},
      {"zlib 78 9C", "zlib", {0x78, 0x9C}, 0, true, "Zlib compressed file", 0, 0, 250},
      {"zlib 78 9D", "zlib", {0x78, 0x9D}, 0, false, "zlib: FCHECK validation failed"},
      {"zlib CINFO 8", "zlib", {0x88, 0x1C}, 0, false, "zlib: invalid CINFO: 8"},
      {"zlib method 9", "zlib", {0x79, 0x18}, 0, false, "zlib: invalid compression method: 9"},
      {"zlib one byte", "zlib", {0x78}, 0, false, "zlib: not enough data"},
      {"compress'd at 0", "compressd", {0x1F, 0x9D, 0x90}, 0, true, "compress'd data", 0, 0, 128},
      {"compress'd later", "compressd", {0, 0x1F, 0x9D, 0x90}, 1, true, "compress'd data", 0, 1, 0},
  });
}

// ---- zstd ----

// A zstd block header: last flag, type, size.
Bytes ZBlock(bool last, int type, uint32_t size, size_t data = ~size_t{0}) {
  Bytes b = LEBytes((last ? 1u : 0u) | static_cast<uint32_t>(type) << 1 | size << 3, 3);
  b.resize(3 + (data == ~size_t{0} ? size : data), 0x42);
  return b;
}
Bytes Zstd(uint8_t descriptor, const Bytes& after_descriptor, std::initializer_list<Bytes> blocks) {
  Bytes d = Cat({{0x28, 0xB5, 0x2F, 0xFD, descriptor}, after_descriptor});
  for (const Bytes& b : blocks) d = Cat({d, b});
  return d;
}

TEST(ZstdParser, Cases) {
  // Descriptor 0x00: one window byte, no dictionary id, no content size.
  const Bytes two = Zstd(0x00, {0x50}, {ZBlock(false, 0, 10), ZBlock(true, 2, 5)});
  RunCases({
      {"two blocks", "zstd", two, 0, true, "ZSTD compressed data, total size: 27 bytes", 27, 0, 250},
      {"with content checksum", "zstd", Cat({Zstd(0x04, {0x50}, {ZBlock(false, 0, 10), ZBlock(true, 2, 5)}), LEBytes(7, 4)}),
       0, true, "ZSTD compressed data, total size: 31 bytes", 31},
      {"one block", "zstd", Zstd(0x00, {0x50}, {ZBlock(true, 0, 10)}), 0, false,
       "ZSTD: failed to validate block structure"},
      // Type 1 repeats one byte: it advances 3 + 1 whatever its size says.
      {"rle block", "zstd", Zstd(0x00, {0x50}, {ZBlock(false, 1, 1000, 1), ZBlock(true, 0, 2)}), 0, true,
       "ZSTD compressed data, total size: 15 bytes", 15},
      {"reserved type ends the walk", "zstd", Zstd(0x00, {0x50}, {ZBlock(false, 3, 1), ZBlock(true, 0, 2)}), 0,
       false, "ZSTD: failed to validate block structure"},
      // Single segment with content-size flag 0: one size byte and no
      // window byte, a 6-byte header.
      {"single segment", "zstd", Zstd(0x20, {0x99}, {ZBlock(false, 0, 1), ZBlock(true, 0, 1)}), 0, true,
       "ZSTD compressed data, total size: 14 bytes", 14},
      // Dictionary id of 4 bytes and an 8-byte content size.
      {"dictionary and content size", "zstd",
       Zstd(0xE3, Bytes(12, 1), {ZBlock(false, 0, 1), ZBlock(true, 0, 1)}), 0, true,
       "ZSTD compressed data, total size: 25 bytes", 25},
      {"reserved descriptor bit", "zstd", Zstd(0x08, {0x50}, {ZBlock(false, 0, 1), ZBlock(true, 0, 1)}), 0, false,
       "ZSTD: unused bits are set in frame header descriptor"},
      {"cut before a last block", "zstd", Zstd(0x00, {0x50}, {ZBlock(false, 0, 10), ZBlock(false, 0, 5)}), 0,
       false, "ZSTD: failed to validate block structure"},
      {"header only", "zstd", {0x28, 0xB5, 0x2F, 0xFD}, 0, false,
       "ZSTD: header parse error: structure parse error"},
  });
}

// ---- LZ4 ----

// An LZ4 frame header with its checksum byte (`bad` spoils it).
Bytes Lz4Header(uint8_t flags, uint8_t bd, const Bytes& extra, bool bad = false) {
  const Bytes desc = Cat({{flags, bd}, extra});
  uint8_t hc = static_cast<uint8_t>(binfmt::XXH32(desc, 0) >> 8);
  if (bad) hc ^= 0xFF;
  return Cat({{0x04, 0x22, 0x4D, 0x18}, desc, {hc}});
}
Bytes Lz4Block(uint32_t size, bool checksum) {
  Bytes b = LEBytes(size, 4);
  b.resize(4 + (size & 0x7FFFFFFF), 0x33);
  if (checksum) b = Cat({b, LEBytes(0x12345678, 4)});
  return b;
}

TEST(LZ4Parser, Cases) {
  const Bytes end = LEBytes(0, 4);
  RunCases({
      {"two blocks", "lz4", Cat({Lz4Header(0x40, 0x40, {}), Lz4Block(10, false), Lz4Block(0x80000003, false), end}),
       0, true, "LZ4 compressed data, total size: 32 bytes", 32, 0, 128},
      // Block checksums: 4 + size + 4 per data block, 4 for the end mark;
      // the content checksum adds 4 after it.
      {"block and content checksums", "lz4",
       Cat({Lz4Header(0x54, 0x40, {}), Lz4Block(10, true), Lz4Block(2, true), end, LEBytes(1, 4)}), 0, true,
       "LZ4 compressed data, total size: 43 bytes", 43},
      {"content size and dictionary id", "lz4",
       Cat({Lz4Header(0x49, 0x70, Bytes(12, 5)), Lz4Block(1, false), end}), 0, true,
       "LZ4 compressed data, total size: 28 bytes", 28},
      {"header crc", "lz4", Cat({Lz4Header(0x40, 0x40, {}, true), Lz4Block(1, false), end}), 0, false,
       [] {
         char t[64];
         const Bytes h = Lz4Header(0x40, 0x40, {});
         std::snprintf(t, sizeof t, "LZ4: header CRC mismatch: expected 0x%02X, got 0x%02X", h[6] ^ 0xFF, h[6]);
         return std::string(t);
       }()},
      // The reserved bits are looked at before the checksum.
      {"flag bit 0x02", "lz4", Cat({Lz4Header(0x42, 0x40, {}, true), end}), 0, false,
       "LZ4: flags reserved bits are set"},
      {"bd bit 0x80", "lz4", Cat({Lz4Header(0x40, 0xC0, {}, true), end}), 0, false, "LZ4: bd reserved bits are set"},
      {"bd bit 0x01", "lz4", Cat({Lz4Header(0x40, 0x41, {}, true), end}), 0, false, "LZ4: bd reserved bits are set"},
      {"header at the end", "lz4", Lz4Header(0x40, 0x40, {}), 0, false, "LZ4: not enough data after header"},
      {"checksum byte missing", "lz4", {0x04, 0x22, 0x4D, 0x18, 0x40, 0x40}, 0, false,
       "LZ4: not enough data for header CRC"},
      {"no end mark", "lz4", Cat({Lz4Header(0x40, 0x40, {}), Lz4Block(10, false)}), 0, false,
       "LZ4: failed to find LZ4 end marker"},
  });
}

// ---- lzop ----

Bytes LzopHeader(uint16_t version, uint16_t needed, uint8_t method, uint32_t flags, const std::string& name) {
  Bytes d = Cat({{0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A}, BEBytes(version, 2), BEBytes(0x20A0, 2), BEBytes(needed, 2),
                 {method, 5}, BEBytes(flags, 4)});
  if ((flags & 0x800) != 0) d = Cat({d, BEBytes(0, 4)});
  return Cat({d, BEBytes(0x81A4, 4), BEBytes(0, 4), BEBytes(0, 4), {static_cast<uint8_t>(name.size())}, B(name), BEBytes(0xABCD, 4)});
}
Bytes LzopBlock(uint32_t uncompressed, uint32_t compressed) {
  Bytes b = Cat({BEBytes(uncompressed, 4), BEBytes(compressed, 4), BEBytes(0x1111, 4)});
  b.resize(12 + compressed, 0x77);
  return b;
}

TEST(LZOPParser, Cases) {
  const Bytes h = LzopHeader(0x1040, 0x0940, 1, 0x03000001, "in.txt");  // 21 + 13 + 6 + 4 = 44
  const Bytes marker = BEBytes(0, 4);
  RunCases({
      {"two blocks", "lzop", Cat({h, LzopBlock(100, 10), LzopBlock(50, 5), marker}), 0, true,
       "LZO compressed data, total size: 87 bytes", 87, 0, 250},
      {"filter field", "lzop",
       Cat({LzopHeader(0x1040, 0x0940, 2, 0x800, "x"), LzopBlock(100, 10), LzopBlock(50, 5), marker}), 0, true,
       "LZO compressed data, total size: 86 bytes", 86},
      {"one block", "lzop", Cat({h, LzopBlock(100, 10), marker}), 0, false,
       "LZOP: failed to validate LZO block structure"},
      {"block of 64 MiB + 1", "lzop", Cat({h, LzopBlock(100, 10), LzopBlock(0x4000001, 5), marker}), 0, false,
       "LZOP: failed to validate LZO block structure"},
      {"block of 64 MiB", "lzop", Cat({h, LzopBlock(100, 10), LzopBlock(0x4000000, 5), marker}), 0, true,
       "LZO compressed data, total size: 87 bytes"},
      // The walk ends on a header that does not read, which must then be
      // the end marker.
      {"bad end marker", "lzop", Cat({h, LzopBlock(100, 10), LzopBlock(50, 5), BEBytes(0, 3), {1}, Bytes(12, 0)}), 0,
       false, "LZOP: EOF marker error: invalid EOF marker: 1"},
      {"method 4", "lzop", Cat({LzopHeader(0x1040, 0x0940, 4, 0, ""), Bytes(8, 0)}), 0, false,
       "LZOP: invalid method: 4"},
      {"version too high", "lzop", Cat({LzopHeader(0x1041, 0x0940, 1, 0, ""), Bytes(8, 0)}), 0, false,
       "LZOP: version too high: 0x1041"},
      {"version needed", "lzop", Cat({LzopHeader(0x0900, 0x0940, 1, 0, ""), Bytes(8, 0)}), 0, false,
       "LZOP: version 2304 < version_needed 2368"},
      {"name runs past the end", "lzop", Bytes(h.begin(), h.end() - 5), 0, false,
       "LZOP: calculated header size exceeds available data"},
      {"header only", "lzop", h, 0, false, "LZOP: not enough data after header"},
      {"part 2 cut", "lzop", Bytes(h.begin(), h.begin() + 30), 0, false, "LZOP: not enough data for header part 2"},
  });
}

// ---- LZFSE ----

Bytes LzfseRaw(uint32_t n) {
  Bytes b = Cat({B("bvx-"), LEBytes(n, 4)});
  b.resize(8 + n, 0x20);
  return b;
}

TEST(LZFSEParser, Cases) {
  const Bytes eos = B("bvx$");
  Bytes v2 = Cat({B("bvx2"), LEBytes(1000, 4), LEBytes(uint64_t{7} << 20, 8), LEBytes(uint64_t{5} << 40, 8), LEBytes(40, 4), LEBytes(0, 4)});
  v2.resize(40 + 12, 0);
  Bytes v1 = Cat({B("bvx1"), LEBytes(100, 4), LEBytes(0, 4), LEBytes(0, 4), LEBytes(0, 4), LEBytes(6, 4), LEBytes(4, 4)});
  v1.resize(770 + 10, 0);
  Bytes lzvn = Cat({B("bvxn"), LEBytes(100, 4), LEBytes(9, 4)});
  lzvn.resize(12 + 9, 0);
  RunCases({
      {"raw block", "lzfse", Cat({LzfseRaw(10), eos}), 0, true, "LZFSE compressed data, total size: 22 bytes", 22, 0,
       250},
      {"v2 block", "lzfse", Cat({v2, eos}), 0, true, "LZFSE compressed data, total size: 56 bytes", 56},
      {"v1 block", "lzfse", Cat({v1, eos}), 0, true, "LZFSE compressed data, total size: 784 bytes", 784},
      {"lzvn block", "lzfse", Cat({lzvn, LzfseRaw(1), eos}), 0, true, "LZFSE compressed data, total size: 34 bytes",
       34},
      {"no end of stream", "lzfse", Cat({LzfseRaw(10), B("bvx?")}), 0, false,
       "LZFSE: failed to find end-of-stream block"},
      {"cut v1 header", "lzfse", Bytes(v1.begin(), v1.begin() + 49), 0, false,
       "LZFSE: failed to find end-of-stream block"},
  });
}

// ---- Real streams ----

TEST(CompressionFixtures, WrittenByTheTools) {
  RunToolFixtures({"xz", "lzma", "bzip2", "zstd", "lz4", "lzop", "compressd"}, 19);
}

// ---- Hostile chains ----

// Every magic of the buffer handed to its parser in order through one
// context, as the scan does: the walk steps stay linear in the buffer (a
// walk that joins a chain walked before reaches one of its remembered
// positions within the memo's stride of 16 steps).
struct Work {
  int64_t accepted = 0;
  int64_t steps = 0;
};
Work HitsOf(std::string_view row, const Bytes& data, const Bytes& magic) {
  ScanContext ctx(data);
  ParserFn p = ParserOf(row);
  Work w;
  const std::string_view hay(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string_view needle(reinterpret_cast<const char*>(magic.data()), magic.size());
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    if (p(data, static_cast<int64_t>(at), ctx)) w.accepted += 1;
  }
  w.steps = ctx.WalkSteps();
  return w;
}

TEST(CompressionHostile, ChainsOfBlocksThatHoldFrameHeaders) {
  constexpr int64_t kBlocks = 200000;
  {
    // Raw LZFSE blocks of no bytes: every block is itself a candidate and
    // walks the rest of the chain.
    Bytes d;
    d.reserve(static_cast<size_t>(kBlocks) * 8 + 4);
    for (int64_t i = 0; i < kBlocks; ++i) d.insert(d.end(), {'b', 'v', 'x', '-', 0, 0, 0, 0});
    d.insert(d.end(), {'b', 'v', 'x', '$'});
    const Work w = HitsOf("lzfse", d, B("bvx-"));
    EXPECT_EQ(w.accepted, kBlocks);
    EXPECT_LT(w.steps, 18 * kBlocks);
    // The last candidate measures its two blocks like a lone stream.
    EXPECT_EQ(Judge("lzfse", d, static_cast<int64_t>(d.size()) - 12).size, 12);
  }
  {
    // zstd raw blocks of 8 bytes, each a frame header (descriptor 0x02: a
    // window byte and a 2-byte dictionary id) whose first block is the
    // next block of the chain.
    const Bytes block = Cat({LEBytes(8u << 3, 3), {0x28, 0xB5, 0x2F, 0xFD, 0x02, 0x50, 0x01, 0x02}});
    Bytes d = Cat({{0x28, 0xB5, 0x2F, 0xFD, 0x02, 0x50, 0x01, 0x02}});
    d.reserve(static_cast<size_t>(kBlocks) * 11 + 16);
    for (int64_t i = 0; i < kBlocks; ++i) d.insert(d.end(), block.begin(), block.end());
    const Bytes last = ZBlock(true, 0, 1);
    d.insert(d.end(), last.begin(), last.end());
    const Work w = HitsOf("zstd", d, {0x28, 0xB5, 0x2F, 0xFD});
    EXPECT_EQ(w.accepted, kBlocks);  // the last frame header has a single block
    EXPECT_LT(w.steps, 18 * kBlocks);
    EXPECT_EQ(Judge("zstd", d, 0).size, static_cast<int64_t>(d.size()));
  }
}

}  // namespace
}  // namespace quillmora::rodizova
