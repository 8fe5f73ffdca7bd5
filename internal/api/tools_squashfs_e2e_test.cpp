// "squashfs" through the real server: an image made by mksquashfs answers
// with its superblock, compressor and sorted listing; bad images fail.
#include <map>
#include <set>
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

// Each test loads a file into the server first and then calls the tool, which works on the loaded
// document. A null answer from LoadFile ends the test, since the tool's reply would then say
// nothing about the image.
class SquashfsToolE2E : public testing::ServerTest {
 protected:
  SquashfsToolE2E() : ServerTest("quillmora-squashfs-e2e") {}
};

TEST_F(SquashfsToolE2E, ListsAnImage) {
  if (!testkit::HaveTool("mksquashfs")) GTEST_SKIP() << "squashfs-tools";
  const std::string t = dir_ + "/tree";
  // The fixed -mkfs-time makes ModTime predictable. The file's three bytes and the three-character
  // link target are what the Size checks below rely on.
  testkit::Shell("mkdir -p " + t + "/d && printf abc > " + t + "/d/f && ln -s d/f " + t + "/l && mksquashfs " + t +
                 " " + dir_ + "/img -comp xz -quiet -no-progress -mkfs-time 1700000000 >/dev/null");
  ASSERT_NE(srv_.LoadFile(dir_ + "/img").kind(), json::Value::Kind::Null);
  // start and length play no part: the image is read from offset 0.
  const json::Value r = srv_.Tool("squashfs", R"({"start":5,"length":3})");
  std::set<std::string> keys;
  for (const auto& [k, _] : r.as_record().members()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"compression", "entries", "superblock"}));
  EXPECT_EQ(Text(Get(r, "compression")), "xz");
  const json::Value& sb = Get(r, "superblock");
  // A vector keeps the order in which the superblock's fields arrive, unlike the set used for the
  // outer keys, so moving a field fails here.
  std::vector<std::string> order;
  for (const auto& [k, _] : sb.as_record().members()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"Magic", "InodeCount", "ModTime", "BlockSize", "FragCount",
                                             "CompressionID", "BlockLog", "Flags", "IDCount", "VersionMajor",
                                             "VersionMinor", "RootInodeRef", "BytesUsed", "IDTableStart",
                                             "XattrTableStart", "InodeTable", "DirTable", "FragTable",
                                             "ExportTable"}));
  EXPECT_EQ(Int(Get(sb, "Magic")), 0x73717368);
  EXPECT_EQ(Int(Get(sb, "ModTime")), 1700000000);
  EXPECT_EQ(Int(Get(sb, "CompressionID")), 4);
  // The four inodes are the root, the directory, the file and the link.
  EXPECT_EQ(Int(Get(sb, "InodeCount")), 4);
  const json::Array& entries = List(Get(r, "entries"));
  ASSERT_EQ(entries.size(), 4u);
  // Paths are sorted and a directory comes before its content, so index 2 is the file and index 3
  // the link in the checks after the loop.
  const char* paths[] = {"/", "/d", "/d/f", "/l"};
  const char* types[] = {"dir", "dir", "file", "symlink"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Text(Get(entries[i], "Path")), paths[i]);
    EXPECT_EQ(Text(Get(entries[i], "Type")), types[i]);
  }
  EXPECT_EQ(Int(Get(entries[2], "Size")), 3);
  EXPECT_EQ(Text(Get(entries[3], "LinkTarget")), "d/f");
  EXPECT_EQ(Int(Get(entries[3], "Size")), 3);
}

// Names and link targets are bytes; what is not UTF-8 reaches the client
// as U+FFFD, one for each byte that starts no valid sequence, and valid
// UTF-8 passes as it is.
TEST_F(SquashfsToolE2E, NamesThatAreNotUtf8) {
  if (!testkit::HaveTool("mksquashfs")) GTEST_SKIP() << "squashfs-tools";
  const std::string t = dir_ + "/tree";
  // The doubled backslashes leave octal escapes for the shell's printf. They make a lone E9, a
  // valid two-byte character used twice, a lone FE, and a target where E2 82 begins a three-byte
  // sequence that "x" cuts off.
  testkit::Shell("mkdir -p " + t + " && cd " + t + " && touch \"$(printf 'caf\\351')\" \"$(printf '\\303\\251t\\303\\251')\" && ln -s \"$(printf '\\342\\202x\\377')\" \"$(printf 'l\\376')\" && mksquashfs " + t + " " + dir_ +
                 "/img -comp gzip -quiet -no-progress >/dev/null");
  ASSERT_NE(srv_.LoadFile(dir_ + "/img").kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("squashfs", "{}");
  std::map<std::string, std::string> targets;
  for (const json::Value& e : List(Get(r, "entries"))) targets[Text(Get(e, "Path"))] = Text(Get(e, "LinkTarget"));
  const std::string fffd = "\xEF\xBF\xBD";
  // The cut sequence E2 82 gives two replacement characters, one a byte, before the "x", and FF
  // gives one after it. Entries that are no links have an empty target.
  EXPECT_EQ(targets, (std::map<std::string, std::string>{{"/", ""},
                                                         {"/caf" + fffd, ""},
                                                         {"/l" + fffd, fffd + fffd + "x" + fffd},
                                                         {"/\xC3\xA9t\xC3\xA9", ""}}));
}

TEST_F(SquashfsToolE2E, ErrorsAreTheWholeAnswer) {
  // Forty bytes cannot hold the 96-byte superblock, so the read fails before the magic number is
  // looked at.
  ASSERT_NE(srv_.LoadFile(tmp_.Write("short", std::string(40, 'h'))).kind(), json::Value::Kind::Null);
  EXPECT_EQ(srv_.ToolError("squashfs", "{}"), "superblock: short read");
  // 200 bytes are enough for the superblock, so the magic check is reached; 'x' is 0x78, hence
  // 0x78787878 in the message. The null arguments do not change the outcome.
  ASSERT_NE(srv_.LoadFile(tmp_.Write("text", std::string(200, 'x'))).kind(), json::Value::Kind::Null);
  EXPECT_EQ(srv_.ToolError("squashfs", "null"), "bad magic 0x78787878 (want 0x73717368)");
}

}  // namespace
}  // namespace quillmora::api
