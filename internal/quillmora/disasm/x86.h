// The x86 decoder's data: register and condition names and the opcode maps
// (one-byte, 0F two-byte and the SSE rows of the 0F map), as compile-time
// tables. The decoder (x86_decode.cpp) walks them; the texts are made later
// by FormatOperands.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quillmora::disasm::x86 {

inline constexpr std::string_view kReg8Names[] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
inline constexpr std::string_view kReg8RexNames[] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                                                     "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
inline constexpr std::string_view kReg16Names[] = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                                                   "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
inline constexpr std::string_view kReg32Names[] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                                   "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
inline constexpr std::string_view kReg64Names[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                                   "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
inline constexpr std::string_view kXmmNames[] = {"xmm0", "xmm1", "xmm2",  "xmm3",  "xmm4",  "xmm5",  "xmm6",  "xmm7",
                                                 "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};
inline constexpr std::string_view kMem16BaseNames[] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};
inline constexpr std::string_view kSegRegNames[] = {"es", "cs", "ss", "ds", "fs", "gs", "?", "?"};
inline constexpr std::string_view kAluNames[] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
// There is no "sal": /6 reads "shl" like /4.
inline constexpr std::string_view kShiftNames[] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "shl", "sar"};
inline constexpr std::string_view kJccNames[] = {
    "jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja",
    "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg",
};
inline constexpr std::string_view kCmovNames[] = {
    "cmovo", "cmovno", "cmovb", "cmovae", "cmove", "cmovne", "cmovbe", "cmova",
    "cmovs", "cmovns", "cmovp", "cmovnp", "cmovl", "cmovge", "cmovle", "cmovg",
};
inline constexpr std::string_view kSetNames[] = {
    "seto", "setno", "setb", "setae", "sete", "setne", "setbe", "seta",
    "sets", "setns", "setp", "setnp", "setl", "setge", "setle", "setg",
};
// By repeat prefix (none, F3, F2), then by the opcode's string operation
// (movs, cmps, stos, lods, scas).
inline constexpr std::string_view kStringByteNames[3][5] = {
    {"movsb", "cmpsb", "stosb", "lodsb", "scasb"},
    {"rep movsb", "rep cmpsb", "rep stosb", "rep lodsb", "rep scasb"},
    {"repne movsb", "repne cmpsb", "repne stosb", "repne lodsb", "repne scasb"},
};
// By repeat prefix, operation, then operand size (16, 32, 64).
inline constexpr std::string_view kStringSizedNames[3][5][3] = {
    {{"movsw", "movsd", "movsq"}, {"cmpsw", "cmpsd", "cmpsq"}, {"stosw", "stosd", "stosq"}, {"lodsw", "lodsd", "lodsq"}, {"scasw", "scasd", "scasq"}},
    {{"rep movsw", "rep movsd", "rep movsq"}, {"rep cmpsw", "rep cmpsd", "rep cmpsq"}, {"rep stosw", "rep stosd", "rep stosq"}, {"rep lodsw", "rep lodsd", "rep lodsq"}, {"rep scasw", "rep scasd", "rep scasq"}},
    {{"repne movsw", "repne movsd", "repne movsq"}, {"repne cmpsw", "repne cmpsd", "repne cmpsq"}, {"repne stosw", "repne stosd", "repne stosq"}, {"repne lodsw", "repne lodsd", "repne lodsq"}, {"repne scasw", "repne scasd", "repne scasq"}},
};

// The prefix bytes of the legacy prefix run.
enum class Prefix : uint8_t { None, Seg, OpSize, AddrSize, Lock, Repne, Rep };
// Segment overrides are numbered 1 to 6 (es, cs, ss, ds, fs, gs); 0 is none.
inline constexpr std::string_view kSegOverrideNames[] = {"", "es", "cs", "ss", "ds", "fs", "gs"};
struct PrefixByte {
  Prefix kind = Prefix::None;
  uint8_t seg = 0;
};
inline constexpr std::array<PrefixByte, 256> kPrefixBytes = [] {
  std::array<PrefixByte, 256> t{};
  t[0x26] = {Prefix::Seg, 1};
  t[0x2E] = {Prefix::Seg, 2};
  t[0x36] = {Prefix::Seg, 3};
  t[0x3E] = {Prefix::Seg, 4};
  t[0x64] = {Prefix::Seg, 5};
  t[0x65] = {Prefix::Seg, 6};
  t[0x66] = {Prefix::OpSize, 0};
  t[0x67] = {Prefix::AddrSize, 0};
  t[0xF0] = {Prefix::Lock, 0};
  t[0xF2] = {Prefix::Repne, 0};
  t[0xF3] = {Prefix::Rep, 0};
  return t;
}();

