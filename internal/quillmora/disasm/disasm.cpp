/*
 * Turns bytes into instruction records, and a record into its operand text. Decode hands x86 input
 * to its decoder and cuts that of other architectures into raw "db" chunks. FormatOperands works
 * from one record, that record's own bytes and its address, because relative operands are stored
 * as displacements and become addresses only in the text. Text is appended to the caller's string,
 * which is not cleared here.
 */
#include "quillmora/disasm/disasm.h"

#include <algorithm>

#include "quillmora/disasm/x86_decode.h"

namespace quillmora::disasm {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// "0x%x" of an unsigned value.
void AppendHex(std::string& out, uint64_t v) {
  // 64 bits make at most 16 hex digits. They come out lowest first and are copied in reverse; the
  // do-while still gives "0x0" for zero.
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kHexDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  out += "0x";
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
  // An item takes at least one byte, so the input size bounds the count and a huge max reserves no
  // more than that.
  out.reserve(static_cast<size_t>(std::min<int64_t>(max, static_cast<int64_t>(data.size()))));
  switch (arch) {
    case Arch::X86: x86::DecodeX86(data, false, max, out); break;
    case Arch::X86_64: x86::DecodeX86(data, true, max, out); break;
    default: RawItems(data, max, out); break;
  }
  return out;
}

void FormatOperands(std::string& out, Arch /*arch*/, const Instruction& in, kit::ByteView bytes, int64_t address) {
  // Tested by mnemonic, not architecture, so a byte the x86 decoder rejects prints like a raw
  // chunk.
  if (in.Mnemonic == "db") {
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out += ',';
      out += "0x";
      out += kHexDigits[bytes[i] >> 4];
      out += kHexDigits[bytes[i] & 15];
    }
    return;
  }
  // Kept until the operands are written, so the resolved address comes last: at 0x1000, length 7
  // and "[rip+0x10]" end in " ; 0x1017".
  const Operand* rip = nullptr;
  for (uint8_t i = 0; i < in.OperandCount; ++i) {
    const Operand& o = in.Operands[i];
    if (i != 0) out += ", ";
    switch (o.kind) {
      case Operand::Kind::None: break;
      case Operand::Kind::Register: out += o.reg; break;
      case Operand::Kind::Immediate: AppendHex(out, static_cast<uint64_t>(o.value)); break;
      case Operand::Kind::Target: AppendSignedTarget(out, AfterEnd(address, in.Length, o.value)); break;
      case Operand::Kind::Memory:
        AppendMemory(out, o);
        if (o.flags & Operand::kRip) rip = &o;
        break;
    }
  }
  if (rip != nullptr) {
    out += " ; ";
    AppendSignedTarget(out, AfterEnd(address, in.Length, rip->value));
  }
}

}  // namespace quillmora::disasm
