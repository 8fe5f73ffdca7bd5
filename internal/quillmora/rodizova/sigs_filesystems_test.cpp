// The filesystem rows: hand-made superblocks for the edge cases (sizes
// whose products do not fit among them), and images written by Debian tools
// (testdata/sigs) checked against what the tools that read them say.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/sigs_testing.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;

// ---- squashfs ----

struct Sq {
  // The defaults describe a valid little endian 4.0 image, and each case below changes one or two
  // fields, so a rejection points at the field that was changed.
  int version = 4;
  bool big = false;
  uint64_t image_size = 4096;
  uint32_t block_size = 131072;
  // This must be the base-2 logarithm of block_size: 1 << 17 is 131072. Changing either one alone,
  // to 16 or to 0, gives the mismatch error.
  uint16_t block_log = 17;
  // Offset in the image where the uid table pointer is stored; uid_ptr is the value written there.
  // The parser checks the two separately, with different messages.
  uint64_t uid_start = 200;
  uint64_t uid_ptr = 300;
  uint16_t compression = 1;
  uint32_t mtime = 0;
};
// Lays the fields out by version: 4 has its own offsets, and every other value, 5 included, takes
// the older layout. The magic, inode count and version sit at the same offsets in both.
Bytes Squashfs(const Sq& s) {
  // The buffer follows image_size but never drops below 400 bytes, so the header and the default
  // uid pointer at 200 have room. An image_size of 120 therefore gives 400 bytes whose size field
  // still says 120. Sizes of 100000 and up are not allocated.
  Bytes d(std::max<uint64_t>(s.image_size < 100000 ? s.image_size : 0, 400), 0);
  auto put = [&](size_t at, uint64_t v, int n) { s.big ? PutBE(d, at, v, n) : PutLE(d, at, v, n); };
  put(0, 0x73717368, 4);
  put(4, 8, 4);
  put(28, static_cast<uint64_t>(s.version), 2);
  put(30, 0, 2);
  if (s.version == 4) {
    put(8, s.mtime, 4);
    put(12, s.block_size, 4);
    put(20, s.compression, 2);
    put(22, s.block_log, 2);
    put(40, s.image_size, 8);
    put(48, s.uid_start, 8);
    // The offset may be deliberately absurd, as in huge_uid, so the pointer is written only where
    // it fits. The subtraction cannot wrap because d holds at least 400 bytes.
    if (s.uid_start < d.size() - 8) put(static_cast<size_t>(s.uid_start), s.uid_ptr, 8);
  } else {
    // In this layout the size and the uid offset are stored twice, as 32-bit values here and as
    // 64-bit values at 63 and 71. The uid pointer itself is 4 bytes wide instead of 8, and
    // compression is not written at all.
    put(8, s.image_size, 4);  // bytes_used_2
    put(12, s.uid_start, 4);  // uid_start_2
    put(34, s.block_log, 2);
    put(39, s.mtime, 4);
    put(51, s.block_size, 4);
    put(63, s.image_size, 8);
    put(71, s.uid_start, 8);
    if (s.uid_start < d.size() - 4) put(static_cast<size_t>(s.uid_start), s.uid_ptr, 4);
  }
  return d;
}

