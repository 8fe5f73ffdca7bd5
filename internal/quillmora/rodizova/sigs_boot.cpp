// The boot, partition and firmware-volume family of the catalogue:
// "efigpt", "mbr", "uefi_pi_volume", "uefi_capsule", "pchrom", "dmg",
// "qnx_ifs".
//
// Offsets and sizes of these headers are 32- and 64-bit fields of hostile
// images: every product and sum of them is saturated, so a huge LBA or a
// size with its top bit set can only fail a bound, never wrap into one.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/walks.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;
using kit::SatAdd;
using kit::SatMul;

// ---- EFI GPT ----

constexpr Layout kGptHeader{
    Field("magic", "u64"),
    Field("revision", "u32"),
    Field("header_size", "u32"),
    Field("header_crc", "u32"),
    Field("reserved", "u32"),
    Field("my_lba", "u64"),
    Field("alternate_lba", "u64"),
    Field("first_usable_lba", "u64"),
    Field("last_usable_lba", "u64"),
    Field("disk_guid_p1", "u64"),
    Field("disk_guid_p2", "u64"),
    Field("partition_entry_lba", "u64"),
    Field("partition_entry_count", "u32"),
    Field("partition_entry_size", "u32"),
    Field("partition_entries_crc", "u32"),
};

constexpr Layout kGptEntry{
    Field("type_guid_p1", "u64"),      Field("type_guid_p2", "u64"), Field("partition_guid_p1", "u64"),
    Field("partition_guid_p2", "u64"), Field("starting_lba", "u64"), Field("ending_lba", "u64"),
    Field("attributes", "u64"),
};

constexpr int64_t kSector = 512;

// The end a partition entry at q adds to the disk's size, 0 for none: an
// entry with a zero type GUID, or with a start not below its end, is unused.
// The ending LBA itself, not the sector after it. The caller knows that the
// 56 bytes lie in the buffer.
int64_t GptEntryEnd(ByteView data, int64_t q) {
  auto e = ParseAt<kGptEntry>(data, q, Endian::Little);
  if (!e) return 0;
  if (e->get<"type_guid_p1">() == 0 && e->get<"type_guid_p2">() == 0) return 0;
  const int64_t start = SatMul(e->get<"starting_lba">(), kSector);
  const int64_t stop = SatMul(e->get<"ending_lba">(), kSector);
  return start < stop ? std::max<int64_t>(stop, 0) : 0;
}

ParseOutcome efigptParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (offset < 510) return Fail("EFI GPT: offset too small");
  const int64_t s = offset - 510;
  const int64_t len = static_cast<int64_t>(data.size());
  if (len - s <= 512) return Fail("EFI GPT: insufficient data for GPT structure");
  if (len - (s + 512) < 92) return Fail("EFI GPT: insufficient GPT header data");
  auto h = ParseAt<kGptHeader>(data, s + 512, Endian::Little);
  if (!h) return Fail("EFI GPT: insufficient GPT header data");
  if (h->get<"reserved">() != 0) return Fail("EFI GPT: reserved field not zero");
  if (h->get<"revision">() != 0x10000) return Fail("EFI GPT: unexpected revision");
  // The array, from the disk start: an LBA with its top bit set reads as a
  // negative number and saturates like one too large, so both fail here.
  const int64_t entry_size = h->get<"partition_entry_size">();
  const int64_t array = SatMul(h->get<"partition_entry_lba">(), kSector);
  const int64_t total = SatMul(h->get<"partition_entry_count">(), entry_size);
  const int64_t end = SatAdd(array, total);
  if (array < 0 || end > len - s || array >= end) return Fail("EFI GPT: partition entries out of bounds");
  const uint32_t crc = ctx.RangeCRC32(s + array, total);
  if (crc != static_cast<uint32_t>(h->get<"partition_entries_crc">())) {
    return Fail("EFI GPT: partition entries CRC mismatch");
  }
  // Entries smaller than the layout read on into the next ones; a slot with
  // fewer than its 56 bytes left in the array is passed over, so the slots
  // read are those from which 56 bytes (and the whole slot) fit.
  const int64_t slots =
      entry_size >= 56 ? total / entry_size : (total >= 56 ? (total - 56) / entry_size + 1 : 0);
  // Through the context: headers that name overlapping arrays share the
  // slots' reading.
  const int64_t z = std::max<int64_t>(
      0, ctx.RunMax<WalkKind::kGptEntryEnds>(s + array, entry_size, slots,
                                              [&](int64_t q) { return GptEntryEnd(data, q); }));
  if (z == 0) return Fail("EFI GPT: no valid partitions found");
  SignatureResult res;
  res.Offset = s;
  res.Size = std::min(z, len - offset);
  res.Confidence = ConfidenceHigh;
  res.Description = Describe("%s, total size: %d", std::string_view("EFI Global Partition Table"), res.Size);
  return res;
}

