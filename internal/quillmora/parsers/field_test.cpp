#include "quillmora/parsers/field.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"

namespace quillmora::parsers {
namespace {

using namespace std::string_literals;

class FieldTreeTest : public ParserDocTest {};

// A parsed tree outlives everything its parser made: node types view the
// parser's literals (a view of a built string would dangle here, which the
// sanitizer builds report), a copy is deep, and children keep the order the
// parser added them in.
TEST_F(FieldTreeTest, ATreeOutlivesItsParseAndCopiesAreDeep) {
  std::string png = "\x89PNG\r\n\x1a\n"s;
  for (const char* type : {"IHDR", "tEXt", "IDAT", "IEND"}) png += "\0\0\0\0"s + type + "CRC!";
  std::optional<Field> copy;
  {
    auto doc = Doc(png);
    auto tree = ParsePNG(*doc);
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    copy = *tree;
    tree->Children[1].Name = "changed";
  }
  ASSERT_EQ(copy->Children.size(), 5u);
  EXPECT_EQ(copy->Children[1].Name, "IHDR@0x8");
  const std::set<std::string_view> literals = {"container", "bytes", "chunk", "u32be", "ascii"};
  std::vector<const Field*> pending = {&*copy};
  while (!pending.empty()) {
    const Field* f = pending.back();
    pending.pop_back();
    EXPECT_TRUE(literals.contains(f->Type)) << f->Name;
    int64_t last = -1;
    for (const Field& c : f->Children) {
      EXPECT_GE(c.Offset, last) << c.Name;
      last = c.Offset;
      pending.push_back(&c);
    }
  }
  EXPECT_EQ(copy->Children[4].Name, "IEND@0x2c");
}

TEST(Field, NotesAreCopiedWholeAndAnEmptyOneIsNone) {
  Field a("a", "bytes", 0, 1, "v", "truncated");
  Field b = a;
  b.Note = "changed";
  EXPECT_EQ(a.Note, "truncated");
  EXPECT_EQ(b.Note, "changed");
  a = b;
  b.Note = std::string();
  EXPECT_EQ(a.Note, "changed");
  EXPECT_TRUE(b.Note.empty());
  EXPECT_EQ(b.Note.size(), 0u);
  const Field moved = std::move(a);
  EXPECT_EQ(moved.Note.str(), "changed");
  EXPECT_TRUE(Field("x", "", 0, 0, "", "").Note.empty());
  EXPECT_EQ(NodeLine(moved), "a|bytes|0|1|v|changed");
}

TEST(Field, DeepTreeDiesWithoutRecursion) {
  // Far deeper than a thread's stack would take recursively.
  constexpr int kDepth = 1'000'000;
  Field root("ASN.1", "container", 0, 0);
  Field* at = &root;
  for (int i = 0; i < kDepth; ++i) {
    at->Children.emplace_back("sequence", "sequence", i, 2);
    at = &at->Children.back();
  }
  EXPECT_EQ(at->Offset, kDepth - 1);
}

}  // namespace
}  // namespace quillmora::parsers
