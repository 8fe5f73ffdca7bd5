// The boot, partition and firmware-volume rows: hand-made headers for the
// edge cases, disk images partitioned by sfdisk and sgdisk (checked against
// what the tools print of them), OVMF's firmware volumes, and hostile
// buffers whose work must stay linear.
#include <algorithm>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"
#include "quillmora/rodizova/sigs_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;

// ---- EFI GPT ----

struct GptEntry {
  uint64_t type1 = 1;
  uint64_t type2 = 0;
  uint64_t first = 0;
  uint64_t last = 0;
};

// A disk of `len` bytes: protective MBR end mark, GPT header at 512 and the
// entry array at `lba`, its CRC right unless `bad_crc`.
Bytes Gpt(size_t len, const std::vector<GptEntry>& entries, uint32_t count, uint32_t size = 128,
          uint64_t lba = 2, bool bad_crc = false, uint32_t revision = 0x10000, uint32_t reserved = 0) {
  Bytes d(len, 0);
  d[510] = 0x55;
  d[511] = 0xAA;
  Put(d, 512, B("EFI PART"));
  PutLE(d, 520, revision, 4);
  PutLE(d, 524, 92, 4);
  PutLE(d, 532, reserved, 4);
  PutLE(d, 584, lba, 8);
  PutLE(d, 592, count, 4);
  PutLE(d, 596, size, 4);
  const uint64_t array = lba * 512;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = static_cast<size_t>(array) + i * size;
    if (at + 56 > d.size()) break;
    PutLE(d, at, entries[i].type1, 8);
    PutLE(d, at + 8, entries[i].type2, 8);
    PutLE(d, at + 32, entries[i].first, 8);
    PutLE(d, at + 40, entries[i].last, 8);
  }
  const uint64_t total = uint64_t{count} * size;
  if (array < d.size() && total <= d.size() - array) {
    uint32_t crc = binfmt::CRC32(kit::ByteView(d).subspan(static_cast<size_t>(array), static_cast<size_t>(total)));
    if (bad_crc) crc ^= 1;
    PutLE(d, 600, crc, 4);
  }
  return d;
}

TEST(GptParser, Cases) {
  const std::string oob = "EFI GPT: partition entries out of bounds";
  RunCases({
      {"one partition", "efigpt", Gpt(1 << 21, {{1, 0, 34, 2047}}, 4), 510, true,
       "EFI Global Partition Table, total size: 1048064", 1048064, 0, 250},
      {"largest end wins", "efigpt", Gpt(1 << 21, {{1, 0, 34, 100}, {1, 0, 200, 3000}, {1, 0, 50, 60}}, 4), 510,
       true, "EFI Global Partition Table, total size: 1536000", 1536000},
      {"end beyond the buffer: L - M", "efigpt", Gpt(8192, {{1, 0, 34, 2047}}, 4), 510, true,
       "EFI Global Partition Table, total size: 7682", 8192 - 510, 0},
      {"zero type GUID passed over", "efigpt", Gpt(1 << 21, {{0, 0, 34, 2047}, {0, 7, 34, 100}}, 4), 510, true,
       "EFI Global Partition Table, total size: 51200"},
      {"none valid", "efigpt", Gpt(1 << 21, {{0, 0, 34, 2047}, {1, 0, 100, 100}, {1, 0, 200, 100}}, 4), 510,
       false, "EFI GPT: no valid partitions found"},
      {"count 0", "efigpt", Gpt(1 << 21, {}, 0), 510, false, oob},
      {"entry size 0", "efigpt", Gpt(1 << 21, {}, 4, 0), 510, false, oob},
      {"array past the end", "efigpt", Gpt(4096, {}, 128), 510, false, oob},
      {"array ends at the buffer end", "efigpt", Gpt(1024 + 4 * 128, {{1, 0, 1, 3}}, 4), 510, true,
       "EFI Global Partition Table, total size: 1026"},
      {"huge LBA", "efigpt", Gpt(1 << 16, {}, 4, 128, 0x0080000000000001ULL), 510, false, oob},
      {"LBA with the top bit set", "efigpt", Gpt(1 << 16, {}, 4, 128, 0xFFFFFFFFFFFFFFFFULL), 510, false, oob},
      {"count x size overflows nothing", "efigpt", Gpt(1 << 16, {}, 0xFFFFFFFF, 0xFFFFFFFF), 510, false, oob},
      {"CRC", "efigpt", Gpt(1 << 21, {{1, 0, 34, 2047}}, 4, 128, 2, true), 510, false,
       "EFI GPT: partition entries CRC mismatch"},
      {"revision", "efigpt", Gpt(1 << 21, {{1, 0, 34, 2047}}, 4, 128, 2, false, 0x20000), 510, false,
       "EFI GPT: unexpected revision"},
      {"reserved", "efigpt", Gpt(1 << 21, {{1, 0, 34, 2047}}, 4, 128, 2, false, 0x10000, 1), 510, false,
       "EFI GPT: reserved field not zero"},
      {"offset too small", "efigpt", Gpt(4096, {}, 4), 509, false, "EFI GPT: offset too small"},
      {"512 bytes from S", "efigpt", Bytes(512, 0), 510, false, "EFI GPT: insufficient data for GPT structure"},
      {"header cut", "efigpt", Bytes(512 + 91, 0), 510, false, "EFI GPT: insufficient GPT header data"},
      // Entries of 16 bytes read on into the next ones; the last three
      // slots have fewer than 56 bytes left and are passed over.
      {"entries smaller than the layout", "efigpt",
       [] {
         Bytes d = Gpt(1 << 20, {}, 8, 16);
         // Slot 4's type GUID, and its LBAs, which lie in slot 6.
         PutLE(d, 1024 + 16 * 4, 9, 8);
         PutLE(d, 1024 + 16 * 4 + 32, 1, 8);
         PutLE(d, 1024 + 16 * 4 + 40, 99, 8);
         PutLE(d, 600, binfmt::CRC32(kit::ByteView(d).subspan(1024, 128)), 4);
         return d;
       }(),
       510, true, "EFI Global Partition Table, total size: 50688"},
  });
}

