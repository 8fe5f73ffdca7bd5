// Audio decoding and the spectrogram view take any bytes without crashing.
// The first byte picks the file name and the view's options (kept small so
// each run stays quick); the rest is the file: WAV by its RIFF header,
// everything else through the MP3 decoder when the name says .mp3. A
// decoded sound's samples fill whole frames of its channels, WAV writing
// takes them back, their mono mix made on demand is toMono's bit for bit,
// and the view's picture has the size its summary gives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quillmora/spectrogram/audio.h"
#include "quillmora/spectrogram/spectrogram.h"
#include "quillmora/testkit/fuzzing.h"

using namespace quillmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const kit::ByteView in(data + 1, size - 1);
  const char* name = (sel & 1) != 0 ? "fuzz.mp3" : "fuzz.wav";

  auto a = spectrogram::DecodeAudio(in, name);
  auto m = spectrogram::DecodeMono(in, name);
  testkit::Check(a.has_value() == m.has_value() && (a || a.error() == m.error()), "mono decodes as the samples do");
  if (a) {
    testkit::Check(a->SampleRate > 0 && a->Channels >= 1 && a->Channels <= 8, "decoded rate and channels");
    testkit::Check(a->Samples.size() % static_cast<size_t>(a->Channels) == 0, "samples fill whole frames");
    auto w = spectrogram::encodeWAV(a->SampleRate, a->Channels, a->Samples);
    testkit::Check(w && w->size() == 44 + 2 * a->Samples.size(), "WAV of the decoded samples");
    // The mix on demand is toMono's, bit for bit.
    const std::vector<double> mono = spectrogram::toMono(a->Channels, a->Samples);
    testkit::Check(m->SampleRate() == a->SampleRate && m->Channels() == a->Channels &&
                       m->Frames() == static_cast<int64_t>(mono.size()),
                   "mono geometry");
    std::vector<double> got(mono.size());
    m->Fill(0, got);
    testkit::Check(mono.empty() || std::memcmp(got.data(), mono.data(), mono.size() * sizeof(double)) == 0,
                   "mono values");
  }

  spectrogram::ViewOptions o;
  o.FFTSize = 256 << ((sel >> 1) & 1);
  o.Height = 64;
  o.MaxWidth = 64;
  o.AspectRatio = 0.25 + ((sel >> 2) & 3);
  o.MinHz = (sel & 0x10) != 0 ? 1e9 : -5;
  o.MaxHz = (sel & 0x20) != 0 ? 100 : 0;
  o.Brightness = (sel & 0x40) != 0 ? 4 : 0;
  o.Contrast = (sel & 0x80) != 0 ? 0.1 : 0;
  auto v = spectrogram::AudioSpectrogramPNG(in, name, o);
  if (v) {
    const auto& s = v->Summary;
    testkit::Check(s.Width >= 1 && s.Width <= 64 && s.Height >= 32 && s.Height <= 4096, "picture size");
    testkit::Check(s.PNGBytes == static_cast<int64_t>(v->File.size()) && s.MinHz <= s.MaxHz, "summary");
  }
  return 0;
}
