// The kernel, text and capture rows: hand-made banners, headers and texts
// for the edge cases, S-records written by srec_cat and objcopy, this
// machine's own kernel banner, and windows packed with the family's magics.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"
#include "quillmora/rodizova/sigs_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;

// ---- Linux kernel banner ----

const std::string kBanner =
    "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc version 12.2.0 (Debian 12.2.0-14), GNU "
    "ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)\n";
// The same 21 bytes as the parser's own table, which is private to its file. The two must be kept
// equal, or the one-table cases stop matching.
const Bytes kDigits = {0, '0', 0, '1', 0, '2', 0, '3', 0, '4', 0, '5', 0, '6', 0, '7', 0, '8', 0, '9', 0};

// A buffer of `len` bytes with the banner (and its NUL) at `at` and the
// digit table at each of `tables`.
Bytes Kernel(size_t len, size_t at, const std::string& banner, const std::vector<size_t>& tables = {}) {
  // The filler is neither NUL nor a digit, so no digit table can arise by chance and the tables
  // counted are those asked for.
  Bytes d(len, 0xA5);
  Bytes b = B(banner);
  // Without this NUL the text would run on into the filler and no longer end with a line feed.
  b.push_back(0);
  Put(d, at, b);
  for (size_t t : tables) Put(d, t, kDigits);
  // Fixes the length at exactly `len`, which the cases at 102,400 and 102,401 bytes depend on.
  d.resize(len);
  return d;
}

// Each broken banner changes one property of the good one, so the expected message shows which
// check refused it.
TEST(LinuxKernelParser, Cases) {
  // The banner is longer than 100 bytes, so every description made from it is cut here.
  const std::string shown = kBanner.substr(0, 100);
  const std::string alone = shown + ", has symbol table: false";
  std::string two_digit = kBanner;
  // Replaces "6.1" with "10.1", which moves the first period from index 15 to 16.
  two_digit.replace(14, 3, "10.1");
  std::string no_gcc = kBanner;
  // The replacement is also 11 bytes, so the length and the positions of everything else stay as
  // they were.
  no_gcc.replace(no_gcc.find("gcc version"), 11, "clang-16   ");
  std::string no_at = kBanner;
  no_at[no_at.find('@')] = '.';
  // The fixed part is 42 bytes and the line feed makes 43, so 75 - 43 = 32 fillers give 75 in all.
  // It has "gcc ", an '@' and well-placed periods, leaving its length as the one reason to refuse
  // it.
  const std::string short_banner = "Linux version 6.1.0 (a@b) (gcc 12) #1 SMP " + std::string(75 - 43, 'x') + "\n";
  // Guards the count above: a banner one byte longer would pass the length check and test
  // something else.
  ASSERT_EQ(short_banner.size(), 75u);
  // The numbers after the text are the expected size, result offset and confidence; cases may
  // leave out trailing ones. In "76 bytes" the added "x" gets the banner past the length check but
  // shifts the version by one, so index 15 holds '6' and the periods check answers. The tables at
  // 5000 and 5020 share the NUL at 5020.
  RunCases({
      {"102,400 bytes", "linux_kernel", Kernel(102400, 1000, kBanner), 1000, false,
       "Linux kernel version: file too small"},
      {"102,401 bytes", "linux_kernel", Kernel(102401, 1000, kBanner), 1000, true, alone,
       static_cast<int64_t>(kBanner.size()), 1000, 0},
      {"one digit table: the whole buffer", "linux_kernel", Kernel(200000, 150000, kBanner, {5000}), 150000, true,
       shown + ", has symbol table: true", 200000, 0},
      {"two tables", "linux_kernel", Kernel(200000, 150000, kBanner, {5000, 9000}), 150000, true, alone,
       static_cast<int64_t>(kBanner.size()), 150000},
      // Two tables sharing their end and start NUL are not two tables.
      {"tables that overlap", "linux_kernel", Kernel(200000, 150000, kBanner, {5000, 5020}), 150000, true,
       shown + ", has symbol table: true", 200000, 0},
      {"two-digit major", "linux_kernel", Kernel(200000, 1000, two_digit), 1000, false,
       "Linux kernel version: periods not at expected offsets"},
      {"two-digit minor", "linux_kernel",
       Kernel(200000, 1000, std::string(kBanner).replace(14, 3, "6.10")), 1000, true,
       std::string(kBanner).replace(14, 3, "6.10").substr(0, 100) + ", has symbol table: false"},
      {"75 bytes", "linux_kernel", Kernel(200000, 1000, short_banner), 1000, false,
       "Linux kernel version: string too short"},
      {"76 bytes", "linux_kernel", Kernel(200000, 1000, "x" + short_banner.substr(0, 13) + short_banner.substr(13)),
       1000, false, "Linux kernel version: periods not at expected offsets"},
      {"no gcc", "linux_kernel", Kernel(200000, 1000, no_gcc), 1000, false,
       "Linux kernel version: no gcc version string"},
      {"no at sign", "linux_kernel", Kernel(200000, 1000, no_at), 1000, false, "Linux kernel version: no ampersand"},
      {"no final line feed", "linux_kernel", Kernel(200000, 1000, kBanner.substr(0, kBanner.size() - 1) + " "), 1000,
       false, "Linux kernel version: does not end with newline"},
      // "gcc " after the banner's NUL is not in the banner.
      {"gcc after the NUL", "linux_kernel",
       [&] {
         // The banner's NUL is at 1000 + its size and "gcc " starts one byte later. The search
         // does find it there, so this shows that the bound at the text's end is applied.
         Bytes d = Kernel(200000, 1000, no_gcc);
         Put(d, 1000 + no_gcc.size() + 1, B("gcc "));
         return d;
       }(),
       1000, false, "Linux kernel version: no gcc version string"},
  });
}