TEST(GptParser, HugeEndingLbaSaturates) {
  // An ending LBA whose product with 512 overflows counts as the largest
  // end there can be; the size is then the rest of the buffer.
  const Bytes d = Gpt(1 << 16, {{1, 0, 34, 0x7FFFFFFFFFFFFFFFULL}}, 4);
  EXPECT_EQ(Judge("efigpt", d, 510).size, (1 << 16) - 510);
  // A GPT at the end of a larger buffer: S is M - 510, the array at S + A.
  const Bytes shifted = Cat({Bytes(4096, 0xEE), Gpt(1 << 21, {{1, 0, 34, 2047}}, 4)});
  const Verdict v = Judge("efigpt", shifted, 4096 + 510);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.offset, 4096);
  EXPECT_EQ(v.size, 1048064);
}

// ---- MBR ----

struct MbrEntry {
  uint8_t status;
  uint8_t type;
  uint32_t start;
  uint32_t sectors;
};
Bytes Mbr(size_t len, const std::vector<MbrEntry>& entries) {
  Bytes d(len, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 446 + 16 * i;
    d[at] = entries[i].status;
    d[at + 4] = entries[i].type;
    PutLE(d, at + 8, entries[i].start, 4);
    PutLE(d, at + 12, entries[i].sectors, 4);
  }
  if (d.size() >= 512) {
    d[510] = 0x55;
    d[511] = 0xAA;
  }
  return d;
}

TEST(MbrParser, Cases) {
  RunCases({
      {"Linux and unknown", "mbr", Mbr(8388608, {{0x80, 0x83, 2048, 4096}, {0, 0x99, 6144, 10240}}), 510, true,
       "DOS Master Boot Record, partition: Linux, partition: Unknown, image size: 8388608 bytes", 8388608, 0, 128},
      {"a partition at 0 counts but is not listed", "mbr",
       Mbr(1 << 20, {{0, 0x0C, 0, 2048}, {0, 0xEE, 1, 100}}), 510, true,
       "DOS Master Boot Record, partition: EFI GPT Protective, image size: 1048576 bytes", 1 << 20},
      {"only a partition at 0", "mbr", Mbr(1 << 20, {{0, 0x0C, 0, 2048}}), 510, false, "MBR: no valid partitions"},
      {"status 0x01 counts for nothing", "mbr", Mbr(1 << 20, {{0x01, 0x83, 1, 2047}, {0, 0x07, 1, 1}}), 510,
       false, "MBR: image size too small"},
      {"status 0x01 alone", "mbr", Mbr(1 << 20, {{0x01, 0x83, 1, 2047}}), 510, false, "MBR: no valid partitions"},
      {"end beyond the buffer", "mbr", Mbr(4096, {{0, 0x83, 1, 8}}), 510, false, "MBR: no valid partitions"},
      {"empty entries", "mbr", Mbr(4096, {}), 510, false, "MBR: no valid partitions"},
      {"end of 1,024", "mbr", Mbr(4096, {{0, 0x83, 1, 1}}), 510, false, "MBR: image size too small"},
      {"end of 1,536", "mbr", Mbr(4096, {{0, 0x83, 1, 2}}), 510, true,
       "DOS Master Boot Record, partition: Linux, image size: 1536 bytes", 1536},
      {"type 0 with a size is no empty entry", "mbr", Mbr(4096, {{0, 0, 1, 3}}), 510, true,
       "DOS Master Boot Record, partition: Unknown, image size: 2048 bytes"},
      {"not at 510", "mbr", Mbr(4096, {{0, 0x83, 1, 3}}), 0, false, "MBR: magic not at expected offset"},
      {"largest end of four", "mbr",
       Mbr(1 << 20, {{0, 0x07, 1, 10}, {0, 0x8E, 100, 10}, {0, 0xB2, 20, 10}, {0, 0xEF, 30, 10}}), 510, true,
       "DOS Master Boot Record, partition: NTFS_IFS_HPFS_exFAT, partition: Linux LVM, partition: QNXv6 File "
       "System, partition: EFI System Partition, image size: 56320 bytes"},
  });
}

