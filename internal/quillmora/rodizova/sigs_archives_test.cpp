// The archive rows: hand-made headers for the edge cases, archives written
// by Debian tools at test time (embedded in filler), and hostile buffers
// whose work must stay linear.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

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

// ---- gzip ----

Bytes Gzip(uint8_t flags, uint8_t os, const Bytes& rest) {
  // The fixed ten bytes are the magic, method 8, the flags, a zero timestamp, zero extra flags and
  // the OS. Whatever the flags promise has to come in through rest, so a case can also leave a
  // part out or cut it short.
  Bytes d = {0x1F, 0x8B, 0x08, flags, 0x00, 0x00, 0x00, 0x00, 0x00, os};
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

// The optional parts follow the fixed header in the order extra field (0x04), name (0x08), comment
// (0x10), header CRC (0x02). With flags 0x0C and the bytes 3, 0, x, y, z, n, 0 the parser must
// step over a two-byte length and three bytes of extra data before it reads the name "n".
TEST(GzipParser, Cases) {
  // The zero timestamp of Gzip() printed as a date; it ends the description of the accepted rows.
  const std::string tail = ", timestamp: 1970-01-01 00:00:00";
  // The numbers that close a row are the expected size, start offset and confidence. The plain row
  // expects size 0 because a gzip header does not tell where its stream ends. Names that hold a
  // NUL are built with an explicit length, since a bare literal would stop at the first NUL.
  std::vector<Case> cases = {
      {"plain", "gzip", Gzip(0, 3, Bytes(8, 0)), 0, true,
       "gzip compressed data, operating system: Unix" + tail, 0, 0, 128},
      {"named", "gzip", Gzip(0x08, 3, B(std::string("a.txt\0xx", 8))), 0, true,
       "gzip compressed data, original file name: \"a.txt\", operating system: Unix" + tail},
      {"empty name", "gzip", Gzip(0x08, 0, Bytes{0, 1}), 0, true,
       "gzip compressed data, operating system: FAT filesystem (MS-DOS, OS/2, NT/Win32" + tail},
      {"name without NUL", "gzip", Gzip(0x08, 3, B("abc")), 0, false, "gzip: data shorter than header"},
      {"OS 255", "gzip", Gzip(0, 255, Bytes(4, 0)), 0, true,
       "gzip compressed data, operating system: unknown" + tail},
      {"OS 14", "gzip", Gzip(0, 14, Bytes(4, 0)), 0, false, "gzip: unknown OS ID 14"},
      {"reserved flags", "gzip", Gzip(0x20, 3, {}), 0, false, "gzip: reserved flags set"},
      {"method", "gzip", [] { Bytes d = Gzip(0, 3, {}); d[2] = 7; return d; }(), 0, false,
       "gzip: invalid compression method 7"},
      {"short", "gzip", Bytes{0x1F, 0x8B, 0x08}, 0, false, "gzip: failed to parse header"},
      {"extra then name", "gzip", Gzip(0x0C, 3, Bytes{3, 0, 'x', 'y', 'z', 'n', 0}), 0, true,
       "gzip compressed data, original file name: \"n\", operating system: Unix" + tail},
      {"extra length cut", "gzip", Gzip(0x04, 3, Bytes{3}), 0, false, "gzip: not enough data for extra header"},
      {"no room for name", "gzip", Gzip(0x08, 3, {}), 0, false, "gzip: not enough data for original name"},
      {"header CRC beyond end", "gzip", Gzip(0x02, 3, Bytes{0}), 0, false, "gzip: data shorter than header"},
      {"header CRC fits", "gzip", Gzip(0x02, 3, Bytes{0, 0}), 0, true,
       "gzip compressed data, operating system: Unix" + tail},
      {"comment skipped", "gzip", Gzip(0x18, 3, B(std::string("n\0c\0", 4))), 0, true,
       "gzip compressed data, original file name: \"n\", operating system: Unix" + tail},
      {"offset past end", "gzip", Gzip(0, 3, {}), 10, false, "gzip: offset out of bounds"},
  };
  RunCases(cases);
}

TEST(GzipParser, LongNameCutInTheDescriptionOnly) {
  // A name of 10,000 bytes: the description shows 4,096 of them, the
  // header's end still counts all (a header CRC that does not fit fails).
  const std::string name(10000, 'n');
  Bytes rest = B(name);
  // The NUL is the last byte of the buffer, so the header ends exactly where the data does, 10 +
  // 10,001 bytes in.
  rest.push_back(0);
  ParseOutcome r = Parse1("gzip", Gzip(0x08, 3, rest), 0);
  ASSERT_TRUE(r.has_value());
  // The closing quote and comma right after the 4,096th byte show that the name was cut there and
  // the description then went on as usual.
  EXPECT_NE(r->Description.find("\"" + std::string(4096, 'n') + "\","), std::string::npos);
  EXPECT_EQ(r->Description.find(std::string(4097, 'n')), std::string::npos);
  // Flags 0x0A add a two-byte header CRC after the name. If the parser moved on by the 4,096 bytes
  // shown, those two bytes would seem to fit and this header would be accepted.
  EXPECT_EQ(Parse1("gzip", Gzip(0x0A, 3, rest), 0).error().Text(), "gzip: data shorter than header");
}

// ---- ZIP ----

Bytes ZipLocal(uint16_t flags, uint16_t method, uint32_t csize, uint32_t usize, std::string_view name,
               uint16_t version = 20) {
  // The local header is 30 bytes, with the name right behind it and the extra length set to zero.
  // PutLE and Put are called at or past the current end here, so the buffer grows as the fields
  // are laid down.
  Bytes d = {0x50, 0x4B, 0x03, 0x04};
  PutLE(d, 4, version, 2);
  PutLE(d, 6, flags, 2);
  PutLE(d, 8, method, 2);
  PutLE(d, 18, csize, 4);
  PutLE(d, 22, usize, 4);
  PutLE(d, 26, name.size(), 2);
  PutLE(d, 28, 0, 2);
  Put(d, 30, B(name));
  // The body length follows the parser's own stepping rule: the compressed size, or the
  // uncompressed one when that is zero. The fill of 'z' cannot be taken for a record's magic.
  d.resize(30 + name.size() + (csize ? csize : usize), 'z');
  return d;
}
Bytes ZipEnd(uint16_t disk, uint16_t entries, uint16_t total, uint16_t comment) {
  // An end record is 22 bytes plus its comment. The disk number goes into both disk fields, while
  // the entries on this disk and in total are set apart, so a case can make them disagree.
  Bytes d = {0x50, 0x4B, 0x05, 0x06};
  PutLE(d, 4, disk, 2);
  PutLE(d, 6, disk, 2);
  PutLE(d, 8, entries, 2);
  PutLE(d, 10, total, 2);
  PutLE(d, 20, comment, 2);
  d.resize(22 + comment, 'c');
  return d;
}

// An end record counts when its disk is 0 and its two entry counts agree and are not zero;
// otherwise the search goes on to a later one. The file count comes from that record, not from the
// entries walked: one entry with a record saying 7 gives 7. With no acceptable record the archive
// is still accepted, and its size is the point where the walk over local headers stopped, 41 + 37
// = 78 for the first two entries.
TEST(ZipParser, Cases) {
  const Bytes a = ZipLocal(0, 8, 10, 20, "a");     // 41 bytes
  const Bytes b = ZipLocal(0, 0, 0, 5, "bb");      // 37 bytes, stepped by its uncompressed size
  const Bytes dd = ZipLocal(0x08, 8, 0, 0, "dd");  // 32 bytes: a data-descriptor entry
  // In the first row the ten filler bytes before the end record and its 3-byte comment both belong
  // to the total: 41 + 37 + 10 + 22 + 3 = 113. The version is the number split into tens and
  // units, so 20 prints as 2.0 and 63 as 6.3.
  std::vector<Case> cases = {
      {"end record", "zip", Cat({a, b, Bytes(10, 'x'), ZipEnd(0, 2, 2, 3)}), 0, true,
       "ZIP archive, version: 2.0, file count: 2, total size: 113 bytes", 41 + 37 + 10 + 25, 0, 250},
      {"no entries in the end record", "zip", Cat({a, b, ZipEnd(0, 0, 0, 0)}), 0, true,
       "ZIP archive, version: 2.0, missing end-of-central-directory header, total size: 78 bytes", 78},
      {"other disk", "zip", Cat({a, b, ZipEnd(1, 2, 2, 0)}), 0, true,
       "ZIP archive, version: 2.0, missing end-of-central-directory header, total size: 78 bytes", 78},
      {"counts differ, later record", "zip", Cat({a, ZipEnd(0, 1, 2, 0), Bytes(5, 'q'), ZipEnd(0, 7, 7, 0)}), 0, true,
       "ZIP archive, version: 2.0, file count: 7, total size: 90 bytes", 41 + 22 + 5 + 22},
      {"data descriptor entries", "zip", Cat({a, dd, Bytes{0xFF}}), 0, true,
       "ZIP archive, version: 2.0, missing end-of-central-directory header, total size: 73 bytes", 73},
      {"last entry past the end", "zip",
       [&] {
         Bytes d = Cat({a, ZipLocal(0, 0, 100, 100, "c")});
         // Just the 30-byte header and the one-byte name of the second entry stay. Its 100 bytes
         // of data are missing, yet the walk steps by the declared size, so the expected total of
         // 41 + 131 = 172 lies beyond the 72 bytes of the buffer.
         d.resize(41 + 31);
         return d;
       }(),
       0, true, "ZIP archive, version: 2.0, missing end-of-central-directory header, total size: 172 bytes", 172},
      {"unused flags", "zip", ZipLocal(0x4000, 8, 1, 1, "a"), 0, false, "zip: unused flags set"},
      {"method", "zip", ZipLocal(0, 7, 1, 1, "a"), 0, false, "zip: unsupported compression method 7"},
      {"short", "zip", Bytes{0x50, 0x4B, 0x03, 0x04, 0}, 0, false, "zip: failed to parse local file header"},
      {"empty entry", "zip", ZipLocal(0, 0, 0, 0, ""), 0, true,
       "ZIP archive, version: 2.0, missing end-of-central-directory header, total size: 30 bytes", 30},
      {"dahua", "dahua_zip", [&] { Bytes d = Cat({a, ZipEnd(0, 1, 1, 0)}); d[0] = 0x44; d[1] = 0x48; return d; }(), 0,
       true, "Dahua ZIP archive, version: 2.0, file count: 1, total size: 63 bytes", 63},
      {"dahua rejected", "dahua_zip", ZipLocal(0x4000, 8, 1, 1, "a"), 0, false, "dahua_zip: zip: unused flags set"},
      {"version digits", "zip", ZipLocal(0, 0, 1, 1, "v", 63), 0, true,
       "ZIP archive, version: 6.3, missing end-of-central-directory header, total size: 32 bytes"},
  };
  RunCases(cases);
}

// ---- tar ----

Bytes TarHeader(std::string_view name, int64_t size, std::string_view magic = "ustar") {
  // Starting from zeros leaves the unused fields empty and ends each text field with a NUL, among
  // them the magic, which the larger tar test searches for as "ustar" plus NUL.
  Bytes h(512, 0);
  Put(h, 0, B(name));
  char num[32];
  std::snprintf(num, sizeof num, "%011llo", static_cast<unsigned long long>(size));
  // Eleven octal digits, without the terminator: a size of 100 is stored as 00000000144. The byte
  // after them stays zero.
  Put(h, 124, B(std::string_view(num, 11)));
  Put(h, 257, B(magic));
  // A tar checksum is taken with its own eight bytes read as blanks, so they must be filled before
  // the sum is formed.
  Put(h, 148, B("        "));
  int64_t sum = 0;
  for (uint8_t c : h) sum += c;
  std::snprintf(num, sizeof num, "%06llo", static_cast<unsigned long long>(sum));
  // Seven bytes are copied: six octal digits and the NUL that snprintf wrote. The eighth byte
  // keeps its blank.
  Put(h, 148, B(std::string_view(num, 7)));
  return h;
}
Bytes TarEntry(std::string_view name, int64_t size) {
  Bytes e = TarHeader(name, size);
  // One header block plus the data rounded up to whole blocks: size 0 gives 512 bytes, 1 gives
  // 1024 and 513 gives 1536.
  e.resize(512 * (1 + static_cast<size_t>((size + 511) / 512)), 'd');
  return e;
}

// The parser is handed the offset of the magic, 257 bytes into the header, and reports the start
// of the header. That is why 256 is too early for any header, and why 512 + 257 gives start 512.
// Nine files still get confidence 128, ten get 250.
TEST(TarballParser, Cases) {
  Bytes ten;
  // Sizes 0 to 900 in steps of 100: one entry without data, five with one data block and four with
  // two, so ten_size is 512 + 5 * 1024 + 4 * 1536 = 11,776.
  for (int i = 0; i < 10; ++i) ten = Cat({ten, TarEntry("f" + std::to_string(i), i * 100)});
  const int64_t ten_size = static_cast<int64_t>(ten.size());
  Bytes blank_sum = TarHeader("x", 0);
  // A checksum field that reads as zero. The magic is intact, so the parser gets as far as the
  // archive's contents and then answers that the archive is too small.
  Put(blank_sum, 148, B(" 0000000"));
  // An entry needs its magic as well as its checksum: the second header of the "no ustar" row sums
  // correctly and is still left out of count and size. The size may reach past the buffer, since
  // 5000 bytes of data fill ten blocks and with the header make 11, while 600 bytes are there.
  std::vector<Case> cases = {
      {"one empty file", "tarball", Cat({TarEntry("e", 0), Bytes(1024, 0)}), 257, true,
       "POSIX tar archive, file count: 1", 512, 0, 128},
      {"ten files", "tarball", Cat({ten, Bytes(1024, 0)}), 257, true, "POSIX tar archive, file count: 10", ten_size, 0,
       250},
      {"nine of them from the second", "tarball", Cat({ten, Bytes(1024, 0)}), 512 + 257, true,
       "POSIX tar archive, file count: 9", ten_size - 512, 512, 128},
      {"too early", "tarball", Bytes(600, 0), 256, false, "tarball: invalid start offset"},
      {"blank checksum", "tarball", Cat({blank_sum, Bytes(512, 0)}), 257, false, "tarball: archive too small"},
      {"checksum passes, no ustar", "tarball", Cat({TarEntry("a", 1), TarHeader("b", 0, "xxxxx")}), 257, true,
       "POSIX tar archive, file count: 1", 1024},
      {"data past the end", "tarball", [] { Bytes d = TarEntry("big", 5000); d.resize(600); return d; }(), 257, true,
       "POSIX tar archive, file count: 1", 512 * 11},
  };
  RunCases(cases);
}

// ---- 7-zip ----

Bytes SevenZip(const Bytes& next, uint64_t gap, bool good_next_crc = true) {
  // The start header is 32 bytes, and the gap is counted from its end, so the total is 32 + gap +
  // next.size(): 32 + 40 + 11 = 83 in the first case.
  Bytes d = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  PutLE(d, 12, gap, 8);
  PutLE(d, 20, next.size(), 8);
  // Flipping a single bit spoils just this value. The start header's CRC is taken afterwards and
  // still matches, so the parser gets as far as comparing the next header.
  PutLE(d, 28, binfmt::CRC32(next) ^ (good_next_crc ? 0U : 1U), 4);
  // This has to come after the three fields above, because it covers bytes 12 to 31, where they
  // lie.
  PutLE(d, 8, binfmt::CRC32(kit::ByteView(d).subspan(12, 20)), 4);
  d.resize(32 + gap, 'g');
  return Cat({d, next});
}

TEST(SevenZipParser, Cases) {
  Bytes bad_crc = SevenZip(B("hdr"), 4);
  // Spoils the stored CRC itself and leaves the bytes it covers as they were.
  bad_crc[8] ^= 1;
  Bytes huge = SevenZip({}, 0);
  // An offset so large that adding the 32 header bytes would overflow a signed 64-bit number. The
  // parser has to refuse it by comparing with the data left, not by trusting the sum.
  PutLE(huge, 12, 0x7FFFFFFFFFFFFFF0ULL, 8);
  // Without a fresh CRC the changed offset would already fail the header check, and the range
  // check would not be reached.
  PutLE(huge, 8, binfmt::CRC32(kit::ByteView(huge).subspan(12, 20)), 4);
  std::vector<Case> cases = {
      {"next header after a gap", "7zip", Cat({SevenZip(B("next header"), 40), Bytes(9, 0)}), 0, true,
       "7-zip archive data, version 0.4, total size: 83 bytes", 83, 0, 250},
      {"empty next header", "7zip", SevenZip({}, 16), 0, true, "7-zip archive data, version 0.4, total size: 48 bytes",
       48},
      {"header CRC", "7zip", bad_crc, 0, false, "7zip: header CRC mismatch"},
      {"next header CRC", "7zip", SevenZip(B("abc"), 0, false), 0, false, "7zip: next header CRC mismatch"},
      {"next header cut", "7zip", [] { Bytes d = SevenZip(B("abc"), 0); d.pop_back(); return d; }(), 0, false,
       "7zip: not enough data for next header CRC"},
      {"offset beyond any buffer", "7zip", huge, 0, false, "7zip: not enough data for next header CRC"},
      {"short", "7zip", Bytes(31, 0), 0, false, "7zip: failed to parse header"},
  };
  RunCases(cases);
}

// ---- RAR ----

TEST(RarParser, Cases) {
  const Bytes v4 = B("Rar!\x1A\x07");
  // The total ends with the seven bytes of the end marker: 6 + 1 + 10 + 7 = 24. The five zero
  // bytes behind it must not be counted.
  Bytes v4m = Cat({v4, Bytes{0}, Bytes(10, 'r'), Bytes{0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00}, Bytes(5, 0)});
  // The byte after the six common ones selects the version, 0 for 4 and 1 for 5, and each version
  // has its own end marker. Here the marker follows at once: 7 + 8 = 15.
  Bytes v5m = Cat({v4, Bytes{1}, Bytes{0x1D, 0x77, 0x56, 0x51, 0x03, 0x05, 0x04, 0x00}});
  // A missing end marker does not reject the archive. It is accepted with size 0 and a note in the
  // description, as when the version byte is changed to 0 and the version 5 marker no longer
  // counts.
  std::vector<Case> cases = {
      {"v4 with end", "rar", v4m, 0, true, "RAR archive, version: 4, total size: 24 bytes", 24, 0, 128},
      {"v5 with end", "rar", v5m, 0, true, "RAR archive, version: 5, total size: 15 bytes", 15},
      {"v5 marker is not v4's", "rar", [&] { Bytes d = v5m; d[6] = 0; return d; }(), 0, true,
       "RAR archive, version: 4, total size: 0 bytes (failed to locate RAR EOF)", 0},
      {"version 2", "rar", Cat({v4, Bytes{2}}), 0, false, "rar: unknown version 2"},
      {"short", "rar", v4, 0, false, "rar: failed to parse header"},
  };
  RunCases(cases);
}

// ---- Cabinet ----

Bytes Cab(uint32_t size, uint8_t major, uint8_t minor, uint16_t flags, uint16_t extra) {
  // Builds the 40 bytes the parser reads first: one folder, two files, and the bytes not set here
  // zero. The extra size at 36 is stored whatever the flags say, so the two can contradict each
  // other.
  Bytes d = B("MSCF");
  d.resize(40, 0);
  PutLE(d, 8, size, 4);
  d[24] = minor;
  d[25] = major;
  PutLE(d, 26, 1, 2);
  PutLE(d, 28, 2, 2);
  PutLE(d, 30, flags, 2);
  PutLE(d, 36, extra, 2);
  return d;
}

// The extra header matters when flag 0x04 is set: its size must then be 20, and it must lie inside
// the data. The plain row stores 20 without the flag and is still read as an ordinary 64-byte
// cabinet.
TEST(CabParser, Cases) {
  Bytes reserve = Cab(100, 1, 3, 0x04, 20);
  // The extra header says where the appended data begins and how long it is. The beginning must
  // equal the cabinet size of 100, and the length of 30 is added to it for a total of 130.
  PutLE(reserve, 44, 100, 4);
  PutLE(reserve, 48, 30, 4);
  reserve.resize(130, 0);
  Bytes mismatch = reserve;
  // One byte short of the cabinet size is enough for the mismatch.
  PutLE(mismatch, 44, 99, 4);
  Bytes reserved_set = Cab(40, 1, 3, 0, 0);
  reserved_set[20] = 1;
  std::vector<Case> cases = {
      {"plain", "cab", Cat({Cab(64, 1, 3, 0, 20), Bytes(24, 0)}), 0, true,
       "Microsoft Cabinet archive, file count: 2, folder count: 1, header size: 40, total size: 64 bytes", 64, 0, 128},
      {"appended data", "cab", reserve, 0, true,
       "Microsoft Cabinet archive, file count: 2, folder count: 1, header size: 40, total size: 130 bytes", 130},
      {"extra data offset", "cab", mismatch, 0, false, "cab: extra data offset mismatch"},
      {"flag with another size", "cab", Cab(40, 1, 3, 0x04, 4), 0, false,
       "cab: extra data flag set but wrong extra header size"},
      {"extra header cut", "cab", Cab(40, 1, 3, 0x04, 20), 0, false, "cab: not enough data for extra header"},
      {"version 1.2", "cab", Cab(40, 1, 2, 0, 0), 0, false, "cab: invalid version 1.2"},
      {"reserved", "cab", reserved_set, 0, false, "cab: reserved fields not zero"},
      {"too big", "cab", Cab(41, 1, 3, 0, 0), 0, false, "cab: reported size exceeds available data"},
      {"short", "cab", Bytes(39, 0), 0, false, "cab: failed to parse header"},
  };
  RunCases(cases);
}

// ---- deb ----

// An ar archive: "debian-binary", then two members of the given sizes, each
// member's data laid right after its header (no padding byte).
Bytes Deb(std::string_view control_size, int64_t control_len, std::string_view data_size, int64_t data_len) {
  Bytes d = B("!<arch>\ndebian-binary   ");
  d.resize(8 + 60, ' ');
  // The size field is ten characters wide and the two closing bytes of a member header follow it,
  // which fills the 60 bytes exactly.
  Put(d, 8 + 48, B("4         `\n"));
  Put(d, 68, B("2.0\n"));
  Bytes h(60, ' ');
  Put(h, 0, B("control.tar.xz"));
  // This header starts at 72, so its size field is at 120 to 129 and the control data begins at
  // 132. The size is passed as text apart from the real length, so a case can make them differ or
  // use something that is not a number.
  Put(h, 48, B(control_size));
  d = Cat({d, h, Bytes(static_cast<size_t>(control_len), 'C')});
  Bytes h2(60, ' ');
  Put(h2, 0, B("data.tar.xz"));
  Put(h2, 48, B(data_size));
  return Cat({d, h2, Bytes(static_cast<size_t>(data_len), 'D')});
}

// The total is the two member sizes plus 192 bytes that do not vary: 8 for the archive magic, 4
// for the version text and three headers of 60. For 10 and 20 that gives 222. The data header is
// found by way of the control size, so a control size of 900 makes the data size field
// unreachable. Cutting at 129 takes the last byte of the control size field.
TEST(DebParser, Cases) {
  std::vector<Case> cases = {
      {"unpadded", "deb", Deb("10", 10, "20", 20), 0, true, "Debian package file, total size: 222 bytes", 222, 0, 250},
      {"minus sign", "deb", Deb("-10", 10, "20", 20), 0, false, "deb: invalid control file size: -10"},
      {"not a number", "deb", Deb("1x", 10, "20", 20), 0, false, "deb: invalid control file size: 1x"},
      {"bad data size", "deb", Deb("10", 10, "zz", 20), 0, false, "deb: invalid data file size: zz"},
      {"data size too big", "deb", Deb("10", 10, "21", 20), 0, false, "deb: reported size exceeds available data"},
      {"cut early", "deb", [] { Bytes d = Deb("10", 10, "20", 20); d.resize(129); return d; }(), 0, false,
       "deb: not enough data for control file size"},
      {"control runs past", "deb", Deb("900", 10, "20", 20), 0, false, "deb: not enough data for data file size"},
  };
  RunCases(cases);
  // An odd control member padded to even as ar writes it: the data size is
  // read one byte early, where trimming drops the padding byte.
  Bytes padded = Deb("9", 9, "20", 20);
  // The padding goes in at 141, right after the nine control bytes, and moves the data header to
  // 142. The parser still looks for the size field at 132 + 9 + 48 = 189 instead of 190.
  padded.insert(padded.begin() + 8 + 60 + 4 + 60 + 9, '\n');
  const Verdict v = Judge("deb", padded, 0);
  EXPECT_TRUE(v.ok) << v.text;
  // The padding byte is left out, so the reported 221 is one less than the length of the buffer.
  EXPECT_EQ(v.size, 9 + 20 + 192);
}

// ---- cpio ----

Bytes CpioEntry(std::string_view name, size_t size, std::string_view magic = "070701") {
  // Six magic characters and 13 fields of eight hex digits make a 110-byte header. The fields set
  // are the file size (6) and the name length with its NUL (11). The rest stay zero, also the
  // checksum field in the 070702 entries, which the parser accepts all the same.
  Bytes e = B(magic);
  char f[16];
  for (int i = 0; i < 13; ++i) {
    size_t v = 0;
    if (i == 6) v = size;
    if (i == 11) v = name.size() + 1;
    std::snprintf(f, sizeof f, "%08zX", v);
    e = Cat({e, B(std::string_view(f, 8))});
  }
  // The name with its NUL and then the data are each padded so that the next part starts at a
  // multiple of four from the start of the entry.
  e = Cat({e, B(name), Bytes{0}});
  while (e.size() % 4 != 0) e.push_back(0);
  e.resize(e.size() + size, 'x');
  while (e.size() % 4 != 0) e.push_back(0);
  return e;
}

TEST(CpioParser, Cases) {
  const Bytes trailer = CpioEntry("TRAILER!!!", 0);
  // Pins the 124 used in the expected sizes here and in the fixture test: 110 + 11 = 121, padded
  // to 124.
  ASSERT_EQ(trailer.size(), 124u);
  const Bytes one = CpioEntry("file", 5);
  // The archive must reach a complete trailer by way of entries with magic 070701 or 070702, and
  // at least one file must come before it. Zero bytes after the trailer do not count towards the
  // size.
  std::vector<Case> cases = {
      {"one file", "cpio", Cat({one, trailer, Bytes(100, 0)}), 0, true, "CPIO ASCII archive, file count: 1",
       static_cast<int64_t>(one.size()) + 124, 0, 250},
      {"crc entries", "cpio", Cat({CpioEntry("a", 1, "070702"), CpioEntry("b", 2, "070702"), CpioEntry("TRAILER!!!", 0, "070702"), Bytes(4, 0)}), 0, true,
       "CPIO ASCII archive, file count: 2"},
      {"starts with the trailer", "cpio", Cat({trailer, Bytes(4, 0)}), 0, false, "cpio: no valid archive found"},
      {"other magic ends it", "cpio", Cat({one, CpioEntry("x", 0, "070707"), trailer}), 0, false,
       "cpio: no valid archive found"},
      {"no trailer", "cpio", Cat({one, one}), 0, false, "cpio: no valid archive found"},
      {"trailer cut to 110 bytes", "cpio",
       [&] {
         // The trailer's header is whole but its name is missing, so it cannot be recognised as
         // the trailer.
         Bytes d = Cat({one, trailer});
         d.resize(one.size() + 110);
         return d;
       }(),
       0, false, "cpio: no valid archive found"},
  };
  RunCases(cases);
}

// ---- ARJ ----

Bytes Arj(uint8_t n, uint8_t ver, uint8_t min_ver, uint8_t os, uint8_t method, uint8_t type, uint8_t flags,
          std::string_view name) {
  // The sizes 1234 and 5678 are fixed so that the expected text can be shared between cases. The
  // parser's header size is n, at byte 4, not the 40 at byte 2.
  Bytes d = {0x60, 0xEA, 40, 0, n, ver, min_ver, os, flags, method, type, 0};
  PutLE(d, 12, 0, 4);
  PutLE(d, 16, 1234, 4);
  PutLE(d, 20, 5678, 4);
  // The name starts at n + 4, so the fixed part is stretched to just there: 34 bytes for n = 30.
  d.resize(static_cast<size_t>(n) + 4, 0);
  d = Cat({d, B(name), Bytes{0, 0}});
  return d;
}

// The version must stay below 17 and not be less than the minimum version. The first row's flags
// 0x35 are the bits 0x01, 0x04, 0x10 and 0x20, hence four flag names. The size reported is the
// header size of 30, not the size of the file packed behind it.
TEST(ArjParser, Cases) {
  const std::string rest =
      ", original file date: 1970-01-01 00:00:00, compressed file size: 1234, uncompressed file size: 5678, os: ";
  std::vector<Case> cases = {
      {"binary", "arj", Arj(30, 11, 1, 2, 1, 0, 0x35, "a.txt"), 0, true,
       "ARJ archive data, header size: 30, version 11, minimum version to extract: 1, flags: "
       "password|multi-volume|slash-switched|backup, compression method: compressed most, file type: binary, "
       "original name: a.txt" + rest + "UNIX",
       30, 0, 128},
      {"comment header", "arj", Arj(30, 2, 1, 0, 0, 2, 0, "c"), 0, true,
       "ARJ archive data, header size: 30, version 2, minimum version to extract: 1, flags: no password, compression "
       "method: stored, file type: comment header, original name: c" + rest + "MS-DOS"},
      {"version 17", "arj", Arj(30, 17, 1, 0, 0, 0, 0, "a"), 0, false, "arj: invalid version info"},
      {"min above version", "arj", Arj(30, 2, 3, 0, 0, 0, 0, "a"), 0, false, "arj: invalid version info"},
      {"host OS", "arj", Arj(30, 2, 1, 10, 0, 0, 0, "a"), 0, false, "arj: unknown host OS 10"},
      {"method", "arj", Arj(30, 2, 1, 0, 5, 0, 0, "a"), 0, false, "arj: unknown compression method 5"},
      {"type", "arj", Arj(30, 2, 1, 0, 0, 5, 0, "a"), 0, false, "arj: unknown file type 5"},
      {"compressed size sign", "arj", [] { Bytes d = Arj(30, 2, 1, 0, 0, 0, 0, "a"); d[19] = 0x80; return d; }(), 0,
       false, "arj: negative compressed file size"},
  };
  RunCases(cases);
  // No room for the name: N + 4 reaches the end of the buffer.
  Bytes tight = Arj(24, 2, 1, 0, 0, 0, 0, "");
  // With n = 24 the name would start at 28, the very end. The parser must take it as empty and
  // still accept, not read beyond the buffer.
  tight.resize(28);
  const Verdict v = Judge("arj", tight, 0);
  ASSERT_TRUE(v.ok) << v.text;
  EXPECT_NE(v.text.find("original name: , original file date"), std::string::npos);
  // The two calls differ in the file type alone: a comment header (2) leaves extraction open, a
  // binary file (0) is marked as declined.
  ParseOutcome r = Parse1("arj", Arj(30, 2, 1, 0, 0, 2, 0, "c"), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ExtractionDeclined);
  r = Parse1("arj", Arj(30, 2, 1, 0, 0, 0, 0, "c"), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ExtractionDeclined);
}

// ---- ISO 9660 ----

Bytes Iso(size_t at, uint32_t blocks, uint16_t block_size) {
  // The offset is that of the volume descriptor, which sits 0x8000 bytes into an image, so the
  // parser's start is the offset less 0x8000 and smaller offsets are refused.
  Bytes d(at, 0);
  d = Cat({d, Bytes{0x01, 'C', 'D', '0', '0', '1', 0x01, 0x00}});
  d.resize(at + 140, 0);
  // ISO 9660 stores its numbers twice, low byte first and then high byte first. The value 20
  // becomes 14 00 00 00 00 00 00 14, and the parser compares the two halves.
  auto both32 = [&](size_t p, uint32_t v) {
    PutLE(d, at + p, v, 4);
    for (int i = 0; i < 4; ++i) d[at + p + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  auto both16 = [&](size_t p, uint16_t v) {
    PutLE(d, at + p, v, 2);
    d[at + p + 2] = static_cast<uint8_t>(v >> 8);
    d[at + p + 3] = static_cast<uint8_t>(v);
  };
  both32(80, blocks);
  both16(120, 1);
  both16(124, 1);
  both16(128, block_size);
  both32(132, 10);
  return d;
}

// The size is blocks times block size: 20 * 2048 = 40,960, and 3 * 512 = 1536 for the image that
// starts at 0x1000.
TEST(Iso9660Parser, Cases) {
  Bytes mismatch = Iso(0x8000, 20, 2048);
  // Byte 131 is the last of the high-byte-first copy of the block size, so the two copies no
  // longer agree.
  mismatch[0x8000 + 131] ^= 1;
  Bytes unused = Iso(0x8000, 20, 2048);
  unused[0x8000 + 72] = 1;
  std::vector<Case> cases = {
      {"at 32768", "iso9660", Iso(0x8000, 20, 2048), 0x8000, true, "ISO9660 primary volume, total size: 40960 bytes",
       40960, 0, 250},
      {"further in", "iso9660", Iso(0x9000, 3, 512), 0x9000, true, "ISO9660 primary volume, total size: 1536 bytes",
       1536, 0x1000},
      {"too early", "iso9660", Iso(100, 20, 2048), 100, false, "iso9660: not enough data before magic offset"},
      {"block size", "iso9660", mismatch, 0x8000, false, "iso9660: block_size mismatch"},
      {"unused", "iso9660", unused, 0x8000, false, "iso9660: unused fields not zero"},
      {"cut", "iso9660", [] { Bytes d = Iso(0x8000, 1, 1); d.resize(0x8000 + 72); return d; }(), 0x8000, false,
       "iso9660: not enough data for header"},
  };
  RunCases(cases);
}

// ---- Real archives of Debian tools, embedded in filler ----

class ArchiveFixtures : public testkit::TempDirTest {
 protected:
  ArchiveFixtures() : TempDirTest("quillmora-rodizova-archives") {}
  Bytes Make(const std::string& out, const std::string& cmd) {
    // The command runs in a subshell so that whatever its parts print is dropped together, while
    // redirections to files inside it still work.
    testkit::Shell("cd " + dir_ + " && (" + cmd + ") >/dev/null 2>&1");
    return testkit::ReadBytes(tmp_.Path(out));
  }
  void Files(const std::string& sub, int n) {
    testkit::Shell("mkdir -p " + dir_ + "/" + sub);
    // File i holds 100 + 37 * i copies of one letter, at most 433 bytes, so in a tar each file
    // takes one header block and one data block.
    for (int i = 0; i < n; ++i) tmp_.Write(sub + "/f" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(100 + 37 * i), static_cast<char>('a' + i % 26)));
  }
};

// Filler of bytes 0xA0..0xBF: no catalogue magic begins there.
Bytes Filler(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& c : b) c = static_cast<uint8_t>(0xA0 + rng() % 32);
  return b;
}

// One archive with what the scan must say of it. The row is compared with the result's name, and
// description_has needs to be just a part of the description.
struct Planted {
  std::string row;
  Bytes bytes;
  int64_t size;  // the size the parser must report, -1: not checked here
  std::string description_has;
};

// A missing tool skips the whole test before anything is made. The expected sizes are worked out
// from the archives themselves, because the tools' output can vary.
TEST_F(ArchiveFixtures, FoundInFillerWithTheirSizes) {
  for (const char* t : {"gzip", "zip", "tar", "7z", "gcab", "dpkg-deb", "cpio", "arj", "genisoimage"}) {
    if (!testkit::HaveTool(t)) GTEST_SKIP() << t << " is not installed";
  }
  Files("nine", 9);
  Files("ten", 10);
  tmp_.Write("text.txt", std::string(5000, 'q'));
  std::vector<Planted> planted;
  // A second, simpler walk to check the parser against: it trusts the size fields and stops at the
  // first zero block, so the padding tar adds at the end is left out. The nine files give 9 * 1024
  // = 9216.
  auto tar_size = [](const Bytes& t) {
    // Entries up to the first all-zero block.
    size_t p = 0;
    while (p + 512 <= t.size() && std::any_of(t.begin() + static_cast<ptrdiff_t>(p),
                                              t.begin() + static_cast<ptrdiff_t>(p + 512), [](uint8_t c) { return c != 0; })) {
      const int64_t sz = std::stoll(std::string(t.begin() + static_cast<ptrdiff_t>(p + 124),
                                                t.begin() + static_cast<ptrdiff_t>(p + 135)), nullptr, 8);
      p += 512 * static_cast<size_t>(1 + (sz + 511) / 512);
    }
    return static_cast<int64_t>(p);
  };
  // The last mv puts keep.txt.gz in place of the first n.gz, so the archive read back carries the
  // name keep.txt.
  const Bytes gz_named = Make("n.gz", "gzip -c text.txt > n.gz && cp text.txt keep.txt && gzip -f keep.txt && mv keep.txt.gz n.gz");
  // With -n gzip stores no name, so the operating system must follow directly in the description.
  const Bytes gz_plain = Make("p.gz", "gzip -n -c text.txt > p.gz");
  planted.push_back({"gzip", gz_named, -1, "original file name: \"keep.txt\""});
  planted.push_back({"gzip", gz_plain, -1, "gzip compressed data, operating system: Unix"});
  const Bytes zip = Make("a.zip", "zip -q -X -r a.zip nine");
  planted.push_back({"zip", zip, static_cast<int64_t>(zip.size()), "file count: 10"});  // nine files and their directory
  for (const char* fmt : {"ustar", "gnu"}) {
    for (const char* dir : {"nine", "ten"}) {
      const std::string out = std::string(fmt) + dir + ".tar";
      const Bytes t = Make(out, "tar --format=" + std::string(fmt) + " -cf " + out + " " + dir + "/*.txt");
      const bool ten = std::string(dir) == "ten";
      planted.push_back({"tarball", t, tar_size(t), ten ? "file count: 10" : "file count: 9"});
    }
  }
  const Bytes sz7 = Make("a.7z", "7z a -bd a.7z nine");
  planted.push_back({"7zip", sz7, static_cast<int64_t>(sz7.size()), "7-zip archive data, version 0."});
  const Bytes cab = Make("a.cab", "gcab -c a.cab nine/f0.txt nine/f1.txt");
  planted.push_back({"cab", cab, static_cast<int64_t>(cab.size()), "file count: 2, folder count: 1"});
  testkit::Shell("mkdir -p " + dir_ + "/pkg/DEBIAN && printf 'Package: q\\nVersion: 1\\nArchitecture: all\\n"
                 "Maintainer: q <q@q>\\nDescription: q\\n' > " + dir_ + "/pkg/DEBIAN/control && cp -r " + dir_ +
                 "/nine " + dir_ + "/pkg/");
  const Bytes deb = Make("a.deb", "dpkg-deb --root-owner-group -Zgzip -b pkg a.deb");
  {
    // Members are padded to even lengths; the parser counts none of it.
    const int64_t control = std::stoll(std::string(deb.begin() + 120, deb.begin() + 130));
    // Here the padding has to be counted to find the real data header, unlike in the size expected
    // from the parser.
    const size_t h3 = 132 + static_cast<size_t>(control + control % 2);
    const int64_t data = std::stoll(std::string(deb.begin() + static_cast<ptrdiff_t>(h3 + 48),
                                                deb.begin() + static_cast<ptrdiff_t>(h3 + 58)));
    planted.push_back({"deb", deb, control + data + 192, "Debian package file, total size: "});
  }
  for (const char* fmt : {"newc", "crc"}) {
    const std::string out = std::string(fmt) + ".cpio";
    const Bytes c = Make(out, "ls nine/*.txt | cpio -o -H " + std::string(fmt) + " > " + out);
    const std::string s(c.begin(), c.end());
    const size_t trailer = s.find("TRAILER!!!");
    ASSERT_NE(trailer, std::string::npos);
    // The name lies 110 bytes into the trailer entry, so going back by 110 gives its start and 124
    // more its end. Blocks of zeros that cpio writes after it are not part of the size.
    planted.push_back({"cpio", c, static_cast<int64_t>(trailer - 110 + 124), "file count: 9"});
  }
  const Bytes arj = Make("a.arj", "arj a a.arj nine/f0.txt");
  // Byte 4 is the header size, which is what the parser reports for this format.
  planted.push_back({"arj", arj, arj.size() > 4 ? arj[4] : -1, "ARJ archive data, header size: "});
  const Bytes iso = Make("a.iso", "genisoimage -quiet -o a.iso nine");
  planted.push_back({"iso9660", iso, static_cast<int64_t>(iso.size()), "ISO9660 primary volume, total size: "});

  // The fixed seed makes the filler and the offsets the same in every run.
  std::mt19937 rng(77);
  const Scanner scanner = New();
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.row + " " + p.description_has);
    ASSERT_FALSE(p.bytes.empty());
    const size_t at = 1000 + rng() % 3000;
    // The 2000 bytes behind the archive tell a size that was really worked out from one that just
    // runs to the buffer's end.
    const Bytes doc = Cat({Filler(rng, at), p.bytes, Filler(rng, 2000)});
    const std::vector<SignatureResult> rs = scanner.Scan(doc);
    // Other results are allowed, as parts of an archive may match rows of their own. What matters
    // is the right row at the exact start.
    auto hit = std::find_if(rs.begin(), rs.end(), [&](const SignatureResult& r) {
      return r.Name == p.row && r.Offset == static_cast<int64_t>(at);
    });
    ASSERT_NE(hit, rs.end());
    if (p.size >= 0) {
      EXPECT_EQ(hit->Size, p.size);
    }
    EXPECT_NE(hit->Description.find(p.description_has), std::string::npos) << hit->Description;
    if (p.row == "gzip") {
      EXPECT_EQ(hit->Size, static_cast<int64_t>(doc.size() - at));  // to the buffer's end
    }
  }
}

