// The executable family of the catalogue: "elf", "pe". Both check the
// identifying headers and name the machine; neither measures the file (the
// scan gives a result the distance to the next strong one).
#include <span>
#include <string_view>
#include <utility>

#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;

// Doubles as the list of accepted OS/ABI values: ELFParser rejects a header whose byte is not a
// key here, so a new entry makes more files match as well as naming them. The keys have gaps, such
// as 19 to 96, and a header with 19 fails.
constexpr std::pair<int64_t, std::string_view> kElfOSABINames[] = {
    {0, "System-V (Unix)"},
    {1, "HP-UX"},
    {2, "NetBSD"},
    {3, "Linux"},
    {4, "GNU Hurd"},
    {5, "86Open"},
    {6, "Solaris"},
    {7, "AIX"},
    {8, "IRIX"},
    {9, "FreeBSD"},
    {10, "Tru64"},
    {11, "Novell Modesto"},
    {12, "OpenBSD"},
    {13, "OpenVMS"},
    {14, "NonStop Kernel"},
    {15, "AROS"},
    {16, "FenixOS"},
    {17, "Nuxi CloudABI"},
    {18, "OpenVOS"},
    {97, "ARM ABI"},
    {102, "Cell LV2"},
    {202, "Cafe OS"},
    {255, "embedded"},
};

// Also a filter. ELFParser turns down a type that is not listed, including the operating system
// and processor ranges, so 0xFE00 ends as "ELF: unknown type 65024".
constexpr std::pair<int64_t, std::string_view> kElfTypeNames[] = {
    {0, "no file type"},
    {1, "relocatable"},
    {2, "executable"},
    {3, "shared object"},
    {4, "core file"},
};

