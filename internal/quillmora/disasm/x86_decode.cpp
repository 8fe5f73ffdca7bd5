/*
 * Turns a byte buffer into instruction records by walking it from front to back. DecodeX86 keeps
 * one prefix run across items and builds a fresh decoder for each of them. The decoder takes the
 * prefix state, reads REX and the opcode, and lets the table row of that opcode choose the operand
 * forms, which move one shared cursor in encoding order: ModRM, SIB, displacement, immediates.
 * Reading past the end sets a flag instead of stopping, so a record counts only after Decode has
 * tested that flag. Where decoding fails, a one-byte "db" record is made and the next attempt
 * starts one byte later.
 */
#include "quillmora/disasm/x86_decode.h"

#include <algorithm>

#include "quillmora/disasm/x86.h"

namespace quillmora::disasm::x86 {

namespace {

// The numeric order matters: RepIndex uses these values as the first index into the
// string-instruction name tables.
enum class Rep : uint8_t { None, Rep, Repne };

// The legacy prefixes in front of one position. A failed item is followed
// by an item one byte later, inside the same run; since a later prefix of a
// kind overrides an earlier one, the state at any start inside the run
// follows from the last position of each kind, so the run is read once
// however many items start in it.
struct PrefixRun {
  // With both ends at -1 the range is empty, so the first call of Cover scans whatever p is.
  int64_t begin = -1;
  int64_t end = -1;  // the first byte that is not a prefix
  int64_t lastSeg = -1;
  int64_t lastOpSize = -1;
  int64_t lastAddrSize = -1;
  int64_t lastRep = -1;
  // Meaningful only together with lastSeg, as rep is with lastRep: the caller must first check
  // that the position is not before its own start.
  uint8_t seg = 0;
  Rep rep = Rep::None;

  void Cover(kit::ByteView data, int64_t p) {
    // The end itself is not covered, so a start on the first non-prefix byte scans again and gets
    // an empty run with begin == end.
    if (begin <= p && p < end) return;
    *this = PrefixRun{};
    begin = p;
    const int64_t n = static_cast<int64_t>(data.size());
    int64_t q = p;
    for (; q < n; ++q) {
      const PrefixByte pb = kPrefixBytes[data[static_cast<size_t>(q)]];
      switch (pb.kind) {
        case Prefix::None: end = q; return;
        case Prefix::Seg: lastSeg = q; seg = pb.seg; break;
        case Prefix::OpSize: lastOpSize = q; break;
        case Prefix::AddrSize: lastAddrSize = q; break;
        // Lengthens the run but leaves no state, so a LOCK prefix shows up in the item's length
        // and not in its text.
        case Prefix::Lock: break;
        // Both repeat prefixes share lastRep, so the later one wins: f3 f2 a4 reads as repne.
        case Prefix::Rep: lastRep = q; rep = Rep::Rep; break;
        case Prefix::Repne: lastRep = q; rep = Rep::Repne; break;
      }
    }
    // The data ran out inside the run. The end is then the data size, which Decode refuses because
    // no opcode follows.
    end = q;
  }
};

constexpr uint8_t WidthBytes(int bits) { return static_cast<uint8_t>(bits / 8); }

// Decoder state of one item.
class Dec {
 public:
  // The record is filled in place through a reference, so a failed Decode can leave it half
  // written.
  Dec(kit::ByteView data, bool mode64, Instruction& out) : data_(data), mode64_(mode64), in_(out) {}

