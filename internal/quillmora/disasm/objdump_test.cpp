// The fixed-width decoders beside objdump (binutils-multiarch) on every
// Thumb halfword and on the code of the MIPS, AArch64 and ARM libcs
// (libc6-mips-cross, libc6-arm64-cross, libc6-armel-cross): every item
// we call confident reads as objdump's, once both are in one spelling
// (numbers as values, ARM conditions where objdump puts them, register lists
// expanded, MIPS registers by number) and apart from the readings our rows
// choose on purpose, which are named below and counted.
#include <bit>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/disasm/aarch64.h"
#include "quillmora/disasm/disasm.h"
#include "quillmora/disasm/mips.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::disasm {
namespace {

struct Line {
  std::string mnemonic;
  std::string operands;
};

// objdump -D lines "   off:\thex \tmnemonic\toperands", by offset.
std::map<int64_t, Line> ParseObjdump(const std::string& text) {
  std::map<int64_t, Line> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    const size_t t1 = line.find('\t', colon + 2);
    if (t1 == std::string::npos) continue;
    const std::string off = line.substr(0, colon);
    if (off.find_first_not_of(" 0123456789abcdef") != std::string::npos) continue;
    const size_t t2 = line.find('\t', t1 + 1);
    Line l;
    l.mnemonic = line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    if (t2 != std::string::npos) l.operands = line.substr(t2 + 1);
    out[std::stoll(off, nullptr, 16)] = l;
  }
  return out;
}

constexpr std::string_view kArmRegs[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                         "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

int ArmRegIndex(std::string_view name) {
  for (int i = 0; i < 16; ++i) {
    if (kArmRegs[i] == name) return i;
  }
  return -1;
}

// "{r4-r6,lr}" as "{r4,r5,r6,lr}".
std::string ExpandList(const std::string& s) {
  const size_t open = s.find('{');
  const size_t close = s.find('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return s;
  std::string out = s.substr(0, open + 1);
  const std::string body = s.substr(open + 1, close - open - 1);
  size_t p = 0;
  bool first = true;
  while (p <= body.size() && !body.empty()) {
    size_t comma = body.find(',', p);
    if (comma == std::string::npos) comma = body.size();
    const std::string item = body.substr(p, comma - p);
    const size_t dash = item.find('-');
    int lo = ArmRegIndex(item.substr(0, dash));
    int hi = dash == std::string::npos ? lo : ArmRegIndex(item.substr(dash + 1));
    if (lo < 0 || hi < lo) return s;
    for (int r = lo; r <= hi; ++r) {
      if (!first) out += ',';
      first = false;
      out += kArmRegs[r];
    }
    p = comma + 1;
  }
  return out + s.substr(close);
}

// Operands without spaces, "#" and comments, every number written as the
// decimal of its pattern of the machine's width ("0x-4", "-4", "#0xfffffffc"
// all read 4294967292 at 32 bits).
std::string Canon(std::string_view ops, unsigned bits = 32) {
  for (std::string_view c : {"@", ";", "<", "//"}) {
    const size_t at = ops.find(c);
    if (at != std::string_view::npos) ops = ops.substr(0, at);
  }
  std::string out;
  for (size_t i = 0; i < ops.size();) {
    const char c = ops[i];
    const bool word_before = !out.empty() && (std::isalnum(static_cast<unsigned char>(out.back())) ||
                                              out.back() == '$' || out.back() == '_');
    const bool starts_number = std::isdigit(static_cast<unsigned char>(c)) ||
                               (c == '-' && i + 1 < ops.size() && std::isdigit(static_cast<unsigned char>(ops[i + 1])));
    if (c == ' ' || c == '\t' || c == '#') {
      ++i;
    } else if (starts_number && !word_before) {
      bool negative = false;
      if (ops[i] == '-') {
        negative = true;
        ++i;
      }
      uint64_t v = 0;
      if (ops.substr(i, 2) == "0x") {
        i += 2;
        if (i < ops.size() && ops[i] == '-') {
          negative = !negative;
          ++i;
        }
        while (i < ops.size() && std::isxdigit(static_cast<unsigned char>(ops[i]))) {
          const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(ops[i++])));
          v = v * 16 + static_cast<uint64_t>(d <= '9' ? d - '0' : d - 'a' + 10);
        }
      } else {
        while (i < ops.size() && std::isdigit(static_cast<unsigned char>(ops[i]))) {
          v = v * 10 + static_cast<uint64_t>(ops[i++] - '0');
        }
      }
      if (negative) v = 0 - v;
      out += std::to_string(bits == 64 ? v : v & ((uint64_t{1} << bits) - 1));
    } else {
      out += c;
      ++i;
    }
  }
  return ExpandList(out);
}

