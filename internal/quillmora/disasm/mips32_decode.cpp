// MIPS32: the shifts, register jumps, syscall and three-register
// arithmetic of SPECIAL, the absolute jumps, beq and bne, the immediate
// arithmetic and logic, lui and the byte, halfword and word transfers.
// Delay slots are not treated specially: each word is named on its own.
#include "quillmora/disasm/mips.h"
#include "quillmora/disasm/word_decode.h"

namespace quillmora::disasm {

using word::Imm;
using word::Reg;

void DecodeMIPS32(uint32_t w, Instruction& in) {
  const unsigned opcode = w >> 26;
  const std::string_view rs = mips::kRegNames[(w >> 21) & 31];
  const std::string_view rt = mips::kRegNames[(w >> 16) & 31];
  const std::string_view rd = mips::kRegNames[(w >> 11) & 31];
  const auto simm = static_cast<int16_t>(w & 0xFFFF);
  in.Confident = true;
  if (w == 0) {
    in.Mnemonic = "nop";
    return;
  }
  const mips::Row& row = opcode == 0 ? mips::kSpecial[w & 63] : mips::kOpcodes[opcode];
  in.Mnemonic = row.name;
  switch (row.shape) {
    case mips::Shape::None: word::Unknown(in, ".word", w, 8); break;
    case mips::Shape::Shift:
      Reg(in, rd);
      Reg(in, rt);
      Imm(in, (w >> 6) & 31, Operand::kDecimal);
      break;
    case mips::Shape::Jr: Reg(in, rs); break;
    case mips::Shape::Jalr:
      Reg(in, rd);
      Reg(in, rs);
      break;
    case mips::Shape::Syscall: Imm(in, (w >> 6) & 0xFFFFF, 0); break;
    case mips::Shape::Three:
      Reg(in, rd);
      Reg(in, rs);
      Reg(in, rt);
      break;
    case mips::Shape::Jump: word::Target(in, Operand::From::Region, static_cast<int64_t>(w & 0x03FFFFFF) * 4); break;
    case mips::Shape::Branch:
      Reg(in, rs);
      Reg(in, rt);
      word::Target(in, Operand::From::Start, 4 + int64_t{simm} * 4);
      break;
    case mips::Shape::ImmSigned:
      Reg(in, rt);
      Reg(in, rs);
      Imm(in, simm, Operand::kDecimal);
      break;
    case mips::Shape::ImmUnsigned:
      Reg(in, rt);
      Reg(in, rs);
      Imm(in, w & 0xFFFF, 0);
      break;
    case mips::Shape::Lui:
      Reg(in, rt);
      Imm(in, w & 0xFFFF, 0);
      break;
    case mips::Shape::Memory: {
      Reg(in, rt);
      Operand& m = word::Add(in, Operand::Kind::Memory);
      m.reg = rs;
      m.value = simm;
      break;
    }
  }
}

}  // namespace quillmora::disasm