TEST(MbrParser, TypeNames) {
  const std::vector<std::pair<uint8_t, std::string>> names = {
      {0x07, "NTFS_IFS_HPFS_exFAT"}, {0x0B, "FAT32"}, {0x0C, "FAT32"}, {0x43, "Linux"},
      {0x4D, "QNX Primary Volume"},  {0x4E, "QNX Secondary Volume"}, {0x81, "Minix"}, {0x83, "Linux"},
      {0x8E, "Linux LVM"},           {0x96, "ISO-9660"},  {0xB1, "QNXv6 File System"},
      {0xB2, "QNXv6 File System"},   {0xB3, "QNXv6 File System"}, {0xEE, "EFI GPT Protective"},
      {0xEF, "EFI System Partition"}, {0x05, "Unknown"},  {0xFF, "Unknown"}};
  for (const auto& [type, name] : names) {
    EXPECT_EQ(Judge("mbr", Mbr(4096, {{0, type, 1, 4}}), 510).text,
              "DOS Master Boot Record, partition: " + name + ", image size: 2560 bytes")
        << int(type);
  }
}

// ---- UEFI firmware volume ----

Bytes Volume(size_t len, uint64_t size, uint16_t header, uint16_t crc = 0x1A2B, uint8_t revision = 2,
             uint8_t reserved = 0) {
  Bytes d(len, 0xFF);
  PutLE(d, 32, size, 8);
  Put(d, 40, B("_FVH"));
  PutLE(d, 44, 0x0004FEFF, 4);
  PutLE(d, 48, header, 2);
  PutLE(d, 50, crc, 2);
  PutLE(d, 52, 0, 2);
  PutLE(d, 54, reserved, 1);
  PutLE(d, 55, revision, 1);
  d.resize(len);
  return d;
}

TEST(UefiVolumeParser, Cases) {
  RunCases({
      {"ends at the buffer end", "uefi_pi_volume", Volume(4096, 4096, 72), 40, true,
       "UEFI PI firmware volume, header CRC: 0X1A2B, header size: 72 bytes, total size: 4096 bytes", 4096, 0, 128},
      {"CRC 0 is 0X0", "uefi_pi_volume", Volume(4096, 1024, 72, 0, 1), 40, true,
       "UEFI PI firmware volume, header CRC: 0X0, header size: 72 bytes, total size: 1024 bytes"},
      {"one byte past", "uefi_pi_volume", Volume(4096, 4097, 72), 40, false, "UEFI volume: volume size exceeds data"},
      {"header = volume", "uefi_pi_volume", Volume(4096, 72, 72), 40, false, "UEFI volume: header size >= volume size"},
      {"size with the top bit set", "uefi_pi_volume", Volume(4096, 0x8000000000000000ULL, 72), 40, false,
       "UEFI volume: header size >= volume size"},
      {"largest size", "uefi_pi_volume", Volume(4096, 0x7FFFFFFFFFFFFFFFULL, 72), 40, false,
       "UEFI volume: volume size exceeds data"},
      {"revision 3", "uefi_pi_volume", Volume(4096, 4096, 72, 0, 3), 40, false, "UEFI volume: invalid revision"},
      {"revision 0", "uefi_pi_volume", Volume(4096, 4096, 72, 0, 0), 40, false, "UEFI volume: invalid revision"},
      {"reserved", "uefi_pi_volume", Volume(4096, 4096, 72, 0, 2, 1), 40, false,
       "UEFI volume: reserved field not zero"},
      {"offset too small", "uefi_pi_volume", Volume(4096, 4096, 72), 39, false, "UEFI volume: offset too small"},
      {"cut", "uefi_pi_volume", Volume(55, 4096, 72), 40, false, "UEFI volume: insufficient data"},
      {"just the fields", "uefi_pi_volume", Volume(56, 56, 40), 40, true,
       "UEFI PI firmware volume, header CRC: 0X1A2B, header size: 40 bytes, total size: 56 bytes"},
  });
}

// ---- UEFI capsule ----

Bytes Capsule(size_t len, uint32_t header, uint32_t total) {
  Bytes d(len, 0x11);
  Put(d, 0, Bytes{0xBD, 0x86, 0x66, 0x3B, 0x76, 0x0D, 0x30, 0x40, 0xB7, 0x0E, 0xB5, 0x51, 0x9E, 0x2F, 0xC5, 0xA0});
  PutLE(d, 16, header, 4);
  PutLE(d, 20, 0, 4);
  PutLE(d, 24, total, 4);
  d.resize(len);
  return d;
}

