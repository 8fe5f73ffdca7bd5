// The spectrogram view: a sound file drawn as a PNG picture.
#include "quillmora/spectrogram/view.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "quillmora/spectrogram/audio.h"
#include "quillmora/spectrogram/png.h"

namespace quillmora::spectrogram {

namespace {

constexpr std::string_view kViewMode = "audio-to-spectrogram";

// One NaN or infinity would otherwise spread through later sums, so it is replaced by 0 here.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

// A real option: not given (0), not finite or not positive takes the
// default, then the range.
double realOption(double v, double def, double lo, double hi) {
  if (!std::isfinite(v) || v <= 0) v = def;
  return std::clamp(v, lo, hi);
}

// Zero and negative count as not given. The default passes through the same clamp as a given
// value: with (2048, 256, 8192), -5 gives 2048, 100 gives 256 and 10000 gives 8192.
int64_t intOption(int64_t v, int64_t def, int64_t lo, int64_t hi) {
  if (v <= 0) v = def;
  return std::clamp(v, lo, hi);
}

// NaN reads as lo.
double clampUnit(double v) {
  // Written as a negation because comparisons with NaN are false: a plain v <= 0 would let NaN
  // through, and the next line would turn it into 1.
  if (!(v > 0)) return 0;
  return v < 1 ? v : 1;
}

// Rounds half away from zero into [lo, hi]; NaN gives lo.
int64_t roundInto(double v, int64_t lo, int64_t hi) {
  if (!(v >= static_cast<double>(lo))) return lo;
  // Both bounds are settled before the cast, since converting a double that int64_t cannot hold is
  // undefined.
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(std::round(v));
}

constexpr uint8_t kStops[10][3] = {
    {68, 1, 84},    {72, 40, 120},  {62, 73, 137},  {49, 104, 142}, {38, 130, 142},
    {31, 158, 137}, {53, 183, 121}, {110, 206, 88}, {181, 222, 43}, {253, 231, 37},
};

}  // namespace

ViewOptions normalizeViewOptions(ViewOptions o, int64_t sample_rate) {
  const double nyquist = static_cast<double>(sample_rate) * 0.5;
  int64_t fft_size = intOption(o.FFTSize, 2048, 256, 8192);
  // The nearer power of two; a tie goes to the smaller one.
  const auto p = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(fft_size)));
  const int64_t h = p / 2;
  // An exact power of two stays: 2048 has p = 2048 and h = 1024, and 1024 <= 0 is false. 3000 lies
  // 952 above 2048 and 1096 below 4096, so it becomes 2048.
  o.FFTSize = fft_size - h <= p - fft_size ? h : p;
  o.Height = intOption(o.Height, 512, 64, 1024);
  o.MaxWidth = intOption(o.MaxWidth, 1400, 64, 2400);
  o.AspectRatio = realOption(o.AspectRatio, 1, 0.25, 4);
  o.Brightness = realOption(o.Brightness, 1, 0.1, 4);
  o.Contrast = realOption(o.Contrast, 1, 0.1, 4);

  o.MinHz = finiteOrZero(o.MinHz);
  o.MaxHz = finiteOrZero(o.MaxHz);
  if (o.MinHz < 0) o.MinHz = 0;
  if (o.MaxHz <= o.MinHz) o.MaxHz = nyquist;
  // Leaves 10 Hz of room below Nyquist, so the widening below cannot push MaxHz past it. At 44100
  // Hz, a band of 22045 to 22047 has its minimum lowered to 22040 here; 22050 is above 22047, so
  // MaxHz then becomes 22050.
  if (o.MinHz > nyquist - 10) o.MinHz = nyquist - 10;
  if (o.MinHz + 10 > o.MaxHz) {
    o.MaxHz = o.MinHz + 10;
  } else if (o.MaxHz > nyquist) {
    o.MaxHz = nyquist;
  }
  return o;
}

std::vector<double> hamming(int64_t n) {
  if (n <= 0) return {};
  // A single weight would make denom 0 and the cosine's argument 0 / 0.
  if (n == 1) return {1.0};
  std::vector<double> w(static_cast<size_t>(n));
  const double denom = static_cast<double>(n - 1);
  for (size_t k = 0; k < w.size(); ++k) {
    w[k] = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / denom);
  }
  return w;
}