std::string OperandText(Arch arch, const Instruction& in, kit::ByteView data, int64_t base) {
  std::string text;
  FormatOperands(text, arch, in,
                 data.subspan(static_cast<size_t>(in.Position), static_cast<size_t>(in.Length)),
                 base + in.Position);
  return text;
}

// Our "b.eq", "add.eqs" in objdump's unified spelling: "beq", "addseq".
std::string UnifiedMnemonic(std::string_view mn) {
  const size_t dot = mn.find('.');
  if (dot == std::string_view::npos) return std::string(mn);
  std::string base(mn.substr(0, dot));
  std::string cond(mn.substr(dot + 1));
  if (!cond.empty() && cond.back() == 's' && cond.size() == 3) {
    base += 's';
    cond.pop_back();
  }
  return base + cond;
}

TEST(DisasmThumb16, EveryHalfwordReadsAsObjdumpReadsIt) {
  testkit::TempDir tmp("quillmora-thumb");
  ASSERT_TRUE(tmp.ok());
  // Each halfword, then four zero halfwords: objdump takes it alone (the
  // first half of a 32-bit instruction takes one zero as its second) and an
  // IT block covers only zeros.
  kit::Bytes file;
  for (uint32_t h = 0; h < 65536; ++h) {
    file.push_back(static_cast<uint8_t>(h));
    file.push_back(static_cast<uint8_t>(h >> 8));
    file.insert(file.end(), 8, 0);
  }
  const std::string path = tmp.Write("halfwords.bin", std::string(file.begin(), file.end()));
  const auto obj = ParseObjdump(
      testkit::RunOk("objdump -D -z -b binary -m arm -M force-thumb,reg-names-std " + path));
  ASSERT_GT(obj.size(), 65536u);

  int confident = 0, agree = 0, byte_forms = 0, udf = 0, negs = 0;
  int failures = 0;
  for (uint32_t h = 0; h < 65536; ++h) {
    const kit::ByteView unit(file.data() + h * 10, 2);
    const auto items = Decode(unit, Arch::Thumb16, 0);
    ASSERT_EQ(items.size(), 1u);
    if (!items[0].Confident) continue;
    ++confident;
    const auto it = obj.find(static_cast<int64_t>(h) * 10);
    ASSERT_NE(it, obj.end()) << std::hex << h;
    std::string omn = it->second.mnemonic;
    if (omn.ends_with(".n") || omn.ends_with(".w")) omn.resize(omn.size() - 2);
    // Our rows' own readings: the byte forms as word transfers, condition
    // 14 of the short conditional branch (objdump: udf) as a plain branch,
    // and rsbs rd, rm, #0, which objdump calls negs.
    if ((h & 0xF000) == 0x7000) {
      ++byte_forms;
      EXPECT_EQ(omn, (h & 0x800) ? "ldrb" : "strb") << std::hex << h;
      continue;
    }
    if ((h & 0xFF00) == 0xDE00) {
      ++udf;
      EXPECT_EQ(omn, "udf") << std::hex << h;
      continue;
    }
    if ((h & 0xFFC0) == 0x4240 && omn == "negs") {
      ++negs;
      omn = "rsbs";
    }
    // At base h * 10 so that the targets are objdump's.
    const std::string ours = UnifiedMnemonic(items[0].Mnemonic);
    const std::string ops = OperandText(Arch::Thumb16, items[0], unit, static_cast<int64_t>(h) * 10);
    if (ours == omn && Canon(ops) == Canon(it->second.operands)) {
      ++agree;
    } else if (++failures <= 20) {
      ADD_FAILURE() << std::hex << "0x" << h << ": ours " << items[0].Mnemonic << " " << ops << ", objdump "
                    << it->second.mnemonic << " " << it->second.operands;
    }
  }
  EXPECT_EQ(agree + byte_forms + udf, confident);
  EXPECT_EQ(byte_forms, 4096);
  EXPECT_EQ(udf, 256);
  EXPECT_EQ(negs, 64);
}

