#include "quillmora/parsers/field.h"

#include <string>

#include <gtest/gtest.h>

#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {
namespace {

TEST(Field, TypeIsALiteralAndChildrenKeepTheirOrder) {
  Field root("PNG", "container", 0, 67);
  root.Children.emplace_back("signature", "bytes", 0, 8, "89 50 4e 47 0d 0a 1a 0a");
  root.Children.emplace_back("IHDR @8", "chunk", 8, 25, "", "crc not checked");
  ASSERT_EQ(root.Children.size(), 2u);
  EXPECT_EQ(root.Children[0].Type, "bytes");
  EXPECT_EQ(root.Children[1].Note, "crc not checked");
  // A copy shares the literal, not a copy of it.
  Field copy = root.Children[1];
  EXPECT_EQ(copy.Type.data(), root.Children[1].Type.data());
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
