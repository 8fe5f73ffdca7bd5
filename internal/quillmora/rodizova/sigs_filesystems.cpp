// The filesystem family of the catalogue: "squashfs", "cramfs", "romfs",
// "ext", "fat", "ntfs", "apfs", "btrfs", "logfs".
//
// Each parser reads a fixed superblock; sizes are header values taken as
// they are (the scan drops an image that runs past the buffer), except that
// products and sums of header fields are computed saturating, so a hostile
// field never overflows: a size that does not fit counts as beyond the
// buffer, a table position that does not fit as outside it.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;
using kit::Bytes;

// ---- squashfs ----

constexpr Layout kSquashfs4{Field("magic", "u32"),          Field("inode_count", "u32"),
                            Field("modification_time", "u32"), Field("block_size", "u32"),
                            Field("fragment_count", "u32"), Field("compression_id", "u16"),
                            Field("block_log", "u16"),      Field("flags", "u16"),
                            Field("id_count", "u16"),       Field("major_version", "u16"),
                            Field("minor_version", "u16"),  Field("root_inode_ref", "u64"),
                            Field("image_size", "u64"),     Field("uid_start", "u64")};
// Superblock of versions 1 to 3, 119 bytes with the fields back to back. Fields ending in _2 are
// the 32-bit forms that versions 1 and 2 use, and their 64-bit counterparts stand near the end.
// The major version lies at byte 28, as in kSquashfs4, which lets the parser read it before
// choosing a layout.
constexpr Layout kSquashfs3{Field("magic", "u32"),
                            Field("inode_count", "u32"),
                            Field("bytes_used_2", "u32"),
                            Field("uid_start_2", "u32"),
                            Field("guid_start_2", "u32"),
                            Field("inode_table_start_2", "u32"),
                            Field("directory_table_start_2", "u32"),
                            Field("major_version", "u16"),
                            Field("minor_version", "u16"),
                            Field("block_size_1", "u16"),
                            Field("block_log", "u16"),
                            Field("flags", "u8"),
                            Field("uid_count", "u8"),
                            Field("guid_count", "u8"),
                            Field("modification_time", "u32"),
                            Field("root_inode_ref", "u64"),
                            Field("block_size", "u32"),
                            Field("fragment_entry_count", "u32"),
                            Field("fragment_table_start_2", "u32"),
                            Field("image_size", "u64"),
                            Field("uid_start", "u64"),
                            Field("guid_start", "u64"),
                            Field("inode_table_start", "u64"),
                            Field("directory_table_start", "u64"),
                            Field("fragment_table_start", "u64"),
                            Field("lookup_table_start", "u64")};
// One entry of the table at uid_start. Version 4 images are read with 64-bit entries, earlier ones
// with the 32-bit layout below.
constexpr Layout kSquashfsId64{Field("uid_block_ptr", "u64")};
constexpr Layout kSquashfsId32{Field("uid_block_ptr", "u32")};

// Key 0 must stay: the parser stores 0 for versions before 4, whose layout has no compression
// field, and a missing key would reject those images.
constexpr std::pair<int64_t, std::string_view> kSquashfsCompressionNames[] = {
    {0, "unknown"}, {1, "gzip"}, {2, "lzma"}, {3, "lzo"}, {4, "xz"}, {5, "lz4"}, {6, "zstd"},
};

// The fields the checks use, from either superblock layout.
struct SquashfsHeader {
  // Size of the superblock in use, 56 bytes for version 4 and 119 before it. It is the lower limit
  // for the uid table checks. The parser fills this struct with positional brace lists, so the
  // order of the members must not change without changing both lists.
  int64_t width = 0;
  int64_t inode_count = 0, modification_time = 0, block_size = 0, block_log = 0, compression = 0;
  int64_t major = 0, minor = 0, image_size = 0, uid_start = 0;
};

