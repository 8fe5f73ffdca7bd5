// The "rules" tool through the real server on an ELF binary of this machine
// with a little UTF-16LE text appended: text, wide, nocase, regex and hex
// strings checked against `grep -obUa` on the same file.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace fs = std::filesystem;
namespace json = kit::json;
using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Q;
using testkit::Text;

// The tests need a dynamically linked glibc program here: they assert a size above 10000 bytes, an
// ELF header at offset 0 and at least three "GLIBC_" hits.
constexpr const char* kBinary = "/usr/bin/ls";

using Hits = std::vector<std::pair<int64_t, int64_t>>;  // (offset, length)

Hits Grep(const std::string& args, const std::string& path) {
  return testkit::GrepHits(args, path);
}

// Each test works on its own copy of the binary. bytes_ holds the exact contents the server loads,
// so a hit's offset indexes straight into it.
class RulesToolE2E : public testing::ServerTest {
 protected:
  RulesToolE2E() : ServerTest("quillmora-rules-e2e") {}
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function; without this wrapper the
    // lines below would run on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    path_ = tmp_.Path("ls");
    fs::copy_file(kBinary, path_);
    // UTF-16LE text the binary does not hold: "Quillmora Riduro" and
    // "QUILLMORA", each between blanks.
    std::string wide;
    // Each ASCII character gets a zero high byte, so 'Q' becomes 51 00 and the 28 characters
    // become 56 bytes.
    for (char c : std::string_view(" Quillmora Riduro QUILLMORA ")) wide += std::string{c, '\0'};
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read back and loaded. The explicit size matters because every second byte is zero.
    std::ofstream(path_, std::ios::binary | std::ios::app).write(wide.data(), static_cast<std::streamsize>(wide.size()));
    bytes_ = testkit::ReadFile(path_);
    ASSERT_GT(bytes_.size(), 10000u);
    ASSERT_NE(srv_.LoadFile(path_).kind(), json::Value::Kind::Null);
  }

  std::string path_, bytes_;
};

TEST_F(RulesToolE2E, EveryRuleListedWithItsHits) {
  // The raw string keeps the regex backslashes as the rule parser must see them; Q() then does the
  // JSON quoting.
  const std::string source = R"(
// Strings of every form.
rule elf_header : exe elf {
  strings:
    $magic = { 7F 45 4C 46 ?? }
    $glibc = "GLIBC_"
  condition:
    $magic and $glibc
}
rule wide_name {
  strings:
    $w = "quillmora" wide nocase
    $n = "Riduro" wide
  condition:
    all of them
}
rule versions {
  strings:
    $v = /GLIBC_2\.[0-9]+/
    $u = "usage" nocase
  condition:
    any of ($v, $u)
}
rule absent {
  strings:
    $x = "quillmora-not-in-ls"
  condition:
    $x or not $x and false
}
)";
  // The high max lifts the default cap of 1000, so the hit lists can be compared with grep's full
  // output.
  const json::Value r = srv_.Tool("rules", R"({"source":)" + Q(source) + R"(,"max":100000})");
  const auto& items = List(Get(r, "items"));
  ASSERT_EQ(items.size(), 4u);

  // Each rule's hits, id by id, each hit checked to carry exactly the four
  // keys and the sample of the file's bytes at its offset.
  auto hitsOf = [&](const json::Value& item) {
    std::map<std::string, Hits> out;
    // The order is kept apart because the map sorts its keys: "$glibc" would come before "$magic"
    // there, whatever order the reply had.
    std::vector<std::string> order;
    // A rule without hits carries null instead of an empty list, so it must be caught before the
    // loop.
    if (Get(item, "hits").is_null()) return std::make_pair(out, order);
    for (const auto& h : List(Get(item, "hits"))) {
      EXPECT_EQ(h.as_record().size(), 4u);
      const int64_t off = Int(Get(h, "offset")), len = Int(Get(h, "length"));
      // The sample is the hex of at most the first 32 bytes: a 5-byte hit gives 10 digits, a
      // 40-byte hit 64.
      EXPECT_EQ(Text(Get(h, "sample")),
                kit::HexEncode(kit::AsBytes(std::string_view(bytes_).substr(
                    static_cast<size_t>(off), static_cast<size_t>(std::min<int64_t>(len, 32))))));
      const std::string& id = Text(Get(h, "id"));
      // Only a change of id is recorded, so an id that came back after another one would appear
      // twice and fail the order checks below.
      if (order.empty() || order.back() != id) order.push_back(id);
      out[id].emplace_back(off, len);
    }
    return std::make_pair(out, order);
  };
  for (const auto& item : items) EXPECT_EQ(item.as_record().size(), 4u);

  EXPECT_EQ(Text(Get(items[0], "name")), "elf_header");
  ASSERT_EQ(List(Get(items[0], "tags")).size(), 2u);
  EXPECT_EQ(Text(List(Get(items[0], "tags"))[1]), "elf");
  EXPECT_TRUE(Get(items[0], "matched").as_bool());
  auto [elf, elf_order] = hitsOf(items[0]);
  EXPECT_EQ(elf_order, (std::vector<std::string>{"$magic", "$glibc"}));
  EXPECT_EQ(elf["$magic"], (Hits{{0, 5}}));
  EXPECT_EQ(elf["$glibc"], Grep("-F GLIBC_", path_));
  // Two empty lists would also compare equal, so this makes sure the grep comparison tested
  // something.
  ASSERT_FALSE(elf["$glibc"].empty());

  EXPECT_EQ(Text(Get(items[1], "name")), "wide_name");
  EXPECT_TRUE(List(Get(items[1], "tags")).empty());
  EXPECT_TRUE(Get(items[1], "matched").as_bool());
  auto [wide, wide_order] = hitsOf(items[1]);
  EXPECT_EQ(wide_order, (std::vector<std::string>{"$w", "$n"}));
  // With nocase both "Quillmora" and "QUILLMORA" in the appended text match, hence two hits, each
  // 18 bytes long.
  EXPECT_EQ(wide["$w"], Grep("-P -i 'q\\x00u\\x00i\\x00l\\x00l\\x00m\\x00o\\x00r\\x00a\\x00'", path_));
  EXPECT_EQ(wide["$w"].size(), 2u);
  EXPECT_EQ(wide["$n"], Grep("-P 'R\\x00i\\x00d\\x00u\\x00r\\x00o\\x00'", path_));
  EXPECT_EQ(wide["$n"].size(), 1u);

  EXPECT_EQ(Text(Get(items[2], "name")), "versions");
  EXPECT_TRUE(Get(items[2], "matched").as_bool());
  auto [ver, ver_order] = hitsOf(items[2]);
  EXPECT_EQ(ver["$v"], Grep("-P 'GLIBC_2\\.[0-9]+'", path_));
  ASSERT_FALSE(ver["$v"].empty());
  // "usage" may have no hit: operator[] then yields an empty list, which equals grep's empty
  // output.
  EXPECT_EQ(ver["$u"], Grep("-i -F usage", path_));

  EXPECT_EQ(Text(Get(items[3], "name")), "absent");
  // Without a hit `not $x` is true, but `and false` still keeps the rule unmatched.
  EXPECT_FALSE(Get(items[3], "matched").as_bool());
  EXPECT_TRUE(Get(items[3], "hits").is_null());
}

