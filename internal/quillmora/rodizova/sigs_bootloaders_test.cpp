// The bootloader and router firmware rows: hand-made headers at each size
// boundary and offset rule, and uImages made by mkimage held against
// mkimage -l.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/sigs_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;

// Defaults describe an 80-byte image: a 64-byte header and 16 payload bytes. UimageText spells out
// the same load address, entry point, creation time and size, so a changed default here needs the
// same change there.
struct UimageFields {
  uint8_t os = 5, cpu = 2, type = 2, comp = 0;
  uint32_t data_size = 16, timestamp = 0, load = 0x8000, entry = 0x8040;
  std::string name = "test";
  bool good_crc = true;
};

// A header and data_size payload bytes.
Bytes Uimage(const UimageFields& f) {
  // The buffer starts out as 0x5A throughout, so a header byte that isn't written below shows up
  // as a wrong value and not as a lucky zero. With data_size 0 the result is the bare 64-byte
  // header.
  Bytes d(64 + f.data_size, 0x5A);
  PutBE(d, 0, 0x27051956, 4);
  // The header's checksum is taken with its own field at zero. The field is cleared here, before
  // the CRC below, and gets its value last.
  PutBE(d, 4, 0, 4);
  PutBE(d, 8, f.timestamp, 4);
  PutBE(d, 12, f.data_size, 4);
  PutBE(d, 16, f.load, 4);
  PutBE(d, 20, f.entry, 4);
  // A fixed number, not a checksum of the payload. Accepted cases built from this header therefore
  // show that the parser doesn't hold the payload against this field.
  PutBE(d, 24, 0xDEADBEEF, 4);
  d[28] = f.os, d[29] = f.cpu, d[30] = f.type, d[31] = f.comp;
  // The name field has to be cleared of the 0x5A fill first, so that a short name ends in NULs. A
  // name of 32 bytes fills the field and leaves no NUL at all; a longer one is clipped to 32.
  std::fill(d.begin() + 32, d.begin() + 64, 0);
  Put(d, 32, B(f.name.substr(0, 32)));
  // Only the 64 header bytes are covered, never the payload. For a bad header the stored value
  // differs from the right one in its lowest bit alone.
  const uint32_t crc = binfmt::CRC32(kit::ByteView(d.data(), 64));
  PutBE(d, 4, f.good_crc ? crc : crc ^ 1, 4);
  return d;
}

// Builds the full description expected for an image from Uimage. Only the parts that the cases
// vary are parameters; addresses and time are fixed to the UimageFields defaults.
std::string UimageText(const std::string& comp, const std::string& cpu, const std::string& os,
                       const std::string& type, const std::string& name, uint32_t size = 16) {
  return "uImage firmware image, header size: 64 bytes, data size: " + std::to_string(size) +
         " bytes, compression: " + comp + ", CPU: " + cpu + ", OS: " + os + ", image type: " + type +
         ", load address: 0x8000, entry point: 0x8040, creation time: 1970-01-01 00:00:00, image name: \"" + name +
         "\"";
}

// Pre moves the header away from offset 0, where confidence can differ. Cut drops bytes from the
// end of its own copy; n must not exceed the buffer's size, since the subtraction is unsigned and
// would wrap.
Bytes Pre(size_t n, const Bytes& b) { return Cat({Bytes(n, 0xEE), b}); }
Bytes Cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