// Covers the flag for no table, one and two; just the middle one may be extracted.
TEST(LinuxKernelParser, ExtractionDeclinedWithoutOneTable) {
  // Each pair holds the table positions and the expected flag.
  for (const auto& [tables, declined] : std::vector<std::pair<std::vector<size_t>, bool>>{
           {{}, true}, {{5000}, false}, {{5000, 9000}, true}}) {
    const Bytes d = Kernel(200000, 150000, kBanner, tables);
    ParseOutcome r = Parse1("linux_kernel", d, 150000);
    // Stops before the result is read, since a failed outcome holds no result.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ExtractionDeclined, declined) << tables.size();
  }
}

// Runs the parser on a banner nobody wrote for the test. Its content depends on the machine, so
// the expected verdict is worked out from the text and not fixed.
TEST(LinuxKernelParser, TheMachinesOwnBanner) {
  std::string banner = testkit::ReadFile("/proc/version");
  ASSERT_FALSE(banner.empty());
  // The parser checks the final line feed between the '@' and the periods. Asserting it here lets
  // the chain below leave that message out.
  ASSERT_EQ(banner.back(), '\n');
  // 200,000 bytes clear the minimum size, and with no digit table the result should stay on the
  // banner.
  const Bytes d = Kernel(200000, 4096, banner);
  const Verdict v = Judge("linux_kernel", d, 4096);
  // Whatever built this kernel, the text checks decide as they say.
  const bool gcc = banner.find("gcc ") != std::string::npos;
  const bool at = banner.find('@') != std::string::npos;
  // The same three indexes as the parser uses: 15, and either 17 or 18.
  const bool periods = banner[15] == '.' && (banner[17] == '.' || banner[18] == '.');
  // The branches follow the parser's order of checks, because a banner that fails several of them
  // gets the message of the first.
  if (banner.size() <= 75) {
    EXPECT_EQ(v.text, "Linux kernel version: string too short");
  } else if (!gcc) {
    EXPECT_EQ(v.text, "Linux kernel version: no gcc version string");
  } else if (!at) {
    EXPECT_EQ(v.text, "Linux kernel version: no ampersand");
  } else if (!periods) {
    EXPECT_EQ(v.text, "Linux kernel version: periods not at expected offsets");
  } else {
    // Drops the line feed as the parser's trim does; this matters when the banner is shorter than
    // 100 bytes.
    std::string trimmed = banner.substr(0, banner.size() - 1);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.text, trimmed.substr(0, 100) + ", has symbol table: false");
    // The size counts the untrimmed banner, line feed included.
    EXPECT_EQ(v.size, static_cast<int64_t>(banner.size()));
  }
  // The same banner rewritten as a gcc build is accepted from the scan.
  std::string as_gcc = banner;
  // Inserted in front of the last byte so that the banner still ends with its line feed. The
  // trailing space is needed because the parser looks for "gcc " with one.
  if (!gcc) as_gcc.insert(as_gcc.size() - 1, " gcc ");
  if (!at) as_gcc.insert(as_gcc.size() - 1, " a@b");
  // Added text can mend a short banner or a missing "gcc " or '@', but not misplaced periods. The
  // length is taken again because the insertions may have raised it above 75.
  if (periods && as_gcc.size() > 75) {
    const Bytes g = Kernel(200000, 4096, as_gcc);
    const std::vector<SignatureResult> rs = New().Scan(g);
    // A full scan returns the results of other rows too, so the one wanted is picked by name.
    auto hit = std::find_if(rs.begin(), rs.end(), [](const SignatureResult& r) { return r.Name == "linux_kernel"; });
    ASSERT_NE(hit, rs.end());
    EXPECT_EQ(hit->Offset, 4096);
    EXPECT_EQ(hit->Size, static_cast<int64_t>(as_gcc.size()));
    // Compares just the fixed opening words, as the rest differs between machines.
    EXPECT_EQ(hit->Description.substr(0, 14), "Linux version ");
  }
}