TEST(SquashfsParser, Cases) {
  const std::string v4 =
      "SquashFS file system, little endian, version: 4.0, compression: gzip, inode count: 8, block size: 131072, "
      "image size: 4096 bytes, created: 1970-01-01 00:00:00";
  Sq big;
  big.big = true;
  Sq v2;
  v2.version = 2;
  // The older layout has no place for this value, so it never reaches the image and the expected
  // text says "unknown".
  v2.compression = 6;
  Sq bad_version;
  bad_version.version = 5;
  Sq log16;
  log16.block_log = 16;
  Sq bs0;
  bs0.block_size = 0;
  Sq ptr0;
  ptr0.uid_ptr = 0;
  Sq ptr_end;
  // The upper bound is inclusive: with an image of 4096 bytes a pointer of 4096 passes and 4097
  // fails. A pointer of 0 passes too.
  ptr_end.uid_ptr = 4096;
  Sq ptr_past;
  ptr_past.uid_ptr = 4097;
  Sq at_h;
  // The lower bound is exclusive: an offset of 56 is refused and 57 is accepted.
  at_h.uid_start = 56;
  Sq after_h;
  after_h.uid_start = 57;
  Sq comp7;
  comp7.compression = 7;
  Sq huge_uid;
  huge_uid.uid_start = 0x7FFFFFFFFFFFFFF0;  // M + uid_start does not fit
  Sq negative_uid;
  // Read as a signed 64-bit number this is the lowest one there is, so it fails with the same
  // message as an offset inside the header, not with the out of bounds message that huge_uid gets.
  negative_uid.uid_start = 0x8000000000000000;
  Sq small;
  // Here the size field is wrong while the buffer is long enough. The "120 bytes" row is the
  // reverse: the field says 4096 and the buffer is cut.
  small.image_size = 120;
  Sq too_big;
  // Squashfs() allocates all 5000 bytes, and the row then cuts the buffer to 4999, leaving it one
  // byte short of the stated size.
  too_big.image_size = 5000;
  // A row holds a label, the signature name, the bytes, the match offset, whether the parser
  // accepts, and the expected text or error. The numbers that may follow are the expected size,
  // start offset and confidence.
  RunCases({
      {"v4", "squashfs", Squashfs({}), 0, true, v4, 4096, 0, 250},
      {"v4 big endian", "squashfs", Squashfs(big), 0, true,
       "SquashFS file system, big endian, version: 4.0, compression: gzip, inode count: 8, block size: 131072, "
       "image size: 4096 bytes, created: 1970-01-01 00:00:00"},
      {"v2 fields and no compression", "squashfs", Squashfs(v2), 0, true,
       "SquashFS file system, little endian, version: 2.0, compression: unknown, inode count: 8, block size: "
       "131072, image size: 4096 bytes, created: 1970-01-01 00:00:00",
       4096},
      {"version 5", "squashfs", Squashfs(bad_version), 0, false, "invalid squashfs version"},
      {"120 bytes", "squashfs", Head(Squashfs({}), 120), 0, false,
       "not enough data for squashfs header"},
      {"block log 16", "squashfs", Squashfs(log16), 0, false, "squashfs block_size/block_log mismatch"},
      {"block size 0", "squashfs", Squashfs(bs0), 0, false, "squashfs block_size/block_log mismatch"},
      {"pointer 0", "squashfs", Squashfs(ptr0), 0, true, v4},
      {"pointer at the image end", "squashfs", Squashfs(ptr_end), 0, true, v4},
      {"pointer past it", "squashfs", Squashfs(ptr_past), 0, false, "squashfs uid table pointer invalid"},
      {"uid table at the header width", "squashfs", Squashfs(at_h), 0, false, "squashfs uid table offset invalid"},
      {"uid table after it", "squashfs", Squashfs(after_h), 0, true, v4},
      {"compression 7", "squashfs", Squashfs(comp7), 0, false, "squashfs unknown compression type"},
      {"uid table offset overflows", "squashfs", Squashfs(huge_uid), 0, false, "squashfs uid table out of bounds"},
      {"negative uid table offset", "squashfs", Squashfs(negative_uid), 0, false,
       "squashfs uid table offset invalid"},
      {"image size 120", "squashfs", Squashfs(small), 0, false, "squashfs image size too small"},
      {"image past the buffer", "squashfs", [&] { Bytes d = Squashfs(too_big); d.resize(4999); return d; }(), 0,
       false, "squashfs image size exceeds available data"},
  });
}

// ---- cramfs ----

Bytes Cramfs(uint32_t size, bool big, bool good_checksum) {
  // At least 48 bytes are allocated so that the last header field, the file count at 44, fits. The
  // nonzero filler gives the checksum real content to cover.
  Bytes d(std::max<uint32_t>(size, 48), 0x5A);
  auto put = [&](size_t at, uint64_t v, int n) { big ? PutBE(d, at, v, n) : PutLE(d, at, v, n); };
  put(0, 0x28CD3D45, 4);
  put(4, size, 4);
  put(8, 0, 4);
  put(12, 0, 4);
  // This text is what the signature matches, so the rows pass 16 as the match offset and the
  // parser has to step back 16 bytes to the start of the image.
  Put(d, 16, B("Compressed ROMFS"));
  // The checksum covers its own field as zero, so the filler must be cleared here before the CRC
  // is taken below.
  put(32, 0, 4);
  put(44, 7, 4);
  if (size >= 48) {
    const uint32_t crc = binfmt::CRC32(kit::ByteView(d).subspan(0, size));
    // Adding 1 always gives a different 32-bit value, even when it wraps, so the bad checksum can
    // never be right by chance.
    put(32, good_checksum ? crc : crc + 1, 4);
  }
  return d;
}