// Operand forms. E: the r/m operand of the ModRM byte at a width (b 8,
// v the operand size, w 16, d 32, s the stack width, x 128, y 64 with
// REX.W else 32; M with no size keyword); G: the register of the reg field;
// Z: the register in the opcode's low bits; I: immediates; J: branch
// targets; the rest are fixed operands.
enum class Form : uint8_t {
  None, Eb, Ev, Ew, Ed, Es, Ex, Ey, M,
  Gb, Gv, Gw, Gq, Gx,
  Sw, Zb, Zv, Zs, Zq,
  Ib, Ibs, Iz, Iw, Iq,
  Jb, Jz,
  Acc, AL, CL, DX, One, FS, GS, Moffs,
};

constexpr bool IsModrmForm(Form f) {
  return (f >= Form::Eb && f <= Form::Gx) || f == Form::Sw;
}

// How a row is decoded beyond its forms.
enum class Op : uint8_t {
  None,        // no entry: the item becomes "db"
  Plain,       // the mnemonic and the forms
  Only32,      // Plain in 32-bit mode; no entry in 64-bit mode
  Group,       // the mnemonic by the reg field, from kGroupNames[arg]
  Grp3,        // F6, F7
  Grp5,        // FF
  IncDec,      // FE
  Arpl,        // 63: "arpl" in 32-bit mode, "movsxd" in 64-bit mode
  Nop,         // 90
  ByOpSize,    // the mnemonic by the operand size, from kSizeNames[arg]
  StringByte,  // kStringByteNames[rep][arg]
  StringSized, // kStringSizedNames[rep][arg][size]
  MovImm,      // B8-BF: "movabs" with a 64-bit immediate under REX.W
  Jcxz,        // E3
  BitGroup,    // 0F BA
  RepAlt,      // the mnemonic is alt after an F3 prefix
  Sse,         // the SSE rows
};

struct Row {
  Op op = Op::None;
  std::string_view name;
  std::array<Form, 3> forms{};
  bool confident = true;
  uint8_t arg = 0;        // Group: index in kGroupNames; ByOpSize: in kSizeNames; strings: the operation
  std::string_view alt;   // Jcxz: at another address size; RepAlt: after F3

  constexpr Row() = default;
  constexpr Row(Op o, std::string_view n, std::array<Form, 3> f, bool c = true, uint8_t a = 0,
                std::string_view al = {})
      : op(o), name(n), forms(f), confident(c), arg(a), alt(al) {}
};

inline constexpr const std::string_view* kGroupNames[] = {kAluNames, kShiftNames};
inline constexpr std::string_view kSizeNames[2][3] = {{"cbw", "cwde", "cdqe"}, {"cwd", "cdq", "cqo"}};
inline constexpr std::string_view kGrp3Names[] = {"test", "test", "not", "neg", "mul", "imul", "div", "idiv"};
inline constexpr std::string_view kGrp5Names[] = {"inc", "dec", "call", "callf", "jmp", "jmpf", "push", "(bad)"};
// The width of each grp5 form: the operand size, or the stack width for the
// near call, jump and push.
inline constexpr Form kGrp5Forms[] = {Form::Ev, Form::Ev, Form::Es, Form::Ev, Form::Es, Form::Ev, Form::Es, Form::Ev};
inline constexpr std::string_view kBitGroupNames[] = {"", "", "", "", "bt", "bts", "btr", "btc"};

