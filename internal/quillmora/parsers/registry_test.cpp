#include "quillmora/parsers/registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;

// ---- A worked example: a structure parser ----
//
// The "QHDR" format: the magic "QHDR", a 16-bit little-endian version, a
// 16-bit little-endian count of entries, then that many entries of a 32-bit
// little-endian offset and size each. The parser reads the header through a
// document cursor and a binfmt::Reader, builds the tree as it goes, caps the
// entries it lists, and ends the list quietly where the document ends.

constexpr int64_t kQHeader = 8;
constexpr int64_t kQEntry = 8;
constexpr int64_t kQMaxEntries = 64;

Result<Field> ParseQHDR(const document::Document& doc) {
  document::DocCursor cur(doc);
  auto head = cur.Read(0, kQHeader);
  if (!head) return kit::Fail("qhdr too short");
  binfmt::Reader r(*head, binfmt::Endian::Little);
  Field root("QHDR", "container", 0, doc.Size());
  root.Children.emplace_back("signature", "bytes", 0, 4, kit::SpacedHex(r.Bytes(4)));
  const uint16_t version = r.U16();
  const uint16_t count = r.U16();
  if (!r.ok()) return kit::Fail(r.error()->ToError());
  if (version == 0) return kit::Fail("bad qhdr version");
  root.Children.emplace_back("version", "u16le", 4, 2, kit::Sprintf("%u", version));
  root.Children.emplace_back("count", "u16le", 6, 2, kit::Sprintf("%u", count));

  const int64_t listed = std::min<int64_t>(count, kQMaxEntries);
  // One read for the whole table; a short one lists what it holds.
  auto table = cur.Peek(kQHeader, listed * kQEntry);
  if (!table) return kit::Fail(table.error());
  binfmt::Reader t(*table, binfmt::Endian::Little);
  Field entries("entries", "list", kQHeader, static_cast<int64_t>(count) * kQEntry);
  for (int64_t i = 0; i < listed; ++i) {
    const int64_t at = t.offset();
    const uint32_t off = t.U32();
    const uint32_t size = t.U32();
    if (!t.ok()) {
      entries.Note = "truncated";
      break;
    }
    Field e("entry " + std::to_string(i), "entry", at, kQEntry);
    e.Children.emplace_back("offset", "u32le", at, 4, kit::Sprintf("0x%x", off));
    e.Children.emplace_back("size", "u32le", at + 4, 4, kit::Sprintf("%u", size));
    entries.Children.push_back(std::move(e));
  }
  if (count > kQMaxEntries) entries.Note = "first 64 entries";
  root.Children.push_back(std::move(entries));
  return root;
}

bool IsQHDR(kit::ByteView head, int64_t) { return HeadStartsWith(head, "QHDR"); }
// A second format whose magic is a prefix of the first: the table's order
// decides.
bool IsQH(kit::ByteView head, int64_t size) { return HeadStartsWith(head, "QH") && size >= 4; }
Result<Field> ParseQH(const document::Document&) { return kit::Fail("qh parser error"); }
Result<Field> ParseQK(const document::Document&) { return Field("QK", "container", 0, 0); }

constexpr std::string_view kQHDRKinds[] = {"qhdr", "q"};
constexpr std::string_view kQKKinds[] = {"qk"};
constexpr ParserRow kRows[] = {
    {"qhdr", kQHDRKinds, IsQHDR, ParseQHDR},
    {"qh", {}, IsQH, ParseQH},        // detection only
    {"qk", kQKKinds, nullptr, ParseQK},  // by kind only
};

class RegistryTest : public ::testing::Test {
 protected:
  document::DocumentPtr Doc(const Bytes& data) {
    auto d = document::Document::Open(tmp_.Write("doc" + std::to_string(n_++), data));
    EXPECT_TRUE(d.has_value());
    return *d;
  }
  testkit::TempDir tmp_{"parsersregistry"};
  int n_ = 0;
};

