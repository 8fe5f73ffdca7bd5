/*
 * Checks the GZIP parser and its value formatters against hand-built bytes and against real files.
 * Small headers are assembled byte by byte, so that offsets, lengths and texts can be compared
 * exactly, including inputs that end early. The fixture parses a document and hands back the field
 * lines after the fixed header, which one test checks alone. The last test has the gzip tool write
 * files, edits one by hand, and compares the parsed fields with what gzip lists for the same file.
 */
#include "quillmora/parsers/gzip.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/builders.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;
using testkit::B;
using testkit::Cat;

// The fixed header: 1F 8B, method, flags, MTIME 1700000000, XFL 2, OS 3.
Bytes Head(uint8_t flags, uint8_t method = 8) {
  // The MTIME bytes are little-endian: 00 f1 53 65 reads as 0x6553f100, which is 1700000000.
  return Bytes{0x1f, 0x8b, method, flags, 0x00, 0xf1, 0x53, 0x65, 2, 3};
}

class GzipTest : public ParserDocTest {
 protected:
  // Parses data and returns the lines of the children behind the six fixed ones. It returns a
  // value, so a failed parse is reported with EXPECT and answered with an empty list; ASSERT would
  // need a void function.
  std::vector<std::string> Lines(const Bytes& data) {
    auto got = ParseGZIP(*Doc(data));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got) return {};
    // The root covers the whole document even where a field claims more: in the case "extra past
    // the end" it is 32 bytes long although the extra field alone claims 257.
    EXPECT_EQ(NodeLine(*got), "GZIP|container|0|" + std::to_string(data.size()) + "|");
    // The six fixed fields are checked once, below; the rest per case.
    std::vector<std::string> all = ChildLines(*got);
    // Needs at least six children, which a successful parse gives even for a bare ten-byte header.
    return std::vector<std::string>(all.begin() + 6, all.end());
  }
};

TEST(GzipValues, FlagsSystemsAndTimes) {
  EXPECT_EQ(gzipFlags(0), "0x00");
  EXPECT_EQ(gzipFlags(0x1c), "0x1c (EXTRA|NAME|COMMENT)");
  EXPECT_EQ(gzipFlags(0x03), "0x03 (TEXT|HCRC)");
  // The top three bits have no names. They stay visible in the hex number but add nothing to the
  // list, so 0xe8 names only its 0x08 bit.
  EXPECT_EQ(gzipFlags(0xe0), "0xe0");
  EXPECT_EQ(gzipFlags(0xe8), "0xe8 (NAME)");
  EXPECT_EQ(gzipOS(3), "3 (Unix)");
  EXPECT_EQ(gzipOS(11), "11 (NTFS)");
  EXPECT_EQ(gzipOS(255), "255 (unknown)");
  EXPECT_EQ(gzipOS(13), "13");
  EXPECT_EQ(gzipTime(0), "0 (no timestamp)");
  EXPECT_EQ(gzipTime(1700000000), "1700000000 (2023-11-14 22:13:20 UTC)");
  // The largest value must be read as unsigned; as a signed 32-bit number it would be -1, a date
  // in 1969.
  EXPECT_EQ(gzipTime(0xFFFFFFFF), "4294967295 (2106-02-07 06:28:15 UTC)");
}

