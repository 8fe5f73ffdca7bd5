/*
 * Builds ELF images byte by byte, parses them and compares the resulting nodes with text worked
 * out by hand. The Elf writer takes class and byte order once, so the same calls produce all four
 * forms listed in kForms, and most tests loop over them. Library and SymbolFile assemble ready
 * images; tests then overwrite single records or the header in place and parse again. A parsed
 * tree holds fifteen header nodes first, then program headers, then section headers, which is
 * where indexes such as 15 and 17 come from.
 */
#include "quillmora/parsers/elf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;

// ---- A writer of ELF files of either class and byte order ----

struct Header {
  // These structs are filled by position, as in {3, 62, 0x1040, phoff, shoff, ...}, so inserting
  // or moving a field silently shifts the values of the tests below.
  uint16_t type = 3, machine = 62;
  uint64_t entry = 0x1040, phoff = 0, shoff = 0;
  uint16_t phentsize = 0, phnum = 0, shentsize = 0, shnum = 0, shstrndx = 0;
};
// One order of fields serves both classes; WriteProgram places them as each class needs. vaddr is
// also written as the physical address.
struct Program {
  uint32_t type = 1, flags = 5;
  uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0, align = 0x1000;
};
struct Section {
  uint32_t name = 0, type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0;
  uint32_t link = 0, info = 0;
  uint64_t align = 0, entsize = 0;
};
// info packs the binding in its high four bits and the type in the low four: 0x12 is GLOBAL and
// FUNC. The order here is not that of either file layout.
struct Symbol {
  uint32_t name = 0;
  uint64_t value = 0, size = 0;
  uint8_t info = 0, other = 0;
  uint16_t shndx = 0;
};

// A growing image of a file. Records may be written in any order and over one another, the last
// write winning, which lets a test alter a finished image.
class Elf {
 public:
  Elf(bool is64, bool big) : is64_(is64), big_(big) {}
  bool is64() const { return is64_; }
  // The standard record sizes of the class. Tests use them both to place records and to work out
  // the offsets they expect.
  int64_t EhSize() const { return is64_ ? 64 : 52; }
  uint16_t PhSize() const { return is64_ ? 56 : 32; }
  uint16_t ShSize() const { return is64_ ? 64 : 40; }
  uint16_t SymSize() const { return is64_ ? 24 : 16; }
  uint16_t DynSize() const { return is64_ ? 16 : 8; }