// Finds byte order and version first, copies the fields of the matching layout into
// SquashfsHeader, and then runs one set of checks for every version: image size, block size
// against its logarithm, the uid table and its first entry, and the compression id.
ParseOutcome squashfsParser(ByteView data, int64_t offset, ScanContext&) {
  // More than 120 bytes are asked for, which covers both superblock layouts. The reads of the
  // version and of the superblock below are dereferenced without a test of their own and rely on
  // this line.
  if (Remaining(data, offset) <= 120) return Fail("not enough data for squashfs header");
  Endian order = Endian::Little;
  // The byte order comes from the version field, not from which magic matched. A big-endian
  // version 4 is stored as 00 04, reads as 1024 in little endian, falls outside 1 to 4 and is read
  // again as 4.
  int64_t version = *binfmt::LE16(Slice(data, offset + 28, 2));
  if (version < 1 || version > 4) {
    order = Endian::Big;
    version = *binfmt::BE16(Slice(data, offset + 28, 2));
  }
  // Tested again because the second read may be out of range too; past this point order and
  // version belong together.
  if (version < 1 || version > 4) return Fail("invalid squashfs version");
  SquashfsHeader h;
  if (version == 4) {
    auto s = ParseAt<kSquashfs4>(data, offset, order);
    h = {StructSize(kSquashfs4),        s->get<"inode_count">(), s->get<"modification_time">(),
         s->get<"block_size">(),        s->get<"block_log">(),   s->get<"compression_id">(),
         s->get<"major_version">(),     s->get<"minor_version">(), s->get<"image_size">(),
         s->get<"uid_start">()};
  } else {
    auto s = ParseAt<kSquashfs3>(data, offset, order);
    // The 0 stands in for the compression id and leads to the name "unknown" in the description.
    h = {StructSize(kSquashfs3),    s->get<"inode_count">(),   s->get<"modification_time">(),
         s->get<"block_size">(),    s->get<"block_log">(),     0,
         s->get<"major_version">(), s->get<"minor_version">(), s->get<"image_size">(),
         s->get<"uid_start">()};
    // Versions 1 and 2 keep these two values in their 32-bit fields, so what was taken from the
    // 64-bit ones has to be replaced before any check uses it.
    if (version <= 2) {
      h.uid_start = s->get<"uid_start_2">();
      h.image_size = s->get<"bytes_used_2">();
    }
  }
  if (h.image_size <= 120) return Fail("squashfs image size too small");
  if (Remaining(data, offset) < h.image_size) return Fail("squashfs image size exceeds available data");
  // block_log must be the whole part of the base-2 logarithm: a block size of 131072 needs 17. The
  // zero test stands first so that no logarithm of zero is taken and converted to an integer.
  if (h.block_size <= 0 || h.block_log != static_cast<int64_t>(std::log2(static_cast<double>(h.block_size)))) {
    return Fail("squashfs block_size/block_log mismatch");
  }
  // A 64-bit table offset may not fit beside the match position: it lies
  // past any buffer then.
  int64_t uid_at = 0;
  const bool wraps = __builtin_add_overflow(offset, h.uid_start, &uid_at);
  if (!wraps && uid_at <= h.width) return Fail("squashfs uid table offset invalid");
  // The wrap test must come first in both conditions, since uid_at does not hold the true sum when
  // the addition overflowed.
  if (wraps || uid_at >= BufferLength(data)) return Fail("squashfs uid table out of bounds");
  int64_t pointer = 0;
  // Reads the first table entry, in the byte order found at the start and with the width that
  // belongs to the version.
  if (version == 4) {
    auto id = ParseAt<kSquashfsId64>(data, uid_at, order);
    if (!id) return Fail("squashfs uid entry parse failed");
    pointer = id->get<"uid_block_ptr">();
  } else {
    auto id = ParseAt<kSquashfsId32>(data, uid_at, order);
    if (!id) return Fail("squashfs uid entry parse failed");
    pointer = id->get<"uid_block_ptr">();
  }
  // Zero is let through. Any other pointer must lie beyond the superblock and no further than the
  // image size; for a version 4 image of 5000 bytes that means 57 to 5000.
  if (pointer != 0 && !(pointer > h.width && pointer <= h.image_size)) {
    return Fail("squashfs uid table pointer invalid");
  }
  // A string that equals none of the compression names, so that a failed lookup can be recognised.
  constexpr std::string_view kNone = "\x01";
  const std::string_view compression = lookupMap(kSquashfsCompressionNames, h.compression, kNone);
  if (compression == kNone) return Fail("squashfs unknown compression type");
  return Accepted(offset, h.image_size, ConfidenceHigh,
                Describe("%s, %s endian, version: %d.%d, compression: %s, inode count: %d, block size: %d, image "
                         "size: %d bytes, created: %s",
                         "SquashFS file system", order == Endian::Big ? "big" : "little", h.major, h.minor,
                         compression, h.inode_count, h.block_size, h.image_size,
                         EpochToString(static_cast<uint32_t>(h.modification_time))));
}

