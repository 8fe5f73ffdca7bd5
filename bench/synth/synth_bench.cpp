// Picture-to-audio synthesis: the tool's default settings and the largest
// sound the options allow (96 kHz, 60 s, 384 rows all heard), beside the
// same sound made with one std::sin a row and sample, the way the formula
// reads. Samples per second are reported as items.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "quillmora/spectrogram/synth.h"

namespace {

using namespace quillmora::spectrogram;

AmplitudeGrid FullGrid(int64_t bins, int64_t columns) {
  AmplitudeGrid g{bins, columns, std::vector<double>(static_cast<size_t>(bins * columns))};
  // Every row heard, louder and quieter along the picture.
  for (size_t i = 0; i < g.Values.size(); ++i) g.Values[i] = 0.2 + 0.8 * static_cast<double>(i % 7) / 6;
  return g;
}

EncodeOptions Options(double duration, int64_t rate, int64_t bins, int64_t columns) {
  return normalizeEncodeOptions({duration, rate, 200, 20000, bins, columns, false, false, 0.85}, 0, 0);
}

// The formula as written: one sine a row and sample.
std::vector<double> PlainSines(const AmplitudeGrid& g, const EncodeOptions& o) {
  const double rate = static_cast<double>(o.SampleRate);
  const auto n = static_cast<size_t>(synthesisLength(rate, o.DurationSec));
  const double two_pi = 2 * std::numbers::pi;
  std::vector<double> phase(static_cast<size_t>(g.Bins)), out(n);
  for (size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i) * static_cast<double>(g.Columns - 1) / static_cast<double>(n - 1);
    const auto c0 = static_cast<int64_t>(p);
    const int64_t c1 = std::min(c0 + 1, g.Columns - 1);
    const double t = p - static_cast<double>(c0);
    double sum = 0, total = 0;
    for (int64_t k = 0; k < g.Bins; ++k) {
      const double m = (1 - t) * g.At(k, c0) + t * g.At(k, c1);
      if (m < 0.002) continue;
      const double f = o.MinHz + (static_cast<double>(k) / static_cast<double>(g.Bins - 1)) * (o.MaxHz - o.MinHz);
      double& ph = phase[static_cast<size_t>(k)];
      ph += f * two_pi / rate;
      if (ph > two_pi) ph -= two_pi;
      sum += std::sin(ph) * m;
      total += m;
    }
    out[i] = total > 1 ? sum / std::sqrt(total) : sum;
  }
  return out;
}

template <bool kPlain>
void BM_Synthesis(benchmark::State& state) {
  const EncodeOptions o = Options(static_cast<double>(state.range(0)), state.range(1), state.range(2), 768);
  const AmplitudeGrid g = FullGrid(o.Bins, o.Columns);
  size_t samples = 0;
  for (auto _ : state) {
    const std::vector<double> s = kPlain ? PlainSines(g, o) : synthesize(g, o);
    benchmark::DoNotOptimize(s.data());
    samples += s.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples));
}

// Seconds, rate, rows: the tool's defaults, then the largest sound.
void Settings(benchmark::internal::Benchmark* b) {
  b->Args({5, 44100, 160})->Args({60, 96000, 384})->Unit(benchmark::kMillisecond)->Iterations(1);
}
BENCHMARK(BM_Synthesis<false>)->Name("synthesize")->Apply(Settings);
BENCHMARK(BM_Synthesis<true>)->Name("plain_sines")->Apply(Settings);

}  // namespace

BENCHMARK_MAIN();
