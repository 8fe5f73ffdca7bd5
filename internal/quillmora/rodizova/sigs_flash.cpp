// The flash-filesystem family of the catalogue: "jffs2", "yaffs", "ubi",
// "ubifs".
//
// JFFS2 images are measured by following their nodes and YAFFS images by
// walking their object headers chunk by chunk, both through the scan
// context, so that the nodes or headers of one image, each a candidate of
// its own, cost one walk of the image between them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/walks.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;

// The CRC-32 register started at all ones and not inverted at the end, as
// UBI and UBIFS headers carry it.
uint32_t ubiCRC(ByteView b) { return ~CRC32(b); }

// ---- JFFS2 ----

constexpr Layout kJffs2NodeHeader{Field("magic", "u16"), Field("type", "u16"), Field("size", "u32"),
                                  Field("crc", "u32")};

// The node-header CRC: the IEEE CRC-32 with its register started at zero
// and no final inversion.
uint32_t jffs2NodeCRC(ByteView b) { return ~binfmt::CRC32Update(0xFFFFFFFFu, b); }

int64_t jffs2Roundup(int64_t n) { return (n + 3) / 4 * 4; }

struct Jffs2Node {
  int64_t size = 0;
  Endian order = Endian::Little;
};

std::expected<Jffs2Node, Reject> parseJFFS2NodeHeader(ByteView data, int64_t at) {
  auto h = ParseAt<kJffs2NodeHeader>(data, at, Endian::Little);
  if (!h) return Fail("jffs2 node parse failed");
  Endian order = Endian::Little;
  if (h->get<"magic">() != 0x1985) {
    order = Endian::Big;
    h = ParseAt<kJffs2NodeHeader>(data, at, Endian::Big);
    if (h->get<"magic">() != 0x1985) return Fail("jffs2 node invalid magic");
  }
  if (jffs2NodeCRC(Slice(data, at, 8)) != static_cast<uint32_t>(h->get<"crc">())) {
    return Fail("jffs2 node header crc mismatch");
  }
  // A node is never shorter than its header: a size below it would make the
  // node end where it starts (or before), and the walk would find the same
  // node again.
  if (h->get<"size">() < 12) return Fail("jffs2 node size below its header");
  return Jffs2Node{h->get<"size">(), order};
}

// Nodes more than this far past the end of the last accepted one are not
// part of the image.
constexpr int64_t kJffs2MaxGap = 0x20000;

ParseOutcome jffs2Parser(ByteView data, int64_t offset, ScanContext& ctx) {
  auto first = parseJFFS2NodeHeader(data, offset);
  if (!first) return std::unexpected(first.error());
  const int64_t len = BufferLength(data);
  const int64_t first_end = offset + jffs2Roundup(first->size);
  if (first_end >= len) return Fail("jffs2 first node exceeds data");
  const bool big = first->order == Endian::Big;
  constexpr uint8_t kLittleMagic[2] = {0x85, 0x19};
  constexpr uint8_t kBigMagic[2] = {0x19, 0x85};
  const ByteView needle(big ? kBigMagic : kLittleMagic, 2);
  // From the end of the last accepted node, the next node is the first
  // header of the image's byte order that starts at or after it, no more
  // than kJffs2MaxGap bytes later, and checks; headers that do not check
  // are passed over. The walk goes from node end to node end.
  auto step = [&](int64_t end) -> std::optional<int64_t> {
    for (int64_t from = end;;) {
      const int64_t p = ctx.NextOccurrence(needle, from);
      if (p < 0 || p - end > kJffs2MaxGap || p + 12 > len) return std::nullopt;
      auto node = parseJFFS2NodeHeader(data, p);
      if (node && node->order == first->order) return p + jffs2Roundup(node->size);
      from = p + 1;
    }
  };
  const ScanContext::WalkEnd w = ctx.Walk<WalkKind::kJffs2Nodes>(big ? 1 : 0, first_end, step);
  const int64_t count = 1 + w.steps;
  if (count <= 2) return Fail("jffs2 too few valid nodes: %d", count);
  const int64_t size = w.end - offset;
  return Accepted(offset, size, ConfidenceHigh,
                Describe("%s, %s endian, nodes: %d, total size: %d bytes", "JFFS2 filesystem", big ? "big" : "little",
                         count, size));
}

// ---- YAFFS ----

constexpr Layout kYaffsObjectHeader{Field("type", "u32"), Field("parent_id", "u32"), Field("name_checksum", "u16")};
constexpr Layout kYaffsFileAttributes{Field("mode", "u32"),  Field("uid", "u32"),   Field("gid", "u32"),
                                      Field("atime", "u32"), Field("mtime", "u32"), Field("ctime", "u32"),
                                      Field("file_size", "u32")};