TEST(CramfsParser, Cases) {
  // A wrong checksum does not reject the image: the text gains a note and the confidence falls
  // from 250 to 128. The size must be above 48, so 48 fails and 49 passes.
  RunCases({
      {"little", "cramfs", Cramfs(4096, false, true), 16, true,
       "CramFS filesystem, little endian, 7 files, total size: 4096 bytes", 4096, 0, 250},
      {"big", "cramfs", Cramfs(4096, true, true), 16, true,
       "CramFS filesystem, big endian, 7 files, total size: 4096 bytes", 4096, 0, 250},
      {"wrong checksum", "cramfs", Cramfs(4096, false, false), 16, true,
       "CramFS filesystem, little endian, 7 files, total size: 4096 bytes (checksum error)", 4096, 0, 128},
      {"size 48", "cramfs", Cramfs(48, false, true), 16, false, "cramfs reported size too small"},
      {"size 49", "cramfs", Cramfs(49, false, true), 16, true,
       "CramFS filesystem, little endian, 7 files, total size: 49 bytes"},
      {"past the buffer", "cramfs", [] { Bytes d = Cramfs(4096, false, true); d.resize(4095); return d; }(), 16,
       false, "cramfs image exceeds available data"},
      {"match before 16", "cramfs", B("Compressed ROMFS"), 0, false, "cramfs offset out of bounds"},
      {"bad magic", "cramfs", [] { Bytes d = Cramfs(4096, false, true); d[0] ^= 1; return d; }(), 16, false,
       "cramfs invalid magic"},
  });
  // The same image later in a buffer, and the buffer unchanged by the
  // checksum.
  const Bytes image = Cramfs(4096, false, true);
  // The image starts at 100 and its text lies 16 bytes in, so the match is at 116 and the reported
  // offset must come back as 100.
  const Bytes doc = Cat({Bytes(100, 0xEE), image, Bytes(50, 0xEE)});
  // Checking the CRC means treating the four stored bytes as zero. The copy shows whether that was
  // done in the caller's buffer.
  const Bytes before = doc;
  const Verdict v = Judge("cramfs", doc, 116);
  EXPECT_EQ(v.confidence, 250);
  EXPECT_EQ(v.offset, 100);
  EXPECT_EQ(doc, before);
}

// ---- romfs ----

Bytes Romfs(uint32_t size, const std::string& name, size_t total, bool fix_sum = true) {
  Bytes d = Cat({B("-rom1fs-"), {}});
  PutBE(d, 8, size, 4);
  // The checksum field stays zero while the words are summed, and is then set to the negated sum.
  PutBE(d, 12, 0, 4);
  Put(d, 16, B(name));
  d.resize(total, 0);
  if (fix_sum) {
    // At most 512 bytes are summed, rounded down to whole words: a size of 1024 gives 512 and a
    // size of 102 gives 100. The loop reads that far whatever total is, so a buffer shorter than n
    // needs fix_sum set to false, as in the 500-byte row.
    const size_t n = std::min<size_t>(512, size) & ~size_t{3};
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 4) {
      // The casts come before the shifts because a byte promotes to int, where shifting a value of
      // 0x80 or more by 24 would not fit.
      sum += static_cast<uint32_t>(d[i]) << 24 | static_cast<uint32_t>(d[i + 1]) << 16 |
             static_cast<uint32_t>(d[i + 2]) << 8 | d[i + 3];
    }
    // Unsigned wraparound makes the big endian words add up to zero modulo 2^32, which is the
    // condition the parser tests.
    PutBE(d, 12, 0u - sum, 4);
  }
  return d;
}