  // Prefixes, REX and the opcode; whether the item decoded.
  bool Decode(const PrefixRun& run, int64_t start) {
    // The defaults are set before the prefixes change them: the address size starts at the mode's
    // own width, while the operand size is 32 bits in both modes.
    opSize_ = 32;
    addrSize_ = mode64_ ? 64 : 32;
    // A last position before start belongs to bytes already given out as "db" items. In 26 64 66,
    // an item starting at offset 2 sees lastSeg 1 and gets no segment override.
    if (run.lastSeg >= start) seg_ = run.seg;
    if (run.lastOpSize >= start) {
      opSizePrefix_ = true;
      opSize_ = 16;
    }
    if (run.lastAddrSize >= start) addrSize_ = mode64_ ? 32 : 16;
    if (run.lastRep >= start) rep_ = run.rep;
    pos_ = run.end;
    if (pos_ >= Size()) return false;
    if (mode64_) {
      // REX counts only directly before the opcode, so it is looked for after the whole run. In
      // 32-bit mode 40 to 4f stay ordinary opcodes.
      const uint8_t b = data_[static_cast<size_t>(pos_)];
      if ((b & 0xF0) == 0x40) {
        hasRex_ = true;
        rexW_ = (b & 8) != 0;
        rexR_ = (b & 4) != 0;
        rexX_ = (b & 2) != 0;
        rexB_ = (b & 1) != 0;
        ++pos_;
      }
    }
    // Must come after the 66 prefix was applied, since REX.W overrides it: 66 48 89 c8 is mov rax,
    // rcx.
    if (rexW_) opSize_ = 64;
    const uint8_t op = U8();
    if (truncated_) return false;
    const bool ok = op == 0x0F ? Decode0F() : Decode1(op);
    // An empty name in a table marks a combination without an instruction. It is caught here,
    // after the operands have been read, and turns the item into a failure.
    return ok && !truncated_ && !in_.Mnemonic.empty();
  }

  int64_t pos() const { return pos_; }

 private:
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }

