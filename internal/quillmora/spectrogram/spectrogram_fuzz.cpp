// Audio decoding takes any bytes without crashing: WAV by its RIFF header,
// everything else through the MP3 decoder (the name always says .mp3), and a
// decoded sound's samples always fill whole frames of its channels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillmora/spectrogram/audio.h"

using namespace quillmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kit::ByteView in(data, size);
  auto a = spectrogram::DecodeAudio(in, "fuzz.mp3");
  if (!a) return 0;
  if (a->SampleRate <= 0 || a->Channels < 1 || a->Channels > 8) std::abort();
  // MP3 output of an odd sample count is one channel; WAV frames are whole.
  if (a->Samples.size() % static_cast<size_t>(a->Channels) != 0) std::abort();
  auto w = spectrogram::encodeWAV(a->SampleRate, a->Channels, a->Samples);
  if (!w || w->size() != 44 + 2 * a->Samples.size()) std::abort();
  return 0;
}