// ---- Hostile buffers: one window and one byte, work linear ----

constexpr size_t kWindowPlusOne = 34603008 + 1;

// Every magic of the buffer handed to its parser in order, as the scan
// does, through one context; the work done is the walk steps taken plus
// the bytes searched, which a quadratic parser would make grow with the
// square of the hits.
struct Work {
  int64_t accepted = 0;
  int64_t steps = 0;
  int64_t searched = 0;
  int64_t crc = 0;
  // The entries remembered by the context's walks and the limit on them. The tar and zip tests
  // hold one against the other, so speed is not bought with unbounded memory.
  size_t memo = 0;
  size_t memo_cap = 0;
};
Work HitsOf(std::string_view row, const Bytes& data, const Bytes& magic, int64_t back = 0) {
  // One context for all the hits, because what one call learned must serve the next; with a new
  // one for each hit the counters would say nothing about the scan.
  ScanContext ctx(data);
  ParserFn p = ParserOf(row);
  Work w;
  const std::string_view hay(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string_view needle(reinterpret_cast<const char*>(magic.data()), magic.size());
  // Moving on by one byte and not by the needle's length finds each place where the magic occurs,
  // including inside an archive already accepted.
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    if (p(data, static_cast<int64_t>(at), ctx)) w.accepted += 1;
  }
  (void)back;
  w.steps = ctx.WalkSteps();
  w.searched = ctx.SearchedBytes();
  w.crc = ctx.CrcBytes();
  w.memo = ctx.WalkMemoSize();
  w.memo_cap = ctx.WalkMemoCap();
  return w;
}

