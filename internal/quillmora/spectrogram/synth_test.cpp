// Picture-to-audio synthesis: option normalisation, pixel loudness, the
// grid sampled from real pictures, the synthesised sound against the plain
// formula, and the WAV files of both modes read back by sox.
#include "quillmora/spectrogram/synth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/spectrogram/audio.h"
#include "quillmora/spectrogram/picture_testing.h"
#include "quillmora/spectrogram/synth_reference.h"
#include "quillmora/testkit/sox.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::spectrogram {
namespace {

using kit::Bytes;
using testing::TinyGif;
using testkit::Sox;
using testkit::SoxFacts;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The tool's defaults.
EncodeOptions Defaults() { return {5, 44100, 200, 20000, 160, 768, true, true, 0.85}; }

// The tool's defaults with some fields changed.
template <class Change>
EncodeOptions with(Change change) {
  EncodeOptions o = Defaults();
  change(o);
  return o;
}

InsertOptions InsertDefaults() { return {5, 44100, 200, 20000, 160, 768, true, true, 0.85, 0, 0.35}; }

TEST(NormalizeEncodeOptions, Table) {
  struct Case {
    std::string name;
    EncodeOptions in;
    int64_t w, h;
    double duration;
    int64_t rate;
    double min_hz, max_hz;
    int64_t bins, columns;
    double gain;
  };
  const Case cases[] = {
      {"defaults, 768 x 512", Defaults(), 768, 512, 5, 44100, 200, 13400, 160, 768, 0.85},
      {"aspect off", with([](auto& o) { o.PreserveAspectRatio = false; }), 768, 512, 5, 44100, 200, 20000, 160,
       768, 0.85},
      {"all zero", EncodeOptions{}, 100, 30, 5, 44100, 200, 20000, 48, 100, 0.85},
      {"8000 Hz", with([](auto& o) { o.SampleRate = 8000, o.PreserveAspectRatio = false; }), 10, 10, 5, 8000, 200,
       3950, 160, 768, 0.85},
      {"rate above range", with([](auto& o) { o.SampleRate = 200000, o.PreserveAspectRatio = false; }), 10, 10,
       5, 96000, 200, 20000, 160, 768, 0.85},
      {"rate below range", with([](auto& o) { o.SampleRate = 100, o.PreserveAspectRatio = false; }), 10, 10, 5,
       8000, 200, 3950, 160, 768, 0.85},
      {"min 5", with([](auto& o) { o.MinHz = 5, o.PreserveAspectRatio = false; }), 10, 10, 5, 44100, 20, 20000,
       160, 768, 0.85},
      // Replaced before the clamps: the smaller of nyquist - 200 and 20000.
      {"max equal to min", with([](auto& o) { o.MinHz = 300, o.MaxHz = 300, o.PreserveAspectRatio = false; }),
       10, 10, 5, 44100, 300, 20000, 160, 768, 0.85},
      {"max equal to min, 8000 Hz",
       with([](auto& o) { o.SampleRate = 8000, o.MaxHz = 200, o.PreserveAspectRatio = false; }), 10, 10, 5,
       8000, 200, 3800, 160, 768, 0.85},
      {"max just above min", with([](auto& o) { o.MinHz = 1000, o.MaxHz = 1050, o.PreserveAspectRatio = false; }),
       10, 10, 5, 44100, 1000, 1100, 160, 768, 0.85},
      // The floor of the band at nyquist - 100, its top still below nyquist.
      {"min near nyquist", with([](auto& o) { o.MinHz = 30000, o.MaxHz = 40000, o.PreserveAspectRatio = false; }),
       10, 10, 5, 44100, 21950, 22000, 160, 768, 0.85},
      {"tall picture", Defaults(), 100, 400, 5, 44100, 200, 22000, 160, 768, 0.85},
      {"wide picture", Defaults(), 10000, 10, 5, 44100, 200, 300, 160, 768, 0.85},
      {"short and long", with([](auto& o) { o.DurationSec = 0.1; }), 10, 10, 0.25, 44100, 200, 20000, 160, 768,
       0.85},
      {"too long", with([](auto& o) { o.DurationSec = 100; }), 10, 10, 60, 44100, 200, 20000, 160, 768, 0.85},
      {"negative duration", with([](auto& o) { o.DurationSec = -3; }), 10, 10, 5, 44100, 200, 20000, 160, 768,
       0.85},
      {"bins and columns from a small picture", with([](auto& o) { o.Bins = 0, o.Columns = 0; }), 20, 10, 5,
       44100, 200, 10100, 48, 64, 0.85},
      {"bins and columns from a large picture", with([](auto& o) { o.Bins = -1, o.Columns = -1; }), 5000, 4000,
       5, 44100, 200, 16040, 192, 1024, 0.85},
      {"bins and columns clamped", with([](auto& o) { o.Bins = 1000, o.Columns = 5; }), 10, 10, 5, 44100, 200,
       20000, 384, 16, 0.85},
      {"bins and columns low", with([](auto& o) { o.Bins = 3, o.Columns = 5000; }), 10, 10, 5, 44100, 200, 20000,
       16, 2048, 0.85},
      {"gain high", with([](auto& o) { o.Gain = 3; }), 10, 10, 5, 44100, 200, 20000, 160, 768, 1},
      {"gain low", with([](auto& o) { o.Gain = 0.01; }), 10, 10, 5, 44100, 200, 20000, 160, 768, 0.05},
      {"gain zero", with([](auto& o) { o.Gain = 0; }), 10, 10, 5, 44100, 200, 20000, 160, 768, 0.85},
      // Values that are not finite count as not given: the tool's default,
      // not the clamp of an infinite value and not 0 (MaxHz 0 at 8000 Hz
      // would give 3800, its default 20000 gives 3950).
      {"not finite", with([](auto& o) { o.DurationSec = kInf, o.Gain = kNaN, o.MinHz = -kInf; }), 10, 10, 5,
       44100, 200, 20000, 160, 768, 0.85},
      {"max not finite, 8000 Hz",
       with([](auto& o) { o.SampleRate = 8000, o.MaxHz = kNaN, o.PreserveAspectRatio = false; }), 10, 10, 5,
       8000, 200, 3950, 160, 768, 0.85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodeOptions o = normalizeEncodeOptions(c.in, c.w, c.h);
    EXPECT_DOUBLE_EQ(o.DurationSec, c.duration);
    EXPECT_EQ(o.SampleRate, c.rate);
    EXPECT_DOUBLE_EQ(o.MinHz, c.min_hz);
    EXPECT_DOUBLE_EQ(o.MaxHz, c.max_hz);
    EXPECT_EQ(o.Bins, c.bins);
    EXPECT_EQ(o.Columns, c.columns);
    EXPECT_DOUBLE_EQ(o.Gain, c.gain);
    EXPECT_EQ(o.Invert, c.in.Invert);
    EXPECT_EQ(o.PreserveAspectRatio, c.in.PreserveAspectRatio);
  }
}

TEST(PixelAmplitude, Table) {
  struct Case {
    std::string name;
    RGBA16 px;
    bool invert;
    double want;
  };
  const Case cases[] = {
      {"transparent", {0, 0, 0, 0}, true, 0},
      {"all but transparent", {65, 65, 65, 65}, true, 0},
      {"just visible", {0, 0, 0, 66}, true, std::pow(66 / 65535.0, 1.15)},
      {"white inverted", {65535, 65535, 65535, 65535}, true, 0},
      {"black inverted", {0, 0, 0, 65535}, true, 1},
      {"white", {65535, 65535, 65535, 65535}, false, 1},
      {"black", {0, 0, 0, 65535}, false, 0},
      {"luma one half", {32768, 32768, 32768, 65535}, false, 0.4506},
      {"pure green", {0, 65535, 0, 65535}, false, std::pow(0.7152, 1.15)},
      // Premultiplied half-transparent white: luma 0.5, weighted by alpha.
      {"half transparent white", {32768, 32768, 32768, 32768}, false, std::pow(0.25, 1.15)},
      {"half transparent white inverted", {32768, 32768, 32768, 32768}, true, std::pow(0.25, 1.15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(pixelAmplitude(c.px, c.invert), c.want, 1e-4);
  }
}

class GridTest : public testkit::TempDirTest {
 protected:
  Bytes Make(const std::string& args, const std::string& name) {
    testkit::Shell("cd " + dir_ + " && convert " + args + " " + name);
    return testkit::ReadBytes(tmp_.Path(name));
  }
};

// Row 0 of the grid is the bottom of the picture; each cell reads the pixel
// at its centre. A 2 x 2 picture: white and black above, black and middle
// gray below.
TEST_F(GridTest, SamplesFromTheBottomUp) {
  for (const std::string name : {"q.png", "q.gif", "q.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes pic = Make(
        "-size 1x1 xc:white xc:black +append \\( -size 1x1 xc:black xc:'rgb(128,128,128)' +append \\) -append "
        "-quality 100",
        name);
    ASSERT_FALSE(HasFatalFailure());
    EncodeOptions o = Defaults();
    o.Invert = false;
    o.Bins = 16;
    o.Columns = 20;
    auto g = imageGrid(pic, o);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->Facts.Width, 2);
    EXPECT_EQ(g->Facts.Height, 2);
    ASSERT_EQ(g->Grid.Values.size(), 16u * 20u);
    const double gray = pixelAmplitude({128 * 257, 128 * 257, 128 * 257, 65535}, false);
    for (int64_t k = 0; k < 16; ++k) {
      for (int64_t c = 0; c < 20; ++c) {
        const bool top = k >= 8, left = c < 10;
        const double want = top ? (left ? 1 : 0) : (left ? 0 : gray);
        EXPECT_NEAR(g->Grid.At(k, c), want, 0.01) << k << "," << c;
      }
    }
  }
}

// A picture larger than the grid: bins and columns pick rows and columns
// evenly, the last of each included. Each row of a 5 x 64 picture has its
// own gray.
TEST_F(GridTest, PicksEvenlySpacedRows) {
  const Bytes pic = Make("-size 5x64 gradient:white-black -colorspace Gray -depth 16", "g.png");
  ASSERT_FALSE(HasFatalFailure());
  EncodeOptions o = Defaults();
  o.Invert = false;
  o.Bins = 16;
  auto g = imageGrid(pic, o);
  ASSERT_TRUE(g) << g.error().message();
  const auto rows = testing::MagickDecode(tmp_.Path("g.png"));
  for (int64_t k = 0; k < 16; ++k) {
    const int64_t y = 62 - 4 * k;  // the whole part of (15.5 - k) * 64 / 16
    const RGBA16 px = rows.pixels[static_cast<size_t>(y * 5)];
    EXPECT_NEAR(g->Grid.At(k, 0), pixelAmplitude(px, false), 1e-9) << k;
  }
}

// The grid of a GIF is its first frame's, and the summary tells that
// frame's size, not the screen's.
TEST_F(GridTest, GifFrameSize) {
  TinyGif gif;
  gif.screen_width = 9;
  gif.screen_height = 9;
  gif.left = 3;
  gif.top = 2;
  gif.width = 2;
  gif.height = 1;
  gif.indices = {1, 0};
  auto g = imageGrid(gif.Build(), EncodeOptions{});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->Facts.Format, "gif");
  EXPECT_EQ(g->Facts.Width, 2);
  EXPECT_EQ(g->Facts.Height, 1);
  EXPECT_DOUBLE_EQ(g->Facts.Aspect, 0.5);
  EXPECT_EQ(g->Options.Bins, 48);
  EXPECT_EQ(g->Options.Columns, 64);
  // EncodeOptions{} has Invert off: the white left half is loud.
  EXPECT_DOUBLE_EQ(g->Grid.At(0, 0), 1);
  EXPECT_DOUBLE_EQ(g->Grid.At(47, 63), 0);
}

TEST(ImageGridErrors, Table) {
  TinyGif no_screen;
  no_screen.screen_width = 0;
  no_screen.width = 0;
  no_screen.indices.clear();
  TinyGif empty_frame;
  empty_frame.screen_width = 4;
  empty_frame.width = 0;
  empty_frame.indices.clear();
  Bytes huge(67108865, 0);
  Bytes limit(67108864, 0);
  struct Case {
    std::string name;
    Bytes data;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "image file is empty"},
      {"over 64 MiB", huge, "image input is too large: 67108865 bytes exceeds 67108864 bytes"},
      {"64 MiB of nothing", limit, "decode image config: image: unknown format"},
      {"not a picture", kit::ToBytes("hello"), "decode image config: image: unknown format"},
      {"screen of no pixels", no_screen.Build(), "image has no pixels"},
      {"frame of no pixels", empty_frame.Build(), "image has no pixels"},
      {"dimensions", testing::PngHeader(6000, 4001),
       "image dimensions are too large: 6000x4001 exceeds 24000000 pixels"},
      {"data missing", testing::PngHeader(6000, 4000), "decode image: png: "},
      {"header cut", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}, "decode image config: png: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = imageGrid(c.data, Defaults());
    ASSERT_FALSE(g);
    if (c.error.back() == ' ') {
      EXPECT_TRUE(g.error().message().starts_with(c.error)) << g.error().message();
    } else {
      EXPECT_EQ(g.error().message(), c.error);
    }
  }
}

AmplitudeGrid GridOf(int64_t bins, int64_t columns, std::vector<double> values) {
  return AmplitudeGrid{bins, columns, std::move(values)};
}

TEST(Synthesize, MatchesThePlainFormula) {
  struct Case {
    std::string name;
    AmplitudeGrid grid;
    EncodeOptions o;
  };
  EncodeOptions quarter = normalizeEncodeOptions({0.25, 8000, 300, 3000, 16, 16, false, false, 0.7}, 0, 0);
  EncodeOptions long_loud = normalizeEncodeOptions({3, 44100, 200, 20000, 16, 16, false, false, 1}, 0, 0);
  // Rows fading in and out, one below the audible threshold, one silent
  // in the middle: phases must stop and go on where they stopped.
  const AmplitudeGrid mixed = GridOf(4, 5, {1, 0.5, 0, 0.5, 1,               //
                                            0.001, 0.0015, 0.001, 0.001, 0,  //
                                            0, 0, 1, 0, 0,                   //
                                            0.3, 0.9, 0.003, 0.9, 0.3});
  const Case cases[] = {
      {"one tone", GridOf(1, 2, {1, 1}), quarter},
      {"two rows, one silent", GridOf(2, 2, {1, 1, 0, 0}), quarter},
      {"mixed rows", mixed, quarter},
      {"three seconds, many rows", GridOf(16, 3, std::vector<double>(48, 0.8)), long_loud},
      {"long, rows coming and going", mixed, long_loud},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = synthesize(c.grid, c.o);
    const std::vector<double> want = testing::PlainSynthesis(c.grid, c.o);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, 1e-9);
  }
}