  // Writes the low `width` bytes of v and drops the rest. The image grows with zeros, so gaps
  // between records read as zero, and it does not shrink.
  void Put(size_t at, uint64_t v, int width) {
    if (b.size() < at + static_cast<size_t>(width)) b.resize(at + static_cast<size_t>(width), 0);
    for (int i = 0; i < width; ++i) {
      // For 0x1040 in two bytes, big-endian shifts by 8 and then 0, giving 10 40; little-endian
      // shifts by 0 and then 8, giving 40 10.
      const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
    }
  }
  // A word: 4 bytes in 32-bit files, 8 in 64-bit ones.
  void Word(size_t at, uint64_t v) { Put(at, v, is64_ ? 8 : 4); }
  // Text has no byte order. The length comes from the view, so NUL bytes inside s are copied too.
  void Raw(size_t at, std::string_view s) {
    if (b.size() < at + s.size()) b.resize(at + s.size(), 0);
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Overwrites the header fields alone, so it can come last, when the table offsets are known, and
  // can be called again. Bytes 7 to 15 and e_flags are left as they were.
  void WriteHeader(const Header& h) {
    Raw(0, "\x7f" "ELF");
    Put(4, is64_ ? 2 : 1, 1);
    Put(5, big_ ? 2 : 1, 1);
    Put(6, 1, 1);
    Put(16, h.type, 2);
    Put(18, h.machine, 2);
    Put(20, 1, 4);
    Word(24, h.entry);
    // Entry, phoff and shoff are three words from offset 24. The six 16-bit fields then start at
    // 40 in 32-bit files and at 52 in 64-bit ones, and end at 52 and 64, the header's size.
    const size_t w = is64_ ? 8 : 4;
    Word(24 + w, h.phoff);
    Word(24 + 2 * w, h.shoff);
    const size_t at = 24 + 3 * w + 4;  // past e_flags
    Put(at, static_cast<uint64_t>(EhSize()), 2);
    Put(at + 2, h.phentsize, 2);
    Put(at + 4, h.phnum, 2);
    Put(at + 6, h.shentsize, 2);
    Put(at + 8, h.shnum, 2);
    Put(at + 10, h.shstrndx, 2);
  }
  // The flags follow the type in 64-bit files but come after the memory size, at offset 24, in
  // 32-bit ones.
  void WriteProgram(size_t at, const Program& p) {
    if (is64_) {
      Put(at, p.type, 4), Put(at + 4, p.flags, 4), Put(at + 8, p.offset, 8), Put(at + 16, p.vaddr, 8);
      Put(at + 24, p.vaddr, 8), Put(at + 32, p.filesz, 8), Put(at + 40, p.memsz, 8), Put(at + 48, p.align, 8);
    } else {
      Put(at, p.type, 4), Put(at + 4, p.offset, 4), Put(at + 8, p.vaddr, 4), Put(at + 12, p.vaddr, 4);
      Put(at + 16, p.filesz, 4), Put(at + 20, p.memsz, 4), Put(at + 24, p.flags, 4), Put(at + 28, p.align, 4);
    }
  }
  // Both classes have the same order of fields. Name, type, link and info stay at four bytes; the
  // others widen to eight in 64-bit files.
  void WriteSection(size_t at, const Section& s) {
    Put(at, s.name, 4);
    Put(at + 4, s.type, 4);
    if (is64_) {
      Put(at + 8, s.flags, 8), Put(at + 16, s.addr, 8), Put(at + 24, s.offset, 8), Put(at + 32, s.size, 8);
      Put(at + 40, s.link, 4), Put(at + 44, s.info, 4), Put(at + 48, s.align, 8), Put(at + 56, s.entsize, 8);
    } else {
      Put(at + 8, s.flags, 4), Put(at + 12, s.addr, 4), Put(at + 16, s.offset, 4), Put(at + 20, s.size, 4);
      Put(at + 24, s.link, 4), Put(at + 28, s.info, 4), Put(at + 32, s.align, 4), Put(at + 36, s.entsize, 4);
    }
  }
  // 64-bit files put info, other and shndx before the value and size, 32-bit ones after them.
  void WriteSymbol(size_t at, const Symbol& s) {
    Put(at, s.name, 4);
    if (is64_) {
      Put(at + 4, s.info, 1), Put(at + 5, s.other, 1), Put(at + 6, s.shndx, 2);
      Put(at + 8, s.value, 8), Put(at + 16, s.size, 8);
    } else {
      Put(at + 4, s.value, 4), Put(at + 8, s.size, 4);
      Put(at + 12, s.info, 1), Put(at + 13, s.other, 1), Put(at + 14, s.shndx, 2);
    }
  }
  void WriteDynamic(size_t at, int64_t tag, uint64_t val) {
    // The cast keeps the bit pattern of a negative tag: -5 becomes fffffffffffffffb in a 64-bit
    // file.
    Word(at, static_cast<uint64_t>(tag));
    Word(at + (is64_ ? 8 : 4), val);
  }

  Bytes b;

 private:
  bool is64_, big_;
};

// value is the text expected on the root node for this class and byte order.
struct Form {
  bool is64, big;
  const char* value;
};
constexpr Form kForms[] = {{false, false, "32-bit little-endian"},
                           {false, true, "32-bit big-endian"},
                           {true, false, "64-bit little-endian"},
                           {true, true, "64-bit big-endian"}};

// A small shared library: two program headers, then the sections
//   0 null, 1 .shstrtab, 2 .dynstr, 3 .dynsym (3 symbols), 4 .dynamic
// (NEEDED, SONAME, FLAGS_1, NULL, and one entry after NULL).
Elf Library(const Form& f) {
  Elf e(f.is64, f.big);
  // The length is given because the literal holds NUL bytes and would otherwise end at the first.
  // The names start at 1, 11, 19 and 27, the numbers used as section names below; in dynstr,
  // libc.so.6 is at 1, puts at 11 and libx.so at 16.
  const std::string shstr = std::string("\0.shstrtab\0.dynstr\0.dynsym\0.dynamic\0", 36);
  const std::string dynstr = std::string("\0libc.so.6\0puts\0libx.so\0", 24);
  const size_t phoff = static_cast<size_t>(e.EhSize());
  // The offsets are the same in every form and leave room for the larger 64-bit records: three
  // symbols take 72 bytes from 0x280, five dynamic entries 80 bytes from 0x300.
  const size_t shstr_at = 0x200, dynstr_at = 0x240, dynsym_at = 0x280, dynamic_at = 0x300, shoff = 0x400;
  e.Raw(shstr_at, shstr);
  e.Raw(dynstr_at, dynstr);
  e.WriteSymbol(dynsym_at, {});
  e.WriteSymbol(dynsym_at + e.SymSize(), {11, 0x1130, 42, 0x12, 0, 12});
  // Name 0 is the empty string, so this symbol is expected as <unnamed:2>; section index 0xFFF1 is
  // shown as ABS.
  e.WriteSymbol(dynsym_at + 2u * e.SymSize(), {0, 0x4000, 8, 0x11, 2, 0xFFF1});
  e.WriteDynamic(dynamic_at, 1, 1);
  e.WriteDynamic(dynamic_at + e.DynSize(), 14, 16);
  e.WriteDynamic(dynamic_at + 2u * e.DynSize(), 0x6ffffffb, 0x8000001);
  e.WriteDynamic(dynamic_at + 3u * e.DynSize(), 0, 0);
  // Lies after the NULL entry and names "puts"; it would show up as a NEEDED node if the walk ran
  // past the end mark.
  e.WriteDynamic(dynamic_at + 4u * e.DynSize(), 1, 11);
  e.WriteProgram(phoff, {1, 5, 0, 0, 0x500, 0x500, 0x1000});
  e.WriteProgram(phoff + e.PhSize(), {2, 6, dynamic_at, 0x3300, 5u * e.DynSize(), 5u * e.DynSize(), 8});
  e.WriteSection(shoff, {});
  e.WriteSection(shoff + e.ShSize(), {1, 3, 0, 0, shstr_at, shstr.size(), 0, 0, 1, 0});
  e.WriteSection(shoff + 2u * e.ShSize(), {11, 3, 2, 0x240, dynstr_at, dynstr.size(), 0, 0, 1, 0});
  // link 2 points at .dynstr, from which the symbol names are read.
  e.WriteSection(shoff + 3u * e.ShSize(), {19, 11, 2, 0x280, dynsym_at, 3u * e.SymSize(), 2, 1, 8, e.SymSize()});
  e.WriteSection(shoff + 4u * e.ShSize(), {27, 6, 3, 0x3300, dynamic_at, 5u * e.DynSize(), 2, 0, 8, 0});
  e.WriteHeader({3, 62, 0x1040, phoff, shoff, e.PhSize(), 2, e.ShSize(), 5, 1});
  return e;
}

class ElfTest : public ParserDocTest {
 protected:
  Field Parse(const Bytes& b) { return ParseOk(ParseELF, b); }
  // The node of a section header by name.
  static const Field& SectionNode(const Field& root, std::string_view name) {
    for (const Field& f : root.Children) {
      if (f.Type == "section_header" && f.Name == name) return f;
    }
    // The function returns a reference, so the empty node must outlive the call. The failure is
    // recorded and the caller goes on with a node that has no children.
    static const Field none;
    ADD_FAILURE() << "no section " << name;
    return none;
  }
};

TEST_F(ElfTest, TheTreeOfASmallLibraryInEveryClassAndByteOrder) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.value);
    const Elf e = Library(f);
    const Field root = Parse(e.b);
    EXPECT_EQ(NodeLine(root), "ELF|container|0|" + std::to_string(e.b.size()) + "|" + f.value);
    const std::string ph = std::to_string(e.PhSize()), sh = std::to_string(e.ShSize());
    const std::string eh = std::to_string(e.EhSize());
    const std::string cls = f.is64 ? "64-bit" : "32-bit", data = f.big ? "big-endian" : "little-endian";
    // Each line holds name, type, offset, length and value. The e_ fields have no type and stand
    // at 0|0. Record offsets follow from the sizes: program[1] is at 52 + 32 = 84 in 32-bit files
    // and at 64 + 56 = 120 in 64-bit ones. The magic is expected as an escaped text, hence the raw
    // string.
    std::vector<std::string> want = {
        R"(ei_mag|bytes|0|4|\x7fELF)",
        "ei_class|u8|4|1|" + cls,
        "ei_data|u8|5|1|" + data,
        "ei_version|u8|6|1|1",
        "ei_osabi|u8|7|1|0",
        "e_type||0|0|3 (DYN)",
        "e_machine||0|0|62 (x86_64)",
        "e_entry||0|0|0x1040",
        "e_phoff||0|0|0x" + kit::FormatHexUint(static_cast<uint64_t>(e.EhSize())),
        "e_shoff||0|0|0x400",
        "e_phentsize||0|0|" + ph,
        "e_phnum||0|0|2",
        "e_shentsize||0|0|" + sh,
        "e_shnum||0|0|5",
        "e_shstrndx||0|0|1",
        "program[0]|program_header|" + eh + "|" + ph +
            "|type=LOAD offset=0x0 vaddr=0x0 filesz=1280 memsz=1280 flags=RX align=0x1000",
        "program[1]|program_header|" + std::to_string(e.EhSize() + e.PhSize()) + "|" + ph +
            "|type=DYNAMIC offset=0x300 vaddr=0x3300 filesz=" + std::to_string(5 * e.DynSize()) +
            " memsz=" + std::to_string(5 * e.DynSize()) + " flags=RW align=0x8",
        "section[0]|section_header|1024|" + sh +
            "|type=NULL offset=0x0 size=0 addr=0x0 flags=- link=0 info=0 align=0x0 entsize=0",
        ".shstrtab|section_header|" + std::to_string(1024 + e.ShSize()) + "|" + sh +
            "|type=STRTAB offset=0x200 size=36 addr=0x0 flags=- link=0 info=0 align=0x1 entsize=0",
        ".dynstr|section_header|" + std::to_string(1024 + 2 * e.ShSize()) + "|" + sh +
            "|type=STRTAB offset=0x240 size=24 addr=0x240 flags=A link=0 info=0 align=0x1 entsize=0",
        ".dynsym|section_header|" + std::to_string(1024 + 3 * e.ShSize()) + "|" + sh +
            "|type=DYNSYM offset=0x280 size=" + std::to_string(3 * e.SymSize()) +
            " addr=0x280 flags=A link=2 info=1 align=0x8 entsize=" + std::to_string(e.SymSize()),
        ".dynamic|section_header|" + std::to_string(1024 + 4 * e.ShSize()) + "|" + sh +
            "|type=DYNAMIC offset=0x300 size=" + std::to_string(5 * e.DynSize()) +
            " addr=0x3300 flags=WA link=2 info=0 align=0x8 entsize=0",
    };
    EXPECT_EQ(ChildLines(root), want);

    const std::string sym = std::to_string(e.SymSize());
    // 640 is 0x280, the table's offset. In 64-bit files the second symbol is therefore at 664 and
    // the third at 688.
    EXPECT_EQ(ChildLines(SectionNode(root, ".dynsym")),
              (std::vector<std::string>{
                  "symbol[0] <unnamed:0>|symbol|640|" + sym +
                      "|name=<unnamed:0> bind=LOCAL type=NOTYPE vis=DEFAULT shndx=UND value=0x0 size=0",
                  "symbol[1] puts|symbol|" + std::to_string(640 + e.SymSize()) + "|" + sym +
                      "|name=puts bind=GLOBAL type=FUNC vis=DEFAULT shndx=12 value=0x1130 size=42",
                  "symbol[2] <unnamed:2>|symbol|" + std::to_string(640 + 2 * e.SymSize()) + "|" + sym +
                      "|name=<unnamed:2> bind=GLOBAL type=OBJECT vis=HIDDEN shndx=ABS value=0x4000 size=8",
              }));
    // The walk ends after the NULL entry; only NEEDED names its string.
    const std::string dyn = std::to_string(e.DynSize());
    // 768 is 0x300. SONAME keeps its raw 0x10 although the string table has libx.so there.
    EXPECT_EQ(ChildLines(SectionNode(root, ".dynamic")),
              (std::vector<std::string>{
                  "dynamic[0]|dynamic_entry|768|" + dyn + "|NEEDED=libc.so.6",
                  "dynamic[1]|dynamic_entry|" + std::to_string(768 + e.DynSize()) + "|" + dyn + "|SONAME=0x10",
                  "dynamic[2]|dynamic_entry|" + std::to_string(768 + 2 * e.DynSize()) + "|" + dyn +
                      "|0x6ffffffb=0x8000001",
                  "dynamic[3]|dynamic_entry|" + std::to_string(768 + 3 * e.DynSize()) + "|" + dyn + "|NULL=0x0",
              }));
  }
}

