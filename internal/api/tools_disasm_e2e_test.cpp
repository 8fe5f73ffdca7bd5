// "disasm" through the real server: item records down to their bytes, the
// range and limit parameters, the fixed-width loops, and the raw items of
// an architecture without a decoder.
#include <string>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace json = kit::json;
using testkit::Enc;
using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Text;

class DisasmToolE2E : public testing::ServerTest {
 protected:
  DisasmToolE2E() : ServerTest("quillmora-disasm-e2e") {}
};

TEST_F(DisasmToolE2E, ItemsAreDocumentOffsetsInEitherMode) {
  // push rbp; mov rbp, rsp; lea rax, [rip+0x10]; call rel32; ret; then
  // 5000 nops.
  const unsigned char code[] = {0x55, 0x48, 0x89, 0xe5, 0x48, 0x8d, 0x05, 0x10, 0x00,
                                0x00, 0x00, 0xe8, 0xf0, 0xff, 0xff, 0xff, 0xc3};
  std::string doc(reinterpret_cast<const char*>(code), sizeof code);
  doc.append(5000, '\x90');
  ASSERT_NE(srv_.LoadFile(tmp_.Write("code.bin", doc)).kind(), json::Value::Kind::Null);

  const json::Value r = srv_.Tool("disasm", R"({"length":17})");
  const json::Array& items = List(Get(r, "items"));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(Enc(items[0]),
            R"({"bytes":"55","confident":true,"mnemonic":"push","offset":0,"operands":"rbp"})");
  EXPECT_EQ(Enc(items[2]), R"({"bytes":"48 8d 05 10 00 00 00","confident":true,"mnemonic":"lea","offset":4,)"
                           R"("operands":"rax, [rip+0x10] ; 0x1b"})");
  EXPECT_EQ(Text(Get(items[3], "operands")), "0x0");
  EXPECT_EQ(Text(Get(items[4], "mnemonic")), "ret");

  // Started inside the lea: offsets and targets stay document offsets.
  const json::Value mid = srv_.Tool("disasm", R"({"start":11,"length":6,"arch":"x86"})");
  const json::Array& m = List(Get(mid, "items"));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(Enc(m[0]),
            R"({"bytes":"e8 f0 ff ff ff","confident":true,"mnemonic":"call","offset":11,"operands":"0x0"})");
  EXPECT_EQ(Int(Get(m[1], "offset")), 16);

  // 32-bit mode reads 48 as "dec eax".
  EXPECT_EQ(Text(Get(List(Get(srv_.Tool("disasm", R"({"start":1,"length":1,"arch":"x86"})"), "items"))[0],
                     "mnemonic")),
            "dec");
}

TEST_F(DisasmToolE2E, LengthStartAndLimit) {
  ASSERT_NE(srv_.LoadFile(tmp_.Write("nops.bin", std::string(70000, '\x90'))).kind(), json::Value::Kind::Null);
  struct Case {
    const char* params;
    size_t items;
    int64_t first;
  } cases[] = {
      {R"({})", 1000, 0},                                 // "max" 1000 by default
      {R"({"max":0})", 4096, 0},                          // 0 means 4096; the length 4096 by default
      {R"({"max":-1,"length":65536})", 4096, 0},          // 4096 again
      {R"({"max":100000,"length":65536})", 65536, 0},     // the longest range read
      {R"({"max":100000,"length":65537})", 4096, 0},      // too long: 4096 bytes
      {R"({"max":100000,"length":-5})", 4096, 0},         // negative: 4096 bytes
      {R"({"max":100000,"length":0})", 0, 0},             // none
      {R"({"max":100000,"start":-9,"length":3})", 3, 0},  // a negative start reads from 0
      {R"({"max":100000,"start":69998})", 2, 69998},      // cut at the end
      {R"({"start":70000})", 0, 0},                       // at the end: no bytes
  };
  for (const Case& c : cases) {
    const json::Value rr = srv_.Tool("disasm", c.params);
    const json::Array& items = List(Get(rr, "items"));
    EXPECT_EQ(items.size(), c.items) << c.params;
    if (!items.empty()) {
      EXPECT_EQ(Int(Get(items[0], "offset")), c.first) << c.params;
    }
  }
  EXPECT_EQ(srv_.ToolError("disasm", R"({"start":70001})"), "range start out of bounds");
}

