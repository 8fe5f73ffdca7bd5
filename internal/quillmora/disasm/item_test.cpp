/*
 * Checks what the disassembly header offers without decoding: architecture names, the raw note and
 * a record filled by hand.
 */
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

TEST(DisasmRecords, RawNoteAndASmallRecord) {
  EXPECT_EQ(RawNote("z80"), "z80 decode not implemented; raw bytes only");
  Instruction in;
  in.Length = 3;
  in.Mnemonic = "mov";
  in.Confident = true;
  in.OperandCount = 2;
  in.Operands[0].kind = Operand::Kind::Register;
  in.Operands[0].reg = "rbp";
  in.Operands[1].kind = Operand::Kind::Register;
  in.Operands[1].reg = "rsp";
  EXPECT_EQ(in.Operands[1].reg, "rsp");
  // Operand slots past OperandCount keep their default kind, None, so a new record needs only its
  // used slots filled in.
  EXPECT_EQ(in.Operands[2].kind, Operand::Kind::None);
}

}  // namespace
}  // namespace quillmora::disasm