  // Past the end this returns 0 and leaves the cursor alone, so callers need no check of their own
  // as long as truncated_ is tested before the record is used.
  uint8_t U8() {
    if (pos_ < Size()) return data_[static_cast<size_t>(pos_++)];
    truncated_ = true;
    return 0;
  }
  uint16_t U16() {
    // The low half is read in its own statement because the operands of | have no fixed evaluation
    // order; in one expression the two reads could swap. U32 and U64 do the same.
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  uint64_t U64() {
    const uint64_t lo = U32();
    return lo | (static_cast<uint64_t>(U32()) << 32);
  }

  std::string_view RegName(int size, unsigned index) const {
    switch (size) {
      // The mere presence of REX changes the byte registers, even with no bit set: index 6 is dh
      // without it and sil after 40.
      case 8: return hasRex_ ? kReg8RexNames[index & 15] : kReg8Names[index & 7];
      case 16: return kReg16Names[index & 15];
      case 64: return kReg64Names[index & 15];
      case 128: return kXmmNames[index & 15];
      default: return kReg32Names[index & 15];
    }
  }
  int StackSize() const {
    // REX.W plays no part for stack operands in 64-bit mode: 50 and 48 50 both push rax, and 66 50
    // pushes ax.
    if (mode64_) return opSizePrefix_ ? 16 : 64;
    return opSize_;
  }
  // Column order of the size-dependent name tables: 16, 32, 64 bits.
  int SizeIndex() const { return opSize_ == 16 ? 0 : opSize_ == 64 ? 2 : 1; }
  unsigned RepIndex() const { return static_cast<unsigned>(rep_); }

  Operand& Add(Operand::Kind kind) {
    Operand& o = in_.Operands[in_.OperandCount++];
    o.kind = kind;
    return o;
  }
  void AddReg(std::string_view name) { Add(Operand::Kind::Register).reg = name; }
  void AddImm(uint64_t v) { Add(Operand::Kind::Immediate).value = static_cast<int64_t>(v); }
  // Holds the bare displacement. The position and length are added when the text is made: eb fe at
  // address 0 gives 0 + 2 - 2 = 0.
  void AddTarget(int64_t disp) { Add(Operand::Kind::Target).value = disp; }

  // Reads the ModRM byte with its SIB and displacement; the reg field (REX.R
  // included) and the r/m operand.
  struct ModRM {
    // Ranges over 0 to 15, so code that uses it as a group number masks it with 7 first.
    unsigned reg = 0;
    Operand rm;
  };
  ModRM ReadModrm(int size, bool withPtr) {
    const uint8_t b = U8();
    // For 8b 44 24 08 the byte 44 splits into mod 1, reg 0 and rm 4: register eax, a SIB byte
    // next, then an 8-bit displacement.
    const unsigned mod = b >> 6, rm = b & 7u;
    ModRM m;
    m.reg = ((b >> 3) & 7u) + (rexR_ ? 8u : 0u);
    if (mod == 3) {
      m.rm.kind = Operand::Kind::Register;
      m.rm.reg = RegName(size, rm + (rexB_ ? 8u : 0u));
      return m;
    }
    // The 32-bit and 64-bit forms share one encoding; Mem32 takes its register names from
    // addrSize_.
    m.rm = addrSize_ == 16 ? Mem16(mod, rm) : Mem32(mod, rm);
    m.rm.kind = Operand::Kind::Memory;
    m.rm.size = withPtr ? WidthBytes(size) : 0;
    m.rm.seg = kSegOverrideNames[seg_];
    // Displacements arrive sign-extended, which is wrong for a bare address: 80000000 in 32-bit
    // mode would show as ffffffff80000000. A RIP-relative value is left out because it is a signed
    // distance.
    if ((m.rm.flags & Operand::kHasDisp) && !(m.rm.flags & Operand::kRip) && m.rm.reg.empty() &&
        m.rm.index.empty()) {
      // An absolute address, shown at the address size.
      uint64_t v = static_cast<uint64_t>(m.rm.value);
      if (addrSize_ == 16) v &= 0xFFFF;
      if (addrSize_ == 32) v &= 0xFFFFFFFF;
      m.rm.value = static_cast<int64_t>(v);
    }
    return m;
  }

  int64_t Disp8() { return static_cast<int8_t>(U8()); }
  int64_t Disp32() { return static_cast<int32_t>(U32()); }

  Operand Mem32(unsigned mod, unsigned rm) {
    Operand o;
    o.scale = 1;
    // Tested on the raw field before REX.B is added, so r12 as a base also needs a SIB byte: 41 8b
    // 04 24 is [r12].
    if (rm == 4) {
      const uint8_t sib = U8();
      o.scale = static_cast<uint8_t>(1u << (sib >> 6));
      const unsigned idx = (sib >> 3) & 7u;
      // Index 4 means no index, unless REX.X turns it into 12, which is r12.
      if (idx != 4 || rexX_) o.index = RegName(addrSize_, idx + (rexX_ ? 8u : 0u));
      const unsigned base = sib & 7u;
      // Base 5 under mod 0 stands for a displacement without a base. REX.B is not consulted, so
      // r13 as a base needs mod 1 or 2, as in [r13+0x0].
      if (base == 5 && mod == 0) {
        o.value = Disp32();
        o.flags |= Operand::kHasDisp;
      } else {
        o.reg = RegName(addrSize_, base + (rexB_ ? 8u : 0u));
      }
    } else if (rm == 5 && mod == 0) {
      o.value = Disp32();
      o.flags |= Operand::kHasDisp;
      if (mode64_) o.flags |= Operand::kRip;
    } else {
      o.reg = RegName(addrSize_, rm + (rexB_ ? 8u : 0u));
    }
    // These bytes follow the SIB byte, so they are read last. The 32-bit reads above need mod 0,
    // so two displacements are never read for one operand.
    if (mod == 1) {
      o.value = Disp8();
      o.flags |= Operand::kHasDisp;
    } else if (mod == 2) {
      o.value = Disp32();
      o.flags |= Operand::kHasDisp;
    }
    return o;
  }

  Operand Mem16(unsigned mod, unsigned rm) {
    Operand o;
    o.scale = 1;
    // Takes the place of a plain [bp], which therefore needs mod 1 or 2: 67 8b 46 fe is [bp-0x2].
    if (mod == 0 && rm == 6) {
      o.value = static_cast<int16_t>(U16());
      o.flags |= Operand::kHasDisp;
    } else {
      o.reg = kMem16BaseNames[rm];
    }
    if (mod == 1) {
      o.value = Disp8();
      o.flags |= Operand::kHasDisp;
    } else if (mod == 2) {
      o.value = static_cast<int16_t>(U16());
      o.flags |= Operand::kHasDisp;
    }
    return o;
  }

  // The width and keyword of the r/m operand of a row's forms.
  struct EForm {
    int size = 0;
    bool withPtr = true;
  };
  EForm WidthOf(Form f) const {
    switch (f) {
      case Form::Eb: return {8};
      case Form::Ew: return {16};
      case Form::Ed: return {32};
      case Form::Es: return {StackSize()};
      case Form::Ex: return {128};
      // A 66 prefix selects the instruction here and does not narrow the operand: 66 0f 6e c0
      // still reads eax.
      case Form::Ey: return {opSize_ == 64 ? 64 : 32};
      case Form::M: return {opSize_, false};
      default: return {opSize_};
    }
  }

  // The row's operands in order; the ModRM (when a form needs it) is read
  // first, immediates after it in the order of the forms.
  void Operands(const std::array<Form, 3>& forms, const std::string_view* groupNames = nullptr) {
    ModRM m;
    bool haveModrm = false;
    for (Form f : forms) {
      if (!IsModrmForm(f)) continue;
      EForm e{opSize_};
      // The form that triggers the read may be a register form, so the width is looked up from the
      // r/m form wherever it stands. The comparison relies on Eb to M being adjacent in the
      // enumeration.
      for (Form g : forms) {
        if (g >= Form::Eb && g <= Form::M) e = WidthOf(g);
      }
      m = ReadModrm(e.size, e.withPtr);
      haveModrm = true;
      // The ModRM byte may be consumed once only; the later forms share m.
      break;
    }
    if (groupNames != nullptr && haveModrm) in_.Mnemonic = groupNames[m.reg & 7];
    for (Form f : forms) Operand1(f, m);
  }

  void Operand1(Form f, const ModRM& m) {
    switch (f) {
      case Form::None: return;
      case Form::Eb: case Form::Ev: case Form::Ew: case Form::Ed: case Form::Es: case Form::Ex: case Form::Ey:
      case Form::M:
        in_.Operands[in_.OperandCount++] = m.rm;
        return;
      case Form::Gb: AddReg(RegName(8, m.reg)); return;
      case Form::Gv: AddReg(RegName(opSize_, m.reg)); return;
      case Form::Gw: AddReg(RegName(16, m.reg)); return;
      case Form::Gq: AddReg(RegName(64, m.reg)); return;
      case Form::Gx: AddReg(RegName(128, m.reg)); return;
      case Form::Sw: AddReg(kSegRegNames[m.reg & 7]); return;
      case Form::Zb: AddReg(RegName(8, OpcodeReg())); return;
      case Form::Zv: AddReg(RegName(opSize_, OpcodeReg())); return;
      case Form::Zs: AddReg(RegName(StackSize(), OpcodeReg())); return;
      case Form::Zq: AddReg(RegName(64, OpcodeReg())); return;
      case Form::Ib: AddImm(U8()); return;
      // Extended to 64 bits whatever the operand size, so 83 c0 ff shows sixteen hex digits in
      // 32-bit mode too.
      case Form::Ibs: AddImm(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(U8())))); return;
      case Form::Iz: AddImm(opSize_ == 16 ? U16() : U32()); return;
      case Form::Iw: AddImm(U16()); return;
      case Form::Iq: AddImm(U64()); return;
      case Form::Jb: AddTarget(Disp8()); return;
      case Form::Jz: AddTarget(Disp32()); return;
      case Form::Acc:
        AddReg(opSize_ == 16 ? "ax" : opSize_ == 64 ? "rax" : "eax");
        return;
      case Form::AL: AddReg("al"); return;
      case Form::CL: AddReg("cl"); return;
      case Form::DX: AddReg("dx"); return;
      // The implied shift count is stored as a register name so that it prints as 1 and not as the
      // immediate 0x1.
      case Form::One: AddReg("1"); return;
      case Form::FS: AddReg("fs"); return;
      case Form::GS: AddReg("gs"); return;
      case Form::Moffs: {
        Operand& o = Add(Operand::Kind::Memory);
        o.flags = Operand::kHasDisp;
        o.seg = kSegOverrideNames[seg_];
        o.value = static_cast<int64_t>(addrSize_ == 16 ? U16() : addrSize_ == 32 ? U32() : U64());
        return;
      }
    }
  }