TEST(ArchiveHostile, TarOfManyOneByteFiles) {
  Bytes data;
  data.reserve(kWindowPlusOne);
  const Bytes e = TarEntry("f", 1);
  for (int i = 0; i < 60000; ++i) data.insert(data.end(), e.begin(), e.end());
  // The window holds the first 33,792 entries and one byte of the next.
  data.resize(kWindowPlusOne);
  constexpr int64_t kFit = 33792;
  // Each header's walk joins the trail of the first within a few steps.
  const Work w = HitsOf("tarball", data, B(std::string_view("ustar\0", 6)));
  EXPECT_EQ(w.accepted, kFit);
  // Walking from each header to the end separately would take about 571 million steps; this bound
  // is 675,840.
  EXPECT_LE(w.steps, 20 * kFit);
  EXPECT_LE(w.memo, w.memo_cap);
  // The first header's answer is the whole archive, the last one's itself.
  ScanContext ctx(data);
  ParseOutcome first = ParserOf("tarball")(data, 257, ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Size, kFit * 1024);
  EXPECT_EQ(first->Confidence, 250);
  // This position is already on the trail left by the first call in the same context. The answer
  // must count from here on, one file, and not repeat the total of the whole.
  ParseOutcome last = ParserOf("tarball")(data, (kFit - 1) * 1024 + 257, ctx);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Description, "POSIX tar archive, file count: 1");
}

