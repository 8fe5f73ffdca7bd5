/*
 * Checks ParseTIFF and its two naming helpers against files built in memory and against what
 * tiffdump prints for files made by ImageMagick. The in-memory cases write a header and
 * directories through Tiff, wrap the bytes with Doc and compare nodes as
 * "name|type|offset|size|value" lines. The tree puts byte_order, magic and first_ifd ahead of the
 * directories, so the tests find directory i at child 3 + i. The tiffdump case reduces both sides
 * to the same kind of text lines and compares them in order.
 */
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/builders.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {

// These name the functions defined in tiff.cpp, so they must stay outside the unnamed namespace
// and keep the same signatures; otherwise they would declare other functions that have no
// definition.
std::string tiffType(uint16_t t);
std::string_view tiffTag(uint16_t tag);

namespace {

using testkit::ByteWriter;

using namespace std::string_literals;

// A TIFF in either order, built a field at a time.
struct Tiff : ByteWriter {
  // The s suffix keeps the zero bytes inside the literals, which a plain C string would cut at.
  // The default offset 8 puts the first directory right after the header.
  explicit Tiff(bool big_endian, uint32_t first_ifd = 8) : ByteWriter{big_endian, big_endian ? "MM\0\x2a"s : "II\x2a\0"s} {
    U32(first_ifd);
  }
  // Returns Tiff, so that further Entry calls can be chained onto it.
  Tiff& Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    U16(tag).U16(type).U32(count).U32(value);
    return *this;
  }
};

class TiffTest : public ParserDocTest {};

// Covers both ends of the type table and the codes just outside it.
TEST(TiffText, Names) {
  EXPECT_EQ(tiffType(1), "BYTE");
  EXPECT_EQ(tiffType(7), "UNDEFINED");
  EXPECT_EQ(tiffType(12), "DOUBLE");
  EXPECT_EQ(tiffType(0), "type0");
  EXPECT_EQ(tiffType(13), "type13");
  EXPECT_EQ(tiffTag(256), "ImageWidth");
  EXPECT_EQ(tiffTag(34853), "GPSIFD");
  EXPECT_EQ(tiffTag(254), "");
}

// The directory takes bytes 8 to 49: the count at 8, entries at 10, 22 and 34, and the link at 46.
// "Canon" and its zero follow at 50, which makes 56 bytes. Make's value is expected as the plain
// number 50, since the text it points to is not read.
TEST_F(TiffTest, HeaderAndOneDirectory) {
  Tiff t(false);
  t.U16(3);
  t.Entry(0x010f, 2, 6, 50).Entry(0x9000, 7, 4, 0x30323330).Entry(256, 3, 1, 640).U32(0);
  auto got = ParseTIFF(*Doc(t.b + "Canon\0"s));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(NodeLine(*got), "TIFF|container|0|56|little-endian");
  EXPECT_EQ(ChildLines(*got), (std::vector<std::string>{"byte_order|ascii|0|2|little-endian", "magic|u16|2|2|42",
                                                        "first_ifd|u32|4|4|0x8", "IFD[0]|directory|8|42|3 entries"}));
  // Entries come in file order, not tag order, and a tag without a name leaves a trailing space
  // after its number.
  EXPECT_EQ(ChildLines(got->Children[3]),
            (std::vector<std::string>{"tag 0x010f Make|ifd_entry|10|12|type=ASCII count=6 value=50",
                                      "tag 0x9000 |ifd_entry|22|12|type=UNDEFINED count=4 value=808596272",
                                      "tag 0x0100 ImageWidth|ifd_entry|34|12|type=SHORT count=1 value=640"}));
}

TEST_F(TiffTest, BigEndianShortInTheFirstHalf) {
  Tiff t(true);
  // The value field is written as two shorts, 640 then 0. Read as one big-endian u32 that is 640 *
  // 65536 = 41943040.
  t.U16(1).U16(256).U16(3).U32(1).U16(640).U16(0).U32(0);
  auto got = ParseTIFF(*Doc(t.b));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Value, "big-endian");
  EXPECT_EQ(got->Children[0].Value, "big-endian");
  EXPECT_EQ(NodeLine(got->Children[3].Children[0]),
            "tag 0x0100 ImageWidth|ifd_entry|10|12|type=SHORT count=1 value=" + std::to_string(640u << 16));
}