inline constexpr std::array<Row, 256> kOneByteMap = [] {
  using F = Form;
  std::array<Row, 256> t{};
  auto plain = [&](int op, std::string_view name, F a = F::None, F b = F::None, F c = F::None) {
    t[static_cast<size_t>(op)] = Row{Op::Plain, name, {a, b, c}};
  };
  // The eight ALU operations, each in six forms.
  constexpr F kAluForms[6][2] = {{F::Eb, F::Gb}, {F::Ev, F::Gv}, {F::Gb, F::Eb},
                                 {F::Gv, F::Ev}, {F::AL, F::Ib}, {F::Acc, F::Iz}};
  for (int alu = 0; alu < 8; ++alu) {
    for (int form = 0; form < 6; ++form) {
      plain(alu * 8 + form, kAluNames[alu], kAluForms[form][0], kAluForms[form][1]);
    }
  }
  for (int r = 0; r < 8; ++r) {
    t[static_cast<size_t>(0x40 + r)] = Row{Op::Only32, "inc", {F::Zv}};
    t[static_cast<size_t>(0x48 + r)] = Row{Op::Only32, "dec", {F::Zv}};
    plain(0x50 + r, "push", F::Zs);
    plain(0x58 + r, "pop", F::Zs);
    if (r != 0) plain(0x90 + r, "xchg", F::Acc, F::Zv);
    plain(0xB0 + r, "mov", F::Zb, F::Ib);
    t[static_cast<size_t>(0xB8 + r)] = Row{Op::MovImm, "mov", {F::Zv, F::Iz}};
    plain(0xD8 + r, "fpu", F::Ed);
    t[static_cast<size_t>(0xD8 + r)].confident = false;
  }
  t[0x90] = Row{Op::Nop, "nop", {F::Acc, F::Zv}};
  t[0x63] = Row{Op::Arpl, "arpl", {F::Ew, F::Gw}};
  plain(0x68, "push", F::Iz);
  plain(0x69, "imul", F::Gv, F::Ev, F::Iz);
  plain(0x6A, "push", F::Ibs);
  plain(0x6B, "imul", F::Gv, F::Ev, F::Ibs);
  for (int c = 0; c < 16; ++c) plain(0x70 + c, kJccNames[c], F::Jb);
  t[0x80] = Row{Op::Group, "", {F::Eb, F::Ib}, true, 0};
  t[0x81] = Row{Op::Group, "", {F::Ev, F::Iz}, true, 0};
  t[0x82] = t[0x80];
  t[0x83] = Row{Op::Group, "", {F::Ev, F::Ibs}, true, 0};
  plain(0x84, "test", F::Eb, F::Gb);
  plain(0x85, "test", F::Ev, F::Gv);
  plain(0x86, "xchg", F::Eb, F::Gb);
  plain(0x87, "xchg", F::Ev, F::Gv);
  plain(0x88, "mov", F::Eb, F::Gb);
  plain(0x89, "mov", F::Ev, F::Gv);
  plain(0x8A, "mov", F::Gb, F::Eb);
  plain(0x8B, "mov", F::Gv, F::Ev);
  plain(0x8C, "mov", F::Ew, F::Sw);
  plain(0x8D, "lea", F::Gv, F::M);
  plain(0x8E, "mov", F::Sw, F::Ew);
  plain(0x8F, "pop", F::Es);
  t[0x98] = Row{Op::ByOpSize, "", {}, true, 0};
  t[0x99] = Row{Op::ByOpSize, "", {}, true, 1};
  plain(0x9B, "fwait");
  plain(0x9C, "pushf");
  plain(0x9D, "popf");
  plain(0x9E, "sahf");
  plain(0x9F, "lahf");
  plain(0xA0, "mov", F::AL, F::Moffs);
  plain(0xA1, "mov", F::Acc, F::Moffs);
  plain(0xA2, "mov", F::Moffs, F::AL);
  plain(0xA3, "mov", F::Moffs, F::Acc);
  constexpr int kStringOps[5] = {0xA4, 0xA6, 0xAA, 0xAC, 0xAE};
  for (int i = 0; i < 5; ++i) {
    t[static_cast<size_t>(kStringOps[i])] = Row{Op::StringByte, "", {}, true, static_cast<uint8_t>(i)};
    t[static_cast<size_t>(kStringOps[i] + 1)] = Row{Op::StringSized, "", {}, true, static_cast<uint8_t>(i)};
  }
  plain(0xA8, "test", F::AL, F::Ib);
  plain(0xA9, "test", F::Acc, F::Iz);
  t[0xC0] = Row{Op::Group, "", {F::Eb, F::Ib}, true, 1};
  t[0xC1] = Row{Op::Group, "", {F::Ev, F::Ib}, true, 1};
  plain(0xC2, "ret", F::Iw);
  plain(0xC3, "ret");
  plain(0xC6, "mov", F::Eb, F::Ib);
  plain(0xC7, "mov", F::Ev, F::Iz);
  plain(0xC8, "enter", F::Iw, F::Ib);
  plain(0xC9, "leave");
  plain(0xCA, "retf", F::Iw);
  plain(0xCB, "retf");
  plain(0xCC, "int3");
  plain(0xCD, "int", F::Ib);
  plain(0xCE, "into");
  plain(0xCF, "iret");
  t[0xD0] = Row{Op::Group, "", {F::Eb, F::One}, true, 1};
  t[0xD1] = Row{Op::Group, "", {F::Ev, F::One}, true, 1};
  t[0xD2] = Row{Op::Group, "", {F::Eb, F::CL}, true, 1};
  t[0xD3] = Row{Op::Group, "", {F::Ev, F::CL}, true, 1};
  plain(0xD7, "xlat");
  plain(0xE0, "loopne", F::Jb);
  plain(0xE1, "loope", F::Jb);
  plain(0xE2, "loop", F::Jb);
  t[0xE3] = Row{Op::Jcxz, "jecxz", {F::Jb}, true, 0, "jrcxz"};
  plain(0xE4, "in", F::AL, F::Ib);
  plain(0xE5, "in", F::Acc, F::Ib);
  plain(0xE6, "out", F::Ib, F::AL);
  plain(0xE7, "out", F::Ib, F::Acc);
  plain(0xE8, "call", F::Jz);
  plain(0xE9, "jmp", F::Jz);
  plain(0xEB, "jmp", F::Jb);
  plain(0xEC, "in", F::AL, F::DX);
  plain(0xED, "in", F::Acc, F::DX);
  plain(0xEE, "out", F::DX, F::AL);
  plain(0xEF, "out", F::DX, F::Acc);
  plain(0xF1, "int1");
  plain(0xF4, "hlt");
  plain(0xF5, "cmc");
  t[0xF6] = Row{Op::Grp3, "", {F::Eb, F::Ib}};
  t[0xF7] = Row{Op::Grp3, "", {F::Ev, F::Iz}};
  plain(0xF8, "clc");
  plain(0xF9, "stc");
  plain(0xFA, "cli");
  plain(0xFB, "sti");
  plain(0xFC, "cld");
  plain(0xFD, "std");
  t[0xFE] = Row{Op::IncDec, "", {F::Eb}};
  t[0xFF] = Row{Op::Grp5, "", {}};
  return t;
}();