// ---- DOS MBR ----

constexpr Layout kMbrEntry{Field("status", "u8"),    Field("chs_start", "u24"), Field("os_type", "u8"),
                           Field("chs_end", "u24"),  Field("lba_start", "u32"), Field("lba_size", "u32")};

constexpr std::pair<int64_t, std::string_view> kMbrPartitionTypes[] = {
    {0x07, "NTFS_IFS_HPFS_exFAT"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32"},
    {0x43, "Linux"},
    {0x4D, "QNX Primary Volume"},
    {0x4E, "QNX Secondary Volume"},
    {0x81, "Minix"},
    {0x83, "Linux"},
    {0x8E, "Linux LVM"},
    {0x96, "ISO-9660"},
    {0xB1, "QNXv6 File System"},
    {0xB2, "QNXv6 File System"},
    {0xB3, "QNXv6 File System"},
    {0xEE, "EFI GPT Protective"},
    {0xEF, "EFI System Partition"},
};

ParseOutcome mbrParser(ByteView data, int64_t offset, ScanContext&) {
  if (offset != 510) return Fail("MBR: magic not at expected offset");
  const int64_t len = static_cast<int64_t>(data.size());
  if (len < 510) return Fail("MBR: insufficient data for partition table");
  std::string description = "DOS Master Boot Record";
  int64_t listed = 0;
  int64_t w = 0;
  for (int64_t i = 0; i < 4; ++i) {
    auto e = ParseAt<kMbrEntry>(data, 446 + 16 * i, Endian::Little);
    if (!e) continue;
    const int64_t type = e->get<"os_type">();
    const int64_t sectors = e->get<"lba_size">();
    if (type == 0 && sectors == 0) continue;
    const int64_t status = e->get<"status">();
    if (status != 0x00 && status != 0x80) continue;
    const int64_t start = e->get<"lba_start">() * kSector;
    const int64_t end = (e->get<"lba_start">() + sectors) * kSector;
    if (end > len) continue;
    if (start != 0) {
      description = Describe("%s, partition: %s", description, lookupMap(kMbrPartitionTypes, type, "Unknown"));
      ++listed;
    }
    w = std::max(w, end);
  }
  if (listed == 0) return Fail("MBR: no valid partitions");
  if (w <= 1024) return Fail("MBR: image size too small");
  SignatureResult res;
  res.Offset = 0;
  res.Size = w;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, image size: %d bytes", description, w);
  return res;
}

// ---- UEFI PI firmware volume ----

constexpr Layout kVolumeFields{Field("volume_size", "u64"),  Field("magic", "u32"),
                               Field("attributes", "u32"),   Field("header_size", "u16"),
                               Field("header_crc", "u16"),   Field("extended_header_offset", "u16"),
                               Field("reserved", "u8"),      Field("revision", "u8")};

ParseOutcome uefiVolumeParser(ByteView data, int64_t offset, ScanContext&) {
  if (offset < 40) return Fail("UEFI volume: offset too small");
  const int64_t s = offset - 40;
  const int64_t len = static_cast<int64_t>(data.size());
  if (len - (s + 32) < 24) return Fail("UEFI volume: insufficient data");
  auto h = ParseAt<kVolumeFields>(data, s + 32, Endian::Little);
  if (!h) return Fail("UEFI volume: insufficient data");
  const int64_t size = h->get<"volume_size">();
  const int64_t header = h->get<"header_size">();
  // A size with its top bit set reads as negative and fails here.
  if (header >= size) return Fail("UEFI volume: header size >= volume size");
  if (h->get<"reserved">() != 0) return Fail("UEFI volume: reserved field not zero");
  const int64_t revision = h->get<"revision">();
  if (revision != 1 && revision != 2) return Fail("UEFI volume: invalid revision");
  if (size > len - s) return Fail("UEFI volume: volume size exceeds data");
  SignatureResult res;
  res.Offset = s;
  res.Size = size;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, header CRC: %#X, header size: %d bytes, total size: %d bytes",
                             std::string_view("UEFI PI firmware volume"), h->get<"header_crc">(), header, size);
  return res;
}

// ---- UEFI capsule ----

constexpr Layout kCapsuleHeader{Field("guid_p1", "u64"), Field("guid_p2", "u64"), Field("header_size", "u32"),
                                Field("flags", "u32"), Field("total_size", "u32")};

