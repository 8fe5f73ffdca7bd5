// The compression family of the catalogue: "xz", "lzma", "bzip2", "zstd",
// "lz4", "lzop", "lzfse", "zlib", "compressd".
//
// Nothing is decompressed: zstd, lz4, lzop and lzfse streams are measured by
// walking their block headers, through the scan context, so that a buffer
// full of frame headers that lead into one chain of blocks costs one walk of
// that chain, not one per header.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/walks.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;
using kit::Bytes;

// A block walk that ends on a stream's last block gives the position after
// that block encoded as a negative number (a walk stops at any position
// not beyond the last one); any other end of the walk is a failure. The
// memo of the context keeps the encoded end like any other.
constexpr int64_t EncodeDone(int64_t end) { return -end - 1; }
// The extra 1 keeps an end of 0 apart from position 0. An end of 100 is stored as -101 and comes
// back as 100. A walk end of 0 or more is a plain position where the walk stopped without a last
// block, and gives nothing.
constexpr std::optional<int64_t> DecodeDone(int64_t walk_end) {
  if (walk_end >= 0) return std::nullopt;
  return -(walk_end + 1);
}

// ---- LZMA ----

constexpr Layout kLzmaHeader{Field("properties", "u8"), Field("dictionary_size", "u32"),
                             Field("decompressed_size", "u64"), Field("null_byte", "u8")};

// Makes 4 * 12 = 48 patterns of five bytes: the properties byte, then the dictionary size in
// little-endian order. With 0x5D and 2^24 that is 5D 00 00 00 01. Five fixed bytes make a far
// stronger match than the properties byte alone.
std::vector<Bytes> lzmaMagics() {
  constexpr uint8_t kProperties[] = {0x5D, 0x6E, 0x6D, 0x6C};
  constexpr int kDictionaryLog[] = {28, 29, 24, 25, 26, 23, 22, 21, 20, 19, 17, 16};
  std::vector<Bytes> out;
  for (uint8_t p : kProperties) {
    for (int lg : kDictionaryLog) {
      const uint32_t d = uint32_t{1} << lg;
      out.push_back(Bytes{p, static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
                          static_cast<uint8_t>(d >> 24)});
    }
  }
  return out;
}

// Judges the header alone; the compressed length isn't stored in it, so the result has size 0.
ParseOutcome lzmaParser(ByteView data, int64_t offset, ScanContext&) {
  // 14 is the 13-byte LZMA header (1 + 4 + 8) and the first byte of the compressed stream.
  if (Remaining(data, offset) < 14) return Fail("LZMA: not enough data for header");
  auto h = ParseAt<kLzmaHeader>(data, offset, Endian::Little);
  if (!h) return std::unexpected(h.error().Wrap("header parse error").Wrap("LZMA"));
  // The range coder's output starts with a zero byte, so any other value here rules the match out.
  if (h->get<"null_byte">() != 0) return Fail("LZMA: null byte is not zero");
  const int64_t size = h->get<"decompressed_size">();
  // All ones in the 64-bit field reads as -1 here, the format's mark for an unknown size, and is
  // let through. Otherwise the size must lie between 256 and 4294967295. Values with the top bit
  // set turn negative and fall under the lower limit.
  if (size != -1 && (size < 256 || size > 0xFFFFFFFF)) return Fail("LZMA: invalid decompressed size: %d", size);
  return Accepted(offset, 0, ConfidenceHigh,
                Describe("%s, properties: 0x%02X, dictionary size: %d bytes, uncompressed size: %d bytes",
                         "LZMA compressed data", h->get<"properties">(), h->get<"dictionary_size">(), size));
}

// ---- bzip2 ----

std::vector<Bytes> bzip2Magics() {
  // One pattern for each block size digit from 9 down to 1. The six bytes after the digit open the
  // first compressed block, so an empty stream, which has no block, doesn't match.
  std::vector<Bytes> out;
  for (char level = '9'; level >= '1'; --level) {
    Bytes m = {'B', 'Z', 'h', static_cast<uint8_t>(level), '1', 'A', 'Y', '&', 'S', 'Y'};
    out.push_back(m);
  }
  return out;
}

