/*
 * Checks ParseBMP on headers built byte by byte and on files that ImageMagick writes. Bmp lays
 * down the file header and the DIB size over zeros, the tests patch further fields with PutLE at
 * their fixed offsets, and the resulting tree is compared as text, root line first and then the
 * children. The two name functions are called directly, without a document. The ImageMagick test
 * compares the parsed size with what identify reports and is skipped where the tools are not
 * installed.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/builders.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {

// These two declarations must stay outside the unnamed namespace below: inside it they would name
// new functions local to this file, and the link would fail.
std::string bmpDIBName(uint32_t size);
std::string bmpCompressionName(uint32_t value);

namespace {

using testkit::PutLE;


// "BM", the declared size, the pixel offset and a DIB size, padded to n.
std::string Bmp(size_t n, uint32_t file_size, uint32_t pixels, uint32_t dib) {
  std::string s = "BM";
  // Zero filling comes first, so a field that a test does not patch reads as 0.
  s.resize(n, '\0');
  PutLE(s, 2, file_size, 4);
  PutLE(s, 10, pixels, 4);
  PutLE(s, 14, dib, 4);
  s.resize(n, '\0');
  return s;
}

// Adds nothing of its own: Doc and tmp_ come from ParserDocTest. The name tables need neither and
// use a plain TEST.
class BmpTest : public ParserDocTest {};

TEST(BmpNames, Tables) {
  // 64 must stay unnamed here even though ParseBMP still reads the info fields for it, as
  // HeaderShapes shows.
  const std::pair<uint32_t, const char*> dibs[] = {{12, "BITMAPCOREHEADER"}, {40, "BITMAPINFOHEADER"},
                                                   {52, "BITMAPV2INFOHEADER"}, {56, "BITMAPV3INFOHEADER"},
                                                   {108, "BITMAPV4HEADER"}, {124, "BITMAPV5HEADER"},
                                                   {64, "unknown"}, {0, "unknown"}};
  for (const auto& [v, name] : dibs) EXPECT_EQ(bmpDIBName(v), name) << v;
  // The position in the array is the compression value, so the bound of 7 in the loop must grow
  // with the list; index 6 is the first value without a name.
  const char* comp[] = {"BI_RGB", "BI_RLE8", "BI_RLE4", "BI_BITFIELDS", "BI_JPEG", "BI_PNG", "unknown"};
  for (uint32_t v = 0; v < 7; ++v) EXPECT_EQ(bmpCompressionName(v), comp[v]) << v;
  EXPECT_EQ(bmpCompressionName(0xFFFFFFFF), "unknown");
}

TEST_F(BmpTest, InfoHeader) {
  // 14 bytes of file header and 40 of DIB header make 54 = 0x36. The pixel offset equals the
  // document's size, so no pixelData child is expected.
  std::string s = Bmp(54, 54, 54, 40);
  PutLE(s, 18, 3, 4);
  // Stored as 0xFFFFFFFE and expected back as -2, since width, height and the two resolutions are
  // signed. The same kind of pattern in coloursUsed has to print as 4294967295.
  PutLE(s, 22, static_cast<uint32_t>(-2), 4);
  PutLE(s, 26, 1, 2);
  PutLE(s, 28, 24, 2);
  PutLE(s, 30, 3, 4);
  PutLE(s, 34, 24, 4);
  PutLE(s, 38, static_cast<uint32_t>(-1), 4);
  PutLE(s, 42, 2835, 4);
  PutLE(s, 46, 0xFFFFFFFF, 4);
  auto got = ParseBMP(*Doc(s));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(NodeLine(*got), "BMP|container|0|54|fileSize=54 pixelOffset=0x36 dib=BITMAPINFOHEADER");
  EXPECT_EQ(ChildLines(*got), (std::vector<std::string>{
                                  "signature|ascii|0|2|BM",
                                  "fileSize|u32le|2|4|54",
                                  "pixelDataOffset|u32le|10|4|0x36",
                                  "dibHeaderSize|u32le|14|4|40 (BITMAPINFOHEADER)",
                                  "width|i32le|18|4|3",
                                  "height|i32le|22|4|-2",
                                  "planes|u16le|26|2|1",
                                  "bitsPerPixel|u16le|28|2|24",
                                  "compression|u32le|30|4|3 (BI_BITFIELDS)",
                                  "imageSize|u32le|34|4|24",
                                  "xPixelsPerMeter|i32le|38|4|-1",
                                  "yPixelsPerMeter|i32le|42|4|2835",
                                  "coloursUsed|u32le|46|4|4294967295",
                              }));
}

TEST_F(BmpTest, HeaderShapes) {
  // The core header has 16-bit fields and ends at 14 + 12 = 26, where the pixels start. A height
  // of 0xFFFF must read as 65535, not -1.
  std::string core = Bmp(30, 30, 26, 12);
  PutLE(core, 18, 2, 2);
  PutLE(core, 20, 0xFFFF, 2);
  PutLE(core, 22, 1, 2);
  PutLE(core, 24, 8, 2);
  // The cases separate the declared size from the real one. The root takes its length from the
  // file header, even 0 or 4294967295, while pixelData runs from the pixel offset to the real end:
  // 50 - 40 = 10 bytes, 40 - 39 = 1. An offset at or past the end gives no pixelData. The info
  // fields need 54 bytes, so the 50-byte document shows none.
  struct Case {
    const char* what;
    std::string data;
    std::string root;
    std::vector<std::string> after_dib;  // the children after "dibHeaderSize"
  } cases[] = {
      {"core header",
       core,
       "BMP|container|0|30|fileSize=30 pixelOffset=0x1a dib=BITMAPCOREHEADER",
       {"width|u16le|18|2|2", "height|u16le|20|2|65535", "planes|u16le|22|2|1", "bitsPerPixel|u16le|24|2|8",
        "pixelData|bytes|26|4|4 bytes"}},
      {"info header in 50 bytes: file header only",
       Bmp(50, 50, 40, 40),
       "BMP|container|0|50|fileSize=50 pixelOffset=0x28 dib=BITMAPINFOHEADER",
       {"pixelData|bytes|40|10|10 bytes"}},
      {"an unnamed size of 40 or more takes the info fields",
       Bmp(54, 0, 0x1000, 64),
       "BMP|container|0|0|fileSize=0 pixelOffset=0x1000 dib=unknown",
       {"width|i32le|18|4|0", "height|i32le|22|4|0", "planes|u16le|26|2|0", "bitsPerPixel|u16le|28|2|0",
        "compression|u32le|30|4|0 (BI_RGB)", "imageSize|u32le|34|4|0", "xPixelsPerMeter|i32le|38|4|0",
        "yPixelsPerMeter|i32le|42|4|0", "coloursUsed|u32le|46|4|0"}},
      {"a size of 20 gives no DIB fields", Bmp(64, 64, 64, 20),
       "BMP|container|0|64|fileSize=64 pixelOffset=0x40 dib=unknown", {}},
      {"the declared size is the root's length", Bmp(40, 0xFFFFFFFF, 39, 20),
       "BMP|container|0|4294967295|fileSize=4294967295 pixelOffset=0x27 dib=unknown",
       {"pixelData|bytes|39|1|1 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseBMP(*Doc(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(NodeLine(*got), c.root);
    const std::vector<std::string> lines = ChildLines(*got);
    // Guards the iterator arithmetic below, which would be undefined with fewer than four
    // children: signature, fileSize, pixelDataOffset and dibHeaderSize.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), c.after_dib);
  }
}

TEST_F(BmpTest, Errors) {
  // 25 bytes, one less than a file header and a core header take together. The wrong signature
  // below is tested on 32 bytes, so that its length is not what gets it refused.
  EXPECT_EQ(ParseBMP(*Doc(std::string("BM") + std::string(23, '\0'))).error().message(), "bmp too short");
  EXPECT_EQ(ParseBMP(*Doc("")).error().message(), "bmp too short");
  EXPECT_EQ(ParseBMP(*Doc(std::string("MB") + std::string(30, '\0'))).error().message(), "bad bmp signature");
}

TEST_F(BmpTest, RealFilesFromImageMagick) {
  if (!testkit::HaveTool("convert") || !testkit::HaveTool("identify")) GTEST_SKIP() << "no ImageMagick";
  const char* made[] = {"BMP3:", "BMP2:", "BMP:"};
  for (const char* prefix : made) {
    SCOPED_TRACE(prefix);
    // The first four characters of the prefix keep the three file names apart: BMP3, BMP2 and
    // "BMP:", the last with its colon. The whole prefix goes before the quoted path in the
    // command, where it tells convert which format to write.
    const std::string p = tmp_.Path(std::string(prefix, 4) + ".bmp");
    testkit::Shell(std::string("convert -size 7x5 gradient:red-blue ") + prefix + "'" + p + "'");
    auto doc = document::Document::Open(p);
    ASSERT_TRUE(doc.has_value());
    auto got = ParseBMP(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Length, (*doc)->Size());
    // The pointers refer into got's children and hold only while got is left unchanged. They are
    // looked up by name because the core and info headers differ in field types, and the ASSERT
    // after the loop must come before they are used.
    const Field* width = nullptr;
    const Field* height = nullptr;
    for (const Field& c : got->Children) {
      if (c.Name == "width") width = &c;
      if (c.Name == "height") height = &c;
    }
    ASSERT_TRUE(width != nullptr && height != nullptr);
    // Both sides should read 7x5; the format string has no newline, so the output can be compared
    // as it is.
    EXPECT_EQ(width->Value + "x" + height->Value, testkit::RunOk("identify -format '%wx%h' '" + p + "'"));
    EXPECT_EQ(got->Children.back().Name, "pixelData");
  }
}

}  // namespace
}  // namespace quillmora::parsers