TEST(ArchiveHostile, ZipCutBeforeItsEndRecord) {
  Bytes data;
  data.reserve(kWindowPlusOne);
  // Each entry is 30 + 1 + 1 = 32 bytes, with a single byte of data counted by its uncompressed
  // size.
  const Bytes e = ZipLocal(0, 0, 0, 1, "f");
  for (int i = 0; i < 20000; ++i) data.insert(data.end(), e.begin(), e.end());
  // Candidate end records that are not acceptable (their two counts
  // differ; read as a local header, one names method 7 and ends the walk),
  // then filler up to one window and a byte.
  const Bytes bad_end = ZipEnd(0, 7, 8, 0);
  for (int i = 0; i < 1000; ++i) data.insert(data.end(), bad_end.begin(), bad_end.end());
  data.resize(kWindowPlusOne, 0xA5);
  const Work w = HitsOf("zip", data, Bytes{0x50, 0x4B, 0x03, 0x04});
  EXPECT_EQ(w.accepted, 20000);
  EXPECT_LE(w.steps, 20 * (20000 + 1000));
  // The search for an end record passes a thousand false ones and finds none that fits. Four
  // passes over the buffer are allowed for all 20,000 headers together, where one search for each
  // would need thousands.
  EXPECT_LE(w.searched, 4 * static_cast<int64_t>(data.size()));
  EXPECT_LE(w.memo, w.memo_cap);
  const Verdict v = Judge("zip", data, 0);
  // With no acceptable end record the size is the end of the walk: 640,000 bytes, right before the
  // first false record.
  EXPECT_EQ(v.size, 20000 * 32);
}

