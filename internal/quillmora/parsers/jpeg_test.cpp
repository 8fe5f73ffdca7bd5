/*
 * Checks the marker walk of the JPEG parser on short byte strings and on files made by cjpeg and
 * ImageMagick. Trees are compared as text lines of name, type, offset, length and value. The
 * hand-made cases fix where the walk stops or fails on odd lengths, cut-off segments and scan
 * data. The tests on a long scan and on the node budget cover the limits, and the real files check
 * that the segments join up without gaps outside scans.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {

// Lets the table test call the helper directly; the parameter type has to match the definition in
// jpeg.cpp for the link to work.
std::string jpegMarkerName(uint8_t m);

namespace {

using namespace std::string_literals;

class JpegTest : public ParserDocTest {};

// 0xC4 lies inside the SOF range but is DHT, so its neighbours 0xC3 and 0xC5 are checked with it.
// Values next to the named ranges must fall back to MRK and two hex digits.
TEST(JpegMarkerName, Table) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0xC0, "SOF0"},  {0xC3, "SOF3"}, {0xC4, "DHT"},  {0xC5, "SOF5"},   {0xC8, "SOF8"},  {0xCC, "SOF12"},
      {0xCF, "SOF15"}, {0xD8, "SOI"},  {0xD9, "EOI"},  {0xDA, "SOS"},    {0xDB, "DQT"},   {0xE0, "APP0"},
      {0xE1, "APP1"},  {0xE2, "APP2"}, {0xEF, "APP15"}, {0xFE, "COM"},   {0x00, "MRK00"}, {0xD0, "MRKd0"},
      {0xD7, "MRKd7"}, {0xDD, "MRKdd"}, {0xFF, "MRKff"}, {0x01, "MRK01"}, {0xBF, "MRKbf"},
  };
  // The marker is widened to int because a uint8_t would be printed as a character.
  for (const auto& [m, name] : cases) EXPECT_EQ(jpegMarkerName(m), name) << int{m};
}

TEST_F(JpegTest, Trees) {
  const std::string soi = "\xff\xd8"s;
  // The length field holds 16 and counts itself but not the two marker bytes, which makes 18.
  const std::string app0 = "\xff\xe0\x00\x10JFIF\0\x01\x02\0\0\x01\0\x01\0\0"s;  // 18 bytes
  struct Case {
    const char* what;
    std::string data;
    // Where the walk stops, which need not be the document's size: a segment that declares 0x1000
    // bytes in a six-byte document gives 2 + 0x1002.
    int64_t length;
    // Left empty where just the length of the root matters; the children are then not compared.
    std::vector<std::string> children;
    // When set, the parse must fail with this message, and length and children are ignored.
    std::string error;
  } cases[] = {
      {"SOI and an APP0 segment",
       soi + app0,
       20,
       {"SOI|marker|0|2|0xd8", "APP0|marker|2|18|0xe0"},
       ""},
      {"FF 00 is a standalone marker", soi + "\xff\x00"s, 4, {"SOI|marker|0|2|0xd8", "MRK00|marker|2|2|0x00"}, ""},
      // A length of 1 moves the walk onto the length's last byte, and the
      // walk ends there when it is the document's last.
      {"length 1", soi + "\xff\xfe\x00\x01"s, 5, {"SOI|marker|0|2|0xd8", "COM|marker|2|3|0xfe"}, ""},
      // A length of 0 moves it onto the length field itself.
      {"length 0", soi + "\xff\xfe\x00\x00\xff\xd9"s, 0, {}, "lost sync"},
      {"length 1 before more bytes", soi + "\xff\xfe\x00\x01\xff\xd9"s, 0, {}, "lost sync"},
      {"a length field cut off by the end", soi + "\xff\xdb\x00"s, 4, {"SOI|marker|0|2|0xd8"}, ""},
      {"a marker byte with nothing after it", soi + "\xff"s, 2, {"SOI|marker|0|2|0xd8"}, ""},
      {"EOI ends the walk", soi + "\xff\xd9" + app0, 4, {"SOI|marker|0|2|0xd8", "EOI|marker|2|2|0xd9"}, ""},
      {"scan data with stuffing and a restart is skipped",
       soi + "\xff\xda\x00\x02"s + "\x12\xff\x00\x34\xff\xd3\x56"s + "\xff\xd9"s,
       15,
       {"SOI|marker|0|2|0xd8", "SOS|marker|2|4|0xda", "EOI|marker|13|2|0xd9"},
       ""},
      {"FF FF after a scan starts a marker",
       soi + "\xff\xda\x00\x02"s + "\x12\xff\xff\x00\x02"s,
       11,
       {"SOI|marker|0|2|0xd8", "SOS|marker|2|4|0xda", "MRKff|marker|7|4|0xff"},
       ""},
      // A byte-by-byte skip cannot read two bytes at the last one, and
      // stops there.
      {"scan data to the end", soi + "\xff\xda\x00\x02"s + "abcdef"s, 11, {}, ""},
      {"scan data ending in FF", soi + "\xff\xda\x00\x02"s + "abc\xff"s, 9, {}, ""},
      {"no EOI: the walk ends with the document", soi + app0, 20, {}, ""},
      {"a segment past the end", soi + "\xff\xe1\x10\x00"s, 2 + 0x1002, {}, ""},
      {"empty document", "", 0, {}, ""},
      {"first byte not FF", "\x89PNG"s, 0, {}, "lost sync"},
      {"garbage after a segment", soi + "\x00\x00"s, 0, {}, "lost sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseJPEG(*Doc(c.data));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The line ends in a bar because the root has no value.
    EXPECT_EQ(NodeLine(*got), "JPEG|container|0|" + std::to_string(c.length) + "|");
    if (!c.children.empty()) {
      EXPECT_EQ(ChildLines(*got), c.children);
    }
  }
}

// The second comment segment declares a length of 1, less than the two bytes of the field itself,
// so its data child gets a length of -1. The walk goes on at 9 + 3 = 12, where a single byte is
// left, and ends there without an error.
TEST_F(JpegTest, SegmentChildren) {
  auto got = ParseJPEG(*Doc("\xff\xd8\xff\xfe\x00\x05" "abc\xff\xfe\x00\x01"s));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->Children.size(), 3u);
  EXPECT_TRUE(got->Children[0].Children.empty());
  EXPECT_EQ(ChildLines(got->Children[1]),
            (std::vector<std::string>{"length|u16be|4|2|5", "data|bytes|6|3|3 bytes"}));
  EXPECT_EQ(ChildLines(got->Children[2]),
            (std::vector<std::string>{"length|u16be|11|2|1", "data|bytes|13|-1|-1 bytes"}));
}

TEST_F(JpegTest, ScanSkipCrossesWindows) {
  // Entropy data longer than the search window, with an FF at a window's
  // last byte followed by a restart in the next one.
  std::string scan(200'000, '\x11');
  // The scan starts at byte 6 of the document, hence the 6 taken off: this FF lands on byte 65535
  // and its D0 on 65536.
  scan[65'535 - 6] = '\xff';
  scan[65'536 - 6] = '\xd0';
  // After the restart the search goes on from byte 65536, so a full window ends on byte 131071,
  // this FF. The 00 after it must then come from a separate read.
  scan[131'071 - 6] = '\xff';
  scan[131'072 - 6] = '\x00';
  const std::string data = "\xff\xd8\xff\xda\x00\x02"s + scan + "\xff\xd9"s;
  auto got = ParseJPEG(*Doc(data));
  ASSERT_TRUE(got.has_value());
  // SOI, SOS and EOI: had either planted pair been taken for a marker, there would be more nodes
  // or a failure.
  ASSERT_EQ(got->Children.size(), 3u);
  EXPECT_EQ(NodeLine(got->Children[2]), "EOI|marker|" + std::to_string(data.size() - 2) + "|2|0xd9");
}

TEST_F(JpegTest, TheNodeBudgetEndsTheWalk) {
  std::string data = "\xff\xd8"s;
  for (int i = 0; i < 100; ++i) data += "\xff\xd0"s;
  // A marker without a length costs one node, so SOI and nine restarts fit, two bytes each, and
  // the walk stops at byte 20. Outside a scan a restart is a node of its own.
  NodeBudget budget(10);
  auto got = ParseJPEG(*Doc(data), budget);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Children.size(), 10u);
  EXPECT_EQ(got->Length, 20);
  EXPECT_EQ(got->Note, "node limit reached");
}

TEST_F(JpegTest, RealFilesFromCjpeg) {
  if (!testkit::HaveTool("cjpeg") || !testkit::HaveTool("convert") || !testkit::HaveTool("identify")) {
    GTEST_SKIP() << "no cjpeg or ImageMagick";
  }
  const std::string ppm = tmp_.Path("in.ppm");
  testkit::Shell("convert -size 96x64 plasma:fractal -seed 7 '" + ppm + "'");
  struct Case {
    const char* what;
    const char* cmd;  // the output file follows
    // Expects more than one scan in the file.
    bool progressive;
    // Expects a segment with marker 0xDD, which the parser has no name for and calls MRKdd.
    bool restarts;
  } cases[] = {
      {"baseline", "cjpeg -quality 85", false, false},
      {"progressive", "cjpeg -progressive", true, false},
      {"restart markers", "cjpeg -restart 1", false, true},
      {"imagemagick", "convert -comment hi", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = tmp_.Path(std::string(c.what) + ".jpg");
    // The two tools take their arguments in different order: convert wants the input first, while
    // cjpeg gets the output through an option.
    if (std::string_view(c.cmd).starts_with("convert")) {
      testkit::Shell(std::string(c.cmd) + " '" + ppm + "' '" + out + "'");
    } else {
      testkit::Shell(std::string(c.cmd) + " -outfile '" + out + "' '" + ppm + "'");
    }
    auto doc = document::Document::Open(out);
    ASSERT_TRUE(doc.has_value());
    auto got = ParseJPEG(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto& kids = got->Children;
    ASSERT_GE(kids.size(), 3u);
    EXPECT_EQ(kids.front().Name, "SOI");
    EXPECT_EQ(kids.back().Name, "EOI");
    // EOI ends the walk, so this holds just when EOI is the last thing in the file.
    EXPECT_EQ(got->Length, (*doc)->Size());
    // Outside scans, each marker starts where the one before it ends.
    int scans = 0;
    bool dri = false;
    for (size_t i = 1; i < kids.size(); ++i) {
      // The length of a start of scan covers its header alone. The entropy-coded data lies between
      // it and the next marker, so the two do not touch.
      if (kids[i - 1].Name != "SOS") {
        EXPECT_EQ(kids[i].Offset, kids[i - 1].Offset + kids[i - 1].Length) << i;
      }
      scans += kids[i].Name == "SOS";
      dri = dri || kids[i].Name == "MRKdd";
      // Values are written as 0x and two lowercase hex digits, so comparing them as strings gives
      // the same order as comparing the numbers.
      const bool restart = kids[i].Value >= "0xd0" && kids[i].Value <= "0xd7";
      EXPECT_FALSE(restart) << "restart markers belong to the scan data";
    }
    EXPECT_EQ(scans > 1, c.progressive);
    EXPECT_EQ(dri, c.restarts);
    // ImageMagick sees the same kind of picture.
    const std::string interlace = testkit::RunOk("identify -format '%[interlace]' '" + out + "'");
    // The name reported for a progressive file is not the same everywhere, so three are accepted;
    // for the other files none of them may appear.
    EXPECT_EQ(interlace == "JPEG" || interlace == "Plane" || interlace == "Line", c.progressive) << interlace;
  }
}

}  // namespace
}  // namespace quillmora::parsers