// The pattern is 10 bytes long and at least one more must follow it. Nothing after the pattern is
// read, and the size is left at 0.
ParseOutcome bzip2Parser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) <= 10) return Fail("bzip2: not enough data");
  return Accepted(offset, 0, ConfidenceHigh, "bzip2 compressed data");
}

// ---- XZ ----

constexpr Layout kXzStreamHeader{Field("magic_p1", "u32"), Field("magic_p2", "u16"), Field("flags", "u16"),
                                 Field("header_crc", "u32")};

// Matches the magic bytes by their checksum-backed neighbours: only the 12-byte stream header is
// verified, and the 12 reported is the length of that header, not of the stream.
ParseOutcome xzParser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) < 12) return Fail("XZ: not enough data for header");
  auto h = ParseAt<kXzStreamHeader>(data, offset, Endian::Little);
  if (!h) return std::unexpected(h.error().Wrap("header parse error").Wrap("XZ"));
  const int64_t stored = h->get<"header_crc">();
  // The stored CRC covers the two flag bytes at 6 and 7 only, not the magic in front of them.
  const int64_t computed = CRC32(Slice(data, offset + 6, 2));
  if (stored != computed) return Fail("XZ: header CRC mismatch: expected 0x%08X, got 0x%08X", stored, computed);
  return Accepted(offset, 12, ConfidenceHigh, "XZ compressed data");
}

// ---- zstd ----

constexpr Layout kZstdFrameStart{Field("magic", "u32"), Field("frame_header_descriptor", "u8")};
constexpr Layout kZstdBlockHeader{Field("info_bits", "u24")};

// Holds the flags as they stand in the descriptor. The two numeric ones are codes from 0 to 3,
// which zstdParser turns into field lengths; the fixed 5 bytes are the magic and the descriptor
// itself.
struct ZstdHeaderInfo {
  int64_t fixedHeaderSize = 5;
  int64_t dictionaryIDFlag = 0;
  bool contentChecksumPresent = false;
  bool singleSegmentFlag = false;
  int64_t frameContentFlag = 0;
};

// Splits the descriptor into its bit fields. For example, 0x24 has the checksum and single segment
// bits set and both codes at 0.
std::expected<ZstdHeaderInfo, Reject> parseZSTDHeader(ByteView data, int64_t at) {
  auto h = ParseAt<kZstdFrameStart>(data, at, Endian::Little);
  if (!h) return std::unexpected(h.error().Wrap("header parse error"));
  const int64_t d = h->get<"frame_header_descriptor">();
  // Bits 3 and 4 have no use in a valid frame. Refusing them drops many chance matches before any
  // block is walked.
  if ((d & 0x18) != 0) return Fail("unused bits are set in frame header descriptor");
  ZstdHeaderInfo info;
  info.dictionaryIDFlag = d & 0x03;
  info.contentChecksumPresent = (d & 0x04) != 0;
  info.singleSegmentFlag = (d & 0x20) != 0;
  info.frameContentFlag = (d >> 6) & 0x03;
  return info;
}

struct ZstdBlockHeaderInfo {
  int64_t headerSize = 3;
  int64_t blockType = 0;
  int64_t blockSize = 0;
  bool lastBlock = false;
};

// The three bytes hold the last-block bit, two bits of type and 21 bits of size. 0x000081 is a
// last block of type 0 with 16 bytes, so the stream goes on 3 + 16 = 19 bytes later.
std::expected<ZstdBlockHeaderInfo, Reject> parseZSTDBlockHeader(ByteView data, int64_t at) {
  auto h = ParseAt<kZstdBlockHeader>(data, at, Endian::Little);
  if (!h) return std::unexpected(h.error().Wrap("block header parse error"));
  const int64_t bits = h->get<"info_bits">();
  ZstdBlockHeaderInfo info;
  info.lastBlock = (bits & 1) != 0;
  info.blockType = (bits >> 1) & 0x03;
  if (info.blockType == 3) return Fail("reserved block type encountered");
  // Type 1 is a run: the size field gives the length after unpacking, while the file holds just
  // the one byte to repeat. Using the field as the stored length would send the walk far past the
  // next header.
  info.blockSize = info.blockType == 1 ? 1 : bits >> 3;
  return info;
}