// Unlike the two tables above, this one only supplies text. A machine number without an entry,
// such as 12, is still accepted and described as "Unknown". Names need not be unique: 103 and 177
// both read "NatSemi CompactRISC".
constexpr std::pair<int64_t, std::string_view> kElfMachineNames[] = {
    {0, "no machine"},
    {1, "AT&T WE 32100"},
    {2, "SPARC"},
    {3, "x86"},
    {4, "Motorola 68k"},
    {5, "Motorola 88k"},
    {6, "Intel MCU"},
    {7, "Intel 80860"},
    {8, "MIPS"},
    {9, "IBM System/370"},
    {10, "MIPS RS3000"},
    {11, "RS6000"},
    {15, "HP PA-RISC"},
    {16, "nCUBE"},
    {17, "Fujitsu VPP500"},
    {18, "SPARC32PLUS"},
    {19, "Intel 80960"},
    {20, "PowerPC"},
    {21, "PowerPC 64-bit"},
    {22, "S390"},
    {23, "IBM SPU/SPC"},
    {24, "cisco SVIP"},
    {25, "cisco 7200"},
    {36, "NEC V800"},
    {37, "Fujitsu FR20"},
    {38, "TRW RH-32"},
    {39, "Motorola RCE"},
    {40, "ARM"},
    {41, "Digital Alpha"},
    {42, "SuperH"},
    {43, "SPARCv9"},
    {44, "Siemens TriCore embedded processor"},
    {45, "Argonaut RISC Core"},
    {46, "Hitachi H8/300"},
    {47, "Hitachi H8/300H"},
    {48, "Hitachi H8S"},
    {49, "Hitachi H8/500"},
    {50, "IA-64"},
    {51, "Stanford MIPS-X"},
    {52, "Motorola ColdFire"},
    {53, "Motorola M68HC12"},
    {54, "Fujitsu MMA Multimedia Accelerator"},
    {55, "Siemens PCP"},
    {56, "Sony nCPU embedded RISC processor"},
    {57, "Denso NDR1 microprocessor"},
    {58, "Motorola StarCore"},
    {59, "Toyota ME16"},
    {60, "STMicroelectronics ST100"},
    {61, "Advanced Logic TinyJ embedded processor"},
    {62, "AMD X86-64"},
    {63, "Sony DSP processor"},
    {64, "PDP-10"},
    {65, "PDP-11"},
    {66, "Siemens FX66"},
    {67, "STMicroelectronics ST9+"},
    {68, "STMicroelectronics ST7"},
    {69, "Motorola MC68HC16"},
    {70, "Motorola MC68HC11"},
    {71, "Motorola MC68HC08"},
    {72, "Motorola MC68HC05"},
    {73, "Silicon Graphics SVx"},
    {74, "STMicroelectonrics ST19"},
    {75, "Digital VAX"},
    {76, "Axis Communications 32-bit CPU"},
    {77, "Infineon Technologies 32-bit CPU"},
    {78, "Element 14 64-bit DSP"},
    {79, "LSI Logic 16-bit DSP"},
    {80, "MMIX"},
    {81, "Harvard machine-independent"},
    {82, "SiTera Prism"},
    {83, "Atmel AVR 8-bit"},
    {84, "Fujitsu FR30"},
    {85, "Mitsubishi D10V"},
    {86, "Mitsubishi D30V"},
    {87, "NEC v850"},
    {88, "Renesas M32R"},
    {89, "Matsushita MN10300"},
    {90, "Matsushita MN10200"},
    {91, "picoJava"},
    {92, "OpenRISC"},
    {93, "Synopsys ARCompact ARC700 cores"},
    {94, "Tensilica Xtensa"},
    {95, "Alphamosaic VideoCore"},
    {96, "Thompson Multimedia"},
    {97, "NatSemi 32k"},
    {98, "Tenor Network TPC"},
    {99, "Trebia SNP 1000"},
    {100, "STMicroelectronics ST200"},
    {101, "Ubicom IP2022"},
    {102, "MAX Processor"},
    {103, "NatSemi CompactRISC"},
    {104, "Fujitsu F2MC16"},
    {105, "TI msp430"},
    {106, "Analog Devices Blackfin"},
    {107, "S1C33 Family of Seiko Epson"},
    {108, "Sharp embedded"},
    {109, "Arca RISC"},
    {110, "PKU-Unity Ltd."},
    {111, "eXcess: 16/32/64-bit"},
    {112, "Icera Deep Execution Processor"},
    {113, "Altera Nios II"},
    {114, "NatSemi CRX"},
    {115, "Motorola XGATE"},
    {116, "Infineon C16x/XC16x"},
    {117, "Renesas M16C series"},
    {118, "Microchip dsPIC30F"},
    {119, "Freescale RISC core"},
    {120, "Renesas M32C series"},
    {131, "Altium TSK3000 core"},
    {132, "Freescale RS08"},
    {134, "Cyan Technology eCOG2"},
    {135, "Sunplus S+core7 RISC"},
    {136, "New Japan Radio (NJR) 24-bit DSP"},
    {137, "Broadcom VideoCore III processor"},
    {138, "LatticeMico32"},
    {139, "Seiko Epson C17 family"},
    {140, "TMS320C6000"},
    {141, "TMS320C2000"},
    {142, "TMS320C55x"},
    {144, "TI Programmable Realtime Unit"},
    {160, "STMicroelectronics 64bit VLIW DSP"},
    {161, "Cypress M8C"},
    {162, "Renesas R32C series"},
    {163, "NXP TriMedia family"},
    {164, "Qualcomm DSP6"},
    {165, "Intel 8051 and variants"},
    {166, "STMicroelectronics STxP7x family"},
    {167, "Andes embedded RISC"},
    {168, "Cyan eCOG1X family"},
    {169, "Dallas MAXQ30"},
    {170, "New Japan Radio (NJR) 16-bit DSP"},
    {171, "M2000 Reconfigurable RISC"},
    {172, "Cray NV2 vector architecture"},
    {173, "Renesas RX family"},
    {174, "META"},
    {175, "MCST Elbrus e2k"},
    {176, "Cyan Technology eCOG16 family"},
    {177, "NatSemi CompactRISC"},
    {178, "Freescale Extended Time Processing Unit"},
    {179, "Infineon SLE9X"},
    {180, "Intel L1OM"},
    {181, "Intel K1OM"},
    {183, "ARM 64-bit"},
    {185, "Atmel 32-bit family"},
    {186, "STMicroeletronics STM8 8-bit"},
    {187, "Tilera TILE64"},
    {188, "Tilera TILEPro"},
    {189, "Xilinx MicroBlaze 32-bit RISC"},
    {190, "NVIDIA CUDA architecture"},
    {191, "Tilera TILE-Gx"},
    {195, "Synopsys ARCv2/HS3x/HS4x cores"},
    {197, "Renesas RL78 family"},
    {199, "Renesas 78K0R"},
    {200, "Freescale 56800EX"},
    {201, "Beyond BA1"},
    {202, "Beyond BA2"},
    {203, "XMOS xCORE"},
    {204, "Microchip 8-bit PIC(r)"},
    {210, "KM211 KM32"},
    {211, "KM211 KMX32"},
    {212, "KM211 KMX16"},
    {213, "KM211 KMX8"},
    {214, "KM211 KVARC"},
    {215, "Paneve CDP"},
    {216, "Cognitive Smart Memory"},
    {217, "iCelero CoolEngine"},
    {218, "Nanoradio Optimized RISC"},
    {219, "CSR Kalimba architecture family"},
    {220, "Zilog Z80"},
    {221, "Controls and Data Services VISIUMcore processor"},
    {222, "FTDI Chip FT32 high performance 32-bit RISC architecture"},
    {223, "Moxie processor family"},
    {224, "AMD GPU architecture"},
    {243, "RISC-V"},
    {244, "Lanai 32-bit processor"},
    {245, "CEVA Processor Architecture Family"},
    {246, "CEVA X2 Processor Family"},
    {247, "Berkeley Packet Filter"},
    {248, "Graphcore Intelligent Processing Unit"},
    {249, "Imagination Technologies"},
    {250, "Netronome Flow Processor"},
    {251, "NEC Vector Engine"},
    {252, "C-SKY processor family"},
    {253, "Synopsys ARCv3 64-bit ISA/HS6x cores"},
    {254, "MOS Technology MCS 6502 processor"},
    {255, "Synopsys ARCv3 32-bit"},
    {256, "Kalray VLIW core of the MPPA family"},
    {257, "WDC 65C816"},
    {258, "LoongArch"},
    {259, "ChipON KungFu32"},
};

