// The image and document family of the catalogue: "png", "jpeg", "bmp",
// "gif", "svg", "riff", "pdf".
//
// The chains of records (PNG chunks, JPEG segments with their scan data,
// GIF blocks and sub-blocks) are walked through the scan context by
// absolute position: a buffer packed with image headers that lead into the
// same chain walks that chain once per scan. The SVG tag search goes
// through the context's remembered searches.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/walks.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;

// No range check of its own: the caller must already know that p lies inside data.
uint8_t At(ByteView data, int64_t p) { return data[static_cast<size_t>(p)]; }

// ---- PNG ----

constexpr Layout kPngChunkHeader{Field("length", "u32"), Field("type", "u32")};
// The four letters of the type read as one number, which matches because the chunk header is
// parsed big-endian.
constexpr int64_t kIEND = 0x49454E44;

// Measures a PNG by hopping from chunk header to chunk header, starting after the eight-byte
// signature, until IEND. With 13 bytes in IHDR, 20 in IDAT and none in IEND, the headers lie at 8,
// 33 and 65, and the size is 65 + 12 = 77. CRCs are stepped over but not checked.
ParseOutcome PNGParser(ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t len = static_cast<int64_t>(data.size());
  if (offset + 8 >= len) return Fail("PNG: not enough data for header");
  // A chunk header must fit whole; the walk stops at IEND.
  auto step = [&](int64_t q) -> std::optional<int64_t> {
    if (q + 8 > len) return std::nullopt;
    auto h = ParseAt<kPngChunkHeader>(data, q, Endian::Big);
    if (h->get<"type">() == kIEND) return std::nullopt;
    // Length (4), type (4) and CRC (4) surround the body, so the next header is 12 bytes plus the
    // body away; even an empty chunk moves the walk forward.
    return q + 12 + h->get<"length">();
  };
  const int64_t first = offset + 8;
  if (first + 8 <= len) {
    const int64_t e = ctx.Walk<WalkKind::kPngChunks>(first, step).end;
    // A large length can carry the walk beyond the buffer, and a stop does not tell its reason, so
    // the header at e is tested again before it counts as IEND.
    if (e + 8 <= len) {
      auto h = ParseAt<kPngChunkHeader>(data, e, Endian::Big);
      if (h && h->get<"type">() == kIEND) {
        // Only the first eight bytes of IEND need to be present. Its CRC is counted even when the
        // buffer ends before it, so the size may exceed the data by a few bytes.
        const int64_t size = e - offset + 12 + h->get<"length">();
        return Accepted(offset, size, ConfidenceHigh, Describe("%s, total size: %d bytes", "PNG image", size));
      }
    }
  }
  return Fail("PNG: failed to walk chunks to IEND");
}

// ---- JPEG ----

constexpr uint8_t kJpegNoLength[] = {0x00, 0x01, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9};
// Bytes that may follow FF without ending the scan: 00 marks a stuffed FF that is plain data, and
// D0 to D7 are restart markers inside the scan.
constexpr uint8_t kJpegNotScanEnd[] = {0x00, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};

// From i, the first FF of the scan data that is followed by a byte ending
// it; when there is none, where the byte-by-byte search would stop.
int64_t SkipScanData(ByteView data, int64_t i) {
  const int64_t len = static_cast<int64_t>(data.size());
  while (i + 2 <= len) {
    // The last byte is left out of the search so that k + 1 can be read for every hit. An FF in
    // the very last place therefore ends up as the len - 1 returned below.
    const void* ff = std::memchr(data.data() + i, 0xFF, static_cast<size_t>(len - 1 - i));
    if (ff == nullptr) return len - 1;
    const int64_t k = static_cast<const uint8_t*>(ff) - data.data();
    if (!byteInSlice(At(data, k + 1), kJpegNotScanEnd)) return k;
    i = k + 1;
  }
  // Reached when fewer than two bytes are left at i, which may already lie past the end; the
  // caller's bounds checks deal with that.
  return i;
}