TEST_F(ElfTest, ShortFilesAndForcedKinds) {
  // 52 bytes, the 32-bit header, is the least the parser takes.
  EXPECT_EQ(ParseELF(*Doc(Bytes(51, 0))).error().message(), "elf too short");
  EXPECT_EQ(ParseELF(*Doc(Bytes())).error().message(), "elf too short");
  // A 52-byte 32-bit header whose tables lie past the end.
  Elf e(false, false);
  e.WriteHeader({2, 3, 0x8048000, 0x1000, 0x2000, 32, 4, 40, 9, 8});
  ASSERT_EQ(e.b.size(), 52u);
  const Field root = Parse(e.b);
  // Five ei_ nodes and ten e_ nodes: tables that start past the end add nothing and cause no
  // error. Index 5 is e_type and index 6 e_machine.
  EXPECT_EQ(root.Children.size(), 15u);
  EXPECT_EQ(root.Children[5].Value, "2 (EXEC)");
  EXPECT_EQ(root.Children[6].Value, "3 (x86)");
  // A 64-bit file needs all 64 header bytes.
  for (size_t n : {52u, 63u}) {
    Bytes b(n, 0);
    b[4] = 2;
    EXPECT_EQ(ParseELF(*Doc(b)).error().message(), "elf too short") << n;
  }
  Bytes b64(64, 0);
  b64[4] = 2;
  // The data byte is 0 here, which names no byte order; the file is read as little-endian.
  EXPECT_EQ(Parse(b64).Value, "64-bit little-endian");
  // The magic is not checked: a PE file read as ELF keeps the fixed text.
  Bytes pe(128, 0);
  pe[0] = 'M', pe[1] = 'Z', pe[4] = 7, pe[5] = 9;
  const Field as_elf = Parse(pe);
  EXPECT_EQ(NodeLine(as_elf.Children[0]), R"(ei_mag|bytes|0|4|\x7fELF)");
  EXPECT_EQ(as_elf.Value, "32-bit little-endian");  // EI_CLASS 7, EI_DATA 9
  EXPECT_EQ(as_elf.Children[5].Value, "0 (UNKNOWN)");
  EXPECT_EQ(as_elf.Children[6].Value, "0 (other)");
}