TEST(RomfsParser, Cases) {
  // Names are built with an explicit length because a plain literal would stop at the NUL. Byte 40
  // lies inside the summed range and breaks the image, while byte 600 lies outside it and does
  // not.
  RunCases({
      {"plain", "romfs", Romfs(1024, std::string("vol\0", 4), 1024), 0, true,
       "RomFS filesystem, volume name: \"vol\", total size: 1024 bytes", 1024, 0, 250},
      // Only the first 512 bytes are summed: the rest may hold anything.
      {"4096 sums 512", "romfs", [] { Bytes d = Romfs(4096, std::string("v\0", 2), 4096); d[600] = 1; return d; }(),
       0, true, "RomFS filesystem, volume name: \"v\", total size: 4096 bytes"},
      {"not a multiple of 4", "romfs", Romfs(102, std::string("v\0", 2), 102), 0, false, "romfs crc invalid"},
      {"bad sum", "romfs", [] { Bytes d = Romfs(1024, std::string("v\0", 2), 1024); d[40] = 1; return d; }(), 0,
       false, "romfs crc invalid"},
      {"size 16", "romfs", Romfs(16, "", 64), 0, false, "romfs image size too small"},
      {"short for the sum", "romfs", Romfs(1024, std::string("v\0", 2), 500, false), 0, false,
       "romfs not enough data for crc"},
      {"header cut", "romfs", B("-rom1fs-1234"), 0, false, "romfs header parse failed"},
  });
  // A name running to the buffer end without a NUL is shown whole.
  Bytes d = Romfs(20, "", 20, false);
  // The four letters fill bytes 16 to 19, the last of the 20-byte image, so no room is left for a
  // NUL. The sum has to be made after this write, since it covers the name.
  Put(d, 16, B("abcd"));
  PutBE(d, 12, 0, 4);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 4) {
    sum += static_cast<uint32_t>(d[i]) << 24 | static_cast<uint32_t>(d[i + 1]) << 16 |
           static_cast<uint32_t>(d[i + 2]) << 8 | d[i + 3];
  }
  PutBE(d, 12, 0u - sum, 4);
  EXPECT_EQ(Judge("romfs", d, 0).text, "RomFS filesystem, volume name: \"abcd\", total size: 20 bytes");
}

// ---- ext ----

Bytes Ext(uint32_t log_block, uint32_t os, uint32_t rev = 1, uint32_t first = 1) {
  // The superblock takes up the second 1024 bytes, so 2048 is the shortest buffer that holds it
  // and the row with 2047 fails.
  Bytes d(2048, 0);
  PutLE(d, 1024, 1000, 4);      // inodes
  PutLE(d, 1028, 5000, 4);      // blocks
  PutLE(d, 1032, 250, 4);       // reserved
  PutLE(d, 1036, 4000, 4);      // free blocks
  PutLE(d, 1044, first, 4);
  // The block size is 1024 shifted left by this value: 2 gives 4096, and 5000 blocks then make
  // 20480000 bytes. A value of 3 is refused.
  PutLE(d, 1048, log_block, 4);
  // The match falls here, 56 bytes into the superblock, which is why the rows pass 1080.
  Put(d, 1080, {0x53, 0xEF, 0x01, 0x00, 0x01, 0x00});
  PutLE(d, 1096, os, 4);
  PutLE(d, 1100, rev, 4);
  return d;
}

TEST(ExtParser, Cases) {
  // The stated sizes run far past the 2048-byte buffer and are still accepted, so the parser alone
  // does not compare the size with the data at hand.
  RunCases({
      {"1 KiB blocks", "ext", Ext(0, 0), 1080, true,
       "EXT filesystem for Linux, inodes: 1000, block size: 1024, block count: 5000, free blocks: 4000, reserved "
       "blocks: 250, total size: 5120000 bytes",
       5120000, 0, 128},
      {"4 KiB blocks, FreeBSD", "ext", Ext(2, 3), 1080, true,
       "EXT filesystem for FreeBSD, inodes: 1000, block size: 4096, block count: 5000, free blocks: 4000, "
       "reserved blocks: 250, total size: 20480000 bytes",
       20480000},
      {"log block 3", "ext", Ext(3, 0), 1080, false, "ext invalid log_block_size"},
      {"OS 5", "ext", Ext(0, 5), 1080, false, "ext unknown OS"},
      {"rev 2", "ext", Ext(0, 0, 2), 1080, false, "ext invalid rev level"},
      {"first block 2", "ext", Ext(0, 0, 1, 2), 1080, false, "ext invalid first_data_block"},
      {"match too early", "ext", Ext(0, 0), 1079, false, "ext offset out of bounds"},
      {"short", "ext", [] { Bytes d = Ext(0, 0); d.resize(2047); return d; }(), 1080, false,
       "ext not enough data for superblock"},
  });
}