  // The register in the opcode's low three bits, REX.B included.
  unsigned OpcodeReg() const { return (opcode_ & 7u) + (rexB_ ? 8u : 0u); }

  bool Plain(const Row& row) {
    in_.Mnemonic = row.name;
    in_.Confident = row.confident;
    Operands(row.forms);
    return true;
  }

  bool Decode1(uint8_t op) {
    // Must be set before operands are read, because the forms that take a register from the opcode
    // go through OpcodeReg.
    opcode_ = op;
    const Row& row = kOneByteMap[op];
    switch (row.op) {
      case Op::None: return false;
      case Op::Plain: return Plain(row);
      case Op::Only32: return !mode64_ && Plain(row);
      case Op::Arpl: return Plain(mode64_ ? kMovsxdRow : row);
      case Op::Group:
        in_.Confident = true;
        Operands(row.forms, kGroupNames[row.arg]);
        return true;
      case Op::Grp3: {
        in_.Confident = true;
        const ModRM m = ReadModrm(op == 0xF6 ? 8 : opSize_, true);
        in_.Mnemonic = kGrp3Names[m.reg & 7];
        in_.Operands[in_.OperandCount++] = m.rm;
        // Only reg 0 and 1 carry an immediate. f7 d8 has reg 3 (neg), and reading one there would
        // swallow the start of the next item.
        if ((m.reg & 7) < 2) Operand1(row.forms[1], m);
        return true;
      }
      case Op::Grp5: {
        // The reg field decides the operand width, so the ModRM byte is peeked at without moving
        // the cursor and ReadModrm reads it again. The peek bypasses U8, hence its own bounds
        // check.
        if (pos_ >= Size()) return false;
        const unsigned reg = (data_[static_cast<size_t>(pos_)] >> 3) & 7u;
        in_.Mnemonic = kGrp5Names[reg];
        in_.Confident = reg != 7;
        const EForm e = WidthOf(kGrp5Forms[reg]);
        in_.Operands[in_.OperandCount++] = ReadModrm(e.size, true).rm;
        return true;
      }
      case Op::IncDec: {
        in_.Confident = true;
        const ModRM m = ReadModrm(8, true);
        in_.Mnemonic = (m.reg & 7) == 0 ? "inc" : "dec";
        in_.Operands[in_.OperandCount++] = m.rm;
        return true;
      }
      case Op::Nop:
        in_.Confident = true;
        if (rep_ == Rep::Rep) {
          in_.Mnemonic = "pause";
        } else if (!rexB_) {
          in_.Mnemonic = "nop";
        } else {
          in_.Mnemonic = "xchg";
          Operands(row.forms);
        }
        return true;
      case Op::ByOpSize:
        in_.Confident = true;
        in_.Mnemonic = kSizeNames[row.arg][SizeIndex()];
        return true;
      case Op::StringByte:
        in_.Confident = true;
        in_.Mnemonic = kStringByteNames[RepIndex()][row.arg];
        return true;
      case Op::StringSized:
        in_.Confident = true;
        in_.Mnemonic = kStringSizedNames[RepIndex()][row.arg][SizeIndex()];
        return true;
      case Op::MovImm:
        in_.Confident = true;
        if (opSize_ == 64) {
          in_.Mnemonic = "movabs";
          Operands({Form::Zq, Form::Iq});
        } else {
          in_.Mnemonic = row.name;
          Operands(row.forms);
        }
        return true;
      case Op::Jcxz:
        Plain(row);
        if (addrSize_ != 32) in_.Mnemonic = row.alt;
        return true;
      case Op::BitGroup: case Op::RepAlt: case Op::Sse: return false;
    }
    return false;
  }

