/*
 * Checks the spectrogram view from its small parts up to the finished PNG: option normalisation,
 * window, transform and palette first, then rendered pictures, then the whole path from audio
 * bytes to file and summary, and last the PNG encoder alone. Expected values come from tables,
 * from formulas worked out again in the test, or from a second route through the code, such as
 * DecodeAudio and toMono against the mix made on demand. Render tests pass their options through
 * normalizeViewOptions first, as renderSpectrogram expects. DecodePNG turns files back into RGBA
 * bytes so they can be compared with rendered pixels.
 */
#include "quillmora/spectrogram/view.h"

#include <png.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/spectrogram/audio.h"
#include "quillmora/spectrogram/png.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::spectrogram {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The height of 1024 is not the 512 that normalizeViewOptions fills in for an absent one; row
// numbers such as 930 and 1023 in the tests below depend on it.
ViewOptions Defaults() {
  ViewOptions o;
  o.FFTSize = 2048;
  o.Height = 1024;
  o.MaxWidth = 1400;
  o.AspectRatio = 1;
  o.Brightness = 1;
  o.Contrast = 1;
  return o;
}

// A decoded picture: width, height and RGBA bytes, through libpng's reader.
struct Decoded {
  int64_t width = 0, height = 0;
  Bytes rgba;
};
// A failure is recorded without ending the test, because gtest's ASSERT macros cannot be used in a
// function that returns a value. If the header cannot be read, the result has zero sizes and no
// bytes.
Decoded DecodePNG(const Bytes& png) {
  png_image image;
  // libpng's simplified reader needs the struct zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    ADD_FAILURE() << image.message;
    return d;
  }
  // The format must be set after the header is read, which stores the file's own format here, and
  // before PNG_IMAGE_SIZE, which depends on it. An RGB file then also comes out with four bytes a
  // pixel, alpha 255.
  image.format = PNG_FORMAT_RGBA;
  d.width = image.width;
  d.height = image.height;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, the layout of RGBAImage::Pixels, so the two
  // buffers can be compared directly.
  if (png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr) == 0) ADD_FAILURE() << image.message;
  return d;
}

TEST(NormalizeViewOptions, SizesAndFactors) {
  struct Case {
    int64_t fft, height, maxWidth;
    double aspect, brightness, contrast;
    int64_t wantFFT, wantHeight, wantMaxWidth;
    double wantAspect, wantBrightness, wantContrast;
  };
  // Sizes are clamped before rounding to a power of two: 100 becomes 256. 384 lies 128 from both
  // 256 and 512 and the tie goes down, while 385 goes up to 512. 3073 is 1025 above 2048 but 1023
  // below 4096, so it takes 4096. An infinite factor takes the default 1, not the upper limit 4.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0, 0, 2048, 512, 1400, 1, 1, 1},
      {-5, -1, -1, -2, -3, -4, 2048, 512, 1400, 1, 1, 1},
      {100, 10, 10, 0.1, 0.01, 0.05, 256, 64, 64, 0.25, 0.1, 0.1},
      {10000, 5000, 9999, 10, 7, 9, 8192, 1024, 2400, 4, 4, 4},
      {384, 64, 64, 0.25, 0.1, 0.1, 256, 64, 64, 0.25, 0.1, 0.1},
      {385, 700, 700, 2.5, 1.5, 0.5, 512, 700, 700, 2.5, 1.5, 0.5},
      {3000, 1024, 2400, 4, 4, 4, 2048, 1024, 2400, 4, 4, 4},
      {3073, 1, 1, kNaN, kInf, -kInf, 4096, 64, 64, 1, 1, 1},
      {4096, 2, 2, kInf, kNaN, kNaN, 4096, 64, 64, 1, 1, 1},
      {257, 100, 100, 1, 1, 1, 256, 100, 100, 1, 1, 1},
  };
  for (const Case& c : cases) {
    ViewOptions o = Defaults();
    o.FFTSize = c.fft;
    o.Height = c.height;
    o.MaxWidth = c.maxWidth;
    o.AspectRatio = c.aspect;
    o.Brightness = c.brightness;
    o.Contrast = c.contrast;
    const ViewOptions n = normalizeViewOptions(o, 44100);
    const std::string at = "fft " + std::to_string(c.fft) + " height " + std::to_string(c.height);
    EXPECT_EQ(n.FFTSize, c.wantFFT) << at;
    EXPECT_EQ(n.Height, c.wantHeight) << at;
    EXPECT_EQ(n.MaxWidth, c.wantMaxWidth) << at;
    // Exact comparison of doubles works here because a factor comes back as given, as the default
    // or as a range limit, without arithmetic.
    EXPECT_EQ(n.AspectRatio, c.wantAspect) << at;
    EXPECT_EQ(n.Brightness, c.wantBrightness) << at;
    EXPECT_EQ(n.Contrast, c.wantContrast) << at;
  }
}

