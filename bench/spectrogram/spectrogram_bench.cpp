// The spectrogram view ("spectrogram-view" tool's engine) of a 3-minute
// stereo 44.1 kHz 16-bit WAV (about 30 MiB: a sweep from 200 Hz to 12 kHz
// over a steady 3 kHz tone), beside sox drawing the same file:
//   sox in.wav -n spectrogram -o out.png            (its defaults: 800 px
//       wide, a picture per channel)
//   sox in.wav -n remix - spectrogram -x 1400 -y 1025 -o out.png
//       (mono mix, the size and transform length of our defaults)
// Ours is timed from the file's bytes in memory to the PNG (decode, mono
// mix, 1400 transforms of 2048 points, colouring, PNG encoding), with the
// tool's default options; also with the file read from disk first. sox
// reads and transforms every sample (it averages the frames under each
// column), ours transforms one frame per column, so the work differs.
//
//   spectrogram_bench [--dir=PATH] [benchmark flags]
//
// The file is made in a scratch directory under PATH (default /tmp) and
// removed at the end (also when the run is interrupted). The machine's
// load is printed before and after the runs: it is shared, and the figures
// mean little without it.
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/files.h"
#include "quillmora/spectrogram/audio.h"
#include "quillmora/spectrogram/png.h"
#include "quillmora/spectrogram/spectrogram.h"
#include "quillmora/spectrogram/view.h"

namespace {

std::string g_work;
std::string Path(const char* name) { return g_work + "/" + name; }

quillmora::kit::Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return quillmora::kit::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

quillmora::spectrogram::ViewOptions ToolDefaults() {
  quillmora::spectrogram::ViewOptions o;
  o.FFTSize = 2048;
  o.Height = 1024;
  o.MaxWidth = 1400;
  o.AspectRatio = 1;
  o.Brightness = 1;
  o.Contrast = 1;
  return o;
}

void Render(benchmark::State& state, const quillmora::kit::Bytes& wav) {
  auto r = quillmora::spectrogram::AudioSpectrogramPNG(wav, "in.wav", ToolDefaults());
  if (!r) return state.SkipWithError(r.error().message().c_str());
  state.counters["width"] = static_cast<double>(r->Summary.Width);
  state.counters["height"] = static_cast<double>(r->Summary.Height);
  state.counters["pngBytes"] = static_cast<double>(r->Summary.PNGBytes);
  benchmark::DoNotOptimize(r);
}

void BM_View(benchmark::State& state) {
  const quillmora::kit::Bytes wav = ReadAll(Path("in.wav"));
  for (auto _ : state) Render(state, wav);
}

void BM_ViewWithRead(benchmark::State& state) {
  for (auto _ : state) Render(state, ReadAll(Path("in.wav")));
}

void BM_Peer_sox(benchmark::State& state, const char* args) {
  const std::string cmd = "sox " + Path("in.wav") + " -n " + args + " -o " + Path("peer.png");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sox failed");
  }
}

// The PNG encoder's settings on the view's picture of the same sound: time
// and file size for each filter choice, zlib level and strategy (the
// encoder's defaults were picked from these figures).
quillmora::spectrogram::RGBAImage Picture(const char* name) {
  const quillmora::kit::Bytes wav = ReadAll(Path(name));
  auto mono = quillmora::spectrogram::DecodeMono(wav, name);
  if (!mono) return quillmora::spectrogram::RGBAImage{};
  return quillmora::spectrogram::renderSpectrogram(
      *mono, quillmora::spectrogram::normalizeViewOptions(ToolDefaults(), mono->SampleRate()));
}

// The sweep over the tone, and the same with pink noise under it (the
// picture of most real recordings: no two neighbouring pixels alike).
void BM_EncodePNG(benchmark::State& state) {
  static const quillmora::spectrogram::RGBAImage pictures[] = {Picture("in.wav"), Picture("noise.wav")};
  const auto& pic = pictures[state.range(3)];
  if (pic.Pixels.empty()) return state.SkipWithError("no picture");
  static constexpr int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_PAETH,
                                     PNG_ALL_FILTERS};
  static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE};
  const quillmora::spectrogram::PNGSettings s{kFilters[state.range(0)], static_cast<int>(state.range(1)),
                                              kStrategies[state.range(2)]};
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = quillmora::spectrogram::EncodePNG(pic.Pixels, pic.Width, pic.Height, s);
    if (!png) return state.SkipWithError(png.error().message().c_str());
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["pngBytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_View)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// filter (none, sub, up, paeth, adaptive) x level x strategy (default,
// filtered, rle)
BENCHMARK(BM_EncodePNG)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 3, 6}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"filter", "level", "strategy", "noise"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ViewWithRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_Peer_sox, defaults, "spectrogram")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Peer_sox, mono_1400x1025, "remix - spectrogram -x 1400 -y 1025")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  std::vector<char*> rest;
  const std::string base = quillmora::bench::TakeDirFlag(argc, argv, rest);
  g_work = base + "/quillmora-spectrogram-bench-" + std::to_string(::getpid());
  quillmora::bench::Scratch::Tree(g_work);
  const std::string make = "sox -D -r 44100 -n -c 2 -b 16 " + Path("in.wav") +
                           " synth 180 sine 200:12000 sine 3000 vol 0.5 2>/dev/null";
  const std::string noise = "sox -D -r 44100 -n -c 2 -b 16 " + Path("noise.wav") +
                            " synth 180 sine 200:12000 sine 3000 pinknoise vol 0.3 2>/dev/null";
  if (::mkdir(g_work.c_str(), 0755) != 0 || std::system(make.c_str()) != 0 || std::system(noise.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the WAV under %s (sox is needed)\n", g_work.c_str());
    return 1;
  }
  quillmora::bench::WarmCache(Path("in.wav"));
  std::printf("in.wav: %lld bytes\n", static_cast<long long>(quillmora::bench::FileSize(Path("in.wav"))));
  return quillmora::bench::RunWithLoad(rest);
}
