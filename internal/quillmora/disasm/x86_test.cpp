/*
 * Checks the decoder together with its operand text: short hex strings go through Decode and
 * FormatOperands, and the printed result is compared. The table tests look at the first item of
 * each string through CheckFirst, while the sequence tests turn the whole list into strings with
 * Summary, which also shows where decoding picks up again after a failure. The base address shifts
 * offsets and printed targets and has no influence on the decoding itself. The last two tests
 * cover long prefix runs, the item limit and address arithmetic at the edges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmora/disasm/disasm.h"
#include "quillmora/kit/text.h"

namespace quillmora::disasm {
namespace {

// An instruction as a reader would see it. The strings are copies, so an Item does not depend on
// the input buffer.
struct Item {
  int64_t offset;
  std::string bytes, mnemonic, operands;
  bool confident;
};

// Spaces are there for reading only. A malformed string fails the expectation and gives empty
// bytes, so the caller carries on without touching an empty optional.
kit::Bytes Hex(std::string_view spaced) {
  std::string compact;
  for (char c : spaced)
    if (c != ' ') compact += c;
  auto b = kit::HexDecode(compact);
  EXPECT_TRUE(b.has_value()) << spaced;
  return b ? *b : kit::Bytes{};
}

// Decode counts positions from 0; base is added afterwards, both to the offset and to the address
// that relative targets are computed from. A max of 0 decodes the whole input.
std::vector<Item> Items(kit::ByteView data, Arch arch, int64_t base, int64_t max = 0) {
  std::vector<Item> out;
  for (const Instruction& in : Decode(data, arch, max)) {
    const auto bytes = data.subspan(static_cast<size_t>(in.Position), static_cast<size_t>(in.Length));
    Item it{base + in.Position, kit::SpacedHex(bytes), std::string(in.Mnemonic), "", in.Confident};
    // The item's own bytes are passed along because a "db" record stores no operand, yet its text
    // shows the byte, as in db 0x06.
    FormatOperands(it.operands, arch, in, bytes, base + in.Position);
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<Item> Items(std::string_view hex, Arch arch, int64_t base = 0, int64_t max = 0) {
  // Needs a name of its own: the other overload takes a view, and the bytes must outlive the
  // decoding.
  const kit::Bytes b = Hex(hex);
  return Items(b, arch, base, max);
}

constexpr Arch k32 = Arch::X86;
constexpr Arch k64 = Arch::X86_64;

// The first item of each byte string.
struct First {
  Arch arch;
  const char* hex;
  const char* mnemonic;
  const char* operands;
  // In bytes, prefixes included.
  int length;
  // The two defaults let most rows end at the length. A row that sets base has to spell out
  // confident as well.
  bool confident = true;
  int64_t base = 0;
};

void CheckFirst(const First& c) {
  const auto items = Items(c.hex, c.arch, c.base);
  // Stops this function before items[0] is touched; the remaining rows of the table still run.
  ASSERT_FALSE(items.empty()) << c.hex;
  const Item& it = items[0];
  EXPECT_EQ(it.mnemonic, c.mnemonic) << c.hex;
  EXPECT_EQ(it.operands, c.operands) << c.hex;
  // Spaced hex of n bytes has 3n - 1 characters, so a four-byte item has 11 and (11 + 1) / 3 gives
  // back 4.
  EXPECT_EQ(static_cast<int>((it.bytes.size() + 1) / 3), c.length) << c.hex;
  EXPECT_EQ(it.confident, c.confident) << c.hex;
}

// Covers what surrounds an opcode: prefixes, REX, the addressing forms and the extension of
// immediates. Several rows come in pairs that differ by mode or by one prefix, so a change to one
// side shows against the other.
TEST(X86Decode, PrefixesOperandsAndMemoryForms) {
  // The lea row checks a RIP target with a base: 0x1000 + 7 bytes + 0x10 = 0x1017. The row 8b 05
  // 78 56 34 12 appears in both modes because the same ModRM byte is an absolute address in one
  // and RIP-relative in the other. In 8b 04 8d the SIB byte 8d is scale 4, index 1 and base 5,
  // which under mod 0 means ecx*4 with a displacement and no base.
  const First cases[] = {
      {k32, "8b 44 24 08", "mov", "eax, dword ptr [esp+0x8]", 4},
      {k64, "64 8b 40 08", "mov", "eax, dword ptr fs:[rax+0x8]", 4},
      {k64, "48 8d 05 10 00 00 00", "lea", "rax, [rip+0x10] ; 0x1017", 7, true, 0x1000},
      {k32, "8b 05 78 56 34 12", "mov", "eax, dword ptr [0x12345678]", 6},
      {k64, "8b 05 78 56 34 12", "mov", "eax, dword ptr [rip+0x12345678] ; 0x1234567e", 6},
      {k64, "8b 05 00 00 00 80", "mov", "eax, dword ptr [rip-0x80000000] ; 0x-7ffffffa", 6},
      {k32, "67 8b 46 fe", "mov", "eax, dword ptr [bp-0x2]", 4},
      {k32, "67 8a 00", "mov", "al, byte ptr [bx+si]", 3},
      {k32, "67 8b 06 34 12", "mov", "eax, dword ptr [0x1234]", 5},
      {k64, "67 8b 00", "mov", "eax, dword ptr [eax]", 3},
      {k64, "88 f0", "mov", "al, dh", 2},
      {k64, "40 88 f0", "mov", "al, sil", 3},
      {k64, "83 c0 ff", "add", "eax, 0xffffffffffffffff", 3},
      {k32, "83 c0 ff", "add", "eax, 0xffffffffffffffff", 3},
      {k64, "6a 80", "push", "0xffffffffffffff80", 2},
      {k64, "6a 7f", "push", "0x7f", 2},
      {k64, "eb 80", "jmp", "0x-7e", 2},
      {k64, "eb fe", "jmp", "0x0", 2},
      {k32, "66 f0 f2 f3 f2 a4", "repne movsb", "", 6},
      {k32, "f3 f2 a4", "repne movsb", "", 3},
      {k32, "8b 04 8d 00 00 00 00", "mov", "eax, dword ptr [ecx*4+0x0]", 7},
      {k32, "8b 04 25 44 33 22 11", "mov", "eax, dword ptr [0x11223344]", 7},
      {k64, "8b 04 25 00 00 00 80", "mov", "eax, dword ptr [0xffffffff80000000]", 7},
      {k32, "8b 04 88", "mov", "eax, dword ptr [eax+ecx*4]", 3},
      {k64, "4a 8b 04 e5 08 00 00 00", "mov", "rax, qword ptr [r12*8+0x8]", 8},
      {k64, "42 8b 04 20", "mov", "eax, dword ptr [rax+r12]", 4},
      {k64, "41 8b 04 24", "mov", "eax, dword ptr [r12]", 4},
      {k64, "41 8b 45 00", "mov", "eax, dword ptr [r13+0x0]", 4},
      {k64, "48 8b 45 f0", "mov", "rax, qword ptr [rbp-0x10]", 4},
      {k64, "66 89 c8", "mov", "ax, cx", 3},
      {k64, "66 48 89 c8", "mov", "rax, rcx", 4},
      {k64, "66 48 b8 ff ff ff ff ff ff ff ff", "movabs", "rax, 0xffffffffffffffff", 11},
      {k64, "48 c7 c0 ff ff ff ff", "mov", "rax, 0xffffffff", 7},
      {k64, "66 c7 00 34 12", "mov", "word ptr [rax], 0x1234", 5},
      {k64, "2e 8d 00", "lea", "eax, cs:[rax]", 3},
  };
  // A failure is reported at a line in CheckFirst, so the hex string in the message is what
  // identifies the row.
  for (const First& c : cases) CheckFirst(c);
}

// Goes through the kinds of rows in the one-byte table: registers in the opcode, groups, string
// instructions, names that depend on size, and bytes that do not decode. Rows marked false still
// have to give the stated length where they decode, as with the fpu items.
TEST(X86Decode, OneByteMap) {
  // In the group rows the middle three bits of the second byte choose the name: 80 f9 is 11 111
  // 001, so reg 7 gives cmp and rm 1 gives cl. The direct-address rows show the length following
  // the address size: a1 takes eight address bytes in 64-bit mode, nine in total, and 67 a2 takes
  // two in 32-bit mode, four in total.
  const First cases[] = {
      {k32, "40", "inc", "eax", 1},
      {k64, "41 50", "push", "r8", 2},
      {k64, "66 50", "push", "ax", 2},
      {k64, "48 50", "push", "rax", 2},
      {k32, "50", "push", "eax", 1},
      {k32, "66 5d", "pop", "bp", 2},
      {k64, "ff 15 10 00 00 00", "call", "qword ptr [rip+0x10] ; 0x16", 6},
      {k32, "ff d0", "call", "eax", 2},
      {k64, "ff e0", "jmp", "rax", 2},
      {k64, "ff 30", "push", "qword ptr [rax]", 2},
      {k64, "ff 18", "callf", "dword ptr [rax]", 2},
      {k64, "ff f8", "(bad)", "eax", 2, false},
      {k64, "fe c8", "dec", "al", 2},
      {k64, "fe f8", "dec", "al", 2},
      {k64, "fe c0", "inc", "al", 2},
      {k64, "f3 90", "pause", "", 2},
      {k64, "41 90", "xchg", "eax, r8d", 2},
      {k64, "48 91", "xchg", "rax, rcx", 2},
      {k64, "90", "nop", "", 1},
      {k64, "a5", "movsd", "", 1},
      {k64, "66 a5", "movsw", "", 2},
      {k64, "f3 48 a5", "rep movsq", "", 3},
      {k64, "f2 ae", "repne scasb", "", 2},
      {k64, "c8 10 00 01", "enter", "0x10, 0x1", 4},
      {k64, "c2 08 00", "ret", "0x8", 3},
      {k64, "8c d8", "mov", "ax, ds", 2},
      {k64, "8e d8", "mov", "ds, ax", 2},
      {k64, "d9 c0", "fpu", "eax", 2, false},
      {k32, "dd 04 24", "fpu", "dword ptr [esp]", 3, false},
      {k32, "e3 fe", "jecxz", "0x0", 2},
      {k32, "67 e3 fd", "jrcxz", "0x0", 3},
      {k64, "e3 fe", "jrcxz", "0x0", 2},
      {k64, "67 e3 fd", "jecxz", "0x0", 3},
      {k64, "66 98", "cbw", "", 2},
      {k64, "98", "cwde", "", 1},
      {k64, "48 98", "cdqe", "", 2},
      {k64, "48 99", "cqo", "", 2},
      {k64, "48 b8 88 77 66 55 44 33 22 11", "movabs", "rax, 0x1122334455667788", 10},
      {k64, "a1 88 77 66 55 44 33 22 11", "mov", "eax, [0x1122334455667788]", 9},
      {k32, "64 a1 78 56 34 12", "mov", "eax, fs:[0x12345678]", 6},
      {k32, "67 a2 34 12", "mov", "[0x1234], al", 4},
      {k32, "e8 00 00 00 00", "call", "0x400005", 5, true, 0x400000},
      {k32, "66 e8 00 00 00 00", "call", "0x6", 6},
      {k64, "83 e0 f0", "and", "eax, 0xfffffffffffffff0", 3},
      {k64, "80 f9 41", "cmp", "cl, 0x41", 3},
      {k64, "82 c0 01", "add", "al, 0x1", 3},
      {k64, "04 01", "add", "al, 0x1", 2},
      {k64, "66 05 34 12", "add", "ax, 0x1234", 4},
      {k64, "48 3d ff ff ff ff", "cmp", "rax, 0xffffffff", 6},
      {k64, "63 c1", "movsxd", "rax, ecx", 2},
      {k32, "63 c1", "arpl", "cx, ax", 2},
      {k64, "69 c0 00 01 00 00", "imul", "eax, eax, 0x100", 6},
      {k64, "6b c0 fe", "imul", "eax, eax, 0xfffffffffffffffe", 3},
      {k64, "c1 e0 04", "shl", "eax, 0x4", 3},
      {k64, "c1 f0 04", "shl", "eax, 0x4", 3},
      {k64, "d1 f8", "sar", "eax, 1", 2},
      {k64, "d3 e8", "shr", "eax, cl", 2},
      {k64, "f6 c1 01", "test", "cl, 0x1", 3},
      {k64, "f7 c1 01 00 00 00", "test", "ecx, 0x1", 6},
      {k64, "48 f7 d8", "neg", "rax", 3},
      {k64, "f7 f1", "div", "ecx", 2},
      {k64, "8f c0", "pop", "rax", 2},
      {k64, "ec", "in", "al, dx", 1},
      {k64, "ef", "out", "dx, eax", 1},
      {k64, "e6 80", "out", "0x80, al", 2},
      {k64, "c3", "ret", "", 1},
      {k64, "cc", "int3", "", 1},
      {k64, "f0 01 08", "add", "dword ptr [rax], ecx", 3},
      {k64, "06", "db", "0x06", 1, false},
      {k32, "06", "db", "0x06", 1, false},
      {k64, "62 00", "db", "0x62", 1, false},
  };
  for (const First& c : cases) CheckFirst(c);
}

// Covers the 0f opcodes, above all how the prefixes 66, F3 and F2 change a name, an operand width
// or the operand order. The last rows have no instruction for their prefix or end too early, so
// they fall back to a "db" item for the 0f alone.
TEST(X86Decode, TwoByteMapAndSse) {
  // The two movaps rows tell the REX bits apart: 44 0f 28 c8 has reg 1, and REX.R makes it xmm9,
  // while 41 0f 28 c1 has rm 1, and REX.B makes that xmm9. In 0f 1f 44 00 00 the SIB byte is zero,
  // which gives rax as base and as index with scale 1. The movsd row ends at 8 with displacement
  // 0, hence the target 0x8.
  const First cases[] = {
      {k64, "f3 0f 1e fa", "endbr64", "", 4},
      {k64, "f3 0f 1e fb", "endbr32", "", 4},
      {k64, "f3 0f 1e c8", "nop", "", 4},
      {k64, "0f 1e fa", "nop", "dl", 3},
      {k64, "0f 1f 44 00 00", "nop", "dword ptr [rax+rax+0x0]", 5},
      {k64, "66 0f 1f 44 00 00", "nop", "word ptr [rax+rax+0x0]", 6},
      {k64, "0f 1f 00", "nop", "dword ptr [rax]", 3},
      {k64, "0f 05", "syscall", "", 2},
      {k64, "0f a2", "cpuid", "", 2},
      {k64, "0f 0b", "ud2", "", 2},
      {k64, "0f a0", "push", "fs", 2},
      {k64, "0f 84 00 00 00 00", "je", "0x6", 6},
      {k64, "66 0f 84 00 00 00 00", "je", "0x7", 7},
      {k64, "0f 94 c0", "sete", "al", 3},
      {k64, "0f 44 c1", "cmove", "eax, ecx", 3},
      {k64, "48 0f 44 c1", "cmove", "rax, rcx", 4},
      {k64, "0f b6 c0", "movzx", "eax, al", 3},
      {k64, "48 0f b7 c0", "movzx", "rax, ax", 4},
      {k32, "0f be 45 ff", "movsx", "eax, byte ptr [ebp-0x1]", 4},
      {k64, "f3 0f bc c0", "tzcnt", "eax, eax", 4},
      {k64, "0f bc c0", "bsf", "eax, eax", 3},
      {k64, "f2 0f bd c0", "bsr", "eax, eax", 4},
      {k64, "f3 0f bd c0", "lzcnt", "eax, eax", 4},
      {k64, "0f ba e0 05", "bt", "eax, 0x5", 4},
      {k64, "0f ba c0 05", "(bad)", "eax", 3, false},
      {k64, "0f c8", "bswap", "eax", 2},
      {k64, "49 0f c8", "bswap", "r8", 3},
      {k64, "48 0f c8", "bswap", "rax", 3},
      {k64, "0f a4 c2 04", "shld", "edx, eax, 0x4", 4},
      {k64, "0f ad c2", "shrd", "edx, eax, cl", 3},
      {k64, "0f af c1", "imul", "eax, ecx", 3},
      {k32, "f0 0f b1 0a", "cmpxchg", "dword ptr [edx], ecx", 4},
      {k64, "0f c1 c8", "xadd", "eax, ecx", 3},
      {k64, "0f 10 c1", "movups", "xmm0, xmm1", 3},
      {k64, "0f 11 c1", "movups", "xmm1, xmm0", 3},
      {k64, "f3 0f 10 45 f8", "movss", "xmm0, xmmword ptr [rbp-0x8]", 5},
      {k64, "f2 0f 11 05 00 00 00 00", "movsd", "xmmword ptr [rip+0x0], xmm0 ; 0x8", 8},
      {k64, "66 0f ef c0", "pxor", "xmm0, xmm0", 4},
      {k64, "0f ef c0", "pxor", "xmm0, xmm0", 3},
      {k64, "0f 57 c0", "xorps", "xmm0, xmm0", 3},
      {k64, "66 0f 57 c0", "xorpd", "xmm0, xmm0", 4},
      {k64, "f3 0f 58 c1", "addss", "xmm0, xmm1", 4},
      {k64, "f2 0f 5e c1", "divsd", "xmm0, xmm1", 4},
      {k64, "66 0f 51 c1", "sqrtpd", "xmm0, xmm1", 4},
      {k64, "0f 5d c1", "minps", "xmm0, xmm1", 3},
      {k64, "66 f3 0f 58 c1", "addpd", "xmm0, xmm1", 5},
      {k64, "f3 66 0f 58 c1", "addpd", "xmm0, xmm1", 5},
      {k64, "f3 0f 12 c1", "movlps", "xmm0, xmm1", 4},
      {k64, "f3 0f 6f 00", "movdqu", "xmm0, xmmword ptr [rax]", 4},
      {k64, "66 0f 7f 00", "movdqa", "xmmword ptr [rax], xmm0", 4},
      {k64, "66 48 0f 6e c0", "movq", "xmm0, rax", 5},
      {k64, "66 0f 6e c0", "movd", "xmm0, eax", 4},
      {k64, "66 0f 7e c0", "movd", "eax, xmm0", 4},
      {k64, "f3 0f 7e c1", "movq", "xmm0, xmm1", 4},
      {k64, "66 0f d6 c1", "movq", "xmm1, xmm0", 4},
      {k64, "f2 0f 2a c0", "cvtsi2sd", "xmm0, eax", 4},
      {k64, "f2 48 0f 2a c0", "cvtsi2sd", "xmm0, rax", 5},
      {k64, "f3 0f 2a 00", "cvtsi2ss", "xmm0, dword ptr [rax]", 4},
      {k64, "66 0f 2a c0", "cvtsi2pd", "xmm0, ax", 4},
      {k64, "f2 0f 2d c0", "cvt", "eax, xmm0", 4},
      {k64, "f3 48 0f 2c c1", "cvt", "rax, xmm1", 5},
      {k64, "44 0f 28 c8", "movaps", "xmm9, xmm0", 4},
      {k64, "41 0f 28 c1", "movaps", "xmm0, xmm9", 4},
      {k64, "0f 15 c0", "db", "0x0f", 1, false},
      {k64, "0f 6f c0", "db", "0x0f", 1, false},
      {k64, "0f", "db", "0x0f", 1, false},
  };
  for (const First& c : cases) CheckFirst(c);
}

// Gives one string per item, made of the decimal offset, the mnemonic and the operands. Bytes and
// confidence are left out, so tests that care about them look at the items directly.
std::vector<std::string> Summary(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) {
    // Without operands no space is added, so expected strings such as "1 nop" have none at the
    // end.
    out.push_back(std::to_string(it.offset) + " " + it.mnemonic + (it.operands.empty() ? "" : " " + it.operands));
  }
  return out;
}

// Checks where decoding resumes after an item that fails or stops early, which looking at first
// items cannot show.
TEST(X86Decode, ItemSequences) {
  struct Case {
    Arch arch;
    const char* hex;
    // Lists the items up to the end of the input. In 0f 01 d0 the 0f fails, and 01 d0 then decodes
    // by itself: d0 is 11 010 000, so edx is added to eax.
    std::vector<std::string> want;
  } cases[] = {
      // A REX byte before a legacy prefix is never applied.
      {k64, "48 66 90", {"0 db 0x48", "1 nop"}},
      {k64, "40", {"0 db 0x40"}},
      {k64, "48 48 90", {"0 db 0x48", "1 nop"}},
      // A truncated instruction: the first byte, then what the rest decodes to.
      {k32, "e8 00 00", {"0 db 0xe8", "1 add byte ptr [eax], al"}},
      {k64, "f3 f3", {"0 db 0xf3", "1 db 0xf3"}},
      {k64, "ff", {"0 db 0xff"}},
      {k64, "0f 01 d0", {"0 db 0x0f", "1 add eax, edx"}},
      // The bit-test group without a bit-test row leaves its immediate.
      {k64, "0f ba c0 05", {"0 (bad) eax", "3 db 0x05"}},
      {k64, "0f 6f c0", {"0 db 0x0f", "1 db 0x6f", "2 db 0xc0"}},
      {k64, "66 66 06 90", {"0 db 0x66", "1 db 0x66", "2 db 0x06", "3 nop"}},
  };
  // Comparing whole vectors also fails on a missing or an extra item.
  for (const Case& c : cases) EXPECT_EQ(Summary(Items(c.hex, c.arch)), c.want) << c.hex;
}

TEST(X86Decode, LimitsAndLongPrefixRuns) {
  EXPECT_TRUE(Items("", k64).empty());
  // Ten nops and a limit of 3: the limit counts items and leaves the rest of the input unread.
  EXPECT_EQ(Items("90 90 90 90 90 90 90 90 90 90", k64, 0, 3).size(), 3u);
  // Twenty 66 bytes and a nop are one item.
  kit::Bytes b(20, 0x66);
  b.push_back(0x90);
  auto items = Items(b, k64, 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mnemonic, "nop");
  // 21 bytes make 62 characters, so the prefixes are part of the item.
  EXPECT_EQ(items[0].bytes.size(), 21u * 3 - 1);

  // 64 KiB of 66 bytes: every byte a "db" item, the run read once.
  kit::Bytes run(65536, 0x66);
  // The limit of 1048576 is well above the 65536 items expected, so it cuts nothing off. Scanning
  // the run again for each start would take about 65536 * 65537 / 2 steps, over two billion, where
  // a single scan takes 65536.
  const auto recs = Decode(run, k64, 1 << 20);
  // The sizes must agree before the loop. Inside it, ASSERT ends the test at the first bad record
  // instead of reporting thousands of them.
  ASSERT_EQ(recs.size(), run.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(recs[i].Length, 1);
    ASSERT_EQ(recs[i].Mnemonic, "db");
  }
  // The same run before a nop is one item of the whole input.
  run.push_back(0x90);
  const auto one = Decode(run, k32, 0);
  ASSERT_EQ(one.size(), 1u);
  // 65536 prefixes plus the nop. The length has no upper bound here, unlike on a processor, which
  // accepts at most 15 bytes.
  EXPECT_EQ(one[0].Length, 65537);
  EXPECT_EQ(one[0].Mnemonic, "nop");
  // Prefix runs interrupted by bytes without an entry: each item starts
  // inside the run with the prefixes after it only.
  auto mixed = Items("26 64 66 f2 06 f3 a5", k64, 0x10);
  // Offsets are decimal, so base 0x10 starts at 16. The 06 does not decode, so each of the four
  // prefixes before it fails in turn. The run after it begins afresh, and its f3 applies to a5
  // without the earlier f2 or 66.
  EXPECT_EQ(Summary(mixed), (std::vector<std::string>{"16 db 0x26", "17 db 0x64", "18 db 0x66", "19 db 0xf2",
                                                       "20 db 0x06", "21 rep movsd"}));
  auto segs = Items("26 64 8b 00 65 8b 00", k64);
  // In the first item 64 comes after 26, so fs wins. The second item starts at offset 4 with a run
  // of its own and takes nothing over from the first.
  EXPECT_EQ(Summary(segs), (std::vector<std::string>{"0 mov eax, dword ptr fs:[rax]", "4 mov eax, dword ptr gs:[rax]"}));
}

TEST(X86Decode, TargetsWrapAndStayUnmasked) {
  // At the top of the signed range the sum wraps instead of overflowing.
  const auto items = Items("e9 ff ff ff 7f", k64, INT64_MAX - 4);
  ASSERT_EQ(items.size(), 1u);
  // INT64_MAX - 4 plus the length 5 wraps to the lowest value, -0x8000000000000000. Adding the
  // displacement 0x7fffffff gives -0x7fffffff80000001, printed with the sign after 0x.
  EXPECT_EQ(items[0].operands, "0x-7fffffff80000001");
  // The displacement is -0x80000000, and the five bytes of the call bring it to -0x7ffffffb. The
  // result is not cut to 32 bits although the mode is 32-bit.
  EXPECT_EQ(Items("e8 00 00 00 80", k32, 0)[0].operands, "0x-7ffffffb");
  // A negative base works the same way for RIP: -6 plus the six bytes of the instruction plus 0 is
  // exactly 0.
  EXPECT_EQ(Items("8b 05 00 00 00 00", k64, -6)[0].operands, "eax, dword ptr [rip+0x0] ; 0x0");
}

}  // namespace
}  // namespace quillmora::disasm