// ---- cramfs ----

constexpr Layout kCramfsSuperblock{Field("magic", "u32"),        Field("size", "u32"),
                                   Field("flags", "u32"),        Field("future", "u32"),
                                   Field("signature_p1", "u64"), Field("signature_p2", "u64"),
                                   Field("checksum", "u32"),     Field("edition", "u32"),
                                   Field("block_count", "u32"),  Field("file_count", "u32")};

// Steps back from the matched signature to the superblock, settles the byte order from the magic,
// and compares the checksum. A wrong checksum does not reject the image; it lowers the confidence
// and adds a note to the description.
ParseOutcome cramfsParser(ByteView data, int64_t offset, ScanContext& ctx) {
  // The pattern matches the signature text, which follows four 32-bit fields.
  const int64_t start = offset - 16;
  // A match within the first 16 bytes of the buffer gives a negative start and has to stop here.
  if (!InBounds(data, start)) return Fail("cramfs offset out of bounds");
  auto h = ParseAt<kCramfsSuperblock>(data, start, Endian::Little);
  if (!h) return Fail("cramfs parse failed");
  Endian order = Endian::Little;
  // The superblock was read as little endian, so a big-endian image shows its magic with the bytes
  // reversed. The whole superblock is then read again, because size, checksum and file count were
  // reversed as well.
  if (h->get<"magic">() == 0x453DCD28) {
    order = Endian::Big;
    h = ParseAt<kCramfsSuperblock>(data, start, Endian::Big);
  } else if (h->get<"magic">() != 0x28CD3D45) {
    return Fail("cramfs invalid magic");
  }
  const int64_t size = h->get<"size">();
  // 48 is the size of the superblock. The test also keeps the length size - 36 used for the
  // checksum positive.
  if (size <= 48) return Fail("cramfs reported size too small");
  if (start + size > BufferLength(data)) return Fail("cramfs image exceeds available data");
  // The CRC of the image with its checksum field taken as zero, in pieces:
  // the first 32 bytes, four zeros, and the rest through the context (whose
  // prefix CRCs keep a buffer of many superblocks naming long images from
  // being read once per superblock).
  constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
  // The checksum field starts at byte 32, so this piece ends right before it.
  uint32_t crc = CRC32(Slice(data, start, 32));
  crc = binfmt::CRC32Update(crc, ByteView(kZeros, 4));
  // Joins two separately computed CRCs, for which the length of the second piece is needed. With a
  // size of 4096 the pieces are 32, 4 and 4060 bytes, together the full image.
  crc = binfmt::CRC32Combine(crc, ctx.RangeCRC32(start + 36, size - 36), size - 36);
  const bool good = crc == static_cast<uint32_t>(h->get<"checksum">());
  return Accepted(start, size, good ? ConfidenceHigh : ConfidenceMedium,
                Describe("%s, %s endian, %d files, total size: %d bytes%s", "CramFS filesystem",
                         order == Endian::Big ? "big" : "little", h->get<"file_count">(), size,
                         good ? "" : " (checksum error)"));
}

// ---- romfs ----

constexpr Layout kRomfsHeader{Field("magic", "u64"), Field("image_size", "u32"), Field("checksum", "u32")};

