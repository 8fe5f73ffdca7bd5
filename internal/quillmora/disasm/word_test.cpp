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

TEST(DisasmARM32, Examples) { CheckCases(Arch::ARM32, std::begin(kARM32Cases), std::end(kARM32Cases)); }
TEST(DisasmThumb16, Examples) { CheckCases(Arch::Thumb16, std::begin(kThumbCases), std::end(kThumbCases)); }

}  // namespace
}  // namespace quillmora::disasm