TEST_F(GzipTest, FixedHeader) {
  // Method 9 instead of 8 brings out the text for an unknown method. With nothing behind the
  // header, these six children are the complete list.
  auto got = ParseGZIP(*Doc(Head(0, 9)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ChildLines(*got), (std::vector<std::string>{
                                  "id|bytes|0|2|\\x1f\\x8b",
                                  "method|u8|2|1|unknown(9)",
                                  "flags|u8|3|1|0x00",
                                  "mtime|u32le|4|4|1700000000 (2023-11-14 22:13:20 UTC)",
                                  "extra_flags|u8|8|1|2",
                                  "os|u8|9|1|3 (Unix)",
                              }));
}

// Each case gives the children expected after the fixed header. A field that is cut off before its
// length or value is complete is left out, and so is the trailer when there is no room for it.
TEST_F(GzipTest, OptionalFieldsAndTrailer) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string> rest;
  };
  // Both numbers are little-endian: CRC 0x12345678, then an uncompressed size of 5.
  const Bytes trailer{0x78, 0x56, 0x34, 0x12, 5, 0, 0, 0};
  // 5010 bytes without a zero byte. The name stops at 4096 bytes, offset 4106; the last eight
  // bytes, from 5002, count as the trailer, which leaves 5002 - 4106 = 896 bytes of data. The
  // trailer then consists of 'n' bytes, hence 0x6e6e6e6e.
  Bytes long_name = Cat({Head(8), Bytes(5000, 'n')});
  // The extra field's length includes its two-byte size, so a declared 3 gives 5. With "every
  // field" the header ends at 10 + 4 + 6 + 5 + 2 = 27, where the data starts.
  const Case cases[] = {
      {"ten bytes", Head(0), {}},
      {"empty data",
       Cat({Head(0), trailer}),
       {"compressed_data|bytes|10|0|0 bytes", "crc32|u32le|10|4|0x12345678", "isize|u32le|14|4|5 bytes (mod 2^32)"}},
      {"extra in 11 bytes", Cat({Head(4), Bytes{3}}), {}},
      {"extra in 12 bytes", Cat({Head(4), Bytes{3, 0}}), {"extra|bytes|10|5|3 bytes"}},
      {"every field",
       Cat({Head(0x1f), Bytes{2, 0, 'x', 'y'}, B("a.txt"), Bytes{0}, B("note"), Bytes{0}, Bytes{0xcd, 0xab},
            B("DATA"), trailer}),
       {"extra|bytes|10|4|2 bytes", "name|asciiz|14|6|a.txt", "comment|asciiz|20|5|note",
        "header_crc16|u16le|25|2|0xabcd", "compressed_data|bytes|27|4|4 bytes", "crc32|u32le|31|4|0x12345678",
        "isize|u32le|35|4|5 bytes (mod 2^32)"}},
      {"name without zero byte", Cat({Head(8), B("abc")}), {"name|asciiz|10|3|abc"}},
      {"name of 4096 bytes at most", long_name,
       {"name|asciiz|10|4096|" + std::string(4096, 'n'), "compressed_data|bytes|4106|896|896 bytes",
        "crc32|u32le|5002|4|0x6e6e6e6e", "isize|u32le|5006|4|1852730990 bytes (mod 2^32)"}},
      {"extra past the end", Cat({Head(0x1e), Bytes{0xff, 0}, Bytes(20, 1)}),
       {"extra|bytes|10|257|255 bytes", "name|asciiz|267|0|", "comment|asciiz|267|0|"}},
      {"header crc cut", Cat({Head(2), Bytes{1}}), {}},
      {"high flag bits", Cat({Head(0xe0), trailer}),
       {"compressed_data|bytes|10|0|0 bytes", "crc32|u32le|10|4|0x12345678", "isize|u32le|14|4|5 bytes (mod 2^32)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(c.data), c.rest);
  }
}

// Nine bytes with the right magic are one short of the fixed header; ten bytes with a wrong second
// byte pass the length check and fail on the magic.
TEST_F(GzipTest, Errors) {
  EXPECT_EQ(ParseGZIP(*Doc(Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0})).error().message(), "gzip too short");
  EXPECT_EQ(ParseGZIP(*Doc(Bytes{})).error().message(), "gzip too short");
  EXPECT_EQ(ParseGZIP(*Doc(Bytes{0x1f, 0x8c, 8, 0, 0, 0, 0, 0, 0, 0})).error().message(), "not gzip");
}

TEST_F(GzipTest, CStringField) {
  // The length 5 is given because a plain literal would end at the zero byte in its middle.
  auto doc = Doc(B(std::string_view("ab\0cd", 5)));
  auto s = readCStringField(*doc, 0, 5);
  EXPECT_EQ(s.text, "ab");
  EXPECT_EQ(s.consumed, 3);
  // No zero byte follows "cd", so consumed is the text length alone, 2, where "ab" above counted
  // 3.
  s = readCStringField(*doc, 3, 5);
  EXPECT_EQ(s.text, "cd");
  EXPECT_EQ(s.consumed, 2);
  s = readCStringField(*doc, 1, 2);  // the end given, not the document's
  EXPECT_EQ(s.text, "b");
  EXPECT_EQ(s.consumed, 1);
  s = readCStringField(*doc, 5, 5);
  EXPECT_EQ(s.consumed, 0);
}

// ---- Files of gzip, held against gzip -lv ----