TEST(ArchiveHostile, BackToBackGzipHeadersWithOneLateNul) {
  // Headers with the name flag and non-zero timestamp, flag and OS bytes,
  // back to back over 2 MiB, then filler without a NUL up to the last byte
  // of a window and one: every name runs through the later headers to the
  // one NUL at the end.
  const Bytes h = {0x1F, 0x8B, 0x08, 0x08, 0x01, 0x01, 0x01, 0x01, 0x02, 0x03};
  // 2,097,152 / 10 gives 209,715 headers of ten bytes each.
  constexpr size_t kHeaders = (2 << 20) / 10;
  Bytes data;
  data.reserve(kWindowPlusOne);
  for (size_t i = 0; i < kHeaders; ++i) data.insert(data.end(), h.begin(), h.end());
  data.resize(kWindowPlusOne, 'n');
  data.back() = 0;
  const Work w = HitsOf("gzip", data, Bytes{0x1F, 0x8B, 0x08});
  EXPECT_EQ(w.accepted, static_cast<int64_t>(kHeaders));
  // One search for the NUL serves every name.
  EXPECT_LE(w.searched, 2 * static_cast<int64_t>(data.size()));
  // Each description keeps 4,096 bytes of its name.
  const Verdict v = Judge("gzip", data, 0);
  ASSERT_TRUE(v.ok);
  // The first name begins with the second header, so its seven bytes after the magic must turn up
  // unchanged in the text.
  EXPECT_NE(v.text.find(std::string(reinterpret_cast<const char*>(h.data()) + 3, 7)), std::string::npos);
  EXPECT_LE(v.text.size(), 4096u + 200);

  // The same window through the scanner: every header is a candidate it
  // holds (well under its cap), as offsets and sizes only, and results are
  // made in full only when asked for.
  const Scanner scanner = New();
  BufferScan scan = scanner.ScanBuffer(data);
  EXPECT_FALSE(scan.truncated());
  // The peak equals the number of headers, so all are held at once and none twice.
  EXPECT_EQ(scan.PeakCandidates(), kHeaders);
  ASSERT_EQ(scan.size(), kHeaders);
  for (size_t i : {size_t{0}, kHeaders / 2, kHeaders - 1}) {
    EXPECT_EQ(scan.Offset(i), static_cast<int64_t>(10 * i));
    EXPECT_EQ(scan.Name(i), "gzip");
    const SignatureResult r = scan.Result(i);
    EXPECT_EQ(r.Offset, static_cast<int64_t>(10 * i));
    // A new context gives an answer that owes nothing to the scan, so the result made on demand is
    // compared with an independent one.
    ScanContext fresh(data);
    const ParseOutcome direct = ParserOf("gzip")(data, r.Offset, fresh);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(r.Description, direct->Description);
  }
  // With more headers than a scan holds, the scan stops at its cap and
  // says so.
  BufferScan capped = scanner.ScanBuffer(data, kHeaders / 4);
  EXPECT_TRUE(capped.truncated());
  EXPECT_EQ(capped.PeakCandidates(), kHeaders / 4);
}

