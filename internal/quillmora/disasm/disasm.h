// Linear disassembly of a byte string: one instruction after the other from
// the first byte, in the architecture the caller names. Never sees a
// document and never fails.
//
// Decoding and text are two steps: Decode makes small instruction records
// (a mnemonic from the decoder's tables, a length, up to four operands),
// and the texts the client sees (the hex of the bytes, the operand text)
// are made from a record and its bytes only when the reply is written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"

namespace quillmora::disasm {

// Items made when the caller's limit is 0 or less.
inline constexpr int64_t kDefaultMaxItems = 4096;
// Bytes of one raw item of an architecture without a decoder.
inline constexpr int64_t kRawItemBytes = 16;

enum class Arch : uint8_t { Raw, X86, X86_64, ARM32, Thumb16, AArch64, MIPS32BE, MIPS32LE };

// Names matched exactly: "x86", "x86_64", "arm"/"arm32", "thumb"/"thumb16"/
// "t16", "arm64"/"aarch64", "mips"/"mips32"/"mipsbe", "mipsel"/"mipsle";
// any other name is Raw.
constexpr Arch ParseArch(std::string_view name) {
  if (name == "x86") return Arch::X86;
  if (name == "x86_64") return Arch::X86_64;
  if (name == "arm" || name == "arm32") return Arch::ARM32;
  if (name == "thumb" || name == "thumb16" || name == "t16") return Arch::Thumb16;
  if (name == "arm64" || name == "aarch64") return Arch::AArch64;
  if (name == "mips" || name == "mips32" || name == "mipsbe") return Arch::MIPS32BE;
  if (name == "mipsel" || name == "mipsle") return Arch::MIPS32LE;
  return Arch::Raw;
}

// One operand as decoded; its text is made by FormatOperands.
struct Operand {
  enum class Kind : uint8_t { None, Register, Immediate, Memory, Target, RegisterList };
  // A shift written after a register or an immediate: ", lsl #16", ", rrx".
  enum class Shift : uint8_t { None, Lsl, Lsr, Asr, Ror, Rrx };
  // What a Target's value is added to.
  enum class From : uint8_t {
    End,     // the end of the instruction (x86)
    Start,   // the instruction's own address; a pipeline bias is in the value
    Page,    // the address with its low 12 bits cleared
    Region,  // the value replaces the low 28 bits of the address + 4
  };
  // Memory flags.
  static constexpr uint8_t kHasDisp = 1;     // a displacement was encoded (shown even when 0)
  static constexpr uint8_t kRip = 2;         // relative to the next instruction
  static constexpr uint8_t kNegative = 4;    // the displacement is subtracted ("#-0x0" included)
  static constexpr uint8_t kWriteback = 8;   // the base is updated before the access ("!")
  static constexpr uint8_t kPostIndex = 16;  // the base is updated after the access ("[r1], #0x4")
  // Immediate flags.
  static constexpr uint8_t kHash = 1;     // written "#0x..."
  static constexpr uint8_t kDecimal = 2;  // a signed decimal number instead of hex
  Kind kind = Kind::None;
  uint8_t scale = 0;  // Memory: the index's scale (1, 2, 4, 8)
  // Memory: the access width in bytes (0 when not shown); Immediate: the
  // least number of hex digits (".word 0x0000002a").
  uint8_t size = 0;
  uint8_t flags = 0;  // Memory: kHasDisp, kRip, ...; Immediate: kHash, kDecimal
  Shift shift = Shift::None;  // Register, Immediate
  uint8_t amount = 0;         // the shift's amount, decimal
  From from = From::End;      // Target
  // Register: its name, or a fixed operand text (the shift count "1");
  // Memory: the base register ("" when none).
  std::string_view reg;
  std::string_view index;  // Memory: the index register ("" when none)
  std::string_view seg;    // Memory: the segment override ("" when none)
  // Immediate: the value's bits, printed unsigned unless kDecimal; Memory:
  // the displacement (its magnitude when kNegative), or the absolute address
  // (already masked to the address size) when there is neither base nor
  // index; Target: the displacement from the point its From names (the
  // bits below bit 28 for Region); RegisterList: the mask of ARM registers.
  int64_t value = 0;
};

// One decoded unit. Mnemonic points into the decoder's static tables
// (".word", ".hword" or "db" for units it does not recognise, "db" for a
// single byte or a raw chunk).
struct Instruction {
  int64_t Position = 0;  // of the first byte, in the bytes given to Decode
  // Bytes taken: prefixes are not limited in number, so an x86 unit may be
  // as long as its input.
  int64_t Length = 0;
  std::string_view Mnemonic;
  bool Confident = false;  // the decoder recognised the unit
  uint8_t OperandCount = 0;
  std::array<Operand, 4> Operands{};
};

// At most max records (kDefaultMaxItems when max is 0 or less), in input
// order, covering the bytes from the first.
std::vector<Instruction> Decode(kit::ByteView data, Arch arch, int64_t max);

// The operand text of one record, appended to out: the decoder's syntax for
// its architecture, numbers in lowercase hex, targets as "0x%x" of a signed
// value; a "db" item's bytes as "0x%02x" values joined by ",". Memory
// operands read "[rbx+0x8]" for x86, "[x1, #0x8]" for the ARM family and
// "8($a0)" for MIPS. bytes are the record's own; address is the document
// offset of its first byte.
void FormatOperands(std::string& out, Arch arch, const Instruction& in, kit::ByteView bytes, int64_t address);

// Whether the architecture has a decoder here; the items of any other one
// are raw chunks and carry RawNote.
constexpr bool HasDecoder(Arch arch) { return arch != Arch::Raw; }

// The note of a raw item: the architecture name as given, then
// " decode not implemented; raw bytes only".
inline std::string RawNote(std::string_view arch_name) {
  return std::string(arch_name) + " decode not implemented; raw bytes only";
}

}  // namespace quillmora::disasm