// Walks from marker to marker, SOI first, and accepts only when the walk rests on FF D9. Any other
// stop, such as a cut segment or a byte that is not FF, is a rejection.
ParseOutcome JPEGParser(ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t len = static_cast<int64_t>(data.size());
  // A segment's marker at j; the walk stops at EOI or where no marker is.
  auto step = [&](int64_t j) -> std::optional<int64_t> {
    if (At(data, j) != 0xFF || j + 1 >= len) return std::nullopt;
    const uint8_t m = At(data, j + 1);
    if (m == 0xD9) return std::nullopt;
    int64_t i = j + 2;
    if (!byteInSlice(m, kJpegNoLength)) {
      if (j + 4 > len) return std::nullopt;
      // The length counts its own two bytes but not the marker. For FF E0 00 10 at j = 2 the next
      // marker is at 2 + 2 + 16 = 20. Even a length of 0 moves two bytes on, so the walk cannot
      // stand still.
      i = j + 2 + *binfmt::BE16(Slice(data, j + 2, 2));
    }
    // After the start-of-scan header comes entropy-coded data that has no length, so its end has
    // to be searched for. An image with several scans passes here once for each.
    if (m == 0xDA) i = SkipScanData(data, i);
    return i;
  };
  if (InBounds(data, offset)) {
    const int64_t e = ctx.Walk<WalkKind::kJpegMarkers>(offset, step).end;
    if (e >= 0 && e + 1 < len && At(data, e) == 0xFF && At(data, e + 1) == 0xD9) {
      const int64_t size = e + 2 - offset;
      return Accepted(offset, size, ConfidenceMedium, Describe("%s, total size: %d bytes", "JPEG image", size));
    }
  }
  return Fail("JPEG: failed to find EOI marker");
}

// ---- BMP ----

constexpr Layout kBmpFileHeader{Field("bfType", "u16"), Field("bfSize", "u32"), Field("bfReserved1", "u16"),
                                Field("bfReserved2", "u16"), Field("bfOffBits", "u32")};
// DIB header sizes that are accepted; others, such as 52, are refused, which weeds out chance hits
// of the two-letter magic.
constexpr int64_t kBmpDibSizes[] = {12, 40, 108, 124};

// BMP stores its total size, so nothing is walked; the work is in checking that the fields agree
// with each other and with the data left. The order of the checks decides which message a bad file
// gets.
ParseOutcome BMPParser(ByteView data, int64_t offset, ScanContext&) {
  const int64_t r = Remaining(data, offset);
  if (r < 14) return Fail("BMP: not enough data for header");
  auto h = ParseAt<kBmpFileHeader>(data, offset, Endian::Little);
  if (!h) return Fail("BMP: parse error: %w", kStructureParseError.Text());
  const int64_t size = h->get<"bfSize">();
  const int64_t bits = h->get<"bfOffBits">();
  if (size > r) return Fail("BMP: reported size %d exceeds available data %d", size, r);
  if (size == 0) return Fail("BMP: file size is 0");
  if (bits == 0) return Fail("BMP: bitmap bits offset is 0");
  if (bits > r) return Fail("BMP: bitmap bits offset exceeds available data");
  // The DIB size field takes bytes 14 to 17, beyond the 14 bytes known to exist so far.
  if (r < 18) return Fail("BMP: not enough data for DIB header size");
  const int64_t dib = *binfmt::LE32(Slice(data, offset + 14, 4));
  if (!containsInt(kBmpDibSizes, dib)) return Fail("BMP: invalid DIB header size %d", dib);
  // Pixels cannot start before both headers end: with a 40-byte DIB header the lowest offset
  // allowed is 54.
  if (bits < dib + 14) return Fail("BMP: bitmap bits offset points into header");
  return Accepted(offset, size, ConfidenceMedium, Describe("BMP image, total size: %d", size));
}

// ---- GIF ----

constexpr Layout kGifHeader{Field("magic_p1", "u24"),     Field("magic_p2", "u24"), Field("image_width", "u16"),
                            Field("image_height", "u16"), Field("flags", "u8"),     Field("bg_color_index", "u8"),
                            Field("aspect_ratio", "u8")};
constexpr Layout kGifImageDescriptor{Field("magic", "u8"),        Field("image_left", "u16"),
                                     Field("image_top", "u16"),   Field("image_width", "u16"),
                                     Field("image_height", "u16"), Field("flags", "u8")};

