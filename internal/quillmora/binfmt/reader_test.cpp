#include "quillmora/binfmt/reader.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/binfmt/layout.h"
#include "quillmora/binfmt/text.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::binfmt {
namespace {

using kit::Bytes;
using Kind = ReadError::Kind;
// Drives sums of base, position and length past the signed range, where a plain addition would
// overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// One byte longer than the widest read. The values all differ, so a wrong start or byte order
// changes the result.
const Bytes kNine = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(Reader, EachWidthAndByteOrder) {
  struct Case {
    int width;
    Endian order;
    uint64_t want;
  } cases[] = {
      {1, Endian::Little, 0x01},
      {1, Endian::Big, 0x01},
      {2, Endian::Little, 0x0201},
      {2, Endian::Big, 0x0102},
      {3, Endian::Little, 0x030201},
      {3, Endian::Big, 0x010203},
      {4, Endian::Little, 0x04030201},
      {4, Endian::Big, 0x01020304},
      {8, Endian::Little, 0x0807060504030201},
      {8, Endian::Big, 0x0102030405060708},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << (c.order == Endian::Big ? " big" : " little"));
    // Through the typed read of the reader's own order, and of the fixed one.
    Reader own(kNine, c.order);
    // Built with the opposite order on purpose: U16BE on a little-endian reader must still give
    // 0x0102, which shows that the fixed reads ignore the reader's own order.
    Reader fixed(kNine, c.order == Endian::Big ? Endian::Little : Endian::Big);
    // Zero is no expected value in the table, so a width without a case below would fail the
    // comparison.
    uint64_t a = 0, b = 0;
    switch (c.width) {
      case 1:
        a = own.U8();
        b = fixed.U8();
        break;
      case 2:
        a = own.U16();
        b = c.order == Endian::Big ? fixed.U16BE() : fixed.U16LE();
        break;
      case 3:
        a = own.U24();
        b = c.order == Endian::Big ? fixed.U24BE() : fixed.U24LE();
        break;
      case 4:
        a = own.U32();
        b = c.order == Endian::Big ? fixed.U32BE() : fixed.U32LE();
        break;
      case 8:
        a = own.U64();
        b = c.order == Endian::Big ? fixed.U64BE() : fixed.U64LE();
        break;
    }
    EXPECT_EQ(a, c.want);
    EXPECT_EQ(b, c.want);
    EXPECT_EQ(own.pos(), c.width);
    EXPECT_TRUE(own.ok());

    // One byte short: fails at the read's start, moves nothing, reads 0.
    Reader shorter(kit::ByteView(kNine).first(static_cast<size_t>(c.width - 1)), c.order, 100);
    // For width 1 the view is empty. The error offset is 100 + 0, base plus position, while pos()
    // stays relative to the bytes.
    EXPECT_EQ(shorter.Uint(c.width, c.order), 0u);
    ASSERT_FALSE(shorter.ok());
    EXPECT_EQ(*shorter.error(), (ReadError{Kind::Short, 100, c.width}));
    EXPECT_EQ(shorter.pos(), 0);
  }
  // The top bit survives in the unsigned value.
  const Bytes ff(8, 0xFF);
  Reader r(ff, Endian::Big);
  EXPECT_EQ(r.U64(), std::numeric_limits<uint64_t>::max());
}

TEST(Reader, FirstErrorSticksWithItsOffset) {
  Reader r(kNine, Endian::Little, 0x1000);
  EXPECT_EQ(r.U32(), 0x04030201u);
  EXPECT_EQ(r.offset(), 0x1004);
  EXPECT_EQ(r.U64(), 0u);  // 5 bytes left
  ASSERT_TRUE(r.error().has_value());
  const ReadError first{Kind::Short, 0x1004, 8};
  EXPECT_EQ(*r.error(), first);
  // The text gives the offset in decimal: 0x1000 + 4 is 0x1004, or 4100.
  EXPECT_EQ(r.error()->Text(), "unexpected end of data at offset 4100");
  EXPECT_EQ(r.error()->ToError().message(), "unexpected end of data at offset 4100");
  // Every later read, even one that would fit, returns nothing and leaves
  // the first error in place.
  EXPECT_EQ(r.U8(), 0u);
  EXPECT_TRUE(r.Bytes(1).empty());
  EXPECT_EQ(r.CString(10), "");
  EXPECT_FALSE(r.Match(Bytes{0x05}));
  // Seek(0) would succeed on a reader without an error, and Skip(-1) would report a negative
  // length; here neither moves the position or replaces the error.
  r.Seek(0);
  r.Skip(-1);
  EXPECT_EQ(r.pos(), 4);
  EXPECT_EQ(*r.error(), first);

  Reader neg(kNine);
  neg.Skip(2);
  neg.Bytes(-3);
  // A negative length is recorded with a wanted length of 0, not the -3 that was passed.
  EXPECT_EQ(*neg.error(), (ReadError{Kind::Negative, 2, 0}));
  EXPECT_EQ(neg.error()->Text(), "negative length at offset 2");
}