// 63 in 64-bit mode.
inline constexpr Row kMovsxdRow{Op::Plain, "movsxd", {Form::Gq, Form::Ed}};

inline constexpr std::array<Row, 256> kTwoByteMap = [] {
  using F = Form;
  std::array<Row, 256> t{};
  auto plain = [&](int op, std::string_view name, F a = F::None, F b = F::None, F c = F::None) {
    t[static_cast<size_t>(op)] = Row{Op::Plain, name, {a, b, c}};
  };
  plain(0x05, "syscall");
  plain(0x06, "clts");
  plain(0x07, "sysret");
  plain(0x08, "invd");
  plain(0x09, "wbinvd");
  plain(0x0B, "ud2");
  for (int b = 0x18; b <= 0x1E; ++b) plain(b, "nop", F::Eb);
  plain(0x1F, "nop", F::Ev);
  plain(0x31, "rdtsc");
  plain(0x34, "sysenter");
  plain(0x35, "sysexit");
  plain(0x77, "emms");
  for (int c = 0; c < 16; ++c) {
    plain(0x40 + c, kCmovNames[c], F::Gv, F::Ev);
    plain(0x80 + c, kJccNames[c], F::Jz);
    plain(0x90 + c, kSetNames[c], F::Eb);
  }
  plain(0xA0, "push", F::FS);
  plain(0xA1, "pop", F::FS);
  plain(0xA2, "cpuid");
  plain(0xA3, "bt", F::Ev, F::Gv);
  plain(0xA4, "shld", F::Ev, F::Gv, F::Ib);
  plain(0xA5, "shld", F::Ev, F::Gv, F::CL);
  plain(0xA8, "push", F::GS);
  plain(0xA9, "pop", F::GS);
  plain(0xAB, "bts", F::Ev, F::Gv);
  plain(0xAC, "shrd", F::Ev, F::Gv, F::Ib);
  plain(0xAD, "shrd", F::Ev, F::Gv, F::CL);
  plain(0xAF, "imul", F::Gv, F::Ev);
  plain(0xB0, "cmpxchg", F::Eb, F::Gb);
  plain(0xB1, "cmpxchg", F::Ev, F::Gv);
  plain(0xB3, "btr", F::Ev, F::Gv);
  plain(0xB6, "movzx", F::Gv, F::Eb);
  plain(0xB7, "movzx", F::Gv, F::Ew);
  t[0xBA] = Row{Op::BitGroup, "", {F::Ev, F::Ib}};
  plain(0xBB, "btc", F::Ev, F::Gv);
  t[0xBC] = Row{Op::RepAlt, "bsf", {F::Gv, F::Ev}, true, 0, "tzcnt"};
  t[0xBD] = Row{Op::RepAlt, "bsr", {F::Gv, F::Ev}, true, 0, "lzcnt"};
  plain(0xBE, "movsx", F::Gv, F::Eb);
  plain(0xBF, "movsx", F::Gv, F::Ew);
  plain(0xC0, "xadd", F::Eb, F::Gb);
  plain(0xC1, "xadd", F::Ev, F::Gv);
  for (int r = 0; r < 8; ++r) plain(0xC8 + r, "bswap", F::Zv);
  return t;
}();

