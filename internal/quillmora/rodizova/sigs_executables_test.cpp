// The executable rows: hand-made headers for the edge cases, the machine's
// own ELF files beside readelf, and PE files written by objcopy.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/sigs_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;

// An ELF identification and header start: class, data, version, OS/ABI,
// then type, machine and version in the named byte order.
Bytes Elf(uint8_t cls, uint8_t data, uint8_t osabi, uint16_t type, uint16_t machine, uint32_t version = 1) {
  // Eight bytes are written out and the resize fills bytes 8 to 15 with zeros, which gives an ABI
  // version of 0 and the zero padding that ELFParser asks for.
  Bytes d = {0x7F, 'E', 'L', 'F', cls, data, 1, osabi};
  d.resize(16, 0);
  // The cast fixes one function-pointer type for both arms of the conditional. Any data value
  // other than 2 writes little endian, so the case with endianness 0 still gets a well-formed rest
  // and fails for that byte alone.
  auto put = data == 2 ? PutBE : static_cast<void (*)(Bytes&, size_t, uint64_t, int)>(PutLE);
  put(d, 16, type, 2);
  put(d, 18, machine, 2);
  // The buffer was 16 bytes long before these writes and ends at 24, the shortest input ELFParser
  // accepts.
  put(d, 20, version, 4);
  return d;
}

// The rejected headers are valid ones with a single defect, apart from the padding and swapped
// ones, so the expected message shows which test fired and not just that one did.
TEST(ElfParser, Cases) {
  Bytes padded = Elf(2, 1, 0, 2, 62);
  // Byte 15 is the last byte of the identification, so this reaches the far end of the second
  // padding field.
  padded[15] = 1;
  padded[6] = 9;  // the padding is looked at before the version
  Bytes bad_version = Elf(2, 1, 0, 2, 62);
  bad_version[6] = 2;
  Bytes swapped = Elf(2, 1, 0, 2, 62);
  // The version bytes 01 00 00 00 then read as 16777216. That test precedes the type lookup, so
  // the expected message names the info version and not the type.
  swapped[5] = 2;  // type 0x0200 and machine 0x3E00 read big-endian
  Bytes short_elf = Elf(2, 1, 0, 2, 62);
  // Leaves 23 bytes, one less than the parser needs.
  short_elf.pop_back();
  RunCases({
      {"x86-64 executable", "elf", Elf(2, 1, 0, 2, 62), 0, true,
       "ELF binary, 64-bit executable, AMD X86-64 for System-V (Unix), little endian", 0, 0, 128},
      {"MIPS shared object", "elf", Elf(1, 2, 0, 3, 8), 0, true,
       "ELF binary, 32-bit shared object, MIPS for System-V (Unix), big endian"},
      {"unknown machine", "elf", Elf(2, 1, 3, 1, 12), 0, true,
       "ELF binary, 64-bit relocatable, Unknown for Linux, little endian"},
      {"shared name of 103 and 177", "elf", Elf(1, 1, 255, 4, 177), 0, true,
       "ELF binary, 32-bit core file, NatSemi CompactRISC for embedded, little endian"},
      {"RISC-V", "elf", Elf(2, 1, 0, 3, 243), 0, true,
       "ELF binary, 64-bit shared object, RISC-V for System-V (Unix), little endian"},
      {"23 bytes", "elf", short_elf, 0, false,
       "ELF: not enough data"},
      {"24 bytes are enough", "elf", Elf(2, 1, 0, 2, 62), 0, true,
       "ELF binary, 64-bit executable, AMD X86-64 for System-V (Unix), little endian"},
      {"padding", "elf", padded, 0, false, "ELF: non-zero padding in e_ident"},
      {"ident version", "elf", bad_version, 0, false, "ELF: unexpected e_ident version 2"},
      {"class", "elf", Elf(3, 1, 0, 2, 62), 0, false, "ELF: unknown class 3"},
      {"endianness", "elf", Elf(2, 0, 0, 2, 62), 0, false, "ELF: unknown endianness 0"},
      {"OS/ABI 19", "elf", Elf(2, 1, 19, 2, 62), 0, false, "ELF: unknown OS/ABI 19"},
      {"info version", "elf", Elf(2, 1, 0, 2, 62, 2), 0, false, "ELF: unexpected info version 2"},
      {"type 5", "elf", Elf(2, 1, 0, 5, 62), 0, false, "ELF: unknown type 5"},
      {"OS-specific type", "elf", Elf(2, 1, 0, 0xFE00, 62), 0, false, "ELF: unknown type 65024"},
      {"byte order named by the identification", "elf", swapped, 0, false, "ELF: unexpected info version 16777216"},
  });
}