TEST(NormalizeViewOptions, Band) {
  struct Case {
    int64_t rate;
    double min, max, wantMin, wantMax;
  };
  // The order of the steps shows in the row 22045 to 22047: the minimum is first pulled down to
  // 22050 - 10 = 22040, then the maximum, now less than 10 Hz above it, is raised to 22050.
  const std::vector<Case> cases = {
      {44100, 0, 0, 0, 22050},
      {44100, 30000, 0, 22040, 22050},
      {44100, -5, 100, 0, 100},
      {44100, 100, 50, 100, 22050},       // not above the minimum: Nyquist
      {44100, 1000, 1005, 1000, 1010},    // at least 10 Hz wide
      {44100, 0, 30000, 0, 22050},        // cut at Nyquist
      {44100, 22045, 22047, 22040, 22050},
      {8000, 3995, 0, 3990, 4000},
      {44100, kNaN, kInf, 0, 22050},      // non-finite: not given
      {44100, -kInf, kNaN, 0, 22050},
      {44100, 500, -kInf, 500, 22050},
  };
  for (const Case& c : cases) {
    ViewOptions o = Defaults();
    o.MinHz = c.min;
    o.MaxHz = c.max;
    const ViewOptions n = normalizeViewOptions(o, c.rate);
    EXPECT_EQ(n.MinHz, c.wantMin) << c.rate << " " << c.min << " " << c.max;
    EXPECT_EQ(n.MaxHz, c.wantMax) << c.rate << " " << c.min << " " << c.max;
  }
}

TEST(Hamming, Weights) {
  EXPECT_TRUE(hamming(0).empty());
  EXPECT_EQ(hamming(1), std::vector<double>{1.0});
  const std::vector<double> w = hamming(5);
  // With n = 5 the cosine runs through 1, 0, -1, 0, 1, giving 0.54 - 0.46 = 0.08 at both ends and
  // 0.54 + 0.46 = 1 in the middle.
  const std::vector<double> want = {0.08, 0.54, 1.0, 0.54, 0.08};
  ASSERT_EQ(w.size(), want.size());
  for (size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(w[k], want[k], 1e-12) << k;
}

// Against the textbook transform, X[k] = sum x[j] e^(-2 pi i jk/n).
TEST(FFT, MatchesTheDirectTransform) {
  // A fixed seed gives the same input on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (size_t n : {2u, 8u, 64u, 1024u}) {
    std::vector<std::complex<double>> x(n);
    for (auto& v : x) v = {dist(rng), dist(rng)};
    std::vector<std::complex<double>> got = x;
    fft(got);
    // The direct sum costs n steps for each bin, so only up to eight bins are compared: for n =
    // 1024 the stride is 129 and k runs 0, 129, up to 903.
    for (size_t k = 0; k < n; k += n / 8 + 1) {
      std::complex<double> want = 0;
      for (size_t j = 0; j < n; ++j) {
        // The factor repeats with period n, so reducing j * k modulo n leaves the value unchanged
        // and keeps the angle small, where sine and cosine lose less precision.
        const double a = -2 * std::numbers::pi * static_cast<double>(j * k % n) / static_cast<double>(n);
        want += x[j] * std::complex<double>(std::cos(a), std::sin(a));
      }
      EXPECT_NEAR(std::abs(got[k] - want), 0, 1e-9 * static_cast<double>(n)) << "n " << n << " k " << k;
    }
  }
  // An impulse transforms to all ones; a length that is no power of two is
  // left alone.
  std::vector<std::complex<double>> imp(16);
  imp[0] = 1;
  fft(imp);
  // Exact equality holds because each butterfly only adds or subtracts a rotation times zero, so
  // the 1 is copied and never rounded.
  for (const auto& v : imp) EXPECT_EQ(v, std::complex<double>(1, 0));
  std::vector<std::complex<double>> odd = {{1, 0}, {2, 0}, {3, 0}};
  fft(odd);
  EXPECT_EQ(odd[1], std::complex<double>(2, 0));
}

