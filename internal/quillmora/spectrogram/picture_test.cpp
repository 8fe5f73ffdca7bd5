// The picture decoders against ImageMagick's reading of the same files,
// and on hand-made files for what no tool writes on purpose.
#include "quillmora/spectrogram/picture.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/spectrogram/picture_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::spectrogram {
namespace {

using testing::MagickDecode;
using testing::Premultiplied;
using testing::RGB8;
using testing::TinyGif;
using kit::Bytes;

constexpr int64_t kCap = 24000000;

::testing::AssertionResult SamePixels(const std::vector<RGBA16>& got, const std::vector<RGBA16>& want,
                                      int tolerance) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " pixels, want " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const RGBA16 g = got[i], w = want[i];
    const int d[] = {g.R - w.R, g.G - w.G, g.B - w.B, g.A - w.A};
    for (int v : d) {
      if (std::abs(v) > tolerance) {
        return ::testing::AssertionFailure()
               << "pixel " << i << ": got " << g.R << "," << g.G << "," << g.B << "," << g.A << " want "
               << w.R << "," << w.G << "," << w.B << "," << w.A;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Decoded again keeping only some rows (given out of order, repeated and
// out of range), the kept rows are those of the whole picture and only
// they are held.
::testing::AssertionResult KeepsChosenRows(const Bytes& data, const Picture& whole) {
  const int64_t h = whole.Height;
  auto part = DecodePicture(data, kCap, [&](int64_t w, int64_t height) {
    EXPECT_EQ(w, whole.Width);
    EXPECT_EQ(height, h);
    return std::vector<int64_t>{h - 1, 0, h / 2, h / 2, -1, h, 1};
  });
  if (!part) return ::testing::AssertionFailure() << part.error().message();
  std::vector<int64_t> rows = {0, 1, h / 2, h - 1};
  std::erase_if(rows, [&](int64_t y) { return y >= h; });
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (static_cast<int64_t>(rows.size()) == h) rows.clear();  // all of them
  if (part->Rows != rows) return ::testing::AssertionFailure() << part->Rows.size() << " rows kept";
  const size_t kept = rows.empty() ? static_cast<size_t>(h) : rows.size();
  if (part->Pixels.size() != kept * static_cast<size_t>(whole.Width)) {
    return ::testing::AssertionFailure() << part->Pixels.size() << " pixels held";
  }
  for (int64_t y : rows) {
    for (int64_t x = 0; x < whole.Width; ++x) {
      if (!(part->At(x, y) == whole.At(x, y))) return ::testing::AssertionFailure() << "pixel " << x << "," << y;
    }
  }
  return ::testing::AssertionSuccess();
}

class MagickPictureTest : public testkit::TempDirTest {};

// Every colour type, bit depth and interlacing the decoders meet, written
// by ImageMagick and read back by it as the reference.
TEST_F(MagickPictureTest, DecodesLikeImageMagick) {
  const std::string plasma = "-size 37x23 -seed 3 plasma:fractal";
  const std::string fading = "-size 37x23 gradient:'rgba(255,40,0,1)-rgba(0,80,255,0.05)'";
  const std::string gray = "-size 37x23 gradient:white-black -colorspace Gray";
  struct Case {
    std::string name, source, output, format;
    int tolerance;
  };
  const Case cases[] = {
      {"rgb", plasma, "PNG24:a.png", "png", 0},
      {"rgba", fading, "PNG32:a.png", "png", 0},
      {"rgba16", fading, "-depth 16 PNG64:a.png", "png", 0},
      {"rgb interlaced", plasma, "-interlace PNG PNG24:a.png", "png", 0},
      {"rgba16 interlaced", fading, "-depth 16 -interlace PNG PNG64:a.png", "png", 0},
      {"gray8", gray, "-define png:color-type=0 -define png:bit-depth=8 a.png", "png", 0},
      {"gray16", gray, "-define png:color-type=0 -define png:bit-depth=16 a.png", "png", 0},
      {"gray1", gray + " -monochrome", "-define png:color-type=0 -define png:bit-depth=1 a.png", "png", 0},
      {"gray alpha", fading + " -colorspace Gray", "-define png:color-type=4 a.png", "png", 0},
      {"palette", plasma + " -colors 16", "PNG8:a.png", "png", 0},
      {"palette trns", fading + " -colors 16", "PNG8:a.png", "png", 0},
      {"jpeg", plasma, "-quality 90 a.jpg", "jpeg", 3 * 257},
      {"jpeg progressive", plasma, "-interlace JPEG a.jpg", "jpeg", 3 * 257},
      {"jpeg gray", gray, "a.jpg", "jpeg", 3 * 257},
      {"jpeg cmyk", plasma, "-colorspace CMYK a.jpg", "jpeg", 3 * 257},
      {"gif", plasma, "a.gif", "gif", 0},
      {"gif interlaced", plasma, "-interlace GIF a.gif", "gif", 0},
      {"gif transparent", fading, "a.gif", "gif", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = c.output.substr(c.output.rfind(' ') + 1);
    const std::string path = tmp_.Path(out.substr(out.find(':') + 1));
    ASSERT_NO_FATAL_FAILURE(testkit::Shell("cd " + dir_ + " && convert " + c.source + " " + c.output));
    const Bytes data = testkit::ReadBytes(path);
    const auto want = MagickDecode(path);

    auto config = DecodePictureConfig(data);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->Format, c.format);
    EXPECT_EQ(config->Width, 37);
    EXPECT_EQ(config->Height, 23);

    auto pic = DecodePicture(data, kCap);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_EQ(pic->Format, c.format);
    EXPECT_EQ(pic->Width, want.width);
    EXPECT_EQ(pic->Height, want.height);
    EXPECT_EQ(pic->Left, 0);
    EXPECT_EQ(pic->Top, 0);
    std::vector<RGBA16> expected;
    for (const RGBA16& p : want.pixels) expected.push_back(Premultiplied(p));
    EXPECT_TRUE(SamePixels(pic->Pixels, expected, c.tolerance));
    EXPECT_TRUE(pic->Rows.empty());
    EXPECT_TRUE(KeepsChosenRows(data, *pic));
  }
}

// The first frame of an animation can be smaller than the screen and stand
// anywhere in it: the header gives the screen, the decoded picture the frame.
TEST_F(MagickPictureTest, GifFirstFrameKeepsItsBounds) {
  ASSERT_NO_FATAL_FAILURE(testkit::Shell(
      "cd " + dir_ +
      " && convert -dispose none -size 40x30 xc:red -repage 100x80+10+20"
      " \\( -size 100x80 xc:blue -repage 100x80+0+0 \\) -interlace GIF anim.gif"));
  const std::string path = tmp_.Path("anim.gif");
  EXPECT_EQ(testkit::RunOk("identify -format '%W %H %X %Y %w %h' '" + path + "[0]'"), "100 80 +10 +20 40 30");
  const Bytes data = testkit::ReadBytes(path);
  auto config = DecodePictureConfig(data);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Width, 100);
  EXPECT_EQ(config->Height, 80);
  auto pic = DecodePicture(data, kCap);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->Left, 10);
  EXPECT_EQ(pic->Top, 20);
  EXPECT_EQ(pic->Width, 40);
  EXPECT_EQ(pic->Height, 30);
  EXPECT_EQ(pic->At(0, 0), (RGBA16{65535, 0, 0, 65535}));
  std::vector<RGBA16> expected;
  for (const RGBA16& p : MagickDecode(path).pixels) expected.push_back(Premultiplied(p));
  EXPECT_TRUE(SamePixels(pic->Pixels, expected, 0));
  EXPECT_TRUE(KeepsChosenRows(data, *pic));
}

// Hand-made GIFs: interlaced row order, transparency and palettes, checked
// against the rows as built and, where ImageMagick reads them, against it.
TEST_F(MagickPictureTest, HandMadeGifs) {
  const std::vector<RGB8> four = {{10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}};
  auto colour = [](RGB8 c) {
    return RGBA16{static_cast<uint16_t>(c.R * 257), static_cast<uint16_t>(c.G * 257),
                  static_cast<uint16_t>(c.B * 257), 65535};
  };
  struct Case {
    std::string name;
    TinyGif gif;
    std::vector<RGBA16> want;
  };
  std::vector<Case> cases;
  {
    // Eleven rows of one pixel: every pass of the interlacing holds a row.
    TinyGif g;
    g.screen_width = 1;
    g.screen_height = 11;
    g.width = 1;
    g.height = 11;
    g.global_palette = four;
    g.interlaced = true;
    g.indices = {0, 1, 2, 3, 3, 2, 1, 0, 1, 3, 2};
    std::vector<RGBA16> want;
    for (uint8_t i : g.indices) want.push_back(colour(four[i]));
    cases.push_back({"interlaced", g, want});
    g.interlaced = false;
    cases.push_back({"not interlaced", g, want});
  }
  {
    TinyGif g;
    g.screen_width = 3;
    g.screen_height = 1;
    g.width = 3;
    g.global_palette = four;
    g.transparent = 2;
    g.indices = {1, 2, 3};
    cases.push_back({"transparent", g, {colour(four[1]), {0, 0, 0, 0}, colour(four[3])}});
  }
  {
    TinyGif g;
    g.screen_width = 2;
    g.screen_height = 1;
    g.width = 2;
    g.global_palette = {{1, 1, 1}, {2, 2, 2}};
    g.local_palette = four;
    g.indices = {3, 0};
    cases.push_back({"local palette", g, {colour(four[3]), colour(four[0])}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = c.gif.Build();
    auto pic = DecodePicture(data, kCap);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_TRUE(SamePixels(pic->Pixels, c.want, 0));
    EXPECT_TRUE(KeepsChosenRows(data, *pic));
    const std::string path = tmp_.Write("t.gif", data);
    std::vector<RGBA16> magick;
    for (const RGBA16& p : MagickDecode(path).pixels) magick.push_back(Premultiplied(p));
    EXPECT_TRUE(SamePixels(pic->Pixels, magick, 0));
  }
}

// Broken and hostile files: each fails with its decoder's error, or decodes
// when the fault is one decoders forgive.
TEST(PictureErrors, Table) {
  TinyGif base;
  base.screen_width = 2;
  base.screen_height = 2;
  base.width = 2;
  base.height = 2;
  base.indices = {0, 1, 1, 0};
  TinyGif out_of_palette = base;
  out_of_palette.indices = {0, 1, 2, 0};
  TinyGif no_palette = base;
  no_palette.global_palette.clear();
  TinyGif outside = base;
  outside.left = 1;
  TinyGif tall = base;
  tall.height = 3;
  tall.indices = {0, 0, 0, 0, 0, 0};
  Bytes cut = base.Build();
  cut.resize(cut.size() - 6);
  Bytes gif_no_image = kit::ToBytes("GIF89a");
  gif_no_image.insert(gif_no_image.end(), {2, 0, 2, 0, 0, 0, 0, 0x3B});
  Bytes png_no_data = testing::PngHeader(4, 4);
  Bytes png_bad_crc = png_no_data;
  png_bad_crc[30] ^= 0xFF;  // inside the CRC of IHDR

  struct Case {
    std::string name;
    Bytes data;
    std::string config_error;  // empty: the header reads
    std::string decode_error;
  };
  const Case cases[] = {
      {"empty", {}, "image: unknown format", "image: unknown format"},
      {"bmp", kit::ToBytes("BM6"), "image: unknown format", "image: unknown format"},
          {"png signature only", Bytes(png_no_data.begin(), png_no_data.begin() + 8), "png: ", "png: "},
      {"png without image data", png_no_data, "", "png: "},
      {"png ihdr crc", png_bad_crc, "png: ", "png: "},
      {"jpeg soi only", {0xFF, 0xD8}, "jpeg: ", "jpeg: "},
      {"jpeg soi eoi", {0xFF, 0xD8, 0xFF, 0xD9}, "jpeg: ", "jpeg: "},
      {"gif header only", kit::ToBytes("GIF89a"), "gif: ", "gif: "},
      {"gif without image", gif_no_image, "", "gif: no image"},
      {"gif index beyond palette", out_of_palette.Build(), "", "gif: invalid pixel value"},
      {"gif without palette", no_palette.Build(), "", "gif: no color table"},
      {"gif frame outside screen", outside.Build(), "", "gif: frame bounds larger than image bounds"},
      {"gif frame taller than screen", tall.Build(), "", "gif: frame bounds larger than image bounds"},
      {"gif cut in its data", cut, "", "gif: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = DecodePictureConfig(c.data);
    if (c.config_error.empty()) {
      EXPECT_TRUE(config) << config.error().message();
    } else {
      ASSERT_FALSE(config);
      EXPECT_TRUE(config.error().message().starts_with(c.config_error)) << config.error().message();
    }
    auto pic = DecodePicture(c.data, kCap);
    ASSERT_FALSE(pic);
    // Keeping no row changes nothing: every row is still decoded.
    auto none = DecodePicture(c.data, kCap, [](int64_t, int64_t) { return std::vector<int64_t>{}; });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), pic.error());
    EXPECT_TRUE(pic.error().message().starts_with(c.decode_error)) << pic.error().message();
    if (c.decode_error.back() != ' ') {
      EXPECT_EQ(pic.error().message(), c.decode_error);
    }
  }
}

// The pixel cap is checked on the header's size, before anything is
// allocated for the pixels: a header claiming 5000 x 5000 pixels with no
// data behind it is refused, not decoded.
TEST(PictureErrors, PixelCapBeforeAllocation) {
  const Bytes png = testing::PngHeader(5000, 5000);
  auto config = DecodePictureConfig(png);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Width, 5000);
  EXPECT_EQ(config->Height, 5000);
  auto pic = DecodePicture(png, kCap);
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().message(), "image: too many pixels");

  TinyGif g;
  g.screen_width = 60000;
  g.screen_height = 60000;
  g.width = 5000;
  g.height = 5000;
  g.indices.assign(4, 0);  // far fewer than the frame claims
  auto gif = DecodePicture(g.Build(), kCap);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().message(), "image: too many pixels");
  EXPECT_FALSE(DecodePicture(g.Build(), 25000000).has_value());  // read, then cut short
}

