#include "quillmora/disasm/disasm.h"

#include <algorithm>

#include "quillmora/disasm/word_decode.h"
#include "quillmora/disasm/x86_decode.h"

namespace quillmora::disasm {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// "0x%x" of an unsigned value, with at least digits hex digits.
void AppendHex(std::string& out, uint64_t v, unsigned digits = 0) {
  char buf[16];
  unsigned n = 0;
  do {
    buf[n++] = kHexDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  out += "0x";
  for (unsigned i = n; i < digits; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// "0x%x" of a signed value: below zero, "0x-" and the magnitude.
void AppendSignedTarget(std::string& out, int64_t v) {
  if (v < 0) {
    out += "0x-";
    const std::string::size_type at = out.size();
    // Negating as unsigned also works for the lowest int64_t, whose magnitude has no signed form.
    // AppendHex writes its own "0x" after the sign, so those two characters are erased: -16
    // becomes "0x-10".
    AppendHex(out, 0 - static_cast<uint64_t>(v));
    out.erase(at, 2);
    return;
  }
  AppendHex(out, static_cast<uint64_t>(v));
}

// A displacement inside brackets: "+0x10", "-0x8", "+0x0".
void AppendSignedDisp(std::string& out, int64_t v) {
  if (v < 0) {
    out += '-';
    AppendHex(out, 0 - static_cast<uint64_t>(v));
  } else {
    out += '+';
    AppendHex(out, static_cast<uint64_t>(v));
  }
}

std::string_view PtrKeyword(uint8_t bytes) {
  switch (bytes) {
    case 1: return "byte ptr ";
    case 2: return "word ptr ";
    case 8: return "qword ptr ";
    case 16: return "xmmword ptr ";
    default: return "dword ptr ";
  }
}

// Relative targets are taken from the end of the instruction; the sum wraps
// like the machine's own arithmetic.
int64_t AfterEnd(int64_t address, int64_t length, int64_t disp) {
  // Signed overflow would be undefined, so the sum is unsigned. A 5-byte jump at 0x400000 with
  // displacement -5 targets 0x400000, itself.
  return static_cast<int64_t>(static_cast<uint64_t>(address) + static_cast<uint64_t>(length) +
                              static_cast<uint64_t>(disp));
}

void AppendMemory(std::string& out, const Operand& o) {
  if (o.size != 0) out += PtrKeyword(o.size);
  if (!o.seg.empty()) {
    out += o.seg;
    out += ':';
  }
  out += '[';
  if (o.flags & Operand::kRip) {
    out += "rip";
    AppendSignedDisp(out, o.value);
  } else {
    out += o.reg;
    if (!o.index.empty()) {
      if (!o.reg.empty()) out += '+';
      out += o.index;
      if (o.scale != 1) {
        out += '*';
        out += static_cast<char>('0' + o.scale);
      }
    }
    if (o.flags & Operand::kHasDisp) {
      // With no register the value is an address and prints without a sign, as in "[0x10]" against
      // "[eax+0x10]".
      if (o.reg.empty() && o.index.empty()) {
        AppendHex(out, static_cast<uint64_t>(o.value));
      } else {
        AppendSignedDisp(out, o.value);
      }
    }
  }
  out += ']';
}

void AppendDecimal(std::string& out, int64_t v) {
  char buf[24];
  int n = 0;
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (v < 0) out += '-';
  while (n > 0) out += buf[--n];
}

// ", lsl #16", ", rrx"; nothing when there is no shift.
void AppendShift(std::string& out, Operand::Shift shift, uint8_t amount) {
  static constexpr std::string_view kNames[] = {"", ", lsl #", ", lsr #", ", asr #", ", ror #", ", rrx"};
  if (shift == Operand::Shift::None) return;
  out += kNames[static_cast<uint8_t>(shift)];
  if (shift != Operand::Shift::Rrx) AppendDecimal(out, amount);
}

void AppendImmediate(std::string& out, const Operand& o) {
  if (o.flags & Operand::kHash) out += '#';
  if (o.flags & Operand::kDecimal) {
    AppendDecimal(out, o.value);
  } else {
    AppendHex(out, static_cast<uint64_t>(o.value), o.size);
  }
  AppendShift(out, o.shift, o.amount);
}

// Where a Target points; the sums wrap like the machine's own arithmetic.
int64_t TargetOf(const Operand& o, int64_t address, int64_t length) {
  const auto a = static_cast<uint64_t>(address);
  const auto v = static_cast<uint64_t>(o.value);
  switch (o.from) {
    case Operand::From::End: return AfterEnd(address, length, o.value);
    case Operand::From::Start: return static_cast<int64_t>(a + v);
    case Operand::From::Page: return static_cast<int64_t>((a & ~uint64_t{0xFFF}) + v);
    case Operand::From::Region: return static_cast<int64_t>(((a + 4) & ~uint64_t{0x0FFFFFFF}) | v);
  }
  return 0;
}

// The ARM family's "[x1]", "[r1, #-0x4]!", "[r1], #0x4".
void AppendArmMemory(std::string& out, const Operand& o) {
  out += '[';
  out += o.reg;
  if (o.flags & Operand::kPostIndex) out += ']';
  if (o.flags & (Operand::kHasDisp | Operand::kPostIndex)) {
    out += ", #";
    if (o.flags & Operand::kNegative) out += '-';
    AppendHex(out, static_cast<uint64_t>(o.value));
  }
  if (!(o.flags & Operand::kPostIndex)) out += ']';
  if (o.flags & Operand::kWriteback) out += '!';
}

// MIPS's "-4($a0)".
void AppendMipsMemory(std::string& out, const Operand& o) {
  AppendDecimal(out, o.value);
  out += '(';
  out += o.reg;
  out += ')';
}

// ARM register names by number, for register lists.
constexpr std::string_view kArmListNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                              "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

// "{r4-r7, lr}": runs of consecutive registers as their first and last.
void AppendRegisterList(std::string& out, uint32_t mask) {
  out += '{';
  bool first = true;
  for (unsigned r = 0; r < 16;) {
    if (!(mask >> r & 1)) {
      ++r;
      continue;
    }
    unsigned last = r;
    while (last + 1 < 16 && (mask >> (last + 1) & 1)) ++last;
    if (!first) out += ", ";
    first = false;
    out += kArmListNames[r];
    if (last != r) {
      out += '-';
      out += kArmListNames[last];
    }
    r = last + 1;
  }
  out += '}';
}

// W-byte units in the loop's byte order, each named by decode; the bytes
// left over that cannot form a unit become one-byte "db" items.
template <size_t W, bool BigEndian, typename Unit, void (*decode)(Unit, Instruction&)>
void WordItems(kit::ByteView data, int64_t max, std::vector<Instruction>& out) {
  const size_t n = data.size();
  const auto limit = static_cast<size_t>(max);
  size_t p = 0;
  for (; p + W <= n && out.size() < limit; p += W) {
    uint32_t v = 0;
    for (size_t i = 0; i < W; ++i) {
      if constexpr (BigEndian) {
        v = v << 8 | data[p + i];
      } else {
        v |= static_cast<uint32_t>(data[p + i]) << (8 * i);
      }
    }
    Instruction& in = out.emplace_back();
    in.Position = static_cast<int64_t>(p);
    in.Length = W;
    decode(static_cast<Unit>(v), in);
  }
  for (; p < n && out.size() < limit; ++p) {
    Instruction& in = out.emplace_back();
    in.Position = static_cast<int64_t>(p);
    in.Length = 1;
    in.Mnemonic = "db";
  }
}

void RawItems(kit::ByteView data, int64_t max, std::vector<Instruction>& out) {
  const int64_t n = static_cast<int64_t>(data.size());
  for (int64_t p = 0; p < n && static_cast<int64_t>(out.size()) < max; p += kRawItemBytes) {
    Instruction in;
    in.Position = p;
    // The last chunk takes what is left: 20 bytes give items of 16 and 4.
    in.Length = std::min(kRawItemBytes, n - p);
    in.Mnemonic = "db";
    out.push_back(in);
  }
}

}  // namespace

std::vector<Instruction> Decode(kit::ByteView data, Arch arch, int64_t max) {
  if (max <= 0) max = kDefaultMaxItems;
  std::vector<Instruction> out;
  // At most one item per byte, per unit or per chunk.
  const int64_t n = static_cast<int64_t>(data.size());
  int64_t most = n;
  switch (arch) {
    case Arch::X86:
    case Arch::X86_64: break;
    case Arch::Thumb16: most = n / 2 + 1; break;
    case Arch::Raw: most = n / kRawItemBytes + 1; break;
    default: most = n / 4 + 3; break;
  }
  out.reserve(static_cast<size_t>(std::min(max, most)));
  switch (arch) {
    case Arch::X86: x86::DecodeX86(data, false, max, out); break;
    case Arch::X86_64: x86::DecodeX86(data, true, max, out); break;
    case Arch::AArch64: WordItems<4, false, uint32_t, DecodeAArch64>(data, max, out); break;
    case Arch::ARM32: WordItems<4, false, uint32_t, DecodeARM32>(data, max, out); break;
    case Arch::Thumb16: WordItems<2, false, uint16_t, DecodeThumb16>(data, max, out); break;
    case Arch::MIPS32BE: WordItems<4, true, uint32_t, DecodeMIPS32>(data, max, out); break;
    case Arch::MIPS32LE: WordItems<4, false, uint32_t, DecodeMIPS32>(data, max, out); break;
    case Arch::Raw: RawItems(data, max, out); break;
  }
  return out;
}

void FormatOperands(std::string& out, Arch arch, const Instruction& in, kit::ByteView bytes, int64_t address) {
  if (in.Mnemonic == "db") {
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out += ',';
      out += "0x";
      out += kHexDigits[bytes[i] >> 4];
      out += kHexDigits[bytes[i] & 15];
    }
    return;
  }
  const Operand* rip = nullptr;
  for (uint8_t i = 0; i < in.OperandCount; ++i) {
    const Operand& o = in.Operands[i];
    if (i != 0) out += ", ";
    switch (o.kind) {
      case Operand::Kind::None: break;
      case Operand::Kind::Register:
        out += o.reg;
        AppendShift(out, o.shift, o.amount);
        break;
      case Operand::Kind::Immediate: AppendImmediate(out, o); break;
      case Operand::Kind::Target: AppendSignedTarget(out, TargetOf(o, address, in.Length)); break;
      case Operand::Kind::RegisterList: AppendRegisterList(out, static_cast<uint32_t>(o.value)); break;
      case Operand::Kind::Memory:
        switch (arch) {
          case Arch::MIPS32BE:
          case Arch::MIPS32LE: AppendMipsMemory(out, o); break;
          case Arch::AArch64:
          case Arch::ARM32:
          case Arch::Thumb16: AppendArmMemory(out, o); break;
          default:
            AppendMemory(out, o);
            if (o.flags & Operand::kRip) rip = &o;
            break;
        }
        break;
    }
  }
  if (rip != nullptr) {
    out += " ; ";
    AppendSignedTarget(out, AfterEnd(address, in.Length, rip->value));
  }
}

}  // namespace quillmora::disasm