TEST(Palette, StopsAndBlends) {
  using C = std::array<uint8_t, 4>;
  struct Case {
    double v;
    C want;
  };
  // 0.5 scales to 4.5, halfway between stops 4 and 5: red 34.5 and blue 139.5 are cut, not
  // rounded, to 34 and 139. For the same reason 0.999999 gives 252 and 230, and only a full 1
  // reaches the last stop.
  const std::vector<Case> cases = {
      {0, {68, 1, 84, 255}},       {1, {253, 231, 37, 255}},  {0.5, {34, 144, 139, 255}},
      {-3, {68, 1, 84, 255}},      {7, {253, 231, 37, 255}},  {kNaN, {68, 1, 84, 255}},
      {kInf, {253, 231, 37, 255}}, {0.999999, {252, 230, 37, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(palette(c.v), c.want) << c.v;
}

TEST(RenderSpectrogram, Geometry) {
  struct Case {
    const char* what;
    size_t samples;
    int64_t fft, height, maxWidth;
    double aspect;
    int64_t wantWidth, wantHeight;
  };
  // One second gives (44100 - 2048) / 512 + 1 = 83 columns, the hop being a quarter of the
  // transform. 64 rows times 0.25 would be 16, which is raised to 32. The long sound has 6887
  // frames at hop 64 and is held to 64 columns.
  const std::vector<Case> cases = {
      {"shorter than one frame", 1000, 2048, 1024, 1400, 1, 1, 1024},
      {"exactly one frame", 2048, 2048, 1024, 1400, 1, 1, 1024},
      {"one second at 44.1 kHz", 44100, 2048, 1024, 1400, 1, 83, 1024},
      {"low and squeezed", 44100, 2048, 64, 1400, 0.25, 83, 32},
      {"tall", 44100, 2048, 1024, 1400, 4, 83, 4096},
      {"wider than allowed", 441000, 256, 100, 64, 1.5, 64, 150},
      {"one sample", 1, 256, 64, 64, 1, 1, 64},
  };
  for (const Case& c : cases) {
    ViewOptions o = Defaults();
    o.FFTSize = c.fft;
    o.Height = c.height;
    o.MaxWidth = c.maxWidth;
    o.AspectRatio = c.aspect;
    o = normalizeViewOptions(o, 44100);
    const RGBAImage p = renderSpectrogram(std::vector<double>(c.samples, 0.0), 44100, o);
    EXPECT_EQ(p.Width, c.wantWidth) << c.what;
    EXPECT_EQ(p.Height, c.wantHeight) << c.what;
    EXPECT_EQ(p.Pixels.size(), static_cast<size_t>(p.Width * p.Height * 4)) << c.what;
  }
}

TEST(RenderSpectrogram, SilenceTakesTheLastStop) {
  // Each level of silence is about -200 dB, from the 1e-10 added before the logarithm. The scale
  // hangs from the loudest level of the picture, so equal levels all sit at its top and silence is
  // drawn in the brightest colour.
  const ViewOptions o = normalizeViewOptions(Defaults(), 8000);
  const RGBAImage p = renderSpectrogram(std::vector<double>(5000, 0.0), 8000, o);
  for (size_t i = 0; i < p.Pixels.size(); i += 4) {
    ASSERT_EQ(p.Pixels[i], 253) << i;
    ASSERT_EQ(p.Pixels[i + 1], 231) << i;
    ASSERT_EQ(p.Pixels[i + 2], 37) << i;
    ASSERT_EQ(p.Pixels[i + 3], 255) << i;
  }
}

// Samples far outside [-1, 1] (64-bit float WAVs may hold them) overflow
// the transform; the picture is still drawn, from its finite levels.
TEST(RenderSpectrogram, HugeSamplesStillDraw) {
  std::vector<double> s(4096, 0.0);
  // 1e308 is finite, so it passes the check on samples, but adding up many such values in the
  // transform exceeds the largest double. The resulting infinite levels are kept out of the search
  // for the loudest one.
  for (size_t i = 0; i < s.size(); i += 2) s[i] = 1e308;
  // Unlike the huge values, NaN and infinity are replaced by 0 before the window is applied.
  s[7] = kNaN;
  s[9] = kInf;
  const ViewOptions o = normalizeViewOptions(Defaults(), 8000);
  const RGBAImage p = renderSpectrogram(s, 8000, o);
  EXPECT_EQ(p.Pixels.size(), static_cast<size_t>(p.Width * p.Height * 4));
}

// The row whose colour is brightest (most yellow: highest red plus green)
// in column x.
int64_t BrightestRow(const RGBAImage& p, int64_t x) {
  int64_t best = -1, bestScore = -1;
  for (int64_t y = 0; y < p.Height; ++y) {
    const uint8_t* px = p.Pixels.data() + 4 * (y * p.Width + x);
    const int64_t score = int64_t{px[0]} + px[1];
    if (score > bestScore) {
      bestScore = score;
      best = y;
    }
  }
  return best;
}

// Fixture for tests on signals made by the sox program; without it they are skipped, since a skip
// in SetUp keeps the test body from running.
class SoxSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveTool("sox")) GTEST_SKIP() << "sox is not installed";
    ASSERT_TRUE(tmp_.ok());
  }
  // Writes a mono 16-bit WAV at 44.1 kHz and decodes it; -D turns off dither, which would add
  // noise. A failed decode returns an empty DecodedAudio, so callers check Samples before going
  // on. A second call in the same test overwrites s.wav.
  DecodedAudio Make(const std::string& synth) {
    const std::string path = tmp_.Path("s.wav");
    testkit::Shell("sox -D -r 44100 -n -c 1 -b 16 " + path + " " + synth);
    auto a = DecodeAudio(testkit::ReadBytes(path), "s.wav");
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? std::move(*a) : DecodedAudio{};
  }
  testkit::TempDir tmp_{"quillmora-view"};
};

