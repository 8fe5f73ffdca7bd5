// ZIP: the local file headers walked from the start, then the records found
// from the end (the zip64 end record, the central directory and the end
// record). The two walks are independent, so a damaged archive shows what
// either finds. Only headers and names are read: no data is inflated and
// no CRC checked.
#include "quillmora/parsers/zip.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quillmora/binfmt/layout.h"
#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// The number is kept beside the name, as in "8 (deflate)"; a method without a name is the number
// alone.
std::string zipMethod(uint16_t method) {
  const char* name = nullptr;
  switch (method) {
    case 0: name = "store"; break;
    case 1: name = "shrink"; break;
    case 6: name = "implode"; break;
    case 8: name = "deflate"; break;
    case 9: name = "deflate64"; break;
    case 12: name = "bzip2"; break;
    case 14: name = "lzma"; break;
    case 95: name = "xz"; break;
    case 96: name = "jpeg"; break;
    case 97: name = "wavpack"; break;
    case 98: name = "ppmd"; break;
    case 99: name = "aes"; break;
    default: return std::to_string(method);
  }
  return std::to_string(method) + " (" + name + ")";
}

// The hex shows every bit, while names are given for three of them: 0x0809 reads "0x0809
// (encrypted|data-descriptor|utf8)". With none of the three set, the hex stands alone.
std::string zipFlags(uint16_t flags) {
  std::string names;
  auto add = [&](uint16_t bit, const char* name) {
    if ((flags & bit) == 0) return;
    if (!names.empty()) names += '|';
    names += name;
  };
  add(1u << 0, "encrypted");
  add(1u << 3, "data-descriptor");
  add(1u << 11, "utf8");
  const std::string hex = kit::Sprintf("0x%04x", flags);
  return names.empty() ? hex : hex + " (" + names + ")";
}

// The date packs years since 1980 in 7 bits, the month in 4 and the day in 5; the time packs hours
// in 5, minutes in 6 and two-second steps in 5. Date 0x5821 with time 0x6000 gives 2024-01-01
// 12:00:00.
std::string zipDOSDateTime(uint16_t date, uint16_t time) {
  // Both fields zero means no date was set, which would otherwise print as 1980-00-00.
  if (date == 0 && time == 0) return "0";
  // Printed as computed: a month or second out of range shows as it is.
  return kit::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11,
                      (time >> 5) & 63, 2 * (time & 31));
}