// ---- Boot images ----

Bytes ZImage(uint32_t word, int odd = -1, uint32_t other = 0) {
  // Eight words fill bytes 0 to 31 and the magic goes at 36, so a hit at 36 leads back to 0.
  Bytes d(64, 0);
  // `odd` is the index of one word that gets `other` instead; the default -1 matches no index and
  // leaves all eight equal.
  for (int i = 0; i < 8; ++i) PutLE(d, 4 * static_cast<size_t>(i), i == odd ? other : word, 4);
  PutLE(d, 36, 0x016F2818, 4);
  return d;
}

// Builds a header at 0, so the hit is at 48. Fields not written stay zero, among them reserved1
// and reserved3.
Bytes Arm64(uint64_t flags, uint32_t pe, size_t len, uint64_t reserved = 0) {
  Bytes d(len, 0);
  // 0x1234000 is 19,087,360, the image size the descriptions show.
  PutLE(d, 16, 0x1234000, 8);
  PutLE(d, 24, flags, 8);
  // Byte 40 is reserved2, which the row's pattern does not cover.
  PutLE(d, 40, reserved, 8);
  Put(d, 56, B("ARMd"));
  PutLE(d, 60, pe, 4);
  // Widened before the addition: in 32 bits 0xFFFFFFFF + 2 would wrap to 1, pass the test and
  // write far outside the buffer. When the mark does not fit it is left out, as in the 65-byte
  // case.
  if (uint64_t{pe} + 2 <= len) Put(d, pe, B("PE"));
  // Holds the buffer to `len` even where the header reaches further: with 63 bytes, the last field
  // would end at 64.
  d.resize(len);
  return d;
}

TEST(BootImageParsers, Cases) {
  // 518 bytes is the least the parser accepts. The row's own pattern is missing from these zeros,
  // which does not matter because the parser looks at nothing but the tag at 514.
  Bytes x86(518, 0);
  Put(x86, 514, B("HdrS"));
  // The short zImages show that 32 bytes from the image start are what counts: 40 pass, while 31
  // fail on length although the offset of 36 is allowed. For ARM64, flags of 15 set every
  // permitted bit, 16 the first reserved one, and the top bit gives a value that reads as
  // negative.
  RunCases({
      {"HdrS with 518 bytes", "linux_boot_image", x86, 0, true, "Linux kernel boot image", 0, 0, 0},
      {"517 bytes", "linux_boot_image", Bytes(x86.begin(), x86.end() - 1), 0, false,
       "Linux boot image: insufficient data for HdrS check"},
      {"no HdrS", "linux_boot_image", Bytes(518, 0), 0, false, "Linux boot image: HdrS signature not found"},
      {"zImage little", "linux_arm_zimage", ZImage(0xE1A00000), 36, true,
       "Linux ARM boot executable zImage, little endian", 0, 0, 128},
      {"zImage big", "linux_arm_zimage", ZImage(0x0000A0E1), 36, true,
       "Linux ARM boot executable zImage, big endian"},
      {"seven and one", "linux_arm_zimage", ZImage(0xE1A00000, 7, 0xE1A00001), 36, false,
       "ARM zImage: NOP instructions not uniform"},
      {"other NOP", "linux_arm_zimage", ZImage(0xE320F000), 36, false, "ARM zImage: unrecognized NOP value"},
      {"zImage offset", "linux_arm_zimage", ZImage(0xE1A00000), 35, false, "ARM zImage: offset too small"},
      {"zImage of 40 bytes", "linux_arm_zimage", [] { Bytes d = ZImage(0xE1A00000); d.resize(40); return d; }(), 36,
       true, "Linux ARM boot executable zImage, little endian"},
      {"zImage of 31 bytes", "linux_arm_zimage", [] { Bytes d = ZImage(0xE1A00000); d.resize(31); return d; }(), 36,
       false, "ARM zImage: insufficient data"},
      {"ARM64 PE at 64, 66 bytes", "linux_arm64_boot_image", Arm64(0, 64, 66), 48, true,
       "Linux kernel ARM64 boot image, little endian, effective image size: 19087360 bytes", 64, 0, 128},
      {"ARM64 65 bytes", "linux_arm64_boot_image", Arm64(0, 64, 65), 48, false,
       "ARM64 boot image: PE offset out of bounds"},
      {"ARM64 flags 1", "linux_arm64_boot_image", Arm64(1, 64, 66), 48, true,
       "Linux kernel ARM64 boot image, big endian, effective image size: 19087360 bytes"},
      {"ARM64 flags 15", "linux_arm64_boot_image", Arm64(15, 64, 66), 48, true,
       "Linux kernel ARM64 boot image, big endian, effective image size: 19087360 bytes"},
      {"ARM64 flags 16", "linux_arm64_boot_image", Arm64(16, 64, 66), 48, false,
       "ARM64 boot image: reserved flag bits set"},
      {"ARM64 flags top bit", "linux_arm64_boot_image", Arm64(0x8000000000000000ULL, 64, 66), 48, false,
       "ARM64 boot image: reserved flag bits set"},
      {"ARM64 reserved", "linux_arm64_boot_image", Arm64(0, 64, 66, 1), 48, false,
       "ARM64 boot image: reserved fields not zero"},
      {"ARM64 no PE", "linux_arm64_boot_image", [] { Bytes d = Arm64(0, 64, 66); d[65] = 'X'; return d; }(), 48,
       false, "ARM64 boot image: PE signature not found"},
      {"ARM64 huge PE offset", "linux_arm64_boot_image", Arm64(0, 0xFFFFFFFF, 128), 48, false,
       "ARM64 boot image: PE offset out of bounds"},
      {"ARM64 header cut", "linux_arm64_boot_image", Arm64(0, 64, 63), 48, false,
       "ARM64 boot image: insufficient data"},
      {"ARM64 offset", "linux_arm64_boot_image", Arm64(0, 64, 66), 47, false, "ARM64 boot image: offset too small"},
  });
}