// Works out where the blocks start, follows them to the last one and adds the optional checksum. A
// frame with an unreadable or reserved block, or without a last block, is refused.
ParseOutcome zstdParser(ByteView data, int64_t offset, ScanContext& ctx) {
  auto h = parseZSTDHeader(data, offset);
  // The helpers leave the format's name out of their messages; the parser that calls them adds it.
  if (!h) return std::unexpected(h.error().Wrap("ZSTD"));
  constexpr int64_t kDictionaryBytes[] = {0, 1, 2, 4};
  constexpr int64_t kContentBytes[] = {0, 2, 4, 8};
  // The window byte is there only when the single segment bit is clear. A descriptor of 0x00 gives
  // 5 + 1 = 6 header bytes, and 0x24 also gives 6, through the content size byte added below.
  int64_t header = h->fixedHeaderSize + (h->singleSegmentFlag ? 0 : 1) + kDictionaryBytes[h->dictionaryIDFlag];
  // Code 0 means no content size field, except in a single segment frame, where it means a field
  // of one byte. The table can't express that, so the case is handled apart.
  header += h->frameContentFlag == 0 ? (h->singleSegmentFlag ? 1 : 0) : kContentBytes[h->frameContentFlag];
  const int64_t start = offset + header;
  std::optional<int64_t> end;
  ScanContext::WalkEnd w{};
  // When the header runs to the end of the data or beyond, no walk takes place; end stays empty
  // and the check below refuses the frame.
  if (start < static_cast<int64_t>(data.size())) {
    // The step depends on the position alone, nothing from this frame's header. It has to stay so,
    // because frames that lead into the same blocks share the remembered walk.
    w = ctx.Walk<WalkKind::kZstdBlocks>(start, [&](int64_t p) -> std::optional<int64_t> {
      auto b = parseZSTDBlockHeader(data, p);
      if (!b) return std::nullopt;
      const int64_t next = p + b->headerSize + b->blockSize;
      return b->lastBlock ? EncodeDone(next) : next;
    });
    end = DecodeDone(w.end);
  }
  // A frame of a single block is too weak a sign to report.
  if (!end || w.steps < 2) return Fail("ZSTD: failed to validate block structure");
  // The 4 checksum bytes are added here and not in the walk: whether they exist is a matter of the
  // frame's header, while the end of the blocks is shared between frames.
  const int64_t size = *end - offset + (h->contentChecksumPresent ? 4 : 0);
  return Accepted(offset, size, ConfidenceHigh, Describe("%s, total size: %d bytes", "ZSTD compressed data", size));
}

// ---- LZ4 ----

constexpr Layout kLz4FrameStart{Field("magic", "u32"), Field("flags", "u8"), Field("bd", "u8")};
constexpr Layout kLz4BlockHeader{Field("block_size", "u32")};

// headerSize counts from the magic through the header's checksum byte, so the first block starts
// right after it.
struct Lz4FileHeaderInfo {
  int64_t headerSize = 0;
  bool blockChecksumPresent = false;
  bool contentChecksumPresent = false;
};