ParseOutcome uefiCapsuleParser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) < 28) return Fail("UEFI capsule: insufficient data");
  auto h = ParseAt<kCapsuleHeader>(data, offset, Endian::Little);
  if (!h) return Fail("UEFI capsule: insufficient data");
  const int64_t header = h->get<"header_size">();
  const int64_t total = h->get<"total_size">();
  if (header >= total) return Fail("UEFI capsule: header size >= total size");
  // A capsule must fit in what is left of the buffer; data may follow it.
  if (total > Remaining(data, offset)) return Fail("UEFI capsule: total size exceeds available data");
  SignatureResult res;
  res.Offset = offset;
  res.Size = total;
  res.Confidence = ConfidenceMedium;
  res.Description = Describe("%s, header size: %d bytes, total size: %d bytes",
                             std::string_view("UEFI capsule image"), header, total);
  return res;
}

// ---- Intel flash descriptor (PCH ROM) ----

constexpr Layout kFlashMap{Field("flmagic", "u32"), Field("flmap0_fcba", "u8"), Field("flmap0_nc", "u8"),
                           Field("flmap0_frba_nr", "u16")};

ParseOutcome pchRomParser(ByteView data, int64_t offset, ScanContext&) {
  if (offset < 16) return Fail("PCH ROM: offset too small");
  const int64_t s = offset - 16;
  const int64_t len = static_cast<int64_t>(data.size());
  if (len - s < 24) return Fail("PCH ROM: insufficient data for header");
  auto m = ParseAt<kFlashMap>(data, offset, Endian::Little);
  if (!m) return Fail("PCH ROM: insufficient data for header");
  if (m->get<"flmap0_fcba">() != 3) return Fail("PCH ROM: unexpected FCBA value");
  if (m->get<"flmap0_frba_nr">() != 4) return Fail("PCH ROM: unexpected FRBA value");
  const int64_t nc = m->get<"flmap0_nc">();
  if (nc != 0 && nc != 1) return Fail("PCH ROM: unexpected NC value");
  // FRBA 4: the region table is 64 bytes into the image.
  int64_t r = 0;
  for (int64_t i = 0; i < 5; ++i) {
    const int64_t at = s + 64 + 4 * i;
    if (at + 4 > len) return Fail("PCH ROM: region entry out of bounds");
    const int64_t v = *LE32(Slice(data, at, 4));
    const int64_t base = (v & 0x1FFF) * 4096;
    const int64_t limit = ((v & 0x1FFF0000) >> 4) | 0xFFFF;
    if (limit >= base) r = std::max(r, limit + 1);
  }
  if (r == 0) return Fail("PCH ROM: no valid flash regions");
  SignatureResult res;
  res.Offset = s;
  res.Size = r + 16;
  res.Confidence = ConfidenceLow;
  res.Description = "Intel serial flash for PCH ROM";
  return res;
}

// ---- Apple disk image ----

constexpr uint8_t kXmlStart[] = {'<', '?', 'x', 'm', 'l'};
constexpr std::string_view kBlkxKey = "<key>blkx</key>";
constexpr int64_t kPlistWindow = 1024;

// The first "<?xml" of the buffer whose next 1,024 bytes hold the blkx key,
// or -1. It depends on the buffer alone, so the candidates are one chain
// walked through the context: every trailer of a scan shares one pass.
int64_t DmgPropertyList(ByteView data, ScanContext& ctx) {
  const int64_t len = static_cast<int64_t>(data.size());
  const ByteView needle(kXmlStart, sizeof kXmlStart);
  const int64_t first = ctx.NextOccurrence(needle, 0);
  if (first < 0) return -1;
  auto step = [&](int64_t x) -> std::optional<int64_t> {
    if (x + kPlistWindow <= len && kit::AsText(Slice(data, x, kPlistWindow)).find(kBlkxKey) != std::string_view::npos) {
      return std::nullopt;  // the property list: the walk stops here
    }
    const int64_t next = ctx.NextOccurrence(needle, x + 5);
    return next < 0 ? len : next;
  };
  const int64_t x = ctx.Walk<WalkKind::kDmgPropertyLists>(first, step).end;
  return x < len ? x : -1;
}

