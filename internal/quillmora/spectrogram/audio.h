// Audio decoding (WAV and MP3) and 16-bit PCM WAV writing for the
// spectrogram engines. Everything works on whole byte strings in memory and
// keeps no state between calls.
#pragma once

#include <cstddef>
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

// DecodeAudio's test for a WAV file: at least 12 bytes, "RIFF" at 0 and
// "WAVE" at 8.
bool IsWAV(ByteView head);

// A RIFF/WAVE file: integer PCM of 8, 16, 24 and 32 bits, IEEE floats of 32
// and 64 bits, 1 to 8 channels. The extensible format (0xFFFE) is read as
// the format its SubFormat names. Other codes and bit depths decode to
// silence of the right length.
Result<DecodedAudio> decodeWAV(ByteView data);

// Bytes read by offset: a whole file in memory, or a document read in
// windows, so that a WAV file's chunks can be walked without reading its
// samples.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // The n bytes at off, fewer where the bytes end; valid until the next
  // call.
  virtual Result<ByteView> Read(uint64_t off, size_t n) = 0;
};

// A byte string in memory as a source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteView data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  Result<ByteView> Read(uint64_t off, size_t n) override;

 private:
  ByteView data_;
};

// What a WAV file's chunk walk and format chunk say: every test decodeWAV
// makes before it reads a sample, in its order and with its errors.
struct WAVStream {
  uint16_t Format = 0;  // the extensible form resolved to the format it wraps
  uint16_t Channels = 0;
  uint32_t SampleRate = 0;
  uint16_t BlockAlign = 0;
  uint16_t Bits = 0;
  size_t BytesPerSample = 0;
  uint64_t DataOffset = 0;  // the data chunk's payload
  uint64_t DataSize = 0;
};

// The stream of a RIFF/WAVE file from its chunk headers and format chunk
// alone, so a data chunk over 64 MiB is refused before it is read. Errors
// as decodeWAV's, and the source's read errors.
Result<WAVStream> ReadWAVStream(ByteSource& file);

// The mono mix of a decoded sound, each value computed when asked from the
// sound's own bytes (a WAV file's data, or an MP3 file's decoded 16-bit
// output), exactly as toMono makes it from DecodeAudio's samples: the
// interleaved samples are never held.
class MonoSamples {
 public:
  int64_t SampleRate() const { return rate_; }
  int64_t Channels() const { return channels_; }
  int64_t Frames() const { return frames_; }
  // out[k] = the mono value of frame first + k; 0 for frames outside the
  // sound.
  void Fill(int64_t first, std::span<double> out) const;

 private:
  friend Result<MonoSamples> DecodeMono(ByteView data, std::string_view name);
  int64_t rate_ = 0, channels_ = 0, frames_ = 0;
  uint16_t format_ = 0;
  int64_t bits_ = 0;
  size_t block_ = 0, sample_bytes_ = 0;
  ByteView pcm_;  // the WAV data, or decoded_
  Bytes decoded_;
};

// DecodeAudio's tests and errors, then the mono mix of the sound. A WAV
// file's data is read from data, which must outlive the result.
Result<MonoSamples> DecodeMono(ByteView data, std::string_view name);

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
