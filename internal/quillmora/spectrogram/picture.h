// Picture decoding for the picture-to-audio engines: PNG through libpng,
// JPEG through libjpeg-turbo and GIF through giflib, told apart by their
// first bytes. The header is read on its own first, so a caller can refuse a
// picture by its size before anything is allocated for its pixels.
//
// Pixels come out as 16-bit red, green, blue and alpha with the colours
// premultiplied by alpha (an 8-bit value v becomes v * 257). No gamma or
// colour-profile correction is applied. A GIF gives its first frame only,
// placed by its own bounds inside the logical screen.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::spectrogram {

// What a header says: the format name ("png", "jpeg" or "gif") and the
// picture's size; for a GIF the size of its logical screen.
struct PictureConfig {
  std::string_view Format;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct RGBA16 {
  uint16_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const RGBA16&, const RGBA16&) = default;
};

// Which rows of a picture of the given width and height a caller wants
// kept, asked once the decoder knows the size and before it allocates; rows
// outside the picture are ignored.
using RowChooser = std::function<std::vector<int64_t>(int64_t width, int64_t height)>;

// A decoded picture. Left and Top are where it stands in its logical
// screen (a GIF frame may start anywhere inside it); 0 for PNG and JPEG.
// Every row is decoded, but only the kept ones are held: Rows lists them
// in ascending order (empty when all are kept), and Pixels holds Width
// pixels for each kept row, top to bottom.
struct Picture {
  std::string_view Format;
  int64_t Left = 0;
  int64_t Top = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<int64_t> Rows;
  std::vector<RGBA16> Pixels;

  // The pixel at (x, y) relative to the picture's own top left corner; the
  // caller keeps x inside Width and y to a kept row.
  const RGBA16& At(int64_t x, int64_t y) const {
    int64_t slot = y;
    if (!Rows.empty()) slot = std::lower_bound(Rows.begin(), Rows.end(), y) - Rows.begin();
    return Pixels[static_cast<size_t>(slot * Width + x)];
  }
};

// Reads only the header. Errors name the decoder ("png: ...", "jpeg: ...",
// "gif: ...") or say "image: unknown format".
kit::Result<PictureConfig> DecodePictureConfig(kit::ByteView data);

// Decodes the whole picture, keeping the rows that keep chooses (all of
// them without a chooser). A picture of more than max_pixels pixels fails
// with "image: too many pixels" before its pixels are allocated.
kit::Result<Picture> DecodePicture(kit::ByteView data, int64_t max_pixels, const RowChooser& keep = {});

}  // namespace quillmora::spectrogram
