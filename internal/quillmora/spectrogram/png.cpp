#include "quillmora/spectrogram/png.h"

#include <png.h>

#include <cstring>
#include <string>

namespace quillmora::spectrogram {

namespace {

// libpng's own limit on either side.
constexpr int64_t kMaxSide = 1000000;

}  // namespace

kit::Result<kit::Bytes> EncodePNG(kit::ByteView rgba, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 != rgba.size()) {
    return kit::Fail("png: invalid picture size");
  }
  // The simplified API keeps libpng's setjmp error handling inside libpng,
  // so no longjmp crosses this frame.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of libpng's bound for this picture.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  kit::Bytes out(static_cast<size_t>(size));
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr) == 0) {
    return kit::Fail(std::string("png: ") + image.message);
  }
  out.resize(static_cast<size_t>(size));
  return out;
}

}  // namespace quillmora::spectrogram