constexpr int64_t kYaffsObjectTypes[] = {0, 1, 2, 3, 4, 5};

// The object header at `at` when it reads and is plausible: its type.
std::optional<int64_t> YaffsObjectAt(ByteView data, int64_t at, Endian order) {
  auto h = ParseAt<kYaffsObjectHeader>(data, at, order);
  if (!h || !containsInt(kYaffsObjectTypes, h->get<"type">()) || h->get<"parent_id">() <= 0 ||
      h->get<"name_checksum">() != 0xFFFF) {
    return std::nullopt;
  }
  return h->get<"type">();
}

std::expected<int64_t, Reject> yaffsGetPageSize(ByteView data, int64_t m) {
  static constexpr uint8_t kP1[] = {0x00, 0x00, 0x10, 0x00};
  static constexpr uint8_t kP2[] = {0x00, 0x10, 0x00, 0x00};
  static constexpr uint8_t kP3[] = {0xFF, 0xFF, 0x00, 0x00, 0x10, 0x00};
  static constexpr uint8_t kP4[] = {0xFF, 0xFF, 0x00, 0x10, 0x00, 0x00};
  static constexpr ByteView kPatterns[] = {ByteView(kP1), ByteView(kP2), ByteView(kP3), ByteView(kP4)};
  const int64_t available = Remaining(data, m);
  for (int64_t page = 512; page <= 16384; page *= 2) {
    for (ByteView pattern : kPatterns) {
      const int64_t n = static_cast<int64_t>(pattern.size());
      if (page + n > available) continue;
      const ByteView at = Slice(data, m + page, n);
      if (std::equal(at.begin(), at.end(), pattern.begin(), pattern.end())) return page;
    }
  }
  return Fail("yaffs page size not detected");
}

std::expected<int64_t, Reject> yaffsGetSpareSize(ByteView data, int64_t m, int64_t page, Endian order) {
  const int64_t available = Remaining(data, m);
  for (int64_t spare = 16; spare <= 512; spare *= 2) {
    // The start of the third chunk.
    const int64_t p = 2 * (page + spare);
    if (p < available && YaffsObjectAt(data, m + p, order)) return spare;
  }
  return Fail("yaffs spare size not detected");
}

// Ends of the object-header walk that are errors, not ends: no position is
// negative.
constexpr int64_t kYaffsNoFileHeader = -1;
constexpr int64_t kYaffsFileHeaderCut = -2;

std::expected<int64_t, Reject> yaffsGetImageSize(ByteView data, int64_t m, int64_t page, int64_t spare, Endian order,
                                                 ScanContext& ctx) {
  const int64_t chunk = page + spare;
  const int64_t len = BufferLength(data);
  auto step = [&](int64_t p) -> std::optional<int64_t> {
    const std::optional<int64_t> type = YaffsObjectAt(data, p, order);
    if (!type) return std::nullopt;
    int64_t chunks = 1;
    if (*type == 1) {
      if (len - p <= 268) return kYaffsNoFileHeader;
      auto a = ParseAt<kYaffsFileAttributes>(data, p + 268, order);
      if (!a) return kYaffsFileHeaderCut;
      // The header chunk and the file's data chunks.
      chunks = static_cast<int64_t>(std::ceil(static_cast<double>(a->get<"file_size">()) / static_cast<double>(page))) + 1;
    }
    return p + chunk * chunks;
  };
  const uint64_t key = static_cast<uint64_t>(page) << 16 | static_cast<uint64_t>(spare) << 1 |
                       (order == Endian::Big ? 1u : 0u);
  const ScanContext::WalkEnd w = ctx.Walk<WalkKind::kYaffsObjects>(key, m, step);
  if (w.end == kYaffsNoFileHeader) return Fail("yaffs not enough data for file header");
  if (w.end == kYaffsFileHeaderCut) return Fail("yaffs file header parse failed");
  const int64_t size = w.end - m;
  if (size > 2 * chunk && size <= len - m) return size;
  return Fail("yaffs image size invalid");
}

ParseOutcome yaffsParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (Remaining(data, offset) <= 0x8400) return Fail("yaffs not enough data");
  const Endian order = data[static_cast<size_t>(offset)] != 0 ? Endian::Little : Endian::Big;
  auto page = yaffsGetPageSize(data, offset);
  if (!page) return std::unexpected(page.error());
  auto spare = yaffsGetSpareSize(data, offset, *page, order);
  if (!spare) return std::unexpected(spare.error());
  auto size = yaffsGetImageSize(data, offset, *page, *spare, order, ctx);
  if (!size) return std::unexpected(size.error());
  return Accepted(offset, *size, ConfidenceMedium,
                Describe("%s, %s endian, page size: %d, spare size: %d, image size: %d bytes", "YAFFSv2 filesystem",
                         order == Endian::Big ? "big" : "little", *page, *spare, *size));
}

