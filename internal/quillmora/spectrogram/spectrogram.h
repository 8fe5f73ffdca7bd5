// Audio spectrograms and picture-to-audio synthesis. The engines get plain
// bytes that the service read from the document (at most 64 MiB of picture
// and 128 MiB of audio) and return new files' bytes with a summary record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::spectrogram {

using kit::Bytes;
using kit::ByteView;
using kit::Result;

// The options as read from the tool parameters; each engine normalises
// them itself.
struct EncodeOptions {
  double DurationSec = 0;
  int64_t SampleRate = 0;
  double MinHz = 0;
  double MaxHz = 0;
  int64_t Bins = 0;
  int64_t Columns = 0;
  bool Invert = false;
  bool PreserveAspectRatio = false;
  double Gain = 0;
};

// The fields of EncodeOptions, in the same order, then where and how loud
// the picture's sound goes into the carrier.
struct InsertOptions {
  double DurationSec = 0;
  int64_t SampleRate = 0;
  double MinHz = 0;
  double MaxHz = 0;
  int64_t Bins = 0;
  int64_t Columns = 0;
  bool Invert = false;
  bool PreserveAspectRatio = false;
  double Gain = 0;
  double StartSec = 0;
  double MixLevel = 0;
};

struct ViewOptions {
  int64_t FFTSize = 0;
  int64_t Height = 0;
  int64_t MaxWidth = 0;
  double AspectRatio = 0;
  double MinHz = 0;
  double MaxHz = 0;
  double Brightness = 0;
  double Contrast = 0;
};

// The summary of one call, sent as "summary". Which members are sent
// depends on the mode:
//   "audio-to-spectrogram": sampleRate, channels, durationSec, fftSize,
//     width, height, aspectRatio, dynamicRange, minHz, maxHz, pngBytes
//   "image-to-wav": imageFormat, imageWidth, imageHeight, imageAspect,
//     durationSec, sampleRate, minHz, maxHz, bins, columns, preserveAR,
//     wavBytes
//   "insert-into-audio": as "image-to-wav" without sampleRate, with
//     carrierSampleRate, carrierChannels, startSec and mixLevel
// The service sets Path and ImagePath where its tool wrote or read a file
// ("path", "imagePath"; left out when empty).
struct SpectrogramSummary {
  std::string_view Mode;  // one of the three names above
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  double DurationSec = 0;
  int64_t FFTSize = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  double AspectRatio = 0;
  int64_t DynamicRange = 0;
  double MinHz = 0;
  double MaxHz = 0;
  int64_t PNGBytes = 0;
  std::string ImageFormat;
  int64_t ImageWidth = 0;
  int64_t ImageHeight = 0;
  double ImageAspect = 0;
  int64_t CarrierSampleRate = 0;
  int64_t CarrierChannels = 0;
  double StartSec = 0;
  double MixLevel = 0;
  int64_t Bins = 0;
  int64_t Columns = 0;
  bool PreserveAR = false;
  int64_t WAVBytes = 0;
  std::string Path;
  std::string ImagePath;
};

// A file made by an engine with its summary.
struct Rendered {
  Bytes File;  // PNG picture or WAV audio
  SpectrogramSummary Summary;
};

// Decodes WAV or MP3 audio (the name helps recognise the format) and draws
// its spectrogram as a PNG picture; the summary's "mode" is
// "audio-to-spectrogram". Fails with "unsupported audio format: load a WAV
// or MP3 file", "audio contains no samples", a decoder's or the PNG
// encoder's error.
Result<Rendered> AudioSpectrogramPNG(ByteView audio, std::string_view name, ViewOptions options);

// Decodes a PNG, JPEG or GIF picture and synthesises mono 16-bit PCM WAV
// audio whose spectrogram shows it; the summary's "mode" is "image-to-wav".
Result<Rendered> ImageToWAV(ByteView picture, EncodeOptions options);

// Mixes the picture's sound into the carrier audio (WAV, or MP3 by name or
// header) on every channel from StartSec at MixLevel, keeping the carrier's
// rate and channels; the summary's "mode" is "insert-into-audio".
Result<Rendered> InsertImageIntoAudio(ByteView picture, ByteView carrier, std::string_view carrier_name,
                                      const InsertOptions& options);

}  // namespace quillmora::spectrogram