// 2002.588 Hz is the centre of bin 93 of a 2048-point transform at 44.1 kHz;
// at the defaults (1024 rows over 0 to 22050 Hz) that bin is row 930.
TEST_F(SoxSignals, SineLightsItsRow) {
  const DecodedAudio a = Make("synth 1 sine 2002.588 vol 0.5");
  ASSERT_FALSE(a.Samples.empty());
  const ViewOptions o = normalizeViewOptions(Defaults(), a.SampleRate);
  const RGBAImage p = renderSpectrogram(a.Samples, a.SampleRate, o);
  ASSERT_EQ(p.Width, 83);
  // One exact row can be expected because 1024 rows cover 1024 bins: row 930 maps to 93 * 1024 /
  // 1023 = 93.09, bin 93, and row 931 to 92.09, bin 92.
  for (int64_t x = 0; x < p.Width; ++x) EXPECT_EQ(BrightestRow(p, x), 930) << "column " << x;
  // Near the top of the scale: the end of the palette.
  const uint8_t* px = p.Pixels.data() + 4 * (930 * p.Width + 40);
  EXPECT_GE(px[0], 240);
  EXPECT_GE(px[1], 225);
}

// A linear sweep (sox writes it 1000:15000) from 1 to 15 kHz over 4 s: each column's brightest row is
// the sweep's frequency at the middle of that column's frame.
TEST_F(SoxSignals, SweepFollowsTheDiagonal) {
  const DecodedAudio a = Make("synth 4 sine 1000:15000 vol 0.5");
  ASSERT_FALSE(a.Samples.empty());
  ViewOptions o = Defaults();
  // Four seconds hold 341 frames, so 200 columns force the renderer to skip some, which tests how
  // it picks them.
  o.MaxWidth = 200;
  o = normalizeViewOptions(o, a.SampleRate);
  const RGBAImage p = renderSpectrogram(a.Samples, a.SampleRate, o);
  const int64_t n = static_cast<int64_t>(a.Samples.size());
  const int64_t frames = (n - 2048) / 512 + 1;
  ASSERT_EQ(p.Width, 200);
  for (int64_t x = 0; x < p.Width; ++x) {
    // Repeats the renderer's choice of frame: column 100 takes 100 * 340 / 199 = 170.85, frame
    // 171.
    const int64_t f = std::llround(static_cast<double>(x * (frames - 1)) / 199.0);
    // 1024 is half a frame, where the Hamming window weighs the samples most.
    const double t = (static_cast<double>(f * 512) + 1024) / 44100.0;
    const double hz = 1000 + 14000 * t / 4.0;
    const double row = 1023 - hz / 22050 * 1023;
    // The sweep moves about 160 Hz within one 46 ms frame, more than seven rows of about 21.6 Hz,
    // so the peak is broad and may lie slightly off the centre.
    EXPECT_NEAR(static_cast<double>(BrightestRow(p, x)), row, 3) << "column " << x;
  }
}

