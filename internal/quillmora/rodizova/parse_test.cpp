#include "quillmora/rodizova/parse.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmora/rodizova/common.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;

constexpr Layout kU24{Field("v", "u24")};
constexpr Layout kU64{Field("v", "u64")};
constexpr Layout kMixed{Field("a", "u8"), Field("b", "u16"), Field("c", "u32"), Field("d", "u8")};
// 32 bytes: the width of several real headers.
constexpr Layout k32{Field("magic", "u32"), Field("x", "u64"), Field("y", "u64"), Field("z", "u64"),
                     Field("w", "u32")};
// The middle type is not a known one, so it adds no width: 1 + 0 + 2 gives the 3 asserted below.
constexpr Layout kUnknown{Field("a", "u8"), Field("odd", "u12"), Field("b", "u16")};
// A repeated name, to settle which of the two fields a lookup by name returns.
constexpr Layout kTwice{Field("v", "u8"), Field("v", "u16")};

static_assert(StructSize(k32) == 32);
static_assert(StructSize(kUnknown) == 3);
// Fields are packed without padding: 1 + 2 + 4 + 1 = 8, where a naturally aligned C struct would
// take 12.
static_assert(StructSize(kMixed) == 8);
static_assert(EndianFromText("big") == Endian::Big);
// The match is exact and case-sensitive; the other spellings tried here, the empty one included,
// fall back to little-endian.
static_assert(EndianFromText("Big") == Endian::Little);
static_assert(EndianFromText("") == Endian::Little);
static_assert(EndianFromText("little") == Endian::Little);

TEST(Layout, WidthsAndByteOrders) {
  const Bytes b123 = {0x01, 0x02, 0x03};
  struct Case {
    const char* order;
    int64_t want;
  };
  // Big-endian reads 0x010203 = 66051, little-endian 0x030201 = 197121.
  for (const Case& c : {Case{"big", 66051}, Case{"little", 197121}, Case{"Big", 197121}, Case{"", 197121}}) {
    auto r = Parse<kU24>(b123, EndianFromText(c.order));
    ASSERT_TRUE(r.has_value()) << c.order;
    EXPECT_EQ(r->get<"v">(), c.want) << c.order;
  }

  const Bytes ff(8, 0xFF);
  // Values come back as int64_t, so a u64 with its top bit set turns negative; callers must expect
  // that when they use one as a size or an offset.
  EXPECT_EQ(Parse<kU64>(ff, Endian::Big)->get<"v">(), -1);
  const Bytes top = {0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Parse<kU64>(top, Endian::Big)->get<"v">(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Parse<kU64>(top, Endian::Little)->get<"v">(), 0x80);

  // Packed offsets are a at 0, b at 1, c at 3 and d at 7. The ninth byte, 0xCC, lies past the
  // layout and must not disturb the result.
  const Bytes mixed = {0xAA, 0x01, 0x02, 0x10, 0x20, 0x30, 0x40, 0xBB, 0xCC};
  auto le = Parse<kMixed>(mixed, Endian::Little);
  ASSERT_TRUE(le.has_value());
  EXPECT_EQ(le->get<"a">(), 0xAA);
  EXPECT_EQ(le->get<"b">(), 0x0201);
  EXPECT_EQ(le->get<"c">(), 0x40302010);
  EXPECT_EQ(le->get<"d">(), 0xBB);
  auto be = Parse<kMixed>(mixed, Endian::Big);
  EXPECT_EQ(be->get<"b">(), 0x0102);
  EXPECT_EQ(be->get<"c">(), 0x10203040);

  // The later field wins: v is the u16 at offset 1, bytes 01 02, and not the leading 7.
  EXPECT_EQ(Parse<kTwice>(Bytes{7, 1, 2}, Endian::Little)->get<"v">(), 0x0201);
}

TEST(Layout, WiderThanTheDataFails) {
  Bytes data(1000);
  // Neighbouring bytes differ, so a field read from a shifted position would show up in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // One byte less than the layout needs rejects the whole read; no partial result is returned.
  auto short_read = Parse<k32>(kit::ByteView(data).first(31), Endian::Little);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().Text(), "structure parse error");
  auto exact = Parse<k32>(kit::ByteView(data).first(32), Endian::Little);
  auto longer = Parse<k32>(data, Endian::Little);
  ASSERT_TRUE(exact.has_value());
  ASSERT_TRUE(longer.has_value());
  for (size_t i = 0; i < k32.size(); ++i) EXPECT_EQ(exact->at(i), longer->at(i));

  // At an offset: one byte short of the end, past the end, negative.
  EXPECT_TRUE(ParseAt<k32>(data, 968, Endian::Big).has_value());
  // The last offset that fits is 1000 - 32 = 968; from 969 the layout would need byte 1000, one
  // past the end.
  EXPECT_FALSE(ParseAt<k32>(data, 969, Endian::Big).has_value());
  EXPECT_FALSE(ParseAt<k32>(data, 1001, Endian::Big).has_value());
  EXPECT_FALSE(ParseAt<k32>(data, -1, Endian::Big).has_value());
  EXPECT_FALSE(ParseAt<kU24>(Bytes{}, 0, Endian::Big).has_value());
}

