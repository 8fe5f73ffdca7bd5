// "parse" through the real server: detection and kinds, the tree's maps,
// errors without a tree, and text bytes that are not UTF-8.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace json = kit::json;
using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Text;
using namespace std::string_literals;

// Loads small hand-built documents into the harness's server and checks what "parse" replies. Each
// test calls Load first, because the tool works on the document the server has open, and a later
// Load puts another one in its place. Successful replies are compared by exact key set, so an
// extra key fails as surely as a missing one, while failures are compared by their whole message.
std::set<std::string> Keys(const json::Value& v) {
  std::set<std::string> keys;
  for (const auto& [k, _] : v.as_record().members()) keys.insert(k);
  return keys;
}

// The s suffix keeps the NUL bytes that would end a plain literal. The size checked below adds up
// as 8 signature bytes, 25 for IHDR (4 length, 4 type, 13 data, 4 CRC) and 12 for the empty IEND:
// 45.
const std::string kPng = "\x89PNG\r\n\x1a\n"s + "\0\0\0\x0dIHDR"s + std::string(13, 'h') + "CRC!" +
                         "\0\0\0\0IEND"s + "CRC!";

class ParseToolE2E : public testing::ServerTest {
 protected:
  ParseToolE2E() : ServerTest("quillmora-parse-e2e") {}
  // Callers wrap this in ASSERT_NO_FATAL_FAILURE, since a failed ASSERT in a helper returns from
  // the helper alone and the test would go on with the wrong document.
  void Load(const std::string& data) {
    ASSERT_NE(srv_.LoadFile(tmp_.Write("doc" + std::to_string(n_++), data)).kind(), json::Value::Kind::Null);
  }
  // Gives each Load within a test its own file name: doc0, doc1 and so on.
  int n_ = 0;
};

TEST_F(ParseToolE2E, DetectsAndWritesTheTree) {
  ASSERT_NO_FATAL_FAILURE(Load(kPng));
  // All four select detection or PNG: a missing kind defaults to "auto", and " PNG " is trimmed
  // and lowered to "png".
  for (const char* params : {"{}", R"({"kind":"auto"})", R"({"kind":" PNG "})", R"({"kind":""})"}) {
    SCOPED_TRACE(params);
    const json::Value r = srv_.Tool("parse", params);
    EXPECT_EQ(Keys(r), (std::set<std::string>{"parser", "tree"}));
    EXPECT_EQ(Text(Get(r, "parser")), "png");
    const json::Value& tree = Get(r, "tree");
    EXPECT_EQ(Keys(tree), (std::set<std::string>{"children", "length", "name", "offset", "type", "value"}));
    EXPECT_EQ(Text(Get(tree, "name")), "PNG");
    EXPECT_EQ(Int(Get(tree, "length")), 45);
    const json::Array& kids = List(Get(tree, "children"));
    ASSERT_EQ(kids.size(), 3u);
    // A leaf has the five keys and no others; a chunk its four children.
    EXPECT_EQ(Keys(kids[0]), (std::set<std::string>{"length", "name", "offset", "type", "value"}));
    // The name joins the chunk type and its offset in hex; IHDR follows the 8 signature bytes.
    EXPECT_EQ(Text(Get(kids[1], "name")), "IHDR@0x8");
    EXPECT_EQ(List(Get(kids[1], "children")).size(), 4u);
  }
}

TEST_F(ParseToolE2E, KindsAndErrors) {
  ASSERT_NO_FATAL_FAILURE(Load("\xff\xd8\xff\xfe\x00\x04hi\xff\xd9"s));
  EXPECT_EQ(Text(Get(srv_.Tool("parse", R"({"kind":" JPG\t"})"), "parser")), "jpeg");
  EXPECT_EQ(Text(Get(srv_.Tool("parse", R"({"kind":"jpeg"})"), "parser")), "jpeg");
  // Detection knows formats the kinds do not name.
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":" TAR "})"), "unknown parser: tar");
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"gzip"})"), "unknown parser: gzip");
  // Named, a parser runs whatever the signature: its error is the answer.
  const json::Value as_png = srv_.Tool("parse", R"({"kind":"png"})");
  EXPECT_EQ(Text(Get(as_png, "parser")), "png");
  EXPECT_EQ(Text(Get(Get(as_png, "tree"), "name")), "PNG");
  // A comment segment of length 2 holds just its own length field, so the parser meets "Z" where a
  // marker's 0xff should be.
  ASSERT_NO_FATAL_FAILURE(Load("\xff\xd8\xff\xfe\x00\x02" "Zz"s));
  EXPECT_EQ(srv_.ToolError("parse", "{}"), "lost sync");
  ASSERT_NO_FATAL_FAILURE(Load("GIF89a\x01\x00\x01\x00\x00\x00\x00\x3b"s));
  EXPECT_EQ(Text(Get(srv_.Tool("parse", "{}"), "parser")), "gif");
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"bmp"})"), "bmp too short");
  ASSERT_NO_FATAL_FAILURE(Load("BM"));
  // Two bytes are enough for detection to choose bmp, and the chosen parser's error is returned
  // instead of "no parser matched".
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"auto"})"), "bmp too short");
  ASSERT_NO_FATAL_FAILURE(Load("plain text"));
  EXPECT_EQ(srv_.ToolError("parse", "{}"), "no parser matched");
  ASSERT_NO_FATAL_FAILURE(Load(""));
  EXPECT_EQ(srv_.ToolError("parse", "{}"), "no parser matched");
}