// ---- FAT ----

Bytes Fat(uint16_t bps, uint8_t spc, uint8_t media, uint16_t total16, uint32_t total32, uint16_t fat16) {
  Bytes d(512, 0);
  Put(d, 0, {0xEB, 0x3C, 0x90});
  PutLE(d, 11, bps, 2);
  d[13] = spc;
  PutLE(d, 14, 1, 2);
  d[16] = 2;
  // The 16-bit sector count is used when it is not zero, and 8192 sectors of 512 bytes make
  // 4194304. With zero here the 32-bit count at 32 is used: 69632 sectors make 35651584 bytes.
  PutLE(d, 19, total16, 2);
  d[21] = media;
  PutLE(d, 22, fat16, 2);
  PutLE(d, 32, total32, 4);
  // The signature matches this trailer at the end of the sector, so the parser gets 510 and has to
  // look back to byte 0 for the header.
  Put(d, 510, {0x55, 0xAA});
  return d;
}

TEST(FatParser, Cases) {
  // Several rows patch one byte of a valid sector. Clearing byte 14 is enough to zero the reserved
  // count, because its little endian value is 1.
  RunCases({
      {"FAT16", "fat", Fat(512, 4, 0xF8, 8192, 0, 12), 510, true, "FAT file system, type: FAT12/16, total size: 4194304 bytes",
       4194304, 0, 128},
      {"FAT32 from the 32-bit count", "fat", Fat(512, 8, 0xF8, 0, 69632, 0), 510, true,
       "FAT file system, type: FAT32, total size: 35651584 bytes", 35651584},
      {"media 0xFF", "fat", Fat(512, 4, 0xFF, 8192, 0, 12), 510, false, "fat invalid media type"},
      {"no sectors", "fat", Fat(512, 4, 0xF8, 0, 0, 12), 510, false, "fat total size is zero"},
      {"sector size 256", "fat", Fat(256, 4, 0xF8, 8192, 0, 12), 510, false, "fat invalid sector size"},
      {"3 sectors per cluster", "fat", Fat(512, 3, 0xF8, 8192, 0, 12), 510, false, "fat invalid sectors per cluster"},
      {"one FAT", "fat", [] { Bytes d = Fat(512, 4, 0xF8, 8192, 0, 12); d[16] = 1; return d; }(), 510, false,
       "fat invalid fat count"},
      {"no reserved sectors", "fat", [] { Bytes d = Fat(512, 4, 0xF8, 8192, 0, 12); d[14] = 0; return d; }(), 510,
       false, "fat invalid reserved sectors"},
      {"opcode", "fat", [] { Bytes d = Fat(512, 4, 0xF8, 8192, 0, 12); d[0] = 0x90; return d; }(), 510, false,
       "fat invalid opcode1"},
      {"match before 510", "fat", Fat(512, 4, 0xF8, 8192, 0, 12), 509, false, "fat offset too small"},
  });
}

// ---- NTFS ----

Bytes Ntfs(uint64_t sectors, uint16_t bps = 512) {
  Bytes d = Cat({{0xEB, 0x52, 0x90}, B("NTFS    ")});
  PutLE(d, 11, bps, 2);
  d[13] = 8;
  d[21] = 0xF8;
  // The total counts one sector more than this field: 1 gives 1024 bytes, and 0 gives 512, which
  // is too small. The field ends at byte 47, so a header cut to 47 bytes lacks its last byte.
  PutLE(d, 40, sectors, 8);
  d.resize(512, 0);
  return d;
}

