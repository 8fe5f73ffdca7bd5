// PNG encoding of 8-bit RGBA pictures through libpng.
#pragma once

#include <cstdint>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::spectrogram {

// How the rows are filtered and the stream compressed.
struct PNGSettings {
  int Filters = 0;      // a set of libpng's PNG_FILTER_* (PNG_ALL_FILTERS: adaptive)
  int Level = 0;        // zlib's compression level, 0-9
  int Strategy = 0;     // zlib's strategy (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, ...)
};

// The settings the encoder uses unless told otherwise, chosen by measuring
// spectrogram pictures (BM_EncodePNG in bench/spectrogram): their pixels
// take a few dozen colours of the scale, which zlib matches best in rows
// left unfiltered, and its fastest level loses little. On the picture of a
// noisy sound that gives the smallest file of all settings but a slower
// level's (2.0 MB against 2.7 MB with libpng's adaptive filtering at
// zlib's default level) in a fifth of the time; on a clean sweep a file
// twice the smallest, as fast.
PNGSettings DefaultPNGSettings();

// Encodes width x height pixels of red, green, blue and alpha bytes, rows
// top to bottom (rgba holds exactly width * height * 4 bytes). A picture
// whose alpha is 255 everywhere is written as RGB, as common encoders do;
// the decoded pixels are the same. Fails with "png: " and libpng's
// message, or "png: invalid picture size" when the sizes do not fit the
// pixels.
kit::Result<kit::Bytes> EncodePNG(kit::ByteView rgba, int64_t width, int64_t height);
kit::Result<kit::Bytes> EncodePNG(kit::ByteView rgba, int64_t width, int64_t height, const PNGSettings& settings);

}  // namespace quillmora::spectrogram
