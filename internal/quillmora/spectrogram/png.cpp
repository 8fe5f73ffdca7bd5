#include "quillmora/spectrogram/png.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace quillmora::spectrogram {

namespace {

// libpng's own limit on either side.
constexpr int64_t kMaxSide = 1000000;

// Where the encoder writes: a buffer of a size fixed beforehand, so the
// write callback never allocates (and never throws through libpng).
struct Output {
  uint8_t* data;
  size_t size;
  size_t used;
};

// libpng's failures come back here as text; the jump goes to the setjmp of
// writePNG, whose frame holds nothing that needs destroying.
struct Failure {
  char message[256];
};

void onError(png_structp png, png_const_charp message) {
  auto* f = static_cast<Failure*>(png_get_error_ptr(png));
  std::snprintf(f->message, sizeof f->message, "%s", message != nullptr ? message : "error");
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp png, png_bytep bytes, size_t n) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  if (n > out->size - out->used) png_error(png, "output larger than its bound");
  std::memcpy(out->data + out->used, bytes, n);
  out->used += n;
}

void onFlush(png_structp) {}

// The whole encoding between one setjmp and its jumps, in plain C terms:
// no object with a destructor lives in this frame. False with failure's
// message set on an error.
bool writePNG(const uint8_t* rgba, png_uint_32 width, png_uint_32 height, bool opaque, const PNGSettings& s,
              Output* out, Failure* failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, onError, onWarning);
  if (png == nullptr) {
    std::snprintf(failure->message, sizeof failure->message, "cannot start the encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(failure->message, sizeof failure->message, "cannot start the encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, onWrite, onFlush);
  png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, s.Filters);
  png_set_compression_level(png, s.Level);
  png_set_compression_strategy(png, s.Strategy);
  png_write_info(png, info);
  // An opaque picture's rows still hold four bytes a pixel: libpng drops
  // the fourth.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  const size_t stride = size_t{width} * 4;
  for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, rgba + size_t{y} * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool opaque(kit::ByteView rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return false;
  }
  return true;
}

}  // namespace

PNGSettings DefaultPNGSettings() { return PNGSettings{PNG_FILTER_NONE, 1, Z_DEFAULT_STRATEGY}; }

kit::Result<kit::Bytes> EncodePNG(kit::ByteView rgba, int64_t width, int64_t height) {
  return EncodePNG(rgba, width, height, DefaultPNGSettings());
}

kit::Result<kit::Bytes> EncodePNG(kit::ByteView rgba, int64_t width, int64_t height, const PNGSettings& settings) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 != rgba.size()) {
    return kit::Fail("png: invalid picture size");
  }
  // A bound on the file whatever the settings: the filtered rows (a filter
  // byte each) deflated, which zlib bounds, and the chunks around them:
  // the signature, IHDR, IEND and a chunk header and CRC for each 8 KiB
  // IDAT that libpng writes.
  const uint64_t raw = static_cast<uint64_t>(height) * (static_cast<uint64_t>(width) * 4 + 1);
  const uint64_t deflated = compressBound(static_cast<uLong>(raw));
  const uint64_t bound = deflated + (deflated / 8192 + 1) * 12 + 8 + 25 + 12 + 1024;
  kit::Bytes file(static_cast<size_t>(bound));
  Output out{file.data(), file.size(), 0};
  Failure failure{};
  if (!writePNG(rgba.data(), static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), opaque(rgba),
                settings, &out, &failure)) {
    return kit::Fail(std::string("png: ") + failure.message);
  }
  file.resize(out.used);
  file.shrink_to_fit();
  return file;
}

}  // namespace quillmora::spectrogram
