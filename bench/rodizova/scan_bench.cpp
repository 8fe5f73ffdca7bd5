// Throughput of the whole signature scan (matcher, parsers and resolution)
// over 1 GiB of mixed data fed in the tool's windows of 33 MiB every
// 32 MiB: random bytes, text, runs of zeros and small archive headers
// (gzip, zip, tar) every few kilobytes. Compare with `cat` of a file of the
// same size to a pipe.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quillmora/rodizova/scanner.h"

namespace {

using quillmora::kit::Bytes;

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kWindow = 34603008;
constexpr size_t kStep = 33554432;

const Bytes& Mixed() {
  static const Bytes data = [] {
    Bytes d(kTotal);
    std::mt19937_64 rng(18);
    const char* text = "the quick brown fox jumps over the lazy dog 0123456789\n";
    const size_t tl = std::strlen(text);
    for (size_t p = 0; p < kTotal;) {
      const size_t n = std::min<size_t>(kTotal - p, 4096 + rng() % 8192);
      switch (rng() % 4) {
        case 0:
          for (size_t i = 0; i < n; ++i) d[p + i] = static_cast<uint8_t>(rng());
          break;
        case 1:
          for (size_t i = 0; i < n; ++i) d[p + i] = static_cast<uint8_t>(text[i % tl]);
          break;
        case 2:
          break;  // zeros
        default: {
          static const uint8_t gz[] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 3};
          static const uint8_t zip[] = {0x50, 0x4B, 0x03, 0x04, 20, 0, 0, 0, 8, 0};
          const uint8_t* h = rng() % 2 ? gz : zip;
          for (size_t i = 0; i < n; ++i) d[p + i] = static_cast<uint8_t>(rng() | 0x80);
          std::memcpy(d.data() + p, h, std::min<size_t>(n, 10));
        }
      }
      p += n;
    }
    return d;
  }();
  return data;
}

void BM_WindowedScan(benchmark::State& state) {
  const Bytes& d = Mixed();
  const quillmora::rodizova::Scanner scanner = quillmora::rodizova::New();
  size_t hits = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < d.size(); off += kStep) {
      const size_t n = std::min(kWindow, d.size() - off);
      hits += scanner.Scan(quillmora::kit::ByteView(d.data() + off, n)).size();
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_WindowedScan)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