// The SSE rows of the 0F map. The mnemonic is picked by the mandatory
// prefix: by the full key (none, 66, F3, F2; 66 wins, then the last of F3
// and F2), by the reduced key (66 or none), or the same for any prefix.
enum class SseKey : uint8_t { Full, Reduced, Any };
enum class SseShape : uint8_t {
  None,    // not an SSE row
  Load,    // xmm register, then the r/m operand (128)
  Store,   // the r/m operand (128), then the xmm register
  CvtSi,   // xmm register, then the r/m operand at the operand size
  Cvt,     // the general register at the operand size, then the r/m operand (128)
  MovdIn,  // 6E: xmm register, then the r/m operand at 64 (REX.W) or 32 bits
  MovdOut, // 7E: the r/m operand at 64 or 32 bits, then the xmm register; F3 loads
};
struct SseRow {
  SseShape shape = SseShape::None;
  SseKey key = SseKey::Any;
  // By the key's index: none, 66, F3, F2.
  std::array<std::string_view, 4> names{};
};
inline constexpr std::array<SseRow, 256> kSseMap = [] {
  using S = SseShape;
  using K = SseKey;
  std::array<SseRow, 256> t{};
  auto reduced = [&](int b, S shape, std::string_view none, std::string_view p66) {
    t[static_cast<size_t>(b)] = SseRow{shape, K::Reduced, {none, p66, none, none}};
  };
  auto full = [&](int b, S shape, std::string_view none, std::string_view p66, std::string_view f3,
                  std::string_view f2) { t[static_cast<size_t>(b)] = SseRow{shape, K::Full, {none, p66, f3, f2}}; };
  auto any = [&](int b, S shape, std::string_view name) {
    t[static_cast<size_t>(b)] = SseRow{shape, K::Any, {name, name, name, name}};
  };
  full(0x10, S::Load, "movups", "movupd", "movss", "movsd");
  full(0x11, S::Store, "movups", "movupd", "movss", "movsd");
  reduced(0x12, S::Load, "movlps", "movlpd");
  reduced(0x13, S::Store, "movlps", "movlpd");
  reduced(0x14, S::Load, "unpcklps", "unpcklpd");
  reduced(0x16, S::Load, "movhps", "movhpd");
  reduced(0x17, S::Store, "movhps", "movhpd");
  reduced(0x28, S::Load, "movaps", "movapd");
  reduced(0x29, S::Store, "movaps", "movapd");
  full(0x2A, S::CvtSi, "cvtsi2ps", "cvtsi2pd", "cvtsi2ss", "cvtsi2sd");
  any(0x2C, S::Cvt, "cvt");
  any(0x2D, S::Cvt, "cvt");
  reduced(0x2E, S::Load, "ucomiss", "ucomisd");
  reduced(0x2F, S::Load, "comiss", "comisd");
  full(0x51, S::Load, "sqrtps", "sqrtpd", "sqrtss", "sqrtsd");
  reduced(0x54, S::Load, "andps", "andpd");
  reduced(0x57, S::Load, "xorps", "xorpd");
  full(0x58, S::Load, "addps", "addpd", "addss", "addsd");
  full(0x59, S::Load, "mulps", "mulpd", "mulss", "mulsd");
  full(0x5C, S::Load, "subps", "subpd", "subss", "subsd");
  full(0x5D, S::Load, "minps", "minpd", "minss", "minsd");
  full(0x5E, S::Load, "divps", "divpd", "divss", "divsd");
  full(0x5F, S::Load, "maxps", "maxpd", "maxss", "maxsd");
  any(0x6E, S::MovdIn, "movd");
  // Without 66 or F3 there is no mnemonic: the ModRM is read and the item
  // still becomes "db".
  full(0x6F, S::Load, "", "movdqa", "movdqu", "");
  any(0x74, S::Load, "pcmpeqb");
  any(0x76, S::Load, "pcmpeqd");
  full(0x7E, S::MovdOut, "movd", "movd", "movq", "movd");
  full(0x7F, S::Store, "", "movdqa", "movdqu", "");
  any(0xD6, S::Store, "movq");
  any(0xEF, S::Load, "pxor");
  any(0xFC, S::Load, "paddb");
  any(0xFE, S::Load, "paddd");
  return t;
}();

}  // namespace quillmora::disasm::x86