// The match offset is the start of the image. The header is big endian, and the word sum over the
// first bytes decides whether the match is accepted; a failed sum rejects it, unlike a wrong
// checksum in cramfsParser.
ParseOutcome romfsParser(ByteView data, int64_t offset, ScanContext& ctx) {
  auto h = ParseAt<kRomfsHeader>(data, offset, Endian::Big);
  if (!h) return Fail("romfs header parse failed");
  const int64_t size = h->get<"image_size">();
  // 16 is the size of the header itself.
  if (size <= 16) return Fail("romfs image size too small");
  // The volume name is a zero-terminated string directly behind the header.
  const std::string name = GetCString(data, offset + 16, ctx);
  // An image shorter than 512 bytes is summed over its own length. One of 256 bytes gives n = 256,
  // or 64 words.
  const int64_t n = std::min<int64_t>(512, size);
  // Needed before the loop, which dereferences its reads without a test.
  if (Remaining(data, offset) < n) return Fail("romfs not enough data for crc");
  // The big-endian words of the first 512 bytes (or the whole image) sum
  // to zero.
  if (n % 4 != 0) return Fail("romfs crc invalid");
  // Unsigned on purpose: the sum is taken modulo 2^32, so 0xFFFFFFFF and 1 add up to zero, with
  // the overflow well defined.
  uint32_t sum = 0;
  for (int64_t i = 0; i < n; i += 4) sum += *binfmt::BE32(Slice(data, offset + i, 4));
  if (sum != 0) return Fail("romfs crc invalid");
  return Accepted(offset, size, ConfidenceHigh,
                Describe("%s, volume name: \"%s\", total size: %d bytes", "RomFS filesystem", name, size));
}

// ---- ext ----

constexpr Layout kExtSuperblock{
    Field("inodes_count", "u32"),      Field("blocks_count", "u32"),       Field("reserved_blocks_count", "u32"),
    Field("free_blocks_count", "u32"), Field("free_inodes_count", "u32"),  Field("first_data_block", "u32"),
    Field("log_block_size", "u32"),    Field("log_frag_size", "u32"),      Field("blocks_per_group", "u32"),
    Field("frags_per_group", "u32"),   Field("inodes_per_group", "u32"),   Field("modification_time", "u32"),
    Field("write_time", "u32"),        Field("mount_count", "u16"),        Field("max_mount_count", "u16"),
    Field("magic", "u16"),             Field("state", "u16"),              Field("errors", "u16"),
    Field("s_minor_rev_level", "u16"), Field("last_check", "u32"),         Field("check_interval", "u32"),
    Field("creator_os", "u32"),        Field("s_rev_level", "u32"),        Field("resuid", "u16"),
    Field("resgid", "u16")};

// Serves as a filter too: extParser rejects an image whose creator_os is not a key here.
constexpr std::pair<int64_t, std::string_view> kExtCreatorOSNames[] = {
    {0, "Linux"}, {1, "GNU HURD"}, {2, "MASIX"}, {3, "FreeBSD"}, {4, "Lites"},
};

// The magic with the file system states 1 and 2 and the error behaviours
// 1 to 3 after it.
std::vector<Bytes> extMagics() {
  // Builds the 2 x 3 = 6 patterns of eight bytes: the magic, then state, errors and
  // s_minor_rev_level as little-endian 16-bit values. The last two zero bytes mean that a minor
  // revision other than 0 does not match. The two magic bytes alone would match in far more
  // places.
  std::vector<Bytes> out;
  for (uint8_t state = 1; state <= 2; ++state) {
    for (uint8_t errors = 1; errors <= 3; ++errors) out.push_back(Bytes{0x53, 0xEF, state, 0, errors, 0, 0, 0});
  }
  return out;
}

// Works back from the magic to the start of the file system, then filters on creator, revision,
// first data block and block size before it computes the size. No checksum is involved, so these
// range tests carry the decision.
ParseOutcome extParser(ByteView data, int64_t offset, ScanContext&) {
  // The superblock begins 1024 bytes into the file system and its magic lies 56 bytes further on,
  // which makes 1080.
  const int64_t start = offset - 1080;
  if (start < 0) return Fail("ext offset out of bounds");
  // Covers the 1024 bytes before the superblock and 1024 from its start. The layout takes 84 of
  // those, so the result of ParseAt below is used without a test.
  if (Remaining(data, start) < 2048) return Fail("ext not enough data for superblock");
  auto h = ParseAt<kExtSuperblock>(data, start + 1024, Endian::Little);
  constexpr std::string_view kNone = "\x01";
  const std::string_view os = lookupMap(kExtCreatorOSNames, h->get<"creator_os">(), kNone);
  if (os == kNone) return Fail("ext unknown OS");
  if (h->get<"s_rev_level">() > 1) return Fail("ext invalid rev level");
  if (h->get<"first_data_block">() > 1) return Fail("ext invalid first_data_block");
  // Limits block sizes to 1024, 2048 and 4096, and at the same time keeps the shift below small.
  if (h->get<"log_block_size">() > 2) return Fail("ext invalid log_block_size");
  const int64_t block = int64_t{1024} << h->get<"log_block_size">();
  // Cannot overflow: the block size is at most 4096 and the count has 32 bits, so the product
  // stays below 2^44. With log_block_size 2 and 25600 blocks it is 4096 x 25600 = 104857600 bytes.
  const int64_t size = block * h->get<"blocks_count">();
  return Accepted(start, size, ConfidenceMedium,
                Describe("%s for %s, inodes: %d, block size: %d, block count: %d, free blocks: %d, reserved "
                         "blocks: %d, total size: %d bytes",
                         "EXT filesystem", os, h->get<"inodes_count">(), block, h->get<"blocks_count">(),
                         h->get<"free_blocks_count">(), h->get<"reserved_blocks_count">(), size));
}

