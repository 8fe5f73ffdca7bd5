// The largest single allocation made while decoding hostile audio and
// pictures. A program of its own: it replaces malloc for every test in it,
// to see what libmpg123 and libpng ask for too.
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include <gtest/gtest.h>
#include <zlib.h>

#include "quillmora/spectrogram/audio.h"
#include "quillmora/spectrogram/picture.h"
#include "quillmora/spectrogram/picture_testing.h"
#include "quillmora/testkit/sanitized.h"

#ifndef QUILLMORA_SANITIZED
namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

}  // namespace

// The sanitizers bring their own malloc; elsewhere glibc's is reached
// under its internal name.
extern "C" void* __libc_malloc(size_t n);
extern "C" void* malloc(size_t n) noexcept {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  return __libc_malloc(n);
}
#endif

namespace quillmora::spectrogram {
namespace {

#ifndef QUILLMORA_SANITIZED
// The largest malloc made by fn.
template <class Fn>
size_t LargestMalloc(Fn fn) {
  largest = 0;
  watching = true;
  fn();
  watching = false;
  return largest;
}
#endif

// An ID3v2 header may claim a tag of up to 256 MiB; a 4 KiB file saying
// so must not make the decoder allocate for it.
TEST(DecodeMP3Allocation, ClaimedTagSizeIsNotAllocated) {
#ifdef QUILLMORA_SANITIZED
  GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
  Bytes data = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
  data.resize(4096, 0);
  bool failed = false;
  const size_t most = LargestMalloc([&] { failed = !DecodeAudio(data, "tag.mp3"); });
  EXPECT_TRUE(failed);
  EXPECT_LT(most, size_t{4} << 20) << "largest allocation for a 4 KiB file";
#endif
}

// A PNG's compressed text and profile chunks say nothing about its pixels;
// a few KiB of one inflate to megabytes, and a file of a thousand of them
// kept a request busy for minutes. One chunk that inflates to 7.9 MB must
// not be inflated at all, for the header or for the pixels.
TEST(DecodePictureAllocation, CompressedTextIsNotInflated) {
#ifdef QUILLMORA_SANITIZED
  GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
  const std::vector<uint8_t> text(7900000, 'a');
  uLongf packed_size = compressBound(static_cast<uLong>(text.size()));
  Bytes packed(packed_size);
  ASSERT_EQ(compress2(packed.data(), &packed_size, text.data(), static_cast<uLong>(text.size()), 9), Z_OK);
  packed.resize(packed_size);
  Bytes pixels(compressBound(2));
  uLongf pixels_size = pixels.size();
  const uint8_t row[2] = {0, 0x80};  // no filter, one gray pixel
  ASSERT_EQ(compress2(pixels.data(), &pixels_size, row, 2, 9), Z_OK);
  pixels.resize(pixels_size);

  Bytes ihdr;
  testing::PutBE32(ihdr, 1);
  testing::PutBE32(ihdr, 1);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  Bytes ztxt = kit::ToBytes("Comment");
  ztxt.insert(ztxt.end(), {0, 0});
  ztxt.insert(ztxt.end(), packed.begin(), packed.end());
  Bytes itxt = kit::ToBytes("Title");
  itxt.insert(itxt.end(), {0, 1, 0, 0, 0});
  itxt.insert(itxt.end(), packed.begin(), packed.end());
  Bytes iccp = kit::ToBytes("icc");
  iccp.insert(iccp.end(), {0, 0});
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Bytes& c : {testing::PngChunk("IHDR", ihdr), testing::PngChunk("iCCP", iccp),
                         testing::PngChunk("zTXt", ztxt), testing::PngChunk("iTXt", itxt),
                         testing::PngChunk("IDAT", pixels), testing::PngChunk("IEND", {})}) {
    png.insert(png.end(), c.begin(), c.end());
  }

  Result<Picture> pic;
  const size_t most = LargestMalloc([&] {
    EXPECT_TRUE(DecodePictureConfig(png));
    pic = DecodePicture(png, 1000);
  });
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->Width, 1);
  EXPECT_EQ(pic->Height, 1);
  EXPECT_EQ(pic->Pixels.at(0), (RGBA16{0x8080, 0x8080, 0x8080, 0xFFFF}));
  EXPECT_LT(most, size_t{1} << 20) << "largest allocation for a " << png.size() << "-byte picture";
#endif
}

}  // namespace
}  // namespace quillmora::spectrogram