TEST_F(ElfTest, NameTables) {
  EXPECT_EQ(elfProgramFlags(5), "RX");
  EXPECT_EQ(elfProgramFlags(0), "-");
  // None of the three permission bits is set in 0xF0, and bits without a letter are not shown.
  EXPECT_EQ(elfProgramFlags(0xF0), "-");
  // 0x400 is T, 0x4 is X and 0x2 is A; the letters come out in the fixed order WAXMSIT, whatever
  // their bit values.
  EXPECT_EQ(elfSectionFlags(0x406), "AXT");
  EXPECT_EQ(elfSectionFlags(0x8), "-");
  EXPECT_EQ(elfSectionFlags(0x77), "WAXMSI");
  // A number without a name is shown in hex, here and in the section, symbol and dynamic tables;
  // elfMachine says "other" instead.
  EXPECT_EQ(elfProgramType(8), "0x8");
  EXPECT_EQ(elfProgramType(0x6474e551), "0x6474e551");
  EXPECT_EQ(elfSectionType(19), "0x13");
  EXPECT_EQ(elfSectionType(10), "0xa");
  EXPECT_EQ(elfSectionType(18), "SYMTAB_SHNDX");
  EXPECT_EQ(elfType(0), "UNKNOWN");
  EXPECT_EQ(elfType(4), "CORE");
  EXPECT_EQ(elfMachine(243), "RISC-V");
  EXPECT_EQ(elfMachine(1), "other");
  // The binding is the high half of the byte, the type the low half: 0xA2 has binding 0xa, 0x1A
  // type 0xa, and 0x26 type 6, which is TLS.
  EXPECT_EQ(elfSymbolBind(0xA2), "0xa");
  EXPECT_EQ(elfSymbolType(0x1A), "0xa");
  EXPECT_EQ(elfSymbolType(0x17), "0x7");
  EXPECT_EQ(elfSymbolType(0x26), "TLS");
  EXPECT_EQ(elfSymbolVisibility(0xFF), "PROTECTED");
  EXPECT_EQ(elfSymbolSection(0xFFF1), "ABS");
  EXPECT_EQ(elfSymbolSection(0xFFF2), "COMMON");
  // A section index without a name is decimal, unlike the other tables.
  EXPECT_EQ(elfSymbolSection(0xFFFF), "65535");
  EXPECT_EQ(elfDynamicTag(29), "RUNPATH");
  EXPECT_EQ(elfDynamicTag(24), "0x18");
  // Tags are signed, and the minus sign follows the prefix.
  EXPECT_EQ(elfDynamicTag(-1), "0x-1");
  EXPECT_EQ(elfDynamicTag(0x6ffffffb), "0x6ffffffb");
  const Bytes table = kit::ToBytes(std::string_view("\0ab\0cd", 6));
  EXPECT_EQ(elfStringAt(table, 0), "");
  EXPECT_EQ(elfStringAt(table, 1), "ab");
  EXPECT_EQ(elfStringAt(table, 4), "cd");  // ends at the table's end
  // Index 6 equals the table's size and is already outside. The largest 64-bit index must be
  // refused too, without any sum on it wrapping back into the table.
  EXPECT_EQ(elfStringAt(table, 6), "");
  EXPECT_EQ(elfStringAt(table, ~uint64_t{0}), "");
}