TEST_F(TiffTest, Chains) {
  // Appends one whole directory of 12n + 6 bytes: n LONG entries tagged 0 to n - 1, then the link
  // to the next one.
  auto ifd = [](Tiff& t, uint16_t n, uint32_t next) {
    t.U16(n);
    for (uint16_t j = 0; j < n; ++j) t.Entry(j, 4, 1, j);
    t.U32(next);
  };
  Tiff two(false);
  // One entry makes 18 bytes, so the second directory starts at 8 + 18 = 26, the link given here.
  ifd(two, 1, 26);
  ifd(two, 2, 0);
  Tiff self(false);
  // The link leads back to the directory's own offset.
  ifd(self, 1, 8);
  Tiff cut(false);
  cut.U16(5);
  cut.Entry(1, 4, 1, 1).Entry(2, 4, 1, 2).Entry(3, 4, 1, 3).U16(9);  // 2 bytes of a fourth entry
  Tiff many(false);
  // The declared span stays 5000 * 12 + 6 = 60006 while the entry nodes stop at 4096.
  ifd(many, 5000, 0);
  Tiff no_next(false);
  no_next.U16(1);
  no_next.Entry(1, 4, 1, 1).U16(0);  // half a next-IFD offset
  Tiff late(false, 20);
  // 8 header bytes and 13 zeros make 21, so offset 20 exists but its two-byte count does not fit.
  late.b += std::string(20 - 8 + 1, '\0');  // the IFD starts at the last byte
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> ifds;  // node lines
    std::vector<size_t> entries;    // entry nodes of each
  } cases[] = {
      {"no IFD", "II\x2a\0\0\0\0\0"s, {}, {}},
      {"two IFDs", two.b, {"IFD[0]|directory|8|18|1 entries", "IFD[1]|directory|26|30|2 entries"}, {1, 2}},
      {"5 entries declared, 3 in the file", cut.b, {"IFD[0]|directory|8|66|5 entries"}, {3}},
      {"5000 entries", many.b, {"IFD[0]|directory|8|60006|5000 entries"}, {4096}},
      {"the next offset cut", no_next.b, {"IFD[0]|directory|8|18|1 entries"}, {1}},
      {"an IFD 1 byte before the end", late.b, {}, {}},
      {"an IFD past the end", Tiff(false, 4000).b, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseTIFF(*Doc(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The three header fields are expected in every case, even when no directory can be read.
    ASSERT_EQ(got->Children.size(), 3 + c.ifds.size());
    for (size_t i = 0; i < c.ifds.size(); ++i) {
      EXPECT_EQ(NodeLine(got->Children[3 + i]), c.ifds[i]);
      EXPECT_EQ(got->Children[3 + i].Children.size(), c.entries[i]);
    }
  }
  auto looped = ParseTIFF(*Doc(self.b));
  ASSERT_TRUE(looped.has_value());
  // The loop never reaches a zero link, so only the cap of 64 directories ends it. Each one shows
  // the same offset 8.
  ASSERT_EQ(looped->Children.size(), 3u + 64u);
  EXPECT_EQ(looped->Children[3].Name, "IFD[0]");
  EXPECT_EQ(looped->Children.back().Name, "IFD[63]");
  EXPECT_EQ(looped->Children.back().Offset, 8);
}

TEST_F(TiffTest, Errors) {
  // The inputs fail in the order ParseTIFF checks them: length, then order mark, then magic. Seven
  // bytes is one short of the header.
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"6 bytes", "II\x2a\0\0\0"s, "tiff too short"},
      {"7 bytes", "MM\0\x2a\0\0\0"s, "tiff too short"},
      {"another order mark", "IM\x2a\0\x08\0\0\0"s, "not TIFF"},
      {"magic 43", "II\x2b\0\x08\0\0\0"s, "bad TIFF magic"},
      {"a little-endian magic in a big-endian file", "MM\x2a\0\x08\0\0\0"s, "bad TIFF magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseTIFF(*Doc(c.data));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// TIFFs written by ImageMagick in both orders, pages and a strip layout,
// beside tiffdump's directories and entries: the directory offsets and
// links, each entry's tag, type and count, and the value of single SHORT
// and LONG values (a big-endian SHORT sits in the field's first half).
TEST_F(TiffTest, AgreesWithTiffdump) {
  const std::string dir = tmp_.Path("tif");
  testkit::Shell("mkdir -p " + dir + " && cd " + dir +
                 " && convert -size 40x30 gradient:red-blue -compress lzw le.tif"
                 " && convert -size 4x3 xc:red xc:blue xc:green -define tiff:endian=msb be.tif"
                 " && convert -size 64x64 plasma:fractal -seed 1 -define tiff:rows-per-strip=8 -depth 8 strips.tif");
  // A fatal failure inside a helper returns only from that helper, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFatalFailure());
  const std::regex dir_re(R"(^Directory (\d+): offset (\d+) \(0x[0-9a-f]+\) next (\d+))");
  // The groups are the tag number, type name, type code, count and the values between the angle
  // brackets.
  const std::regex entry_re(R"(\((\d+)\) (\w+) \((\d+)\) (\d+)<([^>]*)>)");
  for (const char* name : {"le.tif", "be.tif", "strips.tif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const std::string out = testkit::RunOk("tiffdump " + path);
    const bool big = out.find("<big-endian>") != std::string::npos;
    std::vector<std::string> want;
    std::istringstream in(out);
    std::vector<int64_t> offsets;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, dir_re)) {
        want.push_back("IFD[" + m[1].str() + "] at " + m[2].str());
        offsets.push_back(std::stoll(m[2].str()));
      } else if (std::regex_search(line, m, entry_re)) {
        std::string e = kit::Sprintf("0x%04x ", std::stoi(m[1].str())) + m[2].str() + " " + m[4].str();
        // Only these values are compared, because the parser prints the raw field: with several
        // values it may hold an offset or packed numbers where tiffdump prints the values
        // themselves.
        const bool single = m[4].str() == "1" && (m[2].str() == "SHORT" || m[2].str() == "LONG");
        if (single) {
          uint64_t v = std::stoull(m[5].str());
          // A big-endian SHORT of 4 is expected as 262144, as the parser reads all four bytes.
          if (big && m[2].str() == "SHORT") v <<= 16;
          e += " " + std::to_string(v);
        }
        want.push_back(e);
      }
    }
    // Without this, expressions that no longer match tiffdump's output would leave little or
    // nothing to compare.
    ASSERT_GE(want.size(), 10u);
    auto doc = document::Document::Open(path);
    ASSERT_TRUE(doc.has_value());
    auto got = ParseTIFF(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Value, big ? "big-endian" : "little-endian");
    std::vector<std::string> have;
    const std::regex value_re(R"(type=(\w+) count=(\d+) value=(\d+))");
    for (size_t i = 3; i < got->Children.size(); ++i) {
      const Field& ifd = got->Children[i];
      have.push_back(ifd.Name + " at " + std::to_string(ifd.Offset));
      for (const Field& e : ifd.Children) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(e.Value, m, value_re)) << e.Value;
        // Cuts "0x0100 " out of "tag 0x0100 ImageWidth", with its trailing space, to match the
        // start of the expected line.
        std::string line = e.Name.substr(4, 7) + m[1].str() + " " + m[2].str();
        // Must select the same entries as the single test above, or the two lists would differ in
        // form.
        if (m[2].str() == "1" && (m[1].str() == "SHORT" || m[1].str() == "LONG")) line += " " + m[3].str();
        have.push_back(line);
      }
    }
    EXPECT_EQ(have, want);
    EXPECT_EQ(got->Children[2].Value, "0x" + kit::FormatHexUint(static_cast<uint64_t>(offsets.at(0))));
  }
}

}  // namespace
}  // namespace quillmora::parsers
