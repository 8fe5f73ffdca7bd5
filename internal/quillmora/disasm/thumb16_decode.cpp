// Thumb: one 16-bit halfword at a time. The first halfword of a 32-bit
// Thumb-2 instruction is named on its own, like any other halfword.
#include "quillmora/disasm/arm.h"
#include "quillmora/disasm/word_decode.h"

namespace quillmora::disasm {

using word::Imm;
using word::Reg;
using word::SignExtend;

void DecodeThumb16(uint16_t h, Instruction& in) {
  const auto low = [&](unsigned shift) { return arm::kRegNames[(h >> shift) & 7]; };
  in.Confident = true;
  if (h == 0xBF00) {
    in.Mnemonic = "nop";
  } else if ((h & 0xFF87) == 0x4700 || (h & 0xFF87) == 0x4780) {
    in.Mnemonic = (h & 0x80) ? "blx" : "bx";
    Reg(in, arm::kRegNames[(h >> 3) & 15]);
  } else if ((h & 0xF800) == 0xE000) {
    in.Mnemonic = "b";
    word::Target(in, Operand::From::Start, 4 + SignExtend(h, 11) * 2);
  } else if ((h & 0xF000) == 0xD000 && ((h >> 8) & 15) != 15) {
    in.Mnemonic = arm::kBranchNames.Get(arm::kB, (h >> 8) & 15);
    word::Target(in, Operand::From::Start, 4 + SignExtend(h, 8) * 2);
  } else if ((h & 0xFF00) == 0xDF00) {
    in.Mnemonic = "svc";
    Imm(in, h & 0xFF, Operand::kHash);
  } else if ((h & 0xFE00) == 0xB400 || (h & 0xFE00) == 0xBC00) {
    const bool pop = (h & 0x0800) != 0;
    in.Mnemonic = pop ? "pop" : "push";
    uint32_t mask = h & 0xFF;
    if (h & 0x100) mask |= pop ? 0x8000 : 0x4000;
    word::Add(in, Operand::Kind::RegisterList).value = mask;
  } else if ((h & 0xE000) == 0x2000) {
    // movs, cmp, adds, subs of a low register and an 8-bit immediate.
    static constexpr std::string_view kNames[] = {"movs", "cmp", "adds", "subs"};
    in.Mnemonic = kNames[(h >> 11) & 3];
    Reg(in, low(8));
    Imm(in, h & 0xFF, Operand::kHash);
  } else if ((h & 0xFC00) == 0x4000) {
    in.Mnemonic = arm::kThumbAluNames[(h >> 6) & 15];
    Reg(in, low(0));
    Reg(in, low(3));
  } else if ((h & 0xFC00) == 0x1800) {
    in.Mnemonic = (h & 0x200) ? "subs" : "adds";
    Reg(in, low(0));
    Reg(in, low(3));
    Reg(in, low(6));
  } else if ((h & 0xE000) == 0x6000) {
    // The byte forms (bit 12) read as word transfers too.
    in.Mnemonic = (h & 0x800) ? "ldr" : "str";
    Reg(in, low(0));
    Operand& m = word::Add(in, Operand::Kind::Memory);
    m.reg = low(3);
    m.value = ((h >> 6) & 31) * 4;
    m.flags = Operand::kHasDisp;
  } else {
    word::Unknown(in, ".hword", h, 4);
  }
}

}  // namespace quillmora::disasm