// Bit 7 says that a table follows, and the low three bits n give 2^(n+1) colours of three bytes.
// Flags 0xF7 give 3 * 256 = 768 bytes; 0x77 gives 0. Global and local tables share this encoding.
int64_t gifColorTableSize(int64_t flags) { return (flags & 0x80) != 0 ? 3 * (int64_t{1} << ((flags & 7) + 1)) : 0; }

// The length of the sub-block chain at p (absolute) through its zero-size
// block.
std::expected<int64_t, Reject> parseGIFSubBlocks(ByteView data, int64_t p, ScanContext& ctx) {
  const int64_t len = static_cast<int64_t>(data.size());
  if (p < len) {
    const int64_t e = ctx.Walk<WalkKind::kGifSubBlocks>(p, [&](int64_t q) -> std::optional<int64_t> {
                        const uint8_t size = At(data, q);
                        if (size == 0) return std::nullopt;
                        // One size byte plus that many data bytes. The chain 03 01 00 00 00 steps
                        // from 0 to 4, finds the zero there and measures 5.
                        return q + size + 1;
                      }).end;
    if (e < len && At(data, e) == 0) return e + 1 - p;
  }
  return Fail("GIF sub-blocks: terminator not found");
}

// Returns the length of a whole image block: 10 bytes of descriptor, the local colour table if
// there is one, one byte of LZW code size, then the sub-blocks.
std::expected<int64_t, Reject> parseGIFImageDescriptor(ByteView data, int64_t p, ScanContext& ctx) {
  const int64_t r = Remaining(data, p);
  if (r < 10) return Fail("GIF image descriptor: not enough data");
  auto d = ParseAt<kGifImageDescriptor>(data, p, Endian::Little);
  const int64_t t = gifColorTableSize(d->get<"flags">());
  if (r < 10 + t + 1) return Fail("GIF image descriptor: not enough data for sub-blocks");
  auto sub = parseGIFSubBlocks(data, p + 10 + t + 1, ctx);
  if (!sub) return sub;
  return 10 + t + 1 + *sub;
}

std::expected<int64_t, Reject> parseGIFExtension(ByteView data, int64_t p, ScanContext& ctx) {
  const int64_t r = Remaining(data, p);
  if (r < 3) return Fail("GIF extension: not enough data");
  const uint8_t type = At(data, p + 1);
  int64_t d = 2;
  // Application (FF) and plain-text (01) extensions open with a block whose size is at p + 2; it
  // is skipped along with the three bytes up to and including that size. For size 0x0B the chain
  // starts at p + 14. For other types the chain starts at p + 2 itself.
  if (type == 0xFF || type == 0x01) d = At(data, p + 2) + 3;
  if (d > r) return Fail("GIF extension: sub-blocks offset exceeds data");
  auto sub = parseGIFSubBlocks(data, p + d, ctx);
  if (!sub) return sub;
  return d + *sub;
}

// The length of the block at p (absolute), or its failure.
std::expected<int64_t, Reject> GifBlock(ByteView data, int64_t p, ScanContext& ctx) {
  const uint8_t b = At(data, p);
  if (b == 0x21) return parseGIFExtension(data, p, ctx);
  if (b == 0x2C) return parseGIFImageDescriptor(data, p, ctx);
  return Fail("unknown GIF block type 0x%02X at offset %d", b, p);
}

// Bytes from `start` (just after the header and colour table) through the
// trailer.
std::expected<int64_t, Reject> getGIFDataSize(ByteView data, int64_t start, ScanContext& ctx) {
  const int64_t len = static_cast<int64_t>(data.size());
  if (start < len) {
    const int64_t e = ctx.Walk<WalkKind::kGifBlocks>(start, [&](int64_t b) -> std::optional<int64_t> {
                        if (At(data, b) == 0x3B) return std::nullopt;
                        auto n = GifBlock(data, b, ctx);
                        // The walk can only say where it stopped, not why, so the error is dropped
                        // here and produced again below by reading the same block once more.
                        if (!n) return std::nullopt;
                        return b + *n;
                      }).end;
    if (e < len) {
      if (At(data, e) == 0x3B) return e + 1 - start;
      // The walk stopped at a block that fails: its own error, with the
      // position counted from the start as the block reader counts it.
      auto n = GifBlock(data, e, ctx);
      if (!n) {
        if (At(data, e) != 0x21 && At(data, e) != 0x2C) {
          return Fail("unknown GIF block type 0x%02X at offset %d", At(data, e), e - start);
        }
        return std::unexpected(n.error());
      }
    }
  }
  return Fail("failed to find GIF terminator block");
}