// A frame of no width decodes to a picture of no pixels; the caller says
// what that means.
TEST(PictureErrors, EmptyGifFrame) {
  TinyGif g;
  g.screen_width = 4;
  g.screen_height = 4;
  g.width = 0;
  g.height = 3;
  g.indices.clear();
  auto pic = DecodePicture(g.Build(), kCap);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->Width, 0);
  EXPECT_TRUE(pic->Pixels.empty());
}

class JpegTest : public testkit::TempDirTest {};

// libjpeg makes up the rows of a picture cut short, as viewers show it; a
// PNG cut short is an error.
TEST_F(JpegTest, CutShortFiles) {
  ASSERT_NO_FATAL_FAILURE(testkit::Shell("cd " + dir_ +
                                         " && convert -size 64x64 -seed 5 plasma:fractal a.jpg"
                                         " && convert -size 64x64 -seed 5 plasma:fractal PNG24:a.png"));
  Bytes jpeg = testkit::ReadBytes(tmp_.Path("a.jpg"));
  jpeg.resize(jpeg.size() / 2);
  auto pic = DecodePicture(jpeg, kCap);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->Width, 64);
  EXPECT_EQ(pic->Pixels.size(), 64u * 64u);

  Bytes png = testkit::ReadBytes(tmp_.Path("a.png"));
  png.resize(png.size() / 2);
  auto cut = DecodePicture(png, kCap);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("png: ")) << cut.error().message();
}

// A progressive picture may hold any number of scans, and each walks the
// whole picture again; past 500 the decoder gives up. The last scan of an
// ImageMagick picture repeated 600 times makes such a file (libjpeg only
// warns about the repeats).
TEST_F(JpegTest, TooManyProgressiveScans) {
  ASSERT_NO_FATAL_FAILURE(testkit::Shell(
      "cd " + dir_ + " && convert -size 16x16 gradient:white-black -colorspace Gray -interlace JPEG a.jpg"));
  const std::string file = testkit::ReadFile(tmp_.Path("a.jpg"));
  const size_t sos = file.rfind("\xFF\xDA"), eoi = file.rfind("\xFF\xD9");
  ASSERT_NE(sos, std::string::npos);
  ASSERT_LT(sos, eoi);
  std::string many = file.substr(0, eoi);
  for (int i = 0; i < 600; ++i) many += file.substr(sos, eoi - sos);
  many += file.substr(eoi);
  auto ok = DecodePicture(kit::AsBytes(file), kCap);
  EXPECT_TRUE(ok) << ok.error().message();
  auto pic = DecodePicture(kit::AsBytes(many), kCap);
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().message(), "jpeg: more than 500 scans");
}

}  // namespace
}  // namespace quillmora::spectrogram