TEST_F(DisasmToolE2E, ArchitecturesWithoutADecoderGiveRawItems) {
  std::string doc;
  for (int i = 0; i < 40; ++i) doc += static_cast<char>(i == 1 ? 0xFF : i);
  ASSERT_NE(srv_.LoadFile(tmp_.Write("raw.bin", doc)).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("disasm", R"({"arch":"ARM"})");
  const json::Array& items = List(Get(r, "items"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Enc(items[0]), R"({"bytes":"00 ff 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f","confident":false,)"
                           R"("mnemonic":"db","note":"ARM decode not implemented; raw bytes only","offset":0,)"
                           R"("operands":"0x00,0xff,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0a,0x0b,0x0c,0x0d,0x0e,0x0f"})");
  EXPECT_EQ(Int(Get(items[2], "offset")), 32);
  EXPECT_EQ(Text(Get(items[2], "bytes")), "20 21 22 23 24 25 26 27");
  const json::Value e = srv_.Tool("disasm", R"({"arch":"","length":2})");
  const json::Array& empty_name = List(Get(e, "items"));
  ASSERT_EQ(empty_name.size(), 1u);
  EXPECT_EQ(Text(Get(empty_name[0], "note")), " decode not implemented; raw bytes only");
  // x86 items never carry a note, "db" items included.
  const json::Value x = srv_.Tool("disasm", R"({"start":6,"length":1})");
  const json::Array& x86 = List(Get(x, "items"));
  ASSERT_EQ(x86.size(), 1u);
  EXPECT_EQ(Enc(x86[0]), R"({"bytes":"06","confident":false,"mnemonic":"db","offset":6,"operands":"0x06"})");
}

// The fixed-width architectures: whole units from the start asked for,
// targets counted from the unit's document offset, then single bytes.
TEST_F(DisasmToolE2E, WordArchitecturesTakeUnitsThenBytes) {
  std::string doc(4096, '\0');
  doc += std::string("\x1f\x20\x03\xd5\x00\x00\x00\x94\xab\xcd", 10);
  // A Thumb "b" to itself and a big-endian MIPS "jr $ra".
  doc += std::string("\xfe\xe7\x03\xe0\x00\x08", 6);
  ASSERT_NE(srv_.LoadFile(tmp_.Write("words.bin", doc)).kind(), json::Value::Kind::Null);
  const json::Value ra = srv_.Tool("disasm", R"({"start":4096,"length":10,"arch":"aarch64"})");
  const json::Array& a = List(Get(ra, "items"));
  ASSERT_EQ(a.size(), 4u) << Enc(ra);
  EXPECT_EQ(Enc(a[0]), R"({"bytes":"1f 20 03 d5","confident":true,"mnemonic":"nop","offset":4096,"operands":""})");
  EXPECT_EQ(Enc(a[1]),
            R"({"bytes":"00 00 00 94","confident":true,"mnemonic":"bl","offset":4100,"operands":"0x1004"})");
  EXPECT_EQ(Enc(a[2]), R"({"bytes":"ab","confident":false,"mnemonic":"db","offset":4104,"operands":"0xab"})");
  EXPECT_EQ(Int(Get(a[3], "offset")), 4105);
  const json::Value rt = srv_.Tool("disasm", R"({"start":4106,"length":2,"arch":"thumb"})");
  const json::Array& t = List(Get(rt, "items"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(Enc(t[0]), R"({"bytes":"fe e7","confident":true,"mnemonic":"b","offset":4106,"operands":"0x100a"})");
  const json::Value rm = srv_.Tool("disasm", R"({"start":4108,"length":4,"arch":"mipsel"})");
  const json::Array& m = List(Get(rm, "items"));
  ASSERT_EQ(m.size(), 1u);
  // Little-endian, the same bytes are the word 0x0800e003: "j".
  EXPECT_EQ(Enc(m[0]), R"({"bytes":"03 e0 00 08","confident":true,"mnemonic":"j","offset":4108,)"
                       R"("operands":"0x3800c"})");
  const json::Value rmb = srv_.Tool("disasm", R"({"start":4108,"length":4,"arch":"mips"})");
  const json::Array& mb = List(Get(rmb, "items"));
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(Text(Get(mb[0], "mnemonic")), "jr");
  EXPECT_EQ(Text(Get(mb[0], "operands")), "$ra");
}

}  // namespace
}  // namespace quillmora::api