  bool Decode0F() {
    const uint8_t op = U8();
    if (truncated_) return false;
    opcode_ = op;
    // Tested ahead of the table, where 0f 1e without F3 is a nop with an operand.
    if (op == 0x1E && rep_ == Rep::Rep) {
      const uint8_t b = U8();
      in_.Mnemonic = b == 0xFA ? "endbr64" : b == 0xFB ? "endbr32" : "nop";
      in_.Confident = true;
      return true;
    }
    const Row& row = kTwoByteMap[op];
    switch (row.op) {
      case Op::Plain: return Plain(row);
      case Op::RepAlt:
        Plain(row);
        if (rep_ == Rep::Rep) in_.Mnemonic = row.alt;
        return true;
      case Op::BitGroup: {
        const ModRM m = ReadModrm(opSize_, true);
        in_.Operands[in_.OperandCount++] = m.rm;
        // Returns before the immediate is read, so 0f ba c0 05 yields three bytes and the 05
        // starts the next item.
        if ((m.reg & 7) < 4) {
          in_.Mnemonic = "(bad)";
          in_.Confident = false;
          return true;
        }
        in_.Mnemonic = kBitGroupNames[m.reg & 7];
        in_.Confident = true;
        Operand1(Form::Ib, m);
        return true;
      }
      default: return Sse(op);
    }
  }

