// ARM (A32): branches, supervisor calls, push and pop, single word and
// byte transfers and the data-processing operations; every other word
// with bits 27..26 = 00 (multiplies, swaps, halfword transfers, status
// moves) reads as a data-processing operation.
#include <bit>

#include "quillmora/disasm/arm.h"
#include "quillmora/disasm/word_decode.h"

namespace quillmora::disasm {

using word::Imm;
using word::Reg;

void DecodeARM32(uint32_t w, Instruction& in) {
  const unsigned cond = w >> 28;
  const auto reg = [&](unsigned shift) { return arm::kRegNames[(w >> shift) & 15]; };
  in.Confident = true;
  if ((w & 0x0FFFFFF0) == 0x012FFF10) {
    in.Mnemonic = arm::kBranchNames.Get(arm::kBx, cond);
    Reg(in, reg(0));
  } else if (((w >> 24) & 15) == 15) {
    in.Mnemonic = arm::kBranchNames.Get(arm::kSvc, cond);
    Imm(in, w & 0xFFFFFF, Operand::kHash);
  } else if (((w >> 25) & 7) == 5) {
    in.Mnemonic = arm::kBranchNames.Get((w & 0x01000000) ? arm::kBl : arm::kB, cond);
    word::Target(in, Operand::From::Start, 8 + word::SignExtend(w, 24) * 4);
  } else if ((w >> 16) == 0xE92D || (w >> 16) == 0xE8BD) {
    in.Mnemonic = (w >> 16) == 0xE92D ? "push" : "pop";
    word::Add(in, Operand::Kind::RegisterList).value = w & 0xFFFF;
  } else if (((w >> 26) & 3) == 1) {
    // Bit 25 (a register offset) is not looked at: the low 12 bits read as
    // an immediate offset either way.
    const bool p = (w >> 24) & 1;
    const bool u = (w >> 23) & 1;
    const bool wb = (w >> 21) & 1;
    const uint32_t imm = w & 0xFFF;
    in.Mnemonic = arm::kTransferNames.Get(((w >> 20) & 1) * 2 + ((w >> 22) & 1), cond);
    Reg(in, reg(12));
    Operand& m = word::Add(in, Operand::Kind::Memory);
    m.reg = reg(16);
    m.value = imm;
    if (!u) m.flags |= Operand::kNegative;
    if (!p) {
      m.flags |= Operand::kPostIndex;
    } else if (imm != 0 || wb) {
      m.flags |= Operand::kHasDisp;
      if (wb) m.flags |= Operand::kWriteback;
    }
  } else if (((w >> 26) & 3) == 0) {
    const unsigned op = (w >> 21) & 15;
    const bool compare = op >= 8 && op <= 11;
    in.Mnemonic = arm::kDataProcSuffixed.Get(op, cond, ((w >> 20) & 1) && !compare);
    if (compare) {
      Reg(in, reg(16));
    } else if (op == 13 || op == 15) {
      Reg(in, reg(12));
    } else {
      Reg(in, reg(12));
      Reg(in, reg(16));
    }
    if (w & 0x02000000) {
      // rotr is defined for every count, a rotation of 0 included.
      Imm(in, std::rotr(w & 0xFFu, static_cast<int>(((w >> 8) & 15) * 2)), Operand::kHash);
    } else if (((w >> 4) & 0xFF) == 0) {
      Reg(in, reg(0));
    } else {
      // The register-specified shift bit (4) is not looked at: bits 11..7
      // read as the amount either way.
      const unsigned type = (w >> 5) & 3;
      unsigned amount = (w >> 7) & 31;
      auto shift = static_cast<Operand::Shift>(type + 1);
      if (amount == 0 && type == 3) {
        shift = Operand::Shift::Rrx;
      } else if (amount == 0 && (type == 1 || type == 2)) {
        amount = 32;
      }
      Reg(in, reg(0), shift, static_cast<uint8_t>(amount));
    }
  } else {
    word::Unknown(in, ".word", w, 8);
  }
}

}  // namespace quillmora::disasm