// Program and section walks over headers whose fields vary; each case
// changes the library of every form and states the nodes it expects.
TEST_F(ElfTest, HeaderTablesEndQuietlyOnBadFields) {
  struct Case {
    const char* what;
    // The change gets the image for rewriting records in place and the header for editing; the
    // header is written to the image afterwards. Lambdas without captures convert to this plain
    // pointer.
    void (*change)(Elf&, Header&);
    size_t programs, sections;
    const char* first_section;  // name of section 1
  } cases[] = {
      {"as built", [](Elf&, Header&) {}, 2, 5, ".shstrtab"},
      {"phentsize 0", [](Elf&, Header& h) { h.phentsize = 0; }, 0, 5, ".shstrtab"},
      {"phnum 0", [](Elf&, Header& h) { h.phnum = 0; }, 0, 5, ".shstrtab"},
      {"phoff 0", [](Elf&, Header& h) { h.phoff = 0; }, 0, 5, ".shstrtab"},
      {"shoff 0", [](Elf&, Header& h) { h.shoff = 0; }, 2, 0, nullptr},
      {"shnum 0", [](Elf&, Header& h) { h.shnum = 0; }, 2, 0, nullptr},
      {"shentsize short of a header", [](Elf& e, Header& h) { h.shentsize = static_cast<uint16_t>(e.ShSize() - 1); },
       2, 0, nullptr},
      {"phentsize short of an entry", [](Elf& e, Header& h) { h.phentsize = static_cast<uint16_t>(e.PhSize() - 1); },
       0, 5, ".shstrtab"},
      {"phoff with its top bit set", [](Elf& e, Header& h) { h.phoff = e.is64() ? 1ull << 63 : 0xFFFFFFF0; }, 0, 5,
       ".shstrtab"},
      {"phoff at the end of the signed range",
       [](Elf& e, Header& h) { h.phoff = e.is64() ? 0x7FFFFFFFFFFFFFFF : 0x7FFFFFFF; }, 0, 5, ".shstrtab"},
      {"more programs than the file holds",
       [](Elf& e, Header& h) {
         h.phnum = 0xFFFF;
         // Leaves room for two whole entries and eight bytes, less than a third entry in either
         // class. They lie over the section headers, so their contents mean nothing and only their
         // number is checked.
         h.phoff = e.b.size() - 2u * e.PhSize() - 8;
       },
       2, 5, ".shstrtab"},
      {"more sections than the file holds", [](Elf&, Header& h) { h.shnum = 200; }, 2, 5, ".shstrtab"},
      {"shstrndx 0xFFFF", [](Elf&, Header& h) { h.shstrndx = 0xFFFF; }, 2, 5, "section[1]"},
      {"shstrndx past the headers read", [](Elf&, Header& h) { h.shstrndx = 5; }, 2, 5, "section[1]"},
      {"shstrndx naming a table past the end",
       [](Elf& e, Header&) { e.WriteSection(0x400 + e.ShSize(), {1, 3, 0, 0, 0x200, 0x100000, 0, 0, 1, 0}); }, 2,
       5, "section[1]"},
      {"shstrtab whose end wraps",
       [](Elf& e, Header&) {
         // Offset plus size runs past the word: 0x200 + 0xFFFFFF00 is 0x100000100, which cut to 32
         // bits is 0x100, and the 64-bit sum wraps to 0xFF. A bound check on the wrapped sum would
         // accept the table.
         e.WriteSection(0x400 + e.ShSize(), {1, 3, 0, 0, 0x200, e.is64() ? ~uint64_t{0} - 0x100 : 0xFFFFFF00, 0, 0, 1, 0});
       },
       2, 5, "section[1]"},
  };
  for (const Form& f : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.value) + ": " + c.what);
      Elf e = Library(f);
      // The same header as Library writes, so a case states just the field it changes. Changes
      // must come before WriteHeader to reach the image.
      Header h{3, 62, 0x1040, static_cast<uint64_t>(e.EhSize()), 0x400, e.PhSize(), 2, e.ShSize(), 5, 1};
      c.change(e, h);
      e.WriteHeader(h);
      const Field root = Parse(e.b);
      size_t programs = 0, sections = 0;
      std::string first;
      for (const Field& n : root.Children) {
        if (n.Type == "program_header") ++programs;
        // Section 0 has no name in the library, so the name is taken from section 1, the first to
        // show whether the name table was read.
        if (n.Type == "section_header" && sections++ == 1) first = n.Name;
      }
      EXPECT_EQ(programs, c.programs);
      EXPECT_EQ(sections, c.sections);
      if (c.first_section != nullptr) {
        EXPECT_EQ(first, c.first_section);
      }
    }
  }
}