TEST_F(ParseToolE2E, ElfAndMachOTrees) {
  // A real executable: its header fields name values without bytes, and
  // its dynamic symbols hang under their section header.
  ASSERT_NE(srv_.LoadFile("/usr/bin/true").kind(), json::Value::Kind::Null);
  const json::Value elf = srv_.Tool("parse", "{}");
  EXPECT_EQ(Text(Get(elf, "parser")), "elf");
  EXPECT_EQ(Text(Get(Get(elf, "tree"), "value")), "64-bit little-endian");
  const json::Array& kids = List(Get(Get(elf, "tree"), "children"));
  ASSERT_GT(kids.size(), 15u);
  EXPECT_EQ(Text(Get(kids[5], "name")), "e_type");
  EXPECT_EQ(Text(Get(kids[5], "type")), "");
  EXPECT_EQ(Keys(kids[5]), (std::set<std::string>{"length", "name", "offset", "type", "value"}));
  bool symbols = false;
  for (const json::Value& k : kids) {
    if (Text(Get(k, "name")) != ".dynsym") continue;
    const json::Array& syms = List(Get(k, "children"));
    EXPECT_EQ(Text(Get(syms.at(0), "name")), "symbol[0] <unnamed:0>");
    symbols = syms.size() > 10;
  }
  EXPECT_TRUE(symbols);

  // A thin Mach-O header by kind, and a file too small for one.
  ASSERT_NO_FATAL_FAILURE(Load("\xcf\xfa\xed\xfe\x07\x00\x00\x01\x03\x00\x00\x00\x02\x00\x00\x00"s +
                               "\x01\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s +
                               "\x32\x00\x00\x00\x08\x00\x00\x00"s));
  for (const char* params : {"{}", R"({"kind":"macho"})"}) {
    const json::Value m = srv_.Tool("parse", params);
    EXPECT_EQ(Text(Get(m, "parser")), "macho");
    EXPECT_EQ(Text(Get(Get(m, "tree"), "name")), "Mach-O (64)");
    const json::Array& cmds = List(Get(List(Get(Get(m, "tree"), "children")).at(7), "children"));
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(Text(Get(cmds[0], "name")), "LC_BUILD_VERSION");
  }
  ASSERT_NO_FATAL_FAILURE(Load("\xcf\xfa\xed\xfe"s));
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"macho"})"), "file too small for Mach-O");
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"elf"})"), "elf too short");
}

// The first child of a node with this name, searched depth first.
const json::Value* Find(const json::Value& node, std::string_view name) {
  std::vector<const json::Value*> pending{&node};
  while (!pending.empty()) {
    const json::Value* n = pending.back();
    pending.pop_back();
    if (Text(Get(*n, "name")) == name) return n;
    if (!Keys(*n).contains("children")) continue;
    const json::Array& kids = List(Get(*n, "children"));
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(&*it);
  }
  return nullptr;
}

