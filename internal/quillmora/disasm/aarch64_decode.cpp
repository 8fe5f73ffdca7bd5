// AArch64: branches, compare-and-branch, wide moves, PC-relative
// addresses, add and subtract immediate, unsigned-offset and literal loads
// and stores, register moves, svc, brk and the hints.
#include <iterator>

#include "quillmora/disasm/aarch64.h"
#include "quillmora/disasm/word_decode.h"

namespace quillmora::disasm {

using word::Imm;
using word::Reg;
using word::SignExtend;

void DecodeAArch64(uint32_t w, Instruction& in) {
  const bool sf = (w >> 31) != 0;
  const unsigned rd = w & 31;
  const unsigned rn = (w >> 5) & 31;
  const auto sized = [&](unsigned r) { return sf ? a64::kX[r] : a64::kW[r]; };
  in.Confident = true;
  const uint32_t noRn = w & ~(31u << 5);
  if (w == 0xD503201F) {
    in.Mnemonic = "nop";
  } else if (noRn == 0xD65F0000) {
    in.Mnemonic = "ret";
    if (rn != 30) Reg(in, a64::kX[rn]);
  } else if (noRn == 0xD61F0000 || noRn == 0xD63F0000) {
    in.Mnemonic = noRn == 0xD61F0000 ? "br" : "blr";
    Reg(in, a64::kX[rn]);
  } else if ((w & 0x7C000000) == 0x14000000) {
    in.Mnemonic = sf ? "bl" : "b";
    word::Target(in, Operand::From::Start, SignExtend(w, 26) * 4);
  } else if ((w & 0xFF000010) == 0x54000000) {
    in.Mnemonic = a64::kCondBranchNames[w & 15];
    word::Target(in, Operand::From::Start, SignExtend(w >> 5, 19) * 4);
  } else if ((w & 0x7E000000) == 0x34000000) {
    in.Mnemonic = (w & 0x01000000) ? "cbnz" : "cbz";
    Reg(in, sized(rd));
    word::Target(in, Operand::From::Start, SignExtend(w >> 5, 19) * 4);
  } else if ((w & 0x1F800000) == 0x12800000) {
    static constexpr std::string_view kNames[] = {"movn", "movn", "movz", "movk"};
    in.Mnemonic = kNames[(w >> 29) & 3];
    Reg(in, sized(rd));
    const unsigned hw = (w >> 21) & 3;
    Imm(in, (w >> 5) & 0xFFFF, Operand::kHash, hw != 0 ? Operand::Shift::Lsl : Operand::Shift::None,
        static_cast<uint8_t>(hw * 16));
  } else if ((w & 0x1F000000) == 0x10000000) {
    const int64_t imm = SignExtend((((w >> 5) & 0x7FFFF) << 2) | ((w >> 29) & 3), 21);
    in.Mnemonic = sf ? "adrp" : "adr";
    Reg(in, a64::kX[rd]);
    if (sf) {
      word::Target(in, Operand::From::Page, imm * 4096);
    } else {
      word::Target(in, Operand::From::Start, imm);
    }
  } else if ((w & 0x1F000000) == 0x11000000) {
    // Register 31 is the stack pointer here, except as the destination of
    // the flag-setting forms, where it is the zero register.
    in.Mnemonic = (w & 0x40000000) ? "sub" : "add";
    const bool flags = (w & 0x20000000) != 0;
    Reg(in, flags ? sized(rd) : (sf ? a64::kXsp[rd] : a64::kWsp[rd]));
    Reg(in, sf ? a64::kXsp[rn] : a64::kWsp[rn]);
    Imm(in, (w >> 10) & 0xFFF, Operand::kHash, (w & 0x00400000) ? Operand::Shift::Lsl : Operand::Shift::None, 12);
  } else if ((w & 0x3F800000) == 0x39000000) {
    const unsigned size = w >> 30;
    in.Mnemonic = (w & 0x00400000) ? "ldr" : "str";
    Reg(in, size == 3 ? a64::kX[rd] : a64::kW[rd]);
    Operand& m = word::Add(in, Operand::Kind::Memory);
    m.reg = a64::kXsp[rn];
    m.value = static_cast<int64_t>(((w >> 10) & 0xFFF) << size);
    if (m.value != 0) m.flags = Operand::kHasDisp;
  } else if ((w & 0xBF000000) == 0x18000000) {
    in.Mnemonic = "ldr";
    Reg(in, (w & 0x40000000) ? a64::kX[rd] : a64::kW[rd]);
    word::Target(in, Operand::From::Start, SignExtend(w >> 5, 19) * 4);
  } else if ((w & 0x7F200000) == 0x2A000000) {
    // The shift of the second register is not shown.
    const unsigned rm = (w >> 16) & 31;
    const bool mov = rn == 31 && ((w >> 10) & 63) == 0 && ((w >> 22) & 3) == 0;
    in.Mnemonic = mov ? "mov" : "orr";
    Reg(in, sized(rd));
    if (!mov) Reg(in, sized(rn));
    Reg(in, sized(rm));
  } else if ((w & 0xFFE0001F) == 0xD4000001 || (w & 0xFFE0001F) == 0xD4200000) {
    in.Mnemonic = (w & 0x00200000) ? "brk" : "svc";
    Imm(in, (w >> 5) & 0xFFFF, Operand::kHash);
  } else if ((w & ~(127u << 5)) == 0xD503201F) {
    const unsigned h = (w >> 5) & 127;
    if (h < std::size(a64::kHintNames)) {
      in.Mnemonic = a64::kHintNames[h];
    } else {
      in.Mnemonic = "hint";
      Imm(in, h, Operand::kHash);
    }
  } else {
    word::Unknown(in, ".word", w, 8);
  }
}

}  // namespace quillmora::disasm