// ---- VxWorks and eCos ----

Bytes Symbol(uint32_t name, uint32_t value, uint32_t type, bool big, size_t before = 0) {
  // The entry follows `before` zero bytes, so its type field, where the hit belongs, is at before
  // + 8.
  Bytes d(before + 16, 0);
  // Writes one field in the chosen byte order, at an offset counted from the entry's start.
  auto put = [&](size_t at, uint32_t v) { big ? PutBE(d, before + at, v, 4) : PutLE(d, before + at, v, 4); };
  put(0, name);
  put(4, value);
  put(8, type);
  put(12, 0);
  return d;
}

TEST(VxWorksParsers, Cases) {
  const std::string sym = "VxWorks symbol table, total size: 16 bytes";
  // "xxWIND version " has 15 bytes and its hit is at 2, so 2 + 13 lands exactly on the end and
  // fails. A version that reaches the buffer's end needs no NUL: 13 + 3 = 16. In "symbol at 24"
  // the entry follows 16 bytes, so the result starts at 16.
  RunCases({
      {"WIND as the last 13 bytes", "wind_kernel", B("xxWIND version "), 2, false,
       "WIND kernel version offset out of bounds"},
      {"WIND then NUL", "wind_kernel", Cat({B("WIND version "), Bytes{0, 'x'}}), 0, false,
       "WIND kernel version string empty"},
      {"5-byte version", "wind_kernel", Cat({B("WIND version 2.5.1"), Bytes{0, 'x'}}), 0, true,
       "VxWorks WIND kernel version 2.5.1", 18, 0, 0},
      {"version to the buffer end", "wind_kernel", B("WIND version 6.9"), 0, true,
       "VxWorks WIND kernel version 6.9", 16},
      {"long version cut at 100", "wind_kernel", B("WIND version " + std::string(300, 'v')), 0, true,
       "VxWorks WIND kernel version " + std::string(100, 'v'), 313},
      {"symbol big", "vxworks_symtab", Symbol(0x80001000, 0x80002000, 0x500, true), 8, true, sym, 16, 0, 250},
      {"symbol little", "vxworks_symtab", Symbol(0x80001000, 0x80002000, 0x900, false), 8, true, sym, 16, 0},
      {"symbol at 24", "vxworks_symtab", Symbol(1, 2, 0x700, true, 16), 24, true, sym, 16, 16},
      {"name 0", "vxworks_symtab", Symbol(0, 0x80002000, 0x500, true), 8, false,
       "VxWorks symbol table: null pointers"},
      {"value 0", "vxworks_symtab", Symbol(1, 0, 0x700, false), 8, false, "VxWorks symbol table: null pointers"},
      {"type 0x600", "vxworks_symtab", Symbol(1, 2, 0x600, true), 8, false,
       "VxWorks symbol table: invalid type 0x600"},
      // A second byte of 0 means big-endian: 00 00 00 05 is then 5.
      {"type 5", "vxworks_symtab", Symbol(1, 2, 0x5, true), 8, false, "VxWorks symbol table: invalid type 0x5"},
      {"symbol offset", "vxworks_symtab", Symbol(1, 2, 0x500, true), 7, false,
       "VxWorks symbol table: offset too small"},
      {"symbol cut", "vxworks_symtab", [] { Bytes d = Symbol(1, 2, 0x500, true); d.resize(15); return d; }(), 8,
       false, "VxWorks symbol table: insufficient data"},
      {"eCos little", "ecos", Bytes{0x00, 0x68, 0x1A, 0x40, 0x7F, 0x00, 0x5A, 0x33}, 0, true,
       "eCos kernel exception handler, MIPS little endian", 0, 0, 0},
      {"eCos big", "ecos", Bytes{0x40, 0x1A, 0x68, 0x00, 0x33, 0x5A, 0x00, 0x7F}, 0, true,
       "eCos kernel exception handler, MIPS big endian"},
  });
}

