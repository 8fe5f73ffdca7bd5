// GZIP: the member header (method, flags, time, the optional extra field,
// name, comment and header CRC) and the trailer of the file's last 8
// bytes. One member is assumed; nothing is inflated.
#include "quillmora/parsers/gzip.h"

#include <algorithm>
#include <string>

#include "quillmora/binfmt/reader.h"
#include "quillmora/binfmt/text.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// Turns a gzip member's header and trailer into a flat list of nodes under one root, with small
// formatters that render raw header bytes as text. ParseGZIP reads the ten fixed bytes first, then
// walks the optional parts in file order, carrying a running offset that each part moves past
// itself. That offset decides where the compressed data starts, while the trailer is located from
// the end of the file. Bits without a name here still show in the hex, so flags 0x0a gives "0x0a
// (HCRC|NAME)" and 0x20 gives just "0x20".
std::string gzipFlags(uint8_t flags) {
  static constexpr std::pair<uint8_t, const char*> kBits[] = {
      {1, "TEXT"}, {2, "HCRC"}, {4, "EXTRA"}, {8, "NAME"}, {16, "COMMENT"}};
  std::string names;
  for (const auto& [bit, name] : kBits) {
    if ((flags & bit) == 0) continue;
    if (!names.empty()) names += '|';
    names += name;
  }
  const std::string hex = kit::Sprintf("0x%02x", flags);
  return names.empty() ? hex : hex + " (" + names + ")";
}

// Codes outside the table come back as the bare number, so name is set whenever the last line is
// reached: 3 gives "3 (Unix)", 5 gives "5".
std::string gzipOS(uint8_t os) {
  const char* name = nullptr;
  switch (os) {
    case 0: name = "FAT"; break;
    case 1: name = "Amiga"; break;
    case 2: name = "VMS"; break;
    case 3: name = "Unix"; break;
    case 6: name = "HPFS"; break;
    case 7: name = "Macintosh"; break;
    case 11: name = "NTFS"; break;
    case 255: name = "unknown"; break;
    default: return std::to_string(os);
  }
  return std::to_string(os) + " (" + name + ")";
}

// Gzip uses zero for "no time recorded", so it must not be shown as 1970.
std::string gzipTime(uint32_t mtime) {
  if (mtime == 0) return "0 (no timestamp)";
  return std::to_string(mtime) + " (" + binfmt::EpochToString(mtime) + " UTC)";
}

namespace {

constexpr int64_t kFixedHeader = 10;
constexpr int64_t kTrailer = 8;
constexpr int64_t kMaxCString = 4096;

CStringField CStringAt(document::DocCursor& cur, int64_t offset, int64_t end) {
  CStringField out;
  if (offset < 0 || offset >= end) return out;
  // The window stops at end or after kMaxCString bytes, whichever is nearer, so a string with no
  // zero byte cannot pull in the rest of the file.
  auto w = cur.Peek(offset, std::min(end - offset, kMaxCString));
  if (!w) return out;
  out.text = binfmt::CStringOf(w->view());
  // The zero byte, when the window held one, is counted too.
  out.consumed = static_cast<int64_t>(out.text.size()) + (out.text.size() < w->size() ? 1 : 0);
  return out;
}

}  // namespace

CStringField readCStringField(const document::Document& doc, int64_t offset, int64_t end) {
  document::DocCursor cur(doc, document::DocCursor::kMinWindow);
  return CStringAt(cur, offset, end);
}

Result<Field> ParseGZIP(const document::Document& doc) {
  document::DocCursor cur(doc, document::DocCursor::kMinWindow);
  const int64_t size = cur.Size();
  auto w = cur.Read(0, kFixedHeader);
  if (!w) return kit::Fail("gzip too short");
  // Gzip stores its integers little-endian: mtime bytes 01 00 00 00 read as 1.
  binfmt::Reader r(*w, binfmt::Endian::Little);
  const uint8_t id1 = r.U8();
  const uint8_t id2 = r.U8();
  const uint8_t method = r.U8();
  const uint8_t flags = r.U8();
  const uint32_t mtime = r.U32();
  const uint8_t xfl = r.U8();
  const uint8_t os = r.U8();
  if (!r.ok()) return kit::Fail("gzip too short");
  if (id1 != 0x1f || id2 != 0x8b) return kit::Fail("not gzip");

  Field root("GZIP", "container", 0, size);
  auto& c = root.Children;
  c.emplace_back("id", "bytes", 0, 2, "\\x1f\\x8b");
  c.emplace_back("method", "u8", 2, 1, method == 8 ? std::string("deflate") : kit::Sprintf("unknown(%d)", method));
  c.emplace_back("flags", "u8", 3, 1, gzipFlags(flags));
  c.emplace_back("mtime", "u32le", 4, 4, gzipTime(mtime));
  c.emplace_back("extra_flags", "u8", 8, 1, std::to_string(xfl));
  c.emplace_back("os", "u8", 9, 1, gzipOS(os));

  // Each read below is checked against the size first, so only a failing
  // file read can fail it; that leaves its node out.
  int64_t a = kFixedHeader;
  if ((flags & 4) != 0 && size >= kFixedHeader + 2) {
    if (auto x = cur.Read(kFixedHeader, 2)) {
      const int64_t xlen = binfmt::Reader(*x, binfmt::Endian::Little).U16();
      // The node covers the two length bytes as well as the data. xlen is the declared value and
      // may reach past the end; the size checks further down then skip the later reads.
      c.emplace_back("extra", "bytes", kFixedHeader, xlen + 2, std::to_string(xlen) + " bytes");
      a = xlen + kFixedHeader + 2;
    }
  }
  // Name comes before comment in the file, so this order matters: the second string starts where
  // the first one ended. A flagged string that starts at or past the end still gets a node, with
  // empty text.
  for (const auto& [bit, name] : {std::pair{uint8_t{8}, "name"}, std::pair{uint8_t{16}, "comment"}}) {
    if ((flags & bit) == 0) continue;
    CStringField s = CStringAt(cur, a, size);
    c.emplace_back(name, "asciiz", a, s.consumed, std::move(s.text));
    a += s.consumed;
  }
  if ((flags & 2) != 0 && a + 2 <= size) {
    if (auto h = cur.Read(a, 2)) {
      c.emplace_back("header_crc16", "u16le", a, 2,
                     kit::Sprintf("0x%04x", binfmt::Reader(*h, binfmt::Endian::Little).U16()));
      a += 2;
    }
  }
  // Without room for eight bytes after the header, data and trailer nodes are all left out. With
  // size 30 and a at 16, data is 30 - 16 - 8 = 6 bytes.
  if (a + kTrailer <= size) {
    if (auto t = cur.Read(size - kTrailer, kTrailer)) {
      binfmt::Reader tr(*t, binfmt::Endian::Little);
      const uint32_t crc = tr.U32();
      const uint32_t isize = tr.U32();
      const int64_t data = size - a - kTrailer;
      c.emplace_back("compressed_data", "bytes", a, data, std::to_string(data) + " bytes");
      c.emplace_back("crc32", "u32le", size - kTrailer, 4, kit::Sprintf("0x%08x", crc));
      c.emplace_back("isize", "u32le", size - 4, 4, std::to_string(isize) + " bytes (mod 2^32)");
    }
  }
  return root;
}

}  // namespace quillmora::parsers
