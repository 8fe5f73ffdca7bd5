#include "quillmora/rodizova/rows.h"

#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/binfmt/reader.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/magic.h"
#include "quillmora/rodizova/scanner.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;

// Texts outside the notation never make a row.
static_assert(magic_notation::Valid("1F 8B 08"));
static_assert(magic_notation::Valid(R"("ustar" 00; "ustar" 20 20 00)"));
static_assert(magic_notation::Valid(R"(  89 "PNG" 0d 0A 1a 0a  )"));
static_assert(magic_notation::Valid(""));
static_assert(!magic_notation::Valid("1F8B"));      // pieces stand apart
static_assert(!magic_notation::Valid("1"));         // a lone digit
static_assert(!magic_notation::Valid("GG"));        // not hex
static_assert(!magic_notation::Valid("1F;;8B"));    // an empty magic
static_assert(!magic_notation::Valid("1F;"));       // likewise at the end
static_assert(!magic_notation::Valid(R"("abc)"));   // unclosed
static_assert(!magic_notation::Valid(R"("")"));     // an empty text
static_assert(!magic_notation::Valid(R"("a"b)"));   // text glued to more

TEST(MagicNotation, Decodes) {
  struct Case {
    const char* text;
    std::vector<Bytes> want;
  } cases[] = {
      {"1F 8B 08", {{0x1F, 0x8B, 0x08}}},
      {R"("ustar" 00; "ustar" 20 20 00)",
       {{'u', 's', 't', 'a', 'r', 0x00}, {'u', 's', 't', 'a', 'r', 0x20, 0x20, 0x00}}},
      {R"(FD "7zXZ" 00)", {{0xFD, '7', 'z', 'X', 'Z', 0x00}}},
      // A quoted text keeps its blanks and semicolons as bytes.
      {R"("a; b";ff)", {{'a', ';', ' ', 'b'}, {0xFF}}},
      {"", {}},
      {"zz", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeMagics(c.text), c.want) << c.text;
}

// ---- A worked example: a signature parser that walks a chain ----
//
// The "qchunk" format: the magic "QCHK" 01, a 16-bit big-endian count of
// chunks that must be at least one, then chunks of a 16-bit big-endian
// length (at least 3, covering the length itself and a type byte) and a
// type byte; type 0xFF ends the stream. The parser reads the header through
// a binfmt::Reader, walks the chunks through the scan context (so a buffer
// full of "QCHK" magics is walked once, not once per magic), and reports the
// stream up to the end chunk.

enum class ExampleWalk { kQChunks };

ParseOutcome qchunkParser(kit::ByteView data, int64_t offset, ScanContext& ctx) {
  binfmt::Reader r(data, binfmt::Endian::Big);
  r.Seek(offset);
  r.Skip(5);  // the magic, which the scan has compared already
  const uint16_t count = r.U16();
  if (!r.ok()) return Fail("qchunk: header too short");
  if (count == 0) return Fail("qchunk: no chunks");
  const int64_t first = r.pos();
  if (first >= r.size()) return Fail("qchunk: no chunks");
  // A step reads the chunk at p: it must fit and not be the end chunk.
  auto step = [data](int64_t p) -> std::optional<int64_t> {
    binfmt::Reader c(data, binfmt::Endian::Big);
    c.Seek(p);
    const uint16_t len = c.U16();
    const uint8_t type = c.U8();
    if (!c.ok() || len < 3 || type == 0xFF) return std::nullopt;
    return p + len;
  };
  const ScanContext::WalkEnd w = ctx.Walk<ExampleWalk::kQChunks>(first, step);
  // The walk stops at the end chunk (not counted) or at the buffer's end.
  binfmt::Reader end(data, binfmt::Endian::Big);
  end.Seek(w.end);
  end.Skip(2);
  if (end.U8() != 0xFF || !end.ok()) return Fail("qchunk: no end chunk");
  if (w.steps < count) return Fail("qchunk: %d of %d chunks", w.steps, count);
  SignatureResult res;
  res.Offset = offset;
  res.Size = w.end + 3 - offset;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("Q chunk stream, %d chunks", w.steps);
  return res;
}

ParseOutcome qmarkParser(kit::ByteView, int64_t offset, ScanContext&) {
  SignatureResult res;
  res.Offset = offset;
  res.Size = 2;
  res.Confidence = ConfidenceHigh;
  res.Description = "Q mark";
  return res;
}

std::vector<Bytes> QGenerated() { return {{'Q', 'G', '1'}, {'Q', 'G', '2'}}; }

constexpr std::string_view kQArgs[] = {"-x", "%e"};
constexpr int kQCodes[] = {0, 1};
constexpr ExtractorRow kQExtractor{"qunpack", "qchk", kQArgs, kQCodes};

constexpr SignatureRow kExampleRows[] = {
    {.name = "qchunk",
     .description = "Q chunk stream",
     .magics = R"("QCHK" 01)",
     .parser = qchunkParser,
     .extractor = &kQExtractor},
    {.name = "qmark",
     .flags = kShort | kAlways,
     .magic_offset = 4,
     .description = "Q mark",
     .magics = R"("QM"; 51 4E)",
     .parser = qmarkParser},
    {.name = "qgen", .description = "Q generated", .magics = BuiltBy(QGenerated), .parser = qmarkParser},
};

// A row has its magics as one text or from one builder: one field, with no
// empty value, so a row without magics does not compile (nor does an empty
// text, which the notation's check refuses).
template <class Row>
concept RowWithoutMagics = requires { Row{.name = "x", .description = "y", .parser = nullptr}; };
static_assert(!RowWithoutMagics<SignatureRow>);
static_assert(!std::is_default_constructible_v<Magics>);
// A flag is not an offset.
static_assert(!std::is_convertible_v<int, RowFlags>);

TEST(SignatureRows, BecomeScannerRecords) {
  const Signature chunk = ToSignature(kExampleRows[0]);
  EXPECT_EQ(chunk.Name, "qchunk");
  EXPECT_FALSE(chunk.Short);
  EXPECT_FALSE(chunk.AlwaysDisplay);
  EXPECT_EQ(chunk.Description, "Q chunk stream");
  EXPECT_EQ(chunk.Magic, (std::vector<Bytes>{{'Q', 'C', 'H', 'K', 0x01}}));
  ASSERT_TRUE(chunk.ExtractorInfo.has_value());
  EXPECT_EQ(chunk.ExtractorInfo->Command, "qunpack");
  EXPECT_EQ(chunk.ExtractorInfo->Arguments, (std::vector<std::string>{"-x", "%e"}));
  EXPECT_EQ(chunk.ExtractorInfo->ExitCodes, (std::vector<int>{0, 1}));

  const Signature mark = ToSignature(kExampleRows[1]);
  EXPECT_TRUE(mark.Short);
  EXPECT_TRUE(mark.AlwaysDisplay);
  EXPECT_EQ(mark.MagicOffset, 4);
  EXPECT_EQ(mark.Magic, (std::vector<Bytes>{{'Q', 'M'}, {'Q', 'N'}}));
  EXPECT_FALSE(mark.ExtractorInfo.has_value());
  EXPECT_EQ(ToSignature(kExampleRows[2]).Magic, QGenerated());
}

Bytes Chunk(uint16_t len, uint8_t type) {
  Bytes c = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), type};
  c.resize(len < 3 ? 3 : len, 0xAB);
  return c;
}

