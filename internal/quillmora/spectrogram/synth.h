// Picture-to-audio synthesis, step by step: the options made sound, the
// picture sampled into a grid of amplitudes, and the grid played as one
// sine a row. ImageToWAV and InsertImageIntoAudio (spectrogram.h) put the
// steps together.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/spectrogram/picture.h"
#include "quillmora/spectrogram/spectrogram.h"

namespace quillmora::spectrogram {

// Caps on the picture given to the synthesis.
inline constexpr int64_t kMaxImageInputBytes = 67108864;
inline constexpr int64_t kMaxImagePixels = 24000000;

// Bins rows of Columns amplitudes in [0, 1], row 0 the lowest frequency
// (taken from the bottom of the picture).
struct AmplitudeGrid {
  int64_t Bins = 0;
  int64_t Columns = 0;
  std::vector<double> Values;  // row by row

  double At(int64_t bin, int64_t column) const {
    return Values[static_cast<size_t>(bin * Columns + column)];
  }
};

// What the summary tells of the picture.
struct PictureFacts {
  std::string_view Format;  // "png", "jpeg" or "gif"
  int64_t Width = 0;
  int64_t Height = 0;
  double Aspect = 0;  // Height / Width
};

struct GridResult {
  AmplitudeGrid Grid;
  PictureFacts Facts;
  EncodeOptions Options;  // normalised for the picture's size
};

// Defaults for values of 0 or less, clamps, and the frequency band fitted
// below the Nyquist frequency (and to the picture's aspect when asked). A
// value that is not finite counts as not given: it takes the tool's default.
EncodeOptions normalizeEncodeOptions(EncodeOptions o, int64_t width, int64_t height);

// Decodes the picture under the input and pixel caps and samples it into a
// grid of the normalised options' size. Fails with "image file is empty",
// "image input is too large: %d bytes exceeds %d bytes", "decode image
// config: ...", "image has no pixels", "image dimensions are too large:
// %dx%d exceeds %d pixels" or "decode image: ...".
kit::Result<GridResult> imageGrid(kit::ByteView picture, EncodeOptions o);

// A pixel's loudness: its luma (or 1 - luma when inverted) weighted by its
// alpha, raised to the power 1.15; 0 for an all but transparent pixel.
double pixelAmplitude(const RGBA16& pixel, bool invert);

// The number of samples DurationSec lasts at rate (at least 1), as a real,
// so a caller can check a size before making it an integer.
double synthesisLength(double rate, double duration_sec);

// Plays the grid at o.SampleRate for o.DurationSec: one sine a row from
// MinHz to MaxHz, loud as the grid says at each moment, peak-normalised to
// Gain, with 10 ms fades at both ends. The caller keeps the length
// (synthesisLength) within what it can hold.
std::vector<double> synthesize(const AmplitudeGrid& grid, const EncodeOptions& o);

}  // namespace quillmora::spectrogram