// The length, the first samples and the fades at their edges.
TEST(Synthesize, LengthsAndFades) {
  struct Case {
    double duration;
    int64_t rate;
    size_t samples, fade;
  };
  const Case cases[] = {
      {0.25, 8000, 2000, 80},
      {3, 44100, 132300, 441},
      {60, 96000, 5760000, 960},
      {0.0001, 8000, 1, 0},   // not normalised: one sample, no fade
      {0.001, 44100, 44, 22},  // shorter than both fades: half each
  };
  const AmplitudeGrid silent = GridOf(16, 16, std::vector<double>(256, 0.0));
  const AmplitudeGrid loud = GridOf(1, 2, {1, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const EncodeOptions o{c.duration, c.rate, 1234, 2000, 16, 16, false, false, 1};
    EXPECT_EQ(synthesize(silent, o), std::vector<double>(c.samples, 0.0));  // no peak: nothing scaled
    if (c.samples > 200000) continue;
    const std::vector<double> s = synthesize(loud, o);
    ASSERT_EQ(s.size(), c.samples);
    const double step = 1234 * 2 * std::numbers::pi / static_cast<double>(c.rate);
    // The first sample has the phase of one step, faded by 0 when fades run.
    EXPECT_DOUBLE_EQ(s[0], c.fade > 0 ? 0 : std::sin(step) / std::abs(std::sin(step)));
    if (c.fade == 0) continue;
    EXPECT_EQ(s[c.samples - 1], 0);
    if (c.samples <= 2 * c.fade) continue;  // faded all through
    // Just inside and just past the fade: the ramp at (fade - 1) / fade,
    // then the full sine again.
    const double ratio = s[c.fade - 1] / std::sin(static_cast<double>(c.fade) * step);
    const double peak_scale = s[c.fade] / std::sin(static_cast<double>(c.fade + 1) * step);
    EXPECT_NEAR(ratio / peak_scale, static_cast<double>(c.fade - 1) / static_cast<double>(c.fade), 1e-9);
  }
}

// ---- The two modes, their WAV files read back ----

double Peak(const std::vector<double>& v, size_t from = 0, size_t to = SIZE_MAX) {
  double p = 0;
  for (size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, std::abs(v[i]));
  return p;
}

class ModesTest : public testkit::TempDirTest {
 protected:
  // A picture lit in its bottom row only: with these options it sounds as
  // one sine at 500 Hz, whose peak the normalisation sets to the gain.
  Bytes RowPicture() {
    return Make("convert -size 16x16 xc:black -fill white -draw 'line 0,15 15,15'", "row.png");
  }
  template <class Options>
  static Options OneTone(Options o) {
    o.Invert = false;
    o.Bins = 16;
    o.MinHz = 500;
    return o;
  }
  Bytes Make(const std::string& args, const std::string& name) {
    testkit::Shell("cd " + dir_ + " && " + args + " " + name);
    return testkit::ReadBytes(tmp_.Path(name));
  }
  DecodedAudio Decode(const Bytes& wav) {
    auto a = DecodeAudio(wav, "out.wav");
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : DecodedAudio{};
  }
  Bytes Carrier(int64_t rate, int64_t channels, std::vector<double> samples) {
    auto w = encodeWAV(rate, channels, samples);
    EXPECT_TRUE(w) << w.error().message();
    return w ? *w : Bytes{};
  }
};

TEST_F(ModesTest, ImageToWAVWithTheToolDefaults) {
  const Bytes pic = Make("convert -size 768x512 -seed 4 plasma:fractal", "p.jpg");
  ASSERT_FALSE(HasFatalFailure());
  auto r = ImageToWAV(pic, Defaults());
  ASSERT_TRUE(r) << r.error().message();
  const SpectrogramSummary& s = r->Summary;
  EXPECT_EQ(s.Mode, "image-to-wav");
  EXPECT_EQ(s.ImageFormat, "jpeg");
  EXPECT_EQ(s.ImageWidth, 768);
  EXPECT_EQ(s.ImageHeight, 512);
  EXPECT_DOUBLE_EQ(s.ImageAspect, 512.0 / 768.0);
  EXPECT_DOUBLE_EQ(s.DurationSec, 5);
  EXPECT_EQ(s.SampleRate, 44100);
  EXPECT_DOUBLE_EQ(s.MinHz, 200);
  EXPECT_DOUBLE_EQ(s.MaxHz, 13400);
  EXPECT_EQ(s.Bins, 160);
  EXPECT_EQ(s.Columns, 768);
  EXPECT_TRUE(s.PreserveAR);
  EXPECT_EQ(s.WAVBytes, 44 + 2 * 220500);
  EXPECT_EQ(r->File.size(), static_cast<size_t>(s.WAVBytes));

  const std::string path = tmp_.Write("out.wav", r->File);
  const SoxFacts f = Sox(path);
  EXPECT_EQ(f.rate, 44100);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.samples, 220500);
  EXPECT_NEAR(f.peak_db, 20 * std::log10(0.85), 0.02);  // peak-normalised to the gain
}