// ---- FAT ----

constexpr Layout kFatBootSector{Field("opcode1", "u8"),          Field("opcode2", "u8"),
                                Field("opcode3", "u8"),          Field("oem_name", "u64"),
                                Field("bytes_per_sector", "u16"), Field("sectors_per_cluster", "u8"),
                                Field("reserved_sectors", "u16"), Field("fat_count", "u8"),
                                Field("root_entries_count_16", "u16"), Field("total_sectors_16", "u16"),
                                Field("media_type", "u8"),       Field("fat_size_16", "u16"),
                                Field("sectors_per_track", "u16"), Field("number_of_heads", "u16"),
                                Field("hidden_sectors", "u32"),  Field("total_sectors_32", "u32")};

// This list and the three after it hold the values fatParser accepts for one boot sector field
// each. The row's pattern is just two bytes long, so these lists do most of the work of telling a
// boot sector from chance matches.
constexpr int64_t kFatOpcodes[] = {0xEB, 0xE9};
constexpr int64_t kFatSectorSizes[] = {512, 1024, 2048, 4096};
constexpr int64_t kFatSectorsPerCluster[] = {1, 2, 4, 8, 16, 32, 64, 128};
constexpr int64_t kFatMediaTypes[] = {0xF0, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE};

// The match is the two-byte mark at byte 510, so the boot sector starts 510 bytes earlier. Every
// field test is a plain reject, and the size comes from the sector count and the sector size.
ParseOutcome fatParser(ByteView data, int64_t offset, ScanContext&) {
  // Keeps start from going negative.
  if (offset < 510) return Fail("fat offset too small");
  const int64_t start = offset - 510;
  auto h = ParseAt<kFatBootSector>(data, start, Endian::Little);
  if (!h) return Fail("fat header parse failed");
  if (!containsInt(kFatOpcodes, h->get<"opcode1">())) return Fail("fat invalid opcode1");
  const int64_t bps = h->get<"bytes_per_sector">();
  if (!containsInt(kFatSectorSizes, bps)) return Fail("fat invalid sector size");
  if (!containsInt(kFatSectorsPerCluster, h->get<"sectors_per_cluster">())) {
    return Fail("fat invalid sectors per cluster");
  }
  if (h->get<"reserved_sectors">() == 0) return Fail("fat invalid reserved sectors");
  // Exactly two allocation tables are required; an image with one copy is not reported.
  if (h->get<"fat_count">() != 2) return Fail("fat invalid fat count");
  if (!containsInt(kFatMediaTypes, h->get<"media_type">())) return Fail("fat invalid media type");
  // The 16-bit count is used when it is set, and the 32-bit one takes over when it is zero. A
  // volume with 2880 in the first field and 512-byte sectors measures 1474560 bytes.
  const int64_t sectors = h->get<"total_sectors_16">() != 0 ? h->get<"total_sectors_16">() : h->get<"total_sectors_32">();
  const int64_t size = sectors * bps;
  // Reached when both counts are zero, since the sector size has already been found in its list.
  // The product itself fits easily: a 32-bit count times at most 4096.
  if (size <= 0) return Fail("fat total size is zero");
  // The type in the text follows from the 16-bit table size alone: a non-zero value gives
  // "FAT12/16" and zero gives "FAT32".
  return Accepted(start, size, ConfidenceMedium,
                Describe("%s, type: %s, total size: %d bytes", "FAT file system",
                         h->get<"fat_size_16">() != 0 ? "FAT12/16" : "FAT32", size));
}

