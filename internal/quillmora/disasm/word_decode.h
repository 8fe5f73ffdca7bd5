// The fixed-width decoders: each names one word (or Thumb halfword) and
// fills the record's mnemonic, confidence and operands; the word loop in
// disasm.cpp sets its position and length. Targets stay relative in the
// record (Operand::From), so a decoder never sees an address.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillmora/disasm/disasm.h"

namespace quillmora::disasm {

void DecodeAArch64(uint32_t w, Instruction& in);
void DecodeARM32(uint32_t w, Instruction& in);
void DecodeThumb16(uint16_t h, Instruction& in);
void DecodeMIPS32(uint32_t w, Instruction& in);

// Operand builders shared by the word decoders. in starts as a default
// record, so each new operand starts from a default Operand.
namespace word {

inline Operand& Add(Instruction& in, Operand::Kind kind) {
  Operand& o = in.Operands[in.OperandCount++];
  o.kind = kind;
  return o;
}

inline void Reg(Instruction& in, std::string_view name, Operand::Shift shift = Operand::Shift::None,
                uint8_t amount = 0) {
  Operand& o = Add(in, Operand::Kind::Register);
  o.reg = name;
  o.shift = shift;
  o.amount = amount;
}

// "#0x%x" (kHash), "0x%x", or "%d" (kDecimal, value signed).
inline void Imm(Instruction& in, int64_t value, uint8_t flags, Operand::Shift shift = Operand::Shift::None,
                uint8_t amount = 0) {
  Operand& o = Add(in, Operand::Kind::Immediate);
  o.value = value;
  o.flags = flags;
  o.shift = shift;
  o.amount = amount;
}

inline void Target(Instruction& in, Operand::From from, int64_t value) {
  Operand& o = Add(in, Operand::Kind::Target);
  o.from = from;
  o.value = value;
}

// A unit no row recognises: ".word 0x%08x" or ".hword 0x%04x".
inline void Unknown(Instruction& in, std::string_view mnemonic, uint32_t value, uint8_t digits) {
  in.Mnemonic = mnemonic;
  in.Confident = false;
  Operand& o = Add(in, Operand::Kind::Immediate);
  o.value = value;
  o.size = digits;
}

// The low n bits of v as a two's-complement number.
constexpr int64_t SignExtend(uint64_t v, unsigned n) {
  const uint64_t m = uint64_t{1} << (n - 1);
  v &= (uint64_t{1} << n) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

}  // namespace word

}  // namespace quillmora::disasm
