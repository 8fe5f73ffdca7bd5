#include "quillmora/spectrogram/picture.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <bit>
#include <string>

// clang-format off
#include <png.h>
#include <jpeglib.h>
#include <gif_lib.h>
// clang-format on

// libpng and libjpeg report errors by longjmp. Each call into them runs in
// a small guarded step (pngStep, jpegStep) that sets the jump target and
// holds no object with a destructor, and every buffer the libraries write
// into is owned by the caller, so a jump skips nothing that needs
// destroying. Their messages are copied into fixed arrays for the same
// reason.

namespace quillmora::spectrogram {

using kit::ByteView;
using kit::Fail;
using kit::Result;

namespace {

constexpr size_t kMessageSize = 256;

enum class Kind { PNG, JPEG, GIF, Unknown };

Kind sniff(ByteView d) {
  static constexpr uint8_t kPNG[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (d.size() >= sizeof kPNG && std::memcmp(d.data(), kPNG, sizeof kPNG) == 0) return Kind::PNG;
  if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xD8) return Kind::JPEG;
  if (d.size() >= 6 && std::memcmp(d.data(), "GIF8", 4) == 0 && (d[4] == '7' || d[4] == '9') &&
      d[5] == 'a') {
    return Kind::GIF;
  }
  return Kind::Unknown;
}

kit::Error unknownFormat() { return kit::Error("image: unknown format"); }

// Checks the pixel count before anything is sized from it.
kit::Status checkPixels(int64_t width, int64_t height, int64_t max_pixels) {
  if (width > 0 && height > 0 && width > max_pixels / height) return Fail("image: too many pixels");
  return kit::Ok();
}

uint16_t widen(uint8_t v) { return static_cast<uint16_t>(v * 257u); }

void premultiply(std::vector<RGBA16>& px) {
  for (RGBA16& p : px) {
    if (p.A == 0xFFFF) continue;
    const uint32_t a = p.A;
    p.R = static_cast<uint16_t>(p.R * a / 0xFFFFu);
    p.G = static_cast<uint16_t>(p.G * a / 0xFFFFu);
    p.B = static_cast<uint16_t>(p.B * a / 0xFFFFu);
  }
}

// Where the decoders put each row: its slot in the picture when it is
// kept, else nothing (or a scratch row for a decoder that needs somewhere
// to write). Allocates the kept rows only.
class RowSlots {
 public:
  RowSlots(Picture& pic, const RowChooser& keep) : pic_(pic), width_(static_cast<size_t>(pic.Width)) {
    size_t kept = static_cast<size_t>(pic.Height);
    if (keep) {
      std::vector<int64_t> rows = keep(pic.Width, pic.Height);
      std::erase_if(rows, [&](int64_t y) { return y < 0 || y >= pic.Height; });
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      kept = rows.size();
      if (kept < static_cast<size_t>(pic.Height)) {
        pic.Rows = std::move(rows);
        all_ = false;
      }
    }
    pic.Pixels.resize(kept * width_);
  }

  // The kept row's pixels, or nullptr.
  RGBA16* Kept(size_t y) {
    if (all_) return pic_.Pixels.data() + y * width_;
    const auto it = std::lower_bound(pic_.Rows.begin(), pic_.Rows.end(), static_cast<int64_t>(y));
    if (it == pic_.Rows.end() || *it != static_cast<int64_t>(y)) return nullptr;
    return pic_.Pixels.data() + static_cast<size_t>(it - pic_.Rows.begin()) * width_;
  }
  // The kept row, or one scratch row that every other row shares.
  RGBA16* KeptOrScratch(size_t y) {
    if (RGBA16* row = Kept(y)) return row;
    if (scratch_.empty()) scratch_.resize(width_);
    return scratch_.data();
  }

 private:
  Picture& pic_;
  size_t width_;
  bool all_ = true;
  std::vector<RGBA16> scratch_;
};

// ---- PNG ----

struct PngReader {
  ByteView data;
  size_t pos = 0;
  char message[kMessageSize] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;