namespace {

// The rotations of every stage, stage after stage: for block length L the
// L / 2 values w_k, from w_0 = 1 by repeated multiplication with
// cos(theta) + i sin(theta), theta = -2 pi / L. Every block of a stage
// starts its rotation again from 1, so one row serves them all.
struct Twiddles {
  std::vector<double> re, im;
};

// Stores 1 + 2 + 4 + ... + n / 2 = n - 1 values. For n = 8 the row for length 2 starts at index 0,
// for length 4 at 1 and for length 8 at 3. fftWith steps through the rows in this same order, so
// the two loops must change together.
Twiddles fftTwiddles(size_t n) {
  Twiddles tw;
  tw.re.reserve(n);
  tw.im.reserve(n);
  for (size_t len = 2; len <= n; len <<= 1) {
    const double theta = -2 * std::numbers::pi / static_cast<double>(len);
    const double wr_step = std::cos(theta), wi_step = std::sin(theta);
    double wr = 1, wi = 0;
    for (size_t k = 0; k < len / 2; ++k) {
      tw.re.push_back(wr);
      tw.im.push_back(wi);
      // Held aside because the next line still needs the old wr.
      const double nwr = wr * wr_step - wi * wi_step;
      wi = wr * wi_step + wi * wr_step;
      wr = nwr;
    }
  }
  return tw;
}

// x.size() is a power of two of at least 2 and tw its rotations.
void fftWith(std::span<std::complex<double>> x, const Twiddles& tw) {
  const size_t n = x.size();
  // Puts the input into bit-reversed order by counting j from its highest bit down: for n = 8, j
  // runs 4, 2, 6, 1, 5, 3, 7 while i runs 1 to 7. The test i < j swaps each pair once; a second
  // swap would undo the first.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // Complex products written out: std::complex's operator* takes a slow
  // library path that guards against infinities.
  size_t row = 0;
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t half = len / 2;
    const double* wr = tw.re.data() + row;
    const double* wi = tw.im.data() + row;
    for (size_t s = 0; s < n; s += len) {
      std::complex<double>* lo = x.data() + s;
      std::complex<double>* hi = lo + half;
      for (size_t k = 0; k < half; ++k) {
        const double tr = wr[k] * hi[k].real() - wi[k] * hi[k].imag();
        const double ti = wr[k] * hi[k].imag() + wi[k] * hi[k].real();
        // Copied first, because hi[k] still needs the old lo[k] after it is overwritten.
        const double ur = lo[k].real(), ui = lo[k].imag();
        lo[k] = {ur + tr, ui + ti};
        hi[k] = {ur - tr, ui - ti};
      }
    }
    row += half;
  }
}

}  // namespace

void fft(std::span<std::complex<double>> x) {
  // fftWith does not check its length, so the check sits here. A single value is its own
  // transform.
  if (x.size() < 2 || !std::has_single_bit(x.size())) return;
  fftWith(x, fftTwiddles(x.size()));
}

std::array<uint8_t, 4> palette(double v) {
  const double s = 9 * clampUnit(v);
  const auto k = static_cast<size_t>(s);
  // At v = 1 there is no stop k + 1 left to blend with.
  if (k >= 9) return {kStops[9][0], kStops[9][1], kStops[9][2], 255};
  std::array<uint8_t, 4> out{0, 0, 0, 255};
  const double frac = s - static_cast<double>(k);
  for (size_t c = 0; c < 3; ++c) {
    const double lo = kStops[k][c], hi = kStops[k + 1][c];
    // The cast truncates: v = 0.25 gives s = 2.25, a quarter of the way from stop 2 to stop 3, and
    // red 58.75 becomes 58.
    out[c] = static_cast<uint8_t>(lo + (hi - lo) * frac);
  }
  return out;
}

