#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/disasm/disasm.h"

namespace quillmora::disasm {
namespace {

// A row whose text does not depend on the address is checked at two.
constexpr int64_t kAny = -1;

struct Case {
  uint32_t unit;
  int64_t pc;
  const char* mnemonic;
  const char* operands;
};

struct Text {
  std::string mnemonic;
  std::string operands;
  bool confident = false;
};

// One unit in the loop's byte order, decoded and formatted at pc.
Text DecodeOne(Arch arch, uint32_t unit, int64_t pc) {
  kit::Bytes b;
  const int width = arch == Arch::Thumb16 ? 2 : 4;
  for (int i = 0; i < width; ++i) {
    const int shift = arch == Arch::MIPS32BE ? 8 * (width - 1 - i) : 8 * i;
    b.push_back(static_cast<uint8_t>(unit >> shift));
  }
  const auto items = Decode(b, arch, 0);
  EXPECT_EQ(items.size(), 1u);
  if (items.size() != 1) return {};
  EXPECT_EQ(items[0].Length, width);
  Text t{std::string(items[0].Mnemonic), "", items[0].Confident};
  FormatOperands(t.operands, arch, items[0], b, pc);
  return t;
}

void CheckCases(Arch arch, const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    for (int64_t pc : c->pc == kAny ? std::vector<int64_t>{0, 0x7FFFF000} : std::vector<int64_t>{c->pc}) {
      SCOPED_TRACE(testing::Message() << std::hex << "unit 0x" << c->unit << " at 0x" << pc);
      const Text t = DecodeOne(arch, c->unit, pc);
      EXPECT_EQ(t.mnemonic, c->mnemonic);
      EXPECT_EQ(t.operands, c->operands);
      // Only the units no row recognises are not confident.
      EXPECT_EQ(t.confident, c->mnemonic[0] != '.');
    }
  }
}

constexpr Case kAArch64Cases[] = {
    {0xD65F03C0, kAny, "ret", ""},
    {0xD65F03E0, kAny, "ret", "xzr"},
    {0xD61F0220, kAny, "br", "x17"},
    {0xD63F0100, kAny, "blr", "x8"},
    {0x94000000, 0x1000, "bl", "0x1000"},
    {0x17FFFFFF, 0x1000, "b", "0xffc"},
    {0x17FFFFFF, 0, "b", "0x-4"},
    {0x54000040, 0x2000, "b.eq", "0x2008"},
    {0x54FFFFE1, 0x2000, "b.ne", "0x1ffc"},
    {0xB4000040, 0x3000, "cbz", "x0, 0x3008"},
    {0x34000040, 0x3000, "cbz", "w0, 0x3008"},
    {0xD2800020, kAny, "movz", "x0, #0x1"},
    {0xF2A00020, kAny, "movk", "x0, #0x1, lsl #16"},
    {0x12800000, kAny, "movn", "w0, #0x0"},
    {0x32800000, kAny, "movn", "w0, #0x0"},
    {0x90000000, 0x12345, "adrp", "x0, 0x12000"},
    {0xB0000000, 0x12345, "adrp", "x0, 0x13000"},
    {0x10000020, 0x1000, "adr", "x0, 0x1004"},
    {0x91000420, kAny, "add", "x0, x1, #0x1"},
    {0x91400420, kAny, "add", "x0, x1, #0x1, lsl #12"},
    {0xF9400BE0, kAny, "ldr", "x0, [sp, #0x10]"},
    {0xB9400020, kAny, "ldr", "w0, [x1]"},
    {0x39400020, kAny, "ldr", "w0, [x1]"},
    {0x79400420, kAny, "ldr", "w0, [x1, #0x2]"},
    {0xB90007E0, kAny, "str", "w0, [sp, #0x4]"},
    {0x58000040, 0x4000, "ldr", "x0, 0x4008"},
    {0x18000040, 0x4000, "ldr", "w0, 0x4008"},
    {0xAA0103E0, kAny, "mov", "x0, x1"},
    {0x2A0103E0, kAny, "mov", "w0, w1"},
    {0xAA020020, kAny, "orr", "x0, x1, x2"},
    {0xAA0213E0, kAny, "orr", "x0, xzr, x2"},
    {0xD4000021, kAny, "svc", "#0x1"},
    {0xD4200000, kAny, "brk", "#0x0"},
    {0xD503203F, kAny, "yield", ""},
    {0xD503209F, kAny, "sev", ""},
    {0xD503237F, kAny, "hint", "#0x1b"},
    {0x54FFFFFB, kAny, ".word", "0x54fffffb"},
    {0x00000000, kAny, ".word", "0x00000000"},
    // Register 31 of add and subtract immediate: the stack pointer, or the
    // zero register as the destination of the flag-setting forms.
    {0x910043FF, kAny, "add", "sp, sp, #0x10"},
    {0x110043FF, kAny, "add", "wsp, wsp, #0x10"},
    {0xD10043FF, kAny, "sub", "sp, sp, #0x10"},
    {0xB100043F, kAny, "add", "xzr, x1, #0x1"},
    {0xB10007FF, kAny, "add", "xzr, sp, #0x1"},
    {0x7100043F, kAny, "sub", "wzr, w1, #0x1"},
    {0xD2E00020, kAny, "movz", "x0, #0x1, lsl #48"},
    {0x52E00020, kAny, "movz", "w0, #0x1, lsl #48"},
    {0xF0FFFFE0, 0x1000, "adrp", "x0, 0x0"},
    {0xF0FFFFE0, 0, "adrp", "x0, 0x-1000"},
    {0x70FFFFE0, 0, "adr", "x0, 0x-1"},
    {0xD50320DF, kAny, "hint", "#0x6"},
    {0x94000000, 0x7FFFFFFFFFFFFFFC, "bl", "0x7ffffffffffffffc"},
    {0x14000002, 0x7FFFFFFFFFFFFFFC, "b", "0x-7ffffffffffffffc"},
};

constexpr Case kARM32Cases[] = {
    {0xE12FFF1E, kAny, "bx", "lr"},
    {0x012FFF1E, kAny, "bx.eq", "lr"},
    {0xEF123456, kAny, "svc", "#0x123456"},
    {0xEB000000, 0x8000, "bl", "0x8008"},
    {0xEAFFFFFE, 0x8000, "b", "0x8000"},
    {0xEAFFFFFD, 0, "b", "0x-4"},
    {0x0A000001, 0x100, "b.eq", "0x10c"},
    {0xE92D40F0, kAny, "push", "{r4-r7, lr}"},
    {0xE8BD8011, kAny, "pop", "{r0, r4, pc}"},
    {0xE92D0000, kAny, "push", "{}"},
    {0x092D40F0, kAny, ".word", "0x092d40f0"},
    {0xE5910004, kAny, "ldr", "r0, [r1, #0x4]"},
    {0xE5810000, kAny, "str", "r0, [r1]"},
    {0xE5D10000, kAny, "ldrb", "r0, [r1]"},
    {0xE5110004, kAny, "ldr", "r0, [r1, #-0x4]"},
    {0xE5B10004, kAny, "ldr", "r0, [r1, #0x4]!"},
    {0xE5310000, kAny, "ldr", "r0, [r1, #-0x0]!"},
    {0xE4910000, kAny, "ldr", "r0, [r1], #0x0"},
    {0x15910004, kAny, "ldr.ne", "r0, [r1, #0x4]"},
    {0xE7910002, kAny, "ldr", "r0, [r1, #0x2]"},
    {0xE0810002, kAny, "add", "r0, r1, r2"},
    {0xE0910002, kAny, "adds", "r0, r1, r2"},
    {0x00910002, kAny, "add.eqs", "r0, r1, r2"},
    {0xE3A004FF, kAny, "mov", "r0, #0xff000000"},
    {0xE2811C01, kAny, "add", "r1, r1, #0x100"},
    {0xE3500000, kAny, "cmp", "r0, #0x0"},
    {0xE1B00001, kAny, "movs", "r0, r1"},
    {0xE1A00081, kAny, "mov", "r0, r1, lsl #1"},
    {0xE1A00021, kAny, "mov", "r0, r1, lsr #32"},
    {0xE1A00061, kAny, "mov", "r0, r1, rrx"},
    {0xE1A00011, kAny, "mov", "r0, r1, lsl #0"},
    {0xE0000291, kAny, "and", "r0, r0, r1, lsl #5"},
    {0xF1234567, kAny, "teq.nv", "r3, r7, ror #10"},
    {0xEE000000, kAny, ".word", "0xee000000"},
    // Rotated immediates, rotations of 2 and 30 included.
    {0xE3A00C02, kAny, "mov", "r0, #0x200"},
    {0xE3A0010F, kAny, "mov", "r0, #0xc0000003"},
    {0xE3A00FFF, kAny, "mov", "r0, #0x3fc"},
    {0xE1A00F61, kAny, "mov", "r0, r1, ror #30"},
    {0xE1A00041, kAny, "mov", "r0, r1, asr #32"},
    {0xE4110004, kAny, "ldr", "r0, [r1], #-0x4"},
    {0xE5010000, kAny, "str", "r0, [r1]"},
    {0x05C10000, kAny, "strb.eq", "r0, [r1]"},
    {0xE8BD0000, kAny, "pop", "{}"},
    {0xE92DF000, kAny, "push", "{r12-pc}"},
    {0xE12FFF10, kAny, "bx", "r0"},
    {0xEB000000, 0x7FFFFFFFFFFFFFFC, "bl", "0x-7ffffffffffffffc"},
};

constexpr Case kThumbCases[] = {
    {0xBF00, kAny, "nop", ""},
    {0x4770, kAny, "bx", "lr"},
    {0x4798, kAny, "blx", "r3"},
    {0xE7FE, 0x100, "b", "0x100"},
    {0xE000, 0x100, "b", "0x104"},
    {0xD001, 0x100, "b.eq", "0x106"},
    {0xD1FE, 0x100, "b.ne", "0x100"},
    {0xDEFE, 0x100, "b", "0x100"},
    {0xDF01, kAny, "svc", "#0x1"},
    {0xB510, kAny, "push", "{r4, lr}"},
    {0xBD10, kAny, "pop", "{r4, pc}"},
    {0xB4F0, kAny, "push", "{r4-r7}"},
    {0xBC00, kAny, "pop", "{}"},
    {0x2001, kAny, "movs", "r0, #0x1"},
    {0x2A00, kAny, "cmp", "r2, #0x0"},
    {0x3801, kAny, "subs", "r0, #0x1"},
    {0x4008, kAny, "ands", "r0, r1"},
    {0x4288, kAny, "cmp", "r0, r1"},
    {0x4348, kAny, "muls", "r0, r1"},
    {0x1888, kAny, "adds", "r0, r1, r2"},
    {0x1A88, kAny, "subs", "r0, r1, r2"},
    {0x6848, kAny, "ldr", "r0, [r1, #0x4]"},
    {0x6008, kAny, "str", "r0, [r1, #0x0]"},
    {0x7848, kAny, "ldr", "r0, [r1, #0x4]"},
    {0x0000, kAny, ".hword", "0x0000"},
    {0x1C08, kAny, ".hword", "0x1c08"},
    {0x4600, kAny, ".hword", "0x4600"},
    {0xBF10, kAny, ".hword", "0xbf10"},
    {0xB500, kAny, "push", "{lr}"},
    {0xBD00, kAny, "pop", "{pc}"},
    {0x4778, kAny, "bx", "pc"},
    {0x47F0, kAny, "blx", "lr"},
    {0xE400, 0, "b", "0x-7fc"},
    {0xDE00, 0x100, "b", "0x104"},
    {0xDF00, kAny, "svc", "#0x0"},
    {0x6FFF, kAny, "ldr", "r7, [r7, #0x7c]"},
    {0x43FF, kAny, "mvns", "r7, r7"},
};

constexpr Case kMIPSCases[] = {
    {0x00000000, kAny, "nop", ""},
    {0x00021080, kAny, "sll", "$v0, $v0, 2"},
    {0x00021083, kAny, "sra", "$v0, $v0, 2"},
    {0x03E00008, kAny, "jr", "$ra"},
    {0x0320F809, kAny, "jalr", "$ra, $t9"},
    {0x0000000C, kAny, "syscall", "0x0"},
    {0x0012340C, kAny, "syscall", "0x48d0"},
    {0x00851021, kAny, "addu", "$v0, $a0, $a1"},
    {0x00851027, kAny, "nor", "$v0, $a0, $a1"},
    {0x0085102A, kAny, "slt", "$v0, $a0, $a1"},
    {0x0085102B, kAny, ".word", "0x0085102b"},
    {0x08000010, 0x400000, "j", "0x40"},
    {0x0C100000, 0x400000, "jal", "0x400000"},
    {0x0BFFFFFF, 0x0FFFFFFC, "j", "0x1ffffffc"},
    {0x10850003, 0x1000, "beq", "$a0, $a1, 0x1010"},
    {0x1485FFFF, 0x1000, "bne", "$a0, $a1, 0x1000"},
    {0x2084FFFC, kAny, "addi", "$a0, $a0, -4"},
    {0x24840010, kAny, "addiu", "$a0, $a0, 16"},
    {0x3084FFFF, kAny, "andi", "$a0, $a0, 0xffff"},
    {0x3C041234, kAny, "lui", "$a0, 0x1234"},
    {0x8FBF001C, kAny, "lw", "$ra, 28($sp)"},
    {0x8C82FFFC, kAny, "lw", "$v0, -4($a0)"},
    {0xA0820000, kAny, "sb", "$v0, 0($a0)"},
    {0x04010001, kAny, ".word", "0x04010001"},
    {0xB0000000, kAny, ".word", "0xb0000000"},
    {0x00000040, kAny, "sll", "$zero, $zero, 1"},
    {0x03E0F809, kAny, "jalr", "$ra, $ra"},
    {0x27BD8000, kAny, "addiu", "$sp, $sp, -32768"},
    {0x84A2FFFE, kAny, "lh", "$v0, -2($a1)"},
    {0xAFBF7FFF, kAny, "sw", "$ra, 32767($sp)"},
    {0x08000010, -16, "j", "0x-fffffc0"},
    {0x1000FFFF, 0, "beq", "$zero, $zero, 0x0"},
    {0x1000FFFE, 0, "beq", "$zero, $zero, 0x-4"},
    {0x03FFFFCC, kAny, "syscall", "0xfffff"},
};

TEST(DisasmAArch64, Examples) { CheckCases(Arch::AArch64, std::begin(kAArch64Cases), std::end(kAArch64Cases)); }
TEST(DisasmARM32, Examples) { CheckCases(Arch::ARM32, std::begin(kARM32Cases), std::end(kARM32Cases)); }
TEST(DisasmThumb16, Examples) { CheckCases(Arch::Thumb16, std::begin(kThumbCases), std::end(kThumbCases)); }
TEST(DisasmMIPS32, ExamplesBothByteOrders) {
  CheckCases(Arch::MIPS32BE, std::begin(kMIPSCases), std::end(kMIPSCases));
  CheckCases(Arch::MIPS32LE, std::begin(kMIPSCases), std::end(kMIPSCases));
}

}  // namespace
}  // namespace quillmora::disasm
