/*
 * Builds PNG data with Chunk, runs ParsePNG over it and checks the field tree that comes back.
 * Expected offsets follow from the layout: 8 signature bytes, then 12 bytes of framing plus the
 * data for each chunk. Two tests look at how the walk behaves as well as at its result: one stops
 * it with a small node budget, the other measures the bytes it reads through the process's own I/O
 * counter. The last test compares the listing with pngcheck's and is skipped where the tools are
 * absent.
 */
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;
using namespace std::string_literals;

const std::string kSig = "\x89PNG\r\n\x1a\n";

// The declared length and the data written are separate, so a case can promise more than it holds:
// Chunk("IDAT", 100, 3) is 11 bytes long, 8 of header and 3 of data. By default the chunk is
// complete.
std::string Chunk(std::string_view type, uint32_t n, size_t data_present = SIZE_MAX) {
  std::string c;
  // Most significant byte first, as the parser reads it: 13 becomes 00 00 00 0d.
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>(n >> s));
  c += type;
  c += std::string(std::min<size_t>(n, data_present), 'd');
  // A cut chunk gets no CRC, since its data would have to come first. With n of 0 the CRC is
  // written even when data_present is 0. The parser never reads these four bytes, so they need not
  // be a real checksum.
  if (data_present >= n) c += "CRC!";
  return c;
}

class PngTest : public ParserDocTest {};

// Lengths add up by hand: signature 8, IHDR 13 + 12 = 25 and IEND 12 make 45. Documents too short
// for a chunk header still report 8, because the walk starts at that offset whatever the size.
TEST_F(PngTest, Trees) {
  const std::string minimal = kSig + Chunk("IHDR", 13) + Chunk("IEND", 0);
  struct Case {
    const char* what;
    std::string data;
    int64_t length;
    std::vector<std::string> children;
  } cases[] = {
      {"signature, IHDR and IEND",
       minimal,
       45,
       {"signature|bytes|0|8|89 50 4e 47 0d 0a 1a 0a", "IHDR@0x8|chunk|8|25|length=13",
        "IEND@0x21|chunk|33|12|length=0"}},
      {"bytes after IEND are not listed", minimal + Chunk("tEXt", 2), 45, {}},
      {"a chunk running past the end keeps its declared lengths",
       kSig + Chunk("IDAT", 100, 3),
       120,
       {"signature|bytes|0|8|89 50 4e 47 0d 0a 1a 0a", "IDAT@0x8|chunk|8|112|length=100"}},
      {"the largest length", kSig + Chunk("IDAT", 0xFFFFFFFF, 0), 8 + 0xFFFFFFFFLL + 12, {}},
      {"empty document", "", 8, {"signature|bytes|0|8|"}},
      {"short document", "\x89PN", 8, {"signature|bytes|0|8|89 50 4e"}},
      {"a header cut short ends the walk", kSig + "\0\0\0"s, 8, {}},
      {"the signature is not compared",
       "GIF89a..\0\0\0\0QQQQCRC!"s,
       8 + 12,
       {"signature|bytes|0|8|47 49 46 38 39 61 2e 2e", "QQQQ@0x8|chunk|8|12|length=0"}},
      {"no IEND: the walk ends with the document", kSig + Chunk("IHDR", 13), 33, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParsePNG(*Doc(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Name, "PNG");
    EXPECT_EQ(got->Type, "container");
    EXPECT_EQ(got->Length, c.length);
    // An empty list in a case means that its children are not compared, not that there are none.
    if (!c.children.empty()) {
      EXPECT_EQ(ChildLines(*got), c.children);
    }
  }
}

TEST_F(PngTest, ChunkChildren) {
  auto got = ParsePNG(*Doc(kSig + Chunk("IHDR", 13) + Chunk("IEND", 0)));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Children.size(), 3u);
  // The IHDR chunk starts at 8, so its length is at 8, type at 12, data at 16 and CRC at 16 + 13 =
  // 29.
  EXPECT_EQ(ChildLines(got->Children[1]),
            (std::vector<std::string>{"length|u32be|8|4|13", "type|ascii|12|4|IHDR", "data|bytes|16|13|13 bytes",
                                      "crc|u32be|29|4|crc32"}));
  EXPECT_TRUE(got->Children[0].Children.empty());
}

TEST_F(PngTest, TheNodeBudgetEndsTheWalk) {
  std::string data = kSig;
  for (int i = 0; i < 10; ++i) data += Chunk("tEXt", 0);
  auto doc = Doc(data);
  // Room for the signature's siblings of two chunks, not three.
  NodeBudget budget(14);
  // Each chunk takes five nodes, itself and four children. Two chunks use 10 of the 14, and the 4
  // left are too few for a third.
  auto got = ParsePNG(*doc, budget);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Children.size(), 3u);
  EXPECT_EQ(got->Note, "node limit reached");
  // The length stops where the third chunk would start, at 32, because the position moves only
  // after a chunk has been added.
  EXPECT_EQ(got->Length, 8 + 2 * 12);
  // The full budget lists them all.
  auto all = ParsePNG(*doc);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Children.size(), 11u);
  EXPECT_EQ(all->Note, "");
}

// Bytes this process has read through system calls so far, or -1.
int64_t BytesReadByProcess() {
  // The counter covers reads served from the page cache too, so the figure does not depend on
  // whether the file is already cached.
  const std::string io = testkit::ReadFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  if (at == std::string::npos) return -1;
  return std::stoll(io.substr(at + 7));
}