// ---- NTFS ----

constexpr Layout kNtfsBootSector{Field("opcodes", "u24"),           Field("magic", "u64"),
                                 Field("bytes_per_sector", "u16"),  Field("sectors_per_cluster", "u8"),
                                 Field("unused1", "u16"),           Field("unused2", "u24"),
                                 Field("unused3", "u16"),           Field("media_type", "u8"),
                                 Field("unused4", "u16"),           Field("sectors_per_track", "u16"),
                                 Field("head_count", "u16"),        Field("hidden_sector_count", "u32"),
                                 Field("unused5", "u32"),           Field("unknown", "u32"),
                                 Field("sector_count", "u64")};

// The pattern begins with the first byte of the boot sector, so the match offset is the image
// start and nothing is subtracted.
ParseOutcome ntfsParser(ByteView data, int64_t offset, ScanContext&) {
  auto h = ParseAt<kNtfsBootSector>(data, offset, Endian::Little);
  if (!h) return Fail("ntfs header parse failed");
  // The pattern fixes the first 11 bytes; these zero fields add a test on the bytes that follow.
  if (h->get<"unused1">() != 0 || h->get<"unused2">() != 0 || h->get<"unused3">() != 0 || h->get<"unused4">() != 0 ||
      h->get<"unused5">() != 0) {
    return Fail("ntfs unused fields are not zero");
  }
  // Taken from the header without a list of permitted values; zero is caught by the size test
  // below.
  const int64_t bps = h->get<"bytes_per_sector">();
  // A 64-bit sector count: the product saturates, so an image too large to
  // measure lies past the buffer.
  const int64_t size = kit::SatMul(bps, kit::SatAdd(h->get<"sector_count">(), 1));
  // One sector is added to the count, so a count of zero gives exactly bps and fails here. A bps
  // of zero gives 0 <= 0 and fails too. A count of 2047 with 512-byte sectors gives 2048 x 512 =
  // 1048576 bytes.
  if (size <= bps) return Fail("ntfs total size too small");
  return Accepted(offset, size, ConfidenceMedium,
                Describe("%s, number of sectors: %d, bytes per sector: %d, total size: %d bytes", "NTFS partition",
                         h->get<"sector_count">(), bps, size));
}

// ---- APFS ----

constexpr Layout kApfsSuperblock{
    Field("magic", "u32"),
    Field("block_size", "u32"),
    Field("block_count", "u64"),
    Field("nx_features", "u64"),
    Field("nx_ro_compat_features", "u64"),
    Field("nx_incompat_features", "u64"),
    Field("nx_uuid_p1", "u64"),
    Field("nx_uuid_p2", "u64"),
    Field("nx_next_oid", "u64"),
    Field("nx_next_xid", "u64"),
    Field("nx_xp_desc_blocks", "u32"),
    Field("nx_xp_data_blocks", "u32"),
    Field("nx_xp_desc_base", "u64"),
    Field("nx_xp_data_base", "u64"),
    Field("nx_xp_desc_next", "u32"),
    Field("nx_xp_data_next", "u32"),
    Field("nx_xp_desc_index", "u32"),
    Field("nx_xp_desc_len", "u32"),
    Field("nx_xp_data_index", "u32"),
    Field("nx_xp_data_len", "u32"),
    Field("nx_spaceman_oid", "u64"),
    Field("nx_omap_oid", "u64"),
    Field("nx_reaper_oid", "u64"),
    Field("nx_xp_test_type", "u32"),
    Field("nx_xp_max_file_systems", "u32"),
};

// The combinations of the two lowest bits; a value with any other bit set is rejected by
// apfsParser.
constexpr int64_t kApfsFeatures[] = {0, 1, 2, 3};
// The same four combinations, with and without 0x100. The test is for exact values, so supporting
// a further flag means adding each combination that contains it.
constexpr int64_t kApfsIncompatFeatures[] = {0, 1, 2, 3, 0x100, 0x101, 0x102, 0x103};