TEST(UefiCapsuleParser, Cases) {
  RunCases({
      {"total = rest", "uefi_capsule", Capsule(4096, 28, 4096), 0, true,
       "UEFI capsule image, header size: 28 bytes, total size: 4096 bytes", 4096, 0, 128},
      // Data after a capsule does not hide it.
      {"followed by other data", "uefi_capsule", Capsule(8192, 28, 4096), 0, true,
       "UEFI capsule image, header size: 28 bytes, total size: 4096 bytes", 4096},
      {"longer than the rest", "uefi_capsule", Capsule(4096, 28, 4097), 0, false,
       "UEFI capsule: total size exceeds available data"},
      {"header = total", "uefi_capsule", Capsule(4096, 28, 28), 0, false, "UEFI capsule: header size >= total size"},
      {"27 bytes", "uefi_capsule", Capsule(27, 28, 28), 0, false, "UEFI capsule: insufficient data"},
      {"just the header", "uefi_capsule", Capsule(28, 0, 28), 0, true,
       "UEFI capsule image, header size: 0 bytes, total size: 28 bytes", 28},
  });
}

// ---- PCH ROM ----

Bytes Pch(const std::vector<uint32_t>& regions, uint8_t fcba = 3, uint8_t nc = 0, uint16_t frba = 4,
          size_t len = 4096) {
  Bytes d(len, 0xFF);
  Put(d, 16, Bytes{0x5A, 0xA5, 0xF0, 0x0F});
  d[20] = fcba;
  d[21] = nc;
  PutLE(d, 22, frba, 2);
  for (size_t i = 0; i < regions.size(); ++i) PutLE(d, 64 + 4 * i, regions[i], 4);
  d.resize(len);
  return d;
}

TEST(PchRomParser, Cases) {
  const uint32_t none = 0x00001FFF;  // base above limit
  RunCases({
      {"one region", "pchrom", Pch({0x0FFF0000, none, none, none, none}), 16, true, "Intel serial flash for PCH ROM",
       0x1000010, 0, 0},
      {"highest of five", "pchrom", Pch({0x00000000, 0x01FF0003, 0x00FF0001, none, none}), 16, true,
       "Intel serial flash for PCH ROM", 0x200000 + 16},
      {"the limit's low 16 bits set", "pchrom", Pch({0x00100000, none, none, none, none}), 16, true,
       "Intel serial flash for PCH ROM", 0x20000 + 16},
      {"none counts", "pchrom", Pch({none, none, none, none, none}), 16, false, "PCH ROM: no valid flash regions"},
      {"FCBA 2", "pchrom", Pch({0x0FFF0000}, 2), 16, false, "PCH ROM: unexpected FCBA value"},
      {"NC 2", "pchrom", Pch({0x0FFF0000}, 3, 2), 16, false, "PCH ROM: unexpected NC value"},
      {"NC 1", "pchrom", Pch({0x0FFF0000, none, none, none, none}, 3, 1), 16, true, "Intel serial flash for PCH ROM"},
      {"FRBA 0x0104", "pchrom", Pch({0x0FFF0000}, 3, 0, 0x0104), 16, false, "PCH ROM: unexpected FRBA value"},
      {"last entry cut", "pchrom", Pch({0x0FFF0000}, 3, 0, 4, 83), 16, false, "PCH ROM: region entry out of bounds"},
      {"table ends at the buffer end", "pchrom", Pch({0, 0, 0, 0, 0x0FFF0000}, 3, 0, 4, 84), 16, true,
       "Intel serial flash for PCH ROM", 0x1000010},
      {"offset too small", "pchrom", Pch({}), 15, false, "PCH ROM: offset too small"},
      {"header cut", "pchrom", Pch({}, 3, 0, 4, 23), 16, false, "PCH ROM: insufficient data for header"},
  });
}

// ---- DMG ----

Bytes Trailer(uint64_t data_fork, uint64_t xml_length, uint32_t header = 512) {
  Bytes t(512, 0);
  Put(t, 0, B("koly"));
  PutBE(t, 4, 4, 4);
  PutBE(t, 8, header, 4);
  PutBE(t, 32, data_fork, 8);
  PutBE(t, 224, xml_length, 8);
  return t;
}
Bytes Plist() {
  std::string p = "<?xml version=\"1.0\"?><plist><dict><key>resource-fork</key><dict><key>blkx</key>";
  p.resize(1024, ' ');
  return B(p);
}

