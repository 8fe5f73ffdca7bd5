// "parse" through the real server on databases, compound files, TIFFs and
// captures made by their own tools: detection picks the parser, the tree
// arrives whole, and the errors of a cut header come without a tree.
#include <string>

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

class ParseCapturesE2E : public testing::ServerTest {
 protected:
  ParseCapturesE2E() : ServerTest("quillmora-parse-captures-e2e") {}
  void Load(const std::string& path) { ASSERT_NE(srv_.LoadFile(path).kind(), json::Value::Kind::Null); }
};

TEST_F(ParseCapturesE2E, MadeByTheirTools) {
  const std::string dir = tmp_.Path("made");
  testkit::Shell("mkdir -p " + dir + " && cd " + dir +
                 " && sqlite3 t.db 'pragma page_size=8192; create table t(x); insert into t values(1);'"
                 " && printf 'ab' > s && gsf createole t.ole s >/dev/null 2>&1"
                 " && convert -size 3x2 xc:red t.tif"
                 " && printf '0000  00 11 22 33 44 55 66 77 88 99 aa bb 08 00\\n\\n' > p.txt"
                 " && text2pcap -q -F pcap p.txt t.pcap && text2pcap -q p.txt t.pcapng 2>/dev/null");
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* file;
    const char* parser;
    const char* root;
    const char* value;  // of the root
    const char* child;  // the name of its last child
  } cases[] = {
      {"t.db", "sqlite", "SQLite", "page=8192 pages=2 UTF-8", "sqlite_version"},
      {"t.ole", "cfb", "CFB/OLE", "v3.62 sector=512", "directory"},
      {"t.tif", "tiff", "TIFF", "little-endian", "IFD[0]"},
      {"t.pcap", "pcap", "PCAP", "microsecond, ETHERNET", "packet[0]"},
      {"t.pcapng", "pcapng", "PCAPNG", "", "block[2] EnhancedPacket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NO_FATAL_FAILURE(Load(dir + "/" + c.file));
    const json::Value r = srv_.Tool("parse", "{}");
    EXPECT_EQ(Text(Get(r, "parser")), c.parser);
    const json::Value& tree = Get(r, "tree");
    EXPECT_EQ(Text(Get(tree, "name")), c.root);
    EXPECT_EQ(Text(Get(tree, "type")), "container");
    EXPECT_EQ(Text(Get(tree, "value")), c.value);
    EXPECT_EQ(Int(Get(tree, "length")), static_cast<int64_t>(testkit::ReadFile(dir + "/" + c.file).size()));
    EXPECT_EQ(Text(Get(List(Get(tree, "children")).back(), "name")), c.child);
    // Reached by detection only.
    EXPECT_EQ(srv_.ToolError("parse", "{\"kind\":\"" + std::string(c.parser) + "\"}"),
              "unknown parser: " + std::string(c.parser));
  }
}

TEST_F(ParseCapturesE2E, CutHeadersFailWithoutATree) {
  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {"SQLite format 3\0"s + std::string(83, '\0'), "sqlite header too short"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(60, '\0'), "cfb too short"},
      {"II\x2a\0\0\0"s, "tiff too short"},
      {"\x0A\x0D\x0D\x0A"s + std::string(7, '\0'), "pcapng too short"},
      {"\xD4\xC3\xB2\xA1"s + std::string(19, '\0'), "pcap too short"},
      {"\x0A\x0D\x0D\x0A"s + std::string(8, '\0'), "bad pcapng byte-order magic"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_NO_FATAL_FAILURE(Load(tmp_.Write("cut" + std::to_string(n++), c.data)));
    EXPECT_EQ(srv_.ToolError("parse", "{}"), c.error);
  }
}

}  // namespace
}  // namespace quillmora::api
