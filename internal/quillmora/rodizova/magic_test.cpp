// The catalogue as built: every row at its place, with the name, flags,
// offset, description and magics the table below gives it; the families
// against the one order; the totals once every row is built.
#include "quillmora/rodizova/magic.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;

// What a row's parser makes of a buffer of nothing but its magic (at its
// magic offset for a short row, zeros before it).
enum class Bare { kRejected, kAccepted };

struct Want {
  std::string_view name;
  RowFlags flags;
  int64_t offset;
  std::string_view description;
  size_t magic_count;
  // The magics in the notation; nullptr where they come from a table of
  // the family's own (their count is still checked).
  const char* magics;
  Bare bare = Bare::kRejected;
};

// Every row of the catalogue, in order, built or not.
constexpr Want kWant[] = {
      {"gzip", kNoFlags, 0, "gzip compressed data", 1, R"(1F 8B 08)"},
      {"deb", kNoFlags, 0, "Debian package file", 1, R"("!<arch>" 0A "debian-binary" 20 20 20)"},
      {"7zip", kNoFlags, 0, "7-zip archive data", 1, R"(37 7A BC AF 27 1C)"},
      {"xz", kNoFlags, 0, "XZ compressed data", 1, R"(FD "7zXZ" 00)"},
      {"tarball", kNoFlags, 0, "POSIX tar archive", 2, R"("ustar" 00; "ustar" 20 20 00)"},
      {"zip", kNoFlags, 0, "ZIP archive", 1, R"(50 4B 03 04)"},
      {"cpio", kNoFlags, 0, "CPIO ASCII archive", 2, R"("070701"; "070702")"},
      {"iso9660", kNoFlags, 0, "ISO9660 primary volume", 1, R"(01 "CD001" 01 00)"},
      {"rar", kNoFlags, 0, "RAR archive", 1, R"("Rar!" 1A 07)"},
      {"cab", kNoFlags, 0, "Microsoft Cabinet archive", 1, R"("MSCF" 00 00 00 00)"},
      {"arj", kNoFlags, 0, "ARJ archive data", 1, R"(60 EA)"},
      {"dahua_zip", kNoFlags, 0, "Dahua ZIP archive", 1, R"(44 48 03 04)"},
      {"lzma", kNoFlags, 0, "LZMA compressed data", 48, R"(5D 00 00 00 10; 5D 00 00 00 20; 5D 00 00 00 01; 5D 00 00 00 02; 5D 00 00 00 04; 5D 00 00 80 00; 5D 00 00 40 00; 5D 00 00 20 00; 5D 00 00 10 00; 5D 00 00 08 00; 5D 00 00 02 00; 5D 00 00 01 00; 6E 00 00 00 10; 6E 00 00 00 20; 6E 00 00 00 01; 6E 00 00 00 02; 6E 00 00 00 04; 6E 00 00 80 00; 6E 00 00 40 00; 6E 00 00 20 00; 6E 00 00 10 00; 6E 00 00 08 00; 6E 00 00 02 00; 6E 00 00 01 00; 6D 00 00 00 10; 6D 00 00 00 20; 6D 00 00 00 01; 6D 00 00 00 02; 6D 00 00 00 04; 6D 00 00 80 00; 6D 00 00 40 00; 6D 00 00 20 00; 6D 00 00 10 00; 6D 00 00 08 00; 6D 00 00 02 00; 6D 00 00 01 00; 6C 00 00 00 10; 6C 00 00 00 20; 6C 00 00 00 01; 6C 00 00 00 02; 6C 00 00 00 04; 6C 00 00 80 00; 6C 00 00 40 00; 6C 00 00 20 00; 6C 00 00 10 00; 6C 00 00 08 00; 6C 00 00 02 00; 6C 00 00 01 00)"},
      {"bzip2", kNoFlags, 0, "bzip2 compressed data", 9, R"("BZh91AY&SY"; "BZh81AY&SY"; "BZh71AY&SY"; "BZh61AY&SY"; "BZh51AY&SY"; "BZh41AY&SY"; "BZh31AY&SY"; "BZh21AY&SY"; "BZh11AY&SY")"},
      {"zstd", kNoFlags, 0, "ZSTD compressed data", 1, R"(28 B5 2F FD)"},
      {"lz4", kNoFlags, 0, "LZ4 compressed data", 1, R"(04 22 4D 18)"},
      {"lzop", kNoFlags, 0, "LZO compressed data", 1, R"(89 "LZO" 00 0D 0A 1A 0A)"},
      {"lzfse", kNoFlags, 0, "LZFSE compressed data", 4, R"("bvx-"; "bvx1"; "bvx2"; "bvxn")"},
      {"zlib", kShort, 0, "Zlib compressed file", 3, R"(78 9C; 78 DA; 78 5E)"},
      {"compressd", kShort, 0, "compress'd data", 1, R"(1F 9D 90)"},
      {"squashfs", kNoFlags, 0, "SquashFS file system", 7, R"("sqsh"; "hsqs"; "sqlz"; "qshs"; "tqsh"; "hsqt"; "shsq")"},
      {"cramfs", kNoFlags, 0, "CramFS filesystem", 1, R"("Compressed ROMFS")"},
      {"jffs2", kNoFlags, 0, "JFFS2 filesystem", 6, R"(19 85 E0 01; 19 85 E0 02; 19 85 20 03; 85 19 01 E0; 85 19 02 E0; 85 19 03 20)"},
      {"yaffs", kNoFlags, 0, "YAFFSv2 filesystem", 4, R"(03 00 00 00 01 00 00 00 FF FF; 00 00 00 03 00 00 00 01 FF FF; 01 00 00 00 01 00 00 00 FF FF; 00 00 00 01 00 00 00 01 FF FF)"},
      {"romfs", kNoFlags, 0, "RomFS filesystem", 1, R"("-rom1fs-")"},
      {"ext", kNoFlags, 0, "EXT filesystem", 6, R"(53 EF 01 00 01 00 00 00; 53 EF 01 00 02 00 00 00; 53 EF 01 00 03 00 00 00; 53 EF 02 00 01 00 00 00; 53 EF 02 00 02 00 00 00; 53 EF 02 00 03 00 00 00)"},
      {"fat", kShort, 510, "FAT file system", 1, R"(55 AA)"},
      {"ntfs", kNoFlags, 0, "NTFS partition", 1, R"(EB 52 90 "NTFS" 20 20 20 20)"},
      {"apfs", kNoFlags, 0, "APple File System", 1, R"("NXSB")"},
      {"btrfs", kAlways, 0, "BTRFS file system", 1, R"("_BHRfS_M")"},
      {"logfs", kNoFlags, 0, "LogFS file system", 1, R"(7A 3A 8E 5C B9 D5 BF 67)"},
      {"ubi", kNoFlags, 0, "UBI image", 1, R"("UBI#" 01)"},
      {"ubifs", kNoFlags, 0, "UBIFS image", 1, R"(31 18 10 06)"},
      {"png", kNoFlags, 0, "PNG image", 1, R"(89 "PNG" 0D 0A 1A 0A 00 00 00 0D "IHDR")"},
      {"jpeg", kNoFlags, 0, "JPEG image", 3, R"(FF D8 FF E0 00 10 "JFIF" 00; FF D8 FF E1; FF D8 FF DB)"},
      {"bmp", kNoFlags, 0, "BMP image (Bitmap)", 1, R"("BM")"},
      {"gif", kNoFlags, 0, "GIF image", 2, R"("GIF87a"; "GIF89a")"},
      {"svg", kNoFlags, 0, "SVG image", 1, R"("<svg" 20)"},
      {"riff", kNoFlags, 0, "RIFF image", 1, R"("RIFF")"},
      {"pdf", kNoFlags, 0, "PDF document", 1, R"("%PDF-1.")"},
      {"elf", kNoFlags, 0, "ELF binary", 1, R"(7F "ELF")"},
      {"pe", kNoFlags, 0, "Windows PE binary", 2, R"(4D 5A 90 00 03 00 00 00 04 00 00 00 FF FF 00 00; 4D 5A 00 00 00 00 00 00 00 00 00 00 00 00 00 00)"},
      {"uimage", kNoFlags, 0, "uImage firmware image", 2, R"(27 05 19 56; "OKLI")"},
      {"packimg", kNoFlags, 0, "PackImg firmware header", 1, R"("--PaCkImGs--")"},
      {"uboot", kAlways, 0, "U-Boot version string", 1, R"("U-Boot" 20)"},
      {"trx", kNoFlags, 0, "TRX firmware image", 1, R"("HDR0")"},
      {"tplink", kNoFlags, 0, "TP-Link firmware header", 1, R"(01 00 00 00 "TP-LINK Technologies" 00 00 00 00 "ver. 1.0")"},
      {"tplink_rtos", kNoFlags, 0, "TP-Link RTOS firmware", 1, R"(00 14 2F C0)"},
      {"dlob", kNoFlags, 0, "DLOB firmware header", 1, R"(5E A3 A4 17)"},
      {"arcadyan", kNoFlags, 0, "Arcadyan obfuscated LZMA", 1, R"(00 D5 08 00)"},
      {"chk", kNoFlags, 0, "CHK firmware header", 1, R"("*#$^")"},
      {"seama", kAlways, 0, "SEAMA firmware header", 2, R"(5E A3 A4 17 00 00; 17 A4 A3 5E 00 00)"},
      {"cfe", kAlways, 0, "CFE bootloader", 1, R"("CFE1CFE1")"},
      {"jboot_arm", kNoFlags, 0, "JBOOT firmware header", 1, R"(00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "BH")"},
      {"jboot_stag", kNoFlags, 0, "JBOOT STAG header", 2, R"(04 04 24 2B; FF 04 24 2B)"},
      {"jboot_sch2", kNoFlags, 0, "JBOOT SCH2 header", 4, R"(24 21 00 02; 24 21 01 02; 24 21 02 02; 24 21 03 02)"},
      {"binhdr", kNoFlags, 0, "BIN firmware header", 1, R"("U2ND")"},
      {"autel", kNoFlags, 0, "Autel obfuscated firmware", 1, R"("ECC0101" 00)"},
      {"android_sparse", kNoFlags, 0, "Android sparse image", 1, R"(3A FF 26 ED)"},
      {"dtb", kNoFlags, 0, "Device tree blob (DTB)", 1, R"(D0 0D FE ED)"},
      {"android_bootimg", kNoFlags, 0, "Android boot image", 1, R"("ANDROID!")"},
      {"dlink_tlv", kNoFlags, 0, "D-Link TLV firmware", 1, R"(64 80 19 40)"},
      {"dlke", kNoFlags, 0, "DLK encrypted firmware", 2, R"("DLK6E8202001"; "DLK6E6110002")"},
      {"shrs", kNoFlags, 0, "SHRS encrypted firmware", 1, R"("SHRS")"},
      {"dkbs", kNoFlags, 0, "DKBS firmware header", 1, R"("_dkbs_")"},
      {"dms", kNoFlags, 0, "DMS firmware image", 1, R"("0><1")"},
      {"encfw", kShort | kAlways, 0, "Known encrypted firmware", 5, nullptr},
      {"encrpted_img", kShort, 0, "D-Link Encrpted Image", 1, R"("encrpted_img")"},
      {"wince", kNoFlags, 0, "Windows CE binary image", 1, R"("B000FF" 0A)"},
      {"mh01", kNoFlags, 0, "D-Link MH01 firmware image", 1, R"("MH01")"},
      {"csman", kShort, 0, "CSman DAT file", 2, R"("SC"; "CS")"},
      {"dxbc", kNoFlags, 0, "DirectX shader bytecode", 1, R"("DXBC")"},
      {"matter_ota", kShort, 0, "Matter OTA firmware", 1, R"(1E F1 EE 1B)"},
      {"rtk", kShort, 0, "RTK firmware header", 1, R"("RTK0")"},
      {"dpapi", kShort | kAlways, 0, "DPAPI blob data", 1, R"(01 00 00 00 D0 8C 9D DF 01 15 D1 11 8C 7A 00 C0 4F C2 97 EB)"},
      {"qcow", kShort | kAlways, 0, "QEMU QCOW Image", 1, R"("QFI" FB)"},
      {"aes_sbox", kNoFlags, 0, "AES S-Box", 2, R"(63 7C 77 7B F2 6B 6F C5; 52 09 6A D5 30 36 A5 38)"},
      {"aes_forward_table", kNoFlags, 0, "AES Forward Table", 1, R"(C6 63 63 A5 F8 7C 7C 84 EE 77 77 99 F6 7B 7B 8D)"},
      {"aes_reverse_table", kNoFlags, 0, "AES Reverse Table", 1, R"(51 F4 A7 50 7E 41 65 53 1A 17 A4 C3 3A 27 5E 96)"},
      {"aes_rcon", kNoFlags, 0, "AES RCON", 2, R"(01 02 04 08 10 20 40 80 1B 36; 01 00 00 00 02 00 00 00 04 00 00 00 08 00 00 00 10 00 00 00 20 00 00 00 40 00 00 00 80 00 00 00 1B 00 00 00 36 00 00 00)"},
      {"aes_acceleration_table", kNoFlags, 0, "AES Acceleration Table", 8, nullptr},
      {"rsa", kAlways, 0, "RSA encrypted session key", 5, nullptr},
      {"openssl", kAlways, 0, "OpenSSL encryption", 1, R"("Salted__")"},
      {"gpg_signed", kShort, 0, "GPG signed file", 1, R"(A3 01)"},
      {"pem_certificate", kNoFlags, 0, "PEM certificate", 1, R"("-----BEGIN CERTIFICATE-----")"},
      {"pem_public_key", kAlways, 0, "PEM public key", 4, R"("-----BEGIN PUBLIC KEY-----"; "-----BEGIN RSA PUBLIC KEY-----"; "-----BEGIN DSA PUBLIC KEY-----"; "-----BEGIN ECDSA PUBLIC KEY-----")"},
      {"pem_private_key", kAlways, 0, "PEM private key", 8, R"("-----BEGIN PRIVATE KEY-----"; "-----BEGIN EC PRIVATE KEY-----"; "-----BEGIN RSA PRIVATE KEY-----"; "-----BEGIN DSA PRIVATE KEY-----"; "-----BEGIN OPENSSH PRIVATE KEY-----"; "-----BEGIN ANY PRIVATE KEY-----"; "-----BEGIN ENCRYPTED PRIVATE KEY-----"; "-----BEGIN TSS2 PRIVATE KEY-----")"},
      {"pkcs_der_hash", kNoFlags, 0, "PKCS DER hash", 5, nullptr},
      {"luks", kNoFlags, 0, "LUKS header", 1, R"("LUKS" BA BE)"},
      {"crc32", kNoFlags, 0, "CRC32 polynomial table", 2, R"(00 00 00 00 77 07 30 96 EE 0E 61 2C 99 09 51 BA; 00 00 00 00 96 30 07 77 2C 61 0E EE BA 51 09 99)"},
      {"sha256", kNoFlags, 0, "SHA256 hash constants", 2, R"(42 8A 2F 98 71 37 44 91 B5 C0 FB CF E9 B5 DB A5; 98 2F 8A 42 91 44 37 71 CF FB C0 B5 A5 DB B5 E9)"},
      {"md5", kNoFlags, 0, "MD5 hash constants", 2, R"(D7 6A A4 78 E8 C7 B7 56 24 20 70 DB C1 BD CE EE; 78 A4 6A D7 56 B7 C7 E8 DB 70 20 24 EE CE BD C1)"},
      {"copyright", kNoFlags, 0, "Copyright text", 3, R"("copyright"; "Copyright"; "COPYRIGHT")"},
      {"wind_kernel", kAlways, 0, "VxWorks WIND kernel version", 1, R"("WIND version" 20)"},
      {"vxworks_symtab", kAlways, 0, "VxWorks symbol table", 6, R"(00 00 05 00 00 00 00 00; 00 00 07 00 00 00 00 00; 00 00 09 00 00 00 00 00; 00 05 00 00 00 00 00 00; 00 07 00 00 00 00 00 00; 00 09 00 00 00 00 00 00)"},
      {"ecos", kAlways, 0, "eCos kernel exception handler", 4, R"(00 68 1A 40 00 00 00 00 7F 00 5A 33; 00 68 1A 40 7F 00 5A 33; 40 1A 68 00 00 00 00 00 33 5A 00 7F; 40 1A 68 00 33 5A 00 7F)"},
      {"linux_kernel", kAlways, 0, "Linux kernel version", 1, R"("Linux version" 20)"},
      {"linux_boot_image", kNoFlags, 0, "Linux kernel boot image", 1, R"(B8 C0 07 8E D8 B8 00 90 8E C0 B9 00 01 29 F6 29)"},
      {"linux_arm_zimage", kNoFlags, 0, "Linux ARM boot executable zImage", 2, R"(18 28 6F 01; 01 6F 28 18)"},
      {"linux_arm64_boot_image", kNoFlags, 0, "Linux kernel ARM64 boot image", 1, R"(00 00 00 00 00 00 00 00 "ARMd")"},
      {"efigpt", kNoFlags, 0, "EFI Global Partition Table", 1, R"(55 AA "EFI PART")"},
      {"mbr", kShort | kAlways, 510, "DOS Master Boot Record", 1, R"(55 AA)"},
      {"uefi_pi_volume", kNoFlags, 0, "UEFI PI firmware volume", 1, R"("_FVH")"},
      {"uefi_capsule", kNoFlags, 0, "UEFI capsule image", 3, R"(BD 86 66 3B 76 0D 30 40 B7 0E B5 51 9E 2F C5 A0; 8B A6 3C 4A 23 77 FB 48 80 3D 57 8C C1 FE C4 4D; B9 82 91 53 B5 AB 91 43 B6 9A E3 A9 43 F7 2F CC)"},
      {"pchrom", kNoFlags, 0, "Intel serial flash for PCH ROM", 1, R"(5A A5 F0 0F)"},
      {"pcapng", kNoFlags, 0, "Pcap-NG capture file", 1, R"(0A 0D 0D 0A)"},
      {"pjl", kNoFlags, 0, "HP Printer Job Language data", 1, R"(1B "%-12345X@PJL")"},
      {"srecord", kNoFlags, 0, "Motorola S-record", 1, R"("S00600004844521B")"},
      {"srecord_generic", kShort, 0, "Motorola S-record (generic)", 1, R"("S0")"},
      {"dmg", kNoFlags, 0, "Apple Disk iMaGe", 1, R"("koly" 00 00 00 04 00 00 02 00)"},
      {"qnx_ifs", kNoFlags, 0, "QNX IFS image", 1, R"(EB 7E FF 00 01 00)"},
};

// What a built row's parser answers for its bare magic, where that is not
// a rejection (set by the family that builds the row).
constexpr std::pair<std::string_view, Bare> kBareAccepted[] = {
    {"ecos", Bare::kAccepted},          // never rejects
    {"encrpted_img", Bare::kAccepted},  // never fails
    {"encfw", Bare::kAccepted},         // accepts its bare key
    {"zlib", Bare::kAccepted},          // two bytes with a valid check are a header
    {"compressd", Bare::kAccepted},     // never rejects
    {"pjl", Bare::kAccepted},           // its command word is the text after the escape sequence
    {"aes_sbox", Bare::kAccepted},      // the algorithm tables never reject
    {"aes_forward_table", Bare::kAccepted},
    {"aes_reverse_table", Bare::kAccepted},
    {"aes_rcon", Bare::kAccepted},
    {"aes_acceleration_table", Bare::kAccepted},
    {"crc32", Bare::kAccepted},
    {"sha256", Bare::kAccepted},
    {"md5", Bare::kAccepted},
    {"pkcs_der_hash", Bare::kAccepted},  // the prefix is the whole signature
};

Bare BareOf(const Want& w) {
  for (const auto& [name, bare] : kBareAccepted) {
    if (name == w.name) return bare;
  }
  return w.bare;
}

// The table itself holds the catalogue's totals (111 rows, 13 short rows
// with 20 magics, 98 ordinary rows with 231) and its magics are in the
// notation, as many as it says.
constexpr bool TableTotals() {
  size_t rows = 0, short_rows = 0, short_magics = 0, magics = 0;
  for (const Want& w : kWant) {
    ++rows;
    if (w.magics != nullptr) {
      size_t n = 0;
      if (!magic_notation::Walk(w.magics, [](uint8_t) {}, [&] { ++n; }) || n != w.magic_count) return false;
    }
    magics += w.magic_count;
    if (HasFlag(w.flags, kShort)) {
      ++short_rows;
      short_magics += w.magic_count;
    }
  }
  return rows == 111 && short_rows == 13 && short_magics == 20 && magics - short_magics == 231;
}
static_assert(TableTotals());

const Want* WantOf(std::string_view name) {
  for (const Want& w : kWant) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

TEST(Catalogue, OrderIsTheTable) {
  const std::span<const CataloguePlace> order = CatalogueOrder();
  ASSERT_EQ(order.size(), std::size(kWant));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i].name, kWant[i].name) << "place " << i + 1;
  EXPECT_EQ(CatalogueProblems(), std::vector<std::string>{});
}

TEST(Catalogue, BuiltRowsAtTheirPlacesWithTheirFields) {
  const std::vector<const SignatureRow*> rows = CatalogueRows();
  const std::vector<Signature> all = AllSignatures();
  ASSERT_EQ(all.size(), rows.size());
  // The built rows keep the table's order.
  size_t last = 0;
  std::set<std::string_view> names;
  for (size_t i = 0; i < rows.size(); ++i) {
    const SignatureRow& r = *rows[i];
    const Signature& s = all[i];
    SCOPED_TRACE(std::string(r.name));
    const Want* w = WantOf(r.name);
    ASSERT_NE(w, nullptr);
    const size_t place = static_cast<size_t>(w - kWant);
    EXPECT_TRUE(i == 0 || place > last);
    last = place;
    EXPECT_TRUE(names.insert(r.name).second);
    EXPECT_EQ(s.Name, w->name);
    EXPECT_EQ(s.Short, HasFlag(w->flags, kShort));
    EXPECT_EQ(s.AlwaysDisplay, HasFlag(w->flags, kAlways));
    EXPECT_EQ(s.MagicOffset, w->offset);
    EXPECT_EQ(s.Description, w->description);
    EXPECT_NE(r.parser, nullptr);
    ASSERT_EQ(s.Magic.size(), w->magic_count);
    for (const Bytes& m : s.Magic) EXPECT_FALSE(m.empty());
    if (w->magics != nullptr) {
      EXPECT_EQ(s.Magic, DecodeMagics(w->magics));
    } else {
      // A table's keys, in no fixed order but each once.
      EXPECT_EQ(std::set<Bytes>(s.Magic.begin(), s.Magic.end()).size(), s.Magic.size());
    }
    // The parser answers for its bare magic without crashing, as its row
    // says.
    for (const Bytes& m : s.Magic) {
      Bytes buf(static_cast<size_t>(s.MagicOffset), 0);
      buf.insert(buf.end(), m.begin(), m.end());
      ScanContext ctx(buf);
      EXPECT_EQ(r.parser(buf, s.MagicOffset, ctx).has_value(), BareOf(*w) == Bare::kAccepted);
    }
  }
  // The list of names and the scanner's counts follow the rows built.
  std::vector<std::string> listed;
  int64_t patterns = 0;
  for (const Signature& s : all) {
    listed.push_back(s.Name);
    patterns += static_cast<int64_t>(s.Magic.size());
  }
  EXPECT_EQ(ListSignatures(), listed);
  const Scanner scanner = New();
  EXPECT_EQ(scanner.SignatureCount(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(scanner.PatternCount(), patterns);
}

// Today's rows, by name and place: the archive rows come first, with only
// the compression row "xz" among them once it is built.
TEST(Catalogue, ArchiveRowsFirst) {
  std::vector<std::string> names = ListSignatures();
  std::erase(names, "xz");
  names.resize(std::min<size_t>(names.size(), 11));
  EXPECT_EQ(names, (std::vector<std::string>{"gzip", "deb", "7zip", "tarball", "zip", "cpio", "iso9660", "rar",
                                              "cab", "arj", "dahua_zip"}));
}

// Switches on by itself once every row is built.
TEST(Catalogue, TotalsOfTheFullCatalogue) {
  const std::vector<Signature> all = AllSignatures();
  if (all.size() < std::size(kWant)) {
    GTEST_SKIP() << all.size() << " of " << std::size(kWant) << " rows built";
  }
  size_t short_rows = 0, short_magics = 0, magics = 0;
  for (const Signature& s : all) {
    magics += s.Magic.size();
    if (s.Short) {
      ++short_rows;
      short_magics += s.Magic.size();
    }
  }
  EXPECT_EQ(all.size(), 111u);
  EXPECT_EQ(short_rows, 13u);
  EXPECT_EQ(short_magics, 20u);
  EXPECT_EQ(magics - short_magics, 231u);
  const Scanner s = New();
  EXPECT_EQ(s.SignatureCount(), 111);
  EXPECT_EQ(s.PatternCount(), 251);
  const std::vector<std::string> names = ListSignatures();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"gzip", "deb", "7zip"}));
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"srecord_generic", "dmg", "qnx_ifs"}));
}

}  // namespace
}  // namespace quillmora::rodizova