// After the seek to 3, six of the nine bytes remain, so a skip of 6 lands on the end and 7 fails
// without moving. The reported offset saturates too: base kMax - 1 plus position 3 is given as
// kMax.
TEST(Reader, SkipAndSeekPastTheEndSaturate) {
  struct Case {
    const char* name;
    int64_t base;
    int64_t skip;  // after a seek to 3
    ReadError want;
  } cases[] = {
      {"one past the end", 0, 7, {Kind::Short, 3, 7}},
      {"to the end", 0, 6, {}},
      {"largest skip", 0, kMax, {Kind::Short, 3, kMax}},
      {"largest skip, large base", kMax - 1, kMax, {Kind::Short, kMax, kMax}},
      {"negative skip", 0, -1, {Kind::Negative, 3, 0}},
      {"lowest skip", 0, std::numeric_limits<int64_t>::min(), {Kind::Negative, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(kNine, Endian::Little, c.base);
    r.Seek(3);
    r.Skip(c.skip);
    // An all-zero want marks the case that succeeds. The failing cases have a nonzero offset, so
    // they cannot be mistaken for it.
    if (c.want.offset == 0 && c.want.wanted == 0) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.remaining(), 0);
      EXPECT_EQ(r.U8(), 0u);
      EXPECT_EQ(*r.error(), (ReadError{Kind::Short, 9, 1}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(*r.error(), c.want);
      EXPECT_EQ(r.pos(), 3);
    }
  }
  // A failed seek reports its target, not the position it left, and wants 0 bytes. The target is
  // absolute: base 50 and -100 give -50, and kMax - 2 plus kMax saturates at kMax. Seeking to 9,
  // just past the last byte, is allowed.
  struct SeekCase {
    int64_t base, to;
    bool ok;
    ReadError want;
  } seeks[] = {
      {0, 9, true, {}},
      {0, 10, false, {Kind::Short, 10, 0}},
      {0, kMax, false, {Kind::Short, kMax, 0}},
      {kMax - 2, kMax, false, {Kind::Short, kMax, 0}},
      {0, -1, false, {Kind::Negative, -1, 0}},
      {50, -100, false, {Kind::Negative, -50, 0}},
  };
  for (const SeekCase& s : seeks) {
    SCOPED_TRACE(testing::Message() << s.base << " " << s.to);
    Reader r(kNine, Endian::Little, s.base);
    r.Seek(s.to);
    EXPECT_EQ(r.ok(), s.ok);
    if (!s.ok) {
      EXPECT_EQ(*r.error(), s.want);
    }
  }
}

TEST(Reader, TextsAndMagics) {
  // The explicit length keeps the embedded NULs; built from the pointer alone, the string would
  // end at "abc".
  const Bytes data = kit::ToBytes(std::string("abc\0de\0\0fgh", 11));
  Reader r(data);
  EXPECT_EQ(r.CString(10), "abc");
  EXPECT_EQ(r.pos(), 4);
  EXPECT_EQ(r.FixedCString(4), "de");  // the field is 4 bytes whatever its text
  EXPECT_EQ(r.pos(), 8);
  EXPECT_TRUE(r.Match(kit::AsBytes("fg")));
  EXPECT_FALSE(r.Match(kit::AsBytes("hh")));  // a mismatch consumes nothing
  EXPECT_FALSE(r.Match(kit::AsBytes("hij")));  // nor does a magic longer than the rest
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Text(1), "h");
  // All 11 bytes are consumed by now, yet a field of no bytes still reads without an error.
  EXPECT_EQ(r.FixedCString(0), "");

  // No NUL within the limit, or before the end.
  Reader limited(data);
  EXPECT_EQ(limited.CString(3), "");
  // The limit of 3 stops just before the NUL at index 3. The wanted length is one more than the
  // limit.
  EXPECT_EQ(*limited.error(), (ReadError{Kind::Unterminated, 0, 4}));
  EXPECT_EQ(limited.error()->Text(), "unterminated string at offset 0");
  Reader tail(data);
  tail.Seek(8);
  EXPECT_EQ(tail.CString(100), "");
  // Only "fgh" is left, so the limit of 100 reaches past the data; the error is still
  // Unterminated, not Short.
  EXPECT_EQ(tail.error()->kind, Kind::Unterminated);
  Reader exact(data);
  EXPECT_EQ(exact.CString(4), "abc");  // the NUL may be the limit's last byte
}

TEST(Reader, SubReaderAndLoads) {
  Reader r(kNine, Endian::Big, 10);
  r.Skip(1);
  Reader sub = r.Sub(4);
  EXPECT_EQ(r.pos(), 5);
  // The sub-reader's base is 10 + 1, so its errors keep offsets of the outer data: failing after
  // its 4 bytes gives 15.
  EXPECT_EQ(sub.base(), 11);
  EXPECT_EQ(sub.U32(), 0x02030405u);
  EXPECT_EQ(sub.U8(), 0u);
  EXPECT_EQ(*sub.error(), (ReadError{Kind::Short, 15, 1}));
  EXPECT_TRUE(r.ok());  // the sub-reader's failure stays its own
  Reader too_long = r.Sub(5);
  EXPECT_FALSE(too_long.ok());
  // Four bytes remain in the parent. Its error is handed on to the returned reader, so a caller
  // that checks only the sub-reader still sees the failure.
  EXPECT_EQ(*too_long.error(), *r.error());

  // These loads take the leading bytes and ignore the rest.
  EXPECT_EQ(LE32(kNine), 0x04030201u);
  EXPECT_EQ(BE16(kNine), 0x0102u);
  EXPECT_EQ(LE64(kNine), 0x0807060504030201u);
  // A value the bytes cannot fill is no value, never one padded with zeros.
  EXPECT_EQ(LE32(Bytes{1, 2, 3}), std::nullopt);
  EXPECT_EQ(BE64(Bytes(7, 0)), std::nullopt);
  EXPECT_EQ(LE16(Bytes{}), std::nullopt);
}

constexpr Layout kHeader{LayoutField("magic", "u16"), LayoutField("count", "u24"), LayoutField("size", "u64")};
// 2 + 3 + 8: the fields are packed with no alignment padding.
static_assert(StructSize(kHeader) == 13);

TEST(Layout, ReadsThroughTheReader) {
  // The leading 0xAA is filler, so the header sits at an unaligned offset and ends exactly with
  // the data, at 1 + 13 = 14.
  Bytes data = {0xAA, 0x12, 0x34, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Reader r(data, Endian::Big);
  r.Skip(1);
  auto h = ReadLayout<kHeader>(r);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(h.get<"magic">(), 0x1234);
  EXPECT_EQ(h.get<"count">(), 1);
  EXPECT_EQ(h.get<"size">(), -1);
  EXPECT_EQ(r.pos(), 14);

  auto at = ParseLayoutAt<kHeader>(data, 1, Endian::Little);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->get<"magic">(), 0x3412);
  // The bytes 00 00 01 were 1 in big-endian order; the order argument alone changes the value.
  EXPECT_EQ(at->get<"count">(), 0x010000);
  // One byte short: the error names the header's start and its width.
  auto short_read = ParseLayoutAt<kHeader>(data, 2, Endian::Big);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error(), (ReadError{Kind::Short, 2, 13}));
  EXPECT_FALSE(ParseLayoutAt<kHeader>(data, -1, Endian::Big).has_value());
  // Adding the header's 13 bytes to this offset would overflow, so the call must fail without
  // relying on that sum.
  EXPECT_FALSE(ParseLayoutAt<kHeader>(data, kMax, Endian::Big).has_value());
  // One byte more than the layout needs is no error.
  EXPECT_TRUE(ParseLayout<kHeader>(data, Endian::Big).has_value());
}