// Without "max" a string keeps at most 1000 hits, as with 0.
TEST_F(RulesToolE2E, HitCapDefaults) {
  std::string doc;
  // Every "ab-" is three bytes, so hit number i, counted from 0, lies at offset 3 * i.
  for (int i = 0; i < 1500; ++i) doc += "ab-";
  ASSERT_NE(srv_.LoadFile(tmp_.Write("many.bin", doc)).kind(), json::Value::Kind::Null);
  const std::string source = Q("rule r { strings:\n $a = \"ab\"\n condition: $a }");
  // Each max is a ready JSON tail with its leading comma. The empty one takes the handler's
  // default of 1000, while 0 is handed to the engine as it is; 2000 exceeds the 1500 hits present,
  // so all are listed.
  const struct {
    const char* max;
    size_t hits;
  } cases[] = {{"", 1000}, {R"(,"max":0)", 1000}, {R"(,"max":2000)", 1500}, {R"(,"max":7)", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    const json::Value r = srv_.Tool("rules", R"({"source":)" + source + c.max + "}");
    const auto& hits = List(Get(List(Get(r, "items"))[0], "hits"));
    ASSERT_EQ(hits.size(), c.hits);
    // The cap keeps the lowest offsets: with max 7 the last hit is at (7 - 1) * 3 = 18.
    EXPECT_EQ(Int(Get(hits.back(), "offset")), static_cast<int64_t>(c.hits - 1) * 3);
  }
}

TEST_F(RulesToolE2E, RangeCapAndErrors) {
  // The range and max reach the engine: GLIBC_ hits in the first 64 KiB,
  // at most three.
  const std::string rule = R"(rule g { strings:
 $g = "GLIBC_"
 condition: $g })";
  const Hits all = Grep("-F GLIBC_", path_);
  // The capped call below expects three hits, and all.back() needs a list that is not empty.
  ASSERT_GE(all.size(), 3u);
  const json::Value r = srv_.Tool("rules", R"({"source":)" + Q(rule) + R"(,"max":3})");
  ASSERT_EQ(List(Get(r, "items")).size(), 1u);
  EXPECT_EQ(List(Get(List(Get(r, "items"))[0], "hits")).size(), 3u);
  // Starting exactly on the last hit must still find it, and its offset stays counted from the
  // start of the file, not of the range.
  const json::Value later = srv_.Tool(
      "rules", R"({"source":)" + Q(rule) + R"(,"start":)" + std::to_string(all.back().first) + "}");
  const auto& h = List(Get(List(Get(later, "items"))[0], "hits"));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(Int(Get(h[0], "offset")), all.back().first);
  // A parse error is the whole answer; an empty source lists nothing.
  EXPECT_EQ(srv_.ToolError("rules", R"({"source":"rule r { strings: $a = \"x\" }"})"),
            "rule missing condition");
  // The sections have a fixed order: a condition ahead of the strings is rejected.
  EXPECT_EQ(srv_.ToolError("rules", R"({"source":"rule r { condition: x strings:\n $a = \"x\" }"})"),
            "malformed rule");
  EXPECT_EQ(srv_.ToolError("rules", R"({"source":"rule r { strings:\n $a = \"\"\n condition: $a }"})"),
            "empty needle");
  // A missing source reads as "", which parses to no rules and gives an empty items list instead
  // of an error.
  EXPECT_TRUE(List(Get(srv_.Tool("rules", "{}"), "items")).empty());
}

}  // namespace
}  // namespace quillmora::api