  PngReader() = default;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

void pngOnError(png_structp png, png_const_charp msg) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(r->message, kMessageSize, "%s", msg != nullptr ? msg : "error");
  png_longjmp(png, 1);
}

void pngOnWarning(png_structp, png_const_charp) {}

void pngOnRead(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (n > r->data.size() - r->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

// Runs one step of libpng calls; false when libpng raised an error.
template <class F>
bool pngStep(PngReader& r, F&& step) {
  if (setjmp(png_jmpbuf(r.png)) != 0) return false;
  step();
  return true;
}

kit::Error pngFailure(const PngReader& r) { return kit::Error(std::string("png: ") + r.message); }

// Opens the reader and reads everything up to the first image data.
kit::Status pngOpen(PngReader& r, ByteView data) {
  r.data = data;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, pngOnError, pngOnWarning);
  if (r.png == nullptr) return Fail("png: out of memory");
  const bool ok = pngStep(r, [&] {
    r.info = png_create_info_struct(r.png);
    if (r.info == nullptr) png_error(r.png, "out of memory");
    png_set_read_fn(r.png, &r, pngOnRead);
    // Our own pixel cap speaks for the size; libpng's default limit of a
    // million pixels a side would refuse long thin pictures under it.
    png_set_user_limits(r.png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_benign_errors(r.png, 1);
    // Only IHDR, PLTE, tRNS and IDAT shape the pixels (no gamma or profile
    // is applied), so every other chunk is skipped unread: a few KiB of
    // compressed text or profile inflate to megabytes each, and a file of
    // them would keep a request inflating for minutes.
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(r.png, r.info);
  });
  if (!ok) return Fail(pngFailure(r));
  return kit::Ok();
}

Result<PictureConfig> pngConfig(ByteView data) {
  PngReader r;
  if (auto st = pngOpen(r, data); !st) return Fail(st.error());
  return PictureConfig{"png", png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)};
}

Result<Picture> pngDecode(ByteView data, int64_t max_pixels, const RowChooser& keep) {
  PngReader r;
  if (auto st = pngOpen(r, data); !st) return Fail(st.error());
  Picture pic;
  pic.Format = "png";
  pic.Width = png_get_image_width(r.png, r.info);
  pic.Height = png_get_image_height(r.png, r.info);
  if (auto st = checkPixels(pic.Width, pic.Height, max_pixels); !st) return Fail(st.error());

  size_t row_bytes = 0;
  int passes = 1;
  const bool set = pngStep(r, [&] {
    const int color = png_get_color_type(r.png, r.info);
    // Palette to RGB, gray below 8 bits to 8, a tRNS chunk to alpha; then
    // everything to 16-bit RGBA, most significant byte first.
    png_set_expand(r.png);
    if ((color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r.png);
    png_set_expand_16(r.png);
    if ((color & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(r.png, r.info, PNG_INFO_tRNS) == 0) {
      png_set_add_alpha(r.png, 0xFFFF, PNG_FILLER_AFTER);
    }
    passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    row_bytes = png_get_rowbytes(r.png, r.info);
  });
  if (!set) return Fail(pngFailure(r));
  const auto w = static_cast<size_t>(pic.Width);
  const auto h = static_cast<size_t>(pic.Height);
  if (row_bytes != w * sizeof(RGBA16)) return Fail("png: unexpected row layout");

  RowSlots slots(pic, keep);
  // Row by row, every row in each pass of an interlaced picture: libpng
  // fills in each pass's pixels of a row and leaves the others, so a kept
  // row builds up in its slot while the rest share one scratch row.
  const bool read = pngStep(r, [&] {
    for (int pass = 0; pass < passes; ++pass) {
      for (size_t y = 0; y < h; ++y) png_read_row(r.png, reinterpret_cast<png_bytep>(slots.KeptOrScratch(y)), nullptr);
    }
  });
  if (!read) return Fail(pngFailure(r));
  if constexpr (std::endian::native == std::endian::little) {
    for (RGBA16& p : pic.Pixels) {
      p = {std::byteswap(p.R), std::byteswap(p.G), std::byteswap(p.B), std::byteswap(p.A)};
    }
  }
  premultiply(pic.Pixels);
  return pic;
}

// ---- JPEG ----

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[kMessageSize] = {};
  bool created = false;

  JpegReader() = default;
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Progressive pictures can be cut into any number of scans, each of which
// walks the whole coefficient buffer again; real encoders use a dozen.
constexpr int kMaxJpegScans = 500;

JpegReader* jpegReaderOf(j_common_ptr c) { return static_cast<JpegReader*>(c->client_data); }

[[noreturn]] void jpegOnError(j_common_ptr c) {
  JpegReader* r = jpegReaderOf(c);
  char text[JMSG_LENGTH_MAX] = {};
  (*c->err->format_message)(c, text);
  std::snprintf(r->message, kMessageSize, "%s", text);
  std::longjmp(r->jump, 1);
}

// Warnings (a picture cut short, extra bytes) are not shown: libjpeg
// fills in what is missing and the picture decodes.
void jpegOnMessage(j_common_ptr) {}

void jpegOnProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    JpegReader* r = jpegReaderOf(c);
    std::snprintf(r->message, kMessageSize, "more than %d scans", kMaxJpegScans);
    std::longjmp(r->jump, 1);
  }
}

template <class F>
bool jpegStep(JpegReader& r, F&& step) {
  if (setjmp(r.jump) != 0) return false;
  step();
  return true;
}

kit::Error jpegFailure(const JpegReader& r) { return kit::Error(std::string("jpeg: ") + r.message); }

kit::Status jpegOpen(JpegReader& r, ByteView data) {
  r.cinfo.err = jpeg_std_error(&r.err);
  r.err.error_exit = jpegOnError;
  r.err.output_message = jpegOnMessage;
  r.cinfo.client_data = &r;
  const bool ok = jpegStep(r, [&] {
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    jpeg_mem_src(&r.cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&r.cinfo, TRUE);
  });
  if (!ok) return Fail(jpegFailure(r));
  return kit::Ok();
}

Result<PictureConfig> jpegConfig(ByteView data) {
  JpegReader r;
  if (auto st = jpegOpen(r, data); !st) return Fail(st.error());
  return PictureConfig{"jpeg", r.cinfo.image_width, r.cinfo.image_height};
}

Result<Picture> jpegDecode(ByteView data, int64_t max_pixels, const RowChooser& keep) {
  JpegReader r;
  if (auto st = jpegOpen(r, data); !st) return Fail(st.error());
  Picture pic;
  pic.Format = "jpeg";
  pic.Width = r.cinfo.image_width;
  pic.Height = r.cinfo.image_height;
  if (auto st = checkPixels(pic.Width, pic.Height, max_pixels); !st) return Fail(st.error());

  const bool cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  // Adobe applications store CMYK inverted, and say so by their marker.
  const bool inverted = r.cinfo.saw_Adobe_marker != 0;
  const int components = cmyk ? 4 : 3;
  const auto w = static_cast<size_t>(pic.Width);
  const auto h = static_cast<size_t>(pic.Height);
  RowSlots slots(pic, keep);
  std::vector<JSAMPLE> line(w * static_cast<size_t>(components));

  const bool ok = jpegStep(r, [&] {
    r.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    r.cinfo.mem->max_memory_to_use = 512L * 1024 * 1024;
    r.progress.progress_monitor = jpegOnProgress;
    r.cinfo.progress = &r.progress;
    jpeg_start_decompress(&r.cinfo);
    if (r.cinfo.output_width != w || r.cinfo.output_height != h ||
        r.cinfo.output_components != components) {
      std::snprintf(r.message, kMessageSize, "unexpected output layout");
      std::longjmp(r.jump, 1);
    }
    JSAMPROW row = line.data();
    while (r.cinfo.output_scanline < r.cinfo.output_height) {
      const size_t y = r.cinfo.output_scanline;
      if (jpeg_read_scanlines(&r.cinfo, &row, 1) != 1) {
        std::snprintf(r.message, kMessageSize, "no scanline read");
        std::longjmp(r.jump, 1);
      }
      RGBA16* out = slots.Kept(y);
      if (out == nullptr) continue;
      for (size_t x = 0; x < w; ++x) {
        const JSAMPLE* s = row + x * static_cast<size_t>(components);
        if (!cmyk) {
          out[x] = {widen(s[0]), widen(s[1]), widen(s[2]), 0xFFFF};
          continue;
        }
        uint32_t c = s[0], m = s[1], yy = s[2], k = s[3];
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        out[x] = {widen(static_cast<uint8_t>(c * k / 255)), widen(static_cast<uint8_t>(m * k / 255)),
                  widen(static_cast<uint8_t>(yy * k / 255)), 0xFFFF};
      }
    }
  });
  if (!ok) return Fail(jpegFailure(r));
  return pic;
}

// ---- GIF ----

struct GifSource {
  ByteView data;
  size_t pos = 0;
};

int gifOnRead(GifFileType* g, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(g->UserData);
  const size_t want = n > 0 ? static_cast<size_t>(n) : 0;
  const size_t take = std::min(want, s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, take);
  s->pos += take;
  return static_cast<int>(take);
}

struct GifReader {
  GifSource src;
  GifFileType* gif = nullptr;

  GifReader() = default;
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;
  ~GifReader() {
    if (gif != nullptr) {
      int err = 0;
      DGifCloseFile(gif, &err);
    }
  }
};

kit::Error gifFailure(int code) {
  const char* text = GifErrorString(code);
  return kit::Error(std::string("gif: ") + (text != nullptr ? text : "decoding failed"));
}

kit::Status gifOpen(GifReader& r, ByteView data) {
  r.src.data = data;
  int err = 0;
  r.gif = DGifOpen(&r.src, gifOnRead, &err);
  if (r.gif == nullptr) return Fail(gifFailure(err));
  return kit::Ok();
}

Result<PictureConfig> gifConfig(ByteView data) {
  GifReader r;
  if (auto st = gifOpen(r, data); !st) return Fail(st.error());
  return PictureConfig{"gif", r.gif->SWidth, r.gif->SHeight};
}

// Reads one extension, all its sub-blocks, and the transparent index of a
// graphic control extension (-1 when none is set).
kit::Status gifSkipExtension(GifFileType* g, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(g, &code, &block) == GIF_ERROR) return Fail(gifFailure(g->Error));
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
    transparent = (block[1] & 0x01) != 0 ? block[4] : -1;
  }
  while (block != nullptr) {
    if (DGifGetExtensionNext(g, &block) == GIF_ERROR) return Fail(gifFailure(g->Error));
  }
  return kit::Ok();
}

Result<Picture> gifDecode(ByteView data, int64_t max_pixels, const RowChooser& keep) {
  GifReader r;
  if (auto st = gifOpen(r, data); !st) return Fail(st.error());
  GifFileType* g = r.gif;
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return Fail(gifFailure(g->Error));
    if (type == EXTENSION_RECORD_TYPE) {
      if (auto st = gifSkipExtension(g, transparent); !st) return Fail(st.error());
      continue;
    }
    if (type == TERMINATE_RECORD_TYPE) return Fail("gif: no image");
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    return Fail("gif: unknown block");
  }
  if (DGifGetImageDesc(g) == GIF_ERROR) return Fail(gifFailure(g->Error));

