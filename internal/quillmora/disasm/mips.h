// The MIPS32 decoder's data: the conventional register names and the
// mnemonics of the opcode and SPECIAL funct rows, as compile-time tables.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quillmora::disasm::mips {

inline constexpr std::string_view kRegNames[] = {
    "$zero", "$at", "$v0", "$v1", "$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2",
    "$t3",   "$t4", "$t5", "$t6", "$t7", "$s0", "$s1", "$s2", "$s3", "$s4", "$s5",
    "$s6",   "$s7", "$t8", "$t9", "$k0", "$k1", "$gp", "$sp", "$fp", "$ra",
};

// How a row's operands read.
enum class Shape : uint8_t {
  None,      // not recognised: ".word"
  Shift,     // rd, rt, shamt
  Jr,        // rs
  Jalr,      // rd, rs
  Syscall,   // 0x code
  Three,     // rd, rs, rt
  Jump,      // absolute target in the 256 MiB region
  Branch,    // rs, rt, target
  ImmSigned,    // rt, rs, decimal
  ImmUnsigned,  // rt, rs, 0x
  Lui,       // rt, 0x
  Memory,    // rt, offset(rs)
};

struct Row {
  std::string_view name;
  Shape shape = Shape::None;
};

inline constexpr std::array<Row, 64> kSpecial = [] {
  std::array<Row, 64> t{};
  t[0] = {"sll", Shape::Shift};
  t[2] = {"srl", Shape::Shift};
  t[3] = {"sra", Shape::Shift};
  t[8] = {"jr", Shape::Jr};
  t[9] = {"jalr", Shape::Jalr};
  t[12] = {"syscall", Shape::Syscall};
  t[32] = {"add", Shape::Three};
  t[33] = {"addu", Shape::Three};
  t[34] = {"sub", Shape::Three};
  t[35] = {"subu", Shape::Three};
  t[36] = {"and", Shape::Three};
  t[37] = {"or", Shape::Three};
  t[38] = {"xor", Shape::Three};
  t[39] = {"nor", Shape::Three};
  t[42] = {"slt", Shape::Three};
  return t;
}();

inline constexpr std::array<Row, 64> kOpcodes = [] {
  std::array<Row, 64> t{};
  t[2] = {"j", Shape::Jump};
  t[3] = {"jal", Shape::Jump};
  t[4] = {"beq", Shape::Branch};
  t[5] = {"bne", Shape::Branch};
  t[8] = {"addi", Shape::ImmSigned};
  t[9] = {"addiu", Shape::ImmSigned};
  t[10] = {"slti", Shape::ImmSigned};
  t[12] = {"andi", Shape::ImmUnsigned};
  t[13] = {"ori", Shape::ImmUnsigned};
  t[14] = {"xori", Shape::ImmUnsigned};
  t[15] = {"lui", Shape::Lui};
  t[32] = {"lb", Shape::Memory};
  t[33] = {"lh", Shape::Memory};
  t[35] = {"lw", Shape::Memory};
  t[40] = {"sb", Shape::Memory};
  t[41] = {"sh", Shape::Memory};
  t[43] = {"sw", Shape::Memory};
  return t;
}();

}  // namespace quillmora::disasm::mips