// A row gives its label, the parser's name, the bytes, the offset of the match, whether it is
// accepted and the text. Where numbers follow, they are the reported size, the reported offset and
// the confidence.
TEST(UimageParser, Cases) {
  const UimageFields plain;
  // Each call starts from fresh defaults, so a row differs from the plain image only in the fields
  // its lambda sets.
  auto with = [](auto change) {
    UimageFields f;
    change(f);
    return Uimage(f);
  };
  const std::string linux_kernel = UimageText("none", "ARM", "Linux", "Kernel", "test");
  // The plain image is 64 + 16 = 80 bytes: cutting 1 leaves the payload short, cutting 17 leaves
  // 63 bytes, one less than a header. Byte 70 lies in the payload, and damage there changes
  // nothing in the verdict. A bad header CRC is still accepted, with confidence 128 at offset 0
  // and 0 at offset 1, while a good one keeps 250 even at offset 5. OS 28 and CPU 26 are the last
  // codes with names here; 29 and 27 give "Unknown".
  RunCases({
      {"exact fit", "uimage", Uimage(plain), 0, true, linux_kernel, 80, 0, 250},
      {"one byte short", "uimage", Cut(Uimage(plain), 1), 0, false, "uImage extends beyond EOF"},
      {"header cut", "uimage", Cut(Uimage(plain), 17), 0, false,
       "insufficient data for uImage header"},
      {"data size 0", "uimage", with([](auto& f) { f.data_size = 0; }), 0, false, "uImage data size is 0"},
      {"payload damaged, header right", "uimage", [&] { Bytes d = Uimage(plain); d[70] ^= 0xFF; return d; }(), 0,
       true, linux_kernel, 80, 0, 250},
      {"bad CRC at 0", "uimage", with([](auto& f) { f.good_crc = false; }), 0, true,
       linux_kernel + ", invalid checksum", 80, 0, 128},
      {"bad CRC at 1", "uimage", Pre(1, with([](auto& f) { f.good_crc = false; })), 1, true,
       linux_kernel + ", invalid checksum", 80, 1, 0},
      {"good CRC at 5", "uimage", Pre(5, Uimage(plain)), 5, true, linux_kernel, 80, 5, 250},
      {"OS 4", "uimage", with([](auto& f) { f.os = 4; }), 0, true,
       UimageText("none", "ARM", "4.4BSD", "Kernel", "test")},
      {"OS 6", "uimage", with([](auto& f) { f.os = 6; }), 0, true,
       UimageText("none", "ARM", "SVR4", "Kernel", "test")},
      {"OS 0", "uimage", with([](auto& f) { f.os = 0; }), 0, true,
       UimageText("none", "ARM", "Invalid", "Kernel", "test")},
      {"OS 28", "uimage", with([](auto& f) { f.os = 28; }), 0, true,
       UimageText("none", "ARM", "EFI Firmware", "Kernel", "test")},
      {"OS 29", "uimage", with([](auto& f) { f.os = 29; }), 0, true,
       UimageText("none", "ARM", "Unknown", "Kernel", "test")},
      {"CPU 0, type 0, compression 7", "uimage", with([](auto& f) { f.cpu = 0, f.type = 0, f.comp = 7; }), 0, true,
       UimageText("Unknown", "Invalid", "Linux", "Invalid", "test")},
      {"CPU 26, type 14, zstd", "uimage", with([](auto& f) { f.cpu = 26, f.type = 14, f.comp = 6; }), 0, true,
       UimageText("zstd", "RISC-V", "Linux", "Kernel (no load)", "test")},
      {"CPU 27, type 11", "uimage", with([](auto& f) { f.cpu = 27, f.type = 11; }), 0, true,
       UimageText("none", "Unknown", "Linux", "Unknown", "test")},
      {"name of 32 bytes, no NUL", "uimage", with([](auto& f) { f.name = std::string(32, 'N'); }), 0, true,
       UimageText("none", "ARM", "Linux", "Kernel", std::string(32, 'N'))},
      {"name starting with NUL", "uimage", with([](auto& f) { f.name = ""; }), 0, true,
       UimageText("none", "ARM", "Linux", "Kernel", "")},
  });
  // A header with a wrong CRC is reported, but its result must say that extraction is declined.
  // The plain image is the counter-check, so a flag that is always set would fail too.
  ParseOutcome bad = Parse1("uimage", with([](auto& f) { f.good_crc = false; }), 0);
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->ExtractionDeclined);
  EXPECT_FALSE(Parse1("uimage", Uimage(plain), 0)->ExtractionDeclined);
}


// A TRX image of `total` bytes with its CRC over bytes 12 to total - 1.
Bytes Trx(uint32_t total, uint32_t p1, uint32_t p2, uint32_t p3, bool good = true) {
  // The fields take 28 bytes, with the three partition offsets at 16, 20 and 24. An offset of 0
  // stands for no partition in the cases below.
  Bytes d = Cat({B("HDR0"), LEBytes(total, 4), LEBytes(0, 4), LEBytes(1, 2), LEBytes(0, 2), LEBytes(p1, 4), LEBytes(p2, 4), LEBytes(p3, 4)});
  // Resizing to total makes the buffer exactly as long as the header claims. A total under 28
  // would cut into the header, and one under 12 would make the CRC length below wrap.
  d.resize(total, 0x33);
  const uint32_t crc = binfmt::CRC32(kit::ByteView(d.data() + 12, d.size() - 12));
  // The CRC field at 8 lies before the covered range, so storing the value afterwards doesn't
  // invalidate it. Adding 1 gives a wrong value for every CRC, as unsigned wrap-around still
  // changes it.
  PutLE(d, 8, good ? crc : crc + 1, 4);
  return d;
}