// A filter as well as a name table: PEParser rejects a machine value that has no key here, such as
// 0x166. The 0x0 entry therefore matters, since it lets a header with machine 0 pass under the
// name "Unknown" instead of failing the lookup.
constexpr std::pair<int64_t, std::string_view> kPeMachineNames[] = {
    {0x0, "Unknown"},
    {0x14C, "Intel x86"},
    {0x169, "MIPS WCEv2"},
    {0x184, "Alpha32"},
    {0x1A2, "Hitachi SH3"},
    {0x1A3, "Hitachi SH3 DSP"},
    {0x1A6, "Hitachi SH4"},
    {0x1A8, "Hitachi SH5"},
    {0x1C0, "ARM"},
    {0x1C2, "Thumb"},
    {0x1C4, "ARM Thumb2"},
    {0x1D3, "Matsushita AM33"},
    {0x1F0, "PowerPC"},
    {0x1F1, "PowerPC with FPU"},
    {0x200, "Intel Itanium"},
    {0x266, "MIPS16"},
    {0x284, "Alpha64"},
    {0x366, "MIPS with FPU"},
    {0x466, "MIPS16 with FPU"},
    {0xEBC, "EFI"},
    {0x5032, "RISC-V 32-bit"},
    {0x5064, "RISC-V 64-bit"},
    {0x5128, "RISC-V 128-bit"},
    {0x6232, "LoongArch 32-bit"},
    {0x6264, "LoongArch 64-bit"},
    {0x8664, "Intel x86-64"},
    {0x9041, "Mitsubishi M32R"},
    {0xAA64, "ARM-64"},
};

// ---- ELF ----

constexpr Layout kElfIdent{Field("magic", "u32"),      Field("class", "u8"),      Field("endianness", "u8"),
                           Field("version", "u8"),     Field("osabi", "u8"),      Field("abiversion", "u8"),
                           Field("padding_1", "u32"),  Field("padding_2", "u24")};
// The eight bytes after the 16-byte identification. They have a layout of their own because their
// byte order is known only once the endianness byte of kElfIdent has been read.
constexpr Layout kElfHeaderStart{Field("type", "u16"), Field("machine", "u16"), Field("version", "u32")};

// Fallback passed to lookupMap so that a missing key can be told from a found one. The comparison
// is by content, so no name in a table looked up with it may be this one-byte string.
constexpr std::string_view kMissing = "\x01";

