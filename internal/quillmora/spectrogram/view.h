// The pieces of the spectrogram view: option normalisation, the Hamming
// window, the FFT, the colour scale and the rendering of mono samples into
// an RGBA picture. AudioSpectrogramPNG (spectrogram.h) puts them together.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/spectrogram/audio.h"
#include "quillmora/spectrogram/spectrogram.h"

namespace quillmora::spectrogram {

// The loudness range the colour scale spans, in decibels below the loudest
// level of the picture.
inline constexpr int64_t kViewDynamicRange = 80;

// Options replaced or clamped into their ranges for a sound of that sample
// rate; a non-finite real counts as not given. FFTSize becomes a power of
// two from 256 to 8192, the band lies within [0, Nyquist] and is at least
// 10 Hz wide.
ViewOptions normalizeViewOptions(ViewOptions options, int64_t sample_rate);

// An 8-bit RGBA picture, rows top to bottom.
struct RGBAImage {
  int64_t Width = 0;
  int64_t Height = 0;
  kit::Bytes Pixels;  // Width * Height * 4 bytes
};

// Time left to right, frequency bottom to top: each column is the FFT of
// one frame, picked by its rounded position among the frames. Takes
// normalised options and a positive sample rate.
RGBAImage renderSpectrogram(std::span<const double> mono, int64_t sample_rate, const ViewOptions& options);
// The same picture from the mono mix made on demand (its own sample rate).
RGBAImage renderSpectrogram(const MonoSamples& mono, const ViewOptions& options);

// n Hamming weights, 0.54 - 0.46 cos(2 pi k / (n - 1)); one weight of 1 for
// n = 1, none for n <= 0.
std::vector<double> hamming(int64_t n);

// In-place forward radix-2 transform without scaling; the length must be a
// power of two (other lengths are left unchanged).
void fft(std::span<std::complex<double>> x);

// Red, green, blue and alpha of a value in [0, 1] (clamped; NaN reads as 0)
// on a ten-stop viridis scale.
std::array<uint8_t, 4> palette(double v);

}  // namespace quillmora::spectrogram