TEST(Helpers, ChecksumsAndTexts) {
  EXPECT_EQ(CRC32(kit::AsBytes("123456789")), 0xCBF43926u);
  // Fed in pieces, empty ones included, the CRC is that of the whole.
  uint32_t crc = 0;
  for (std::string_view piece : {"1234", "", "5", "6789"}) crc = CRC32Update(crc, kit::AsBytes(piece));
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(CRC32Update(0, {}), 0u);
  EXPECT_EQ(CRC32C(kit::AsBytes("123456789")), 0xE3069283u);
  EXPECT_EQ(CRC32C(Bytes(32, 0)), 0x8A9136AAu);
  {
    // Every length and alignment against the polynomial shifted bit by bit
    // (the machine's instruction, where it is used, takes eight bytes a
    // step and the tail byte by byte).
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (size_t from = 0; from < 9; ++from) {
      for (size_t n = 0; from + n <= data.size(); n += 7) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = from; i < from + n; ++i) {
          c ^= data[i];
          for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        ASSERT_EQ(CRC32C(kit::ByteView(data).subspan(from, n)), ~c) << from << " " << n;
      }
    }
  }
  // XXH32: empty, the tails alone, and whole 16-byte stripes with a tail.
  EXPECT_EQ(XXH32({}, 0), 0x02CC5D05u);
  EXPECT_EQ(XXH32({}, 1), 0x0B2CB792u);
  EXPECT_EQ(XXH32(kit::AsBytes("a"), 0), 0x550D7456u);
  EXPECT_EQ(XXH32(kit::AsBytes("abc"), 0), 0x32D153FFu);
  EXPECT_EQ(XXH32(kit::AsBytes("Nobody inspects the spammish repetition"), 0), 0xE2293B2Fu);
  EXPECT_EQ(EpochToString(1700000000), "2023-11-14 22:13:20");
  EXPECT_EQ(EpochToString(4294967295u), "2106-02-07 06:28:15");
  EXPECT_EQ(EpochToString(-1), "1969-12-31 23:59:59");
  EXPECT_EQ(EpochToString(int64_t{1} << 34), "2514-05-30 01:53:04");
  EXPECT_EQ(CStringOf(Bytes{0x61, 0x62, 0x00, 0x63}), "ab");
  EXPECT_EQ(CStringOf(Bytes{0x61, 0x62, 0x63}), "abc");
}