// The headers of chunks of 1 MiB each are read on their own, not with a
// window of chunk data around each: 64 such chunks read about one window's
// worth in all instead of 64 MiB. The tree is the same either way.
TEST_F(PngTest, HeadersOfLargeChunksAreReadWithoutTheirData) {
  constexpr int kChunks = 64;
  constexpr uint32_t kData = 1 << 20;
  const std::string path = tmp_.Path("large.png");
  {
    const std::string file = tmp_.Write("large.png", kSig);
    // Sets the full size without writing the data: 64 chunks of header, 1 MiB and CRC, then 12
    // bytes for IEND. The gaps read as zeros, and the walk needs only the headers.
    std::filesystem::resize_file(file, kSig.size() + uint64_t{kChunks} * (kData + 12) + 12);
    // Opened for update, because a mode of "wb" would cut the file back to nothing.
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i <= kChunks; ++i) {
      // With no data present an IDAT is just its 8 header bytes, while IEND, whose length is 0,
      // comes out whole with its CRC. The loop runs one past kChunks to write it.
      const std::string head = Chunk(i == kChunks ? "IEND" : "IDAT", i == kChunks ? 0 : kData, 0);
      std::fseek(f, static_cast<long>(kSig.size() + uint64_t{static_cast<uint32_t>(i)} * (kData + 12)), SEEK_SET);
      std::fwrite(head.data(), 1, head.size(), f);
    }
    // Closing flushes the buffered headers, which must be in the file before the document is
    // opened.
    std::fclose(f);
  }
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc.has_value());
  // Taken after opening, so that only the parse and the reading of the counter itself fall between
  // the two samples.
  const int64_t before = BytesReadByProcess();
  auto got = ParsePNG(**doc);
  const int64_t after = BytesReadByProcess();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Children.size(), 1u + kChunks + 1);
  // Child 0 is the signature, so child 64 is the 64th IDAT, with 63 chunks before it.
  EXPECT_EQ(got->Children[kChunks].Name, "IDAT@" + kit::FormatHexInt(8 + int64_t{kChunks - 1} * (kData + 12), true));
  EXPECT_EQ(got->Children.back().Name, "IEND@" + kit::FormatHexInt(8 + int64_t{kChunks} * (kData + 12), true));
  EXPECT_EQ(got->Length, static_cast<int64_t>(std::filesystem::file_size(path)));
  // Skipped only here, so the checks on the tree still run where the counter is missing.
  if (before < 0) GTEST_SKIP() << "no /proc/self/io";
  EXPECT_LT(after - before, 2 << 20);
}

// Chunk offsets and lengths as pngcheck -v reports them (it gives the
// offset of the chunk's type).
std::vector<std::string> PngcheckChunks(const std::string& path) {
  const std::string out = testkit::Run("pngcheck -v '" + path + "'");
  std::vector<std::string> chunks;
  static const std::regex line(R"(chunk (\S{4}) at offset 0x([0-9a-f]+), length (\d+))");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    // The chunk starts 4 bytes before its type, at the length field: a type at 0xc belongs to the
    // chunk at 0x8.
    const int64_t type_at = std::stoll((*it)[2].str(), nullptr, 16);
    chunks.push_back((*it)[1].str() + "@" + kit::FormatHexInt(type_at - 4, true) + " " + (*it)[3].str());
  }
  return chunks;
}

TEST_F(PngTest, RealFilesMatchPngcheck) {
  if (!testkit::HaveTool("pngcheck") || !testkit::HaveTool("convert")) GTEST_SKIP() << "no pngcheck or convert";
  std::vector<std::string> files;
  const char* made[][2] = {
      {"gradient:red-blue", "-size 64x48"},
      {"rose:", "-interlace PNG"},
      {"logo:", "-define png:compression-level=9 -set comment hello"},
  };
  for (size_t i = 0; i < std::size(made); ++i) {
    const std::string p = tmp_.Path("m" + std::to_string(i) + ".png");
    testkit::Shell(std::string("convert ") + made[i][1] + " " + made[i][0] + " '" + p + "'");
    files.push_back(p);
  }
  // A few icons of the machine's themes, when there are any.
  const std::string icons = testkit::Run(
      "find /usr/share/icons -name '*.png' -size +1k 2>/dev/null | sort | awk 'NR % 400 == 1' | head -8");
  for (std::string_view rest = icons; !rest.empty();) {
    const size_t nl = rest.find('\n');
    // Blank lines are passed over. A last line without a newline is still taken, as substr with
    // npos runs to the end.
    if (nl != 0) files.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    auto doc = document::Document::Open(f);
    ASSERT_TRUE(doc.has_value());
    auto got = ParsePNG(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ours;
    // Starts at 1 to pass over the signature, which pngcheck's chunk lines do not include. Taking
    // 12 off the field's length gives back the data length.
    for (size_t i = 1; i < got->Children.size(); ++i) {
      const Field& c = got->Children[i];
      ours.push_back(c.Name + " " + std::to_string(c.Length - 12));
    }
    EXPECT_EQ(ours, PngcheckChunks(f));
    // Holds only for files that end right after IEND, since the walk stops there.
    EXPECT_EQ(got->Length, (*doc)->Size());
  }
}

}  // namespace
}  // namespace quillmora::parsers