// Reads the fixed start, works out from the flags where the one-byte header checksum lies, and
// verifies it. A chance match on the magic has to get past this before any block is walked.
std::expected<Lz4FileHeaderInfo, Reject> parseLZ4FileHeader(ByteView data, int64_t at) {
  auto h = ParseAt<kLz4FrameStart>(data, at, Endian::Little);
  if (!h) return std::unexpected(h.error().Wrap("file header parse error"));
  const int64_t flags = h->get<"flags">();
  if ((flags & 0x02) != 0) return Fail("flags reserved bits are set");
  // Only bits 4 to 6, the code for the largest block size, may be set in this byte.
  if ((h->get<"bd">() & 0x8F) != 0) return Fail("bd reserved bits are set");
  // The checksum follows the 6 fixed bytes and the optional fields: 8 bytes of content size and 4
  // of dictionary ID. With the content size alone it is at 14 and the header is 15 bytes long.
  int64_t crc_at = 6;
  if ((flags & 0x08) != 0) crc_at += 8;
  if ((flags & 0x01) != 0) crc_at += 4;
  // crc_at is an index, so it must be strictly below the number of bytes left for the direct read
  // that follows.
  if (crc_at >= Remaining(data, at)) return Fail("not enough data for header CRC");
  const int64_t stored = data[static_cast<size_t>(at + crc_at)];
  // The hash starts at the flags byte, leaving out the 4 magic bytes, and stops before the
  // checksum itself. The stored byte is the second lowest byte of the 32-bit hash.
  const int64_t computed = (binfmt::XXH32(Slice(data, at + 4, crc_at - 4), 0) >> 8) & 0xFF;
  if (stored != computed) return Fail("header CRC mismatch: expected 0x%02X, got 0x%02X", stored, computed);
  Lz4FileHeaderInfo info;
  info.headerSize = crc_at + 1;
  info.blockChecksumPresent = (flags & 0x10) != 0;
  info.contentChecksumPresent = (flags & 0x04) != 0;
  return info;
}

struct Lz4BlockHeaderInfo {
  int64_t dataSize = 0;
  int64_t headerSize = 4;
  int64_t checksumSize = 0;
  bool lastBlock = false;
};

std::expected<Lz4BlockHeaderInfo, Reject> parseLZ4BlockHeader(ByteView data, int64_t at, bool block_checksums) {
  auto h = ParseAt<kLz4BlockHeader>(data, at, Endian::Little);
  if (!h) return std::unexpected(h.error().Wrap("block header parse error"));
  const int64_t size = h->get<"block_size">();
  Lz4BlockHeaderInfo info;
  // The top bit says that the block is stored uncompressed and is no part of the length.
  // 0x80010000 is thus a block of 65536 bytes.
  info.dataSize = size & 0x7FFFFFFF;
  // The whole word is compared, not the masked size: 0x80000000 has length 0 as well but isn't the
  // end mark.
  info.lastBlock = size == 0;
  // The end mark never carries a block checksum.
  info.checksumSize = block_checksums && !info.lastBlock ? 4 : 0;
  return info;
}

// The length of the blocks from `start` through the end mark.
std::expected<int64_t, Reject> getLZ4DataSize(ByteView data, int64_t start, bool block_checksums,
                                              ScanContext& ctx) {
  // The checksum flag goes into the walk along with the start, because it changes the step: from
  // the same position the next block is 4 bytes further on when blocks carry checksums. Walks of
  // the two kinds must not share their results.
  const ScanContext::WalkEnd w = ctx.Walk<WalkKind::kLz4Blocks>(
      block_checksums ? 1 : 0, start, [&](int64_t p) -> std::optional<int64_t> {
        auto b = parseLZ4BlockHeader(data, p, block_checksums);
        if (!b) return std::nullopt;
        const int64_t next = p + b->headerSize + b->dataSize + b->checksumSize;
        return b->lastBlock ? EncodeDone(next) : next;
      });
  const std::optional<int64_t> end = DecodeDone(w.end);
  if (!end) return Fail("failed to find LZ4 end marker");
  // The end mark's 4 bytes are included. One block of 100 bytes without a checksum gives 4 + 100 +
  // 4 = 108.
  return *end - start;
}