TEST_F(ElfTest, ProgramEntriesLargerThanTheStandardAreAccepted) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.value);
    Elf e(f.is64, f.big);
    e.WriteProgram(0x100, {4, 4, 0x10, 0x20, 3, 4, 4});
    // 0x180 is 0x100 + 0x80: the walk must step by the header's phentsize, not by the standard
    // size, and each node is 128 bytes long.
    e.WriteProgram(0x180, {8, 7, 0, 0, 0, 0, 0});
    e.WriteHeader({1, 183, 0, 0x100, 0, 0x80, 2, 0, 0, 0});
    // Pads the last entry to its full 0x80 bytes, so that both entries lie inside the file.
    e.b.resize(0x200);
    const Field root = Parse(e.b);
    ASSERT_EQ(root.Children.size(), 17u);
    EXPECT_EQ(NodeLine(root.Children[15]),
              "program[0]|program_header|256|128|type=NOTE offset=0x10 vaddr=0x20 filesz=3 memsz=4 flags=R align=0x4");
    EXPECT_EQ(NodeLine(root.Children[16]),
              "program[1]|program_header|384|128|type=0x8 offset=0x0 vaddr=0x0 filesz=0 memsz=0 flags=RWX align=0x0");
  }
}

// The section-name table: at most 1 MiB.
TEST_F(ElfTest, SectionNameTableSizeLimit) {
  // The largest size still read and the first one that is not. Past the limit the parse succeeds
  // and the section falls back to its numbered name.
  for (const uint64_t size : {uint64_t{1} << 20, (uint64_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    Elf e(true, false);
    e.Raw(0x100, std::string("\0.text\0", 7));
    // resize fills only the bytes it adds, so the names written at 0x100 stay in front of the
    // filler.
    e.b.resize(0x100 + size, 'x');
    const size_t shoff = e.b.size();
    e.WriteSection(shoff, {});
    // The section is its own name table: name 1 is ".text" inside it.
    e.WriteSection(shoff + 64, {1, 3, 0, 0, 0x100, size, 0, 0, 1, 0});
    e.WriteHeader({1, 62, 0, 0, shoff, 0, 0, 64, 2, 1});
    const Field root = Parse(e.b);
    ASSERT_EQ(root.Children.size(), 17u);
    EXPECT_EQ(root.Children[15].Name, "section[0]");
    EXPECT_EQ(root.Children[16].Name, size == uint64_t{1} << 20 ? ".text" : "section[1]");
  }
}

// A symbol table of `count` entries at 0x100 linked to a string table
// section 1 (at 0x40) whose size is given; section 2 is the table.
Elf SymbolFile(const Form& f, uint64_t count, uint64_t entsize, uint32_t type, uint32_t link, uint64_t strsize) {
  Elf e(f.is64, f.big);
  // Entry size 0 goes into the header as it is, while the symbols are laid out at the standard
  // size.
  const uint64_t step = entsize == 0 ? e.SymSize() : entsize;
  e.Raw(0x40, std::string("\0name\0", 6));
  for (uint64_t i = 0; i < count; ++i) {
    // Even symbols are named "name", odd ones have no name. Value i and size 2i let a test see
    // which record it got.
    e.WriteSymbol(0x100 + i * step, {i % 2 == 0 ? 1u : 0u, i, 2 * i, 0x12, 0, 1});
  }
  // A large string table runs over the symbols at 0x100. That does no harm, since "name" ends at
  // its NUL long before them.
  const uint64_t end = std::max<uint64_t>(0x100 + count * step, 0x40 + strsize);
  e.b.resize(end);
  const size_t shoff = e.b.size();
  e.WriteSection(shoff, {});
  e.WriteSection(shoff + e.ShSize(), {0, 3, 0, 0, 0x40, strsize, 0, 0, 1, 0});
  e.WriteSection(shoff + 2u * e.ShSize(), {0, type, 0, 0, 0x100, count * step, link, 0, 8, entsize});
  e.WriteHeader({1, 62, 0, 0, shoff, 0, 0, e.ShSize(), 3, 0});
  return e;
}

TEST_F(ElfTest, SymbolWalks) {
  struct Case {
    const char* what;
    uint64_t count, entsize;
    uint32_t type, link;
    uint64_t strsize;
    size_t nodes;
    int64_t length;  // of each node
    bool named;
  };
  for (const Form& f : kForms) {
    const int64_t std = f.is64 ? 24 : 16;
    // The cases cover the limits of the walk: 5000 symbols stop at 4096, an entry size below the
    // standard gives no symbols, and a larger one becomes the step and the node length. A string
    // table that is missing or above 8 MiB costs the names but not the symbols.
    const Case cases[] = {
        {"symtab", 3, 0, 2, 1, 6, 3, std, true},
        {"dynsym", 3, 0, 11, 1, 6, 3, std, true},
        {"other type", 3, 0, 1, 1, 6, 0, 0, false},
        {"5000 entries", 5000, 0, 2, 1, 6, 4096, std, true},
        {"entsize below standard", 4, 8, 2, 1, 6, 0, 0, false},
        {"entsize 32", 3, 32, 2, 1, 6, 3, 32, true},
        {"link past the sections", 3, 0, 11, 3, 6, 3, std, false},
        {"string table of 8 MiB", 3, 0, 11, 1, 8 << 20, 3, std, true},
        {"string table of 8 MiB and a byte", 3, 0, 11, 1, (8 << 20) + 1, 3, std, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.value) + ": " + c.what);
      const Elf e = SymbolFile(f, c.count, c.entsize, c.type, c.link, c.strsize);
      const Field root = Parse(e.b);
      // Fifteen header nodes and three sections; index 17 is section 2, the symbol table.
      ASSERT_EQ(root.Children.size(), 18u);
      const Field& table = root.Children[17];
      ASSERT_EQ(table.Children.size(), c.nodes);
      if (c.nodes == 0) continue;
      const Field& s0 = table.Children[0];
      EXPECT_EQ(s0.Offset, 0x100);
      EXPECT_EQ(s0.Length, c.length);
      // The last index is even when the number of nodes is odd, and even symbols have names: 3
      // nodes end in "name", 4096 end in <unnamed:4095>.
      EXPECT_EQ(table.Children.back().Name, "symbol[" + std::to_string(c.nodes - 1) + "] " +
                                                 (c.named && c.nodes % 2 == 1 ? "name"
                                                                              : "<unnamed:" + std::to_string(c.nodes - 1) + ">"));
      if (c.named) {
        EXPECT_EQ(s0.Value, "name=name bind=GLOBAL type=FUNC vis=DEFAULT shndx=1 value=0x0 size=0");
      } else {
        EXPECT_EQ(s0.Name, "symbol[0] <unnamed:0>");
      }
      EXPECT_EQ(table.Children[1].Value,
                "name=<unnamed:1> bind=GLOBAL type=FUNC vis=DEFAULT shndx=1 value=0x1 size=2");
    }
  }
}

TEST_F(ElfTest, SymbolTableOutsideTheFileGivesNoSymbols) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.value);
    Elf e = SymbolFile(f, 3, 0, 2, 1, 6);
    // SymbolFile puts its three section headers at the very end, so their offset follows from the
    // size.
    const size_t shoff = e.b.size() - 3u * e.ShSize();
    // An empty table, one past the end of the file, and one whose end wraps: 0x100 + 0xFFFFFF10
    // cut to 32 bits is 0x10, and the 64-bit sum wraps to 0xF.
    for (const uint64_t size : {uint64_t{0}, uint64_t{0x10000}, f.is64 ? ~uint64_t{0} - 0xF0 : 0xFFFFFF10}) {
      e.WriteSection(shoff + 2u * e.ShSize(), {0, 2, 0, 0, 0x100, size, 1, 0, 8, 0});
      EXPECT_TRUE(Parse(e.b).Children[17].Children.empty()) << size;
    }
  }
}

