// PNG encoding of 8-bit RGBA pictures through libpng.
#pragma once

#include <cstdint>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::spectrogram {

// Encodes width x height pixels of red, green, blue and alpha bytes, rows
// top to bottom (rgba holds exactly width * height * 4 bytes), at libpng's
// default settings. Fails with "png: " and libpng's message, or "png:
// invalid picture size" when the sizes do not fit the pixels.
kit::Result<kit::Bytes> EncodePNG(kit::ByteView rgba, int64_t width, int64_t height);

}  // namespace quillmora::spectrogram
