// BMP: the file header, the DIB header chosen by its declared size, and the
// pixel data area. One read of at most 138 bytes (the file header and the
// largest DIB header); pixels are never read.
#include <string>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// Maps a declared DIB header size to its structure name. The result is only a label: ParseBMP
// picks the field layout from the number itself, so a size of 64 reads "unknown" here and still
// gets the info fields.
std::string bmpDIBName(uint32_t size) {
  switch (size) {
    case 12: return "BITMAPCOREHEADER";
    case 40: return "BITMAPINFOHEADER";
    case 52: return "BITMAPV2INFOHEADER";
    case 56: return "BITMAPV3INFOHEADER";
    case 108: return "BITMAPV4HEADER";
    case 124: return "BITMAPV5HEADER";
    default: return "unknown";
  }
}

std::string bmpCompressionName(uint32_t value) {
  switch (value) {
    case 0: return "BI_RGB";
    case 1: return "BI_RLE8";
    case 2: return "BI_RLE4";
    case 3: return "BI_BITFIELDS";
    case 4: return "BI_JPEG";
    case 5: return "BI_PNG";
    default: return "unknown";
  }
}

namespace {
// 14 bytes of file header plus the 12 of the smallest DIB header, so a document that passes has
// every field up to byte 26.
constexpr int64_t kMinSize = 26;
constexpr int64_t kHeadRead = 138;
// 14 + 40, the end of an info header. The last field emitted ends at byte 50, but the whole header
// must be present before any of it is shown.
constexpr int64_t kInfoEnd = 54;
}  // namespace

Result<Field> ParseBMP(const document::Document& doc) {
  document::DocCursor cur(doc);
  const int64_t size = cur.Size();
  if (size < kMinSize) return kit::Fail("bmp too short");
  auto head = cur.Peek(0, kHeadRead);
  if (!head) return kit::Fail(head.error());
  const auto got = static_cast<int64_t>(head->size());
  // The length test comes first because it guards the two index operations after it.
  if (got < kMinSize || (*head)[0] != 'B' || (*head)[1] != 'M') return kit::Fail("bad bmp signature");

  binfmt::Reader r(*head, binfmt::Endian::Little);
  r.Seek(2);
  const uint32_t file_size = r.U32();
  // Skips bytes 6 to 9, which get no field. The two reads that follow leave the reader at 18,
  // where both DIB branches carry on without another seek.
  r.Seek(10);
  const uint32_t pixels = r.U32();
  const uint32_t dib = r.U32();
  const std::string dib_name = bmpDIBName(dib);

  // The root's length is the size the header declares, not the document's: a 40-byte document
  // declaring 0xFFFFFFFF gets a length of 4294967295.
  Field root("BMP", "container", 0, file_size,
             kit::Sprintf("fileSize=%u pixelOffset=0x%x dib=%s", file_size, pixels, dib_name.c_str()));
  root.Children.emplace_back("signature", "ascii", 0, 2, "BM");
  root.Children.emplace_back("fileSize", "u32le", 2, 4, std::to_string(file_size));
  root.Children.emplace_back("pixelDataOffset", "u32le", 10, 4, kit::Sprintf("0x%x", pixels));
  root.Children.emplace_back("dibHeaderSize", "u32le", 14, 4, std::to_string(dib) + " (" + dib_name + ")");

  if (dib == 12) {
    // 26 bytes at least were read, so the core fields are all there.
    const char* names[] = {"width", "height", "planes", "bitsPerPixel"};
    for (int i = 0; i < 4; ++i) {
      const uint16_t v = r.U16();
      root.Children.emplace_back(names[i], "u16le", 18 + 2 * i, 2, std::to_string(v));
    }
  } else if (dib >= 40 && got >= kInfoEnd) {
    // The reads must stay in file order, since each offset given to a field below is a literal
    // that has to match the reader's position. Width, height and the two resolutions are signed:
    // stored 0xFFFFFFFE shows as -2.
    const int32_t width = static_cast<int32_t>(r.U32());
    const int32_t height = static_cast<int32_t>(r.U32());
    const uint16_t planes = r.U16();
    const uint16_t bits = r.U16();
    const uint32_t compression = r.U32();
    const uint32_t image_size = r.U32();
    const int32_t xppm = static_cast<int32_t>(r.U32());
    const int32_t yppm = static_cast<int32_t>(r.U32());
    const uint32_t colours = r.U32();
    root.Children.emplace_back("width", "i32le", 18, 4, std::to_string(width));
    root.Children.emplace_back("height", "i32le", 22, 4, std::to_string(height));
    root.Children.emplace_back("planes", "u16le", 26, 2, std::to_string(planes));
    root.Children.emplace_back("bitsPerPixel", "u16le", 28, 2, std::to_string(bits));
    root.Children.emplace_back("compression", "u32le", 30, 4,
                               std::to_string(compression) + " (" + bmpCompressionName(compression) + ")");
    root.Children.emplace_back("imageSize", "u32le", 34, 4, std::to_string(image_size));
    root.Children.emplace_back("xPixelsPerMeter", "i32le", 38, 4, std::to_string(xppm));
    root.Children.emplace_back("yPixelsPerMeter", "i32le", 42, 4, std::to_string(yppm));
    root.Children.emplace_back("coloursUsed", "u32le", 46, 4, std::to_string(colours));
  }
  if (!r.ok()) return kit::Fail(r.error()->ToError());

  // Measured against the document's real size, not the declared one. With 30 bytes and an offset
  // of 26 the node covers 4 bytes; an offset at or past the end adds no node.
  if (pixels < size) {
    const int64_t n = size - pixels;
    root.Children.emplace_back("pixelData", "bytes", pixels, n, std::to_string(n) + " bytes");
  }
  return root;
}

}  // namespace quillmora::parsers