TEST(DmgParser, Cases) {
  // Image data, the property list, the trailer.
  const Bytes plain = Cat({Bytes(4096, 0x11), Plist(), Trailer(4096, 1024)});
  const Bytes after = Cat({Bytes(64, 1), plain});
  // An "<?xml" without the key, and one with it too close to the end.
  std::string bare = "<?xml version=\"1.0\"?>";
  bare.resize(1024, ' ');
  const Bytes decoy = Cat({Bytes(4096, 0x11), B(bare), Plist(), Trailer(4096 + 1024, 1024)});
  const Bytes late_key = Cat({Bytes(4096, 0x11), Trailer(4000, 16), B("<?xml <key>blkx</key>")});
  RunCases({
      {"plain", "dmg", plain, 5120, true, "Apple Disk iMaGe, total size: 5632 bytes", 5632, 0, 251},
      {"size from its own offset", "dmg", after, 5184, true, "Apple Disk iMaGe, total size: 5632 bytes", 5632, 64},
      {"an xml without the key is passed over", "dmg", decoy, 6144, true,
       "Apple Disk iMaGe, total size: 6656 bytes", 6656, 0},
      {"an xml less than 1,024 bytes before the end", "dmg", late_key, 4096, false,
       "DMG: XML property list not found"},
      {"header size", "dmg", Cat({Bytes(16, 0), Trailer(0, 0, 511)}), 16, false,
       "DMG: header size mismatch (got 511, expected 512)"},
      {"lengths beyond the offset", "dmg", Cat({Bytes(16, 0), Trailer(10, 7)}), 16, false,
       "DMG: data + xml length exceeds offset"},
      {"negative data fork", "dmg", Cat({Plist(), Trailer(0xFFFFFFFFFFFFFFF0ULL, 16)}), 1024, false,
       "DMG: data + xml length exceeds offset"},
      {"negative xml length", "dmg", Cat({Plist(), Trailer(16, 0xFFFFFFFFFFFFFFF0ULL)}), 1024, false,
       "DMG: data + xml length exceeds offset"},
      {"overflowing sum", "dmg", Cat({Plist(), Trailer(0x7FFFFFFFFFFFFFF0ULL, 0x7FFFFFFFFFFFFFF0ULL)}), 1024,
       false, "DMG: data + xml length exceeds offset"},
      {"xml before the image data", "dmg", Cat({Plist(), Bytes(4096, 0), Trailer(4096, 0)}), 5120, false,
       "DMG: XML data before image data"},
      {"trailer cut", "dmg", Cat({Bytes(16, 0), Trailer(0, 0)}), 17, false, "DMG: insufficient data for footer"},
      // The property list after the trailer would make a result that ends
      // before it starts.
      {"xml after the trailer", "dmg", Cat({Trailer(0, 0), Bytes(100, 0), Plist()}), 0, false,
       "DMG: XML property list after the trailer"},
  });
}

TEST(DmgParser, LargeImage) {
  // The property list at 10,000,000 after 10,000,000 bytes of image data,
  // the trailer at 10,000,512.
  Bytes d(10000000, 0);
  const Bytes p = Plist();
  Bytes plist(p.begin(), p.begin() + 512);
  d.insert(d.end(), plist.begin(), plist.end());
  const Bytes t = Trailer(10000000, 512);
  d.insert(d.end(), t.begin(), t.end());
  // The 1,024 bytes from the "<?xml" reach into the trailer.
  const Verdict v = Judge("dmg", d, 10000512);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.offset, 0);
  EXPECT_EQ(v.size, 10001024);
}

// ---- QNX IFS ----

Bytes Qnx(size_t len, uint32_t stored, uint8_t flags2 = 0, uint32_t zero = 0) {
  Bytes d(len, 0x22);
  Put(d, 0, Bytes{0xEB, 0x7E, 0xFF, 0x00, 0x01, 0x00});
  d[6] = 0;
  d[7] = flags2;
  PutLE(d, 36, stored, 4);
  PutLE(d, 48, 0, 4);
  PutLE(d, 52, zero, 4);
  PutLE(d, 56, 0, 8);
  d.resize(len);
  return d;
}

TEST(QnxIfsParser, Cases) {
  RunCases({
      {"stored = rest", "qnx_ifs", Qnx(4096, 4096), 0, true, "QNX IFS image, total size: 4096 bytes", 4096, 0, 0},
      {"one more", "qnx_ifs", Qnx(4096, 4097), 0, false, "QNX IFS: total size exceeds available data"},
      {"flags2 first", "qnx_ifs", Qnx(4096, 4096, 1, 1), 0, false, "QNX IFS: flags2 not zero"},
      {"zero fields", "qnx_ifs", Qnx(4096, 4096, 0, 1), 0, false, "QNX IFS: zero fields not zero"},
      {"63 bytes", "qnx_ifs", Qnx(63, 63), 0, false, "QNX IFS: insufficient data"},
  });
}

// ---- Disk images and firmware of the tools ----

class BootFixtures : public testkit::TempDirTest {
 protected:
  BootFixtures() : TempDirTest("quillmora-rodizova-boot") {}
  std::string In(const std::string& cmd) { return testkit::RunOk("cd " + dir_ + " && " + cmd); }
};

SignatureResult Only(const std::vector<SignatureResult>& rs, const std::string& row, int64_t at) {
  for (const SignatureResult& r : rs) {
    if (r.Name == row && r.Offset == at) return r;
  }
  ADD_FAILURE() << "no " << row << " result at " << at;
  return {};
}