TEST_F(ElfTest, DynamicWalks) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.value);
    Elf e(f.is64, f.big);
    e.Raw(0x40, std::string("\0libz.so.1\0", 11));
    const size_t at = 0x100;
    e.WriteDynamic(at, 1, 1);
    e.WriteDynamic(at + e.DynSize(), 1, 0xAB00000000000001ull);  // high bits ignored in 64-bit files
    e.WriteDynamic(at + 2u * e.DynSize(), 1, 0);                   // the empty string
    e.WriteDynamic(at + 3u * e.DynSize(), 1, 999);                 // past the table
    // Both are negative tags in their class; a 32-bit tag must be sign-extended to come out as
    // 0x-80000000.
    e.WriteDynamic(at + 4u * e.DynSize(), f.is64 ? int64_t{-5} : int64_t{0x80000000}, 2);
    e.WriteDynamic(at + 5u * e.DynSize(), 30, 3);
    const size_t shoff = 0x200;
    e.WriteSection(shoff, {});
    e.WriteSection(shoff + e.ShSize(), {0, 3, 0, 0, 0x40, 11, 0, 0, 1, 0});
    e.WriteSection(shoff + 2u * e.ShSize(), {0, 6, 0, 0, at, 6u * e.DynSize(), 1, 0, 8, 0});
    e.WriteHeader({3, 62, 0, 0, shoff, 0, 0, e.ShSize(), 3, 0});
    const Field root = Parse(e.b);
    ASSERT_EQ(root.Children.size(), 18u);
    std::vector<std::string> values;
    for (const Field& d : root.Children[17].Children) values.push_back(d.Value);
    // A NEEDED entry whose index yields no text, whether empty or past the table, shows the number
    // instead: 999 is 0x3e7.
    EXPECT_EQ(values, (std::vector<std::string>{
                          "NEEDED=libz.so.1",
                          "NEEDED=libz.so.1",
                          "NEEDED=0x0",
                          "NEEDED=0x3e7",
                          f.is64 ? "0x-5=0x2" : "0x-80000000=0x2",
                          "0x1e=0x3",
                      }));
    // No NULL entry: the walk runs to the count. With a NULL first, it ends
    // there.
    e.WriteDynamic(at, 0, 7);
    const Field cut = Parse(e.b);
    ASSERT_EQ(cut.Children[17].Children.size(), 1u);
    EXPECT_EQ(NodeLine(cut.Children[17].Children[0]),
              "dynamic[0]|dynamic_entry|256|" + std::to_string(e.DynSize()) + "|NULL=0x7");
  }
}

