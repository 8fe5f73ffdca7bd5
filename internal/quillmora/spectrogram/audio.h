// Audio decoding (WAV and MP3) and 16-bit PCM WAV writing for the
// spectrogram engines. Everything works on whole byte strings in memory and
// keeps no state between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::spectrogram {

using kit::Bytes;
using kit::ByteView;
using kit::Result;

// A decoded sound. Samples are interleaved frame by frame: channel c of
// frame i stands at i * Channels + c. Integer PCM maps into [-1, 1);
// floating-point WAV samples pass unchanged (non-finite ones read as 0) and
// may lie outside [-1, 1].
struct DecodedAudio {
  int64_t SampleRate = 0;  // never 0
  int64_t Channels = 0;    // 1 to 8 for WAV, 1 or 2 for MP3
  std::vector<double> Samples;
};

// Whole audio files are accepted up to this size.
inline constexpr int64_t kMaxAudioInputBytes = 134217728;
// The largest WAV data chunk, and the largest decoded MP3 output, in bytes.
inline constexpr int64_t kMaxDecodedAudioBytes = 67108864;

// WAV when the bytes start as RIFF/WAVE, else MP3 when the name's extension
// is ".mp3" in any case, the data starts with "ID3" or with an MPEG frame
// sync; fails with "audio file is empty", "audio input is too large: %d
// bytes exceeds %d bytes", "unsupported audio format: load a WAV or MP3
// file", or the decoder's error.
Result<DecodedAudio> DecodeAudio(ByteView data, std::string_view name);

// A RIFF/WAVE file: integer PCM of 8, 16, 24 and 32 bits, IEEE floats of 32
// and 64 bits, 1 to 8 channels. The extensible format (0xFFFE) is read as
// the format its SubFormat names. Other codes and bit depths decode to
// silence of the right length.
Result<DecodedAudio> decodeWAV(ByteView data);

// One sample from its first byte (the view runs to the end of the data
// chunk; too few bytes read as 0) for a format code (1 PCM, 3 float) and
// bits per sample.
double decodeWAVSample(ByteView b, uint16_t format, int64_t bits);

// An MPEG-1 or MPEG-2 Layer III stream through libmpg123, as stereo 16-bit
// samples (a mono stream doubled); at most 64 MiB of decoded output.
Result<DecodedAudio> decodeMP3(ByteView data);

// A 44-byte PCM header and each sample clamped to [-1, 1], scaled by 32767
// and rounded half away from zero; non-finite samples are written as 0.
// Fails with "invalid audio parameters" or "audio is too large for a WAV
// file".
Result<Bytes> encodeWAV(int64_t sample_rate, int64_t channels, std::span<const double> samples);

// One sample a frame: the mean of the frame's channels (a partial last frame
// dropped); a copy for one channel.
std::vector<double> toMono(int64_t channels, std::span<const double> samples);
// The same mix written over the front of the samples' own buffer, which
// becomes the result: no second buffer for a long sound.
std::vector<double> toMono(int64_t channels, std::vector<double>&& samples);

}  // namespace quillmora::spectrogram