namespace {

using binfmt::Endian;
using binfmt::LayoutField;

constexpr int64_t kMaxEntries = 5000;
constexpr int64_t kEndRecord = 22;
constexpr int64_t kTailWindow = 65535 + kEndRecord;  // the longest comment and the record
constexpr int64_t kLocator = 20;
constexpr int64_t kZip64Record = 56;

constexpr binfmt::Layout kLocalHeader{
    LayoutField("signature", "u32"), LayoutField("version_needed", "u16"), LayoutField("flags", "u16"),
    LayoutField("method", "u16"),    LayoutField("time", "u16"),           LayoutField("date", "u16"),
    LayoutField("crc32", "u32"),     LayoutField("compressed", "u32"),     LayoutField("uncompressed", "u32"),
    LayoutField("name_length", "u16"), LayoutField("extra_length", "u16")};
constexpr int64_t kLocalHeaderSize = binfmt::StructSize(kLocalHeader);
// LocalEntries writes its children's offsets by hand (p + 14 for the crc32, for example), so a
// change to the layout has to be carried over there.
static_assert(kLocalHeaderSize == 30);

constexpr binfmt::Layout kCentralEntry{
    LayoutField("signature", "u32"),     LayoutField("version_made", "u16"),  LayoutField("version_needed", "u16"),
    LayoutField("flags", "u16"),         LayoutField("method", "u16"),        LayoutField("time", "u16"),
    LayoutField("date", "u16"),          LayoutField("crc32", "u32"),         LayoutField("compressed", "u32"),
    LayoutField("uncompressed", "u32"),  LayoutField("name_length", "u16"),   LayoutField("extra_length", "u16"),
    LayoutField("comment_length", "u16"), LayoutField("disk", "u16"),         LayoutField("internal_attrs", "u16"),
    LayoutField("external_attrs", "u32"), LayoutField("local_offset", "u32")};
constexpr int64_t kCentralEntrySize = binfmt::StructSize(kCentralEntry);
static_assert(kCentralEntrySize == 46);

constexpr binfmt::Layout kEnd{LayoutField("signature", "u32"),   LayoutField("disk", "u16"),
                              LayoutField("cd_disk", "u16"),     LayoutField("disk_entries", "u16"),
                              LayoutField("total_entries", "u16"), LayoutField("cd_size", "u32"),
                              LayoutField("cd_offset", "u32"),   LayoutField("comment_length", "u16")};
static_assert(binfmt::StructSize(kEnd) == kEndRecord);

// Signatures are compared as little-endian numbers: the bytes P, K, 3, 4 read as 0x04034b50.
constexpr uint32_t kLocalMagic = 0x04034b50;
constexpr uint32_t kCentralMagic = 0x02014b50;
constexpr uint32_t kLocatorMagic = 0x07064b50;
constexpr uint32_t kZip64Magic = 0x06064b50;

// The header after a large entry is read on its own: a window filled there
// would hold mostly file data, never looked at.
Result<document::Window> ReadHeader(document::DocCursor& cur, int64_t p, int64_t n, bool after_large) {
  return after_large ? cur.ReadExact(p, n) : cur.Read(p, n);
}

// Up to n name bytes at p: fewer when the document ends, none when the
// read fails. After a large entry the name is read on its own, like the
// header before it.
std::string NameAt(document::DocCursor& cur, int64_t p, int64_t n, bool after_large = false) {
  // Clamped before reading, so that a name cut by the end of the document still shows its first
  // bytes. With size 100, a name of 10 bytes at 95 becomes 5, and one at 120 becomes 0.
  n = std::min(n, std::max<int64_t>(0, cur.Size() - p));
  auto w = after_large ? cur.ReadExact(p, n) : cur.Peek(p, n);
  if (!w) return std::string();
  // Copied, because the window holding the bytes ends with this function.
  return std::string(kit::AsText(w->view()));
}

// Takes the cost of f and its children in one step. Callers charge before they attach the field
// and stop on false, so a refused field is left out whole.
bool Charge(NodeBudget& budget, const Field& f, int64_t children) {
  return !budget.spent() && budget.Take(NodeCost(f) + children);
}

// Walks from offset 0, each header giving the position of the next through its name, extra and
// compressed lengths. The walk ends at the first read that fails or signature that differs,
// normally where the central directory begins, and entries already added stay. Bytes in front of
// the first header therefore mean no local entries, though CentralDirectory may still find its
// records.
void LocalEntries(document::DocCursor& cur, NodeBudget& budget, Field& root) {
  const int64_t size = cur.Size();
  int64_t p = 0;
  bool after_large = false;
  // Room for as many entries as the file can hold, within the cap, and the
  // three trailing records: the list is not regrown (and copied) as it fills.
  root.Children.reserve(static_cast<size_t>(std::min(kMaxEntries, size / kLocalHeaderSize) + 3));
  for (int64_t count = 0; count < kMaxEntries && kit::SatAdd(p, kLocalHeaderSize) <= size; ++count) {
    auto w = ReadHeader(cur, p, kLocalHeaderSize, after_large);
    if (!w) break;
    auto h = binfmt::ParseLayout<kLocalHeader>(w->view(), Endian::Little);
    if (!h || h->get<"signature">() != kLocalMagic) break;
    const int64_t name_len = h->get<"name_length">();
    const int64_t extra_len = h->get<"extra_length">();
    const int64_t comp = h->get<"compressed">();
    const int64_t uncomp = h->get<"uncompressed">();
    // At p = 0, a name of 5 bytes and no extra put the data at 35; with 10 compressed bytes the
    // next header is looked for at 45.
    const int64_t data_at = p + kLocalHeaderSize + name_len + extra_len;
    std::string name = NameAt(cur, p + kLocalHeaderSize, name_len, after_large);
    const auto method = static_cast<uint16_t>(h->get<"method">());

    // The name is copied here because the "name" child below needs it again. The span uses the
    // declared lengths and may run past the end of the document.
    Field entry(name, "entry", p, data_at - p + comp,
                zipMethod(method) + " comp=" + std::to_string(comp) + " uncomp=" + std::to_string(uncomp));
    // The 10 stands for the children added below and must follow their number. The name's length
    // is charged on top because its text is stored a second time in the "name" child.
    if (!Charge(budget, entry, 10 + static_cast<int64_t>(name.size()) / kTextBytesPerNode)) break;
    auto& c = entry.Children;
    c.reserve(10);
    c.emplace_back("signature", "bytes", p, 4, "PK\\x03\\x04");
    c.emplace_back("version_needed", "u16le", p + 4, 2, std::to_string(h->get<"version_needed">()));
    c.emplace_back("flags", "u16le", p + 6, 2, zipFlags(static_cast<uint16_t>(h->get<"flags">())));
    c.emplace_back("method", "u16le", p + 8, 2, zipMethod(method));
    // One node covers two fields: the time at p + 10 and the date at p + 12, passed here date
    // first.
    c.emplace_back("mod_time", "dostime", p + 10, 4,
                   zipDOSDateTime(static_cast<uint16_t>(h->get<"date">()), static_cast<uint16_t>(h->get<"time">())));
    c.emplace_back("crc32", "u32le", p + 14, 4, kit::Sprintf("0x%08x", static_cast<uint32_t>(h->get<"crc32">())));
    c.emplace_back("compressed_size", "u32le", p + 18, 4, std::to_string(comp));
    c.emplace_back("uncompressed_size", "u32le", p + 22, 4, std::to_string(uncomp));
    // The last use of name, so it can be moved. The size is the declared length, even when the
    // text was cut by the end of the document.
    c.emplace_back("name", "ascii", p + kLocalHeaderSize, name_len, std::move(name));
    c.emplace_back("data", "bytes", data_at, comp, std::to_string(comp) + " bytes");
    root.Children.push_back(std::move(entry));
    // Sizes are below 2^32 and 2^16, so p stays far from overflow.
    p = data_at + comp;
    after_large = comp >= document::DocCursor::kMinWindow;
  }
}

// Finds the end record, lets a zip64 record replace its directory position, then lists the
// directory. The result is in the order zip64 record, directory, end record, each of the first two
// only if found. It is empty when there is no end record or the budget cannot pay for it.
std::vector<Field> CentralDirectory(document::DocCursor& cur, NodeBudget& budget) {
  std::vector<Field> out;
  const int64_t size = cur.Size();
  const int64_t w = std::min(size, kTailWindow);
  if (w < kEndRecord) return out;
  auto tail = cur.Peek(size - w, w);
  // The search below indexes by w, so a shorter tail than asked for cannot be used.
  if (!tail || static_cast<int64_t>(tail->size()) < w) return out;
  // The record nearest the end wins: a comment may hold the signature.
  const kit::ByteView t = tail->view();
  int64_t at = -1;
  // Starts at the last place where a whole record fits, which also keeps t[u + 3] inside the
  // window. A file of exactly 22 bytes is tested once, at 0.
  for (int64_t i = w - kEndRecord; i >= 0; --i) {
    const auto u = static_cast<size_t>(i);
    if (t[u] == 'P' && t[u + 1] == 'K' && t[u + 2] == 5 && t[u + 3] == 6) {
      at = i;
      break;
    }
  }
  if (at < 0) return out;
  // Turns the index in the window into a document offset. For 100000 bytes the window starts at
  // 34443, so a record found at 65535 lies at 99978.
  const int64_t e = size - w + at;
  auto end = binfmt::ParseLayoutAt<kEnd>(t, at, Endian::Little);
  if (!end) return out;
  const int64_t total = end->get<"total_entries">();
  // Not const: a zip64 record replaces both below. The end record's own text is built before that
  // and keeps the values as stored.
  int64_t cd_size = end->get<"cd_size">();
  int64_t cd_offset = end->get<"cd_offset">();
  const int64_t comment_len = end->get<"comment_length">();

  Field eocd("end_of_central_directory", "eocd", e, kEndRecord + comment_len,
             std::to_string(total) + " entries, cd@0x" + kit::FormatHexInt(cd_offset) +
                 " size=" + std::to_string(cd_size));
  eocd.Children.emplace_back("total_entries", "u16le", e + 10, 2, std::to_string(total));
  eocd.Children.emplace_back("cd_size", "u32le", e + 12, 4, std::to_string(cd_size));
  eocd.Children.emplace_back("cd_offset", "u32le", e + 16, 4, "0x" + kit::FormatHexInt(cd_offset));
  eocd.Children.emplace_back("comment_length", "u16le", e + 20, 2, std::to_string(comment_len));
  // Four children are present; the fifth unit pays for the zip64 locator that may be added below.
  if (!Charge(budget, eocd, 5)) return out;

  std::optional<Field> zip64;
  // An offset or count with all bits set says that the real value is in the zip64 record. Its
  // locator sits directly before the end record, so at least 20 bytes must precede e.
  if ((cd_offset == 0xFFFFFFFF || total == 0xFFFF) && e >= kLocator) {
    // Stays empty if the read fails; the reader then runs short and the ok() test below skips the
    // locator.
    document::Window lw;
    if (auto got = cur.Read(e - kLocator, kLocator)) lw = std::move(*got);
    binfmt::Reader lr(lw.view(), Endian::Little);
    const uint32_t magic = lr.U32();
    lr.Skip(4);
    const uint64_t record = lr.U64();
    if (lr.ok() && magic == kLocatorMagic) {
      eocd.Children.emplace_back("zip64_locator", "bytes", e - kLocator, kLocator,
                                 "zip64 EOCD @0x" + kit::FormatHexUint(record));
      document::Window rw;
      // Compared while still unsigned, so a huge offset is refused before the cast could turn it
      // negative.
      if (record < static_cast<uint64_t>(size)) {
        if (auto got = cur.Read(static_cast<int64_t>(record), kZip64Record)) rw = std::move(*got);
      }
      binfmt::Reader rr(rw.view(), Endian::Little);
      const uint32_t rmagic = rr.U32();
      // Goes from offset 4 to 32, where the total entry count starts. The directory's size and
      // offset follow at 40 and 48, ending at the 56 bytes read.
      rr.Skip(28);
      const uint64_t entries = rr.U64();
      const uint64_t size64 = rr.U64();
      const uint64_t offset64 = rr.U64();
      if (rr.ok() && rmagic == kZip64Magic) {
        zip64.emplace("zip64_eocd", "zip64", static_cast<int64_t>(record), kZip64Record,
                      "entries=" + std::to_string(entries) + " cd@0x" + kit::FormatHexUint(offset64));
        // A value past 2^63 reads as negative and is then outside the file.
        cd_size = static_cast<int64_t>(size64);
        cd_offset = static_cast<int64_t>(offset64);
      }
    }
  }
  if (zip64) out.push_back(std::move(*zip64));

  // The offset may come from either record. One that is negative or past the end gives no
  // directory node, but the end record is still returned.
  if (cd_offset >= 0 && cd_offset < size && !budget.spent() && budget.Take(1)) {
    Field dir("central_directory", "directory", cd_offset, cd_size);
    // A size of zero or below sets no limit, so the walk may run to the end of the file and stops
    // at the first other signature. SatAdd matters because a zip64 size can be close to the 64-bit
    // limit.
    const int64_t stop = cd_size > 0 ? std::min(size, kit::SatAdd(cd_offset, cd_size)) : size;
    int64_t c = cd_offset;
    bool after_large = false;
    dir.Children.reserve(static_cast<size_t>(std::min(kMaxEntries, (stop - cd_offset) / kCentralEntrySize)));
    for (int64_t count = 0; count < kMaxEntries && kit::SatAdd(c, kCentralEntrySize) <= stop; ++count) {
      auto ew = ReadHeader(cur, c, kCentralEntrySize, after_large);
      if (!ew) break;
      auto h = binfmt::ParseLayout<kCentralEntry>(ew->view(), Endian::Little);
      if (!h || h->get<"signature">() != kCentralMagic) break;
      const int64_t name_len = h->get<"name_length">();
      // Extra and comment are not shown, but they count towards the entry's span and the step to
      // the next one.
      const int64_t rest = name_len + h->get<"extra_length">() + h->get<"comment_length">();
      std::string name = NameAt(cur, c + kCentralEntrySize, name_len);
      std::string value = zipMethod(static_cast<uint16_t>(h->get<"method">())) +
                          kit::Sprintf(" crc=0x%08x", static_cast<uint32_t>(h->get<"crc32">())) +
                          " comp=" + std::to_string(h->get<"compressed">()) + " lfh@0x" +
                          kit::FormatHexInt(h->get<"local_offset">());
      Field entry(std::move(name), "cd_entry", c, kCentralEntrySize + rest, std::move(value));
      // Central entries have no children, so only the field itself is charged.
      if (!Charge(budget, entry, 0)) break;
      dir.Children.push_back(std::move(entry));
      c += kCentralEntrySize + rest;
      // Names, extras and comments of one entry fit in one window unless
      // they run near 192 KiB.
      after_large = rest >= document::DocCursor::kMinWindow;
    }
    // Added even with no entries, so a directory position that leads to other data still shows.
    out.push_back(std::move(dir));
  }
  // Moved last, since the locator could be added to it until here.
  out.push_back(std::move(eocd));
  return out;
}

}  // namespace

// Gives the trailing records alone, under a budget of their own that no local entries have drawn
// on.
std::vector<Field> zipCentralDirectory(const document::Document& doc) {
  document::DocCursor cur(doc);
  NodeBudget budget;
  return CentralDirectory(cur, budget);
}

// The local entries draw on the budget first and the trailing records get what is left, so a large
// archive may show no directory. The budget belongs to the caller and keeps what was spent here.
// Mark comes after both walks, when the budget's final state is known.
Result<Field> ParseZIP(const document::Document& doc, NodeBudget& budget) {
  document::DocCursor cur(doc);
  Field root("ZIP", "container", 0, cur.Size());
  LocalEntries(cur, budget, root);
  for (Field& f : CentralDirectory(cur, budget)) root.Children.push_back(std::move(f));
  budget.Mark(root);
  return root;
}

// For a parse on its own, with a fresh budget.
Result<Field> ParseZIP(const document::Document& doc) {
  NodeBudget budget;
  return ParseZIP(doc, budget);
}

}  // namespace quillmora::parsers