TEST(NtfsParser, Cases) {
  // The two large counts overflow at different steps. 0x7FFFFFFFFFFFFFFF has no room for the extra
  // sector, while 0x0100000000000000 is 2^56 and overflows once multiplied by 512. Both must end
  // at INT64_MAX.
  RunCases({
      {"two sectors", "ntfs", Ntfs(1), 0, true,
       "NTFS partition, number of sectors: 1, bytes per sector: 512, total size: 1024 bytes", 1024, 0, 128},
      {"one sector", "ntfs", Ntfs(0), 0, false, "ntfs total size too small"},
      // The product does not fit: saturated, it lies past any buffer.
      {"sector count overflows", "ntfs", Ntfs(0x7FFFFFFFFFFFFFFF), 0, true,
       "NTFS partition, number of sectors: 9223372036854775807, bytes per sector: 512, total size: "
       "9223372036854775807 bytes",
       INT64_MAX},
      {"sector count near the top", "ntfs", Ntfs(0x0100000000000000), 0, true,
       "NTFS partition, number of sectors: 72057594037927936, bytes per sector: 512, total size: "
       "9223372036854775807 bytes",
       INT64_MAX},
      {"negative sector count", "ntfs", Ntfs(0xFFFFFFFFFFFFFFF0), 0, false, "ntfs total size too small"},
      {"unused field", "ntfs", [] { Bytes d = Ntfs(10); d[19] = 1; return d; }(), 0, false,
       "ntfs unused fields are not zero"},
      {"cut", "ntfs", Head(Ntfs(10), 47), 0, false, "ntfs header parse failed"},
  });
  // A scan drops the image that does not fit instead of reporting it.
  const Bytes doc = Cat({Ntfs(0x7FFFFFFFFFFFFFFF), Bytes(4096, 0xA5)});
  // The parser accepted this same image in the table above. Here the scanned data is 4608 bytes
  // long, far less than the size the image claims.
  for (const SignatureResult& r : New().Scan(doc)) EXPECT_NE(r.Name, "ntfs");
}

// ---- APFS ----

Bytes Apfs(uint32_t block_size, uint64_t block_count, uint32_t max_fs, size_t total = 4096) {
  Bytes d(32, 0);
  Put(d, 32, B("NXSB"));
  PutLE(d, 36, block_size, 4);
  PutLE(d, 40, block_count, 8);
  // This field ends at byte 184, so the row with a total of 183 cuts off its last byte. Counts
  // from 1 to 51200 are accepted.
  PutLE(d, 32 + 148, max_fs, 4);
  // Resizing comes last because total may be smaller than what was written, and the cut must then
  // remove header bytes.
  d.resize(total, 0);
  return d;
}

TEST(ApfsParser, Cases) {
  // Up to 512 missing bytes count as truncation: with 3584 of 4096 bytes present, the size becomes
  // 3584 and the text says so. One byte less, at 3583, and the full 4096 is reported without a
  // note.
  RunCases({
      {"whole", "apfs", Apfs(4096, 1, 1), 32, true,
       "APple File System, block size: 4096 bytes, block count: 1, total size: 4096 bytes", 4096, 0, 128},
      {"512 bytes short", "apfs", Apfs(4096, 1, 51200, 3584), 32, true,
       "APple File System, block size: 4096 bytes, block count: 1, total size: 3584 bytes (truncated by 512 bytes)",
       3584},
      {"513 bytes short", "apfs", Apfs(4096, 1, 1, 3583), 32, true,
       "APple File System, block size: 4096 bytes, block count: 1, total size: 4096 bytes", 4096},
      {"no file systems", "apfs", Apfs(4096, 1, 0), 32, false, "apfs invalid filesystem count"},
      {"51201 file systems", "apfs", Apfs(4096, 1, 51201), 32, false, "apfs invalid filesystem count"},
      {"zero blocks", "apfs", Apfs(4096, 0, 1), 32, false, "apfs zero block size or count"},
      // The product does not fit: saturated, past any buffer.
      {"block count overflows", "apfs", Apfs(4096, 0x7FFFFFFFFFFFFFFF, 1), 32, true,
       "APple File System, block size: 4096 bytes, block count: 9223372036854775807, total size: "
       "9223372036854775807 bytes",
       INT64_MAX},
      {"feature flags", "apfs", [] { Bytes d = Apfs(4096, 1, 1); d[32 + 24] = 1; return d; }(), 32, false,
       "apfs invalid feature flags"},
      {"test type", "apfs", [] { Bytes d = Apfs(4096, 1, 1); d[32 + 144] = 1; return d; }(), 32, false,
       "apfs test_type must be null"},
      {"match before 32", "apfs", Apfs(4096, 1, 1), 31, false, "apfs offset too small"},
      {"short", "apfs", Apfs(4096, 1, 1, 183), 32, false, "apfs not enough data for header"},
  });
}