// A DOS header with e_lfanew at 64 and a PE file header after it.
Bytes Pe(uint16_t machine, uint32_t lfanew = 64) {
  // These 16 bytes equal the first of the two patterns in the "pe" row.
  Bytes d = {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  d.resize(64, 0);
  // Byte 60 is where e_lfanew lies, after thirty 16-bit words.
  PutLE(d, 60, lfanew, 4);
  // Pads up to the PE header, so lfanew has to be at least 64; a smaller value would cut the DOS
  // header short. It is also the real buffer size, which is why very large values are patched in
  // afterwards.
  d.resize(lfanew, 0);
  Bytes h = {'P', 'E', 0, 0};
  PutLE(h, 4, machine, 2);
  // Signature and machine fill six bytes; the remaining header fields stay zero, and PEParser does
  // not look at them.
  h.resize(24, 0);
  return Cat({d, h});
}

TEST(PeParser, Cases) {
  Bytes oem = Pe(0x8664);
  // Byte 36 is word 18, which kDosReserved leaves out, so this header must still be accepted.
  oem[36] = 7;  // e_oemid
  Bytes res = Pe(0x14C);
  // Two reserved words are set to show that the earlier one, word 24, is the one reported.
  res[48] = 1;  // e_res_9
  res[54] = 1;  // e_res_12
  Bytes magic = Pe(0x14C);
  // The fourth signature byte, the highest in a little-endian read, hence 0x01004550 in the
  // expected message.
  magic[64 + 3] = 1;
  Bytes huge = Pe(0x14C);
  // Written after the buffer is built, since Pe would otherwise try to allocate that much. It
  // checks that adding the 24 header bytes does not wrap round to a small number.
  PutLE(huge, 60, 0xFFFFFFF0u, 4);
  Bytes beyond = Pe(0x14C);
  // The header needs 64 + 24 = 88 bytes and 87 are left.
  beyond.pop_back();
  RunCases({
      {"x86-64", "pe", Pe(0x8664), 0, true, "Windows PE binary, machine type: Intel x86-64", 0, 0, 128},
      {"machine 0", "pe", Pe(0), 0, true, "Windows PE binary, machine type: Unknown"},
      {"ARM-64", "pe", Pe(0xAA64, 128), 0, true, "Windows PE binary, machine type: ARM-64"},
      {"OEM id set", "pe", oem, 0, true, "Windows PE binary, machine type: Intel x86-64"},
      {"reserved words", "pe", res, 0, false, "PE: reserved field e_res_9 is non-zero"},
      {"header one byte past the end", "pe", beyond, 0, false, "PE: e_lfanew points beyond available data"},
      {"e_lfanew huge", "pe", huge, 0, false,
       "PE: e_lfanew points beyond available data"},
      {"magic", "pe", magic, 0, false, "PE: invalid PE magic 0x01004550"},
      {"machine 0x166", "pe", Pe(0x166), 0, false, "PE: unknown machine type 0x166"},
      {"short", "pe", Bytes(63, 0), 0, false, "PE: not enough data for DOS header"},
  });
}

// The identification of every ELF file under /usr/bin (up to a few
// hundred), beside readelf -h: class, data, type and machine agree.
TEST(ExecutableFiles, ElfBesideReadelf) {
  if (!testkit::HaveTool("readelf")) GTEST_SKIP() << "no readelf";
  // Sorting before the cut makes the choice of files repeatable on the same machine.
  const std::string list = testkit::Run("find /usr/bin -maxdepth 1 -type f -size +1k 2>/dev/null | sort | head -400");
  int checked = 0;
  for (const std::string& path : testkit::Lines(list)) {
    Bytes head = testkit::ReadBytes(path);
    // Passes over scripts and other files that are not ELF. The size test comes first, so the two
    // byte reads are within the buffer.
    if (head.size() < 64 || head[0] != 0x7F || head[1] != 'E') continue;
    // The parser reads no further than byte 24, so the first 64 bytes give the same verdict as the
    // whole file.
    head.resize(64);
    SCOPED_TRACE(path);
    const Verdict v = Judge("elf", head, 0);
    ASSERT_TRUE(v.ok) << v.text;
    // The C locale keeps the labels in English, which the searches below depend on.
    const std::string h = testkit::Run("LC_ALL=C readelf -h '" + path + "' 2>/dev/null");
    // The match includes the column spacing of readelf. When the string is not found the file is
    // taken as 32-bit, so a change of spacing would show up as failures on 64-bit files.
    const bool is64 = h.find("Class:                             ELF64") != std::string::npos;
    EXPECT_NE(v.text.find(is64 ? "64-bit" : "32-bit"), std::string::npos);
    const bool little = h.find("little endian") != std::string::npos;
    EXPECT_NE(v.text.find(little ? "little endian" : "big endian"), std::string::npos);
    // Position-independent executables carry the DYN type too, so the parser calls them shared
    // objects, and that is what is expected here.
    if (h.find("DYN (") != std::string::npos) {
      EXPECT_NE(v.text.find("shared object"), std::string::npos) << v.text;
    } else if (h.find("EXEC (") != std::string::npos) {
      EXPECT_NE(v.text.find("executable"), std::string::npos) << v.text;
    }
    // Machines are compared for x86-64 alone, because readelf and kElfMachineNames word their
    // names differently.
    if (h.find("Advanced Micro Devices X86-64") != std::string::npos) {
      EXPECT_NE(v.text.find("AMD X86-64"), std::string::npos);
    }
    ++checked;
  }
  // Keeps the test from passing when the loop skipped nearly everything; at least 11 files must
  // have been compared.
  EXPECT_GT(checked, 10);
}

// PE files that objcopy writes from a gcc-built object.
TEST(ExecutableFiles, PeFromObjcopy) {
  if (!testkit::HaveTool("objcopy") || !testkit::HaveTool("gcc")) GTEST_SKIP() << "no binutils/gcc";
  testkit::TempDir tmp("quillmora-rodizova-pe");
  tmp.Write("a.c", "int f(int x) { return x * 3; }\n");
  const std::string d = tmp.Path("");
  // Maps the objcopy output format to the name kPeMachineNames gives for the machine value
  // expected in that file.
  const std::map<std::string, std::string> want = {{"pei-x86-64", "Intel x86-64"}, {"pei-i386", "Intel x86"}};
  for (const auto& [target, machine] : want) {
    SCOPED_TRACE(target);
    const std::string out = d + "/" + target + ".exe";
    if (std::system(("cd " + d + " && gcc -c a.c -o a.o && objcopy -O " + target + " a.o " + out +
                     " >/dev/null 2>&1").c_str()) != 0) {
      // Records the failure without leaving the test, so the other target is still tried.
      ADD_FAILURE() << "objcopy failed";
      continue;
    }
    const Bytes pe = testkit::ReadBytes(out);
    const Verdict v = Judge("pe", pe, 0);
    EXPECT_TRUE(v.ok) << v.text;
    // Compares the whole text, so a wrong machine name or an error message in its place both show
    // up.
    EXPECT_EQ(v.text, "Windows PE binary, machine type: " + machine);
  }
}

}  // namespace
}  // namespace quillmora::rodizova