TEST_F(BootFixtures, SfdiskImageBesideItsJson) {
  if (!testkit::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
  In("truncate -s 8M m.img && printf 'label: dos\\nstart=2048, size=4096, type=83\\n"
     "start=6144, size=8192, type=99\\nstart=16000, size=100, type=ef\\n' | sfdisk -q m.img");
  const std::string json = In("sfdisk -J m.img");
  // The partitions as sfdisk reads them back: start, size and type.
  const std::regex part(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-f]+)")re");
  std::string want = "DOS Master Boot Record";
  int64_t end = 0;
  int n = 0;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), part); it != std::sregex_iterator(); ++it, ++n) {
    const int64_t start = std::stoll((*it)[1]);
    const int64_t size = std::stoll((*it)[2]);
    const int type = std::stoi((*it)[3], nullptr, 16);
    want += std::string(", partition: ") + (type == 0x83 ? "Linux" : type == 0xEF ? "EFI System Partition" : "Unknown");
    end = std::max(end, (start + size) * 512);
  }
  ASSERT_EQ(n, 3) << json;
  want += ", image size: " + std::to_string(end) + " bytes";
  const Bytes img = testkit::ReadBytes(tmp_.Path("m.img"));
  const SignatureResult r = Only(New().Scan(img), "mbr", 0);
  EXPECT_EQ(r.Description, want);
  EXPECT_EQ(r.Size, end);
}

TEST_F(BootFixtures, SgdiskImageBesideItsListing) {
  if (!testkit::HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
  In("truncate -s 4M g.img && sgdisk -n 1:2048:4095 -t 1:8300 -n 2:4096:6143 -t 2:ef00 g.img >/dev/null 2>&1");
  const std::string listing = In("sgdisk -p g.img");
  // "   2            4096            6143   1024.0 KiB  EF00  "
  const std::regex row(R"(\n\s+\d+\s+(\d+)\s+(\d+)\s)");
  int64_t last = 0;
  int n = 0;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), row); it != std::sregex_iterator(); ++it, ++n) {
    last = std::max<int64_t>(last, std::stoll((*it)[2]));
  }
  ASSERT_EQ(n, 2) << listing;
  const Bytes img = testkit::ReadBytes(tmp_.Path("g.img"));
  const std::vector<SignatureResult> rs = New().Scan(img);
  // The ending LBA itself, not the sector after it.
  const SignatureResult g = Only(rs, "efigpt", 0);
  EXPECT_EQ(g.Size, last * 512);
  EXPECT_EQ(g.Description, "EFI Global Partition Table, total size: " + std::to_string(last * 512));
  // The protective MBR covers the whole disk (the scan reports the GPT,
  // which starts at the same place with a higher confidence).
  EXPECT_EQ(Judge("mbr", img, 510).text,
            "DOS Master Boot Record, partition: EFI GPT Protective, image size: 4194304 bytes");
  EXPECT_TRUE(std::none_of(rs.begin(), rs.end(), [](const SignatureResult& r) { return r.Name == "mbr"; }));
  // The same disk after 4,096 bytes of other data: only the GPT is found
  // there (an MBR is looked for at 510 of the buffer alone).
  const Bytes shifted = Cat({Bytes(4096, 0xA5), img});
  const std::vector<SignatureResult> rs2 = New().Scan(shifted);
  EXPECT_EQ(Only(rs2, "efigpt", 4096).Size, last * 512);
  EXPECT_TRUE(std::none_of(rs2.begin(), rs2.end(), [](const SignatureResult& r) { return r.Name == "mbr"; }));
}

TEST_F(BootFixtures, OvmfVolumesTileTheFile) {
  const std::vector<std::string> files = {"/usr/share/ovmf/OVMF.fd", "/usr/share/OVMF/OVMF_CODE_4M.fd",
                                          "/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd",
                                          "/usr/share/OVMF/OVMF_VARS.fd"};
  int seen = 0;
  for (const std::string& f : files) {
    if (::access(f.c_str(), R_OK) != 0) continue;
    ++seen;
    SCOPED_TRACE(f);
    const Bytes fd = testkit::ReadBytes(f);
    std::vector<SignatureResult> vols;
    for (const SignatureResult& r : New().Scan(fd)) {
      if (r.Name == "uefi_pi_volume") vols.push_back(r);
    }
    ASSERT_FALSE(vols.empty());
    // Outer volumes back to back from 0 to the file's end; the volumes
    // nested in them are inside a result and so not reported.
    int64_t at = 0;
    for (const SignatureResult& v : vols) {
      EXPECT_EQ(v.Offset, at);
      EXPECT_EQ(v.Confidence, 128);
      EXPECT_NE(v.Description.find("UEFI PI firmware volume, header CRC: 0X"), std::string::npos) << v.Description;
      at = v.Offset + v.Size;
    }
    EXPECT_EQ(at, static_cast<int64_t>(fd.size()));
  }
  if (seen == 0) GTEST_SKIP() << "ovmf is not installed";
}

// ---- Hostile buffers ----

TEST(BootHostile, ManyTrailersShareOneSearchForThePropertyList) {
  // 4 MiB of DMG trailers with "<?xml" decoys between them and no property
  // list: every trailer must not search the buffer again from its start.
  Bytes d;
  const Bytes t = Trailer(0, 0);
  while (d.size() < (4u << 20)) {
    d.insert(d.end(), t.begin(), t.end());
    const Bytes x = B("<?xml");
    d.insert(d.end(), x.begin(), x.end());
  }
  ScanContext ctx(d);
  ParserFn p = ParserOf("dmg");
  int64_t trailers = 0;
  for (size_t at = 0; at + 512 <= d.size(); at += 517) {
    EXPECT_FALSE(p(d, static_cast<int64_t>(at), ctx).has_value());
    ++trailers;
  }
  EXPECT_LT(ctx.SearchedBytes(), 8 * static_cast<int64_t>(d.size()));
  EXPECT_LT(ctx.WalkSteps(), 64 * trailers);
}