// ---- UBI ----

constexpr Layout kUbiEcHeader{Field("magic", "u32"),       Field("version", "u8"),
                              Field("padding1", "u24"),    Field("ec", "u64"),
                              Field("volume_id_header_offset", "u32"), Field("data_offset", "u32"),
                              Field("image_sequence_number", "u32"), Field("padding2", "u64"),
                              Field("padding3", "u64"),    Field("padding4", "u64"),
                              Field("padding5", "u64"),    Field("header_crc", "u32")};
constexpr Layout kUbiVidHeader{Field("magic", "u32"),
                               Field("version", "u8"),
                               Field("volume_type", "u8"),
                               Field("copy_flag", "u8"),
                               Field("compat_type", "u8"),
                               Field("volume_id", "u32"),
                               Field("logical_erase_block_number", "u32"),
                               Field("padding1", "u32"),
                               Field("data_size", "u32"),
                               Field("used_erase_block_count", "u32"),
                               Field("data_padding_size", "u32"),
                               Field("data_crc", "u32"),
                               Field("padding2", "u32"),
                               Field("sequence_number", "u64"),
                               Field("padding3", "u64"),
                               Field("padding4", "u32"),
                               Field("header_crc", "u32")};

// A valid volume-id header, with what the size of an image that starts at
// or before it and whose first valid header it is comes from: the spacing
// between consecutive valid headers from it on met most often (the
// smallest of those met equally often; 0 when it is the last one).
struct UbiVolumeHeader {
  int64_t pos = 0;
  int64_t spacing = 0;
};

// The valid volume-id headers of the whole buffer, in order, each with the
// commonest spacing from it on. One pass: the spacings' counts are kept
// from the last header back, and as counts only grow, the commonest
// spacing of a suffix is the previous one's unless the spacing just added
// now outnumbers it (or equals it and is smaller). Every erase-counter
// header then costs a look-up, however many share the headers after them.
std::vector<UbiVolumeHeader> ubiVolumeHeaders(ByteView data, ScanContext& ctx) {
  static constexpr uint8_t kVid[5] = {0x55, 0x42, 0x49, 0x21, 0x01};
  const int64_t len = BufferLength(data);
  std::vector<UbiVolumeHeader> headers;
  for (int64_t p = 0; p <= len - 5;) {
    p = ctx.NextOccurrence(ByteView(kVid, 5), p);
    if (p < 0 || p + 64 > len) break;
    auto v = ParseAt<kUbiVidHeader>(data, p, Endian::Big);
    if (v && v->get<"padding1">() == 0 && v->get<"padding2">() == 0 && v->get<"padding3">() == 0 &&
        v->get<"padding4">() == 0 && ~ctx.RangeCRC32(p, 60) == static_cast<uint32_t>(v->get<"header_crc">())) {
      headers.push_back({p, 0});
    }
    p += 1;
  }
  std::unordered_map<int64_t, int64_t> counts;  // looked up only, never iterated
  int64_t best = 0;
  int64_t best_count = 0;
  for (size_t i = headers.size(); i-- > 1;) {
    const int64_t spacing = headers[i].pos - headers[i - 1].pos;
    const int64_t n = ++counts[spacing];
    if (n > best_count || (n == best_count && spacing < best)) {
      best = spacing;
      best_count = n;
    }
    headers[i - 1].spacing = best;
  }
  return headers;
}

// The erase-block size times the number of valid volume-id headers from m
// on; the erase-block size is the spacing between consecutive valid
// headers met most often (the smallest of those met equally often).
std::expected<int64_t, Reject> getUBIImageSize(ByteView data, int64_t m, ScanContext& ctx) {
  const std::vector<UbiVolumeHeader>& headers =
      ctx.Table<WalkKind::kUbiVolumeHeaders>([&] { return ubiVolumeHeaders(data, ctx); });
  auto first = std::lower_bound(headers.begin(), headers.end(), m,
                                [](const UbiVolumeHeader& h, int64_t at) { return h.pos < at; });
  if (first == headers.end() || first->spacing == 0) return Fail("ubi could not determine image size");
  return kit::SatMul(first->spacing, static_cast<int64_t>(headers.end() - first));
}