TEST(Layout, UnknownTypeName) {
  // A layout naming another type is refused when it is read, at compile
  // time; the text form of the check remains for type names from elsewhere.
  static_assert(!kUnknown.AllTypesKnown());
  auto ts = typeSize("u12");
  ASSERT_FALSE(ts.has_value());
  EXPECT_EQ(ts.error().Text(), "unknown type: u12");
  EXPECT_EQ(typeSize("u24").value(), 3);
  EXPECT_EQ(typeSize("u64").value(), 8);
  // Type names are case-sensitive too.
  EXPECT_FALSE(typeSize("U8").has_value());
}

TEST(Helpers, EpochToString) {
  EXPECT_EQ(EpochToString(0), "1970-01-01 00:00:00");
  EXPECT_EQ(EpochToString(1700000000), "2023-11-14 22:13:20");
  // The largest unsigned 32-bit value must not wrap to a date before 1970.
  EXPECT_EQ(EpochToString(4294967295u), "2106-02-07 06:28:15");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(EpochToString(951782400), "2000-02-29 00:00:00");
}

TEST(Helpers, Checksums) {
  // The customary check input for CRC algorithms; the two results differ because the polynomials
  // do.
  const std::string check = "123456789";
  EXPECT_EQ(CRC32(kit::AsBytes(check)), 0xCBF43926u);
  EXPECT_EQ(crc32c(kit::AsBytes(check)), 0xE3069283u);
  // With no input, the all-ones initial value and the final inversion cancel out to zero.
  EXPECT_EQ(CRC32({}), 0u);
  EXPECT_EQ(crc32c({}), 0u);
  // 32 zero bytes: a published CRC-32C test vector.
  EXPECT_EQ(crc32c(Bytes(32, 0)), 0x8A9136AAu);
  EXPECT_EQ(crc32c(Bytes(32, 0xFF)), 0x62A8AB43u);
}

