// Picture-to-audio synthesis: the tool's default settings and the largest
// sound the options allow (96 kHz, 60 s, 384 rows all heard), beside the
// same sound made with one std::sin a row and sample, the way the formula
// reads. Samples per second are reported as items.
#include <benchmark/benchmark.h>

#include <vector>

#include "quillmora/spectrogram/synth.h"
#include "quillmora/spectrogram/synth_reference.h"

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

template <bool kPlain>
void BM_Synthesis(benchmark::State& state) {
  const EncodeOptions o = Options(static_cast<double>(state.range(0)), state.range(1), state.range(2), 768);
  const AmplitudeGrid g = FullGrid(o.Bins, o.Columns);
  size_t samples = 0;
  for (auto _ : state) {
    const std::vector<double> s = kPlain ? testing::PlainSynthesis(g, o) : synthesize(g, o);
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