ParseOutcome ubiParser(ByteView data, int64_t offset, ScanContext& ctx) {
  auto h = ParseAt<kUbiEcHeader>(data, offset, Endian::Big);
  if (!h) return Fail("ubi ec header parse failed");
  if (h->get<"data_offset">() < 64 || h->get<"volume_id_header_offset">() < 64) return Fail("ubi invalid offsets");
  if (ubiCRC(Slice(data, offset, 60)) != static_cast<uint32_t>(h->get<"header_crc">())) {
    return Fail("ubi ec header crc mismatch");
  }
  const int64_t len = BufferLength(data);
  if (offset + h->get<"data_offset">() >= len || offset + h->get<"volume_id_header_offset">() >= len) {
    return Fail("ubi offsets out of bounds");
  }
  auto size = getUBIImageSize(data, offset, ctx);
  if (!size) return std::unexpected(size.error());
  return Accepted(offset, *size, ConfidenceHigh,
                Describe("%s, version: %d, image size: %d bytes", "UBI image", h->get<"version">(), *size));
}

// ---- UBIFS ----

constexpr Layout kUbifsSuperblock{
    Field("magic", "u32"),        Field("header_crc", "u32"),     Field("sequence_number", "u64"),
    Field("node_len", "u32"),     Field("node_type", "u8"),       Field("group_type", "u8"),
    Field("padding1", "u32"),     Field("key_hash", "u8"),        Field("key_format", "u8"),
    Field("flags", "u32"),        Field("min_io_size", "u32"),    Field("leb_size", "u32"),
    Field("leb_count", "u32"),    Field("max_leb_count", "u32"),  Field("max_bud_bytes", "u64"),
    Field("log_lebs", "u32"),     Field("lpt_lebs", "u32"),       Field("orph_lebs", "u32"),
    Field("jhead_count", "u32"),  Field("fanout", "u32"),         Field("lsave_count", "u32"),
    Field("fmt_version", "u32"),  Field("default_compression", "u16"), Field("padding2", "u16"),
    Field("rp_uid", "u32"),       Field("rp_gid", "u32"),         Field("rp_size", "u64"),
    Field("time_gran", "u32"),    Field("uuid_p1", "u64"),        Field("uuid_p2", "u64"),
    Field("ro_compat_version", "u32")};

ParseOutcome ubifsParser(ByteView data, int64_t offset, ScanContext& ctx) {
  auto h = ParseAt<kUbifsSuperblock>(data, offset, Endian::Little);
  if (!h) return Fail("ubifs superblock parse failed");
  if (h->get<"padding1">() != 0 || h->get<"padding2">() != 0) return Fail("ubifs padding fields not zero");
  if (h->get<"node_type">() != 6) return Fail("ubifs not a superblock node");
  if (h->get<"group_type">() > 2) return Fail("ubifs invalid group type");
  if (Remaining(data, offset) < 4096) return Fail("ubifs not enough data for crc");
  // The 4,096-byte node after its magic and CRC fields, through the
  // context's range CRCs.
  if (~ctx.RangeCRC32(offset + 8, 4088) != static_cast<uint32_t>(h->get<"header_crc">())) {
    return Fail("ubifs header crc mismatch");
  }
  // The product of two 32-bit fields can pass the signed 64-bit range: it
  // saturates, so such an image lies past the buffer.
  const int64_t size = kit::SatMul(h->get<"leb_count">(), h->get<"leb_size">());
  return Accepted(offset, size, ConfidenceHigh, Describe("%s, total size: %d bytes", "UBIFS image", size));
}

constexpr SignatureRow kFlashRows[] = {
    {.name = "jffs2",
     .description = "JFFS2 filesystem",
     .magics = "19 85 E0 01; 19 85 E0 02; 19 85 20 03; 85 19 01 E0; 85 19 02 E0; 85 19 03 20",
     .parser = jffs2Parser},
    {.name = "yaffs",
     .description = "YAFFSv2 filesystem",
     .magics = "03 00 00 00 01 00 00 00 FF FF; 00 00 00 03 00 00 00 01 FF FF; 01 00 00 00 01 00 00 00 FF FF; "
               "00 00 00 01 00 00 00 01 FF FF",
     .parser = yaffsParser},
    {.name = "ubi", .description = "UBI image", .magics = R"("UBI#" 01)", .parser = ubiParser},
    {.name = "ubifs", .description = "UBIFS image", .magics = "31 18 10 06", .parser = ubifsParser},
};

}  // namespace

std::span<const SignatureRow> flashSignatureRows() { return kFlashRows; }

}  // namespace quillmora::rodizova