// Adds up the header, the blocks with their end mark and the optional content checksum. With a
// 7-byte header, 108 bytes of blocks and a checksum the size is 7 + 108 + 4 = 119.
ParseOutcome lz4Parser(ByteView data, int64_t offset, ScanContext& ctx) {
  auto h = parseLZ4FileHeader(data, offset);
  if (!h) return std::unexpected(h.error().Wrap("LZ4"));
  if (offset + h->headerSize >= static_cast<int64_t>(data.size())) return Fail("LZ4: not enough data after header");
  auto blocks = getLZ4DataSize(data, offset + h->headerSize, h->blockChecksumPresent, ctx);
  if (!blocks) return std::unexpected(blocks.error().Wrap("LZ4"));
  const int64_t size = h->headerSize + *blocks + (h->contentChecksumPresent ? 4 : 0);
  return Accepted(offset, size, ConfidenceMedium, Describe("%s, total size: %d bytes", "LZ4 compressed data", size));
}

// ---- lzop ----

constexpr Layout kLzopHeader1{Field("magic_p1", "u8"),      Field("magic_p2", "u64"),
                              Field("version", "u16"),      Field("lib_version", "u16"),
                              Field("version_needed", "u16"), Field("method", "u8"),
                              Field("level", "u8"),         Field("flags", "u32")};
constexpr Layout kLzopHeader2{Field("mode", "u32"), Field("mtime", "u32"), Field("gmt_diff", "u32"),
                              Field("file_name_length", "u8")};
constexpr Layout kLzopBlockHeader{Field("uncompressed_size", "u32"), Field("compressed_size", "u32"),
                                  Field("uncompressed_checksum", "u32")};
constexpr Layout kLzopEndMarker{Field("marker", "u32")};

// Returns the length of the whole file header, name and checksum included, so the caller knows
// where the first block starts. The header's checksum is counted but not verified; the method and
// version limits do the filtering.
std::expected<int64_t, Reject> parseLZOPFileHeader(ByteView data, int64_t at) {
  auto h = ParseAt<kLzopHeader1>(data, at, Endian::Big);
  if (!h) return std::unexpected(h.error().Wrap("header part 1 parse error"));
  const int64_t method = h->get<"method">();
  if (method < 1 || method > 3) return Fail("invalid method: %d", method);
  const int64_t version = h->get<"version">();
  if (version > 0x1040) return Fail("version too high: 0x%04X", version);
  // A file can't need a newer version to unpack it than the one that wrote it.
  if (version < h->get<"version_needed">()) {
    return Fail("version %d < version_needed %d", version, h->get<"version_needed">());
  }
  // A filter field comes before the second part when the filter flag is set.
  const int64_t part2 = (h->get<"flags">() & 0x800) != 0 ? 25 : 21;
  const int64_t available = Remaining(data, at);
  // The second part is 13 bytes with the name's length as its last byte, so it must be complete
  // before the full size can be worked out.
  if (available < part2 + 13) return Fail("not enough data for header part 2");
  auto h2 = ParseAt<kLzopHeader2>(data, at + part2, Endian::Big);
  if (!h2) return std::unexpected(h2.error().Wrap("header part 2 parse error"));
  // The name, then the header's checksum.
  const int64_t size = part2 + 13 + h2->get<"file_name_length">() + 4;
  // Without a filter field and with a name of 8 bytes the header is 21 + 13 + 8 + 4 = 46 bytes. An
  // exact fit passes here; lzopParser then asks for at least one byte more.
  if (size > available) return Fail("calculated header size exceeds available data");
  return size;
}

// The length a block occupies (12 + compressed size), when its header reads
// and is plausible.
std::expected<int64_t, Reject> parseLZOPBlockHeader(ByteView data, int64_t at) {
  auto b = ParseAt<kLzopBlockHeader>(data, at, Endian::Big);
  if (!b) return std::unexpected(b.error().Wrap("block header parse error"));
  const int64_t compressed = b->get<"compressed_size">();
  const int64_t uncompressed = b->get<"uncompressed_size">();
  // Zero sizes must fail here, since this is how the end marker stops the walk. The upper limit on
  // the unpacked size is 64 MiB.
  if (compressed == 0 || uncompressed == 0 || b->get<"uncompressed_checksum">() == 0 || uncompressed > 0x4000000) {
    return Fail("invalid block header values");
  }
  return 12 + compressed;
}