  const GifImageDesc& d = g->Image;
  Picture pic;
  pic.Format = "gif";
  pic.Left = d.Left;
  pic.Top = d.Top;
  pic.Width = d.Width;
  pic.Height = d.Height;
  if (pic.Left < 0 || pic.Top < 0 || pic.Width < 0 || pic.Height < 0 ||
      pic.Left + pic.Width > g->SWidth || pic.Top + pic.Height > g->SHeight) {
    return Fail("gif: frame bounds larger than image bounds");
  }
  if (auto st = checkPixels(pic.Width, pic.Height, max_pixels); !st) return Fail(st.error());
  const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
  if (map == nullptr || map->Colors == nullptr) return Fail("gif: no color table");

  if (pic.Width == 0 || pic.Height == 0) return pic;  // nothing to read, no pixels to give
  const auto w = static_cast<size_t>(pic.Width);
  const auto h = static_cast<size_t>(pic.Height);
  RowSlots slots(pic, keep);
  std::vector<GifPixelType> line(w);
  // An interlaced frame sends every 8th row from 0, every 8th from 4, every
  // 4th from 2, then every 2nd from 1.
  static constexpr size_t kPassStart[] = {0, 4, 2, 1};
  static constexpr size_t kPassStep[] = {8, 8, 4, 2};
  const size_t passes = d.Interlace ? 4 : 1;
  for (size_t pass = 0; pass < passes; ++pass) {
    const size_t first = d.Interlace ? kPassStart[pass] : 0;
    const size_t step = d.Interlace ? kPassStep[pass] : 1;
    for (size_t y = first; y < h; y += step) {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) {
        return Fail(gifFailure(g->Error));
      }
      // Every row's indices are checked, kept or not.
      RGBA16* out = slots.Kept(y);
      for (size_t x = 0; x < w; ++x) {
        const int index = line[x];
        if (index != transparent && index >= map->ColorCount) return Fail("gif: invalid pixel value");
        if (out == nullptr) continue;
        if (index == transparent) {
          out[x] = {0, 0, 0, 0};
          continue;
        }
        const GifColorType& c = map->Colors[index];
        out[x] = {widen(c.Red), widen(c.Green), widen(c.Blue), 0xFFFF};
      }
    }
  }
  return pic;
}

}  // namespace

Result<PictureConfig> DecodePictureConfig(ByteView data) {
  switch (sniff(data)) {
    case Kind::PNG: return pngConfig(data);
    case Kind::JPEG: return jpegConfig(data);
    case Kind::GIF: return gifConfig(data);
    case Kind::Unknown: break;
  }
  return Fail(unknownFormat());
}

Result<Picture> DecodePicture(ByteView data, int64_t max_pixels, const RowChooser& keep) {
  switch (sniff(data)) {
    case Kind::PNG: return pngDecode(data, max_pixels, keep);
    case Kind::JPEG: return jpegDecode(data, max_pixels, keep);
    case Kind::GIF: return gifDecode(data, max_pixels, keep);
    case Kind::Unknown: break;
  }
  return Fail(unknownFormat());
}

}  // namespace quillmora::spectrogram
