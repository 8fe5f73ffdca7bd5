// The AArch64 decoder's data: register names by number and size, the
// condition names, and the hint names, as compile-time tables.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quillmora::disasm::a64 {

// Register 31 is the zero register in data operands...
inline constexpr std::string_view kX[32] = {
    "x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14",
    "x15", "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27",
    "x28", "x29", "x30", "xzr",
};
inline constexpr std::string_view kW[32] = {
    "w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11", "w12", "w13", "w14",
    "w15", "w16", "w17", "w18", "w19", "w20", "w21", "w22", "w23", "w24", "w25", "w26", "w27",
    "w28", "w29", "w30", "wzr",
};
// ...and the stack pointer as a base and in add and subtract immediate.
constexpr std::array<std::string_view, 32> WithStackPointer(const std::string_view (&names)[32], std::string_view sp) {
  std::array<std::string_view, 32> out{};
  for (size_t i = 0; i < 31; ++i) out[i] = names[i];
  out[31] = sp;
  return out;
}
inline constexpr auto kXsp = WithStackPointer(kX, "sp");
inline constexpr auto kWsp = WithStackPointer(kW, "wsp");

inline constexpr std::string_view kCondBranchNames[] = {"b.eq", "b.ne", "b.cs", "b.cc", "b.mi", "b.pl",
                                                        "b.vs", "b.vc", "b.hi", "b.ls", "b.ge", "b.lt",
                                                        "b.gt", "b.le", "b.al", "b.nv"};

// The hints by number; the others read "hint #n".
inline constexpr std::string_view kHintNames[] = {"nop", "yield", "wfe", "wfi", "sev", "sevl"};

}  // namespace quillmora::disasm::a64