TEST(Reader, OverADocumentWindowThatOutlivesTheCursorsNextReads) {
  testkit::TempDir tmp("binfmtreader");
  ASSERT_TRUE(tmp.ok());
  Bytes data(200000);
  // Since 7 * 256 is a multiple of 256, i * 7 alone would repeat every 256 bytes; the added block
  // number makes neighbouring blocks differ, so bytes from a wrong offset show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  auto doc = document::Document::Open(tmp.Write("d.bin", data));
  ASSERT_TRUE(doc.has_value());
  // The smallest window keeps the two distant reads from sharing one fill, which the count of 2
  // confirms.
  document::DocCursor cur(**doc, document::DocCursor::kMinWindow);
  auto head = cur.Read(0, 16);
  ASSERT_TRUE(head.has_value());
  Reader r(*head, Endian::Little);
  // The trailer read refills the cursor; the header reader keeps its bytes.
  auto trailer = cur.Read(199990, 10);
  ASSERT_TRUE(trailer.has_value());
  EXPECT_EQ(cur.Fills(), 2);
  EXPECT_EQ(r.base(), 0);
  EXPECT_EQ(r.Bytes(16).size(), 16u);
  // Compared after the second fill: had it overwritten the first window's bytes, head would now
  // show other data.
  EXPECT_EQ(Bytes(head->begin(), head->end()), Bytes(data.begin(), data.begin() + 16));
  Reader t(*trailer, Endian::Big);
  EXPECT_EQ(t.base(), 199990);
  t.Skip(10);
  t.U8();
  // 199990 + 10, the file's size: the failed read is placed in the document, not in the window.
  EXPECT_EQ(t.error()->offset, 200000);
}

}  // namespace
}  // namespace quillmora::binfmt