// The magic stands 32 bytes into the first block, so the image starts before the match while the
// layout is read at the match itself.
ParseOutcome apfsParser(ByteView data, int64_t offset, ScanContext&) {
  if (offset < 32) return Fail("apfs offset too small");
  const int64_t start = offset - 32;
  // 32 bytes before the magic plus the 152 bytes of the layout. This is what allows the ParseAt
  // result to be used without a test.
  if (Remaining(data, start) < 184) return Fail("apfs not enough data for header");
  auto h = ParseAt<kApfsSuperblock>(data, offset, Endian::Little);
  const int64_t block_size = h->get<"block_size">();
  const int64_t block_count = h->get<"block_count">();
  // Either zero would give an image of size zero.
  if (block_size == 0 || block_count == 0) return Fail("apfs zero block size or count");
  if (!containsInt(kApfsFeatures, h->get<"nx_features">()) || h->get<"nx_ro_compat_features">() != 0 ||
      !containsInt(kApfsIncompatFeatures, h->get<"nx_incompat_features">())) {
    return Fail("apfs invalid feature flags");
  }
  if (h->get<"nx_xp_test_type">() != 0) return Fail("apfs test_type must be null");
  // At least one file system and at most 51200 are allowed; both ends of the range are accepted.
  const int64_t file_systems = h->get<"nx_xp_max_file_systems">();
  if (file_systems < 1 || file_systems > 51200) return Fail("apfs invalid filesystem count");
  // A 64-bit block count: the product saturates (past any buffer).
  int64_t size = kit::SatMul(block_count, block_size);
  const int64_t available = Remaining(data, start);
  std::string note;
  // An image that is short by exactly 512 bytes is still reported, with its size cut to the data.
  // For 256 blocks of 4096 the size is 1048576; with 1048064 bytes available it becomes 1048064
  // and gets the note. With any other shortfall the size stays as computed.
  if (size > available && size - available == 512) {
    // The note has to be built before the size is reduced, or the difference it prints would be 0.
    note = Describe(" (truncated by %d bytes)", size - available);
    size -= 512;
  }
  return Accepted(start, size, ConfidenceMedium,
                Describe("%s, block size: %d bytes, block count: %d, total size: %d bytes%s", "APple File System",
                         block_size, block_count, size, note));
}

// ---- btrfs ----

constexpr Layout kBtrfsSuperblock{
    Field("header_checksum", "u32"),  Field("unused1", "u32"),         Field("unused2", "u64"),
    Field("unused3", "u64"),          Field("unused4", "u64"),         Field("uuid_p1", "u64"),
    Field("uuid_p2", "u64"),          Field("block_phys_addr", "u64"), Field("flags", "u64"),
    Field("magic", "u64"),            Field("generation", "u64"),      Field("root_tree_address", "u64"),
    Field("chunk_tree_address", "u64"), Field("log_tree_address", "u64"), Field("log_root_transid", "u64"),
    Field("total_bytes", "u64"),      Field("bytes_used", "u64"),      Field("root_dir_objid", "u64"),
    Field("num_devices", "u64"),      Field("sector_size", "u32"),     Field("node_size", "u32"),
    Field("leaf_size", "u32"),        Field("stripe_size", "u32")};

// The magic lies 64 bytes into a superblock that itself starts at 65536, so a match stands 65600
// bytes after the image start. The CRC over the superblock then decides whether the match is kept.
ParseOutcome btrfsParser(ByteView data, int64_t offset, ScanContext&) {
  if (offset < 65600) return Fail("btrfs offset too small");
  const int64_t start = offset - 65600;
  // 65536 + 4096 = 69632, the end of the superblock. The checksum range from 65568 over 4064 bytes
  // ends at the same place, so the slice below is within the data, and the layout read is too.
  if (Remaining(data, start) < 69632) return Fail("btrfs not enough data");
  auto h = ParseAt<kBtrfsSuperblock>(data, start + 65536, Endian::Little);
  // The checksum covers the superblock's 4,096 bytes after the checksum
  // field itself (32 bytes wide).
  if (crc32c(Slice(data, start + 65568, 4064)) != static_cast<uint32_t>(h->get<"header_checksum">())) {
    return Fail("btrfs crc mismatch");
  }
  // The size is the total_bytes field as it stands. bytes_used appears in the description but
  // plays no part in the size.
  return Accepted(start, h->get<"total_bytes">(), ConfidenceMedium,
                Describe("%s, node size: %d, sector size: %d, leaf size: %d, stripe size: %d, bytes used: %d, "
                         "total size: %d bytes",
                         "BTRFS file system", h->get<"node_size">(), h->get<"sector_size">(), h->get<"leaf_size">(),
                         h->get<"stripe_size">(), h->get<"bytes_used">(), h->get<"total_bytes">()));
}