// ---- Copyright and PJL texts ----

TEST(TextParsers, Cases) {
  // 10 + 290 bytes make 300, well over the 100 shown, so the size and the shown text can be told
  // apart.
  const std::string long_notice = "Copyright " + std::string(290, 'c');
  RunCases({
      {"9 bytes then NUL", "copyright", Cat({B("Copyright"), Bytes{0, 'x'}}), 0, false, "copyright string too short"},
      {"10 bytes", "copyright", Cat({B("Copyright "), Bytes{0}}), 0, true, "Copyright text: \"Copyright \"", 10, 0,
       250},
      {"300 bytes", "copyright", Cat({B(long_notice), Bytes{0}}), 0, true,
       "Copyright text: \"" + long_notice.substr(0, 100) + "\"", 300},
      {"ends at the line feed", "copyright", B("(C) COPYRIGHT 2001 Acme Inc.\nmore text\n"), 4, true,
       "Copyright text: \"COPYRIGHT 2001 Acme Inc.\"", 24},
      {"short line", "copyright", B("copyright\n1999 Acme, all rights reserved"), 0, false,
       "copyright string too short"},
      {"to the buffer end", "copyright", B("copyright 2024"), 0, true, "Copyright text: \"copyright 2024\"", 14},
      {"at most 4,096 bytes", "copyright", B("copyright " + std::string(10000, 'z')), 0, true,
       "Copyright text: \"copyright " + std::string(90, 'z') + "\"", 4096},
      {"PJL", "pjl", Cat({B("\x1B%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PCL\r\n"), Bytes{0}}), 0, true,
       "HP Printer Job Language data: \"@PJL JOB @PJL ENTER LANGUAGE=PCL \"", 35, 0, 0},
      {"PJL bare line feeds", "pjl", B("\x1B%-12345X@PJL INFO\nX"), 0, true,
       "HP Printer Job Language data: \"@PJL INFOX\"", 11},
      {"PJL long", "pjl", B("\x1B%-12345X@PJL " + std::string(200, 'p')), 0, true,
       "HP Printer Job Language data: \"@PJL " + std::string(95, 'p') + "\"", 205},
      {"PJL nothing after", "pjl", B("\x1B%-12345X"), 0, false, "PJL: insufficient data"},
      {"PJL NUL after", "pjl", Cat({B("\x1B%-12345X"), Bytes{0}}), 0, false, "PJL: no command text found"},
  });
}

TEST(TextParsers, OneNoticeDoesNotHideTheNext) {
  // Two notices on lines of one text: both are reported.
  const Bytes text = B(std::string(100, ' ') + "Copyright 2001 First Inc.\n" + std::string(50, ' ') +
                       "Copyright 2002 Second Inc.\n" + std::string(100, ' '));
  std::vector<int64_t> at;
  // Other rows may report hits in the same text, so just this row's offsets are gathered, in the
  // order the scan returns them.
  for (const SignatureResult& r : New().Scan(text)) {
    if (r.Name == "copyright") at.push_back(r.Offset);
  }
  // The first notice starts at 100 and has 25 bytes; its line feed and 50 spaces put the next at
  // 100 + 25 + 1 + 50 = 176.
  EXPECT_EQ(at, (std::vector<int64_t>{100, 176}));
}