TEST_F(ModesTest, TransparentPictureIsSilence) {
  const Bytes pic = Make("convert -size 40x20 xc:none", "t.png");
  ASSERT_FALSE(HasFatalFailure());
  EncodeOptions o = Defaults();
  o.SampleRate = 8000;
  o.DurationSec = 0.25;
  auto r = ImageToWAV(pic, o);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->File.size(), 44u + 4000u);
  EXPECT_EQ(Bytes(r->File.begin() + 44, r->File.end()), Bytes(4000, 0));
}

TEST_F(ModesTest, NonFiniteOptionsTakeTheDefaults) {
  const Bytes pic = RowPicture();
  ASSERT_FALSE(HasFatalFailure());
  EncodeOptions o = OneTone(Defaults());
  o.DurationSec = kNaN;
  o.Gain = kInf;
  o.SampleRate = 8000;
  auto r = ImageToWAV(pic, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_DOUBLE_EQ(r->Summary.DurationSec, 5);
  EXPECT_EQ(r->Summary.WAVBytes, 44 + 2 * 40000);
  const DecodedAudio a = Decode(r->File);
  EXPECT_NEAR(Peak(a.Samples), 0.85, 1e-4);

  const Bytes carrier = Carrier(8000, 1, std::vector<double>(100, 0.0));
  InsertOptions io = OneTone(InsertDefaults());
  io.DurationSec = 0.25;
  io.StartSec = kNaN;
  io.MixLevel = kInf;
  auto ins = InsertImageIntoAudio(pic, carrier, "c.wav", io);
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_DOUBLE_EQ(ins->Summary.StartSec, 0);
  EXPECT_DOUBLE_EQ(ins->Summary.MixLevel, 0.35);
  EXPECT_NEAR(Peak(Decode(ins->File).Samples), 0.35 * 0.85, 1e-4);
}

// The picture's sound goes into every channel from the start frame at the
// mix level; a carrier too short is lengthened with silence first.
TEST_F(ModesTest, InsertPlacesAndLevelsThePicture) {
  const Bytes pic = RowPicture();
  ASSERT_FALSE(HasFatalFailure());
  // Half a second of a steady 0.1 on both channels of 8000 Hz stereo.
  const Bytes carrier = Carrier(8000, 2, std::vector<double>(8000, 0.1));
  struct Case {
    std::string name;
    double start, mix;
    double want_mix;
    size_t frames, first_sound;
  };
  const Case cases[] = {
      {"at the start", 0, 0.35, 0.35, 8000, 0},
      {"mix 0 is the default", 0.1, 0, 0.35, 8800, 800},
      {"mix above 1 is 1", 0.1, 5, 1, 8800, 800},
      {"beyond the end", 2, 0.5, 0.5, 24000, 16000},
      {"negative start", -4, 0.5, 0.5, 8000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InsertOptions o = OneTone(InsertDefaults());
    o.DurationSec = 1;
    o.StartSec = c.start;
    o.MixLevel = c.mix;
    auto r = InsertImageIntoAudio(pic, carrier, "carrier.wav", o);
    ASSERT_TRUE(r) << r.error().message();
    const SpectrogramSummary& s = r->Summary;
    EXPECT_EQ(s.Mode, "insert-into-audio");
    EXPECT_EQ(s.CarrierSampleRate, 8000);
    EXPECT_EQ(s.CarrierChannels, 2);
    EXPECT_DOUBLE_EQ(s.MixLevel, c.want_mix);
    EXPECT_DOUBLE_EQ(s.StartSec, std::max(c.start, 0.0));
    EXPECT_DOUBLE_EQ(s.MaxHz, 3950);  // the band fits 8000 Hz
    const DecodedAudio a = Decode(r->File);
    ASSERT_EQ(a.Channels, 2);
    ASSERT_EQ(a.Samples.size(), 2 * c.frames);
    const size_t first = 2 * c.first_sound;
    // Before the picture: the carrier as it was, or silence where it was
    // lengthened.
    for (size_t i = 0; i < first; ++i) {
      ASSERT_NEAR(a.Samples[i], i < 8000 ? 0.1 : 0, 1e-4) << i;
    }
    // Both channels alike, the picture's peak (the gain) at the mix level
    // on top of whatever carrier lies there; scaled when that passes 0.98.
    for (size_t i = first; i < a.Samples.size(); i += 2) ASSERT_EQ(a.Samples[i], a.Samples[i + 1]) << i;
    const double carrier_there = c.first_sound < 4000 ? 0.1 : 0;
    const double loudest = carrier_there + c.want_mix * 0.85;
    const double want_peak = loudest > 0.98 ? 0.98 : loudest;
    EXPECT_NEAR(Peak(a.Samples, first), want_peak, 0.01);
  }
}

// A carrier already louder than 0.98 is scaled down as a whole, even where
// no picture sound was added.
TEST_F(ModesTest, LoudCarrierScaledAsAWhole) {
  const Bytes pic = Make("convert -size 10x10 xc:none", "none.png");
  ASSERT_FALSE(HasFatalFailure());
  std::vector<double> loud(8000, 0.5);
  loud[7000] = 1.0;
  auto r = InsertImageIntoAudio(pic, Carrier(8000, 1, loud), "loud.wav", InsertDefaults());
  ASSERT_TRUE(r) << r.error().message();
  const DecodedAudio a = Decode(r->File);
  ASSERT_EQ(a.Samples.size(), 40000u);  // lengthened to the 5 s of the picture
  EXPECT_NEAR(a.Samples[7000], 0.98, 1e-4);
  EXPECT_NEAR(a.Samples[0], 0.5 * 0.98 / (32767.0 / 32768.0), 2e-4);
  EXPECT_EQ(a.Samples[9000], 0);
}

// A carrier outside 8000 to 96000 Hz: the band is fitted at the clamped
// rate, the sound made at the carrier's own, so the picture's lowest row
// sounds at the summary's minHz and lasts durationSec: count the zero
// crossings of its one sine.
TEST_F(ModesTest, CarrierRateOutsideTheSynthesisRange) {
  const Bytes pic = RowPicture();
  ASSERT_FALSE(HasFatalFailure());
  for (const int64_t rate : {4000, 192000}) {
    SCOPED_TRACE(rate);
    InsertOptions o = OneTone(InsertDefaults());
    o.DurationSec = 1;
    auto r = InsertImageIntoAudio(pic, Carrier(rate, 1, std::vector<double>(10, 0.0)), "c.wav", o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Summary.CarrierSampleRate, rate);
    EXPECT_DOUBLE_EQ(r->Summary.MinHz, 500);
    EXPECT_DOUBLE_EQ(r->Summary.MaxHz, rate < 8000 ? 1950 : 20000);
    const std::string path = tmp_.Write("out.wav", r->File);
    const SoxFacts f = Sox(path);
    EXPECT_EQ(f.rate, rate);
    EXPECT_EQ(f.samples, rate);  // one second
    const DecodedAudio a = Decode(r->File);
    int crossings = 0;
    for (size_t i = 1; i < a.Samples.size(); ++i) {
      if ((a.Samples[i - 1] < 0) != (a.Samples[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(crossings, 1000, 4);  // 500 Hz for one second
  }
}

// On a carrier slower than 8 kHz the band is fitted under the carrier's own
// Nyquist frequency: the lit upper half of a picture sounds in the upper
// half of the band, not folded down below 1 kHz.
TEST_F(ModesTest, SlowCarrierKeepsTheBandBelowItsNyquist) {
  const Bytes pic = Make("convert -size 32x32 xc:black -fill white -draw 'rectangle 0,0 31,15'", "half.png");
  ASSERT_FALSE(HasFatalFailure());
  InsertOptions o = InsertDefaults();
  o.DurationSec = 1;
  o.Invert = false;
  o.PreserveAspectRatio = false;
  constexpr int64_t kRate = 4000;
  auto r = InsertImageIntoAudio(pic, Carrier(kRate, 1, std::vector<double>(10, 0.0)), "c.wav", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_DOUBLE_EQ(r->Summary.MinHz, 200);
  EXPECT_DOUBLE_EQ(r->Summary.MaxHz, 1950);
  const DecodedAudio a = Decode(r->File);
  ASSERT_EQ(a.Samples.size(), static_cast<size_t>(kRate));
  // Energy a hertz (the sound lasts one second), from a plain DFT.
  double low = 0, total = 0;
  const size_t n = a.Samples.size();
  for (size_t k = 1; k < n / 2; ++k) {
    double re = 0, im = 0;
    for (size_t t = 0; t < n; ++t) {
      const double phase = 2 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
      re += a.Samples[t] * std::cos(phase);
      im -= a.Samples[t] * std::sin(phase);
    }
    const double e = re * re + im * im;
    total += e;
    if (k < 1000) low += e;
  }
  ASSERT_GT(total, 0);
  EXPECT_LT(low / total, 0.05);
}

TEST_F(ModesTest, InsertErrors) {
  const Bytes pic = Make("convert -size 10x10 xc:white", "w.png");
  ASSERT_FALSE(HasFatalFailure());
  const Bytes stereo = Carrier(8000, 2, std::vector<double>(20, 0.0));
  InsertOptions far = InsertDefaults();
  far.StartSec = 1e9;
  InsertOptions farther = InsertDefaults();
  farther.StartSec = 1e300;
  // 2 x (start + 2000) is 2^28 + 2 samples.
  InsertOptions just_over = InsertDefaults();
  just_over.DurationSec = 0.25;
  just_over.StartSec = (134217729.0 - 2000) / 8000;
  // A header claiming a million samples a second: a minute of picture
  // sound would be 60 million samples, a sine for each heard row of each.
  const Bytes fast = Carrier(1000000, 1, std::vector<double>(20, 0.0));
  InsertOptions minute = InsertDefaults();
  minute.DurationSec = 60;
  struct Case {
    std::string name;
    Bytes picture, carrier;
    InsertOptions o;
    std::string error;
  };
  const Case cases[] = {
      {"carrier too fast for a minute", pic, fast, minute,
       "picture sound is too long: 60000000 samples exceeds 46080000 samples"},
      {"carrier too fast, just over", pic, fast, [&] {
         InsertOptions o = minute;
         o.DurationSec = 46.080001;
         return o;
       }(),
       "picture sound is too long: 46080001 samples exceeds 46080000 samples"},
      {"no carrier", pic, {}, InsertDefaults(), "audio file is empty"},
      {"carrier not audio", pic, kit::ToBytes("hello"), InsertDefaults(),
       "unsupported audio format: load a WAV or MP3 file"},
      {"no picture", {}, stereo, InsertDefaults(), "image file is empty"},
      {"picture not a picture", kit::ToBytes("hello"), stereo, InsertDefaults(),
       "decode image config: image: unknown format"},
      {"start far away", pic, stereo, far, "audio is too large for a WAV file"},
      {"start at the end of the reals", pic, stereo, farther, "audio is too large for a WAV file"},
      // Past what is held while mixing, though a WAV file would hold it.
      {"just over the limit", pic, stereo, just_over,
       "lengthened audio is too long: 268435458 samples exceeds 268435456 samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = InsertImageIntoAudio(c.picture, c.carrier, "c.wav", c.o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// An MP3 carrier, told by its name: the result keeps its rate and its two
// channels (the decoder always gives stereo).
TEST_F(ModesTest, MP3Carrier) {
  if (!testkit::HaveTool("lame")) GTEST_SKIP() << "lame is not installed";
  const Bytes pic = Make("convert -size 20x20 xc:black", "b.png");
  const Bytes mp3 = Make("sox -n -r 22050 -c 1 -t wav - synth 1 sine 440 vol 0.3 | lame --quiet - ", "c.mp3");
  ASSERT_FALSE(HasFatalFailure());
  InsertOptions o = InsertDefaults();
  o.DurationSec = 0.5;
  auto r = InsertImageIntoAudio(pic, mp3, "song.mp3", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Summary.CarrierSampleRate, 22050);
  EXPECT_EQ(r->Summary.CarrierChannels, 2);
  const SoxFacts f = Sox(tmp_.Write("out.wav", r->File));
  EXPECT_EQ(f.rate, 22050);
  EXPECT_EQ(f.channels, 2);
}

// The rotating sines written as 16-bit samples are those of one sin() a
// row and sample, on real pictures: a dense one heard in every row, and
// line drawings on black whose rows fall silent and come back (each keeps
// its phase while silent), over thousands of phase wraps.
TEST_F(ModesTest, SameSixteenBitSamplesAsThePlainFormula) {
  const Bytes plasma = Make("convert -size 768x512 -seed 4 plasma:fractal", "plasma.png");
  const Bytes lines = Make(
      "convert -size 400x300 xc:black -fill white -draw 'circle 200,150 200,60' -fill black "
      "-draw 'circle 200,150 200,90' -fill white -stroke white -draw 'line 0,0 399,299' "
      "-draw 'line 0,299 399,0'",
      "lines.png");
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string name;
    const Bytes& picture;
    EncodeOptions o;
  };
  const Case cases[] = {
      {"plasma, tool defaults", plasma, Defaults()},
      {"lines, not inverted", lines, with([](auto& o) { o.Invert = false; })},
      {"lines, 20 s at 48 kHz, 384 rows", lines, with([](auto& o) {
         o.Invert = false, o.DurationSec = 20, o.SampleRate = 48000, o.Bins = 384, o.Columns = 2048;
       })},
      {"lines, 8000 Hz, sized by the picture", lines, with([](auto& o) {
         o.Invert = false, o.SampleRate = 8000, o.Bins = 0, o.Columns = 0;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = imageGrid(c.picture, c.o);
    ASSERT_TRUE(g) << g.error().message();
    if (&c.picture == &lines) {
      const auto silent = static_cast<size_t>(
          std::count_if(g->Grid.Values.begin(), g->Grid.Values.end(), [](double v) { return v < 0.002; }));
      EXPECT_GT(silent, g->Grid.Values.size() / 2);
      EXPECT_LT(silent, g->Grid.Values.size());
    }
    auto got = encodeWAV(g->Options.SampleRate, 1, synthesize(g->Grid, g->Options));
    auto want = encodeWAV(g->Options.SampleRate, 1, testing::PlainSynthesis(g->Grid, g->Options));
    ASSERT_TRUE(got && want);
    ASSERT_EQ(got->size(), want->size());
    size_t differ = 0;
    for (size_t i = 0; i < got->size(); ++i) differ += (*got)[i] != (*want)[i] ? 1u : 0u;
    EXPECT_EQ(differ, 0u) << "bytes that differ of " << got->size();
  }
}

}  // namespace
}  // namespace quillmora::spectrogram
