// TIFF: the header and the chain of image file directories, each entry
// with its tag, field type, count and raw value field. Values stored
// outside an entry and the EXIF and GPS directories are not read. The chain
// is not checked for loops: a directory pointing back is shown again, up to
// the cap on directories.
#include <string>

#include "quillmora/binfmt/layout.h"
#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// Codes 1 to 12 index the table at t - 1, so 1 gives BYTE and 12 gives DOUBLE. Zero and codes past
// the table keep their number, as in "type0" or "type13"; the lower bound also keeps 0 from
// indexing before the array.
std::string tiffType(uint16_t t) {
  static constexpr const char* kNames[] = {"BYTE",  "ASCII",  "SHORT",     "LONG",  "RATIONAL", "SBYTE",
                                           "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE"};
  if (t >= 1 && t <= std::size(kNames)) return kNames[t - 1];
  return "type" + std::to_string(t);
}

// An unnamed tag yields an empty view, which ParseTIFF appends as nothing after the hex number.
// The views point at string literals, so they stay valid for the whole run.
std::string_view tiffTag(uint16_t tag) {
  switch (tag) {
    case 256: return "ImageWidth";
    case 257: return "ImageLength";
    case 258: return "BitsPerSample";
    case 259: return "Compression";
    case 262: return "PhotometricInterpretation";
    case 271: return "Make";
    case 272: return "Model";
    case 273: return "StripOffsets";
    case 274: return "Orientation";
    case 277: return "SamplesPerPixel";
    case 278: return "RowsPerStrip";
    case 279: return "StripByteCounts";
    case 282: return "XResolution";
    case 283: return "YResolution";
    case 296: return "ResolutionUnit";
    case 305: return "Software";
    case 306: return "DateTime";
    case 315: return "Artist";
    case 34665: return "ExifIFD";
    case 34853: return "GPSIFD";
    default: return {};
  }
}

namespace {

using binfmt::Endian;

constexpr int64_t kHeader = 8;
constexpr int64_t kMaxIFDs = 64;
constexpr int64_t kMaxEntries = 4096;
// 2 + 2 + 4 + 4 = 12 bytes. The value is read as one u32 whatever the field type says, so it may
// be a number, packed smaller values or an offset.
constexpr binfmt::Layout kEntry{binfmt::LayoutField("tag", "u16"), binfmt::LayoutField("type", "u16"),
                                binfmt::LayoutField("count", "u32"), binfmt::LayoutField("value", "u32")};
constexpr int64_t kEntrySize = binfmt::StructSize(kEntry);

}  // namespace

Result<Field> ParseTIFF(const document::Document& doc) {
  document::DocCursor cur(doc);
  const int64_t size = cur.Size();
  auto head = cur.Peek(0, kHeader);
  if (!head || static_cast<int64_t>(head->size()) < kHeader) return kit::Fail("tiff too short");
  // Both letters of a mark are the same, so it can be compared before the byte order is known.
  const std::string_view order_mark = kit::AsText(head->view().first(2));
  Endian order;
  if (order_mark == "II") {
    order = Endian::Little;
  } else if (order_mark == "MM") {
    order = Endian::Big;
  } else {
    return kit::Fail("not TIFF");
  }
  binfmt::Reader r(*head, order);
  r.Skip(2);
  // Read in the order just chosen: the bytes 2a 00 after "MM" give 0x2a00, not 42, and are
  // refused.
  if (r.U16() != 42) return kit::Fail("bad TIFF magic");
  const uint32_t first = r.U32();

  const char* order_name = order == Endian::Little ? "little-endian" : "big-endian";
  Field root("TIFF", "container", 0, size, order_name);
  root.Children.emplace_back("byte_order", "ascii", 0, 2, order_name);
  root.Children.emplace_back("magic", "u16", 2, 2, "42");
  root.Children.emplace_back("first_ifd", "u32", 4, 4, kit::FormatHexUint(first, true));

  NodeBudget budget;
  // Held in 64 bits so that adding the directory's length to a 32-bit offset cannot wrap.
  int64_t e = first;
  for (int64_t i = 0; e != 0 && e + 2 <= size && i < kMaxIFDs; ++i) {
    auto count_w = cur.ReadExact(e, 2);
    if (!count_w) break;
    const uint16_t n = binfmt::Reader(*count_w, order).U16();
    if (!budget.Take(1)) break;
    // The span is the declared one: 2 bytes of count, 12 per entry and 4 for the next link. Three
    // entries make 42, even if the document ends sooner.
    Field ifd("IFD[" + std::to_string(i) + "]", "directory", e, int64_t{n} * kEntrySize + 6,
              std::to_string(n) + " entries");
    const int64_t shown = std::min<int64_t>(n, kMaxEntries);
    // The entries are one run of bytes: read what of it the document holds
    // at once, and stop at the first entry it cuts.
    auto entries = cur.Peek(e + 2, shown * kEntrySize);
    if (entries) {
      binfmt::Reader er(*entries, order);
      for (int64_t j = 0; j < shown && er.remaining() >= kEntrySize; ++j) {
        // This leaves only the entry loop. The directory is still added with the entries it has,
        // and the spent() test below then ends the chain.
        if (!budget.Take(1)) break;
        const auto en = binfmt::ReadLayout<kEntry>(er);
        const auto tag = static_cast<uint16_t>(en.get<"tag">());
        std::string name = "tag " + kit::Sprintf("0x%04x", tag) + " ";
        name += tiffTag(tag);
        ifd.Children.emplace_back(std::move(name), "ifd_entry", e + 2 + j * kEntrySize, kEntrySize,
                                  "type=" + tiffType(static_cast<uint16_t>(en.get<"type">())) +
                                      " count=" + std::to_string(en.get<"count">()) +
                                      " value=" + std::to_string(en.get<"value">()));
      }
    }
    root.Children.push_back(std::move(ifd));
    if (budget.spent()) break;
    // The link lies after all n declared entries, not after the capped number shown. With 5000
    // entries at offset 8 it is at 8 + 2 + 60000 = 60010.
    auto next = cur.ReadExact(e + 2 + int64_t{n} * kEntrySize, 4);
    // A cut link ends the chain without an error, and the directories found so far are kept.
    if (!next) break;
    e = binfmt::Reader(*next, order).U32();
  }
  budget.Mark(root);
  return root;
}

}  // namespace quillmora::parsers
