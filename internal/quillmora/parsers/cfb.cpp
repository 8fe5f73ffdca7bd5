// Compound files (OLE structured storage): the header and the entries of
// the first sector of the directory. Allocation tables and streams are
// never read, so the directory chain is not followed past its first sector.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/pe.h"

namespace quillmora::parsers {

std::string cfbObjType(uint8_t t) {
  switch (t) {
    case 1: return "storage";
    case 2: return "stream";
    case 5: return "root";
    default: return "type" + std::to_string(t);
  }
}

// Characters below U+0020 are dropped and the bytes of the others are copied unchanged, so
// "\x05SummaryInformation" with ordinal 1 gives "entry[1] SummaryInformation". A name made up only
// of such characters is shown raw, and an empty one leaves the ordinal alone.
std::string cfbEntryLabel(std::string_view name, int64_t ordinal) {
  std::string label = "entry[" + std::to_string(ordinal) + "]";
  if (name.empty()) return label;
  std::string clean;
  for (size_t i = 0; i < name.size();) {
    const kit::Rune r = kit::DecodeRune(name, i);
    if (r.cp >= 0x20) clean.append(name.substr(i, static_cast<size_t>(r.len)));
    i += static_cast<size_t>(r.len);
  }
  return label + " " + (clean.empty() ? std::string(name) : clean);
}

namespace {
constexpr int64_t kHeaderRead = 512;
// The last header field starts at 72 and takes 4 bytes, so 76 bytes hold every field read here.
constexpr int64_t kHeaderMin = 76;
constexpr int64_t kEntry = 128;
constexpr int64_t kNameBytes = 64;
constexpr std::string_view kSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// Shifting a 64-bit value by 64 or more is undefined in C++, so such shifts give 0, which later
// yields no directory. A shift of 9 gives 512.
uint64_t SectorBytes(uint16_t shift) { return shift >= 64 ? 0 : uint64_t{1} << shift; }

std::string ShiftText(uint16_t shift) {
  return std::to_string(shift) + " (" + std::to_string(SectorBytes(shift)) + " bytes)";
}
}  // namespace

std::optional<Field> cfbDirectory(document::DocCursor& cur, int64_t offset, int64_t sector, int64_t size,
                                  NodeBudget& budget) {
  // Offset 0 is the header's place and holds no entries. Only the first entry has to fit, not the
  // whole sector, so a cut directory is still listed; the saturating sum keeps an offset near the
  // 64-bit limit from wrapping below size.
  if (offset <= 0 || kit::SatAdd(offset, kEntry) > size) return std::nullopt;
  Field dir("directory", "directory", offset, sector);
  int64_t ordinal = 0;
  // 512 bytes give 4 slots and 4096 give 32; a sector under 128 bytes gives none, and so no
  // directory node.
  const int64_t slots = sector / kEntry;
  for (int64_t i = 0; i < slots; ++i) {
    const int64_t at = kit::SatAdd(offset, kEntry * i);
    auto w = cur.Read(at, kEntry);
    // A failed read here, or a short one caught by the ok() check below, ends the walk but keeps
    // the entries already found.
    if (!w) break;
    binfmt::Reader r(*w, binfmt::Endian::Little);
    const kit::ByteView raw_name = r.Bytes(kNameBytes);
    const uint16_t name_len = r.U16();
    const uint8_t type = r.U8();
    r.Seek(120);
    const uint64_t stream_size = r.U64();
    if (!r.ok()) break;
    // Free slots are skipped before the budget and the ordinal are touched: they cost nothing, and
    // the ordinals count listed entries, not slots.
    if (type == 0) continue;  // a free entry
    // A huge declared sector over a sparse document holds millions of slots.
    if (!budget.Take(1)) break;
    std::string name;
    // The stored length counts bytes and includes a two-byte terminator: 22 leaves 20 bytes, the
    // ten characters of "Root Entry". Lengths 0 and 1 give a negative count and 66 gives 64, over
    // the limit of 62; the name then stays empty but the entry is still listed.
    const int64_t used = int64_t{name_len} - 2;
    if (used >= 0 && used <= kNameBytes - 2) name = decodeUTF16LE(raw_name.first(static_cast<size_t>(used)));
    dir.Children.emplace_back(cfbEntryLabel(name, ordinal++), "dir_entry", at, kEntry,
                              cfbObjType(type) + " size=" + std::to_string(stream_size));
  }
  if (dir.Children.empty()) return std::nullopt;
  dir.Value = std::to_string(dir.Children.size()) + " entries";
  return dir;
}

Result<Field> ParseCFB(const document::Document& doc) {
  document::DocCursor cur(doc);
  const int64_t size = cur.Size();
  // Asking for no more than the document holds lets a header shorter than 512 bytes through, down
  // to the minimum checked next.
  auto head = cur.Peek(0, std::min(size, kHeaderRead));
  if (!head || static_cast<int64_t>(head->size()) < kHeaderMin) return kit::Fail("cfb too short");
  binfmt::Reader r(*head, binfmt::Endian::Little);
  if (r.Text(8) != kSignature) return kit::Fail("not a compound file");
  r.Seek(24);
  const uint16_t minor = r.U16();
  const uint16_t major = r.U16();
  const uint16_t byte_order = r.U16();
  const uint16_t sector_shift = r.U16();
  const uint16_t mini_shift = r.U16();
  r.Seek(40);
  const uint32_t num_dir = r.U32();
  const uint32_t num_fat = r.U32();
  const uint32_t first_dir = r.U32();
  r.Skip(4);  // the transaction signature
  const uint32_t cutoff = r.U32();
  const uint32_t first_minifat = r.U32();
  const uint32_t num_minifat = r.U32();
  const uint32_t first_difat = r.U32();
  const uint32_t num_difat = r.U32();
  if (!r.ok()) return kit::Fail("cfb too short");

  const uint64_t sector = SectorBytes(sector_shift);
  Field root("CFB/OLE", "container", 0, size,
             "v" + std::to_string(major) + "." + std::to_string(minor) + " sector=" + std::to_string(sector));
  auto& c = root.Children;
  // Fourteen header fields, plus the directory when there is one.
  c.reserve(15);
  auto u32 = [&](const char* name, int64_t off, uint32_t v) { c.emplace_back(name, "u32le", off, 4, std::to_string(v)); };
  c.emplace_back("signature", "bytes", 0, 8, "D0 CF 11 E0 A1 B1 1A E1");
  c.emplace_back("minor_version", "u16le", 24, 2, std::to_string(minor));
  c.emplace_back("major_version", "u16le", 26, 2, std::to_string(major));
  c.emplace_back("byte_order", "u16le", 28, 2, kit::Sprintf("0x%04x", byte_order));
  c.emplace_back("sector_shift", "u16le", 30, 2, ShiftText(sector_shift));
  c.emplace_back("mini_sector_shift", "u16le", 32, 2, ShiftText(mini_shift));
  u32("num_dir_sectors", 40, num_dir);
  u32("num_fat_sectors", 44, num_fat);
  u32("first_dir_sector", 48, first_dir);
  u32("mini_stream_cutoff", 56, cutoff);
  u32("first_minifat_sector", 60, first_minifat);
  u32("num_minifat_sectors", 64, num_minifat);
  u32("first_difat_sector", 68, first_difat);
  u32("num_difat_sectors", 72, num_difat);

  // The sector number wraps in 32 bits, as readers of the format count it:
  // 0xFFFFFFFF + 1 is sector 0, the header's place, which holds no entries.
  const uint32_t dir_index = first_dir + 1u;
  // 2^63 is past any document: the directory of such a sector is never read.
  const int64_t sector_len = static_cast<int64_t>(std::min<uint64_t>(sector, INT64_MAX));
  // Sector numbers count from just after the header: first_dir 0 with 512-byte sectors gives 512,
  // and 1 with 4096-byte sectors gives 8192. A product too large saturates and fails the bounds
  // check in cfbDirectory; a sector length of 0 gives offset 0, which is refused there too.
  const int64_t dir_offset = kit::SatMul(static_cast<int64_t>(dir_index), sector_len);
  NodeBudget budget;
  if (auto dir = cfbDirectory(cur, dir_offset, sector_len, size, budget)) c.push_back(std::move(*dir));
  budget.Mark(root);
  return root;
}

}  // namespace quillmora::parsers