// The .text of a library as raw code, and objdump's items of it.
struct Text {
  kit::Bytes code;
  std::map<int64_t, Line> obj;

  // The word at pos in the given byte order.
  uint32_t Word(int64_t pos, bool big_endian) const {
    uint32_t w = 0;
    for (size_t i = 0; i < 4; ++i) {
      const uint32_t b = code[static_cast<size_t>(pos) + i];
      w |= big_endian ? b << (8 * (3 - i)) : b << (8 * i);
    }
    return w;
  }
};

// flags name objdump's machine.
void ReadText(const std::string& lib, const std::string& flags, Text& t) {
  testkit::TempDir tmp("quillmora-text");
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.Path("text.bin");
  testkit::Shell("objcopy -O binary --only-section=.text " + lib + " " + path);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  t.code = testkit::ReadBytes(path);
  ASSERT_GT(t.code.size(), 1u << 20);
  t.obj = ParseObjdump(testkit::RunOk("objdump -D -z -b binary " + flags + " " + path));
}

TEST(DisasmMIPS32, LibcCodeReadsAsObjdumpReadsIt) {
  Text t;
  ASSERT_NO_FATAL_FAILURE(
      ReadText("/usr/mips-linux-gnu/lib/libc.so.6", "-m mips -EB -M no-aliases,gpr-names=numeric", t));
  const kit::Bytes& code = t.code;

  int confident = 0, agree = 0, zero = 0, rotations = 0, aliases = 0;
  int failures = 0;
  for (const Instruction& in : Decode(code, Arch::MIPS32BE, INT64_MAX)) {
    if (!in.Confident) continue;
    ++confident;
    const auto it = t.obj.find(in.Position);
    ASSERT_NE(it, t.obj.end()) << in.Position;
    const uint32_t w = t.Word(in.Position, true);
    std::string omn = it->second.mnemonic;
    std::string oops = it->second.operands;
    // Our rows' own readings: the word 0 is nop (objdump: sll $0,$0,0);
    // the shifts do not look at bits 25..21 (objdump: .word, a rotation of
    // a later release); jalr names $ra and syscall its code 0 where objdump
    // leaves them out; objdump says negu and dli for subu and ori from $0.
    if (w == 0) {
      ++zero;
      continue;
    }
    if ((w >> 26) == 0 && ((w & 63) == 2 || (w & 63) == 3) && ((w >> 21) & 31) != 0) {
      ++rotations;
      EXPECT_EQ(omn, ".word") << std::hex << w;
      continue;
    }
    if (omn == "jalr" && oops.find(',') == std::string::npos) oops = "$31," + oops;
    if (omn == "syscall" && oops.empty()) oops = "0x0";
    if (omn == "negu") {
      ++aliases;
      omn = "subu";
      oops.insert(oops.find(',') + 1, "$0,");
    }
    if (omn == "dli") {
      ++aliases;
      omn = "ori";
      oops.insert(oops.find(',') + 1, "$0,");
    }
    std::string ops = OperandText(Arch::MIPS32BE, in, code, 0);
    // Our names by number, as objdump prints them.
    for (int r = 31; r >= 0; --r) {
      const std::string name(mips::kRegNames[r]);
      for (size_t at; (at = ops.find(name)) != std::string::npos;) {
        ops.replace(at, name.size(), "$" + std::to_string(r));
      }
    }
    if (in.Mnemonic == omn && Canon(ops) == Canon(oops)) {
      ++agree;
    } else if (++failures <= 20) {
      ADD_FAILURE() << std::hex << in.Position << " 0x" << w << ": ours " << in.Mnemonic << " " << ops
                    << ", objdump " << it->second.mnemonic << " " << it->second.operands;
    }
  }
  EXPECT_EQ(agree + zero + rotations, confident);
  EXPECT_GT(agree, 300000);
  EXPECT_GT(aliases, 0);
}