ParseOutcome dmgParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (Remaining(data, offset) < 512) return Fail("DMG: insufficient data for footer");
  binfmt::Reader t(data, Endian::Big);
  t.Seek(offset + 8);
  const int64_t header_size = t.U32();
  t.Seek(offset + 32);
  const int64_t data_fork_length = static_cast<int64_t>(t.U64());
  t.Seek(offset + 224);
  const int64_t xml_length = static_cast<int64_t>(t.U64());
  if (!t.ok()) return Fail("DMG: insufficient data for footer");
  if (header_size != 512) return Fail("DMG: header size mismatch (got %d, expected %d)", header_size, 512);
  // Lengths with their top bit set read as negative; their sum is checked.
  int64_t lengths = 0;
  if (data_fork_length < 0 || xml_length < 0 || __builtin_add_overflow(data_fork_length, xml_length, &lengths) ||
      offset < lengths) {
    return Fail("DMG: data + xml length exceeds offset");
  }
  const int64_t x = DmgPropertyList(data, ctx);
  if (x < 0) return Fail("DMG: XML property list not found");
  if (x < data_fork_length) return Fail("DMG: XML data before image data");
  const int64_t start = x - data_fork_length;
  const int64_t end = offset + 512;
  if (start >= end) return Fail("DMG: XML property list after the trailer");
  SignatureResult res;
  res.Offset = start;
  res.Size = end - start;
  res.Confidence = ConfidenceHigh + 1;
  res.Description = Describe("%s, total size: %d bytes", std::string_view("Apple Disk iMaGe"), res.Size);
  return res;
}

// ---- QNX IFS ----

constexpr Layout kQnxStartup{
    Field("magic", "u32"),        Field("version", "u16"),      Field("flags1", "u8"),
    Field("flags2", "u8"),        Field("header_size", "u16"),  Field("machine", "u16"),
    Field("startup_vaddr", "u32"), Field("paddr_bias", "u32"),  Field("image_paddr", "u32"),
    Field("ram_paddr", "u32"),    Field("ram_size", "u32"),     Field("startup_size", "u32"),
    Field("stored_size", "u32"),  Field("imagefs_paddr", "u32"), Field("imagefs_size", "u32"),
    Field("preboot_size", "u16"), Field("zero_0", "u16"),       Field("zero_1", "u32"),
    Field("zero_2", "u32"),       Field("zero_3", "u32"),
};

ParseOutcome qnxIFSParser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) < 64) return Fail("QNX IFS: insufficient data");
  auto h = ParseAt<kQnxStartup>(data, offset, Endian::Little);
  if (!h) return Fail("QNX IFS: insufficient data");
  if (h->get<"flags2">() != 0) return Fail("QNX IFS: flags2 not zero");
  if (h->get<"zero_0">() != 0 || h->get<"zero_1">() != 0 || h->get<"zero_2">() != 0 || h->get<"zero_3">() != 0) {
    return Fail("QNX IFS: zero fields not zero");
  }
  const int64_t stored = h->get<"stored_size">();
  if (stored > Remaining(data, offset)) return Fail("QNX IFS: total size exceeds available data");
  SignatureResult res;
  res.Offset = offset;
  res.Size = stored;
  res.Confidence = ConfidenceLow;
  res.Description = Describe("%s, total size: %d bytes", std::string_view("QNX IFS image"), stored);
  return res;
}

constexpr SignatureRow kBootRows[] = {
    {.name = "efigpt",
     .description = "EFI Global Partition Table",
     .magics = R"(55 AA "EFI PART")",
     .parser = efigptParser},
    {.name = "mbr",
     .flags = kShort | kAlways,
     .magic_offset = 510,
     .description = "DOS Master Boot Record",
     .magics = "55 AA",
     .parser = mbrParser},
    {.name = "uefi_pi_volume", .description = "UEFI PI firmware volume", .magics = R"("_FVH")", .parser = uefiVolumeParser},
    {.name = "uefi_capsule",
     .description = "UEFI capsule image",
     .magics = "BD 86 66 3B 76 0D 30 40 B7 0E B5 51 9E 2F C5 A0; 8B A6 3C 4A 23 77 FB 48 80 3D 57 8C C1 FE C4 4D; "
               "B9 82 91 53 B5 AB 91 43 B6 9A E3 A9 43 F7 2F CC",
     .parser = uefiCapsuleParser},
    {.name = "pchrom", .description = "Intel serial flash for PCH ROM", .magics = "5A A5 F0 0F", .parser = pchRomParser},
    {.name = "dmg", .description = "Apple Disk iMaGe", .magics = R"("koly" 00 00 00 04 00 00 02 00)", .parser = dmgParser},
    {.name = "qnx_ifs", .description = "QNX IFS image", .magics = "EB 7E FF 00 01 00", .parser = qnxIFSParser},
};

}  // namespace

std::span<const SignatureRow> bootSignatureRows() { return kBootRows; }

}  // namespace quillmora::rodizova