// Works in two reads: the identification first, which settles class and byte order, then the
// header start in that order. The first failing test returns its own message, so the order of the
// tests decides what a header with several defects reports.
ParseOutcome ELFParser(ByteView data, int64_t offset, ScanContext&) {
  // 16 bytes of identification plus 8 of header start. A 23-byte input fails here and a 24-byte
  // one goes on.
  if (Remaining(data, offset) < 24) return Fail("ELF: not enough data");
  // The byte order passed here does not affect the result: the fields used are single bytes, and
  // the two padding fields are only compared with zero.
  auto id = ParseAt<kElfIdent>(data, offset, Endian::Little);
  if (!id) return Fail("ELF: not enough data");
  // Bytes 9 to 15 of the identification, split into a u32 and a u24. This runs before the version
  // test, so a header wrong in both is reported for its padding. The abiversion byte before them
  // is not tested.
  if (id->get<"padding_1">() != 0 || id->get<"padding_2">() != 0) return Fail("ELF: non-zero padding in e_ident");
  if (id->get<"version">() != 1) return Fail("ELF: unexpected e_ident version %d", id->get<"version">());
  const int64_t cls = id->get<"class">();
  if (cls != 1 && cls != 2) return Fail("ELF: unknown class %d", cls);
  const int64_t endianness = id->get<"endianness">();
  // Must come before the second read, which treats 1 as little endian and anything else as big.
  // Without this test a value of 0 would be read as big endian.
  if (endianness != 1 && endianness != 2) return Fail("ELF: unknown endianness %d", endianness);
  // The fallback makes an unlisted value detectable; with a readable default it would slip into
  // the description instead of ending the match.
  const std::string_view osabi = lookupMap(kElfOSABINames, id->get<"osabi">(), kMissing);
  if (osabi == kMissing) return Fail("ELF: unknown OS/ABI %d", id->get<"osabi">());
  // Offset 16 is where the identification ends. From here on the values depend on the byte order
  // the file names: the bytes 02 00 give type 2 in little endian and 0x0200 in big endian.
  auto h = ParseAt<kElfHeaderStart>(data, offset + 16, endianness == 1 ? Endian::Little : Endian::Big);
  if (!h) return Fail("ELF: not enough data");
  // This also catches a byte-order mark that disagrees with the data. A little-endian version 1
  // read as big endian becomes 0x01000000, reported as 16777216. It precedes the type lookup, so
  // such a header fails with this message.
  if (h->get<"version">() != 1) return Fail("ELF: unexpected info version %d", h->get<"version">());
  const std::string_view type = lookupMap(kElfTypeNames, h->get<"type">(), kMissing);
  if (type == kMissing) return Fail("ELF: unknown type %d", h->get<"type">());
  // The default here is readable text, not kMissing, so a machine number that is not in the table
  // does not end the match.
  const std::string_view machine = lookupMap(kElfMachineNames, h->get<"machine">(), "Unknown");
  SignatureResult res;
  res.Offset = offset;
  res.Size = 0;
  res.Confidence = ConfidenceMedium;
  // Class 1 gives 32 and class 2 gives 64; the earlier class test leaves no third value. For class
  // 2, type 2, machine 62, OS/ABI 0 and endianness 1 the text is "ELF binary, 64-bit executable,
  // AMD X86-64 for System-V (Unix), little endian".
  res.Description = Describe("%s, %d-bit %s, %s for %s, %s endian", "ELF binary", cls == 1 ? 32 : 64, type, machine,
                             osabi, std::string_view(endianness == 1 ? "little" : "big"));
  return res;
}

// ---- PE ----

constexpr Layout kDosHeader{
    Field("e_magic", "u16"),  Field("e_cblp", "u16"),     Field("e_cp", "u16"),       Field("e_crlc", "u16"),
    Field("e_cparhdr", "u16"), Field("e_minalloc", "u16"), Field("e_maxalloc", "u16"), Field("e_ss", "u16"),
    Field("e_sp", "u16"),     Field("e_csum", "u16"),     Field("e_ip", "u16"),       Field("e_cs", "u16"),
    Field("e_lfarlc", "u16"), Field("e_ovno", "u16"),     Field("e_res_1", "u16"),    Field("e_res_2", "u16"),
    Field("e_res_3", "u16"),  Field("e_res_4", "u16"),    Field("e_oemid", "u16"),    Field("e_oeminfo", "u16"),
    Field("e_res_5", "u16"),  Field("e_res_6", "u16"),    Field("e_res_7", "u16"),    Field("e_res_8", "u16"),
    Field("e_res_9", "u16"),  Field("e_res_10", "u16"),   Field("e_res_11", "u16"),   Field("e_res_12", "u16"),
    Field("e_res_13", "u16"), Field("e_res_14", "u16"),   Field("e_lfanew", "u32")};