// The one C-text reader: up to the first NUL, the buffer's end or the
// field's end; its full length counted, at most 4,096 bytes kept.
TEST(Helpers, CTexts) {
  struct Case {
    Bytes data;
    int64_t from;
    int64_t field;
    std::string text;
    int64_t length;
  } cases[] = {
      {{0x61, 0x62, 0x00, 0x63}, 0, kToBufferEnd, "ab", 2},
      {{0x61, 0x62, 0x63}, 0, kToBufferEnd, "abc", 3},
      {{0x00, 0x61}, 0, kToBufferEnd, "", 0},
      {{}, 0, kToBufferEnd, "", 0},
      {{0x61, 0x62, 0x00, 0x63}, 3, kToBufferEnd, "c", 1},
      {{0x61, 0x62, 0x00, 0x63}, 4, kToBufferEnd, "", 0},
      {{0x61, 0x62, 0x00, 0x63}, -1, kToBufferEnd, "", 0},
      {{0x61, 0x62, 0x63, 0x00}, 0, 2, "ab", 2},  // a fixed field ends it
      {{0x61, 0x00, 0x63, 0x64}, 0, 3, "a", 1},
      {{0x61, 0x62}, 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    ScanContext ctx(c.data);
    const CText t = CTextAt(c.data, c.from, ctx, c.field);
    EXPECT_EQ(t.shown, c.text) << c.from;
    EXPECT_EQ(t.length, c.length) << c.from;
    EXPECT_EQ(GetCString(c.data, c.from, ctx, c.field), c.text);
  }
  // A text of 1 MiB: counted whole, kept to 4,096 bytes.
  Bytes big(1 << 20, 'x');
  big.push_back(0);
  ScanContext ctx(big);
  const CText t = CTextAt(big, 0, ctx);
  EXPECT_EQ(t.length, 1 << 20);
  EXPECT_EQ(t.shown, std::string(4096, 'x'));
}

// A parser that reads a C text after every magic of a buffer with one NUL
// at its end: the texts are found by one search, not one per magic.
TEST(Helpers, CTextsOfManyHeadersShareOneSearch) {
  Bytes data;
  for (int i = 0; i < 100000; ++i) data.insert(data.end(), {'M', 'A', 'G', 'C'});
  data.push_back(0);
  ScanContext ctx(data);
  int64_t kept = 0;
  for (size_t at = 0; at + 4 < data.size(); at += 4) {
    const CText t = CTextAt(data, static_cast<int64_t>(at + 4), ctx);
    ASSERT_EQ(t.length, static_cast<int64_t>(data.size() - at - 5));
    kept += static_cast<int64_t>(t.shown.size());
  }
  EXPECT_LE(ctx.SearchedBytes(), 2 * static_cast<int64_t>(data.size()));
  EXPECT_LE(kept, 100000 * 4096);
}

// Formats written with %d over any integer, checked against their
// arguments when compiled.
namespace fits {
using describe::Kind;
constexpr Kind kI[] = {Kind::kInt};
constexpr Kind kT[] = {Kind::kText};
constexpr Kind kIT[] = {Kind::kInt, Kind::kText};
static_assert(describe::Fits("%d", kI));
static_assert(describe::Fits("%#018X and %s", kIT));
static_assert(describe::Fits("100%%", {}));
static_assert(!describe::Fits("%s", kI));       // a text conversion of an integer
static_assert(!describe::Fits("%d", kT));       // and the other way round
static_assert(!describe::Fits("%d %d", kI));    // too few arguments
static_assert(!describe::Fits("done", kI));     // too many
static_assert(!describe::Fits("%", {}));        // a lone percent sign
static_assert(!describe::Fits("%08", kI));      // no verb
static_assert(!describe::Fits("%lld", kI));     // no length modifiers: every integer is 64-bit
}  // namespace fits

TEST(Helpers, Descriptions) {
  EXPECT_EQ(Describe("ZIP archive, version: %d.%d, file count: %d", 20 / 10, 20 % 10, uint16_t{65535}),
            "ZIP archive, version: 2.0, file count: 65535");
  EXPECT_EQ(Describe("%d bytes", int64_t{-9223372036854775807 - 1}), "-9223372036854775808 bytes");
  EXPECT_EQ(Describe("flags: %#X", 0), "flags: 0X0");
  EXPECT_EQ(Describe("at 0x%x", int64_t{-16}), "at 0x-10");
  EXPECT_EQ(Describe("id %#018X", 0xABCD), "id 0X00000000000000ABCD");
  EXPECT_EQ(Describe("%02d:%02d", 7, 5), "07:05");
  EXPECT_EQ(Describe("%s, %q, %t, %v and %v, 100%%", std::string_view("a"), "b\n", true, 5, std::string("t")),
            "a, \"b\\n\", true, 5 and t, 100%");
  // An unsigned 64-bit value is read as int64_t, as the layouts read it.
  EXPECT_EQ(Describe("%d", UINT64_MAX), "-1");
}

TEST(Helpers, SmallTests) {

  EXPECT_FALSE(IsOffsetSafe(100, 100, std::nullopt));
  EXPECT_TRUE(IsOffsetSafe(100, 99, std::nullopt));
  EXPECT_FALSE(IsOffsetSafe(100, 40, 40));
  EXPECT_TRUE(IsOffsetSafe(100, 41, 40));
  EXPECT_FALSE(IsOffsetSafe(100, 39, 40));

  const uint8_t list[] = {0x00, 0x01, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9};
  EXPECT_TRUE(byteInSlice(0xD8, list));
  EXPECT_FALSE(byteInSlice(0xC3, list));
  EXPECT_TRUE(byteInSlice(0x00, list));

  EXPECT_TRUE(IsPrintableASCII(10));
  EXPECT_TRUE(IsPrintableASCII(126));
  EXPECT_FALSE(IsPrintableASCII(9));
  EXPECT_FALSE(IsPrintableASCII(127));
  EXPECT_FALSE(IsPrintableASCII(128));
  EXPECT_TRUE(IsASCIINumber('0'));
  EXPECT_TRUE(IsASCIINumber('9'));
  EXPECT_FALSE(IsASCIINumber('a'));

  EXPECT_EQ(LE32(Bytes{0x78, 0x56, 0x34, 0x12, 0xFF}), 0x12345678u);
  EXPECT_EQ(LE32(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu);

  const std::pair<int64_t, std::string_view> names[] = {{0, "FAT"}, {3, "Unix"}, {255, "unknown"}};
  EXPECT_EQ(lookupMap(names, 3, "Unknown"), "Unix");
  EXPECT_EQ(lookupMap(names, 14, "Unknown"), "Unknown");
  const int64_t ints[] = {1, 5, -7};
  EXPECT_TRUE(containsInt(ints, -7));
  EXPECT_FALSE(containsInt(ints, 7));
}

TEST(Reject, TextIsBuiltOnDemand) {
  EXPECT_EQ(Reject("gzip: unknown OS ID %d", 14).Text(), "gzip: unknown OS ID 14");
  // The width in the format pads with zeros, so 0x1234 prints as eight digits.
  EXPECT_EQ(Reject("XZ: header CRC mismatch: expected 0x%08X, got 0x%08X", 0xDEADBEEF, 0x1234).Text(),
            "XZ: header CRC mismatch: expected 0xDEADBEEF, got 0x00001234");
  EXPECT_EQ(Reject("LZMA: invalid decompressed size: %d", -1).Text(), "LZMA: invalid decompressed size: -1");
  EXPECT_EQ(Reject("header CRC mismatch: expected 0x%02X, got 0x%02X", 0xA, 0xFF).Text(),
            "header CRC mismatch: expected 0x0A, got 0xFF");
  // Each Wrap puts its prefix in front, so the context added last is read first.
  EXPECT_EQ(kStructureParseError.Wrap("block header parse error").Wrap("ZSTD").Text(),
            "ZSTD: block header parse error: structure parse error");
  EXPECT_EQ(Reject("zip: unused flags set").Wrap("dahua_zip").Text(), "dahua_zip: zip: unused flags set");
  EXPECT_EQ(Reject("unknown type: %s", std::string("u12")).Text(), "unknown type: u12");
  // A doubled percent sign prints one, and %t renders the integer 1 as a boolean word.
  EXPECT_EQ(Reject("100%% sure, %t", 1).Text(), "100% sure, true");
  // More prefixes than are kept: the outermost three survive.
  EXPECT_EQ(Reject("x").Wrap("a").Wrap("b").Wrap("c").Wrap("d").Text(), "d: c: b: x");
}

}  // namespace
}  // namespace quillmora::rodizova
