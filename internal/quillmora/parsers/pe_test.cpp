/*
 * Builds small PE images byte by byte, parses them and compares the resulting field tree with
 * expected text. Bytes writes values at offsets, Image lays down a one-section skeleton, and each
 * test then patches its tables in at At(rva) before handing the buffer to Parse. Rsrc adds
 * resource directories on top of the same skeleton. The address index and the text decoders are
 * called directly, the index beside a plain linear walk that serves as reference. Order matters
 * when building: a later write replaces earlier bytes, and a write past a cut makes the buffer
 * grow again.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/parsers/pe.h"
#include "quillmora/parsers/registry.h"

namespace quillmora::parsers {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// ---- Hand-made images ----

// Bytes laid out at chosen offsets; the buffer grows with zeros as needed.
struct Bytes {
  std::string b;
  // Overwrites in place and never shrinks the buffer. A gap between the old end and the new bytes
  // is filled with zeros, and returning *this lets calls be chained.
  Bytes& Put(size_t at, std::string_view s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    b.replace(at, s.size(), s);
    return *this;
  }
  // Little-endian: each cast keeps the low 8 bits, so 0x8664 is stored as 64 86. The braced list
  // builds a string of exactly two characters, zero bytes included.
  Bytes& U16(size_t at, uint16_t v) { return Put(at, std::string{char(v), char(v >> 8)}); }
  Bytes& U32(size_t at, uint32_t v) {
    return Put(at, std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)});
  }
  // The low half goes first, so the eight bytes are little-endian as a whole.
  Bytes& U64(size_t at, uint64_t v) {
    U32(at, static_cast<uint32_t>(v));
    return U32(at + 4, static_cast<uint32_t>(v >> 32));
  }
  // Sets the exact length, cutting or padding with zeros. To leave a structure cut short it has to
  // come after the writes, since Put would extend the buffer again.
  Bytes& Size(size_t n) {
    b.resize(n);
    return *this;
  }
};

std::string U16Text(std::u16string_view s) {  // pass u"..."sv to keep NUL units
  std::string out;
  // Writes the low byte of each unit first and adds no terminator; callers that need one append
  // it.
  for (char16_t c : s) out += std::string{char(c), char(c >> 8)};
  return out;
}

// A PE32+ (or PE32) image: COFF header at 0x40, the optional header after
// it, then the section headers. One section ".data" maps RVA 0x1000 +
// x to document offset 0x400 + x for x below 0x10000, so tables are placed
// with At(rva) below.
constexpr uint32_t kCoff = 0x40;
// kCoff is where the 4-byte signature stands, and 20 bytes of COFF header follow it, hence 24.
// This makes kOpt 88, the offset seen in the expected lines.
constexpr uint32_t kOpt = kCoff + 24;
constexpr uint32_t kDataRva = 0x1000;
constexpr uint32_t kDataRaw = 0x400;
constexpr uint32_t kDataSize = 0x10000;
// At(0x1400) is 0x800. It is meaningful from 0x1000 up to 0x11000; a smaller RVA would wrap, as
// the arithmetic is unsigned.
constexpr size_t At(uint32_t rva) { return rva - kDataRva + kDataRaw; }

// The position in the list is the directory number, so a default {} holds the place of an absent
// one: {{}, {0x1000, 60}} sets only imports.
struct Dir {
  uint32_t rva = 0;
  uint32_t size = 0;
};

// Returns a valid image whose tables are still all zero. dirs fills the data directories in order,
// and a non-zero optSize declares a different optional header length, which also moves the section
// header.
Bytes Image(bool plus = true, std::vector<Dir> dirs = {}, uint16_t optSize = 0) {
  Bytes img;
  // Both defaults hold sixteen directories of 8 bytes: 112 + 128 = 240 for PE32+ and 96 + 128 =
  // 224 for PE32.
  const uint16_t size = optSize != 0 ? optSize : plus ? 240 : 224;
  img.Put(0, "MZ").U32(60, kCoff).Put(kCoff, "PE\0\0"s);
  img.U16(kCoff + 4, plus ? 0x8664 : 0x14C).U16(kCoff + 6, 1).U32(kCoff + 8, 1234567).U16(kCoff + 20, size);
  img.U16(kCoff + 22, 0x2022);
  img.U16(kOpt, plus ? 0x20B : 0x10B).U32(kOpt + 16, 0x1100).U32(kOpt + 20, 0x1000);
  // ImageBase is 8 bytes at offset 24 in PE32+ but 4 bytes at offset 28 in PE32.
  if (plus) {
    img.U64(kOpt + 24, 0x140000000ULL);
  } else {
    img.U32(kOpt + 28, 0x400000);
  }
  img.U32(kOpt + 32, 0x1000).U32(kOpt + 36, 0x200).U32(kOpt + 56, 0x20000).U16(kOpt + 68, 3);
  // The directories start 16 bytes later in PE32+, because four stack and heap sizes before them
  // are 8 bytes wide instead of 4.
  const size_t dd = kOpt + (plus ? 112 : 96);
  img.U32(dd - 4, 16);  // NumberOfRvaAndSizes
  for (size_t i = 0; i < dirs.size(); ++i) img.U32(dd + 8 * i, dirs[i].rva).U32(dd + 8 * i + 4, dirs[i].size);
  const size_t sec = kOpt + size;
  // Written after the optional header on purpose: with a short optSize this header lies over
  // fields written above and has to win, or the section could not be found.
  img.Put(sec, ".data").U32(sec + 8, kDataSize).U32(sec + 12, kDataRva).U32(sec + 16, kDataSize);
  img.U32(sec + 20, kDataRaw).U32(sec + 36, 0xC0000040);
  // Extends the document to 0x10400 bytes, so that every RVA of the section has zero bytes behind
  // it until a test writes there.
  img.Size(kDataRaw + kDataSize);
  return img;
}

// Returns a pointer into f. Tests therefore keep the parsed tree in a named variable, or use the
// pointer within the same expression that parsed it.
const Field* Child(const Field& f, std::string_view name) {
  for (const Field& c : f.Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> Names(const Field& f) {
  std::vector<std::string> out;
  for (const Field& c : f.Children) out.push_back(c.Name);
  return out;
}

// The whole tree below f, one line per node, indented by depth.
void Lines(const Field& f, size_t depth, std::vector<std::string>& out) {
  // Pre-order with two spaces per level, so nesting can be compared as text. Import tests start it
  // at depth 0 for each descriptor to leave out the root.
  out.push_back(std::string(2 * depth, ' ') + NodeLine(f));
  for (const Field& c : f.Children) Lines(c, depth + 1, out);
}
std::vector<std::string> TreeLines(const Field& f) {
  std::vector<std::string> out;
  Lines(f, 0, out);
  return out;
}

class PeTest : public ParserDocTest {
 protected:
  // On an error it records the failure with the parser's message and returns an empty Field, so
  // the calling test goes on to its own checks.
  Field Parse(const Bytes& img) {
    auto got = ParsePE(*Doc(img.b));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? std::move(*got) : Field();
  }
};

// ---- Headers and sections ----

TEST_F(PeTest, Errors) {
  // Two limits are probed one byte below: 64 bytes for the DOS header, and 24 bytes at e_lfanew
  // for signature plus COFF header. The last row has all 24 bytes, so there only the signature
  // itself is at fault.
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"63 bytes", std::string(63, 'M'), "too short"},
      {"empty", "", "too short"},
      {"e_lfanew at the end", Bytes().Put(0, "MZ").U32(60, 64).Size(64).b, "no PE signature"},
      {"e_lfanew past the end", Bytes().Put(0, "MZ").U32(60, 0xFFFFFFFF).Size(64).b, "no PE signature"},
      {"23 bytes at e_lfanew", Bytes().Put(0, "MZ").U32(60, 64).Put(64, "PE\0\0"s).Size(64 + 23).b,
       "no PE signature"},
      {"wrong signature", Bytes().Put(0, "MZ").U32(60, 64).Put(64, "PE\0\1"s).Size(64 + 24).b, "no PE signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParsePE(*Doc(c.data));
    // An ASSERT, because reading error() from a result that holds a value is not allowed.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(PeTest, HeaderFields) {
  const Field root = Parse(Image(true));
  EXPECT_EQ(NodeLine(root), "PE|container|0|0|");
  std::vector<std::string> lines = ChildLines(root);
  // Stops here on a wrong count, since Children[8] is indexed further down.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "e_magic||0|2|MZ", "e_lfanew||60|4|0x40", R"(Signature||64|4|PE\x00\x00)",
                       "Machine||68|2|0x8664 (x86_64)", "NumberOfSections||70|2|1", "TimeDateStamp||72|4|1234567",
                       "SizeOfOptionalHeader||84|2|240", "Characteristics||86|2|0x2022",
                       "optional_header|optional_header|88|240|PE32+",
                       ".data|section|328|40|vaddr=0x1000 vsize=65536 raw=0x400 rsize=65536 flags=0xc0000040"}));
  // Each offset is 88 plus the field's place in the header: the entry point at 16 gives 104.
  // ImageBase sits at 112 with 8 bytes here, and at 116 with 4 bytes in the PE32 image below.
  EXPECT_EQ(ChildLines(root.Children[8]),
            (std::vector<std::string>{"Magic|u16le|88|2|0x020b (PE32+)", "AddressOfEntryPoint|u32le|104|4|0x1100",
                                      "BaseOfCode|u32le|108|4|0x1000", "ImageBase|u64le|112|8|0x140000000",
                                      "SectionAlignment|u32le|120|4|0x1000", "FileAlignment|u32le|124|4|0x200",
                                      "SizeOfImage|u32le|144|4|0x20000", "Subsystem|u16le|156|2|windows_cui"}));
  const Field pe32 = Parse(Image(false));
  ASSERT_GE(pe32.Children.size(), 9u);
  EXPECT_EQ(ChildLines(pe32.Children[8]),
            (std::vector<std::string>{"Magic|u16le|88|2|0x010b (PE32)", "AddressOfEntryPoint|u32le|104|4|0x1100",
                                      "BaseOfCode|u32le|108|4|0x1000", "ImageBase|u32le|116|4|0x400000",
                                      "SectionAlignment|u32le|120|4|0x1000", "FileAlignment|u32le|124|4|0x200",
                                      "SizeOfImage|u32le|144|4|0x20000", "Subsystem|u16le|156|2|windows_cui"}));
}

TEST_F(PeTest, OptionalHeaderLayouts) {
  // A resource directory (directory 2) that parses when it is present shows
  // how many directories the header's bytes held.
  const std::vector<Dir> dirs = {{}, {}, {0x1000, 0x10}};
  // The PE32 rows sit on the boundary of the directory count: (119 - 96) / 8 gives 2, which leaves
  // out the resource directory, and (120 - 96) / 8 gives 3, which includes it. Any magic other
  // than 0x20B takes the PE32 layout.
  struct Case {
    const char* what;
    uint16_t magic;
    uint16_t size;
    std::string value;
    std::vector<std::string> fields;
    bool resources;
  } cases[] = {
      {"PE32+ of 100 bytes", 0x20B, 100, "PE32+", {"Magic", "AddressOfEntryPoint", "BaseOfCode"}, false},
      {"PE32+ of 27 bytes", 0x20B, 27, "PE32+", {}, false},
      {"PE32 of exactly 96 bytes", 0x10B, 96, "PE32",
       {"Magic", "AddressOfEntryPoint", "BaseOfCode", "ImageBase", "SectionAlignment", "FileAlignment",
        "SizeOfImage", "Subsystem"},
       false},
      {"PE32 of 119 bytes: two directories", 0x10B, 119, "PE32",
       {"Magic", "AddressOfEntryPoint", "BaseOfCode", "ImageBase", "SectionAlignment", "FileAlignment",
        "SizeOfImage", "Subsystem"},
       false},
      {"PE32 of 120 bytes: three directories", 0x10B, 120, "PE32",
       {"Magic", "AddressOfEntryPoint", "BaseOfCode", "ImageBase", "SectionAlignment", "FileAlignment",
        "SizeOfImage", "Subsystem"},
       true},
      {"magic 0x107 reads as PE32", 0x107, 224, "PE32",
       {"Magic", "AddressOfEntryPoint", "BaseOfCode", "ImageBase", "SectionAlignment", "FileAlignment",
        "SizeOfImage", "Subsystem"},
       true},
      {"magic 0 reads as PE32 too", 0, 2, "PE32", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the choice of layout comes from the magic here. The next line stores the real value,
    // since Image can write just the two usual ones.
    Bytes img = Image(c.magic == 0x20B, dirs, c.size);
    img.U16(kOpt, c.magic);
    // NumberOfRvaAndSizes says 2 (or, for the short headers, a byte of a
    // directory): the count follows from the bytes alone.
    if (c.size >= 96) img.U32(kOpt + 92, 2);
    // A resource root at the directory's RVA.
    img.U16(At(0x1000) + 14, 0);
    const Field root = Parse(img);
    const Field* opt = Child(root, "optional_header");
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->Value, c.value);
    EXPECT_EQ(opt->Length, c.size);
    EXPECT_EQ(Names(*opt), c.fields);
    // Serves as the probe for the directory count: the resources field appears only if the third
    // directory was read.
    EXPECT_EQ(Child(root, "resources") != nullptr, c.resources);
    EXPECT_NE(Child(root, ".data"), nullptr) << "sections are read after any header";
  }
  // A header of two bytes is read; one of one byte, or one that the
  // document cannot hold, is left out, and the sections are still read.
  Bytes one = Image(true, {}, 1);
  const Field r1 = Parse(one);
  EXPECT_EQ(Child(r1, "optional_header"), nullptr);
  EXPECT_NE(Child(r1, ".data"), nullptr);
  // The header still declares 240 bytes, but the document ends one byte into it, too little even
  // for the magic.
  const Field cut = Parse(Bytes(Image(true)).Size(kOpt + 1));
  EXPECT_EQ(Child(cut, "optional_header"), nullptr);
  const Field cut2 = Parse(Bytes(Image(true)).Size(kOpt + 50));
  ASSERT_NE(Child(cut2, "optional_header"), nullptr);
  // The length is what the document really holds, 50 bytes, and not the declared 240. The three
  // fields that follow are those a PE32+ header below 112 bytes still shows.
  EXPECT_EQ(Child(cut2, "optional_header")->Length, 50);
  EXPECT_EQ(Names(*Child(cut2, "optional_header")),
            (std::vector<std::string>{"Magic", "AddressOfEntryPoint", "BaseOfCode"}));
}

TEST_F(PeTest, Sections) {
  // No optional header: the two section headers follow the COFF header.
  Bytes img;
  // Declares five sections although the document will hold two whole headers and part of a third,
  // so the end of the bytes has to stop the loop.
  img.Put(0, "MZ").U32(60, kCoff).Put(kCoff, "PE\0\0"s).U16(kCoff + 4, 0x1234).U16(kCoff + 6, 5);
  // The name fills all 8 bytes with no NUL after it, so a reader has to stop at the field's width.
  img.Put(kOpt, "ABCDEFGH").U32(kOpt + 8, 7).U32(kOpt + 12, 0x2000).U32(kOpt + 16, 0x200).U32(kOpt + 20, 0x600);
  img.U32(kOpt + 36, 0x60000020);
  img.Put(kOpt + 40, std::string(8, '\0'));
  img.Put(kOpt + 80, ".ab\0cd"s).Size(kOpt + 80 + 39);  // the third header is cut short
  const Field root = Parse(img);
  // With SizeOfOptionalHeader at 0 the first section header starts at 88 directly. The header with
  // a zero name is still listed, with an empty name, and the 39-byte one is dropped.
  EXPECT_EQ(ChildLines(root), (std::vector<std::string>{
                                  "e_magic||0|2|MZ", "e_lfanew||60|4|0x40", R"(Signature||64|4|PE\x00\x00)",
                                  "Machine||68|2|0x1234 (?)", "NumberOfSections||70|2|5", "TimeDateStamp||72|4|0",
                                  "SizeOfOptionalHeader||84|2|0", "Characteristics||86|2|0x0000",
                                  "ABCDEFGH|section|88|40|vaddr=0x2000 vsize=7 raw=0x600 rsize=512 flags=0x60000020",
                                  "|section|128|40|vaddr=0x0 vsize=0 raw=0x0 rsize=0 flags=0x0"}));
  // A name stops at its first NUL; the signature need not follow "MZ"
  // when the kind names the parser.
  img.Size(kOpt + 120).Put(0, "ZM");
  const Field again = Parse(img);
  // The field shows MZ although the document now begins with ZM.
  EXPECT_EQ(again.Children[0].Value, "MZ");
  // Eight header fields and three sections: the one byte added above completes the third header.
  // The two sections declared beyond it have no bytes left.
  ASSERT_EQ(again.Children.size(), 11u);
  EXPECT_EQ(again.Children[10].Name, ".ab");
  // Goes through the parser table by kind, which reaches the PE parser even with the altered first
  // bytes.
  auto byKind = ParseByKind(ParserRows(), "pe", *Doc(img.b));
  ASSERT_TRUE(byKind.has_value());
  EXPECT_EQ(byKind->Name, "pe");
}

TEST_F(PeTest, NameTables) {
  // Machine is printed with four hex digits and a name or "?". An unknown subsystem is printed as
  // unpadded hex with no label, so 14 becomes 0xe.
  struct Case {
    uint16_t machine;
    uint16_t subsystem;
    const char* machineText;
    const char* subsystemText;
  } cases[] = {
      {0x14C, 1, "0x014c (i386)", "native"},         {0x1C0, 2, "0x01c0 (ARM)", "windows_gui"},
      {0x200, 7, "0x0200 (IA64)", "posix_cui"},      {0xAA64, 9, "0xaa64 (ARM64)", "windows_ce_gui"},
      {0x8664, 10, "0x8664 (x86_64)", "efi_application"}, {0, 11, "0x0000 (?)", "efi_boot_service_driver"},
      {0x1234, 12, "0x1234 (?)", "efi_runtime_driver"},  {0x14C, 14, "0x014c (i386)", "0xe"},
      {0x14C, 0, "0x014c (i386)", "0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machineText);
    Bytes img = Image(true);
    img.U16(kCoff + 4, c.machine).U16(kOpt + 68, c.subsystem);
    const Field root = Parse(img);
    EXPECT_EQ(Child(root, "Machine")->Value, c.machineText);
    EXPECT_EQ(Child(*Child(root, "optional_header"), "Subsystem")->Value, c.subsystemText);
  }
}

// ---- The address index ----

std::optional<int64_t> LinearRVAToOffset(const std::vector<peSectionInfo>& sections, uint32_t rva) {
  // The reference for peRVAIndex: a plain walk in header order where the first section that holds
  // the address wins. It is kept simple so that its answer can be checked by reading it.
  for (const peSectionInfo& s : sections) {
    const uint32_t span = std::max(s.VirtualSize, s.RawSize);
    if (span == 0) continue;
    // The sum is 32-bit on purpose. 0xFFFFF000 + 0x2000 wraps to 0x1000, and no address can then
    // be both at or above the start and below the end, so such a section holds nothing.
    const uint32_t end = s.VirtualAddress + span;
    // The cast keeps the result modulo 2^32 before it widens to int64_t, so a wrapped offset comes
    // out small and not negative.
    if (s.VirtualAddress <= rva && rva < end) return static_cast<uint32_t>(rva - s.VirtualAddress + s.RawOffset);
  }
  return std::nullopt;
}

TEST(PeRVAIndexTest, Cases) {
  // Each row covers one rule: a span taken from the raw size alone, an empty span, two overlapping
  // sections, an end that wraps, and an end just below the wrapping one.
  const std::vector<peSectionInfo> sections = {
      {"raw only", 0x1000, 0, 0x400, 0x200, 0},
      {"empty", 0x3000, 0, 0x800, 0, 0},
      {"first", 0x4000, 0x1000, 0x1000, 0, 0},
      {"overlaps first", 0x4800, 0x1000, 0x9000, 0, 0},
      {"wraps", 0xFFFFF000, 0x2000, 0x100, 0, 0},
      {"to the top", 0xFFFFE000, 0x1000, 0xFFFFFF00, 0, 0},
  };
  const peRVAIndex index(sections);
  // The addresses sit on the edges of the spans. At 0x4FFF the first section still answers with
  // 0x1FFF; at 0x5000 it has ended and the overlapped one takes over: 0x5000 - 0x4800 + 0x9000 =
  // 0x9800.
  struct Case {
    uint32_t rva;
    std::optional<int64_t> want;
  } cases[] = {
      {0x0FFF, std::nullopt}, {0x1000, 0x400},   {0x11FF, 0x5FF},    {0x1200, std::nullopt},
      {0x3000, std::nullopt}, {0x4000, 0x1000},  {0x4FFF, 0x1FFF},   {0x5000, 0x9800},
      {0x57FF, 0x9FFF},       {0x5800, std::nullopt}, {0xFFFFF800, std::nullopt},
      {0xFFFFE000, 0xFFFFFF00}, {0xFFFFE100, 0},  // the offset wraps modulo 2^32
      {0xFFFFEFFF, 0xEFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rva);
    EXPECT_EQ(index.peRVAToOffset(c.rva), c.want);
    // The same expectations are put to the reference walk, so an error in the walk cannot hide
    // behind the random test below.
    EXPECT_EQ(LinearRVAToOffset(sections, c.rva), c.want);
  }
}

TEST(PeRVAIndexTest, AgreesWithTheHeaderOrderWalk) {
  // The fixed seed gives the same sections on each run, so a failing round can be reproduced from
  // its number.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<peSectionInfo> sections(rng() % 40);
    for (peSectionInfo& s : sections) {
      // Starts fall on only 64 places, so up to 39 sections overlap heavily. Every fifth round
      // moves them to 0xFFFFC000, where the last start is 0xFFFFFF00 and many ends pass 2^32.
      s.VirtualAddress = (rng() % 64) * 0x100 + (round % 5 == 0 ? 0xFFFFC000u : 0);
      s.VirtualSize = rng() % 3 == 0 ? 0 : (rng() % 32) * 0x80 + rng() % 3;
      s.RawSize = rng() % 3 == 0 ? 0 : (rng() % 32) * 0x80;
      s.RawOffset = rng();
    }
    const peRVAIndex index(sections);
    // n sections have at most 2n edges, which bounds the number of stretches between them. The
    // check fails if the index grows with the amount of overlap.
    EXPECT_LE(index.pieces(), 2 * sections.size() + 1);
    const uint64_t from = round % 5 == 0 ? 0xFFFFC000u : 0;
    // The counter is 64-bit because the upper rounds run close to 2^32, where a 32-bit one would
    // wrap and never end the loop. The changing step keeps the probes from always hitting the same
    // low bits.
    for (uint64_t a = from; a < from + 0x3FFF; a += 0x10 + a % 7) {
      const auto rva = static_cast<uint32_t>(a);
      ASSERT_EQ(index.peRVAToOffset(rva), LinearRVAToOffset(sections, rva)) << "round " << round << " rva " << rva;
    }
  }
}

TEST_F(PeTest, OverlappingSectionsInAnImage) {
  // Two section headers over the same addresses: the first one's offsets.
  Bytes img = Image(true, {{}, {0x1800, 20}});
  img.U16(kCoff + 6, 2);
  const size_t sec2 = kOpt + 240 + 40;
  // Covers the same addresses with raw offset 0, so a lookup that chose it would look for RVA
  // 0x1800 at 0x800, where no descriptor was written.
  img.Put(sec2, ".late").U32(sec2 + 8, 0x2000).U32(sec2 + 12, 0x1000).U32(sec2 + 16, 0x2000).U32(sec2 + 20, 0);
  img.U32(At(0x1800) + 12, 0x1900).Put(At(0x1900), "FIRST.dll\0"s);
  const Field root = Parse(img);
  const Field* imp = Child(root, "import[0]");
  ASSERT_NE(imp, nullptr);
  // The first section puts the table at 0xC00, which shows which of the two was used.
  EXPECT_EQ(imp->Offset, static_cast<int64_t>(At(0x1800)));
  EXPECT_EQ(imp->Value, "dll=FIRST.dll oft=0x0 first_thunk=0x0 timestamp=0x0");
}

// ---- Exports and imports ----

TEST_F(PeTest, Exports) {
  // Directory at 0x1000; names at 0x1100, ordinals at 0x1200, functions at
  // 0x1300, strings from 0x1400.
  auto make = [](uint32_t nNames, uint32_t nFunctions, uint32_t base) {
    Bytes img = Image(true, {{0x1000, 40}});
    const size_t d = At(0x1000);
    // Fills the 40-byte export directory: name at 12, ordinal base at 16, both counts at 20 and
    // 24, then the addresses of the function, name and ordinal tables. The entries of these tables
    // stay zero for each case to fill.
    img.U32(d + 12, 0x1400).U32(d + 16, base).U32(d + 20, nFunctions).U32(d + 24, nNames);
    img.U32(d + 28, 0x1300).U32(d + 32, 0x1100).U32(d + 36, 0x1200).Put(At(0x1400), "mod.dll\0"s);
    return img;
  };
  {
    Bytes img = make(4, 3, 1);
    // The third name points at zeros inside the section and the fourth at a lone NUL. Both read as
    // empty, and the parser falls back to rva_ and the address.
    img.U32(At(0x1100), 0x1410).U32(At(0x1104), 0x1420).U32(At(0x1108), 0x9000).U32(At(0x110C), 0x1430);
    img.Put(At(0x1410), "alpha\0"s).Put(At(0x1420), "beta\0"s).Put(At(0x1430), "\0"s);
    // beta's index equals NumberOfFunctions: skipped, and the next name
    // keeps its own index.
    img.U16(At(0x1200), 2).U16(At(0x1202), 3).U16(At(0x1204), 0).U16(At(0x1206), 1);
    // Index 1 gets an RVA outside the section, so its line has no file= part. alpha selects index
    // 2, hence ordinal 1 + 2 = 3 and RVA 0x1010, which lies at file offset 0x410.
    img.U32(At(0x1300), 0x1500).U32(At(0x1304), 0x50000).U32(At(0x1308), 0x1010);
    const Field tree1 = Parse(img);
    const Field* e = Child(tree1, "exports");
    ASSERT_NE(e, nullptr);
    // Each child stands at its slot in the name table: 1280 is At(0x1100), and the gap to 1288 is
    // the skipped beta.
    EXPECT_EQ(TreeLines(*e), (std::vector<std::string>{
                                 "exports|export_directory|1024|40|module=mod.dll ordinal_base=1 functions=3 names=4",
                                 "  export[0] alpha|export|1280|4|name=alpha ordinal=3 rva=0x1010 file=0x410",
                                 "  export[2] rva_0x9000|export|1288|4|name=rva_0x9000 ordinal=1 rva=0x1500 file=0x900",
                                 "  export[3] rva_0x1430|export|1292|4|name=rva_0x1430 ordinal=2 rva=0x50000"}));
  }
  {
    // Base with all bits set and index 1: ordinal 0; a module name RVA in
    // no section.
    Bytes img = make(1, 2, 0xFFFFFFFF);
    img.U32(At(0x1000) + 12, 0x7000000).U32(At(0x1100), 0x1410).Put(At(0x1410), "f\0"s).U16(At(0x1200), 1);
    const Field tree2 = Parse(img);
    const Field* e = Child(tree2, "exports");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Value, "module=rva_0x7000000 ordinal_base=4294967295 functions=2 names=1");
    ASSERT_EQ(e->Children.size(), 1u);
    // 0xFFFFFFFF + 1 wraps to ordinal 0 in 32 bits. The RVA is 0 because the function table was
    // left zero.
    EXPECT_EQ(e->Children[0].Value, "name=f ordinal=0 rva=0x0");
  }
  {
    // No names; a table in no section; NumberOfNames of 10,000.
    EXPECT_TRUE(Child(Parse(make(0, 3, 1)), "exports")->Children.empty());
    Bytes img = make(3, 3, 1);
    // Moves only the ordinal table out of the section. The name table can still be read, but
    // without ordinals no name can be tied to a function, so nothing is listed.
    img.U32(At(0x1000) + 36, 0x90000);
    EXPECT_TRUE(Child(Parse(img), "exports")->Children.empty());
    Bytes many = make(10000, 1, 1);
    // 4200 names are really there, more than the 4096 the parser reads, so the result shows the
    // cap and not the end of the data. The tables move because the usual gap of 0x100 bytes could
    // not hold them.
    for (uint32_t m = 0; m < 4200; ++m) many.U32(At(0x3000) + 4 * m, 0x1400);
    many.U32(At(0x1000) + 32, 0x3000).U32(At(0x1000) + 36, 0xC000);
    EXPECT_EQ(Child(Parse(many), "exports")->Children.size(), 4096u);
  }
  {
    // A directory in no section, or cut short by the document: no field.
    EXPECT_EQ(Child(Parse(Image(true, {{0x90000, 40}})), "exports"), nullptr);
    Bytes img = make(1, 1, 1);
    // Leaves 39 of the directory's 40 bytes.
    img.Size(At(0x1000) + 39);
    EXPECT_EQ(Child(Parse(img), "exports"), nullptr);
    // RVA non-zero and Size zero: the directory is not read.
    Bytes zero = make(1, 1, 1);
    // This is the Size half of directory 0; its RVA still points at a good table.
    zero.U32(kOpt + 112 + 4, 0);
    EXPECT_EQ(Child(Parse(zero), "exports"), nullptr);
  }
}

TEST_F(PeTest, Imports) {
  // Descriptors at 0x1000; lookup tables from 0x1200; hint/name entries
  // from 0x1800.
  for (const bool plus : {true, false}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    Bytes img = Image(plus, {{}, {0x1000, 60}});
    const size_t d = At(0x1000);
    // Thunks are as wide as the image's addresses, and this width enters every expected offset and
    // length below.
    const uint32_t w = plus ? 8 : 4;
    // Descriptor fields: lookup table at 0, time stamp at 4, name at 12, first thunk at 16. The
    // stamp 0xABCD only has to show up again in the output.
    img.U32(d, 0x1200).U32(d + 4, 0xABCD).U32(d + 12, 0x1700).U32(d + 16, 0x1300).Put(At(0x1700), "KERNEL32.dll\0"s);
    // The second has no lookup table: its thunks are read at FirstThunk;
    // its name RVA maps nowhere.
    img.U32(d + 20 + 12, 0x8000000).U32(d + 20 + 16, 0x1400);
    // Writes entry k of a list in the width of the current format, so both formats can share the
    // same table contents.
    auto thunk = [&](uint32_t list, uint32_t k, uint64_t v) {
      if (plus) {
        img.U64(At(list) + w * k, v);
      } else {
        img.U32(At(list) + w * k, static_cast<uint32_t>(v));
      }
    };
    thunk(0x1200, 0, 0x1800);
    // The first two bytes are the hint; the name starts after them.
    img.Put(At(0x1800), "\x01\x02GetTickCount\0"s);
    // The top bit of the thunk, 63 or 31, marks an import by ordinal, and only the low 16 bits
    // count: 0x12340010 gives 0x10, which is 16.
    thunk(0x1200, 1, plus ? (1ULL << 63) | 0x12340010 : 0x80000010);
    // An empty name falls back to name_rva, which differs from the plain thunk= form used for the
    // next entry, whose address lies in no section.
    thunk(0x1200, 2, 0x1810);  // a zero byte right after the hint
    thunk(0x1200, 3, 0x77000);
    if (plus) thunk(0x1200, 4, 0x80001800ULL);  // bit 31 alone is no ordinal in PE32+
    thunk(0x1400, 0, 0x1800);
    const Field root = Parse(img);
    // Both lists end at the first zero thunk, and the descriptors end at the zeros behind the
    // second one. The third thunk offset and on are computed from the width, as the two formats
    // differ there.
    std::vector<std::string> want = {
        "import[0]|import_descriptor|1024|20|dll=KERNEL32.dll oft=0x1200 first_thunk=0x1300 timestamp=0xabcd",
        "  thunk[0]|import_thunk|1536|" + std::to_string(w) + "|name=GetTickCount",
        "  thunk[1]|import_thunk|" + std::to_string(1536 + w) + "|" + std::to_string(w) + "|ordinal=16",
        "  thunk[2]|import_thunk|" + std::to_string(1536 + 2 * w) + "|" + std::to_string(w) + "|name_rva=0x1810",
        "  thunk[3]|import_thunk|" + std::to_string(1536 + 3 * w) + "|" + std::to_string(w) + "|thunk=0x77000",
    };
    if (plus) want.push_back("  thunk[4]|import_thunk|1568|8|thunk=0x80001800");
    want.push_back("import[1]|import_descriptor|1044|20|dll=rva_0x8000000 oft=0x0 first_thunk=0x1400 timestamp=0x0");
    want.push_back("  thunk[0]|import_thunk|2048|" + std::to_string(w) + "|name=GetTickCount");
    std::vector<std::string> got;
    // Descriptors are direct children of the root, mixed with header fields and sections, so they
    // are picked out by type.
    for (const Field& c : root.Children) {
      if (c.Type == "import_descriptor") Lines(c, 0, got);
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(PeTest, ImportTableEnds) {
  // 300 descriptors: 256 are shown; a table that runs into the end of the
  // document stops at the first descriptor it cannot read whole.
  Bytes img = Image(true, {{}, {0x1000, 20}});
  // The name address 1 maps nowhere but is not zero, which keeps each descriptor from reading as
  // the end of the table. The directory declares only 20 bytes, so its size does not limit the
  // walk.
  for (size_t j = 0; j < 300; ++j) img.U32(At(0x1000) + 20 * j + 12, 0x1);
  int n = 0;
  // The temporary tree stays alive for the whole loop, because the loop binds a reference to a
  // member of it.
  for (const Field& c : Parse(img).Children) n += c.Type == "import_descriptor";
  EXPECT_EQ(n, 256);
  Bytes cut = img;
  // Leaves three whole descriptors and 19 bytes of a fourth.
  cut.Size(At(0x1000) + 20 * 3 + 19);
  n = 0;
  for (const Field& c : Parse(cut).Children) n += c.Type == "import_descriptor";
  EXPECT_EQ(n, 3);
  // 5000 thunks in one list: 4096 are read.
  Bytes thunks = Image(true, {{}, {0x1000, 20}});
  thunks.U32(At(0x1000), 0x2000);
  // Imports by ordinal 1 need no name entry, so the list is limited by its length and nothing
  // else.
  for (size_t k = 0; k < 5000; ++k) thunks.U64(At(0x2000) + 8 * k, 0x8000000000000001ULL);
  const Field tree3 = Parse(thunks);
  const Field* d = Child(tree3, "import[0]");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Children.size(), 4096u);
}

// ---- Resources ----

// A resource section at RVA 0x1000 (offset 0x400) built from directories,
// entries and data entries at chosen offsets inside it.
struct Rsrc {
  // Directory 2 at RVA 0x1000. Offsets passed to the methods count from base, as the offsets
  // inside a resource tree do.
  Bytes img = Image(true, {{}, {}, {0x1000, 0x800}});
  size_t base = At(0x1000);
  Rsrc& Dir(uint32_t off, uint16_t named, uint16_t ids, uint16_t major = 0, uint16_t minor = 0) {
    // The time stamp 0x5F00 is the same for every directory and reappears as timestamp=0x5f00.
    // Entries are not written here; they are added with Entry.
    img.U32(base + off + 4, 0x5F00).U16(base + off + 8, major).U16(base + off + 10, minor);
    img.U16(base + off + 12, named).U16(base + off + 14, ids);
    return *this;
  }
  Rsrc& Entry(uint32_t dir, size_t i, uint32_t name, uint32_t target) {
    // Entries are 8 bytes each and follow the 16-byte directory header. Bit 31 of name means an
    // offset to a string, and bit 31 of target an offset to another directory; without it the
    // target is a data entry.
    img.U32(base + dir + 16 + 8 * i, name).U32(base + dir + 20 + 8 * i, target);
    return *this;
  }
  Rsrc& Data(uint32_t off, uint32_t rva, uint32_t size, uint32_t codepage = 0) {
    // rva is an address in the image, unlike the offsets used elsewhere in the tree, so it goes
    // through the section table.
    img.U32(base + off, rva).U32(base + off + 4, size).U32(base + off + 8, codepage);
    return *this;
  }
  // A type/name/language path to one data entry at 0x100 for a payload at
  // RVA 0x2000.
  static Rsrc OnePath(uint32_t type, std::string_view payload, uint32_t codepage = 0, uint16_t lang = 1033) {
    Rsrc r;
    // A directory with one entry takes 24 bytes, so three of them fit at steps of 0x20 below the
    // data entry.
    r.Dir(0, 0, 1).Entry(0, 0, type, 0x80000020).Dir(0x20, 0, 1).Entry(0x20, 0, 1, 0x80000040);
    r.Dir(0x40, 0, 1).Entry(0x40, 0, lang, 0x100).Data(0x100, 0x2000, static_cast<uint32_t>(payload.size()), codepage);
    r.img.Put(At(0x2000), payload);
    return r;
  }
};

// A version resource: VS_VERSION_INFO, the fixed information, and a
// StringFileInfo block naming CompanyName and ProductVersion.
std::string VersionPayload(uint32_t signature = 0xFEEF04BD, std::u16string_view key = u"VS_VERSION_INFO") {
  // The first 6 bytes are length 336, value length 52 and type 0, followed by the key and its
  // terminator. The declared length is a fixed number and does not follow the real size of the
  // buffer.
  Bytes v;
  v.U16(0, 0x150).U16(2, 52).U16(4, 0).Put(6, U16Text(key) + "\0\0"s);
  // The fixed information starts on the next multiple of 4: for VS_VERSION_INFO, 6 + 30 + 2 = 38
  // is rounded up to 40. Another key length moves it.
  const size_t c = (6 + 2 * key.size() + 2 + 3) & ~size_t{3};
  // Each version is two 32-bit values with the high half first, so 0x00010002 and 0x00030004 read
  // as 1.2.3.4.
  v.U32(c, signature).U32(c + 8, 0x00010002).U32(c + 12, 0x00030004).U32(c + 16, 0x00050006);
  v.U32(c + 20, 0x00070008).U32(c + 28, 0x3F).U32(c + 36, 2).U32(c + 40, 7);
  // The literals are split after \0 because an octal escape would otherwise take in the digits
  // that follow. The sv suffix keeps the embedded NULs, which a plain pointer would stop at.
  v.Put(c + 52, U16Text(u"\x01StringFileInfo\0" u"0409\0CompanyName\0Acme\0ProductVersion\0" u"1.0"sv));
  return v.b;
}

TEST_F(PeTest, ResourceVersionTree) {
  Rsrc r = Rsrc::OnePath(16, VersionPayload());
  // Rewrites the root directory header so that the version differs from zero; its entry lies
  // behind the header and is untouched.
  r.Dir(0, 0, 1, 4, 0);
  const Field tree4 = Parse(r.img);
  const Field* res = Child(tree4, "resources");
  ASSERT_NE(res, nullptr);
  const int64_t pay = At(0x2000);
  const std::string size = std::to_string(VersionPayload().size());
  // Covers the whole subtree in one comparison. The payload is at 0x1400, 5120 in decimal, and the
  // fixed information 40 bytes further. The two string hints carry the payload's offset and
  // length, not the place of the text itself.
  EXPECT_EQ(TreeLines(*res),
            (std::vector<std::string>{
                "resources|resource_directory|1024|2048|rva=0x1000 size=2048",
                "  directory depth=0|resource_directory_header|1024|16|named=0 ids=1 timestamp=0x5f00 version=4.0",
                "  entry[0] RT_VERSION(16)|resource_entry|1040|8|name=0x10 target=0x80000020 path=RT_VERSION(16)",
                "    directory depth=1|resource_directory_header|1056|16|named=0 ids=1 timestamp=0x5f00 version=0.0",
                "    entry[0] #1|resource_entry|1072|8|name=0x1 target=0x80000040 path=RT_VERSION(16)/#1",
                "      directory depth=2|resource_directory_header|1088|16|named=0 ids=1 timestamp=0x5f00 version=0.0",
                "      entry[0] en-US|resource_entry|1104|8|name=0x409 target=0x100 path=RT_VERSION(16)/#1/en-US",
                "        data|resource_data|1280|16|data_rva=0x2000 size=" + size + " codepage=0 file=0x1400",
                "          payload|resource_payload|5120|" + size + "|" + size + " bytes",
                "          version_info|version_info|5120|" + size + "|key=VS_VERSION_INFO length=336 valueLength=52 type=0",
                "          fixed_file_info|version_fixed|" + std::to_string(pay + 40) +
                    "|52|file=1.2.3.4 product=5.6.7.8 flags=0x3f type=0x2 subtype=0x7",
                "          CompanyName|version_string_hint|5120|" + size + "|CompanyName",
                "          ProductVersion|version_string_hint|5120|" + size + "|ProductVersion",
            }));
}

TEST_F(PeTest, ResourcePayloadDecoders) {
  const std::string text600(600, 'a');
  // The type number selects the decoder. In the string table row each string has a 16-bit count
  // before it: four zero counts fill slots 1 to 4, so the second text lands in slot 5, and the ten
  // zero counts after it complete the sixteen slots.
  struct Case {
    const char* what;
    uint32_t type;
    std::string payload;
    uint32_t codepage;
    std::vector<std::string> decoded;  // "name|value" of the fields after "payload"
  } cases[] = {
      {"other key: no fixed information", 16, VersionPayload(0xFEEF04BD, u"VS_OTHER"), 0,
       {"version_info|key=VS_OTHER length=336 valueLength=52 type=0", "CompanyName|CompanyName",
        "ProductVersion|ProductVersion"}},
      {"fixed information without its signature", 16, VersionPayload(0x12345678), 0,
       {"version_info|key=VS_VERSION_INFO length=336 valueLength=52 type=0", "CompanyName|CompanyName",
        "ProductVersion|ProductVersion"}},
      {"five bytes of version", 16, "\x10\0\0\0\0"s, 0, {}},
      {"version key without a terminator", 16, "\x10\0\0\0\0\0V\0S\0"s, 0, {"version_info|key= length=16 valueLength=0 type=0"}},
      {"strings in slots 0 and 5", 6,
       "\2\0"s + U16Text(u"hi") + std::string(8, '\0') + "\3\0"s + U16Text(u"\u00e9t\u00e9") + std::string(20, '\0'), 0,
       {"string[0]|hi", "string[5]|\u00e9t\u00e9"}},
      {"a block cut inside its third string", 6, "\1\0a\0\1\0b\0\5\0c\0"s, 0, {"string[0]|a", "string[1]|b"}},
      {"manifest in UTF-16 with its mark", 24, "\xff\xfe"s + U16Text(u"<assembly/>"), 0, {"manifest|<assembly/>"}},
      {"manifest in code page 1200", 24, U16Text(u" <a/> "), 1200, {"manifest|<a/>"}},
      {"manifest that is not UTF-8", 24, "<a\xff/>", 0, {"manifest|"}},
      {"big-endian text with its mark", 10, "\xfe\xff\0h\0i"s, 0, {"text_preview|hi"}},
      {"plain UTF-8 text, trimmed, NULs dropped", 23, "\n  <html>\0</html>  \t"s, 0, {"text_preview|<html></html>"}},
      {"600 characters: 512 and an ellipsis", 10, text600, 0, {"text_preview|" + std::string(512, 'a') + "..."}},
      {"a control character: no preview", 10, "ab\x07""cd", 0, {}},
      {"a tab is kept", 10, "a\tb", 0, {"text_preview|a\tb"}},
      {"binary: no preview", 3, "\x89PNG\xff\x00", 0, {}},
      {"named type is not RT_STRING", 0x80000700, "text", 0, {"text_preview|text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rsrc r = Rsrc::OnePath(c.type, c.payload, c.codepage);
    // Only the last row uses this string: its type 0x80000700 points here, a count of 4 and then
    // TEXT. The other rows leave it unread.
    r.img.U16(r.base + 0x700, 4).Put(r.base + 0x702, U16Text(u"TEXT"));
    const Field root = Parse(r.img);
    const Field* res = Child(root, "resources");
    ASSERT_NE(res, nullptr);
    // Child 0 of every level is the directory header, so the entry is child 1 three times over,
    // and the data node is the first child of the last entry. at() throws if the tree has another
    // shape.
    const Field& data = res->Children.at(1).Children.at(1).Children.at(1).Children.at(0);
    ASSERT_EQ(data.Name, "data");
    ASSERT_FALSE(data.Children.empty());
    EXPECT_EQ(data.Children[0].Value, std::to_string(c.payload.size()) + " bytes");
    std::vector<std::string> got;
    // Starts at 1 because the payload node, checked just above, always comes first.
    for (size_t i = 1; i < data.Children.size(); ++i) got.push_back(data.Children[i].Name + "|" + data.Children[i].Value);
    EXPECT_EQ(got, c.decoded);
  }
}

TEST_F(PeTest, ResourceNames) {
  Rsrc r;
  r.Dir(0, 3, 2);
  r.Entry(0, 0, 0x80000200, 0x80000100);  // "Zz" named type
  r.Entry(0, 1, 0x80000210, 0x300);       // count 0
  r.Entry(0, 2, 0x80000220, 0x300);       // count 513
  r.Entry(0, 3, 100, 0x300);              // unknown type id
  r.Entry(0, 4, 3, 0x80000100);           // RT_ICON
  // A name string is a 16-bit count of units and then the units, with no terminator.
  r.img.U16(r.base + 0x200, 2).Put(r.base + 0x202, U16Text(u"Zz"));
  // Like the count of 0 at 0x210, this is not accepted as a name, and the entry shows name@ with
  // its offset instead.
  r.img.U16(r.base + 0x220, 513);
  r.Dir(0x100, 0, 1).Entry(0x100, 0, 5, 0x80000140);
  // The same number is read by level: ids at the third level are languages. 1031 has no name in
  // the parser and shows as lang-0x0407, 2057 is en-GB and 0 is LANG_NEUTRAL.
  r.Dir(0x140, 0, 3).Entry(0x140, 0, 1031, 0x300).Entry(0x140, 1, 2057, 0x300).Entry(0x140, 2, 0, 0x300);
  r.Data(0x300, 0x90000, 4);  // DataRVA in no section: no file= and no payload
  const Field tree5 = Parse(r.img);
  const Field* res = Child(tree5, "resources");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(Names(*res), (std::vector<std::string>{"directory depth=0", "entry[0] Zz", "entry[1] name@0x210",
                                                   "entry[2] name@0x220", "entry[3] #100", "entry[4] RT_ICON(3)"}));
  // Child 5 is entry[4] because the directory header takes place 0; its own child 1 is the entry
  // #5.
  const Field& lang = res->Children[5].Children[1];
  EXPECT_EQ(Names(lang), (std::vector<std::string>{"directory depth=2", "entry[0] lang-0x0407", "entry[1] en-GB",
                                                   "entry[2] LANG_NEUTRAL"}));
  EXPECT_EQ(lang.Children[1].Value, "name=0x407 target=0x300 path=RT_ICON(3)/#5/lang-0x0407");
  // The sub-directory is shared by two types, and the path follows the way taken, so here it
  // begins with Zz.
  EXPECT_EQ(res->Children[1].Children[1].Children[1].Value,
            "name=0x407 target=0x300 path=Zz/#5/lang-0x0407");
  ASSERT_EQ(lang.Children[1].Children.size(), 1u);
  EXPECT_EQ(TreeLines(lang.Children[1].Children[0]),
            (std::vector<std::string>{"data|resource_data|1792|16|data_rva=0x90000 size=4 codepage=0"}));
  // An empty note shows that none of the resource budgets was used up.
  EXPECT_EQ(res->Note, "");
}

TEST_F(PeTest, ResourceWalkBounds) {
  {
    // An entry pointing back at its own directory, and one at an ancestor,
    // get no children; a sub-directory reached from two entries is
    // expanded under both.
    Rsrc r;
    // Entry 0 points at its own directory. Entries 1 and 2 share the one at 0x100, which in turn
    // points back to the root.
    r.Dir(0, 0, 3).Entry(0, 0, 1, 0x80000000).Entry(0, 1, 2, 0x80000100).Entry(0, 2, 3, 0x80000100);
    r.Dir(0x100, 0, 1).Entry(0x100, 0, 1, 0x80000000);
    const Field tree6 = Parse(r.img);
    const Field* res = Child(tree6, "resources");
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->Children[1].Children.empty());
    EXPECT_EQ(Names(res->Children[2]), (std::vector<std::string>{"directory depth=1", "entry[0] #1"}));
    // The second visit gives the same children as the first, so only directories on the current
    // path are refused, not those already seen elsewhere.
    EXPECT_EQ(Names(res->Children[3]), (std::vector<std::string>{"directory depth=1", "entry[0] #1"}));
    EXPECT_TRUE(res->Children[2].Children[1].Children.empty());
  }
  {
    // Ten levels: headers for depths 0 to 8 only.
    Rsrc r;
    // Each directory points at the next, 0x20 bytes further, so the chain is longer than the walk
    // may go.
    for (uint32_t d = 0; d < 10; ++d) r.Dir(0x20 * d, 0, 1).Entry(0x20 * d, 0, 1, 0x80000000 | (0x20 * (d + 1)));
    const Field tree7 = Parse(r.img);
    const Field* f = Child(tree7, "resources");
    ASSERT_NE(f, nullptr);
    int depth = 0;
    // A level that was expanded has exactly two children, the header and its one entry, so the
    // loop ends at the first entry left without them.
    while (f->Children.size() == 2) {
      EXPECT_EQ(f->Children[0].Name, "directory depth=" + std::to_string(depth));
      f = &f->Children[1];
      ++depth;
    }
    EXPECT_EQ(depth, 9);
    EXPECT_TRUE(f->Children.empty());
  }
  {
    // 40,000 named and 40,000 id entries declared: 1024 read.
    Rsrc r;
    // The larger directory covers the 1100 entries, which need 8816 bytes against the usual 0x800.
    r.img = Image(true, {{}, {}, {0x1000, 0x8000}});
    r.Dir(0, 40000, 40000);
    for (size_t i = 0; i < 1100; ++i) r.Entry(0, i, 1, 0x80000000 | 0x4000);
    const Field tree8 = Parse(r.img);
    const Field* res = Child(tree8, "resources");
    ASSERT_NE(res, nullptr);
    // 1024 entries and the directory header. The two declared counts add up to 80,000, more than
    // 16 bits can hold.
    EXPECT_EQ(res->Children.size(), 1025u);
  }
}

// Counts of directory headers and entries below a field.
std::pair<int64_t, int64_t> WalkCounts(const Field& top) {
  int64_t dirs = 0;
  int64_t entries = 0;
  // An explicit stack replaces recursion. The visiting order is unimportant for counting.
  std::vector<const Field*> pending{&top};
  while (!pending.empty()) {
    const Field* f = pending.back();
    pending.pop_back();
    dirs += f->Type == "resource_directory_header";
    entries += f->Type == "resource_entry";
    for (const Field& c : f->Children) pending.push_back(&c);
  }
  return {dirs, entries};
}

TEST_F(PeTest, ResourceBudgetOnSharedDirectories) {
  // Every entry of a level points at the one directory of the next level,
  // so the walk would grow as the product of the entry counts. The entry
  // budget, or the directory budget, ends it, and the resources say so.
  struct Case {
    const char* what;
    // The counts explain the limits: with 64 entries per level the third level alone would give
    // 262,144, above 65,536. With 4 per level, directories add up to 21,845 over eight levels,
    // above 16,384, while entries stay within their own limit.
    std::vector<uint16_t> perLevel;  // entries of the directory at each level
    int64_t dirs;                    // -1: at most the budget
    int64_t entries;
    bool longNames = false;          // every entry named by one string of 512 units
  } cases[] = {
      {"64 entries on nine levels: the entry budget", {64, 64, 64, 64, 64, 64, 64, 64, 64}, -1, 65536},
      {"4 entries on seven levels, then one: the directory budget", {4, 4, 4, 4, 4, 4, 4, 1}, 16384, -1},
      {"long names: the text budget", {64, 64, 64, 64, 64, 64, 64, 64, 64}, -1, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rsrc r;
    for (size_t d = 0; d < c.perLevel.size(); ++d) {
      // 64 entries and a header take 528 bytes, so directories 0x400 apart do not overlap, and
      // nine of them end before the data entry at 0x3F00.
      const auto off = static_cast<uint32_t>(0x400 * d);
      r.Dir(off, 0, c.perLevel[d]);
      const bool last = d + 1 == c.perLevel.size();
      for (size_t i = 0; i < c.perLevel[d]; ++i) {
        r.Entry(off, i, c.longNames ? 0x80004000 : 1, last ? 0x3F00 : 0x80000000 | (off + 0x400));
      }
    }
    // The data lies in no section, so no payload is read and the payload budget cannot be what
    // ends the walk.
    r.Data(0x3F00, 0x90000, 1);
    // 512 units of U+FFFF: three bytes each once decoded.
    r.img.U16(r.base + 0x4000, 512).Put(r.base + 0x4002, std::string(1024, '\xff'));
    const Field tree9 = Parse(r.img);
    const Field* res = Child(tree9, "resources");
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->Note, "resource budget reached");
    const auto [dirs, entries] = WalkCounts(*res);
    // A row fixes the exact count of the budget that should end its walk; -1 leaves the count to
    // the general upper bound below.
    if (c.dirs >= 0) {
      EXPECT_EQ(dirs, c.dirs);
    }
    EXPECT_LE(dirs, 16384);
    if (c.entries >= 0) {
      EXPECT_EQ(entries, c.entries);
    }
    EXPECT_LE(entries, 65536);
    int64_t text = 0;
    std::vector<const Field*> pending{res};
    while (!pending.empty()) {
      const Field* f = pending.back();
      pending.pop_back();
      // Adds up the bytes of every name and value. Each long name decodes to 1536 bytes and is
      // repeated in the paths, so the text outgrows the node counts.
      text += static_cast<int64_t>(f->Name.size() + f->Value.size());
      for (const Field& ch : f->Children) pending.push_back(&ch);
    }
    EXPECT_LE(text, 65 * 1024 * 1024) << "names and paths of the entries";
  }
}

TEST_F(PeTest, ResourcePayloadSizes) {
  // 16 MiB is read and decoded; one byte more is shown but not read.
  constexpr uint32_t k16M = 16 * 1024 * 1024;
  for (const uint32_t size : {k16M, k16M + 1}) {
    SCOPED_TRACE(size);
    Rsrc r = Rsrc::OnePath(10, "hello");
    // Rewrites only the declared size. The bytes behind "hello" are zeros, which the preview
    // drops.
    r.Data(0x100, 0x2000, size);
    // Both section sizes grow so that the payload's addresses map. The payload starts at kDataRaw
    // + 0x1000, so the document holds exactly one byte more than 16 MiB of it, and the larger case
    // is not short of data.
    r.img.U32(kOpt + 240 + 16, k16M + 0x2000).U32(kOpt + 240 + 8, k16M + 0x2000).Size(kDataRaw + 0x1000 + k16M + 1);
    const Field tree10 = Parse(r.img);
    const Field* res = Child(tree10, "resources");
    ASSERT_NE(res, nullptr);
    const Field& data = res->Children.at(1).Children.at(1).Children.at(1).Children.at(0);
    std::vector<std::string> want = {size == k16M ? "payload|" + std::to_string(size) + " bytes"
                                                  : "payload|too large to decode"};
    if (size == k16M) want.push_back("text_preview|hello");
    std::vector<std::string> got;
    for (const Field& c : data.Children) got.push_back(c.Name + "|" + c.Value);
    EXPECT_EQ(got, want);
  }
  // A payload past the document's end gives no payload field; one that
  // runs past it is decoded from what is there.
  Rsrc past = Rsrc::OnePath(10, "abc");
  // The section now claims 0x20000 bytes while the document keeps its 0x10400, so an address can
  // map to an offset past the end: RVA 0x11100 gives 0x10500.
  past.img.U32(kOpt + 240 + 16, 0x20000).U32(kOpt + 240 + 8, 0x20000);
  past.Data(0x100, 0x1000 + 0x10000 + 0x100, 3);
  const Field tree11 = Parse(past.img);
  const Field& pd = Child(tree11, "resources")->Children.at(1).Children.at(1).Children.at(1).Children.at(0);
  EXPECT_TRUE(pd.Children.empty());
  Rsrc runs = Rsrc::OnePath(10, "abcdef");
  // Starts three bytes before the document's end and declares 50. The payload line keeps the
  // declared size, and the preview has the three bytes that exist.
  runs.Data(0x100, 0x1000 + 0x10000 - 3, 50);
  runs.img.Put(runs.img.b.size() - 3, "xyz");
  const Field tree12 = Parse(runs.img);
  const Field& rd = Child(tree12, "resources")->Children.at(1).Children.at(1).Children.at(1).Children.at(0);
  ASSERT_EQ(rd.Children.size(), 2u);
  EXPECT_EQ(rd.Children[0].Value, "50 bytes");
  EXPECT_EQ(rd.Children[1].Value, "xyz");
}

TEST_F(PeTest, ResourcePayloadBudget) {
  // Twenty entries name the same 16 MiB payload: the first sixteen are read
  // (256 MiB in all), the rest keep their sizes and are not decoded.
  constexpr uint32_t k16M = 16 * 1024 * 1024;
  Rsrc r;
  r.Dir(0, 0, 20);
  // The root's entries point straight at the data entry, without name and language levels; the
  // type is still taken from the entry's id.
  for (size_t i = 0; i < 20; ++i) r.Entry(0, i, 10, 0x100);
  r.Data(0x100, 0x2000, k16M);
  r.img.U32(kOpt + 240 + 16, k16M + 0x2000).U32(kOpt + 240 + 8, k16M + 0x2000).Size(kDataRaw + 0x1000 + k16M);
  r.img.Put(At(0x2000), "text");
  const Field tree13 = Parse(r.img);
  const Field* res = Child(tree13, "resources");
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(res->Children.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // Skips the directory header at place 0. Each entry has its own data node, although all of
    // them share one payload.
    const Field& data = res->Children[static_cast<size_t>(i) + 1].Children.at(0);
    ASSERT_FALSE(data.Children.empty());
    EXPECT_EQ(data.Children[0].Value, std::to_string(k16M) + " bytes");
    // Payload and preview for the first sixteen, the payload line alone afterwards. The budget
    // counts every read, also of bytes read before: 16 times 16 MiB is 256 MiB.
    EXPECT_EQ(data.Children.size(), i < 16 ? 2u : 1u);
  }
  EXPECT_EQ(res->Note, "resource budget reached");
}

TEST_F(PeTest, NodeBudgetCountsTheText) {
  // A node costs one unit and one more per 64 bytes of its name and value,
  // so a few nodes of long names end the walk as surely as many small ones:
  // the nodes made cost no more than the budget, far fewer are made than
  // it has units, and the root says the limit was reached. With the usual
  // budget the same images are read whole.
  const std::string longName(500, 'n');
  struct Case {
    const char* what;
    Bytes img;
    std::string_view type;  // of the nodes that carry the long names
  };
  std::vector<Case> cases;
  {
    // 64 exports named by one string of 500 bytes.
    Bytes img = Image(true, {{0x1000, 40}});
    const size_t d = At(0x1000);
    // One function and 64 names. The ordinal table stays zero, so every name selects index 0 and
    // none is skipped. Each export carries the long string in both name and value, which costs
    // about 17 units, far more in total than the 400 allowed.
    img.U32(d + 12, 0x1400).U32(d + 16, 1).U32(d + 20, 1).U32(d + 24, 64);
    img.U32(d + 28, 0x1300).U32(d + 32, 0x1100).U32(d + 36, 0x1200).Put(At(0x1400), longName + "\0"s);
    for (uint32_t m = 0; m < 64; ++m) img.U32(At(0x1100) + 4 * m, 0x1400);
    cases.push_back({"exports", img, "export"});
  }
  {
    // One import list of 128 thunks naming one hint/name entry of 255 bytes.
    Bytes img = Image(true, {{}, {0x1000, 40}});
    img.U32(At(0x1000), 0x1200).U32(At(0x1000) + 12, 0x1700).U32(At(0x1000) + 16, 0x1200);
    img.Put(At(0x1700), "a.dll\0"s).Put(At(0x1800) + 2, longName.substr(0, 255) + "\0"s);
    // The 128 thunks end at 0x1600, before the DLL name at 0x1700, and the zeros between them end
    // the list.
    for (uint32_t k = 0; k < 128; ++k) img.U64(At(0x1200) + 8 * k, 0x1800);
    cases.push_back({"imports", img, "import_thunk"});
  }
  {
    // Two levels of 64 entries, all named by one string of 200 units, the
    // second level shared: the paths grow with the depth.
    Rsrc r;
    r.Dir(0, 64, 0).Dir(0x400, 64, 0);
    // Both levels use the same name string. A path at the second level holds it twice, so those
    // entries cost more than the ones above.
    for (size_t i = 0; i < 64; ++i) r.Entry(0, i, 0x80004000, 0x80000400).Entry(0x400, i, 0x80004000, 0x3F00);
    r.Data(0x3F00, 0x90000, 1);
    r.img.U16(r.base + 0x4000, 200).Put(r.base + 0x4002, U16Text(std::u16string(200, u'r')));
    cases.push_back({"resources", r.img, "resource_entry"});
  }
  constexpr int64_t kUnits = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One document is parsed twice, so the budget is the only thing that differs between the two
    // results.
    const auto doc = Doc(c.img.b);
    NodeBudget small(kUnits);
    auto got = ParsePE(*doc, small);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Note, std::string(kNodeLimitNote));
    int64_t nodes = 0, cost = 0, named = 0;
    // Walks the whole result and prices each node with NodeCost, so the total is comparable with
    // the units of the budget.
    std::vector<const Field*> pending{&*got};
    while (!pending.empty()) {
      const Field* f = pending.back();
      pending.pop_back();
      ++nodes;
      cost += NodeCost(*f);
      named += f->Type == c.type;
      for (const Field& ch : f->Children) pending.push_back(&ch);
    }
    EXPECT_LE(cost, kUnits);
    // Fewer than 100 nodes for at most 400 units: a budget that counted nodes alone would have let
    // many more through and failed here.
    EXPECT_LT(nodes, kUnits / 4);
    EXPECT_GT(named, 0) << "the walk reached the long names";

    NodeBudget usual;
    auto whole = ParsePE(*doc, usual);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->Note, "");
    // Checks the budget itself as well as the empty note, as the images must fit into the default
    // amount.
    EXPECT_FALSE(usual.spent());
  }
}

// ---- Text decoders ----

TEST(PeTextTest, UTF16) {
  // The last byte has no partner and is dropped.
  EXPECT_EQ(decodeUTF16LE(kit::ToBytes("h\0i\0!"s)), "hi");
  // The units D83D and DE00 join: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  EXPECT_EQ(decodeUTF16LE(kit::ToBytes("\x3d\xd8\x00\xde"s)), "\U0001F600");
  // The unit after a lone high surrogate is not swallowed: it decodes on its own as a. The literal
  // is split because the hex escape would otherwise take in the letter.
  EXPECT_EQ(decodeUTF16LE(kit::ToBytes("\x3d\xd8" "a\0"s)), "\uFFFDa");
  EXPECT_EQ(decodeUTF16LE(kit::ToBytes("\x00\xde"s)), "\uFFFD");
  EXPECT_EQ(decodeUTF16LE(kit::ToBytes("\0\0a\0"s)), "\0a"s);
  EXPECT_EQ(decodeUTF16BE(kit::ToBytes("\xd8\x3d\xde\x00\0z"s)), "\U0001F600z");
  // 0x7F, 0xE9 and 0x1F become spaces, while 0x7E, the top of the range, stays. The odd x at the
  // end is ignored.
  EXPECT_EQ(decodeUTF16LEASCII(kit::ToBytes("A\0\x7f\0~\0\xe9\0\x1f\0x"s)), "A ~  ");
}

TEST(PeTextTest, Preview) {
  // Trimming takes Unicode spaces too, here a no-break space and an em space.
  EXPECT_EQ(cleanResourcePreview("\u00a0 x \u2003"), "x");
  // The limit counts bytes, not characters. The two-byte letter starts at byte 512, so the cut
  // keeps its first byte alone, followed by the dots.
  EXPECT_EQ(cleanResourcePreview(std::string(511, 'a') + "\u00e9"), std::string(511, 'a') + "\xc3...");
  EXPECT_EQ(cleanResourcePreview("a\x08"), "");
  // U+0000 is removed and so does not count as a control character; nothing is left to show.
  EXPECT_EQ(cleanResourcePreview("\0\0"s), "");
  // A byte-order mark with no text behind it gives an empty preview.
  EXPECT_EQ(peResourceTextPreview(kit::ToBytes("\xff\xfe"), 0), "");
  EXPECT_EQ(peResourceTextPreview(kit::ToBytes(""), 1200), "");
  // Code page 1252 gets no decoding of its own: the bytes are taken as UTF-8 and the NUL is
  // dropped.
  EXPECT_EQ(peResourceTextPreview(kit::ToBytes("a\0"s), 1252), "a");
}

}  // namespace
}  // namespace quillmora::parsers