TEST_F(GzipTest, FilesOfGzipAgreeWithGzipList) {
  if (!testkit::HaveTool("gzip")) GTEST_SKIP() << "no gzip";
  testkit::TempDir t("gziplv");
  // A stored name, and a comment put in by hand (gzip writes none): the
  // comment flag set and the text after the name.
  testkit::Shell("cd '" + t.dir() + "' && seq 1 5000 > numbers.txt && touch -d @1700000000 numbers.txt" +
                 " && gzip -k -9 numbers.txt && printf 'short' | gzip -n > anon.gz");
  // gzip stores the name and the time set by touch in numbers.txt.gz; anon.gz is made from a pipe
  // with -n and has neither.
  const Bytes named = testkit::ReadBytes(t.Path("numbers.txt.gz"));
  // The name follows the ten fixed bytes directly, as gzip sets no extra field here; the loop
  // stops on its zero byte.
  size_t after_name = 10;
  while (named[after_name] != 0) ++after_name;
  Bytes commented(named.begin(), named.begin() + static_cast<ptrdiff_t>(after_name) + 1);
  commented[3] |= 16;
  // The comment belongs between the name's zero byte and the deflate data. The CRC in the trailer
  // covers the uncompressed data only, so it still holds after the insertion.
  commented = Cat({commented, B("made by hand"), Bytes{0},
                   Bytes(named.begin() + static_cast<ptrdiff_t>(after_name) + 1, named.end())});
  t.Write("commented.gz", commented);

  struct File {
    const char* file;
    std::string name, comment;
  };
  const File files[] = {{"numbers.txt.gz", "numbers.txt", ""},
                        {"commented.gz", "numbers.txt", "made by hand"},
                        {"anon.gz", "", ""}};
  for (const File& f : files) {
    SCOPED_TRACE(f.file);
    const std::string path = t.Path(f.file);
    testkit::Shell("gzip -t '" + path + "'");
    // method crc date time compressed uncompressed ratio name
    // Listed from its directory: gzip prints the stored name under the
    // directory of the file it lists.
    std::istringstream out(testkit::RunOk("cd '" + t.dir() + "' && TZ=UTC gzip -lvN '" + f.file + "' | sed -n 2p"));
    std::string method, crc, month, day, time, ratio, name;
    int64_t compressed = 0, uncompressed = 0;
    out >> method >> crc >> month >> day >> time >> compressed >> uncompressed >> ratio >> name;
    const Bytes data = testkit::ReadBytes(path);
    // Goes through detection rather than straight to ParseGZIP, so the choice of the format is
    // tested as well.
    auto got = DetectAndParse(*Doc(data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Name, "gzip");
    std::map<std::string, std::string> v;
    std::map<std::string, int64_t> len;
    for (const Field& c : got->Root.Children) {
      v[c.Name] = c.Value;
      len[c.Name] = c.Length;
    }
    EXPECT_EQ(method, "defla");
    EXPECT_EQ(v["method"], "deflate");
    EXPECT_EQ(v["crc32"], "0x" + crc);
    EXPECT_EQ(v["isize"], std::to_string(uncompressed) + " bytes (mod 2^32)");
    EXPECT_EQ(compressed, static_cast<int64_t>(data.size()));
    EXPECT_EQ(v["os"], "3 (Unix)");
    if (f.name.empty()) {
      // Uses count, since v["name"] would insert an empty entry and hide whether the field was
      // there.
      EXPECT_EQ(v.count("name"), 0u);
      EXPECT_EQ(v["mtime"], "0 (no timestamp)");
    } else {
      EXPECT_EQ(name, f.name);
      EXPECT_EQ(v["name"], f.name);
      EXPECT_EQ(len["name"], static_cast<int64_t>(f.name.size()) + 1);
      // gzip lists neither year nor seconds, so the full time is checked on the parser's own text
      // below.
      EXPECT_EQ(month + " " + day + " " + time, "Nov 14 22:13");
      EXPECT_EQ(v["mtime"], "1700000000 (2023-11-14 22:13:20 UTC)");
    }
    if (!f.comment.empty()) {
      EXPECT_EQ(v["comment"], f.comment);
      EXPECT_EQ(v["flags"], "0x18 (NAME|COMMENT)");
    }
    // The deflate data runs from the end of the header to the trailer.
    const int64_t header = 10 + (f.name.empty() ? 0 : len["name"]) + (f.comment.empty() ? 0 : len["comment"]);
    // For commented.gz the header is 10 + 12 + 13 = 35 bytes, both texts counted with their zero
    // byte; the 8 taken off are the trailer.
    EXPECT_EQ(len["compressed_data"], static_cast<int64_t>(data.size()) - header - 8);
  }
}

}  // namespace
}  // namespace quillmora::parsers
