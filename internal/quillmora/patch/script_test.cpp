/*
 * Checks edit scripts from text to changed bytes. The fixture tests open documents over files in a
 * temporary directory, read a script with Steps, then compare the plan as JSON text or the
 * document's bytes as hex. Those for refused scripts also look at the dirty flag, to show that
 * nothing was edited. The last test calls parseOffset directly.
 */
#include "quillmora/patch/script.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/json.h"

#include "quillmora/kit/text.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::patch {
namespace {

namespace json = kit::json;

// Each test gets its own fixture, so tmp_ and files_ start afresh; a missing temporary directory
// ends the test before its body runs.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // A document over a file of n bytes 0, 1, 2, ...
  document::DocumentPtr Doc(int64_t n) {
    // The counter gives each file its own name, f0, f1 and so on, so one test can hold two
    // documents with equal content.
    const std::string path = tmp_.Write("f" + std::to_string(files_++), testkit::Seq(static_cast<size_t>(n)));
    auto d = document::Document::Open(path);
    EXPECT_TRUE(d.has_value());
    return *d;
  }

  static std::vector<Step> Steps(std::string_view script) {
    auto s = Parse(script);
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  // A plan record as the map the client gets, with the op's keys only (the
  // reply's writer is checked against the same texts).
  static json::Value PlanTree(const PlanRecord& r) {
    json::Map m;
    m.emplace("op", r.Op);
    m.emplace("line", r.Line);
    m.emplace("length", r.Length);
    if (r.Op == "copy") {
      m.emplace("src", r.Src);
      m.emplace("dst", r.Dst);
    } else {
      m.emplace("offset", r.Offset);
    }
    if (r.Op == "fill") m.emplace("byte", r.Byte);
    if (r.Op == "xor") m.emplace("keyLen", r.KeyLen);
    return json::Value(std::move(m));
  }

  // The plan as JSON, or "error: ..." text.
  static std::string PlanText(const document::Document& d, std::string_view script) {
    auto p = Plan(d, Steps(script));
    if (!p) return "error: " + p.error().message();
    json::Array a;
    for (const auto& r : *p) a.push_back(PlanTree(r));
    return *json::Encode(json::Value(std::move(a)));
  }

  // Hex of the bytes as edited so far, two characters a byte, so byte n starts at character 2n.
  static std::string Working(const document::Document& d) {
    auto b = d.Range(0, d.Size());
    EXPECT_TRUE(b.has_value());
    return kit::HexEncode(*b);
  }

  testkit::TempDir tmp_{"quillmora-patch"};
  int files_ = 0;
};

TEST_F(ScriptTest, ParseKeepsLinesWordsAndCase) {
  auto steps = Steps("# comment\n\n  SET 0x10 De aD\r\n// also a comment\nfill 0 4 # not a comment\n\t \nXoR 1 2 KeY");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].Op, "set");
  EXPECT_EQ(steps[0].Line, 3);
  EXPECT_EQ(steps[0].Args, (std::vector<std::string>{"0x10", "De", "aD"}));
  // The raw line keeps its indent and carriage return, while trimming has kept both out of Args.
  EXPECT_EQ(steps[0].Source, "  SET 0x10 De aD\r");
  EXPECT_EQ(steps[1].Line, 5);
  // A # after other words is an ordinary argument, so this fill has six and would be refused by a
  // plan, not by Parse.
  EXPECT_EQ(steps[1].Args, (std::vector<std::string>{"0", "4", "#", "not", "a", "comment"}));
  EXPECT_EQ(steps[2].Op, "xor");
  EXPECT_EQ(steps[2].Line, 7);
  EXPECT_EQ(steps[2].Args.back(), "KeY");
  EXPECT_TRUE(Steps("").empty());
  EXPECT_TRUE(Steps("\n\n#x\n").empty());
}