TEST(BootloaderParsers, Cases) {
  const std::string digits150(150, '7');
  // The text is 20 bytes and starts at 4. The two addresses go to 88 and 92 (64 + 24 and 64 + 28)
  // and need the resize first, since the parts joined before it end well short of that.
  const Bytes tplink = [] {
    Bytes d = Cat({BEBytes(1, 4), B("TP-LINK Technologies"), BEBytes(0, 4), B("ver. 1.0")});
    d.resize(512, 0);
    PutBE(d, 64 + 24, 0x80002000, 4);
    PutBE(d, 64 + 28, 0x8000ABCD, 4);
    return d;
  }();
  // The third word, 0x10000, comes out as a total size of 65536 bytes although the buffer holds
  // 512. The row is accepted all the same, with a reported size of 512: the header alone. Model
  // and hardware version are printed in hex, hence "1.A" from 1 and 0xA.
  const Bytes rtos = [] {
    Bytes d = Cat({BEBytes(0x00142FC0, 4), BEBytes(0x200, 4), BEBytes(0x10000, 4), BEBytes(0xC5A0, 4), BEBytes(1, 4), BEBytes(0xA, 4)});
    d.resize(512, 0);
    return d;
  }();
  // The final resize sets the length apart from the sizes in the header: it pads with zeros or
  // cuts the header itself, as with 15 bytes. The other builders below use len in the same way.
  auto dlob = [](uint32_t hs, uint32_t ds, size_t len) {
    Bytes d = Cat({BEBytes(0x5EA3A417, 4), BEBytes(hs, 4), BEBytes(ds, 4)});
    d.resize(len, 0);
    return d;
  };
  // The fixed part is 40 bytes, with the two data sizes at 20 and 24, and the board ID follows it.
  // A header size of 40 plus the length of the board ID therefore ends the header right after the
  // ID.
  auto chk = [](uint32_t hs, uint32_t ks, uint32_t rs, const std::string& board, size_t len) {
    Bytes d = Cat({B("*#$^"), BEBytes(hs, 4), BEBytes(0, 4), BEBytes(0, 4), BEBytes(0, 4), BEBytes(ks, 4), BEBytes(rs, 4), BEBytes(0, 4), BEBytes(0, 4),
                   BEBytes(0, 4), B(board)});
    d.resize(len, 0);
    return d;
  };
  // Both byte orders carry the same number as magic, so its bytes come out reversed in the
  // little-endian form. The data size must then be read in the order the magic showed; it sits at
  // 6, after a 2-byte field.
  auto seama = [](bool little, uint32_t ds, size_t len) {
    Bytes d = little ? Cat({LEBytes(0x5EA3A417, 4), LEBytes(0, 2), LEBytes(ds, 4)}) : Cat({BEBytes(0x5EA3A417, 4), BEBytes(0, 2), BEBytes(ds, 4)});
    d.resize(len, 0);
    return d;
  };
  // The match starts 48 bytes into this header, so the rows pass 48 as its offset and expect 0
  // back. Its zero bytes include the data size at 48, and "BH" follows at 64.
  auto arm = [](size_t len) {
    Bytes d(len, 0);
    PutBE(d, 24, 7, 4);            // rom_id
    PutBE(d, 36, 0x10000, 4);      // erase_offset
    PutBE(d, 40, 0x20000, 4);      // erase_size
    PutBE(d, 44, 0x30, 4);         // data_offset
    PutBE(d, 48, 0, 4);            // data_size: the match's own zero bytes
    Put(d, 64, B("BH"));
    return d;
  };
  // The flags decide the kind of image in the text: 1 gives a system upgrade image, 2 a factory
  // image. Header size and flags are 2-byte fields, the kernel size a 4-byte one.
  auto stag = [](uint16_t hs, uint16_t flags, uint32_t is, size_t len) {
    Bytes d = Cat({BEBytes(0x0404242B, 4), BEBytes(hs, 2), BEBytes(flags, 2), BEBytes(is, 4)});
    d.resize(len, 0);
    return d;
  };
  // The compression code is the single byte at 20, after five 4-byte words: 3 is printed as lzma,
  // and 7 as unknown without a refusal.
  auto sch2 = [](uint8_t comp, uint32_t hs, uint32_t ks, size_t len) {
    Bytes d = Cat({BEBytes(0x24210302, 4), BEBytes(hs, 4), BEBytes(ks, 4), BEBytes(0, 4), BEBytes(0x80001000, 4), Bytes{comp}});
    d.resize(len, 0);
    return d;
  };
  // The data size comes before the header size, both in the bytes and in the parameters, the other
  // way round from the dlob and chk builders.
  auto packimg = [](uint32_t ds, uint32_t hs, size_t len) {
    Bytes d = Cat({B("--PaCkImGs--"), BEBytes(ds, 4), BEBytes(hs, 4)});
    d.resize(len, 0);
    return d;
  };
  // The board ID is padded with zeros to 14 bytes, so that the magic is at 14. An ID longer than
  // 14 would make the unsigned pad count wrap. The bytes 2 and 9 become version "2.9".
  auto bin = [](const std::string& board, size_t len) {
    Bytes d = Cat({B(board), Bytes(14 - board.size(), 0), B("U2ND"), BEBytes(3, 2), Bytes{2, 9}});
    d.resize(len, 0);
    return d;
  };
  const std::string stag_up = "JBOOT STAG header, system upgrade image, header size: 16 bytes, kernel data size: 84 bytes";
  const std::string sch2_lzma =
      "JBOOT SCH2 header, header size: 32 bytes, kernel size: 68 bytes, kernel compression: lzma, kernel entry point: "
      "0x80001000";
  // The 80 bytes of header are the 48 before the match and the 32 from its start on, which is why
  // arm(79) is refused and arm(80) accepted.
  const std::string arm_text =
      "JBOOT firmware header, header size: 80 bytes, ROM ID: 7, erase offset: 0x10000, erase size: 0x20000, data "
      "flash offset: 0x30, data size: 0x0";
  // Most parsers get a pair of rows on both sides of a limit. For dlob 16 + 20 = 36 fits the 36
  // bytes and 16 + 21 doesn't; for chk 58 + 30 + 12 = 100 fits and 101 doesn't. A TRX total must
  // exceed its 28 header bytes, so 29 is the smallest accepted. The U-Boot string passes its
  // length, 28, because the NUL inside would otherwise end it early. For arcadyan and cfe the
  // magic lies 104 and 28 bytes into the image, so a match at 29 reports cfe at 1.
  RunCases({
      {"uboot: magic at the end", "uboot", B("xxU-Boot "), 2, false, "insufficient data"},
      {"uboot: letter after the blank", "uboot", B("U-Boot x2020"), 0, false, "expected version number"},
      {"uboot: text to the NUL", "uboot", B(std::string("U-Boot 2023.01 (Jan 1)\0rest", 28)), 0, true,
       "U-Boot version string: 2023.01 (Jan 1)", 15, 0, 128},
      {"uboot: 150 bytes cut to 100", "uboot", B("U-Boot " + digits150), 0, true,
       "U-Boot version string: " + digits150.substr(0, 100), 100},
      {"trx: 27 bytes", "trx", Cut(Trx(29, 0, 0, 0), 2), 0, false, "insufficient data for TRX header"},
      {"trx: total 28", "trx", Trx(28, 0, 0, 0), 0, false, "invalid TRX size"},
      {"trx: total 29", "trx", Trx(29, 0, 28, 0), 0, true,
       "TRX firmware image, version 1, partition count: 1, header size: 28 bytes, total size: 29 bytes", 29, 0, 250},
      {"trx: total one past the end", "trx", Cut(Trx(40, 28, 0, 0), 1), 0, false, "invalid TRX size"},
      {"trx: CRC", "trx", Trx(64, 28, 40, 50, false), 0, false, "TRX CRC mismatch"},
      {"trx: three partitions at 3", "trx", Pre(3, Trx(64, 28, 40, 50)), 3, true,
       "TRX firmware image, version 1, partition count: 3, header size: 28 bytes, total size: 64 bytes", 64, 3},
      {"tplink: 511", "tplink", Cut(tplink, 1), 0, false, "insufficient data for TP-Link header"},
      {"tplink: 512", "tplink", tplink, 0, true,
       "TP-Link firmware header, kernel load address: 0x80002000, kernel entry point: 0x8000ABCD, header size: 512 "
       "bytes",
       512, 0, 128},
      {"tplink_rtos: 511", "tplink_rtos", Cut(rtos, 1), 0, false, "insufficient data for TP-Link RTOS header"},
      {"tplink_rtos: 512", "tplink_rtos", rtos, 0, true,
       "TP-Link RTOS firmware, model number: C5A0, hardware version: 1.A, header size: 512 bytes, total size: 65536 "
       "bytes",
       512, 0, 128},
      {"dlob: 15", "dlob", dlob(12, 0, 15), 0, false, "insufficient data for DLOB header"},
      {"dlob: exact", "dlob", dlob(16, 20, 36), 0, true, "DLOB firmware header, header size: 16 bytes, data size: 20",
       16, 0, 128},
      {"dlob: one short", "dlob", dlob(16, 21, 36), 0, false, "DLOB size exceeds available data"},
      {"arcadyan: 103", "arcadyan", Bytes(200, 0), 103, false, "arcadyan magic offset too small"},
      {"arcadyan: 104", "arcadyan", Bytes(200, 0), 104, true, "Arcadyan obfuscated LZMA", 0, 0, 128},
      {"cfe: 27", "cfe", Bytes(64, 0), 27, false, "CFE magic offset too small"},
      {"cfe: 28", "cfe", Bytes(64, 0), 28, true, "CFE bootloader", 0, 0, 128},
      {"cfe: 29", "cfe", Bytes(64, 0), 29, true, "CFE bootloader", 0, 1, 0},
      {"chk: 39", "chk", chk(40, 1, 0, "", 39), 0, false, "insufficient data for CHK header"},
      {"chk: empty payload", "chk", chk(40, 0, 0, "U12H", 100), 0, false, "invalid CHK sizes"},
      {"chk: exact", "chk", chk(58, 30, 12, "U12H139T00_NETGEAR", 100), 0, true,
       "CHK firmware header, board ID: U12H139T00_NETGEAR, header size: 58 bytes, data size: 42 bytes", 58, 0, 128},
      {"chk: one short", "chk", chk(58, 30, 13, "U12H", 100), 0, false, "invalid CHK sizes"},
      {"chk: board ID to the end", "chk", chk(40, 4, 0, "BOARD", 45), 0, true,
       "CHK firmware header, board ID: BOARD, header size: 40 bytes, data size: 4 bytes"},
      {"seama: 11", "seama", seama(false, 0, 11), 0, false, "insufficient data for SEAMA header"},
      {"seama: big-endian exact", "seama", seama(false, 20, 32), 0, true,
       "SEAMA firmware header, header size: 12 bytes, data size: 20 bytes", 12, 0, 0},
      {"seama: little-endian exact", "seama", seama(true, 20, 32), 0, true,
       "SEAMA firmware header, header size: 12 bytes, data size: 20 bytes", 12, 0, 0},
      {"seama: one short", "seama", seama(true, 21, 32), 0, false, "SEAMA size exceeds data"},
      {"jboot_arm: 47", "jboot_arm", arm(120), 47, false, "JBOOT ARM magic offset too small"},
      {"jboot_arm: 31 after", "jboot_arm", arm(79), 48, false, "insufficient data for JBOOT ARM header"},
      {"jboot_arm: 32 after", "jboot_arm", arm(80), 48, true, arm_text, 80, 0, 128},
      {"jboot_stag: 15", "jboot_stag", stag(16, 1, 0, 15), 0, false, "insufficient data for JBOOT STAG header"},
      {"jboot_stag: exact", "jboot_stag", stag(16, 1, 84, 100), 0, true, stag_up, 16, 0, 0},
      {"jboot_stag: one past", "jboot_stag", stag(16, 1, 85, 100), 0, false, "JBOOT STAG size exceeds data"},
      {"jboot_stag: flags 2", "jboot_stag", stag(16, 2, 0, 100), 0, true,
       "JBOOT STAG header, factory image, header size: 16 bytes, kernel data size: 0 bytes"},
      {"jboot_sch2: 31", "jboot_sch2", sch2(3, 32, 0, 31), 0, false, "insufficient data for JBOOT SCH2 header"},
      {"jboot_sch2: exact", "jboot_sch2", sch2(3, 32, 68, 100), 0, true, sch2_lzma, 100, 0, 250},
      {"jboot_sch2: one past", "jboot_sch2", sch2(3, 32, 69, 100), 0, false, "JBOOT SCH2 extends beyond EOF"},
      {"jboot_sch2: compression 7", "jboot_sch2", sch2(7, 32, 0, 32), 0, true,
       "JBOOT SCH2 header, header size: 32 bytes, kernel size: 0 bytes, kernel compression: unknown, kernel entry "
       "point: 0x80001000"},
      {"packimg: 23", "packimg", packimg(0, 24, 23), 0, false, "insufficient data for PackImg header"},
      {"packimg: exact", "packimg", packimg(40, 24, 64), 0, true,
       "PackImg firmware header, header size: 24 bytes, data size: 40 bytes", 24, 0, 0},
      {"packimg: one past", "packimg", packimg(41, 24, 64), 0, false, "PackImg size exceeds data"},
      {"binhdr: 13", "binhdr", Cat({Bytes(1, 0), Cut(bin("X", 40), 1)}), 13, false,
       "BIN header magic offset too small"},
      {"binhdr: 9 after", "binhdr", bin("X", 23), 14, false, "insufficient data for BIN header"},
      {"binhdr: 14-byte board ID", "binhdr", bin("ABCDEFGHIJKLMN", 24), 14, true,
       "BIN firmware header, board ID: ABCDEFGHIJKLMN, hardware revision: 3, firmware version: 2.9", 0, 0, 128},
  });
}

