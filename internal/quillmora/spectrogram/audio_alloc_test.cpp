// The largest single allocation made while decoding hostile audio. A
// program of its own: it replaces malloc for every test in it, to see what
// libmpg123 asks for too.
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include <gtest/gtest.h>

#include "quillmora/spectrogram/audio.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUILLMORA_SANITIZED 1
#endif
#endif

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

}  // namespace

#ifndef QUILLMORA_SANITIZED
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

// The largest malloc made by fn.
template <class Fn>
size_t LargestMalloc(Fn fn) {
  largest = 0;
  watching = true;
  fn();
  watching = false;
  return largest;
}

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

}  // namespace
}  // namespace quillmora::spectrogram
