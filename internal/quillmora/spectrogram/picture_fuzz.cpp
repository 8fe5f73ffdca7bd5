// The picture decoders and the grid sampling take any bytes without
// crashing: a decoded picture holds exactly its pixels, inside its screen,
// with colours premultiplied, and the same picture decoded keeping a few
// rows holds those rows alike; a grid holds bins x columns amplitudes in
// [0, 1].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quillmora/spectrogram/picture.h"
#include "quillmora/spectrogram/synth.h"

using namespace quillmora;
using namespace quillmora::spectrogram;

namespace {

// Small enough that a fuzzed header cannot make every run allocate the
// full cap's worth of pixels.
constexpr int64_t kFuzzPixels = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kit::ByteView in(data, size);
  auto config = DecodePictureConfig(in);
  auto pic = DecodePicture(in, kFuzzPixels);
  if (pic) {
    if (!config || pic->Format != config->Format) std::abort();
    if (pic->Width < 0 || pic->Height < 0 || pic->Width * pic->Height > kFuzzPixels) std::abort();
    if (pic->Pixels.size() != static_cast<size_t>(pic->Width * pic->Height)) std::abort();
    if (pic->Left < 0 || pic->Top < 0 || pic->Left + pic->Width > config->Width ||
        pic->Top + pic->Height > config->Height) {
      std::abort();
    }
    for (const RGBA16& p : pic->Pixels) {
      if (p.R > p.A || p.G > p.A || p.B > p.A) std::abort();
    }
    // Keeping a few rows gives those rows of the whole picture.
    auto part = DecodePicture(in, kFuzzPixels, [](int64_t, int64_t height) {
      return std::vector<int64_t>{height - 1, height / 3, 0, height / 3};
    });
    if (!part || part->Width != pic->Width || part->Height != pic->Height) std::abort();
    const size_t rows = part->Rows.empty() ? static_cast<size_t>(part->Height) : part->Rows.size();
    if (part->Pixels.size() != rows * static_cast<size_t>(part->Width)) std::abort();
    for (int64_t y : part->Rows) {
      for (int64_t x = 0; x < part->Width; ++x) {
        if (!(part->At(x, y) == pic->At(x, y))) std::abort();
      }
    }
  }
  if (!config || config->Width <= 0 || config->Height <= 0 || config->Width * config->Height > kFuzzPixels) {
    return 0;
  }
  // The grid's size follows the picture's unless the last bytes ask for one.
  EncodeOptions o{};
  if (size >= 2) {
    o.Bins = data[size - 1] % 4 == 0 ? 0 : data[size - 1] * 2;
    o.Columns = data[size - 2] % 4 == 0 ? 0 : data[size - 2] * 9;
    o.Invert = (data[size - 1] & 1) != 0;
  }
  auto g = imageGrid(in, o);
  if (!g) return 0;
  const AmplitudeGrid& grid = g->Grid;
  if (grid.Bins < 16 || grid.Bins > 384 || grid.Columns < 16 || grid.Columns > 2048) std::abort();
  if (grid.Values.size() != static_cast<size_t>(grid.Bins * grid.Columns)) std::abort();
  for (double v : grid.Values) {
    if (!(v >= 0 && v <= 1)) std::abort();
  }
  return 0;
}
