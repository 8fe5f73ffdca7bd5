/*
 * Feeds the GIF parser small files put together from byte strings and compares the resulting tree
 * as text lines of name, type, offset, length and value. The helpers build a 13-byte header, a
 * 10-byte image descriptor and an 8-byte graphic control extension, so the expected offsets are
 * sums of these sizes. Further tests cover the error messages, the node budget and files written
 * by ImageMagick, whose own reading of the frames serves as the reference.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {

// The parameter type must stay that of the definition in gif.cpp, or this declares another
// overload and the link fails.
std::string gifExtensionName(uint8_t label);

namespace {

using namespace std::string_literals;

// "GIF89a", 10x10, the packed byte given, background 0, aspect 0.
std::string Head(uint8_t packed = 0) { return "GIF89a\x0a\x00\x0a\x00"s + static_cast<char>(packed) + "\0\0"s; }
// An image descriptor at 0,0 of 10x10 with the packed byte given.
std::string Descriptor(uint8_t packed = 0) {
  // The s suffix keeps the zero bytes inside the literal, which a plain C string would end at.
  return "\x2c\0\0\0\0\x0a\0\x0a\0"s + static_cast<char>(packed);
}
// One sub-block of four bytes and its terminator, so the parser reports subBlocks=1.
const std::string kGce = "\x21\xf9\x04\0\0\0\0\0"s;

class GifTest : public ParserDocTest {};

// The last two labels have no name and check the hex fallback, with its leading zero and lowercase
// digits.
TEST(GifExtensionName, Table) {
  EXPECT_EQ(gifExtensionName(0x01), "plainTextExtension");
  EXPECT_EQ(gifExtensionName(0xF9), "graphicControlExtension");
  EXPECT_EQ(gifExtensionName(0xFE), "commentExtension");
  EXPECT_EQ(gifExtensionName(0xFF), "applicationExtension");
  EXPECT_EQ(gifExtensionName(0x00), "extension00");
  EXPECT_EQ(gifExtensionName(0xAB), "extensionab");
}

// With a packed byte of zero the colour resolution still reads 1, as the file stores it less one.
// No palette node appears.
TEST_F(GifTest, HeaderAndTrailer) {
  auto got = ParseGIF(*Doc(Head() + "\x3b"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(NodeLine(*got), "GIF|container|0|14|GIF89a 10x10");
  EXPECT_EQ(ChildLines(*got), (std::vector<std::string>{
                                  "signature|ascii|0|6|GIF89a",
                                  "width|u16le|6|2|10",
                                  "height|u16le|8|2|10",
                                  "packed|u8|10|1|gct=false colorRes=1 sort=false entries=0",
                                  "backgroundColorIndex|u8|11|1|0",
                                  "pixelAspectRatio|u8|12|1|0",
                                  "trailer|byte|13|1|0x3b",
                              }));
}

// The packed bytes are chosen by their bits. 0xF7 has the table flag, resolution 7 + 1 and 2^8 =
// 256 entries of three bytes. 0xA9 has the table flag, resolution 2 + 1, the sort flag and 2^2 = 4
// entries.
TEST_F(GifTest, Blocks) {
  struct Case {
    const char* what;
    std::string data;
    // Expected length of the root, which is where the walk ends and not the size of the data: the
    // case with bytes after the trailer expects 14 of its 23.
    int64_t length;
    std::vector<std::string> tail;  // the last children, in order
  } cases[] = {
      {"a full global table", Head(0xF7) + std::string(768, 'c') + "\x3b", 13 + 768 + 1,
       {"packed|u8|10|1|gct=true colorRes=8 sort=false entries=256", "backgroundColorIndex|u8|11|1|0",
        "pixelAspectRatio|u8|12|1|0", "globalColorTable|palette|13|768|256 RGB entries", "trailer|byte|781|1|0x3b"}},
      {"sort flag and a small table", Head(0xA8 | 0x01) + std::string(12, 'c'), 25,
       {"packed|u8|10|1|gct=true colorRes=3 sort=true entries=4", "backgroundColorIndex|u8|11|1|0",
        "pixelAspectRatio|u8|12|1|0", "globalColorTable|palette|13|12|4 RGB entries"}},
      {"a graphic control extension", Head() + kGce + "\x3b", 22,
       {"graphicControlExtension|extension|13|8|label=0xf9 subBlocks=1", "trailer|byte|21|1|0x3b"}},
      {"an unnamed extension with two sub-blocks", Head() + "\x21\x42\x01x\x02yy\x00"s, 21,
       {"extension42|extension|13|8|label=0x42 subBlocks=2"}},
      {"no trailer after the last image", Head() + Descriptor() + "\x02\x02\x44\x01\x00"s, 28,
       {"image@0xd|image|13|15|10x10 at 0,0 subBlocks=1"}},
      {"bytes after the trailer are not read", Head() + "\x3b\x00\x00garbage"s, 14, {"trailer|byte|13|1|0x3b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseGIF(*Doc(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Length, c.length);
    const std::vector<std::string> lines = ChildLines(*got);
    // Must stop the test before the iterator below is moved back by more lines than there are.
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), lines.end()),
              c.tail);
  }
}

TEST_F(GifTest, NodesOfAnExtensionAndAnImage) {
  // An image with a local table of four entries: the table is listed last,
  // the code size read after it.
  const std::string data = Head() + kGce + Descriptor(0x81 | 0x40) + std::string(12, 't') +
                           "\x02\x03\x44\x01\x02\x01\x03\x00\x3b"s;
  // The extension takes bytes 13 to 20, the image starts at 21, its table at 31, the code size is
  // at 43 and the sub-blocks run from 44 to 50, which leaves the trailer at 51.
  auto got = ParseGIF(*Doc(data));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Six header nodes, then the extension, the image and the trailer, which fixes the indexes 6 to
  // 8 used below.
  ASSERT_EQ(got->Children.size(), 9u);
  EXPECT_EQ(ChildLines(got->Children[6]),
            (std::vector<std::string>{"introducer|u8|13|1|0x21", "label|u8|14|1|0xf9"}));
  const Field& image = got->Children[7];
  EXPECT_EQ(NodeLine(image), "image@0x15|image|21|30|10x10 at 0,0 subBlocks=2");
  EXPECT_EQ(ChildLines(image), (std::vector<std::string>{
                                   "left|u16le|22|2|0",
                                   "top|u16le|24|2|0",
                                   "width|u16le|26|2|10",
                                   "height|u16le|28|2|10",
                                   "packed|u8|30|1|lctEntries=4 interlace=true",
                                   "lzwMinimumCodeSize|u8|43|1|2",
                                   "imageData|subblocks|44|7|2 sub-blocks",
                                   "localColorTable|palette|31|12|4 RGB entries",
                               }));
  EXPECT_EQ(NodeLine(got->Children[8]), "trailer|byte|51|1|0x3b");
}

// Many cases sit right at a limit: a global table of 767 bytes is one short of 768, and the local
// table ends exactly where the code size should be. Some literals are split before "ab" because a
// hex escape would otherwise take those letters as more digits.
TEST_F(GifTest, Errors) {
  struct Case {
    const char* what;
    std::string data;
    std::string error;
  } cases[] = {
      {"under 13 bytes", "GIF89a\x0a\x00\x0a\x00\x00\x00"s, "gif too short"},
      {"bad signature", "GIF87b\x0a\x00\x0a\x00\x00\x00\x00"s, "bad gif signature"},
      {"global table past the end", Head(0xF7) + std::string(767, 'c'), "gif global colour table exceeds file"},
      {"a zero byte where a block is expected", Head() + "\x00"s, "unknown gif block 0x00 at 0xd"},
      {"an unknown block after a trailerless image", Head() + kGce + "\x99"s, "unknown gif block 0x99 at 0x15"},
      {"an extension introducer at the end", Head() + "\x21"s, "short gif extension"},
      {"an extension chain without terminator", Head() + "\x21\xfe\x02" "ab"s, "unterminated gif sub-block chain"},
      {"a sub-block past the end", Head() + "\x21\xfe\x05" "ab"s, "gif sub-block exceeds file"},
      {"a short image descriptor", Head() + "\x2c\0\0\0\0"s, "short gif image descriptor"},
      {"image data missing", Head() + Descriptor(), "gif image data missing"},
      {"a local table reaching the end", Head() + Descriptor(0x81) + std::string(12, 't'), "gif image data missing"},
      {"image chain to the end", Head() + Descriptor() + "\x02\x02\x44\x01"s, "unterminated gif sub-block chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseGIF(*Doc(c.data));
    // The error can be read only from a result without a value, so a parse that succeeds has to
    // end the test here.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(GifTest, TheNodeBudgetEndsTheWalk) {
  std::string data = Head();
  // Each extension is three bytes long, introducer, label and terminator, and costs three nodes.
  for (int i = 0; i < 50; ++i) data += "\x21\x01\x00"s;
  // Six extensions use 18 of the 19 nodes. The seventh needs three and is refused whole, so no
  // half-built block is added and the length stays at 13 + 18 = 31.
  NodeBudget budget(6 * 3 + 1);
  auto got = ParseGIF(*Doc(data), budget);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Children.size(), 6u + 6u);
  EXPECT_EQ(got->Length, 13 + 6 * 3);
  EXPECT_EQ(got->Note, "node limit reached");
}

TEST_F(GifTest, RealFilesFromImageMagick) {
  if (!testkit::HaveTool("convert") || !testkit::HaveTool("identify")) GTEST_SKIP() << "no ImageMagick";
  const char* made[] = {
      "-size 40x30 gradient:red-blue",
      "-size 16x16 xc:red -set comment 'a comment'",
      "-delay 10 -size 20x20 xc:red xc:green xc:blue -loop 0",
      "-size 33x17 plasma:fractal -interlace GIF",
  };
  for (size_t i = 0; i < std::size(made); ++i) {
    SCOPED_TRACE(made[i]);
    const std::string p = tmp_.Path("m" + std::to_string(i) + ".gif");
    testkit::Shell(std::string("convert ") + made[i] + " '" + p + "'");
    auto doc = document::Document::Open(p);
    ASSERT_TRUE(doc.has_value());
    auto got = ParseGIF(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The tree must reach the last byte, which shows that the walk stepped over the palettes and
    // image data without losing its place.
    EXPECT_EQ(got->Length, (*doc)->Size());
    EXPECT_EQ(got->Children.back().Name, "trailer");
    // As many images as ImageMagick finds frames, each of its size.
    std::string ours;
    // Width and height are taken by position, so this depends on the order in which ParseImage
    // adds its children.
    for (const Field& c : got->Children) {
      if (c.Type == "image") ours += c.Children[2].Value + "x" + c.Children[3].Value + "\n";
    }
    // identify prints one line for each frame, so a missing image or a wrong order shows up as
    // well as a wrong size.
    EXPECT_EQ(ours, testkit::RunOk("identify -format '%wx%h\\n' '" + p + "'"));
  }
}

}  // namespace
}  // namespace quillmora::parsers