// ---- S-records ----

TEST(SrecordParser, Cases) {
  const std::string head = "S00600004844521B\n";
  const std::string data = "S1130000000102030405060708090A0B0C0D0E0F74\n";
  const std::string body = head + data;
  auto size = [](const std::string& s) { return static_cast<int64_t>(s.size()); };
  const std::string unix_text = body + "S9030000FC\n";
  // The carriage return is on the footer line alone. That is enough for "Windows", because the
  // parser judges by the footer's ending and not by earlier lines.
  const std::string windows_text = body + "S9030000FC\r\n";
  // "S9 never ends" and "later S9 wins" are a pair: S9 is tried first in both, but without a line
  // ending it gives way to the S8. In "footer before the header" the 13 bytes in front contain a
  // complete S9, which a search starting at 13 must not see.
  RunCases({
      {"Unix", "srecord", B(unix_text), 0, true,
       "Motorola S-record, origin OS: Unix, total size: " + std::to_string(size(unix_text)) + " bytes",
       size(unix_text), 0, 250},
      {"Windows", "srecord", B(windows_text), 0, true,
       "Motorola S-record, origin OS: Windows, total size: " + std::to_string(size(unix_text) + 1) + " bytes",
       size(unix_text) + 1},
      {"trailing data not counted", "srecord", B(unix_text + "garbage"), 0, true,
       "Motorola S-record, origin OS: Unix, total size: " + std::to_string(size(unix_text)) + " bytes"},
      {"CR then another byte", "srecord", B(body + "S9030000FC\rX"), 0, false, "S-record: invalid termination"},
      {"CR last", "srecord", B(body + "S9030000FC\r"), 0, false, "S-record: unexpected end after footer"},
      {"only S8", "srecord", B(body + "S804000000FB\n"), 0, true,
       "Motorola S-record, origin OS: Unix, total size: " + std::to_string(size(body) + 13) + " bytes"},
      {"only S7", "srecord", B(body + "S70500000000FA\n"), 0, true,
       "Motorola S-record, origin OS: Unix, total size: " + std::to_string(size(body) + 15) + " bytes"},
      {"S9 never ends: S8", "srecord", B(body + "S804000000FB\nS9030000FC"), 0, true,
       "Motorola S-record, origin OS: Unix, total size: " + std::to_string(size(body) + 13) + " bytes"},
      {"later S9 wins", "srecord", B(body + "S804000000FB\n" + data + "S9030000FC\n"), 0, true,
       "Motorola S-record, origin OS: Unix, total size: " + std::to_string(size(body) + 13 + size(data) + 11) +
           " bytes"},
      {"no footer", "srecord", B(body), 0, false, "S-record: no valid footer found"},
      {"footer before the header", "srecord", B("x\nS9030000FC\n" + body), 13, false,
       "S-record: no valid footer found"},
      {"generic", "srecord_generic", B("S0030000FC\n" + data + "S9030000FC\n"), 0, true,
       "Motorola S-record, origin OS: Unix, total size: " + std::to_string(11 + size(data) + 11) + " bytes"},
  });
}

// Runs outside tools in a temporary directory and hands back the file they wrote.
class KernelFixtures : public testkit::TempDirTest {
 protected:
  KernelFixtures() : TempDirTest("quillmora-rodizova-kernel") {}
  Bytes Make(const std::string& out, const std::string& cmd) {
    // The parentheses make the redirection cover the whole command. The outcome of the command is
    // not looked at, so a caller has to check what comes back.
    testkit::Shell("cd " + dir_ + " && (" + cmd + ") >/dev/null 2>&1");
    return testkit::ReadBytes(tmp_.Path(out));
  }
};