TEST_F(ParseToolE2E, PortableExecutable) {
  const std::string dll =
      testkit::ReadFile(std::string(QUILLMORA_SOURCE_DIR) + "/internal/quillmora/parsers/testdata/pe/pe64.dll");
  ASSERT_FALSE(dll.empty());
  ASSERT_NO_FATAL_FAILURE(Load(dll));
  for (const char* params : {"{}", R"({"kind":" PE "})"}) {
    SCOPED_TRACE(params);
    const json::Value r = srv_.Tool("parse", params);
    EXPECT_EQ(Text(Get(r, "parser")), "pe");
    const json::Value& tree = Get(r, "tree");
    EXPECT_EQ(Text(Get(tree, "name")), "PE");
    const json::Array& kids = List(Get(tree, "children"));
    ASSERT_GT(kids.size(), 10u);
    // The header fields carry an empty type, written like any other text.
    EXPECT_EQ(Keys(kids[0]), (std::set<std::string>{"length", "name", "offset", "type", "value"}));
    EXPECT_EQ(Text(Get(kids[0], "type")), "");
    EXPECT_EQ(Text(Get(kids[2], "value")), R"(PE\x00\x00)");
    EXPECT_EQ(Text(Get(kids[3], "value")), "0x8664 (x86_64)");
    const json::Value* exp = Find(tree, "exports");
    ASSERT_NE(exp, nullptr);
    EXPECT_EQ(Text(Get(*exp, "value")), "module=pe64.dll ordinal_base=1 functions=9 names=4");
    const json::Value* thunk = Find(tree, "import[0]");
    ASSERT_NE(thunk, nullptr);
    EXPECT_EQ(Text(Get(List(Get(*thunk, "children")).at(1), "value")), "ordinal=7");
    const json::Value* manifest = Find(tree, "manifest");
    ASSERT_NE(manifest, nullptr);
    EXPECT_TRUE(Text(Get(*manifest, "value")).starts_with("<?xml version=\"1.0\""));
    const json::Value* fixed = Find(tree, "fixed_file_info");
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(Text(Get(*fixed, "type")), "version_fixed");
  }
  // Named, the parser runs on any document; its errors come without a tree.
  ASSERT_NO_FATAL_FAILURE(Load(std::string(63, 'M')));
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"pe"})"), "too short");
  ASSERT_NO_FATAL_FAILURE(Load("MZ" + std::string(62, '\0')));
  EXPECT_EQ(srv_.ToolError("parse", "{}"), "no PE signature");
}

TEST_F(ParseToolE2E, TextBytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // 0xff never occurs in UTF-8 and 0xc3 needs a continuation byte, which "N" is not, so each
  // becomes one U+FFFD and "N" survives.
  ASSERT_NO_FATAL_FAILURE(Load("\x89PNG\r\n\x1a\n"s + "\0\0\0\0I\xff\xc3N"s + "CRC!"));
  const json::Value r = srv_.Tool("parse", "{}");
  const json::Value& chunk = List(Get(Get(r, "tree"), "children")).at(1);
  EXPECT_EQ(Text(Get(chunk, "name")), "I\uFFFD\uFFFDN@0x8");
  EXPECT_EQ(Text(Get(List(Get(chunk, "children")).at(1), "value")), "I\uFFFD\uFFFDN");
}

TEST_F(ParseToolE2E, ArchivesAndAudio) {
  // Made by the tools that write these formats: each detected by its head.
  testkit::Shell("cd '" + tmp_.dir() + "' && printf 'hello\\n' > a.txt && zip -q a.zip a.txt" +
                 " && tar --format=ustar -cf a.tar a.txt && gzip -k a.txt" +
                 " && sox -n -r 8000 -c 1 -b 16 a.wav synth 0.1 sine 440 2>/dev/null");
  struct Want {
    const char* file;
    const char* parser;
    const char* root;
    const char* first;  // the root's first child
  };
  const Want wants[] = {
      {"a.zip", "zip", "ZIP", "a.txt"},
      {"a.tar", "tar", "TAR", "a.txt"},
      {"a.txt.gz", "gzip", "GZIP", "id"},
      {"a.wav", "riff", "RIFF", "fmt"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    ASSERT_NE(srv_.LoadFile(tmp_.Path(w.file)).kind(), json::Value::Kind::Null);
    const json::Value r = srv_.Tool("parse", "{}");
    EXPECT_EQ(Text(Get(r, "parser")), w.parser);
    EXPECT_EQ(Text(Get(Get(r, "tree"), "name")), w.root);
    EXPECT_EQ(Text(Get(List(Get(Get(r, "tree"), "children")).at(0), "name")), w.first);
  }
  // A tar head too short for a header, and a gzip file cut in its header.
  ASSERT_NO_FATAL_FAILURE(Load(std::string(257, 'x') + "ustar" + std::string(100, '\0')));
  EXPECT_EQ(srv_.ToolError("parse", "{}"), "no tar entries");
  ASSERT_NO_FATAL_FAILURE(Load("\x1f\x8b\x08\x00"s));
  EXPECT_EQ(srv_.ToolError("parse", "{}"), "gzip too short");
  ASSERT_NO_FATAL_FAILURE(Load("RIFF\x04\0\0\0WAV"s));
  EXPECT_EQ(srv_.ToolError("parse", R"({"kind":"riff"})"), "too short");
}

}  // namespace
}  // namespace quillmora::api