// One document of 100 bytes serves every row, since planning edits nothing. Offset 100 is thus the
// end: a length of 0 fits there and a length of 1 does not.
TEST_F(ScriptTest, PlanTable) {
  auto d = Doc(100);
  struct Case {
    // want is the whole JSON text or the whole error, so a row also pins which keys an operation
    // has and which of two errors is reported first.
    std::string script, want;
  } cases[] = {
      {"", "[]"},
      {"SET 0x10 de ad", R"([{"length":2,"line":1,"offset":16,"op":"set"}])"},
      {"set 16 de,ad be", R"([{"length":3,"line":1,"offset":16,"op":"set"}])"},
      {"set 16 dead beef", R"([{"length":4,"line":1,"offset":16,"op":"set"}])"},
      {"set 16 d ead", R"([{"length":2,"line":1,"offset":16,"op":"set"}])"},
      {"set 5 ,", R"([{"length":0,"line":1,"offset":5,"op":"set"}])"},
      {"set 100 ,", R"([{"length":0,"line":1,"offset":100,"op":"set"}])"},
      {"fill 0 4 10", R"([{"byte":16,"length":4,"line":1,"offset":0,"op":"fill"}])"},
      {"fill 0 4 100", R"([{"byte":100,"length":4,"line":1,"offset":0,"op":"fill"}])"},
      {"fill 0 4 ff", R"([{"byte":255,"length":4,"line":1,"offset":0,"op":"fill"}])"},
      {"fill 0 4 7", R"([{"byte":7,"length":4,"line":1,"offset":0,"op":"fill"}])"},
      {"fill 0 4 0xA", R"([{"byte":10,"length":4,"line":1,"offset":0,"op":"fill"}])"},
      {"fill 99 1 0", R"([{"byte":0,"length":1,"line":1,"offset":99,"op":"fill"}])"},
      {"fill 100 0 0", R"([{"byte":0,"length":0,"line":1,"offset":100,"op":"fill"}])"},
      {"xor 0 4 hex:0102", R"([{"keyLen":2,"length":4,"line":1,"offset":0,"op":"xor"}])"},
      {"xor 0 4 key", R"([{"keyLen":3,"length":4,"line":1,"offset":0,"op":"xor"}])"},
      {"xor 0 4 HEX:0102", R"([{"keyLen":8,"length":4,"line":1,"offset":0,"op":"xor"}])"},
      {"copy 0 10 90", R"([{"dst":90,"length":10,"line":1,"op":"copy","src":0}])"},
      {"copy 0x0 0XA 0x5a", R"([{"dst":90,"length":10,"line":1,"op":"copy","src":0}])"},
      {"set +0x10 00", R"([{"length":1,"line":1,"offset":16,"op":"set"}])"},
      {"set +7 00", R"([{"length":1,"line":1,"offset":7,"op":"set"}])"},
      {"fill 1 2 3\nset 4 05", R"([{"byte":3,"length":2,"line":1,"offset":1,"op":"fill"},{"length":1,"line":2,"offset":4,"op":"set"}])"},
      // Errors.
      {"poke 1 2", R"(error: line 1: unknown op "poke")"},
      {"SET", "error: line 1: set needs OFFSET and HEX"},
      {"set 5", "error: line 1: set needs OFFSET and HEX"},
      {"fill 0 4", "error: line 1: fill needs START LEN BYTE"},
      {"fill 0 4 1 2", "error: line 1: fill needs START LEN BYTE"},
      {"xor 0 4", "error: line 1: xor needs START LEN KEY"},
      {"copy 0 1", "error: line 1: copy needs SRC LEN DST"},
      {"set 0 ff # note", "error: line 1: encoding/hex: invalid byte: U+0023 '#'"},
      {"set 0 abc", "error: line 1: encoding/hex: odd length hex string"},
      {"set x 00", R"(error: line 1: invalid number: "x")"},
      {"set 1.5 00", R"(error: line 1: invalid number: "1.5")"},
      {"set 0x 00", R"(error: line 1: invalid number: "0x")"},
      {"set 0x-1 00", R"(error: line 1: invalid number: "0x-1")"},
      {"set 0x+1 00", R"(error: line 1: invalid number: "0x+1")"},
      {"set 0b1 00", R"(error: line 1: invalid number: "0b1")"},
      {"set 1_0 00", R"(error: line 1: invalid number: "1_0")"},
      {"set 99999999999999999999 00", R"(error: line 1: number out of range: "99999999999999999999")"},
      {"set 0x10000000000000000 00", R"(error: line 1: number out of range: "0x10000000000000000")"},
      {"set -0x1 00", "error: line 1: out of range"},
      {"set -0x8000000000000000 00", "error: line 1: out of range"},
      {"fill 0 4 256", "error: line 1: not a byte"},
      {"fill 0 4 0010", "error: line 1: expected one byte"},
      {"fill 0 4 0x100", "error: line 1: not a byte"},
      {"fill 0 4 -1", "error: line 1: not a byte"},
      {"fill 0 4 zz", "error: line 1: not a byte"},
      {"fill 0 x 1", R"(error: line 1: invalid number: "x")"},
      {"fill 0 4 zz\nfill x 1 1", "error: line 1: not a byte"},  // the first error only
      {"fill 0 x zz", R"(error: line 1: invalid number: "x")"},   // words in order
      {"fill 100 1 0", "error: line 1: out of range"},
      {"fill -1 1 0", "error: line 1: out of range"},
      {"fill 0 -1 0", "error: line 1: out of range"},
      {"fill 0 101 0", "error: line 1: out of range"},
      {"fill 101 0 0", "error: line 1: out of range"},
      {"fill 9223372036854775807 9223372036854775807 0", "error: line 1: out of range"},
      {"copy 0 10 95", "error: line 1: out of range"},
      {"copy 95 10 0", "error: line 1: out of range"},
      {"set 99 00 11", "error: line 1: out of range"},
      {"xor 0 4 hex:xyz", "error: line 1: encoding/hex: invalid byte: U+0078 'x'"},
      {"xor 0 4 hex:012", "error: line 1: encoding/hex: odd length hex string"},
      {"xor 0 4 hex:", "error: line 1: empty key"},
      {"\n# c\nfill 0 4 256", "error: line 3: not a byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanText(*d, c.script), c.want) << c.script;
}

TEST_F(ScriptTest, ApplyEditsWithPerByteHistory) {
  auto d = Doc(32);
  ASSERT_TRUE(Apply(*d, Steps("SET 0x10 de ad\nfill 0 2 ff\nxor 4 3 hex:0f\ncopy 0 2 30")).has_value());
  // Xor turns 04 05 06 into 0b 0a 09, and byte 07 stays. The copy runs last and so takes ff ff
  // from the fill, not the original 00 01.
  const std::string want =
      "ffff0203" "0b0a0907" "08090a0b0c0d0e0f"  // fill, then xor 0f over 04 05 06
      "dead12131415161718191a1b1c1dffff";       // set at 16, copy of ff ff to 30
  EXPECT_EQ(Working(*d), want);
  EXPECT_EQ(d->HistoryLen(), 2 + 2 + 3 + 2);
  EXPECT_EQ(d->RedoLen(), 0);
  // One undo per byte written, newest first.
  ASSERT_TRUE(d->Undo());
  ASSERT_TRUE(d->Undo());
  // Two undos take back the copy's two bytes. Character 60 is where byte 30 starts, and 1e 1f are
  // the original values there.
  EXPECT_EQ(Working(*d).substr(60), "1e1f");
  while (d->Undo()) {
  }
  EXPECT_FALSE(d->IsDirty());
}

// Compares Apply's batched set on a with single Set calls on b: contents, history length and patch
// list have to agree after the edits, and contents and patches again partway back through undo.
TEST_F(ScriptTest, SetOfManyBytesMatchesOneSetPerByte) {
  auto a = Doc(4096);
  auto b = Doc(4096);
  std::string hex;
  for (int i = 0; i < 1000; ++i) hex += kit::HexEncode(kit::AsBytes(std::string(1, static_cast<char>(255 - i % 256))));
  // Offset 100 lies inside the run, which covers 50 to 1049, so one byte of it is already edited
  // when the run starts.
  ASSERT_TRUE(b->Set(100, 0x55).has_value());  // an earlier patch under the run
  ASSERT_TRUE(a->Set(100, 0x55).has_value());
  ASSERT_TRUE(Apply(*a, Steps("set 50 " + hex)).has_value());
  auto bytes = kit::HexDecode(hex);
  for (size_t i = 0; i < bytes->size(); ++i) ASSERT_TRUE(b->Set(50 + static_cast<int64_t>(i), (*bytes)[i]).has_value());
  EXPECT_EQ(Working(*a), Working(*b));
  EXPECT_EQ(a->HistoryLen(), b->HistoryLen());
  EXPECT_EQ(a->Patches(), b->Patches());
  // The history holds 1 + 1000 entries, so 600 undos stop inside the run, at a point where the
  // batch is only partly taken back. 400 of its bytes remain.
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(a->Undo(), b->Undo());
  }
  EXPECT_EQ(Working(*a), Working(*b));
  EXPECT_EQ(a->Patches(), b->Patches());
}

TEST_F(ScriptTest, FailingPlanChangesNothing) {
  auto d = Doc(100);
  // The first step of each script is fine by itself; the second fails on a bad byte, a range or an
  // empty key. Checking and editing one step at a time would leave the first edit behind.
  for (const char* script : {"fill 0 4 1\nfill 0 4 256", "set 0 00\ncopy 0 10 95", "fill 0 10 1\nxor 0 4 hex:"}) {
    auto r = Apply(*d, Steps(script));
    EXPECT_FALSE(r.has_value()) << script;
    EXPECT_FALSE(d->IsDirty()) << script;
    EXPECT_EQ(d->HistoryLen(), 0) << script;
  }
  auto r = Apply(*d, Steps("fill 0 4 1\nfill 0 4 256"));
  EXPECT_EQ(r.error().message(), "line 2: not a byte");
}

TEST_F(ScriptTest, ScriptThatChangesTooMuchIsRefusedBeforeAnyEdit) {
  // The document stays sparse: only its size matters for a plan.
  const std::string path = tmp_.WriteZeros("big", uintmax_t{1} << 26);
  auto d = *document::Document::Open(path);

  EXPECT_EQ(PlanText(*d, "fill 0 16777216 1").substr(0, 5), "[{\"by");
  EXPECT_EQ(PlanText(*d, "fill 0 16777217 1"), "error: line 1: script would change more than 16777216 bytes");
  EXPECT_EQ(PlanText(*d, "fill 0 8388608 1\n\ncopy 0 8388608 9000000\nset 0 00"),
            "error: line 4: script would change more than 16777216 bytes");
  // A step of length 0 adds nothing, so it still fits once the cap is reached.
  EXPECT_EQ(PlanText(*d, "xor 0 8388608 k\nxor 0 8388608 k\nset 0 ,").substr(0, 2), "[{");
  auto r = Apply(*d, Steps("fill 0 10 1\nfill 0 16777216 2"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "line 2: script would change more than 16777216 bytes");
  EXPECT_FALSE(d->IsDirty());
}

TEST(WordReaders, HexOffsetSign) {
  // The sign stands before the prefix.
  EXPECT_EQ(*parseOffset("-0x10"), -16);
  EXPECT_EQ(*parseOffset("+0X1f"), 31);
  EXPECT_EQ(*parseOffset("0x7fffffffffffffff"), INT64_MAX);
  // The lowest value has no positive counterpart in 64 bits, so this fails if the digits are
  // parsed without their sign.
  EXPECT_EQ(*parseOffset("-0x8000000000000000"), INT64_MIN);
  EXPECT_EQ(*parseOffset("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*parseOffset("007"), 7);
  EXPECT_FALSE(parseOffset("0x-10").has_value());
  EXPECT_FALSE(parseOffset("--1").has_value());
  EXPECT_FALSE(parseOffset("-").has_value());
  // One above INT64_MAX: the same digits read only with a minus sign before them.
  EXPECT_FALSE(parseOffset("0x8000000000000000").has_value());
}

}  // namespace
}  // namespace quillmora::patch
