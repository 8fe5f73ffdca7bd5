#include "quillmora/parsers/field.h"

#include <string>

#include <gtest/gtest.h>

#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {
namespace {

std::string Encode(const Field& f) {
  auto s = kit::json::Encode(f.ToMap());
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

TEST(FieldToMap, KeysNoteAndChildren) {
  const Field leaf("signature", "bytes", 0, 8, "89 50 4e 47 0d 0a 1a 0a");
  EXPECT_EQ(Encode(leaf),
            R"({"length":8,"name":"signature","offset":0,"type":"bytes","value":"89 50 4e 47 0d 0a 1a 0a"})");

  Field root("PNG", "container", 0, 67);
  root.Children.push_back(leaf);
  Field chunk("IHDR @8", "chunk", 8, 25, "", "crc not checked");
  chunk.Children.emplace_back("width", "u32be", 16, 4, "1");
  chunk.Children.emplace_back("height", "u32be", 20, 4, "1");
  root.Children.push_back(chunk);
  EXPECT_EQ(Encode(root),
            R"({"children":[)"
            R"({"length":8,"name":"signature","offset":0,"type":"bytes","value":"89 50 4e 47 0d 0a 1a 0a"},)"
            R"({"children":[{"length":4,"name":"width","offset":16,"type":"u32be","value":"1"},)"
            R"({"length":4,"name":"height","offset":20,"type":"u32be","value":"1"}],)"
            R"("length":25,"name":"IHDR @8","note":"crc not checked","offset":8,"type":"chunk","value":""}],)"
            R"("length":67,"name":"PNG","offset":0,"type":"container","value":""})");
  // Negative and past-the-end lengths are sent as they are.
  EXPECT_EQ(Encode(Field("x", "", 0, -5)), R"({"length":-5,"name":"x","offset":0,"type":"","value":""})");
}

TEST(FieldToMap, DeepTreeNeitherMapsNorDiesRecursively) {
  // Far deeper than a thread's stack would take recursively.
  constexpr int kDepth = 1'000'000;
  Field root("ASN.1", "container", 0, 0);
  Field* at = &root;
  for (int i = 0; i < kDepth; ++i) {
    at->Children.emplace_back("sequence", "sequence", i, 2);
    at = &at->Children.back();
  }
  kit::json::Value m = root.ToMap();
  int depth = 0;
  const kit::json::Value* v = &m;
  while (true) {
    const auto& map = v->as_map();
    auto it = map.find("children");
    if (it == map.end()) break;
    ASSERT_EQ(it->second.as_array().size(), 1u);
    v = &it->second.as_array()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(v->as_map().at("offset").as_int(), kDepth - 1);
}

}  // namespace
}  // namespace quillmora::parsers
