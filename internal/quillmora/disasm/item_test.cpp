#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/disasm/disasm.h"

namespace quillmora::disasm {
namespace {

TEST(DisasmRecords, ArchitectureNamesAreExact) {
  struct Case {
    const char* name;
    Arch want;
  } cases[] = {
      {"x86", Arch::X86},         {"x86_64", Arch::X86_64},   {"arm", Arch::ARM32},       {"arm32", Arch::ARM32},
      {"thumb", Arch::Thumb16},   {"thumb16", Arch::Thumb16}, {"t16", Arch::Thumb16},     {"arm64", Arch::AArch64},
      {"aarch64", Arch::AArch64}, {"mips", Arch::MIPS32BE},   {"mips32", Arch::MIPS32BE}, {"mipsbe", Arch::MIPS32BE},
      {"mipsel", Arch::MIPS32LE}, {"mipsle", Arch::MIPS32LE}, {"X86", Arch::Raw},         {"x86-64", Arch::Raw},
      {" arm", Arch::Raw},        {"", Arch::Raw},            {"z80", Arch::Raw},
  };
  // Near misses such as "X86", "x86-64" and " arm" give Raw, so case, punctuation and spaces all
  // count.
  for (const auto& c : cases) EXPECT_EQ(ParseArch(c.name), c.want) << c.name;
  // Holds the parser to being usable at compile time.
  static_assert(ParseArch("aarch64") == Arch::AArch64);
}

// An architecture without a decoder gives raw chunks of 16 bytes that
// cover the bytes in order, the last one shorter, each shown as its bytes;
// its note names the architecture as given.
TEST(DisasmRecords, ArchitecturesWithoutADecoderGiveRawChunks) {
  kit::Bytes data(37);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  for (Arch arch : {Arch::Raw}) {
    SCOPED_TRACE(static_cast<int>(arch));
    EXPECT_FALSE(HasDecoder(arch));
    const auto items = Decode(data, arch, 0);
    ASSERT_EQ(items.size(), 3u);
    int64_t at = 0;
    for (const Instruction& in : items) {
      EXPECT_EQ(in.Position, at);
      EXPECT_EQ(in.Length, std::min<int64_t>(kRawItemBytes, 37 - at));
      EXPECT_EQ(in.Mnemonic, "db");
      EXPECT_FALSE(in.Confident);
      EXPECT_EQ(in.OperandCount, 0);
      at += in.Length;
    }
    EXPECT_EQ(at, 37);
    std::string text;
    FormatOperands(text, arch, items[2], kit::ByteView(data).subspan(32), 32);
    EXPECT_EQ(text, "0xc0,0xc1,0xc2,0xc3,0xc4");
    // The item cap counts chunks.
    EXPECT_EQ(Decode(data, arch, 2).size(), 2u);
    EXPECT_TRUE(Decode({}, arch, 0).empty());
  }
  EXPECT_EQ(RawNote("z80"), "z80 decode not implemented; raw bytes only");
  EXPECT_EQ(RawNote(""), " decode not implemented; raw bytes only");
}

// The fixed-width loops: whole units from the first byte whatever they
// decode to, then one "db" item per byte left over, all under the limit.
TEST(DisasmRecords, WordLoopsTakeWholeUnitsThenSingleBytes) {
  struct Case {
    Arch arch;
    size_t bytes;
    int64_t max;
    std::vector<int64_t> lengths;
  } cases[] = {
      {Arch::AArch64, 10, 0, {4, 4, 1, 1}},
      {Arch::AArch64, 10, -7, {4, 4, 1, 1}},
      {Arch::AArch64, 10, 3, {4, 4, 1}},
      {Arch::AArch64, 10, 2, {4, 4}},
      {Arch::ARM32, 7, 0, {4, 1, 1, 1}},
      {Arch::Thumb16, 5, 0, {2, 2, 1}},
      {Arch::Thumb16, 1, 0, {1}},
      {Arch::MIPS32BE, 3, 0, {1, 1, 1}},
      {Arch::MIPS32LE, 8, 1, {4}},
      {Arch::MIPS32LE, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.arch) << " " << c.bytes << " bytes, max " << c.max);
    EXPECT_TRUE(HasDecoder(c.arch));
    const kit::Bytes data(c.bytes, 0xEE);
    const auto items = Decode(data, c.arch, c.max);
    ASSERT_EQ(items.size(), c.lengths.size());
    int64_t at = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].Position, at);
      EXPECT_EQ(items[i].Length, c.lengths[i]);
      std::string text;
      FormatOperands(text, c.arch, items[i], kit::ByteView(data).subspan(static_cast<size_t>(at), c.lengths[i]), at);
      if (c.lengths[i] == 1) {
        EXPECT_EQ(items[i].Mnemonic, "db");
        EXPECT_FALSE(items[i].Confident);
        EXPECT_EQ(text, "0xee");
      } else {
        EXPECT_NE(items[i].Mnemonic, "db");
      }
      at += items[i].Length;
    }
  }
  // The limit holds over many units: 4096 by default.
  const kit::Bytes big(100000, 0);
  EXPECT_EQ(Decode(big, Arch::Thumb16, 0).size(), 4096u);
  EXPECT_EQ(Decode(big, Arch::AArch64, 30000).size(), 25000u);
}

// MIPS assembles the same bytes in the byte order its name says.
TEST(DisasmRecords, MipsByteOrders) {
  const kit::Bytes twelve = {0x00, 0x00, 0x00, 0x0C};
  const auto be = Decode(twelve, Arch::MIPS32BE, 0);
  const auto le = Decode(twelve, Arch::MIPS32LE, 0);
  ASSERT_EQ(be.size(), 1u);
  ASSERT_EQ(le.size(), 1u);
  EXPECT_EQ(be[0].Mnemonic, "syscall");
  std::string text;
  FormatOperands(text, Arch::MIPS32LE, le[0], twelve, 0);
  // 0x0c000000: "jal" into the region of address 4.
  EXPECT_EQ(le[0].Mnemonic, "jal");
  EXPECT_EQ(text, "0x0");
  const kit::Bytes lw = {0x8F, 0xBF, 0x00, 0x1C};
  text.clear();
  FormatOperands(text, Arch::MIPS32BE, Decode(lw, Arch::MIPS32BE, 0)[0], lw, 0);
  EXPECT_EQ(text, "$ra, 28($sp)");
  text.clear();
  FormatOperands(text, Arch::MIPS32LE, Decode(lw, Arch::MIPS32LE, 0)[0], lw, 0);
  EXPECT_EQ(text, "0x1c00bf8f");
}

}  // namespace
}  // namespace quillmora::disasm