TEST(DisasmAArch64, LibcCodeReadsAsObjdumpReadsIt) {
  Text t;
  ASSERT_NO_FATAL_FAILURE(ReadText("/usr/aarch64-linux-gnu/lib/libc.so.6", "-m aarch64 -M no-aliases", t));
  const kit::Bytes& code = t.code;

  int confident = 0, agree = 0, movs = 0, flag_setting = 0, sized = 0, hints = 0, shifts = 0;
  int failures = 0;
  for (const Instruction& in : Decode(code, Arch::AArch64, INT64_MAX)) {
    if (!in.Confident) continue;
    ++confident;
    const auto it = t.obj.find(in.Position);
    ASSERT_NE(it, t.obj.end()) << in.Position;
    const uint32_t w = t.Word(in.Position, false);
    std::string omn = it->second.mnemonic;
    std::string oops = it->second.operands;
    // Our rows' own readings: mov for orr from the zero register (objdump
    // -M no-aliases: orr rd, xzr, rm); add and sub for the flag-setting
    // immediate forms (adds, subs); ldr and str for the byte and halfword
    // transfers (ldrb, strh, ...); the hints by name (hint #n); orr without
    // its shift.
    if (in.Mnemonic == "mov" && omn == "orr") {
      ++movs;
      omn = "mov";
      oops.erase(oops.find(", ") + 1, 5);  // " xzr," or " wzr,"
    }
    if ((w & 0x1F000000) == 0x11000000 && (w & 0x20000000) && (omn == "adds" || omn == "subs")) {
      ++flag_setting;
      omn.pop_back();
    }
    if ((w & 0x3F800000) == 0x39000000 && (w >> 30) < 2) {
      ++sized;
      EXPECT_EQ(omn, std::string(in.Mnemonic) + ((w >> 30) == 0 ? "b" : "h")) << std::hex << w;
      omn = in.Mnemonic;
    }
    if (omn == "hint" && in.Mnemonic != "hint") {
      ++hints;
      const unsigned h = (w >> 5) & 127;
      ASSERT_LT(h, std::size(a64::kHintNames));
      EXPECT_EQ(in.Mnemonic, a64::kHintNames[h]) << std::hex << w;
      EXPECT_EQ(Canon(oops, 64), std::to_string(h));
      ++agree;
      continue;
    }
    if (in.Mnemonic == "orr" && (w & 0x00C0FC00) != 0) {
      ++shifts;
      oops.resize(oops.rfind(','));
    }
    const std::string ops = OperandText(Arch::AArch64, in, code, 0);
    if (in.Mnemonic == omn && Canon(ops, 64) == Canon(oops, 64)) {
      ++agree;
    } else if (++failures <= 20) {
      ADD_FAILURE() << std::hex << in.Position << " 0x" << w << ": ours " << in.Mnemonic << " " << ops
                    << ", objdump " << it->second.mnemonic << " " << it->second.operands;
    }
  }
  EXPECT_EQ(agree, confident);
  EXPECT_GT(agree, 200000);
  EXPECT_GT(movs, 0);
  EXPECT_GT(flag_setting, 0);
  EXPECT_GT(sized, 0);
  EXPECT_GT(hints, 0);
  EXPECT_GT(shifts, 0);
}