// Adds up the 13-byte header, the global colour table and the blocks through the trailer. Errors
// from the block readers get the prefix "GIF" here.
ParseOutcome GIFParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (Remaining(data, offset) < 13) return Fail("GIF: not enough data for header");
  auto h = ParseAt<kGifHeader>(data, offset, Endian::Little);
  if (!h) return Fail("GIF: parse error: %w", kStructureParseError.Text());
  const int64_t t = gifColorTableSize(h->get<"flags">());
  if (offset + 13 + t > static_cast<int64_t>(data.size())) {
    return Fail("GIF: not enough data for header + color table");
  }
  auto n = getGIFDataSize(data, offset + 13 + t, ctx);
  if (!n) return std::unexpected(n.error().Wrap("GIF"));
  const int64_t size = 13 + t + *n;
  return Accepted(offset, size, ConfidenceHigh,
                Describe("%s, %dx%d pixels, total size: %d bytes", "GIF image", h->get<"image_width">(),
                         h->get<"image_height">(), size));
}

// ---- SVG ----

constexpr std::string_view kSvgOpen = "<svg ";
constexpr std::string_view kSvgClose = "</svg>";
constexpr std::string_view kSvgNamespace = "xmlns=\"http://www.w3.org/2000/svg\"";
static_assert(kSvgNamespace.size() == 34);
constexpr int64_t kSvgRootTagWindow = 65536;

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Checks that the root tag ends within the window and carries the namespace, then jumps between
// opening and closing svg tags, counting depth, until the root is closed.
ParseOutcome SVGParser(ByteView data, int64_t offset, ScanContext& ctx) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const int64_t r = Remaining(data, offset);
  const int64_t gt = ctx.NextOccurrence(View(">"), offset);
  // The window bounds the root tag even when a ">" exists further on, and keeps the text searched
  // for the namespace below to 64 KiB.
  if (gt < 0 || gt - offset >= std::min(r, kSvgRootTagWindow)) return Fail("SVG: root tag not terminated");
  const auto root = text.substr(static_cast<size_t>(offset), static_cast<size_t>(gt - offset + 1));
  if (root.find(kSvgNamespace) == std::string_view::npos) return Fail("SVG: root tag missing SVG namespace");
  int64_t p = offset;
  int64_t depth = 0;
  int64_t namespaces = 0;
  for (;;) {
    const int64_t o = ctx.NextOccurrence(View(kSvgOpen), p);
    const int64_t c = ctx.NextOccurrence(View(kSvgClose), p);
    if (o < 0 && c < 0) break;
    // Takes whichever tag comes first; a negative result means that this kind does not occur
    // again.
    p = o < 0 ? c : (c < 0 ? o : std::min(o, c));
    const int64_t end = ctx.NextOccurrence(View(">"), p + 1);
    if (end < 0) break;
    const auto tag = text.substr(static_cast<size_t>(p), static_cast<size_t>(end - p + 1));
    const int64_t opens = tag.starts_with(kSvgOpen) ? 1 : 0;
    const int64_t closes = tag.starts_with(kSvgClose) ? 1 : 0;
    // The root supplies the first namespace. A second tag that carries it ends the attempt, so an
    // SVG nested with its own namespace makes the outer one fail.
    if (tag.find(kSvgNamespace) != std::string_view::npos && ++namespaces > 1) break;
    // For a root holding one inner svg the depth goes 1, 2, 1, and the last close brings it to 0.
    // The 6 added to the size is the length of the closing tag.
    if (namespaces == 1 && depth + opens - closes == 0) {
      const int64_t size = p - offset + 6;
      return Accepted(offset, size, ConfidenceMedium, Describe("%s, total size: %d bytes", "SVG image", size));
    }
    depth += opens - closes;
    // One byte past the tag's start is enough for the next search not to find the same tag again.
    p += 1;
  }
  return Fail("SVG: failed to find matching closing tag");
}

