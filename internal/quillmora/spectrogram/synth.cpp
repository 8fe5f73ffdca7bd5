#include "quillmora/spectrogram/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "quillmora/kit/text.h"
#include "quillmora/spectrogram/audio.h"

namespace quillmora::spectrogram {

using kit::ByteView;
using kit::Fail;
using kit::Result;

namespace {

// The tool's defaults, which a value that is not finite falls back to.
constexpr double kDefaultDurationSec = 5;
constexpr int64_t kDefaultSampleRate = 44100;
constexpr double kDefaultMinHz = 200;
constexpr double kDefaultMaxHz = 20000;
constexpr double kDefaultGain = 0.85;
constexpr double kDefaultMixLevel = 0.35;

// The most samples a lengthened carrier may hold. The WAV format itself
// would take eight times as many (kMaxWAVSamples), but each sample is held
// as a real while it is mixed.
constexpr double kMaxCarrierSamples = 268435456;  // 2^28
// The most 16-bit samples the 4,294,967,251 data bytes of one WAV file hold.
constexpr double kMaxWAVSamples = 2147483625;

// The longest picture sound made for a carrier: what the options allow at
// 96 kHz (60 s), for carriers of up to eight times that rate. Each sample
// costs a sine for every row heard, so a carrier whose header claims some
// million samples a second would otherwise keep a request busy for
// minutes.
constexpr double kMaxSynthesisSamples = 8 * 96000 * 60;

// The loudest a mixed sample may come out; louder results are scaled down
// as a whole.
constexpr double kMixPeak = 0.98;

constexpr double kTwoPi = 2 * std::numbers::pi;

double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Fits the asked MinHz and MaxHz below the Nyquist frequency (and to the
// picture's aspect when asked).
void fitBand(EncodeOptions& o, double nyquist, int64_t width, int64_t height) {
  o.MinHz = finiteOr(o.MinHz, kDefaultMinHz);
  o.MaxHz = finiteOr(o.MaxHz, kDefaultMaxHz);
  if (o.MinHz <= 0) o.MinHz = kDefaultMinHz;
  if (!(o.MaxHz > o.MinHz)) o.MaxHz = std::min(nyquist - 200, 20000.0);
  if (o.MinHz < 20) o.MinHz = 20;
  if (o.MinHz > nyquist - 100) o.MinHz = nyquist - 100;
  // Both limits apply in turn, so the top of the band stays below the
  // Nyquist frequency even when that leaves it less than 100 Hz wide.
  if (o.MaxHz < o.MinHz + 100) o.MaxHz = o.MinHz + 100;
  if (o.MaxHz > nyquist - 50) o.MaxHz = nyquist - 50;
  if (o.PreserveAspectRatio && width > 0 && height > 0) {
    const double aspect = static_cast<double>(height) / static_cast<double>(width);
    o.MaxHz = o.MinHz + aspect * (o.MaxHz - o.MinHz);
    if (o.MaxHz < o.MinHz + 100) {
      o.MaxHz = o.MinHz + 100;
    } else if (o.MaxHz > nyquist - 50) {
      o.MaxHz = nyquist - 50;
    }
  }
}

}  // namespace

EncodeOptions normalizeEncodeOptions(EncodeOptions o, int64_t width, int64_t height) {
  o.DurationSec = finiteOr(o.DurationSec, kDefaultDurationSec);
  if (o.DurationSec <= 0) o.DurationSec = kDefaultDurationSec;
  o.DurationSec = std::clamp(o.DurationSec, 0.25, 60.0);
  if (o.SampleRate <= 0) o.SampleRate = kDefaultSampleRate;
  o.SampleRate = std::clamp<int64_t>(o.SampleRate, 8000, 96000);
  const double nyquist = static_cast<double>(o.SampleRate) * 0.5;

  fitBand(o, nyquist, width, height);

  if (o.Bins <= 0) o.Bins = std::clamp<int64_t>(height, 48, 192);
  o.Bins = std::clamp<int64_t>(o.Bins, 16, 384);
  if (o.Columns <= 0) o.Columns = std::clamp<int64_t>(width, 64, 1024);
  o.Columns = std::clamp<int64_t>(o.Columns, 16, 2048);
  o.Gain = finiteOr(o.Gain, kDefaultGain);
  if (o.Gain <= 0) o.Gain = kDefaultGain;
  o.Gain = std::clamp(o.Gain, 0.05, 1.0);
  return o;
}

double pixelAmplitude(const RGBA16& pixel, bool invert) {
  const double alpha = pixel.A / 65535.0;
  if (alpha <= 0.001) return 0;
  const double luma = (0.2126 * pixel.R + 0.7152 * pixel.G + 0.0722 * pixel.B) / 65535.0;
  double v = invert ? 1 - luma : luma;
  v = std::clamp(v * alpha, 0.0, 1.0);
  return std::pow(v, 1.15);
}

Result<GridResult> imageGrid(ByteView picture, EncodeOptions o) {
  if (picture.empty()) return Fail("image file is empty");
  if (picture.size() > static_cast<size_t>(kMaxImageInputBytes)) {
    return Fail(kit::Sprintf("image input is too large: %zu bytes exceeds %lld bytes", picture.size(),
                             static_cast<long long>(kMaxImageInputBytes)));
  }
  auto config = DecodePictureConfig(picture);
  if (!config) return Fail(config.error().Wrap("decode image config"));
  if (config->Width <= 0 || config->Height <= 0) return Fail("image has no pixels");
  if (config->Width > kMaxImagePixels / config->Height) {
    return Fail(kit::Sprintf("image dimensions are too large: %lldx%lld exceeds %lld pixels",
                             static_cast<long long>(config->Width), static_cast<long long>(config->Height),
                             static_cast<long long>(kMaxImagePixels)));
  }
  // Only the rows the grid samples are kept; which they are follows from
  // the decoded size (a GIF frame's, not its screen's).
  const auto rowOf = [](int64_t bin, int64_t bins, int64_t height) {
    const double from_top = static_cast<double>(bins - bin - 1) + 0.5;
    return std::min(static_cast<int64_t>(from_top * static_cast<double>(height) / static_cast<double>(bins)),
                    height - 1);
  };
  const RowChooser sampled = [&](int64_t width, int64_t height) {
    std::vector<int64_t> rows;
    if (width <= 0 || height <= 0) return rows;
    const int64_t bins = normalizeEncodeOptions(o, width, height).Bins;
    for (int64_t k = 0; k < bins; ++k) rows.push_back(rowOf(k, bins, height));
    return rows;
  };
  auto pic = DecodePicture(picture, kMaxImagePixels, sampled);
  if (!pic) return Fail(pic.error().Wrap("decode image"));
  const int64_t w = pic->Width;
  const int64_t h = pic->Height;
  if (w <= 0 || h <= 0) return Fail("image has no pixels");

  GridResult out;
  out.Options = normalizeEncodeOptions(o, w, h);
  out.Facts = {config->Format, w, h, static_cast<double>(h) / static_cast<double>(w)};
  AmplitudeGrid& g = out.Grid;
  g.Bins = out.Options.Bins;
  g.Columns = out.Options.Columns;
  g.Values.resize(static_cast<size_t>(g.Bins * g.Columns));
  const auto columns = static_cast<double>(g.Columns);
  // Each bin and column reads the one pixel at its centre; nothing in
  // between is averaged.
  std::vector<int64_t> xs(static_cast<size_t>(g.Columns));
  for (int64_t c = 0; c < g.Columns; ++c) {
    const auto x = static_cast<int64_t>((static_cast<double>(c) + 0.5) * static_cast<double>(w) / columns);
    xs[static_cast<size_t>(c)] = std::min(x, w - 1);
  }
  for (int64_t k = 0; k < g.Bins; ++k) {
    const int64_t y = rowOf(k, g.Bins, h);
    for (int64_t c = 0; c < g.Columns; ++c) {
      g.Values[static_cast<size_t>(k * g.Columns + c)] =
          pixelAmplitude(pic->At(xs[static_cast<size_t>(c)], y), out.Options.Invert);
    }
  }
  return out;
}

double synthesisLength(double rate, double duration_sec) {
  const double n = std::round(rate * duration_sec);
  return n >= 1 ? n : 1;
}

std::vector<double> synthesize(const AmplitudeGrid& grid, const EncodeOptions& o) {
  const auto rate = static_cast<double>(o.SampleRate);
  const auto n = static_cast<size_t>(synthesisLength(rate, o.DurationSec));
  std::vector<double> out(n, 0.0);
  const auto bins = static_cast<size_t>(std::max<int64_t>(grid.Bins, 0));
  const auto columns = static_cast<size_t>(std::max<int64_t>(grid.Columns, 0));
  if (bins == 0 || columns == 0 || grid.Values.size() < bins * columns) return out;

  // Column by column, so one moment's amplitudes lie side by side.
  std::vector<double> by_column(bins * columns);
  for (size_t k = 0; k < bins; ++k) {
    for (size_t c = 0; c < columns; ++c) by_column[c * bins + k] = grid.Values[k * columns + c];
  }

  // Each row's sine is carried as a rotating unit vector: one complex
  // multiplication a step instead of a sine. The phase itself is kept too,
  // and the vector is set from it every kResync steps so rounding cannot
  // build up.
  struct Voice {
    double step = 0, phase = 0;
    double cos_step = 1, sin_step = 0;
    double re = 1, im = 0;  // cos and sin of phase
    uint32_t since = 0;
  };
  constexpr uint32_t kResync = 1024;
  std::vector<Voice> voices(bins);
  for (size_t k = 0; k < bins; ++k) {
    const double f = bins == 1 ? o.MinHz
                               : o.MinHz + (static_cast<double>(k) / static_cast<double>(bins - 1)) *
                                               (o.MaxHz - o.MinHz);
    Voice& v = voices[k];
    v.step = f * kTwoPi / rate;
    v.cos_step = std::cos(v.step);
    v.sin_step = std::sin(v.step);
  }

  const double last_column = static_cast<double>(columns - 1);
  const double last_sample = static_cast<double>(n - 1);
  for (size_t i = 0; i < n; ++i) {
    const double p = n == 1 ? 0 : static_cast<double>(i) * last_column / last_sample;
    const auto c0 = std::min(static_cast<size_t>(p), columns - 1);
    const size_t c1 = std::min(c0 + 1, columns - 1);
    const double t = p - static_cast<double>(c0);
    const double* a0 = by_column.data() + c0 * bins;
    const double* a1 = by_column.data() + c1 * bins;
    double sum = 0, total = 0;
    for (size_t k = 0; k < bins; ++k) {
      const double m = (1 - t) * a0[k] + t * a1[k];
      if (m < 0.002) continue;  // a silent row keeps its phase
      Voice& v = voices[k];
      v.phase += v.step;
      if (v.phase > kTwoPi) v.phase -= kTwoPi;
      if (++v.since == kResync) {
        v.since = 0;
        v.re = std::cos(v.phase);
        v.im = std::sin(v.phase);
      } else {
        const double re = v.re * v.cos_step - v.im * v.sin_step;
        v.im = v.im * v.cos_step + v.re * v.sin_step;
        v.re = re;
      }
      sum += v.im * m;
      total += m;
    }
    out[i] = total > 1 ? sum / std::sqrt(total) : sum;
  }

  double peak = 0;
  for (double s : out) peak = std::max(peak, std::abs(s));
  if (peak > 0) {
    const double scale = o.Gain / peak;
    for (double& s : out) s *= scale;
  }

  // 10 ms fades at both ends, shortened to half the sound when it is
  // shorter than both together.
  size_t fade = static_cast<size_t>(std::max<int64_t>(o.SampleRate / 100, 0));
  if (fade > 0) {
    if (n < 2 * fade) fade = n / 2;
    for (size_t j = 0; j < fade; ++j) {
      const double w = static_cast<double>(j) / static_cast<double>(fade);
      out[j] *= w;
      out[n - 1 - j] *= w;
    }
  }
  return out;
}

namespace {

// The summary members both modes share.
SpectrogramSummary pictureSummary(std::string_view mode, const GridResult& g) {
  SpectrogramSummary s;
  s.Mode = mode;
  s.ImageFormat = std::string(g.Facts.Format);
  s.ImageWidth = g.Facts.Width;
  s.ImageHeight = g.Facts.Height;
  s.ImageAspect = g.Facts.Aspect;
  s.DurationSec = g.Options.DurationSec;
  s.MinHz = g.Options.MinHz;
  s.MaxHz = g.Options.MaxHz;
  s.Bins = g.Options.Bins;
  s.Columns = g.Options.Columns;
  s.PreserveAR = g.Options.PreserveAspectRatio;
  return s;
}

}  // namespace

Result<Rendered> ImageToWAV(ByteView picture, EncodeOptions options) {
  auto g = imageGrid(picture, options);
  if (!g) return Fail(g.error());
  const std::vector<double> samples = synthesize(g->Grid, g->Options);
  auto wav = encodeWAV(g->Options.SampleRate, 1, samples);
  if (!wav) return Fail(wav.error());
  Rendered out;
  out.Summary = pictureSummary("image-to-wav", *g);
  out.Summary.SampleRate = g->Options.SampleRate;
  out.Summary.WAVBytes = static_cast<int64_t>(wav->size());
  out.File = std::move(*wav);
  return out;
}

Result<Rendered> InsertImageIntoAudio(ByteView picture, ByteView carrier, std::string_view carrier_name,
                                      const InsertOptions& options) {
  auto audio = DecodeAudio(carrier, carrier_name);
  if (!audio) return Fail(audio.error());
  const EncodeOptions asked{options.DurationSec, audio->SampleRate, options.MinHz,
                            options.MaxHz,       options.Bins,      options.Columns,
                            options.Invert,      options.PreserveAspectRatio, options.Gain};
  auto g = imageGrid(picture, asked);
  if (!g) return Fail(g.error());

  // The band is fitted at the rate clamped by the normalisation, but the
  // sound is made at the carrier's own rate: made at the clamped rate and
  // mixed in sample for sample, it would play faster or slower than the
  // summary says, at other frequencies.
  EncodeOptions made = g->Options;
  made.SampleRate = audio->SampleRate;
  // Below the clamped rate the band is fitted again under the carrier's
  // own Nyquist frequency: rows above it would fold down into the lower
  // band. Above it, the band fitted at the clamped rate lies lower still.
  if (made.SampleRate < g->Options.SampleRate) {
    EncodeOptions band = asked;
    fitBand(band, static_cast<double>(made.SampleRate) * 0.5, g->Facts.Width, g->Facts.Height);
    made.MinHz = g->Options.MinHz = band.MinHz;
    made.MaxHz = g->Options.MaxHz = band.MaxHz;
  }
  double mix = finiteOr(options.MixLevel, kDefaultMixLevel);
  if (mix <= 0) mix = kDefaultMixLevel;
  mix = std::min(mix, 1.0);
  double start_sec = finiteOr(options.StartSec, 0);
  if (start_sec < 0) start_sec = 0;

  const auto rate = static_cast<double>(audio->SampleRate);
  const auto channels = static_cast<size_t>(audio->Channels);
  const double n = synthesisLength(rate, made.DurationSec);
  const double start = std::round(rate * start_sec);
  // Checked as reals before anything is sized from them: a far start time
  // or a carrier of an extreme rate asks for more than any WAV file holds.
  const double lengthened = static_cast<double>(channels) * (start + n);
  if (lengthened > kMaxWAVSamples) return Fail("audio is too large for a WAV file");
  if (lengthened > kMaxCarrierSamples) {
    return Fail(kit::Sprintf("lengthened audio is too long: %.0f samples exceeds %.0f samples", lengthened,
                             kMaxCarrierSamples));
  }
  if (n > kMaxSynthesisSamples) {
    return Fail(kit::Sprintf("picture sound is too long: %.0f samples exceeds %.0f samples", n,
                             kMaxSynthesisSamples));
  }
  const std::vector<double> sound = synthesize(g->Grid, made);
  const auto first = static_cast<size_t>(start);
  std::vector<double>& mixed = audio->Samples;
  if (mixed.size() / channels < first + sound.size()) mixed.resize(channels * (first + sound.size()), 0.0);
  for (size_t i = 0; i < sound.size(); ++i) {
    double* frame = mixed.data() + (first + i) * channels;
    for (size_t c = 0; c < channels; ++c) frame[c] += mix * sound[i];
  }
  double peak = 0;
  for (double v : mixed) peak = std::max(peak, std::abs(v));
  if (peak > kMixPeak) {
    const double scale = kMixPeak / peak;
    for (double& v : mixed) v *= scale;
  }

  auto wav = encodeWAV(audio->SampleRate, audio->Channels, mixed);
  if (!wav) return Fail(wav.error());
  Rendered out;
  out.Summary = pictureSummary("insert-into-audio", *g);
  out.Summary.CarrierSampleRate = audio->SampleRate;
  out.Summary.CarrierChannels = audio->Channels;
  out.Summary.StartSec = start_sec;
  out.Summary.MixLevel = mix;
  out.Summary.WAVBytes = static_cast<int64_t>(wav->size());
  out.File = std::move(*wav);
  return out;
}

}  // namespace quillmora::spectrogram