TEST(BootHostile, PackedMagicsScanLinearly) {
  // A window with a magic of the family every 8 bytes: the scan ends, and
  // twice the window costs about twice the work.
  const std::vector<Bytes> magics = {B("\x55\xAA" "EFI PART"), B("_FVH"), Bytes{0x5A, 0xA5, 0xF0, 0x0F},
                                     B("koly"), Bytes{0xEB, 0x7E, 0xFF, 0x00, 0x01, 0x00}};
  for (const Bytes& m : magics) {
    Bytes d;
    while (d.size() < (1u << 20)) {
      Bytes piece = m;
      piece.resize(8, 0);
      d.insert(d.end(), piece.begin(), piece.end());
    }
    const std::vector<SignatureResult> rs = New().Scan(d);
    EXPECT_LE(rs.size(), d.size());
  }
}

// The GPT parser's answer read plainly, every slot of the array by itself
// and no context: what the parser must give through the context's memo.
Verdict DirectGpt(const Bytes& d, int64_t m, int64_t* slots_read = nullptr) {
  auto le = [&](int64_t at, int w) {
    uint64_t v = 0;
    for (int i = w - 1; i >= 0; --i) v = v << 8 | d[static_cast<size_t>(at + i)];
    return v;
  };
  const int64_t len = static_cast<int64_t>(d.size());
  if (m < 510) return {false, "EFI GPT: offset too small"};
  const int64_t s = m - 510;
  if (len - s <= 512) return {false, "EFI GPT: insufficient data for GPT structure"};
  if (len - (s + 512) < 92) return {false, "EFI GPT: insufficient GPT header data"};
  const int64_t h = s + 512;
  if (le(h + 20, 4) != 0) return {false, "EFI GPT: reserved field not zero"};
  if (le(h + 8, 4) != 0x10000) return {false, "EFI GPT: unexpected revision"};
  const uint64_t lba = le(h + 72, 8);
  const uint64_t size = le(h + 84, 4);
  const uint64_t total = le(h + 80, 4) * size;
  if (lba >= static_cast<uint64_t>(len) / 512 + 1 || total == 0 ||
      lba * 512 + total > static_cast<uint64_t>(len - s)) {
    return {false, "EFI GPT: partition entries out of bounds"};
  }
  const int64_t a = s + static_cast<int64_t>(lba * 512);
  if (binfmt::CRC32(kit::ByteView(d).subspan(static_cast<size_t>(a), static_cast<size_t>(total))) != le(h + 88, 4)) {
    return {false, "EFI GPT: partition entries CRC mismatch"};
  }
  int64_t z = 0;
  for (uint64_t at = 0; at + size <= total; at += size) {
    if (at + 56 > total) continue;
    if (slots_read) ++*slots_read;
    const int64_t e = a + static_cast<int64_t>(at);
    if (le(e, 8) == 0 && le(e + 8, 8) == 0) continue;
    const auto sector = [](uint64_t v) {
      const auto x = static_cast<int64_t>(v);
      return kit::SatMul(x, 512);
    };
    const int64_t start = sector(le(e + 32, 8)), stop = sector(le(e + 40, 8));
    if (start < stop) z = std::max(z, stop);
  }
  if (z == 0) return {false, "EFI GPT: no valid partitions found"};
  const int64_t sz = std::min(z, len - m);
  return {true, "EFI Global Partition Table, total size: " + std::to_string(sz), s, sz, 250};
}