// ---- RIFF ----

constexpr Layout kRiffHeader{Field("magic", "u32"), Field("file_size", "u32"), Field("chunk_type", "u32")};

// Takes the size from the header and does not compare it with the data left, so a RIFF file whose
// end is missing is still accepted at its full stated size.
ParseOutcome RIFFParser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) < 12) return Fail("RIFF: not enough data for header");
  auto h = ParseAt<kRiffHeader>(data, offset, Endian::Little);
  if (!h) return Fail("RIFF: parse error: %w", kStructureParseError.Text());
  if (h->get<"magic">() != 0x46464952) return Fail("RIFF: invalid magic");
  std::string form;
  for (int64_t i = 8; i < 12; ++i) {
    const uint8_t b = At(data, offset + i);
    if (b < 0x20 || b > 0x7E) return Fail("RIFF: non-printable chunk type");
    form.push_back(static_cast<char>(b));
  }
  const auto first = form.find_first_not_of(" \t\n\r\v\f");
  // Short form names are padded with spaces, so "AV  " is reported as "AV"; four spaces leave an
  // empty name.
  form = first == std::string::npos ? std::string() : form.substr(first, form.find_last_not_of(" \t\n\r\v\f") - first + 1);
  // The stored size leaves out the magic and the size field itself: 36 means 44 bytes in all.
  const int64_t size = h->get<"file_size">() + 8;
  return Accepted(offset, size, ConfidenceMedium,
                Describe("%s, encoding type: %s, total size: %d bytes", "RIFF image", form, size));
}

// ---- PDF ----

ParseOutcome PDFParser(ByteView data, int64_t offset, ScanContext&) {
  // Covers every index read below, up to offset + 15.
  if (offset + 16 > static_cast<int64_t>(data.size())) return Fail("PDF: not enough data for header");
  const uint8_t minor = At(data, offset + 7);
  if (!IsASCIINumber(minor)) return Fail("PDF: invalid minor version number");
  bool comment = false;
  for (int64_t i = 8; i < 16; ++i) {
    const uint8_t b = At(data, offset + i);
    // Line ends are skipped, and the first other byte among these eight decides: it must open a
    // comment. Eight line ends in a row leave the flag false.
    if (b == '\r' || b == '\n') continue;
    comment = b == '%';
    break;
  }
  if (!comment) return Fail("PDF: invalid header format");
  // Size 0 because the end of the document is not looked for here.
  return Accepted(offset, 0, ConfidenceLow, Describe("%s, version 1.%d", "PDF document", minor - '0'));
}

// ---- Rows ----

constexpr SignatureRow kImageRows[] = {
    {.name = "png",
     .description = "PNG image",
     .magics = R"(89 "PNG" 0D 0A 1A 0A 00 00 00 0D "IHDR")",
     .parser = PNGParser},
    {.name = "jpeg",
     .description = "JPEG image",
     .magics = R"(FF D8 FF E0 00 10 "JFIF" 00; FF D8 FF E1; FF D8 FF DB)",
     .parser = JPEGParser},
    {.name = "bmp", .description = "BMP image (Bitmap)", .magics = R"("BM")", .parser = BMPParser},
    {.name = "gif", .description = "GIF image", .magics = R"("GIF87a"; "GIF89a")", .parser = GIFParser},
    {.name = "svg", .description = "SVG image", .magics = R"("<svg" 20)", .parser = SVGParser},
    {.name = "riff", .description = "RIFF image", .magics = R"("RIFF")", .parser = RIFFParser},
    {.name = "pdf", .description = "PDF document", .magics = R"("%PDF-1.")", .parser = PDFParser},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run of the program.
std::span<const SignatureRow> imageSignatureRows() { return kImageRows; }

}  // namespace quillmora::rodizova