// An MP3 by lame: drawn from the decoder's stereo output at its own rate.
TEST_F(SoxSignals, MP3IsDrawn) {
  if (!testkit::HaveTool("lame")) GTEST_SKIP() << "lame is not installed";
  const std::string wav = tmp_.Path("in.wav");
  const std::string mp3 = tmp_.Path("in.mp3");
  testkit::Shell("sox -D -r 22050 -n -c 1 -b 16 " + wav + " synth 2 sine 2000 vol 0.5");
  testkit::Shell("lame --quiet -b 64 " + wav + " " + mp3);
  // A fatal failure inside a helper only leaves that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  auto r = AudioSpectrogramPNG(testkit::ReadBytes(mp3), "in.mp3", Defaults());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Summary.SampleRate, 22050);
  EXPECT_EQ(r->Summary.Channels, 2);
  // MP3 encoding pads the sound to whole frames and adds delay, so the length is only near 2 s; at
  // this rate a frame is 576 samples, about 26 ms.
  EXPECT_NEAR(r->Summary.DurationSec, 2.0, 0.11);
  EXPECT_EQ(r->Summary.MaxHz, 11025);
  // 2000 Hz is bin 186 of 2048 points at 22,050 Hz; rows step by 11025 / 1023 Hz.
  const RGBAImage p = renderSpectrogram(toMono(2, DecodeAudio(testkit::ReadBytes(mp3), "in.mp3")->Samples), 22050,
                                        normalizeViewOptions(Defaults(), 22050));
  // The frequency is first moved to the centre of its bin: 185.76 rounds to 186, or 2002.59 Hz,
  // which lies at row 837.2.
  const double row = 1023 - std::round(2000.0 * 2048 / 22050) * 22050 / 2048 / 11025 * 1023;
  EXPECT_NEAR(static_cast<double>(BrightestRow(p, p.Width / 2)), row, 1);
}

// ---- The whole view ----