// Returns the marker's length, 4, when the word is zero; any other value means that the blocks
// stopped for another reason.
std::expected<int64_t, Reject> parseLZOPEOFMarker(ByteView data, int64_t at) {
  auto m = ParseAt<kLzopEndMarker>(data, at, Endian::Big);
  if (!m) return std::unexpected(m.error().Wrap("EOF marker parse error"));
  if (m->get<"marker">() != 0) return Fail("invalid EOF marker: %d", m->get<"marker">());
  return 4;
}

// Unlike the other walks, this one has no encoded end: the block headers have no last-block bit,
// so the walk runs until a header fails and the marker is checked at that place.
std::expected<int64_t, Reject> getLZODataSize(ByteView data, int64_t start, ScanContext& ctx) {
  // The four zero bytes of the end marker are no block header: they end the
  // walk like any other header that does not read.
  const ScanContext::WalkEnd w =
      ctx.Walk<WalkKind::kLzopBlocks>(start, [&](int64_t p) -> std::optional<int64_t> {
        auto len = parseLZOPBlockHeader(data, p);
        if (!len) return std::nullopt;
        return p + *len;
      });
  // One block is not enough evidence, as with zstd. The position must also lie inside the data,
  // which a last block that claims more than is left doesn't meet.
  if (w.steps >= 2 && w.end < static_cast<int64_t>(data.size())) {
    auto marker = parseLZOPEOFMarker(data, w.end);
    if (!marker) return std::unexpected(marker.error().Wrap("EOF marker error"));
    return w.end + *marker - start;
  }
  return Fail("failed to validate LZO block structure");
}

// The size is the file header, the blocks and the end marker. Both the header and the chain of
// blocks must hold up before anything is reported.
ParseOutcome lzopParser(ByteView data, int64_t offset, ScanContext& ctx) {
  auto header = parseLZOPFileHeader(data, offset);
  if (!header) return std::unexpected(header.error().Wrap("LZOP"));
  if (offset + *header >= static_cast<int64_t>(data.size())) return Fail("LZOP: not enough data after header");
  auto blocks = getLZODataSize(data, offset + *header, ctx);
  if (!blocks) return std::unexpected(blocks.error().Wrap("LZOP"));
  const int64_t size = *header + *blocks;
  return Accepted(offset, size, ConfidenceHigh, Describe("%s, total size: %d bytes", "LZO compressed data", size));
}

// ---- LZFSE ----

constexpr Layout kLzfseBlockType{Field("block_type", "u32")};
constexpr Layout kLzfseUncompressed{Field("magic", "u32"), Field("n_raw_bytes", "u32")};
constexpr Layout kLzfseV1{Field("magic", "u32"),
                          Field("n_raw_bytes", "u32"),
                          Field("n_payload_bytes", "u32"),
                          Field("n_literals", "u32"),
                          Field("n_matches", "u32"),
                          Field("n_literal_payload_bytes", "u32"),
                          Field("n_lmd_payload_bytes", "u32"),
                          Field("literal_bits", "u32"),
                          Field("literal_state", "u64"),
                          Field("lmd_bits", "u32"),
                          Field("l_state", "u16"),
                          Field("m_state", "u16"),
                          Field("d_state", "u16")};
constexpr Layout kLzfseV2{Field("magic", "u32"),          Field("uncompressed_size", "u32"),
                          Field("packed_field_1", "u64"), Field("packed_field_2", "u64"),
                          Field("header_size", "u32"),    Field("state_fields", "u32")};
constexpr Layout kLzfseLzvn{Field("magic", "u32"), Field("n_raw_bytes", "u32"), Field("n_payload_bytes", "u32")};