// No NUL follows the board ID, so it runs through all 6000 bytes to the end of the data. The text
// must hold exactly 4096 of them: the search wants ", header" right after the last 'b', which a
// longer run would not satisfy.
TEST(ChkParser, BoardIdCutInTheDescription) {
  Bytes d = Cat({B("*#$^"), BEBytes(40, 4), Bytes(12, 0), BEBytes(4, 4), Bytes(16, 0), B(std::string(6000, 'b'))});
  ParseOutcome r = Parse1("chk", d, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->Description.find("board ID: " + std::string(4096, 'b') + ", header"), std::string::npos);
}

// A buffer of TRX headers every 32 bytes, each naming the rest of the
// buffer as its image: the CRCs go through the scan context, so the bytes
// run through the CRC are a few passes over the buffer and a few kilobytes
// per header (not the megabytes of each header's range), and each header's
// answer is the plain CRC's.
TEST(TrxParser, OverlappingImagesCostLinearCRC) {
  // 4 MiB with a header every 32 bytes makes 131072 headers. Checked one by one, their ranges
  // would add up to about 275 billion bytes.
  const size_t n = size_t{4} << 20;
  Bytes d(n, 0x61);
  for (size_t at = 0; at + 28 <= n; at += 32) {
    Put(d, at, B("HDR0"));
    // Each total reaches exactly to the end of the buffer. Even the last header, at n - 32, claims
    // 32 bytes, more than the 28 refused as too small, so no header is turned down for its size
    // before its CRC is looked at.
    PutLE(d, at + 4, n - at, 4);
    // Zero stays as the stored CRC of every header but the first, and none of their ranges has
    // that as its checksum.
    PutLE(d, at + 8, 0, 4);
  }
  // The header at 0 gets its right CRC (the only one that matches).
  PutLE(d, 8, binfmt::CRC32(kit::ByteView(d.data() + 12, n - 12)), 4);
  // One context serves all the calls, as a scan would have it. Work done for one header can be
  // reused only through it, and its byte counter adds up over the whole loop.
  ScanContext ctx(d);
  ParserFn trx = ParserOf("trx");
  // Stops the test when the catalogue has no such row, before the null function would be called.
  ASSERT_NE(trx, nullptr);
  int accepted = 0;
  int64_t headers = 0;
  for (size_t at = 0; at + 28 <= n; at += 32) {
    ++headers;
    ParseOutcome r = trx(d, static_cast<int64_t>(at), ctx);
    if (r) {
      ++accepted;
    } else {
      // The exact text matters: a header refused earlier, for its size say, would cost no CRC and
      // let the byte limit pass without testing anything.
      ASSERT_EQ(r.error().Text(), "TRX CRC mismatch") << at;
    }
  }
  EXPECT_EQ(accepted, 1);
  // The limit is 3 * 4194304 + 131072 * 4096 bytes, about 549 million, roughly one five-hundredth
  // of the plain sum of all ranges.
  EXPECT_LE(ctx.CrcBytes(), static_cast<int64_t>(3 * n) + headers * 4096);
}

