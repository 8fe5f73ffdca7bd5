#include "quillmora/pdf/filters.h"

#include "quillmora/kit/text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace quillmora::pdf {
namespace {

using kit::Bytes;

std::string run(std::string_view filter, const Bytes& in) {
  auto r = ApplyFilter(filter, in);
  return r ? std::string(r->begin(), r->end()) : "error: " + r.error().message();
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(FiltersTest, Vectors) {
  struct Case {
    std::string_view filter;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"ASCIIHexDecode", B("48656C6C6F>"), "Hello"},
      {"AHx", B("48 65 6c 6c 6f"), "Hello"},
      {"AHx", B("414"), "\x41\x40"},
      {"AHx", B("zz>"), ""},
      {"AHx", B("41>42"), "A"},
      {"ASCII85Decode", B("<~9jqo^~>"), "Man "},
      {"A85", B("9jqo"), "Man"},
      {"A85", B("z"), std::string(4, '\0')},
      {"A85", B("9j\nqo^"), "Man "},
      {"A85", B("9"), ""},
      {"A85", B("s8W-!"), "\xff\xff\xff\xff"},
      {"A85", B("!!z"), "error: ASCII85: invalid byte 0x7a"},
      {"A85", B("\v"), "error: ASCII85: invalid byte 0x0b"},
      {"A85", B("v"), "error: ASCII85: invalid byte 0x76"},
      {"RunLengthDecode", {0x02, 'A', 'B', 'C', 0xFE, 'D', 0x80}, "ABCDDD"},
      {"RL", {0x00, 'A', 0x80, 'B'}, "A"},
      {"RL", {0x81, 'x'}, std::string(128, 'x')},
      {"RL", {0xFE}, "error: RunLength: truncated run"},
      {"RL", {0x05, 'A'}, "error: RunLength: truncated literal"},
      // The LZW example of the format's reference: "-----A---B".
      {"LZWDecode", {0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01}, "-----A---B"},
      {"LZW", {0x80, 0x0B, 0x60}, "-"},  // cut inside a code: what was decoded
      {"LZW", {0x81, 0x00}, "error: LZW: invalid code"},  // 258 first
      {"DCTDecode", {0xFF, 0xD8, 0x01}, "\xff\xd8\x01"},
      {"JPXDecode", B("raw"), "raw"},
      {"CCITTFaxDecode", B("x"), "error: CCITTFaxDecode not supported (returns raw bytes)"},
      {"CCF", B("x"), "error: CCITTFaxDecode not supported (returns raw bytes)"},
      {"JBIG2Decode", B("x"), "error: JBIG2Decode not supported"},
      {"Crypt", B("x"), "error: Crypt filter not supported"},
      {"flatedecode", B("x"), "error: unknown filter \"flatedecode\""},
      {"", B("x"), "error: unknown filter \"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.filter, c.in), c.want) << c.filter << " " << std::string(c.in.begin(), c.in.end());
  }
}

TEST(FiltersTest, FlateTriesZlibThenRaw) {
  const std::string text = "stream text stream text stream text";
  Bytes z(256);
  uLongf zlen = z.size();
  ASSERT_EQ(compress(z.data(), &zlen, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
  z.resize(zlen);
  EXPECT_EQ(run("FlateDecode", z), text);
  // The same deflate data without its zlib header and checksum.
  Bytes raw(z.begin() + 2, z.end() - 4);
  EXPECT_EQ(run("Fl", raw), text);
  EXPECT_EQ(run("Fl", B("not deflate")).rfind("error: ", 0), 0u);
}

TEST(FiltersTest, ExpansionStopsAtTheLimit) {
  // 64 MiB of zero bytes from "z" groups, then one more.
  Bytes zs(kMaxDecodedBytes / 4 + 1, 'z');
  EXPECT_EQ(run("A85", zs), "error: decoded stream exceeds 67108864 byte limit");
  Bytes runs;
  for (int i = 0; i < kMaxDecodedBytes / 128 + 1; ++i) runs.insert(runs.end(), {0x81, 0});
  EXPECT_EQ(run("RL", runs), "error: decoded stream exceeds 67108864 byte limit");
}

// An encoder with the decoder's conventions (clear code first, early change,
// a clear code whenever the table is about to fill).
Bytes lzwEncode(const Bytes& in) {
  Bytes out;
  uint64_t acc = 0;
  int nbits = 0;
  int width = 9;
  auto put = [&](uint32_t code) {
    acc = acc << width | code;
    nbits += width;
    while (nbits >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (nbits - 8)));
      nbits -= 8;
    }
  };
  std::map<std::pair<int, uint8_t>, int> dict;
  int next = 258;
  put(256);
  int cur = -1;
  for (uint8_t b : in) {
    if (cur < 0) {
      cur = b;
      continue;
    }
    auto it = dict.find({cur, b});
    if (it != dict.end()) {
      cur = it->second;
      continue;
    }
    put(static_cast<uint32_t>(cur));
    dict[{cur, b}] = next++;
    if (next == 512 || next == 1024 || next == 2048) ++width;
    if (next == 4095) {  // the decoder resets at 4096 entries; start afresh before
      put(256);
      dict.clear();
      next = 258;
      width = 9;
    }
    cur = b;
  }
  if (cur >= 0) put(static_cast<uint32_t>(cur));
  put(257);
  if (nbits) out.push_back(static_cast<uint8_t>(acc << (8 - nbits)));
  return out;
}

TEST(FiltersTest, LZWRoundTrip) {
  std::mt19937 rng(21);
  for (size_t len : {0u, 1u, 2u, 100u, 5000u, 200000u}) {
    Bytes in(len);
    // A small alphabet makes long strings and fills the table many times.
    for (auto& b : in) b = static_cast<uint8_t>("abcab\x00\xff"[rng() % 7]);
    auto got = DecodeLZW(lzwEncode(in));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, in) << len;
  }
}

TEST(PredictorTest, Cases) {
  struct Case {
    Bytes in;
    int64_t predictor, columns, colors, bpc;
    std::string want;  // hex of the output, or the error
  };
  auto hex = [](const Bytes& b) {
    std::string s;
    for (uint8_t c : b) s += kit::Sprintf("%02x", c);
    return s;
  };
  const Case cases[] = {
      {{1, 2, 3}, 1, 0, 0, 3, "010203"},  // below 2: unchanged, geometry unread
      // PNG: 11 bytes at 4 columns are two rows (Sub, then Up); the last byte dropped.
      {{1, 1, 1, 1, 1, 2, 1, 2, 3, 4, 9}, 12, 4, 1, 8, "0102030402040608"},
      {{0, 5, 6, 3, 10, 20, 4, 1, 2, 2, 0, 0}, 10, 2, 1, 8, "05060c1d0d1f0d1f"},
      {{4, 1, 2, 4, 1, 1}, 15, 2, 1, 8, "01030204"},
      {{5, 0, 0}, 10, 2, 1, 8, "PNG predictor: invalid filter type 5"},
      // TIFF with three colours: each byte plus the one three before, within its row.
      {{1, 2, 3, 1, 1, 1, 10, 20, 30, 1, 1, 1}, 2, 2, 3, 8, "0102030203040a141e0b151f"},
      {{1, 2}, 2, 1, 1, 3, "predictor bits per component 3 is invalid"},
      {{1, 2}, 2, 0, 1, 8, "predictor columns and colors must be positive"},
      {{1, 2}, 12, 1, -1, 8, "predictor columns and colors must be positive"},
      {{1, 2}, 2, 1LL << 40, 1, 8, "predictor dimensions exceed resource limits"},
      {{1, 2}, 5, 1, 1, 8, "predictor 5 not supported"},
      {{1, 2}, 16, 1, 1, 8, "predictor 16 not supported"},
  };
  for (const auto& c : cases) {
    auto r = ApplyPredictor(c.in, c.predictor, c.columns, c.colors, c.bpc);
    EXPECT_EQ(r ? hex(*r) : r.error().message(), c.want) << c.predictor;
  }
}

}  // namespace
}  // namespace quillmora::pdf