  bool Sse(uint8_t op) {
    const SseRow& row = kSseMap[op];
    if (row.shape == SseShape::None) return false;
    // Column of the name table: none, 66, F3, F2. The 66 prefix wins in either order, so 66 f3 0f
    // 58 and f3 66 0f 58 are both addpd.
    unsigned key = opSizePrefix_ ? 1u : rep_ == Rep::Rep ? 2u : rep_ == Rep::Repne ? 3u : 0u;
    if (row.key == SseKey::Reduced && key != 1) key = 0;
    in_.Mnemonic = row.names[key];
    in_.Confident = true;
    switch (row.shape) {
      case SseShape::None: return false;
      case SseShape::Load: Operands({Form::Gx, Form::Ex}); break;
      case SseShape::Store: Operands({Form::Ex, Form::Gx}); break;
      case SseShape::CvtSi: Operands({Form::Gx, Form::Ev}); break;
      case SseShape::Cvt: Operands({Form::Gv, Form::Ex}); break;
      case SseShape::MovdIn:
        if (opSize_ == 64) in_.Mnemonic = "movq";
        Operands({Form::Gx, Form::Ey});
        break;
      case SseShape::MovdOut:
        // With F3 this opcode loads instead of storing, so the operands swap: f3 0f 7e c1 is movq
        // xmm0, xmm1.
        if (key == 2) {
          Operands({Form::Gx, Form::Ex});
          break;
        }
        if (opSize_ == 64) in_.Mnemonic = "movq";
        Operands({Form::Ey, Form::Gx});
        break;
    }
    return true;
  }

  kit::ByteView data_;
  bool mode64_;
  Instruction& in_;
  int64_t pos_ = 0;
  int opSize_ = 32;
  int addrSize_ = 32;
  // Kept apart from opSize_, which REX.W overwrites; StackSize and Sse still need to know that 66
  // was there.
  bool opSizePrefix_ = false;
  uint8_t seg_ = 0;
  Rep rep_ = Rep::None;
  bool hasRex_ = false, rexW_ = false, rexR_ = false, rexX_ = false, rexB_ = false;
  bool truncated_ = false;
  uint8_t opcode_ = 0;
};

}  // namespace

void DecodeX86(kit::ByteView data, bool mode64, int64_t max, std::vector<Instruction>& out) {
  const int64_t n = static_cast<int64_t>(data.size());
  // Lives outside the loop so that items starting inside the same run can reuse the scan.
  PrefixRun run;
  int64_t p = 0;
  for (int64_t made = 0; p < n && made < max; ++made) {
    run.Cover(data, p);
    Instruction in;
    in.Position = p;
    Dec d(data, mode64, in);
    if (d.Decode(run, p)) {
      in.Length = d.pos() - p;
    } else {
      in = Instruction{};
      in.Position = p;
      in.Length = 1;
      in.Mnemonic = "db";
    }
    // Either branch gives at least one byte, so the loop always moves on.
    p += in.Length;
    out.push_back(in);
  }
}

}  // namespace quillmora::disasm::x86