TEST(SignatureRows, WorkedExampleScans) {
  ScanOptions o;
  for (const SignatureRow& row : kExampleRows) {
    o.Include.emplace_back(row.name);
    o.ExtraSignatures.push_back(ToSignature(row));
  }
  auto s = NewWithOptions(std::move(o));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->SignatureCount(), 3);
  EXPECT_EQ(s->PatternCount(), 5);

  // "QM" at 4 (short, strong, size 2), then a stream of three chunks at 10,
  // a stream that claims four chunks but holds two at 40, and one whose end
  // chunk is missing at 70.
  Bytes data(10, 0);
  data[4] = 'Q';
  data[5] = 'M';
  auto append = [&](const Bytes& b) { data.insert(data.end(), b.begin(), b.end()); };
  auto stream = [&](uint16_t count, std::vector<Bytes> chunks) {
    append({'Q', 'C', 'H', 'K', 0x01, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
    for (const Bytes& c : chunks) append(c);
  };
  stream(3, {Chunk(4, 1), Chunk(3, 2), Chunk(5, 3), Chunk(3, 0xFF)});  // 10..38
  data.resize(40, 0);
  stream(4, {Chunk(3, 1), Chunk(3, 2), Chunk(3, 0xFF)});  // 40..56
  data.resize(70, 0);
  stream(1, {Chunk(6, 1)});
  std::vector<SignatureResult> rs = s->Scan(data);
  // The streams at 40 (two of four chunks) and 70 (no end chunk) are
  // rejected.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Name, "qmark");
  EXPECT_EQ(rs[0].Offset, 4);
  EXPECT_EQ(rs[0].Size, 2);
  EXPECT_TRUE(rs[0].AlwaysDisplay);
  EXPECT_EQ(rs[1].Name, "qchunk");
  EXPECT_EQ(rs[1].Offset, 10);
  EXPECT_EQ(rs[1].Size, 7 + 4 + 3 + 5 + 3);
  EXPECT_EQ(rs[1].Description, "Q chunk stream, 3 chunks");
  EXPECT_FALSE(rs[1].AlwaysDisplay);
}

// The signature section of docs/ADDING.md shows code that compiles: each of
// its code blocks stands, as written, in this file or in a family's file.
TEST(SignatureRows, GuideShowsCodeThatCompiles) {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string root = QUILLMORA_SOURCE_DIR;
  const std::string guide = read(root + "/docs/ADDING.md");
  const std::string here = read(root + "/internal/quillmora/rodizova/rows_test.cpp");
  const std::string archives = read(root + "/internal/quillmora/rodizova/sigs_archives.cpp");
  const size_t from = guide.find("## A signature parser");
  const size_t to = guide.find("\n## ", from + 1);
  ASSERT_NE(from, std::string::npos);
  const std::string section = guide.substr(from, to - from);
  int blocks = 0;
  for (size_t at = section.find("```cpp\n"); at != std::string::npos; at = section.find("```cpp\n", at + 1)) {
    const size_t start = at + 7;
    const size_t end = section.find("```", start);
    ASSERT_NE(end, std::string::npos);
    const std::string code = section.substr(start, end - start);
    EXPECT_TRUE(here.find(code) != std::string::npos || archives.find(code) != std::string::npos) << code;
    ++blocks;
    at = end;
  }
  EXPECT_EQ(blocks, 2);
}

}  // namespace
}  // namespace quillmora::rodizova