// Start headers packed before one large next header, all naming it: half
// with its right CRC (accepted), half with a wrong one (rejected after the
// CRC); then as many naming ranges that all differ, all but the first with a
// wrong CRC. Either way the CRC work stays within two passes over the
// buffer and a little per header.
TEST(ArchiveHostile, SevenZipStartHeadersNamingOneNextHeader) {
  constexpr int64_t kHeaders = 20000;
  constexpr int64_t kNext = 16 << 20;
  for (const bool distinct : {false, true}) {
    SCOPED_TRACE(distinct ? "distinct ranges" : "one range");
    Bytes data(kWindowPlusOne);
    std::mt19937_64 rng(7);
    // With the top bit set no filler byte can be 0x37, so the signature occurs just where a header
    // is written.
    for (auto& c : data) c = static_cast<uint8_t>(rng() | 0x80);
    const int64_t next_at = static_cast<int64_t>(data.size()) - kNext - 100;
    // Can be taken before the headers are written, because they end at 64 + 32 * 20,000 = 640,064,
    // far ahead of next_at.
    const uint32_t next_crc =
        binfmt::CRC32(kit::ByteView(data).subspan(static_cast<size_t>(next_at), static_cast<size_t>(kNext)));
    for (int64_t i = 0; i < kHeaders; ++i) {
      const int64_t at = 64 + 32 * i;
      // Distinct ranges share their start and each ends one byte earlier than the one before, so
      // no two can share one finished CRC.
      const int64_t size = distinct ? kNext - i : kNext;
      // Distinct ranges: only the first header names its range's right CRC
      // (working the others out here would cost the test what the scan saves).
      const uint32_t crc = !distinct ? next_crc ^ (i % 2 == 0 ? 0U : 1U)
                           : i == 0  ? next_crc
                                     : static_cast<uint32_t>(i);
      Bytes h = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
      // The offset counts from the end of this header, so it shrinks by 32 from one to the next
      // while all of them point at the same place.
      PutLE(h, 12, static_cast<uint64_t>(next_at - at - 32), 8);
      PutLE(h, 20, static_cast<uint64_t>(size), 8);
      PutLE(h, 28, crc, 4);
      // Each start header needs a right CRC of its own, or it would be refused before the next
      // header is looked at.
      PutLE(h, 8, binfmt::CRC32(kit::ByteView(h).subspan(12, 20)), 4);
      std::copy(h.begin(), h.end(), data.begin() + at);
    }
    const Work w = HitsOf("7zip", data, Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
    EXPECT_EQ(w.accepted, distinct ? 1 : kHeaders / 2);
    if (distinct) {
      // Two passes and 8192 bytes per header come to about 233 million bytes. A full CRC for each
      // range would be about 335 billion.
      EXPECT_LE(w.crc, 2 * static_cast<int64_t>(data.size()) + kHeaders * 2 * 4096);
    } else {
      // One CRC over the 16 MiB serves the accepted and the rejected headers alike.
      EXPECT_LE(w.crc, kNext);
    }
    const Verdict v = Judge("7zip", data, 64);
    // Measured from the first header at 64 to the end of the next header; the last 100 bytes of
    // the buffer lie outside.
    EXPECT_EQ(v.size, next_at + kNext - 64);
  }
}

}  // namespace
}  // namespace quillmora::rodizova