// ---- uImages made by mkimage ----

class MkimageFixtures : public testkit::TempDirTest {
 protected:
  MkimageFixtures() : TempDirTest("quillmora-rodizova-mkimage") {}
};

// Each row is built by mkimage, read back by mkimage -l and then judged by the uimage parser, so
// the expected names are tied to the tool's own reading of the same file.
TEST_F(MkimageFixtures, AgreeWithMkimageList) {
  // Without the tool the test is skipped, not failed; the hand-made headers above still run.
  if (!testkit::HaveTool("mkimage")) GTEST_SKIP() << "mkimage is not installed";
  tmp_.Write("payload", std::string(3000, 'p'));
  // Two sets of names are needed because the parser and mkimage word some values differently: the
  // parser's "ARM64" and "Kernel (no load)" are "AArch64" and "(no loading done)" in the listing.
  struct Want {
    const char* args;
    const char* cpu;
    const char* os;
    const char* type;
    const char* comp;
    const char* listed;  // the "Image Type:" line of mkimage -l
  } wants[] = {
      {"-A arm -O linux -T kernel -C gzip", "ARM", "Linux", "Kernel", "gzip", "ARM Linux Kernel Image (gzip compressed)"},
      {"-A arm64 -O linux -T kernel_noload -C none", "ARM64", "Linux", "Kernel (no load)", "none",
       "AArch64 Linux Kernel Image (no loading done) (uncompressed)"},
      {"-A mips -O linux -T ramdisk -C lzma", "MIPS", "Linux", "RAMDisk", "lzma",
       "MIPS Linux RAMDisk Image (lzma compressed)"},
      {"-A x86_64 -O u-boot -T firmware -C bzip2", "x86_64", "U-Boot", "Firmware", "bzip2",
       "AMD x86_64 U-Boot Firmware (bzip2 compressed)"},
      {"-A powerpc -O vxworks -T standalone -C lz4", "PowerPC", "VxWorks", "Standalone", "lz4",
       "PowerPC VxWorks Standalone Program (lz4 compressed)"},
      {"-A riscv -O openbsd -T filesystem -C zstd", "RISC-V", "OpenBSD", "Filesystem", "zstd",
       "RISC-V OpenBSD Filesystem Image (zstd compressed)"},
      {"-A m68k -O netbsd -T kernel -C lzo", "M68K", "NetBSD", "Kernel", "lzo",
       "M68K NetBSD Kernel Image (lzo compressed)"},
  };
  int n = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.args);
    const std::string out = "img" + std::to_string(n++);
    // SOURCE_DATE_EPOCH fixes the creation time in the header, and 1700000000 is 2023-11-14
    // 22:13:20 UTC. With TZ=UTC the time reads the same on every machine. The cd lets payload and
    // output go by their bare names.
    testkit::Shell("cd " + dir_ + " && TZ=UTC SOURCE_DATE_EPOCH=1700000000 mkimage " + w.args +
                   " -a 0x80008000 -e 0x80008040 -n 'board image' -d payload " + out + " >/dev/null");
    const std::string listed = testkit::RunOk("TZ=UTC mkimage -l " + tmp_.Path(out));
    // These checks on the listing come before the parser's turn: they show that mkimage took the
    // options as meant, so a later mismatch lies in the parser or in the expected text.
    EXPECT_NE(listed.find("Image Type:   " + std::string(w.listed)), std::string::npos) << listed;
    EXPECT_NE(listed.find("Image Name:   board image"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Created:      Tue Nov 14 22:13:20 2023"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Data Size:    3000 Bytes"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Load Address: 80008000"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Entry Point:  80008040"), std::string::npos) << listed;
    // Seven bytes in front put the header at an odd offset other than 0. A valid header CRC must
    // still give 250 there, and the size must be 64 + 3000 = 3064, without the seven bytes.
    const Bytes img = Cat({Bytes(7, 0), testkit::ReadBytes(tmp_.Path(out))});
    const Verdict v = Judge("uimage", img, 7);
    ASSERT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.size, 3064);
    EXPECT_EQ(v.confidence, 250);
    EXPECT_EQ(v.text, std::string("uImage firmware image, header size: 64 bytes, data size: 3000 bytes, compression: ") +
                          w.comp + ", CPU: " + w.cpu + ", OS: " + w.os + ", image type: " + w.type +
                          ", load address: 0x80008000, entry point: 0x80008040, creation time: 2023-11-14 22:13:20, "
                          "image name: \"board image\"");
  }
}

}  // namespace
}  // namespace quillmora::rodizova