TEST(AudioSpectrogramPNG, PictureAndSummary) {
  auto wav = encodeWAV(44100, 2, std::vector<double>(2 * 44100, 0.25));
  ASSERT_TRUE(wav);
  ViewOptions o = Defaults();
  o.Height = 200;
  o.AspectRatio = 0.5;
  o.MinHz = 100;
  o.MaxHz = 30000;
  auto r = AudioSpectrogramPNG(*wav, "tone.wav", o);
  ASSERT_TRUE(r) << r.error().message();
  const SpectrogramSummary& s = r->Summary;
  EXPECT_EQ(s.Mode, "audio-to-spectrogram");
  EXPECT_EQ(s.SampleRate, 44100);
  EXPECT_EQ(s.Channels, 2);
  EXPECT_EQ(s.DurationSec, 1.0);
  EXPECT_EQ(s.FFTSize, 2048);
  EXPECT_EQ(s.Width, 83);
  EXPECT_EQ(s.Height, 100);
  EXPECT_EQ(s.AspectRatio, 0.5);
  EXPECT_EQ(s.DynamicRange, 80);
  EXPECT_EQ(s.MinHz, 100);
  EXPECT_EQ(s.MaxHz, 22050);
  EXPECT_EQ(s.PNGBytes, static_cast<int64_t>(r->File.size()));
  // The PNG holds exactly the rendered picture.
  const Decoded d = DecodePNG(r->File);
  EXPECT_EQ(d.width, 83);
  EXPECT_EQ(d.height, 100);
  // 0.25 * 32767 rounds to 8192, which reads back as 0.25 exactly.
  auto mono = toMono(2, std::vector<double>(2 * 44100, 0.25));
  // AudioSpectrogramPNG normalises its options itself; here it must be done by hand, or the 30000
  // Hz limit would reach the renderer uncut.
  const RGBAImage p = renderSpectrogram(mono, 44100, normalizeViewOptions(o, 44100));
  EXPECT_EQ(d.rgba, p.Pixels);
}