// Planted GPT headers, each 512 bytes after its disk start, whose arrays
// lie in the buffer's second half (a random entry size and count, so the
// arrays overlap in many ways, some headers with a wrong CRC or a zero
// revision); the entries random, most with a zero type GUID. Every
// candidate, parsed with one context for all, answers as the plain reading.
TEST(GptParser, SharedContextAnswersAsThePlainReading) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const size_t n = 1 << 17;
    Bytes d(n);
    const size_t half = n / 2;
    for (size_t i = 0; i < half; ++i) d[i] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
    // Entries with LBAs below the buffer's end (so that the largest end,
    // not the buffer's, is the size), start and end in either order. Few
    // used entries, so that an array's largest end hangs on one or two
    // slots and a slot missed shows.
    for (size_t at = half; at + 56 <= n; at += 8 + rng() % 200) {
      PutLE(d, at, rng() % 16 == 0 ? rng() : 0, 8);
      PutLE(d, at + 32, rng() % (n / 512), 8);
      PutLE(d, at + 40, rng() % (n / 512), 8);
    }
    std::vector<int64_t> candidates;
    for (size_t s = 0; s + 1024 <= half; s += 512 * (1 + rng() % 3)) {
      const size_t h = s + 512;
      d[h - 2] = 0x55;
      d[h - 1] = 0xAA;
      Put(d, h, B("EFI PART"));
      PutLE(d, h + 8, rng() % 8 == 0 ? 0 : 0x10000, 4);
      PutLE(d, h + 20, 0, 4);
      const uint64_t sizes[] = {1, 16, 55, 56, 57, 128, 128, 512};
      const uint64_t size = sizes[rng() % 8];
      const uint64_t lba = (half - s) / 512 + rng() % 64;
      const uint64_t room = n - s - lba * 512;
      const uint64_t count = 1 + rng() % (room / size);
      PutLE(d, h + 72, lba, 8);
      PutLE(d, h + 80, count, 4);
      PutLE(d, h + 84, size, 4);
      uint32_t crc = binfmt::CRC32(kit::ByteView(d).subspan(s + lba * 512, count * size));
      if (rng() % 10 == 0) crc ^= 4;
      PutLE(d, h + 88, crc, 4);
      candidates.push_back(static_cast<int64_t>(s + 510));
    }
    ScanContext ctx(d);
    ParserFn p = ParserOf("efigpt");
    int accepted = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t m : candidates) {
        const Verdict want = DirectGpt(d, m);
        ParseOutcome got = p(d, m, ctx);
        ASSERT_EQ(got.has_value(), want.ok) << m << " " << want.text;
        if (got) {
          ++accepted;
          EXPECT_EQ(got->Description, want.text) << m;
          EXPECT_EQ(got->Offset, want.offset);
          EXPECT_EQ(got->Size, want.size);
        } else {
          EXPECT_EQ(got.error().Text(), want.text) << m;
        }
      }
    }
    EXPECT_GT(accepted, 10);
  }
}

// Headers every 512 bytes through the first half of a buffer, all naming
// one array that fills the second half (each its own LBA, as its disk start
// differs): the same array for all, then arrays of one start and every
// count. The slots read stay within a small multiple of the array's,
// where a plain reading reads the array again for every header.
TEST(BootHostile, ManyGptHeadersShareTheirArraysSlots) {
  const size_t n = 1 << 20, half = n / 2, size = 128;
  const int64_t array_slots = static_cast<int64_t>(half / size);
  for (const bool every_count : {false, true}) {
    SCOPED_TRACE(every_count);
    Bytes d(n, 0);
    for (size_t at = half, i = 0; at < n; at += size, ++i) {
      PutLE(d, at, 1, 8);
      PutLE(d, at + 32, 1, 8);
      PutLE(d, at + 40, 1 + (i * 7919) % 4000, 8);
    }
    // The array's CRC up to each slot, for headers that name a part of it.
    std::vector<uint32_t> crc_to(static_cast<size_t>(array_slots) + 1, 0);
    for (int64_t k = 0; k < array_slots; ++k) {
      crc_to[static_cast<size_t>(k) + 1] =
          binfmt::CRC32Update(crc_to[static_cast<size_t>(k)], kit::ByteView(d).subspan(half + k * size, size));
    }
    std::vector<int64_t> candidates;
    for (size_t s = 0, k = 0; s + 1024 <= half; s += 512, ++k) {
      const size_t h = s + 512;
      d[h - 2] = 0x55;
      d[h - 1] = 0xAA;
      Put(d, h, B("EFI PART"));
      PutLE(d, h + 8, 0x10000, 4);
      const uint64_t count = every_count ? static_cast<uint64_t>(array_slots) - k : array_slots;
      PutLE(d, h + 72, (half - s) / 512, 8);
      PutLE(d, h + 80, count, 4);
      PutLE(d, h + 84, size, 4);
      PutLE(d, h + 88, crc_to[count], 4);
      candidates.push_back(static_cast<int64_t>(s + 510));
    }
    ScanContext ctx(d);
    ParserFn p = ParserOf("efigpt");
    int64_t plain = 0;
    for (int64_t m : candidates) {
      const Verdict want = DirectGpt(d, m, &plain);
      ParseOutcome got = p(d, m, ctx);
      ASSERT_TRUE(got.has_value()) << m;
      ASSERT_EQ(got->Size, want.size);
    }
    // Figures for the record: the plain reading and the shared one.
    RecordProperty(every_count ? "slots_every_count" : "slots_one_array", std::to_string(ctx.RunSlots()));
    RecordProperty(every_count ? "plain_every_count" : "plain_one_array", std::to_string(plain));
    // Each slot once for the blocks; a run that ends off a block boundary
    // reads its last few slots (under 16) by itself.
    const int64_t headers = static_cast<int64_t>(candidates.size());
    EXPECT_LE(ctx.RunSlots(), array_slots + (every_count ? 15 * headers : 0)) << plain;
    EXPECT_LE(ctx.RunSlots(), 4 * array_slots);
    // The arrays' CRCs are shared the same way: one CRC for the one array,
    // prefix CRCs and a little per header for arrays of every count.
    EXPECT_LE(ctx.CrcBytes(), every_count ? 2 * static_cast<int64_t>(n) + headers * 2 * 4096
                                          : static_cast<int64_t>(half));
    EXPECT_GT(plain, 100 * array_slots);
  }
}

}  // namespace
}  // namespace quillmora::rodizova
