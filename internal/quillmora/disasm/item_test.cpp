#include <algorithm>
#include <string>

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
  for (const auto& c : cases) EXPECT_EQ(ParseArch(c.name), c.want) << c.name;
  static_assert(ParseArch("aarch64") == Arch::AArch64);
}

// An architecture without a decoder gives raw chunks of 16 bytes that
// cover the bytes in order, the last one shorter, each shown as its bytes;
// its note names the architecture as given.
TEST(DisasmRecords, ArchitecturesWithoutADecoderGiveRawChunks) {
  kit::Bytes data(37);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  for (Arch arch : {Arch::Raw, Arch::MIPS32BE, Arch::MIPS32LE}) {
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

}  // namespace
}  // namespace quillmora::disasm