// ---- btrfs ----

Bytes Btrfs() {
  // The 4096-byte superblock starts at 65536 and ends exactly at the end of the buffer, so losing
  // one byte makes it incomplete. The magic at 64 inside it gives the match offset 65600.
  Bytes d(69632, 0);
  const size_t sb = 65536;
  Put(d, sb + 64, B("_BHRfS_M"));
  PutLE(d, sb + 112, 1 << 30, 8);
  PutLE(d, sb + 120, 1 << 20, 8);
  PutLE(d, sb + 144, 4096, 4);
  PutLE(d, sb + 148, 16384, 4);
  PutLE(d, sb + 152, 16384, 4);
  PutLE(d, sb + 156, 4096, 4);
  // The CRC goes in last because it covers every field set above. It runs from byte 32 to the end
  // of the superblock, 4064 bytes, and leaves out its own place at the start. That is why changing
  // byte 20 does no harm and changing byte 4095 gives a mismatch.
  PutLE(d, sb, binfmt::CRC32C(kit::ByteView(d).subspan(sb + 32, 4064)), 4);
  return d;
}

TEST(BtrfsParser, Cases) {
  const std::string ok =
      "BTRFS file system, node size: 16384, sector size: 4096, leaf size: 16384, stripe size: 4096, bytes used: "
      "1048576, total size: 1073741824 bytes";
  RunCases({
      {"valid", "btrfs", Btrfs(), 65600, true, ok, 1 << 30, 0, 128},
      {"changed in the checksummed bytes", "btrfs", [] { Bytes d = Btrfs(); d[65536 + 4095] ^= 1; return d; }(),
       65600, false, "btrfs crc mismatch"},
      {"changed before them", "btrfs", [] { Bytes d = Btrfs(); d[65536 + 20] ^= 1; return d; }(), 65600, true, ok},
      {"match too early", "btrfs", Btrfs(), 65599, false, "btrfs offset too small"},
      {"short", "btrfs", [] { Bytes d = Btrfs(); d.resize(69631); return d; }(), 65600, false,
       "btrfs not enough data"},
  });
}

// ---- LogFS ----

TEST(LogfsParser, Cases) {
  Bytes d(24, 0);
  Put(d, 24, {0x7A, 0x3A, 0x8E, 0x5C, 0xB9, 0xD5, 0xBF, 0x67});
  // The superblock needs 88 bytes from the match onward, so dropping the last one makes parsing
  // fail. The zero fill also gives the padding bytes at 21 and 23 the value the parser requires.
  d.resize(24 + 88, 0);
  // The size is big endian, and 1 << 24 is the 16777216 in the expected text, accepted although
  // the buffer holds 112 bytes.
  PutBE(d, 24 + 24, 1 << 24, 8);
  RunCases({
      {"valid", "logfs", d, 24, true, "LogFS file system, total size: 16777216 bytes", 1 << 24, 0, 128},
      {"pad0", "logfs", [&] { Bytes e = d; e[24 + 21] = 0x80; return e; }(), 24, false,
       "logfs padding fields not zero"},
      {"pad1", "logfs", [&] { Bytes e = d; e[24 + 23] = 1; return e; }(), 24, false, "logfs padding fields not zero"},
      {"cut", "logfs", Bytes(d.begin(), d.end() - 1), 24, false, "logfs superblock parse failed"},
      {"match before 24", "logfs", d, 23, false, "logfs offset too small"},
      {"nothing at the match", "logfs", Bytes(24, 0), 24, false, "logfs not enough data"},
  });
}

// ---- Real images ----

TEST(FilesystemFixtures, WrittenByTheTools) {
  // APFS and LogFS are not in this list, so the hand-made rows above are what covers them here.
  RunToolFixtures({"squashfs", "cramfs", "romfs", "ext", "fat", "ntfs", "btrfs"}, 15);
}

}  // namespace
}  // namespace quillmora::rodizova