// Feeds the parser files written by two independent tools, one for each footer type and both line
// endings, and expects the size to match the whole file.
TEST_F(KernelFixtures, SrecordsOfTheTools) {
  for (const char* t : {"srec_cat", "objcopy"}) {
    // One missing tool skips the entire test, including the runs of the other.
    if (!testkit::HaveTool(t)) GTEST_SKIP() << t << " is not installed";
  }
  // 3,003 bytes do not fit one record, so the output has many data lines between header and
  // footer.
  tmp_.Write("in.bin", std::string(3000, 'q') + "end");
  struct Want {
    std::string file;
    std::string cmd;
    std::string row;
    // The line ending expected from the tool; it is checked against the output before it picks the
    // origin named in the description.
    bool crlf;
  };
  const std::string cat = "srec_cat in.bin -binary -offset 0x1000 -execution-start-address=0x1000 ";
  // Longer addresses need other footers: S9 goes with two-byte, S8 with three-byte and S7 with
  // four-byte addresses. The HDR run is the one whose first line fits the specific `srecord`
  // pattern; the others go through the generic row.
  const std::vector<Want> wants = {
      {"s9.srec", cat + "-o s9.srec -motorola", "srecord_generic", false},
      {"s8.srec", cat + "-o s8.srec -motorola -address-length=3", "srecord_generic", false},
      {"s7.srec", cat + "-o s7.srec -motorola -address-length=4", "srecord_generic", false},
      {"crlf.srec", cat + "-o crlf.srec -motorola -line-termination=crlf", "srecord_generic", true},
      {"hdr.srec", cat + "-header HDR -o hdr.srec -motorola", "srecord", false},
      // objcopy ends its lines with a carriage return and a line feed.
      {"objcopy.srec", "objcopy -I binary -O srec in.bin objcopy.srec", "srecord_generic", true},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const Bytes srec = Make(w.file, w.cmd);
    // Catches a tool that failed or wrote next to nothing before its output is indexed below.
    ASSERT_GT(srec.size(), 100u);
    const std::string text(srec.begin(), srec.end());
    // The file's last line is its footer: S9, S8 or S7.
    const size_t last = text.rfind('S');
    ASSERT_NE(last, std::string::npos);
    EXPECT_TRUE(text[last + 1] == '9' || text[last + 1] == '8' || text[last + 1] == '7') << text.substr(last);
    // Checks the table's claim about the tool, so a change in its line endings fails here and not
    // as a puzzling parser result.
    EXPECT_EQ(text.find("\r\n") != std::string::npos, w.crlf);
    // The footer is the last line, so the expected total is the length of the whole file.
    const std::string want = std::string("Motorola S-record, origin OS: ") + (w.crlf ? "Windows" : "Unix") + ", total size: " +
                             std::to_string(srec.size()) + " bytes";
    // From the buffer start, and, for the HDR header, inside other data.
    const Verdict v = Judge(w.row, srec, 0);
    EXPECT_EQ(v.text, want);
    EXPECT_EQ(v.size, static_cast<int64_t>(srec.size()));
    if (w.row == "srecord") {
      // The 300 bytes behind the file must not be counted: the record ends at the footer's line
      // ending. The 700 in front put the expected hit at 700.
      const Bytes doc = Cat({Bytes(700, 0xA5), srec, Bytes(300, 0xA5)});
      const std::vector<SignatureResult> rs = New().Scan(doc);
      auto hit = std::find_if(rs.begin(), rs.end(), [](const SignatureResult& r) { return r.Name == "srecord"; });
      ASSERT_NE(hit, rs.end());
      EXPECT_EQ(hit->Offset, 700);
      EXPECT_EQ(hit->Size, static_cast<int64_t>(srec.size()));
      EXPECT_EQ(hit->Description, want);
    }
  }
}

// ---- Pcap-NG ----

Bytes Section(bool big, uint32_t size, uint32_t trailing, size_t len) {
  // Bytes outside the written fields are 0xEE, so a size read from the wrong place does not match
  // by chance.
  Bytes d(len, 0xEE);
  auto put = [&](size_t at, uint64_t v, int n) { big ? PutBE(d, at, v, n) : PutLE(d, at, v, n); };
  put(0, 0x0A0D0D0A, 4);
  put(4, size, 4);
  // Written in the chosen order: in a big-endian section the parser's first, little-endian read
  // sees 0x4D3C2B1A.
  put(8, 0x1A2B3C4D, 4);
  put(12, 1, 2);
  put(14, 0, 2);
  put(16, 0xFFFFFFFF, 4);
  // The closing size is written when it lies behind the 20 header bytes and inside the buffer.
  // From 24 on, size - 4 is at least 20; with size 4 it would overwrite the block type that case
  // relies on.
  if (size >= 24 && size <= len) put(size - 4, trailing, 4);
  // Cuts the 19-byte case back to length, since its last header field ends at 20.
  d.resize(len);
  return d;
}