Bytes QDoc(uint16_t count, size_t entries_present) {
  Bytes d = {'Q', 'H', 'D', 'R', 1, 0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
  for (size_t i = 0; i < entries_present; ++i) {
    const uint8_t e[8] = {static_cast<uint8_t>(0x10 * i), 1, 0, 0, static_cast<uint8_t>(i), 0, 0, 0};
    d.insert(d.end(), e, e + 8);
  }
  return d;
}

TEST_F(RegistryTest, DetectionTakesTheFirstMatchingRow) {
  struct Case {
    const char* name;
    Bytes data;
    std::string parser;  // "" for an error
    std::string error;
  } cases[] = {
      {"qhdr", QDoc(2, 2), "qhdr", ""},
      {"qh after qhdr", kit::ToBytes("QHxx"), "", "qh parser error"},
      {"qh too small for its test", kit::ToBytes("QHx"), "", "no parser matched"},
      {"empty", {}, "", "no parser matched"},
      {"no test", kit::ToBytes("nothing here"), "", "no parser matched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Doc(c.data);
    auto got = DetectAndParseWith(kRows, *doc);
    if (c.parser.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Name, c.parser);
    }
  }
  // The built-in registry knows nothing of this format.
  EXPECT_EQ(DetectAndParse(*Doc(QDoc(1, 1))).error().message(), "no parser matched");
}

TEST_F(RegistryTest, KindsAndNamesComeFromTheRows) {
  EXPECT_EQ(ParserForKind(kRows, "qhdr"), &kRows[0]);
  EXPECT_EQ(ParserForKind(kRows, "q"), &kRows[0]);
  EXPECT_EQ(ParserForKind(kRows, "qk"), &kRows[2]);
  EXPECT_EQ(ParserForKind(kRows, "qh"), nullptr);  // reached only by detection
  EXPECT_EQ(ParserForKind(kRows, "QHDR"), nullptr);
  EXPECT_EQ(ParserNames(kRows), (std::vector<std::string>{"qhdr", "qh", "qk"}));
  const Bytes head = kit::ToBytes("QK..");
  EXPECT_EQ(DetectParser(kRows, head, 4), nullptr);  // "qk" has no test

  auto doc = Doc(kit::ToBytes("QHxx"));
  EXPECT_EQ(ParseByKind(kRows, "qk", *doc)->Name, "qk");
  EXPECT_EQ(ParseByKind(kRows, "auto", *doc).error().message(), "qh parser error");
  EXPECT_EQ(ParseByKind(kRows, "", *doc).error().message(), "qh parser error");
  EXPECT_EQ(ParseByKind(kRows, "qh", *doc).error().message(), "unknown parser: qh");
  EXPECT_EQ(ParseByKind(kRows, "png", *doc).error().message(), "unknown parser: png");
}

// One line per node, indented by depth: name type offset+length value.
void Render(const Field& f, int depth, std::string& out) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + f.Name + " " + std::string(f.Type) + " " +
         std::to_string(f.Offset) + "+" + std::to_string(f.Length) + " " + f.Value + "\n";
  for (const Field& c : f.Children) Render(c, depth + 1, out);
}

TEST_F(RegistryTest, WorkedExampleBuildsAFieldTree) {
  auto doc = Doc(QDoc(2, 2));
  auto got = ParseByKind(kRows, "q", *doc);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "qhdr");
  std::string tree;
  Render(got->Root, 0, tree);
  EXPECT_EQ(tree,
            "QHDR container 0+24 \n"
            "  signature bytes 0+4 51 48 44 52\n"
            "  version u16le 4+2 1\n"
            "  count u16le 6+2 2\n"
            "  entries list 8+16 \n"
            "    entry 0 entry 8+8 \n"
            "      offset u32le 8+4 0x100\n"
            "      size u32le 12+4 0\n"
            "    entry 1 entry 16+8 \n"
            "      offset u32le 16+4 0x110\n"
            "      size u32le 20+4 1\n");
}

TEST_F(RegistryTest, WorkedExampleOnBrokenInput) {
  // Fewer entries than declared: the list ends where the document does.
  auto cut = DetectAndParseWith(kRows, *Doc(QDoc(5, 2)));
  ASSERT_TRUE(cut.has_value());
  const Field& entries = cut->Root.Children.back();
  EXPECT_EQ(entries.Children.size(), 2u);
  EXPECT_EQ(entries.Note, "truncated");
  EXPECT_EQ(entries.Length, 40);  // as declared
  // A huge count lists at most the cap.
  auto many = DetectAndParseWith(kRows, *Doc(QDoc(0xFFFF, 70)));
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->Root.Children.back().Children.size(), 64u);
  EXPECT_EQ(many->Root.Children.back().Note, "first 64 entries");
  // A header cut short, and a bad version.
  EXPECT_EQ(DetectAndParseWith(kRows, *Doc(kit::ToBytes("QHDR\x01"))).error().message(), "qhdr too short");
  Bytes v0 = QDoc(0, 0);
  v0[4] = 0;
  EXPECT_EQ(DetectAndParseWith(kRows, *Doc(v0)).error().message(), "bad qhdr version");
}

}  // namespace
}  // namespace quillmora::parsers