TEST(DisasmARM32, LibcCodeReadsAsObjdumpReadsIt) {
  Text t;
  ASSERT_NO_FATAL_FAILURE(ReadText("/usr/arm-linux-gnueabi/lib/libc.so.6", "-m arm -M reg-names-std", t));
  const kit::Bytes& code = t.code;

  std::map<std::string, int> chosen;  // our rows' own readings, by rule
  int confident = 0, agree = 0, failures = 0;
  for (const Instruction& in : Decode(code, Arch::ARM32, INT64_MAX)) {
    if (!in.Confident) continue;
    ++confident;
    const auto it = t.obj.find(in.Position);
    ASSERT_NE(it, t.obj.end()) << in.Position;
    const uint32_t w = t.Word(in.Position, false);
    const std::string ours = UnifiedMnemonic(in.Mnemonic);
    std::string omn = it->second.mnemonic;
    std::string oops = it->second.operands;
    const bool dp = ((w >> 26) & 3) == 0 && !ours.starts_with("bx");
    const bool transfer = ((w >> 26) & 3) == 1;
    const unsigned op = (w >> 21) & 15;
    // Our rows' own readings, which objdump reads otherwise: condition 15
    // (the unconditional space); every word with bits 27..26 clear as a
    // data-processing operation (multiplies and the extra transfers, the
    // compare opcodes without S: status moves, clz, blx, ...), and a
    // register-specified shift as an amount; a register offset (or a media
    // instruction) as an immediate offset, and a post-indexed transfer with
    // W set (ldrt) as a plain one.
    const char* rule = nullptr;
    if ((w >> 28) == 15) {
      rule = "condition 15";
    } else if (dp && !(w & 0x02000000) && (w & 0x90) == 0x90) {
      rule = "multiply or extra transfer as data processing";
    } else if (dp && op >= 8 && op <= 11 && !(w & 0x00100000)) {
      rule = "compare opcode without S as data processing";
    } else if (dp && !(w & 0x02000000) && (w & 0x10)) {
      rule = "register-specified shift as an amount";
    } else if (transfer && (w & 0x02000000)) {
      rule = "register offset as an immediate";
    } else if (transfer && !(w & 0x01000000) && (w & 0x00200000)) {
      rule = "post-indexed W (ldrt) as a plain transfer";
    }
    if (rule != nullptr) {
      ++chosen[rule];
      continue;
    }
    // objdump's aliases: a moved shift as the shift ("lsl rd, rm, #n",
    // "rrx rd, rm"), mov r0, r0 as nop, a one-register pop and push, and a
    // rotated immediate whose rotation is not the least as "#imm8, rot".
    if (ours.starts_with("mov") && in.OperandCount == 2 && in.Operands[1].shift != Operand::Shift::None) {
      static constexpr std::string_view kShifts[] = {"", "lsl", "lsr", "asr", "ror", "rrx"};
      const std::string_view shift = kShifts[static_cast<int>(in.Operands[1].shift)];
      if (omn == std::string(shift) + ours.substr(3)) {
        ++chosen["objdump: a moved shift as the shift"];
        omn = ours;
        if (shift == "rrx") {
          oops += ", rrx";
        } else {
          const size_t last = oops.rfind(',');
          oops = oops.substr(0, last) + ", " + std::string(shift) + " " + oops.substr(last + 2);
        }
      }
    }
    if (omn == "nop" && (w & 0x0FFFFFFF) == 0x01A00000) {
      ++chosen["objdump: mov r0, r0 as nop"];
      ++agree;
      continue;
    }
    if ((omn.starts_with("pop") || omn.starts_with("push")) && transfer) {
      ++chosen["objdump: a one-register transfer at sp as push or pop"];
      ++agree;
      continue;
    }
    if (const size_t c = oops.find('@'); c != std::string::npos) oops.resize(oops.find_last_not_of(" \t", c - 1) + 1);
    const size_t rot = oops.rfind(", ");
    if (dp && (w & 0x02000000) && rot != std::string::npos && oops.find('#') < rot &&
        oops.substr(rot + 2).find_first_not_of("0123456789") == std::string::npos) {
      const size_t imm = oops.rfind('#', rot);
      const uint32_t v = std::rotr(static_cast<uint32_t>(std::stoul(oops.substr(imm + 1, rot - imm - 1))),
                                   std::stoi(oops.substr(rot + 2)));
      oops = oops.substr(0, imm) + "#" + std::to_string(v);
      ++chosen["objdump: an immediate with a rotation that is not the least"];
    }
    const std::string ops = OperandText(Arch::ARM32, in, code, 0);
    if (ours == omn && Canon(ops) == Canon(oops)) {
      ++agree;
    } else if (++failures <= 20) {
      ADD_FAILURE() << std::hex << in.Position << " 0x" << w << ": ours " << in.Mnemonic << " " << ops
                    << ", objdump " << it->second.mnemonic << " " << it->second.operands;
    }
  }
  int skipped = 0;
  for (const auto& [rule, n] : chosen) {
    if (!rule.starts_with("objdump")) skipped += n;
  }
  EXPECT_EQ(agree + skipped, confident);
  EXPECT_GT(agree, 280000);
}

}  // namespace
}  // namespace quillmora::disasm