// The types are read as little-endian words, so the first letter is in the lowest byte: 'b' is the
// 0x62 at the right end, and the fourth character is at the left.
constexpr int64_t kLzfseEnd = 0x24787662;           // "bvx$"
constexpr int64_t kLzfseUncompressedType = 0x2D787662;  // "bvx-"
constexpr int64_t kLzfseV1Type = 0x31787662;        // "bvx1"
constexpr int64_t kLzfseV2Type = 0x32787662;        // "bvx2"
constexpr int64_t kLzfseLzvnType = 0x6E787662;      // "bvxn"

// The next block lies headerSize + dataSize bytes after the start of this one. eof marks the
// end-of-stream block, which has no data.
struct LzfseBlockInfo {
  bool eof = false;
  int64_t dataSize = 0;
  int64_t headerSize = 0;
};

// Reads the type first, then the whole header again from the same position, since each layout
// starts with the magic word. Only the lengths are kept, as the walk needs nothing else.
std::expected<LzfseBlockInfo, Reject> parseLZFSEBlockHeader(ByteView data, int64_t at) {
  auto t = ParseAt<kLzfseBlockType>(data, at, Endian::Little);
  if (!t) return std::unexpected(t.error().Wrap("block header parse error"));
  const int64_t type = t->get<"block_type">();
  LzfseBlockInfo info;
  switch (type) {
    case kLzfseEnd:
      info.eof = true;
      info.headerSize = 4;
      return info;
    case kLzfseUncompressedType: {
      auto b = ParseAt<kLzfseUncompressed>(data, at, Endian::Little);
      if (!b) return std::unexpected(b.error().Wrap("uncompressed block parse error"));
      info.headerSize = 8;
      info.dataSize = b->get<"n_raw_bytes">();
      return info;
    }
    case kLzfseV1Type: {
      auto b = ParseAt<kLzfseV1>(data, at, Endian::Little);
      if (!b) return std::unexpected(b.error().Wrap("compressed v1 block parse error"));
      // The fixed header with its frequency tables.
      info.headerSize = 770;
      // The payload is made of two separately counted parts, the literals and the encoded matches,
      // which lie one after the other.
      info.dataSize = b->get<"n_literal_payload_bytes">() + b->get<"n_lmd_payload_bytes">();
      return info;
    }
    case kLzfseV2Type: {
      auto b = ParseAt<kLzfseV2>(data, at, Endian::Little);
      if (!b) return std::unexpected(b.error().Wrap("compressed v2 block parse error"));
      // The packed fields are handled as unsigned so that the shifts work on plain bits, whatever
      // the top bit is.
      const uint64_t f1 = static_cast<uint64_t>(b->get<"packed_field_1">());
      const uint64_t f2 = static_cast<uint64_t>(b->get<"packed_field_2">());
      // The header of a v2 block is packed and varies in length, so its size is taken from the
      // block and not from a constant as in the other cases.
      info.headerSize = b->get<"header_size">();
      // The same two payload sizes as in v1, here 20 bits each: bits 20 to 39 of the first field
      // and 40 to 59 of the second. Values of 0x300 and 0x80 give 768 + 128 = 896 bytes.
      info.dataSize = static_cast<int64_t>(((f1 >> 20) & 0xFFFFF) + ((f2 >> 40) & 0xFFFFF));
      return info;
    }
    case kLzfseLzvnType: {
      auto b = ParseAt<kLzfseLzvn>(data, at, Endian::Little);
      if (!b) return std::unexpected(b.error().Wrap("compressed LZVN block parse error"));
      info.headerSize = 12;
      info.dataSize = b->get<"n_payload_bytes">();
      return info;
    }
    default:
      // An unknown type ends the walk without an end-of-stream block, so the parser refuses the
      // whole stream, however many good blocks came before.
      return Fail("unknown LZFSE block type: 0x%08X", type);
  }
}

