// Test support for the structure parsers: documents made from bytes, and
// nodes as one line of text for tables of expected trees.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/parsers/field.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {

// "name|type|offset|length|value", and "|note" when the node has one.
inline std::string NodeLine(const Field& f) {
  std::string s = f.Name + "|" + std::string(f.Type) + "|" + std::to_string(f.Offset) + "|" +
                  std::to_string(f.Length) + "|" + f.Value;
  if (!f.Note.empty()) s += "|" + f.Note.str();
  return s;
}

inline std::vector<std::string> ChildLines(const Field& f) {
  std::vector<std::string> out;
  for (const Field& c : f.Children) out.push_back(NodeLine(c));
  return out;
}

class ParserDocTest : public ::testing::Test {
 protected:
  document::DocumentPtr Doc(const kit::Bytes& data) {
    auto d = document::Document::Open(tmp_.Write("doc" + std::to_string(n_++), data));
    EXPECT_TRUE(d.has_value());
    return *d;
  }
  document::DocumentPtr Doc(std::string_view data) { return Doc(kit::ToBytes(data)); }
  // The tree of a parse that must succeed; an empty node, and a failure
  // naming the error, when it does not.
  Field ParseOk(kit::Result<Field> (*parse)(const document::Document&), const kit::Bytes& data) {
    auto got = parse(*Doc(data));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? std::move(*got) : Field();
  }
  testkit::TempDir tmp_{"parsers"};
  int n_ = 0;
};

}  // namespace quillmora::parsers