TEST(PcapngParser, Cases) {
  // `size` and `trailing` are set apart so that a mismatch can be built, as in 28 against 32. A
  // block of 100 in a buffer of 100 is accepted and 101 is not. 0xFFFFFFFF must count as a large
  // positive number, not as -1, to get the out-of-bounds message.
  RunCases({
      {"little", "pcapng", Section(false, 28, 28, 100), 0, true, "Pcap-NG capture file, total size: 28 bytes", 28, 0,
       250},
      {"big", "pcapng", Section(true, 28, 28, 100), 0, true, "Pcap-NG capture file, total size: 28 bytes", 28},
      {"28 with a trailing 32", "pcapng", Section(false, 28, 32, 100), 0, false,
       "Pcap-NG: block size mismatch between header and footer"},
      {"block past the end", "pcapng", Section(false, 101, 101, 100), 0, false, "Pcap-NG: block footer out of bounds"},
      {"block ends at the end", "pcapng", Section(true, 100, 100, 100), 0, true,
       "Pcap-NG capture file, total size: 100 bytes", 100},
      {"size 3", "pcapng", Section(false, 3, 3, 100), 0, false, "Pcap-NG: block size too small"},
      // The footer of a 4-byte block is its own block type.
      {"size 4", "pcapng", Section(false, 4, 4, 100), 0, false,
       "Pcap-NG: block size mismatch between header and footer"},
      {"huge size", "pcapng", Section(true, 0xFFFFFFFF, 0, 100), 0, false, "Pcap-NG: block footer out of bounds"},
      {"endian magic", "pcapng", [] { Bytes d = Section(false, 28, 28, 100); d[8] = 0; return d; }(), 0, false,
       "Pcap-NG: invalid endian magic"},
      {"19 bytes", "pcapng", Section(false, 28, 28, 19), 0, false, "Pcap-NG: insufficient data"},
  });
}

TEST(PcapngParser, ExtractionDeclinedOnlyForTheWholeBuffer) {
  struct C {
    Bytes d;
    int64_t at;
    bool declined;
  };
  // Block and buffer are both 28 bytes, so nothing but the section is in the data.
  const Bytes block = Section(false, 28, 28, 28);
  // The same block alone, with one byte behind it, and with four bytes in front. The last two are
  // no longer the whole buffer, so extraction is allowed.
  for (const C& c : std::vector<C>{{block, 0, true},
                                   {Cat({block, Bytes{1}}), 0, false},
                                   {Cat({Bytes(4, 0), block}), 4, false}}) {
    ParseOutcome r = Parse1("pcapng", c.d, c.at);
    // Prints the parser's own message if it refuses, and stops before the missing result is read.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->ExtractionDeclined, c.declined) << c.d.size();
  }
}

// ---- Hostile buffers ----

TEST(KernelHostile, PackedMagicsStayLinear) {
  // A magic of the family back to back, over 256 and 512 KiB: the work of the
  // searches, counted through one context, grows with the window, not with
  // its square.
  const std::vector<std::pair<std::string, Bytes>> magics = {
      {"copyright", B("copyrigh")},           {"wind_kernel", B("WIND version ")},
      {"linux_kernel", B("Linux version ")},  {"pjl", B("\x1B%-12345X@PJL")},
      {"srecord", B("S00600004844521B")},     {"pcapng", Bytes{0x0A, 0x0D, 0x0D, 0x0A}},
  };
  // The rows chosen have text searches, or, like pcapng, a short pattern that can be packed
  // densely.
  for (const auto& [row, m] : magics) {
    SCOPED_TRACE(row);
    int64_t work[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      Bytes d;
      // 262,144 bytes in the first round and twice that in the second.
      const size_t n = (1u << 18) << k;
      while (d.size() < n) d.insert(d.end(), m.begin(), m.end());
      // Trims the last copy so that the second window is exactly double the first, whatever the
      // pattern's length.
      d.resize(n);
      // One context serves all hits of a window, which is what lets later searches reuse earlier
      // ones. A new one for each size keeps the two counts apart.
      ScanContext ctx(d);
      ParserFn p = ParserOf(row);
      // Calls the parser at every whole copy in rising order; a copy cut off by the trim is left
      // out.
      for (size_t at = 0; at + m.size() <= d.size(); at += m.size()) p(d, static_cast<int64_t>(at), ctx);
      work[k] = ctx.SearchedBytes() + ctx.WalkSteps();
    }
    // Doubling the window doubles linear work and quadruples quadratic work, so a factor of 3
    // separates the two. The added 65,536 allows for fixed costs and for counts near zero, where a
    // ratio says little.
    EXPECT_LE(work[1], 3 * work[0] + (1 << 16));
  }
}

}  // namespace
}  // namespace quillmora::rodizova