// Many symbol sections sharing one symbol table and one 8 MiB string table:
// the table is read once (read again per section, its cost would end the
// walk after a few hundred sections), and the symbols stop at the budget.
TEST_F(ElfTest, ManySymbolSectionsShareOneStringTable) {
  Elf e(true, false);
  // Exactly the largest string table that is still read, which makes each needless read as costly
  // as possible.
  const uint64_t strsize = 8 << 20;
  const size_t symtab = 0x100;
  e.Raw(0x40, std::string("\0shared\0", 8));
  for (uint64_t i = 0; i < 4096; ++i) e.WriteSymbol(symtab + i * 24, {1, i, 0, 0x11, 0, 1});
  e.b.resize(0x40 + strsize);
  const size_t shoff = e.b.size();
  constexpr uint16_t kSections = 0xFFFF;
  // Rewrites every section header at the same place, so the second call replaces the first one's
  // table size and the image does not grow.
  auto build = [&](uint64_t symbols) {
    e.WriteSection(shoff, {});
    e.WriteSection(shoff + 64, {0, 3, 0, 0, 0x40, strsize, 0, 0, 1, 0});
    for (size_t i = 2; i < kSections; ++i) e.WriteSection(shoff + 64 * i, {0, 2, 0, 0, symtab, symbols * 24, 1, 0, 8, 24});
    e.WriteHeader({1, 62, 0, 0, shoff, 0, 0, 64, kSections, 0});
  };

  build(1);
  auto one = ParseELF(*Doc(e.b));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Note, "");
  ASSERT_EQ(one->Children.size(), 15u + kSections);
  // Fatal checks, so that a fault shared by all sections is reported once and not some 65,000
  // times.
  for (size_t i = 2; i < kSections; ++i) {
    const Field& s = one->Children[15 + i];
    ASSERT_EQ(s.Children.size(), 1u) << i;
    ASSERT_EQ(s.Children[0].Name, "symbol[0] shared") << i;
  }

  // Now 65,533 sections claim 4096 symbols each, about 268 million nodes, which the limit must
  // cut.
  build(4096);
  auto all = ParseELF(*Doc(e.b));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Note, kNodeLimitNote);
  int64_t nodes = 0;
  // Counts each node under the root and its own children; symbols have none below them.
  for (const Field& s : all->Children) nodes += 1 + static_cast<int64_t>(s.Children.size());
  EXPECT_LE(nodes, kNodeLimit);
  // The limit must not strike far too early either: a good part of it has to be used.
  EXPECT_GT(nodes, kNodeLimit / 10);
  EXPECT_LT(all->Children.size(), 15u + kSections);
  // The first symbol section comes before the cut and is complete.
  EXPECT_EQ(all->Children[17].Children.size(), 4096u);
  EXPECT_EQ(all->Children[17].Children[4095].Name, "symbol[4095] shared");
}

// Names of a megabyte each weigh on the budget by their length: the tree of
// a file of huge names stays small.
TEST_F(ElfTest, LongNamesCountAgainstTheBudget) {
  Elf e(true, false);
  const uint64_t strsize = 1 << 20;
  e.b.resize(0x40 + strsize, 'n');
  // A NUL at index 0 ends the empty name there. From index 1 there is none up to the table's end,
  // so that name is 1,048,575 bytes long.
  e.Put(0x40, 0, 1);
  const size_t shoff = e.b.size();
  constexpr uint16_t kSections = 0xFFFF;
  e.WriteSection(shoff, {});
  e.WriteSection(shoff + 64, {1, 3, 0, 0, 0x40, strsize, 0, 0, 1, 0});
  // Every section uses the same long name; without a budget the tree would hold about 64 GiB of
  // text.
  for (size_t i = 2; i < kSections; ++i) e.WriteSection(shoff + 64 * i, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  e.WriteHeader({1, 62, 0, 0, shoff, 0, 0, 64, kSections, 1});
  auto root = ParseELF(*Doc(e.b));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Note, kNodeLimitNote);
  int64_t text = 0;
  for (const Field& s : root->Children) text += static_cast<int64_t>(s.Name.size());
  // At least one section after the name table is still listed, so the budget cuts the tree without
  // emptying it.
  EXPECT_GT(root->Children.size(), 15u + 2);
  EXPECT_EQ(root->Children[16].Name.size(), strsize - 1);
  // Names are charged by length, so their sum stays within what the node limit allows at
  // kTextBytesPerNode for each node.
  EXPECT_LE(text, kNodeLimit * kTextBytesPerNode);
}

}  // namespace
}  // namespace quillmora::parsers