// The four signature bytes and the 20-byte file header that follows them, 24 bytes together.
// PEParser uses that same 24 in its bounds test, so a field added here has to be matched there.
// Only magic and machine are looked at.
constexpr Layout kPeFileHeader{Field("magic", "u32"),
                               Field("machine", "u16"),
                               Field("number_of_sections", "u16"),
                               Field("timestamp", "u32"),
                               Field("symbol_table_ptr", "u32"),
                               Field("number_of_symbols", "u32"),
                               Field("optional_header_size", "u16"),
                               Field("characteristics", "u16")};

// The reserved words in the order they are tested, with their layout
// positions (e_oemid and e_oeminfo lie between the fourth and the fifth).
constexpr std::pair<size_t, const char*> kDosReserved[] = {
    {14, "e_res_1"},  {15, "e_res_2"},  {16, "e_res_3"},  {17, "e_res_4"},  {20, "e_res_5"},
    {21, "e_res_6"},  {22, "e_res_7"},  {23, "e_res_8"},  {24, "e_res_9"},  {25, "e_res_10"},
    {26, "e_res_11"}, {27, "e_res_12"}, {28, "e_res_13"}, {29, "e_res_14"}};

// Follows the DOS header to the PE header: the reserved words must be zero, e_lfanew must leave
// room for the second header, and that header must carry the PE signature and a listed machine.
// The message returned belongs to the first test that fails.
ParseOutcome PEParser(ByteView data, int64_t offset, ScanContext&) {
  const int64_t r = Remaining(data, offset);
  // 64 is the size of kDosHeader: thirty 16-bit words and the 32-bit e_lfanew at byte 60.
  if (r < 64) return Fail("PE: not enough data for DOS header");
  auto dos = ParseAt<kDosHeader>(data, offset, Endian::Little);
  if (!dos) return Fail("PE: not enough data for DOS header");
  // Fields are fetched by position because the names are only known at run time here. The words
  // before e_lfanew are 16 bits wide, so position 24 is byte 48, which is e_res_9. The walk stops
  // at the first non-zero word; a header with e_res_9 and e_res_12 both set reports e_res_9.
  for (const auto& [i, name] : kDosReserved) {
    if (dos->at(i) != 0) return Fail("PE: reserved field %s is non-zero", std::string(name));
  }
  const int64_t lfanew = dos->get<"e_lfanew">();
  // The sum is made in 64 bits, so it cannot wrap for a 32-bit e_lfanew: 0xFFFFFFF0 + 24 is
  // 4294967320 - 0 and exceeds the data, where 32-bit arithmetic would have given a small number
  // that passes.
  if (r < lfanew + 24) return Fail("PE: e_lfanew points beyond available data");
  // e_lfanew counts from the start of the DOS header, not from the start of the buffer, so the
  // match offset has to be added. The bounds test above compares with what remains after that same
  // offset.
  auto pe = ParseAt<kPeFileHeader>(data, offset + lfanew, Endian::Little);
  if (!pe) return Fail("PE: e_lfanew points beyond available data");
  // The bytes "P", "E", 0, 0 read as a little-endian u32. The two zeros are part of the test: with
  // a last byte of 1 the value is 0x01004550 and the match fails.
  if (pe->get<"magic">() != 0x4550) return Fail("PE: invalid PE magic 0x%08X", pe->get<"magic">());
  const std::string_view machine = lookupMap(kPeMachineNames, pe->get<"machine">(), kMissing);
  // Machine 0 does not end up here, because the table has an entry for it.
  if (machine == kMissing) return Fail("PE: unknown machine type 0x%X", pe->get<"machine">());
  SignatureResult res;
  res.Offset = offset;
  res.Size = 0;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, machine type: %s", "Windows PE binary", machine);
  return res;
}

// ---- Rows ----

constexpr SignatureRow kExecutableRows[] = {
    {.name = "elf", .description = "ELF binary", .magics = R"(7F "ELF")", .parser = ELFParser},
    {.name = "pe",
     .description = "Windows PE binary",
     .magics = "4D 5A 90 00 03 00 00 00 04 00 00 00 FF FF 00 00; 4D 5A 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
     .parser = PEParser},
};

}  // namespace

// The span views a constant array with static storage duration, so it stays valid for the whole
// run and the caller owns nothing.
std::span<const SignatureRow> executableSignatureRows() { return kExecutableRows; }

}  // namespace quillmora::rodizova
