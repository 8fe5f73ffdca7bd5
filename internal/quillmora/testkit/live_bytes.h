// The bytes live at once on the heap, counted by replacing malloc, calloc,
// realloc and free for the whole program: include this header in one source
// file of a test program of its own (the replacement holds for every test in
// it). Under a sanitizer, whose malloc a test must not replace, nothing is
// replaced and QUILLMORA_SANITIZED tells the tests to skip.
#pragma once

#include "quillmora/testkit/sanitized.h"

#ifndef QUILLMORA_SANITIZED
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillmora::testkit::live_bytes {

inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};

inline void Grew(void* p) {
  if (p == nullptr) return;
  const int64_t now = live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
inline void Shrank(void* p) {
  if (p != nullptr) live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace quillmora::testkit::live_bytes

// glibc's allocator is reached under its internal names.
extern "C" void* __libc_malloc(size_t n);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t n);
extern "C" void __libc_free(void* p);
extern "C" void* malloc(size_t n) noexcept {
  void* p = __libc_malloc(n);
  quillmora::testkit::live_bytes::Grew(p);
  return p;
}
extern "C" void* calloc(size_t n, size_t size) noexcept {
  void* p = __libc_calloc(n, size);
  quillmora::testkit::live_bytes::Grew(p);
  return p;
}
extern "C" void* realloc(void* p, size_t n) noexcept {
  quillmora::testkit::live_bytes::Shrank(p);
  void* q = __libc_realloc(p, n);
  quillmora::testkit::live_bytes::Grew(q != nullptr ? q : (n == 0 ? nullptr : p));
  return q;
}
extern "C" void free(void* p) noexcept {
  quillmora::testkit::live_bytes::Shrank(p);
  __libc_free(p);
}

namespace quillmora::testkit {

// The most bytes live at once during fn, beyond those live before it.
template <class Fn>
int64_t PeakLiveBytesDuring(Fn fn) {
  const int64_t before = live_bytes::live.load();
  live_bytes::peak = before;
  fn();
  return live_bytes::peak.load() - before;
}

}  // namespace quillmora::testkit
#endif