// The picture drawn from the mix made on demand and written as RGB is,
// pixel for pixel, the one drawn from DecodeAudio's samples mixed by
// toMono: for stereo noise, three channels of 24 bits, floats of every
// kind (NaN and infinities among them) and 8-bit mono.
TEST(AudioSpectrogramPNG, PixelsAreThoseOfTheDecodedMix) {
  std::mt19937 rng(5);
  // Random bytes read as 32-bit floats have all exponent bits set about once in 256, so the float
  // case holds well over a hundred values that are not finite.
  const auto noise = [&](size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
  };
  const auto wav = [](uint16_t format, uint16_t channels, uint16_t bits, const Bytes& data) {
    Bytes b = kit::ToBytes("RIFF");
    const auto le = [&b](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the fmt chunk, 8 for the data
    // chunk's header and then the data.
    le(36 + data.size(), 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // Bytes in one frame over all channels: three channels of 24 bits make 9.
    const uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
    le(16, 4);
    le(format, 2);
    le(channels, 2);
    le(8000, 4);
    le(8000u * align, 4);
    le(align, 2);
    le(bits, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    le(data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  // Format 1 is integer PCM and 3 is IEEE float. Data sizes are bytes per frame times frames, and
  // all are even, since RIFF would want a padding byte after an odd chunk.
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"16-bit stereo noise", wav(1, 2, 16, noise(4 * 24000))},
      {"24-bit three channels", wav(1, 3, 24, noise(9 * 20000))},
      {"float stereo", wav(3, 2, 32, noise(8 * 20000))},
      {"8-bit mono", wav(1, 1, 8, noise(30000))},
  };
  ViewOptions o = Defaults();
  o.Height = 160;
  // The four sounds have 43, 36, 36 and 55 frames, below this limit, so each frame gets its own
  // column and is compared.
  o.MaxWidth = 90;
  for (const auto& c : cases) {
    auto r = AudioSpectrogramPNG(c.file, "a.wav", o);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    auto a = DecodeAudio(c.file, "a.wav");
    ASSERT_TRUE(a) << c.what;
    const RGBAImage want = renderSpectrogram(toMono(a->Channels, a->Samples), a->SampleRate,
                                             normalizeViewOptions(o, a->SampleRate));
    // Byte 25 of a PNG is the colour type, after the 8-byte signature, 8 bytes of chunk length and
    // name, 8 of width and height, and the bit depth. 2 is RGB, 6 is RGBA.
    ASSERT_EQ(r->File[25], 2) << c.what << ": written as RGB";
    const Decoded d = DecodePNG(r->File);
    EXPECT_EQ(d.width, want.Width) << c.what;
    EXPECT_EQ(d.height, want.Height) << c.what;
    EXPECT_TRUE(d.rgba == want.Pixels) << c.what;
  }
}

TEST(AudioSpectrogramPNG, Failures) {
  struct Case {
    const char* what;
    Bytes data;
    std::string name;
    std::string error;
  };
  auto empty = encodeWAV(8000, 2, {});
  ASSERT_TRUE(empty);
  // A data chunk shorter than one frame: decodes, but to nothing.
  Bytes partial = *empty;
  partial.insert(partial.end(), {1, 2, 3});
  // Offset 40 is the low byte of the data chunk's size, whose other bytes are already 0. Three
  // bytes are less than one 4-byte frame of 16-bit stereo.
  partial[40] = 3;
  const std::vector<Case> cases = {
      {"empty file", {}, "a.wav", "audio file is empty"},
      {"not audio", kit::ToBytes("plain text"), "a.txt", "unsupported audio format: load a WAV or MP3 file"},
      {"no data", *empty, "a.wav", "WAV is missing fmt or data chunk"},
      {"no whole frame", partial, "a.wav", "audio contains no samples"},
  };
  for (const Case& c : cases) {
    auto r = AudioSpectrogramPNG(c.data, c.name, Defaults());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

// An opaque picture is written as RGB, one with any other alpha as RGBA;
// every setting of filters, level and strategy gives back every pixel.
TEST(EncodePNG, OpaqueIsRGBAndEverySettingKeepsThePixels) {
  std::mt19937 rng(3);
  Bytes opaque(37 * 23 * 4);
  for (size_t i = 0; i < opaque.size(); ++i) opaque[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(rng() % 7 * 40);
  Bytes clear = opaque;
  // A single pixel with alpha 254 must be enough to make the encoder keep the alpha channel.
  clear[4 * 100 + 3] = 254;
  const PNGSettings settings[] = {
      DefaultPNGSettings(),
      {PNG_FILTER_UP, 9, 0},
      {PNG_ALL_FILTERS, 6, 0},
      {PNG_FILTER_SUB | PNG_FILTER_PAETH, 0, 0},
      {PNG_FILTER_AVG, 3, 3},  // Z_RLE
  };
  for (const auto& [pixels, colour_type] : {std::pair{&opaque, 2}, std::pair{&clear, 6}}) {
    for (const PNGSettings& s : settings) {
      auto png = EncodePNG(*pixels, 37, 23, s);
      ASSERT_TRUE(png) << png.error().message();
      // Stops before the colour type at byte 25 is read from a file too short to hold it.
      ASSERT_GT(png->size(), 26u);
      EXPECT_EQ((*png)[25], colour_type) << s.Filters << " " << s.Level;
      const Decoded d = DecodePNG(*png);
      EXPECT_EQ(d.width, 37);
      EXPECT_EQ(d.height, 23);
      EXPECT_TRUE(d.rgba == *pixels) << s.Filters << " " << s.Level << " " << s.Strategy;
    }
  }
}

TEST(EncodePNG, SizesMustFitThePixels) {
  const Bytes four(4 * 6, 0x7F);
  auto ok = EncodePNG(four, 2, 3);
  ASSERT_TRUE(ok) << ok.error().message();
  const Decoded d = DecodePNG(*ok);
  EXPECT_EQ(d.width, 2);
  EXPECT_EQ(d.height, 3);
  EXPECT_EQ(d.rgba, four);
  // 3 by 3 would need 36 bytes, not 24. For -2 by -3 the product is 6 and matches the buffer, so
  // the signs must be checked as well as the total.
  for (auto [w, h] : {std::pair<int64_t, int64_t>{3, 3}, {0, 6}, {-2, -3}, {6, 0}}) {
    auto r = EncodePNG(four, w, h);
    ASSERT_FALSE(r) << w << "x" << h;
    EXPECT_EQ(r.error().message(), "png: invalid picture size");
  }
}

}  // namespace
}  // namespace quillmora::spectrogram