namespace {

// The rendering over n mono samples that fill(first, out) gives, out.size()
// of them from sample first on (0 past the end): the frames are read one
// column at a time, so the samples need not all be held.
template <class Fill>
RGBAImage render(int64_t n, Fill&& fill, int64_t sample_rate, const ViewOptions& o) {
  // The transform needs a power of two; anything else takes what the
  // normaliser would make of it.
  const int64_t N = o.FFTSize >= 2 && o.FFTSize <= 8192 && std::has_single_bit(static_cast<uint64_t>(o.FFTSize))
                        ? o.FFTSize
                        : normalizeViewOptions(o, sample_rate).FFTSize;
  const int64_t hop = std::max<int64_t>(N / 4, 1);
  const int64_t frames = n > N ? (n - N) / hop + 1 : 1;
  RGBAImage pic;
  pic.Width = std::clamp<int64_t>(std::min(frames, o.MaxWidth), 1, 2400);
  pic.Height = roundInto(static_cast<double>(o.Height) * o.AspectRatio, 32, 4096);
  const auto width = static_cast<size_t>(pic.Width);
  const auto height = static_cast<size_t>(pic.Height);

  const std::vector<double> window = hamming(N);
  // Every column reads the same bin for a row.
  std::vector<size_t> bins(height);
  const double top_bin = static_cast<double>(N / 2 - 1);
  for (size_t y = 0; y < height; ++y) {
    const double t = static_cast<double>(height - y - 1) / static_cast<double>(height - 1);
    const double freq = o.MinHz + t * (o.MaxHz - o.MinHz);
    double bin = std::round(freq * static_cast<double>(N) / static_cast<double>(sample_rate));
    if (!(bin >= 0)) bin = 0;
    if (bin > top_bin) bin = top_bin;
    bins[y] = static_cast<size_t>(bin);
  }

  std::vector<float> levels(width * height);
  std::vector<std::complex<double>> buf(static_cast<size_t>(N));
  std::vector<double> samples(static_cast<size_t>(N));
  const Twiddles tw = fftTwiddles(buf.size());
  double top = -std::numeric_limits<double>::infinity();
  for (size_t x = 0; x < width; ++x) {
    int64_t f = 0;
    if (width >= 2 && frames >= 2) {
      f = roundInto(static_cast<double>(static_cast<int64_t>(x) * (frames - 1)) / static_cast<double>(width - 1), 0,
                    frames - 1);
    }
    fill(f * hop, std::span<double>(samples));
    for (size_t k = 0; k < buf.size(); ++k) buf[k] = {finiteOrZero(samples[k]) * window[k], 0};
    fftWith(buf, tw);
    for (size_t y = 0; y < height; ++y) {
      const double level = 20 * std::log10(1e-10 + std::abs(buf[bins[y]]) / static_cast<double>(N));
      levels[y * width + x] = static_cast<float>(level);
      if (std::isfinite(level) && level > top) top = level;
    }
  }
  if (!std::isfinite(top)) top = -static_cast<double>(kViewDynamicRange);
  const double floor = top - static_cast<double>(kViewDynamicRange);

  pic.Pixels.resize(width * height * 4);
  uint8_t* px = pic.Pixels.data();
  for (size_t i = 0; i < levels.size(); ++i, px += 4) {
    double v = clampUnit((static_cast<double>(levels[i]) - floor) / (top - floor));
    v = clampUnit((v - 0.5) * o.Contrast + 0.5);
    v = clampUnit(v * o.Brightness);
    const auto c = palette(v);
    std::copy(c.begin(), c.end(), px);
  }
  return pic;
}

}  // namespace

RGBAImage renderSpectrogram(std::span<const double> mono, int64_t sample_rate, const ViewOptions& o) {
  const auto n = static_cast<int64_t>(mono.size());
  return render(
      n,
      [&](int64_t first, std::span<double> out) {
        for (size_t k = 0; k < out.size(); ++k) {
          const int64_t at = first + static_cast<int64_t>(k);
          out[k] = at < n ? mono[static_cast<size_t>(at)] : 0.0;
        }
      },
      sample_rate, o);
}

RGBAImage renderSpectrogram(const MonoSamples& mono, const ViewOptions& o) {
  return render(
      mono.Frames(), [&](int64_t first, std::span<double> out) { mono.Fill(first, out); }, mono.SampleRate(), o);
}

Result<Rendered> AudioSpectrogramPNG(ByteView audio, std::string_view name, ViewOptions options) {
  // The mono mix is made from the file's bytes one column's frame at a
  // time: neither the interleaved samples nor the whole mix are held.
  auto mono = DecodeMono(audio, name);
  if (!mono) return kit::Fail(mono.error());
  if (mono->Frames() == 0) return kit::Fail("audio contains no samples");
  const int64_t rate = mono->SampleRate();
  const ViewOptions o = normalizeViewOptions(options, rate);
  const RGBAImage pic = renderSpectrogram(*mono, o);
  auto png = EncodePNG(pic.Pixels, pic.Width, pic.Height);
  if (!png) return kit::Fail(png.error());

  Rendered out;
  SpectrogramSummary& s = out.Summary;
  s.Mode = kViewMode;
  s.SampleRate = rate;
  s.Channels = mono->Channels();
  s.DurationSec = static_cast<double>(mono->Frames()) / static_cast<double>(rate);
  s.FFTSize = o.FFTSize;
  s.Width = pic.Width;
  s.Height = pic.Height;
  s.AspectRatio = o.AspectRatio;
  s.DynamicRange = kViewDynamicRange;
  s.MinHz = o.MinHz;
  s.MaxHz = o.MaxHz;
  s.PNGBytes = static_cast<int64_t>(png->size());
  out.File = std::move(*png);
  return out;
}

}  // namespace quillmora::spectrogram