// ---- LogFS ----

constexpr Layout kLogfsSuperblock{
    Field("magic", "u64"),           Field("crc32", "u32"),           Field("ifile_levels", "u8"),
    Field("iblock_levels", "u8"),    Field("data_levels", "u8"),      Field("segment_shift", "u8"),
    Field("block_shift", "u8"),      Field("write_shift", "u8"),      Field("pad0", "u32"),
    Field("pad1", "u16"),            Field("filesystem_size", "u64"), Field("segment_size", "u32"),
    Field("bad_seg_reserved", "u32"), Field("feature_incompat", "u64"), Field("feature_ro_compat", "u64"),
    Field("feature_compat", "u64"),  Field("feature_flags", "u64"),   Field("root_reserve", "u64"),
    Field("speed_reserve", "u64")};

// The magic follows a 24-byte header, so the image starts 24 bytes before the match. Beyond the
// magic, the two padding fields are the only values that can reject an image.
ParseOutcome logfsParser(ByteView data, int64_t offset, ScanContext&) {
  if (offset < 24) return Fail("logfs offset too small");
  const int64_t start = offset - 24;
  // Asks for at least one byte beyond the 24-byte header; whether the whole superblock fits is
  // left to the ParseAt result, which is why that one is tested.
  if (Remaining(data, start) <= 24) return Fail("logfs not enough data");
  // Read from the match offset, not from start, and as big endian with no alternative order.
  auto h = ParseAt<kLogfsSuperblock>(data, offset, Endian::Big);
  if (!h) return Fail("logfs superblock parse failed");
  if (h->get<"pad0">() != 0 || h->get<"pad1">() != 0) return Fail("logfs padding fields not zero");
  return Accepted(start, h->get<"filesystem_size">(), ConfidenceMedium,
                Describe("%s, total size: %d bytes", "LogFS file system", h->get<"filesystem_size">()));
}

// The patterns here and the distances in the parsers belong together. Where a pattern lies inside
// the image, its parser subtracts the distance itself: 16 for cramfs, 1080 for ext, 510 for fat,
// 32 for apfs, 65600 for btrfs and 24 for logfs. Moving a pattern to another field means changing
// that number as well. The ext row takes its patterns from a function instead of a literal.
constexpr SignatureRow kFilesystemRows[] = {
    {.name = "squashfs",
     .description = "SquashFS file system",
     .magics = R"("sqsh"; "hsqs"; "sqlz"; "qshs"; "tqsh"; "hsqt"; "shsq")",
     .parser = squashfsParser},
    {.name = "cramfs", .description = "CramFS filesystem", .magics = R"("Compressed ROMFS")", .parser = cramfsParser},
    {.name = "romfs", .description = "RomFS filesystem", .magics = R"("-rom1fs-")", .parser = romfsParser},
    {.name = "ext", .description = "EXT filesystem", .magics = BuiltBy(extMagics), .parser = extParser},
    {.name = "fat",
     .flags = kShort,
     .magic_offset = 510,
     .description = "FAT file system",
     .magics = "55 AA",
     .parser = fatParser},
    {.name = "ntfs",
     .description = "NTFS partition",
     .magics = R"(EB 52 90 "NTFS" 20 20 20 20)",
     .parser = ntfsParser},
    {.name = "apfs", .description = "APple File System", .magics = R"("NXSB")", .parser = apfsParser},
    {.name = "btrfs",
     .flags = kAlways,
     .description = "BTRFS file system",
     .magics = R"("_BHRfS_M")",
     .parser = btrfsParser},
    {.name = "logfs",
     .description = "LogFS file system",
     .magics = "7A 3A 8E 5C B9 D5 BF 67",
     .parser = logfsParser},
};

}  // namespace

// A view of the constant table above, which has static storage duration, so the span does not
// expire.
std::span<const SignatureRow> filesystemSignatureRows() { return kFilesystemRows; }

}  // namespace quillmora::rodizova