// There is no file header: the magic that matched is the first block's own type, so the walk
// starts at offset itself. An uncompressed block of 100 bytes and the end block give 8 + 100 + 4 =
// 112.
ParseOutcome lzfseParser(ByteView data, int64_t offset, ScanContext& ctx) {
  const ScanContext::WalkEnd w =
      ctx.Walk<WalkKind::kLzfseBlocks>(offset, [&](int64_t p) -> std::optional<int64_t> {
        auto b = parseLZFSEBlockHeader(data, p);
        if (!b) return std::nullopt;
        const int64_t next = p + b->headerSize + b->dataSize;
        return b->eof ? EncodeDone(next) : next;
      });
  const std::optional<int64_t> end = DecodeDone(w.end);
  if (!end) return Fail("LZFSE: failed to find end-of-stream block");
  const int64_t size = *end - offset;
  return Accepted(offset, size, ConfidenceHigh, Describe("%s, total size: %d bytes", "LZFSE compressed data", size));
}

// ---- zlib, compress'd ----

ParseOutcome zlibParser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) < 2) return Fail("zlib: not enough data");
  const int64_t cmf = data[static_cast<size_t>(offset)];
  const int64_t flg = data[static_cast<size_t>(offset + 1)];
  // The two bytes, read as a big-endian number, must be a multiple of 31. For 78 9C that is 30876
  // = 31 * 996.
  if ((cmf * 256 + flg) % 31 != 0) return Fail("zlib: FCHECK validation failed");
  // Method 8 is deflate, the only one that zlib defines.
  if ((cmf & 0x0F) != 8) return Fail("zlib: invalid compression method: %d", cmf & 0x0F);
  // The upper four bits give the window size and may be at most 7, for 32 KiB. A set top bit means
  // 8 or more.
  if ((cmf & 0x80) != 0) return Fail("zlib: invalid CINFO: %d", cmf >> 4);
  return Accepted(offset, 0, ConfidenceHigh, "Zlib compressed file");
}

// The magic is all the evidence there is: nothing more is read, so the offset alone sets the
// confidence, medium at the start of the data and low anywhere else.
ParseOutcome compressdParser(ByteView, int64_t offset, ScanContext&) {
  return Accepted(offset, 0, offset == 0 ? ConfidenceMedium : ConfidenceLow, "compress'd data");
}

// In a magic string, hex bytes and quoted text can be mixed and semicolons part the alternatives;
// the longer lists for lzma and bzip2 come from functions. The lzfse row leaves out "bvx$", so an
// end block by itself doesn't start a match. The two rows marked kShort have patterns of two and
// three bytes.
constexpr SignatureRow kCompressionRows[] = {
    {.name = "xz", .description = "XZ compressed data", .magics = R"(FD "7zXZ" 00)", .parser = xzParser},
    {.name = "lzma", .description = "LZMA compressed data", .magics = BuiltBy(lzmaMagics), .parser = lzmaParser},
    {.name = "bzip2", .description = "bzip2 compressed data", .magics = BuiltBy(bzip2Magics), .parser = bzip2Parser},
    {.name = "zstd", .description = "ZSTD compressed data", .magics = "28 B5 2F FD", .parser = zstdParser},
    {.name = "lz4", .description = "LZ4 compressed data", .magics = "04 22 4D 18", .parser = lz4Parser},
    {.name = "lzop", .description = "LZO compressed data", .magics = R"(89 "LZO" 00 0D 0A 1A 0A)", .parser = lzopParser},
    {.name = "lzfse",
     .description = "LZFSE compressed data",
     .magics = R"("bvx-"; "bvx1"; "bvx2"; "bvxn")",
     .parser = lzfseParser},
    {.name = "zlib",
     .flags = kShort,
     .description = "Zlib compressed file",
     .magics = "78 9C; 78 DA; 78 5E",
     .parser = zlibParser},
    {.name = "compressd",
     .flags = kShort,
     .description = "compress'd data",
     .magics = "1F 9D 90",
     .parser = compressdParser},
};

}  // namespace

// The span refers to a constant table with static lifetime, so callers may keep it without copying
// the rows.
std::span<const SignatureRow> compressionSignatureRows() { return kCompressionRows; }

}  // namespace quillmora::rodizova
