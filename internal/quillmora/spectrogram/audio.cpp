#include "quillmora/spectrogram/audio.h"

#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include <mpg123.h>

#include "quillmora/binfmt/reader.h"
#include "quillmora/kit/text.h"

namespace quillmora::spectrogram {

namespace {

constexpr uint16_t kFormatPCM = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The extensible format chunk names the real format in the first two bytes
// of its SubFormat GUID, at this offset of the chunk.
constexpr size_t kSubFormatOffset = 24;

bool startsWith(ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

bool isRIFFWave(ByteView b) {
  return b.size() >= 12 && startsWith(b, "RIFF") && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

uint16_t le16(ByteView b, size_t at) { return binfmt::LE16(b.subspan(at)).value_or(0); }
uint32_t le32(ByteView b, size_t at) { return binfmt::LE32(b.subspan(at)).value_or(0); }

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

void putLE(Bytes& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

namespace {

enum class AudioKind { WAV, MP3 };

// DecodeAudio's tests before a decoder is chosen.
Result<AudioKind> audioKind(ByteView data, std::string_view name) {
  if (data.empty()) return kit::Fail("audio file is empty");
  if (data.size() > static_cast<uint64_t>(kMaxAudioInputBytes)) {
    return kit::Fail(kit::Sprintf("audio input is too large: %zu bytes exceeds %lld bytes", data.size(),
                                  static_cast<long long>(kMaxAudioInputBytes)));
  }
  if (isRIFFWave(data)) return AudioKind::WAV;
  const bool mp3Name = kit::ToLower(kit::Extension(name)) == ".mp3";
  const bool id3 = data.size() >= 3 && startsWith(data, "ID3");
  const bool frameSync = data.size() >= 3 && data[0] == 0xFF && (data[1] & 0xE0) == 0xE0;
  if (mp3Name || id3 || frameSync) return AudioKind::MP3;
  return kit::Fail("unsupported audio format: load a WAV or MP3 file");
}

// The sample layouts decoded by their own loops; any other decodes as
// silence.
enum class Layout { Silent, U8, S16, General };

Layout layoutOf(uint16_t format, int64_t bits) {
  if (format == kFormatPCM && bits == 8) return Layout::U8;
  if (format == kFormatPCM && bits == 16) return Layout::S16;
  if ((format == kFormatPCM && (bits == 24 || bits == 32)) || (format == kFormatFloat && (bits == 32 || bits == 64))) {
    return Layout::General;
  }
  return Layout::Silent;
}

// Calls fn(sample) with the function that decodes one sample of the
// layout from its first byte, each giving what decodeWAVSample gives.
template <class Fn>
void withSampleDecoder(Layout layout, uint16_t format, int64_t bits, size_t bytes, Fn&& fn) {
  switch (layout) {
    case Layout::U8:
      return fn([](const uint8_t* p) { return (static_cast<double>(p[0]) - 128.0) / 128.0; });
    case Layout::S16:
      return fn([](const uint8_t* p) {
        return static_cast<double>(static_cast<int16_t>(uint16_t{p[0]} | uint16_t{p[1]} << 8)) / 32768.0;
      });
    case Layout::General:
      return fn([=](const uint8_t* p) { return decodeWAVSample(ByteView(p, bytes), format, bits); });
    case Layout::Silent:
      return fn([](const uint8_t*) { return 0.0; });
  }
}

}  // namespace

bool IsWAV(ByteView head) { return isRIFFWave(head); }

Result<DecodedAudio> DecodeAudio(ByteView data, std::string_view name) {
  auto kind = audioKind(data, name);
  if (!kind) return kit::Fail(kind.error());
  return *kind == AudioKind::WAV ? decodeWAV(data) : decodeMP3(data);
}

Result<ByteView> MemorySource::Read(uint64_t off, size_t n) {
  if (off >= data_.size()) return ByteView();
  return data_.subspan(static_cast<size_t>(off), std::min<uint64_t>(n, data_.size() - off));
}

Result<WAVStream> ReadWAVStream(ByteSource& file) {
  const uint64_t n = file.Size();
  {
    auto head = file.Read(0, 12);
    if (!head) return kit::Fail(head.error());
    if (!isRIFFWave(*head)) return kit::Fail("not a WAV file");
  }
  uint64_t fmtAt = 0, fmtSize = 0, dataAt = 0, dataSize = 0;
  bool haveFmt = false, haveData = false;
  uint64_t pos = 12;
  while (pos <= n && n - pos >= 8) {
    auto header = file.Read(pos, 8);
    if (!header) return kit::Fail(header.error());
    if (header->size() < 8) return kit::Fail("invalid WAV chunk size");  // the source ended early
    const uint64_t size = le32(*header, 4);
    const uint64_t body = pos + 8;
    if (size > n - body) return kit::Fail("invalid WAV chunk size");
    if (startsWith(*header, "fmt ")) {
      fmtAt = body;
      fmtSize = size;
      haveFmt = true;
    } else if (startsWith(*header, "data")) {
      dataAt = body;
      dataSize = size;
      haveData = true;
    }
    // Chunks are padded to an even length; a pad byte past the end only
    // ends the walk.
    pos = body + size + (size & 1);
  }
  if (!haveFmt || fmtSize < 16 || !haveData || dataSize == 0) {
    return kit::Fail("WAV is missing fmt or data chunk");
  }
  // The fields read, up to the extensible form's SubFormat.
  auto fmtRead = file.Read(fmtAt, static_cast<size_t>(std::min<uint64_t>(fmtSize, kSubFormatOffset + 2)));
  if (!fmtRead) return kit::Fail(fmtRead.error());
  const ByteView fmt = *fmtRead;
  WAVStream w;
  w.Format = le16(fmt, 0);
  w.Channels = le16(fmt, 2);
  w.SampleRate = le32(fmt, 4);
  w.BlockAlign = le16(fmt, 12);
  w.Bits = le16(fmt, 14);
  // sox and most tools write 24- and 32-bit and multi-channel audio in the
  // extensible form; read it as the PCM or float format it wraps rather
  // than as silence. A chunk too short to name one stays unknown.
  if (w.Format == kFormatExtensible && fmt.size() >= kSubFormatOffset + 2) w.Format = le16(fmt, kSubFormatOffset);
  if (w.Channels < 1 || w.Channels > 8 || w.SampleRate == 0 || w.BlockAlign < w.Channels) {
    return kit::Fail("unsupported WAV stream parameters");
  }
  if (dataSize > static_cast<uint64_t>(kMaxDecodedAudioBytes)) {
    return kit::Fail("audio data is too large to decode safely");
  }
  w.BytesPerSample = w.Bits / 8u;
  if (w.BytesPerSample == 0 || w.BlockAlign < size_t{w.Channels} * w.BytesPerSample) {
    return kit::Fail("unsupported WAV bit depth");
  }
  w.DataOffset = dataAt;
  w.DataSize = dataSize;
  return w;
}

Result<DecodedAudio> decodeWAV(ByteView data) {
  MemorySource file(data);
  auto stream = ReadWAVStream(file);
  if (!stream) return kit::Fail(stream.error());
  const WAVStream& w = *stream;
  // Inside the data: the walk checked the chunk against the file's end.
  const ByteView pcm = data.subspan(static_cast<size_t>(w.DataOffset), static_cast<size_t>(w.DataSize));
  const size_t channels = w.Channels, block = w.BlockAlign, bytes = w.BytesPerSample;
  const size_t frames = pcm.size() / block;
  DecodedAudio out;
  out.SampleRate = w.SampleRate;
  out.Channels = w.Channels;
  // frames * channels <= data size / block align * block align: bounded by
  // the 64 MiB cap.
  out.Samples.resize(frames * channels);
  const Layout layout = layoutOf(w.Format, w.Bits);
  if (layout == Layout::Silent) return out;  // the samples stay 0
  // Every sample lies inside the data (frames * block align bytes).
  withSampleDecoder(layout, w.Format, w.Bits, bytes, [&](auto sample) {
    double* to = out.Samples.data();
    for (size_t i = 0; i < frames; ++i) {
      const uint8_t* frame = pcm.data() + i * block;
      for (size_t c = 0; c < channels; ++c) *to++ = sample(frame + c * bytes);
    }
  });
  return out;
}

double decodeWAVSample(ByteView b, uint16_t format, int64_t bits) {
  if (format == kFormatPCM) {
    switch (bits) {
      case 8:
        if (b.size() < 1) return 0;
        return (static_cast<double>(b[0]) - 128.0) / 128.0;
      case 16:
        if (b.size() < 2) return 0;
        return static_cast<double>(static_cast<int16_t>(le16(b, 0))) / 32768.0;
      case 24: {
        if (b.size() < 3) return 0;
        int32_t v = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16);
        if ((v & 0x800000) != 0) v -= 0x1000000;
        return static_cast<double>(v) / 8388608.0;
      }
      case 32:
        if (b.size() < 4) return 0;
        return static_cast<double>(static_cast<int32_t>(le32(b, 0))) / 2147483648.0;
      default:
        return 0;
    }
  }
  if (format == kFormatFloat) {
    if (bits == 32 && b.size() >= 4) return finiteOrZero(static_cast<double>(std::bit_cast<float>(le32(b, 0))));
    if (bits == 64 && b.size() >= 8) {
      return finiteOrZero(std::bit_cast<double>(binfmt::LE64(b).value_or(0)));
    }
  }
  return 0;
}

// ---- MP3 ----

namespace {

// The input as libmpg123 reads it: a view with a read position, so the
// decoder pulls from memory through its replaceable reader.
struct MemoryStream {
  ByteView data;
  size_t pos = 0;
};

mpg123_ssize_t readStream(void* handle, void* buf, size_t count) {
  auto* s = static_cast<MemoryStream*>(handle);
  const size_t n = std::min(count, s->data.size() - s->pos);
  if (n > 0) std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<mpg123_ssize_t>(n);
}

off_t seekStream(void* handle, off_t offset, int whence) {
  auto* s = static_cast<MemoryStream*>(handle);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(s->pos);
  else if (whence == SEEK_END) base = static_cast<int64_t>(s->data.size());
  else if (whence != SEEK_SET) return -1;
  const int64_t to = kit::SatAdd(base, static_cast<int64_t>(offset));
  if (to < 0 || to > static_cast<int64_t>(s->data.size())) return -1;
  s->pos = static_cast<size_t>(to);
  return static_cast<off_t>(to);
}

struct HandleCloser {
  mpg123_handle* mh;
  ~HandleCloser() {
    mpg123_close(mh);
    mpg123_delete(mh);
  }
};

std::string mpg123Error(mpg123_handle* mh, int code) {
  const char* text = mh != nullptr ? mpg123_strerror(mh) : mpg123_plain_strerror(code);
  return text != nullptr ? std::string(text) : "MP3 decoder error";
}

}  // namespace

namespace {

// The decoder's output: interleaved 16-bit little-endian samples.
struct MP3PCM {
  long Rate = 0;
  Bytes PCM;
};

Result<MP3PCM> decodeMP3PCM(ByteView data) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { mpg123_init(); });
  int err = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  if (mh == nullptr) return kit::Fail(mpg123Error(nullptr, err));
  HandleCloser closer{mh};
  // Quiet, and always interleaved stereo signed 16-bit at the stream's own
  // rate: a mono stream comes out doubled into both channels. ID3v2 tags
  // are skipped, not parsed: parsing allocates the size the tag's header
  // claims (up to 256 MiB) before reading a byte of it.
  if ((err = mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_STEREO | MPG123_SKIP_ID3V2, 0)) !=
          MPG123_OK ||
      (err = mpg123_format_none(mh)) != MPG123_OK) {
    return kit::Fail(mpg123Error(mh, err));
  }
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) {
    if ((err = mpg123_format(mh, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16)) != MPG123_OK) {
      return kit::Fail(mpg123Error(mh, err));
    }
  }
  MemoryStream stream{data, 0};
  if ((err = mpg123_replace_reader_handle(mh, readStream, seekStream, nullptr)) != MPG123_OK ||
      (err = mpg123_open_handle(mh, &stream)) != MPG123_OK) {
    return kit::Fail(mpg123Error(mh, err));
  }

  constexpr size_t kLimit = static_cast<size_t>(kMaxDecodedAudioBytes) + 1;
  constexpr size_t kStep = 65536;
  Bytes pcm;
  long rate = 0;
  for (;;) {
    const size_t at = pcm.size();
    pcm.resize(at + kStep);
    size_t done = 0;
    err = mpg123_read(mh, pcm.data() + at, kStep, &done);
    pcm.resize(at + std::min(done, kStep));
    if (err == MPG123_NEW_FORMAT) {
      int ch = 0, enc = 0;
      long r = 0;
      if (mpg123_getformat(mh, &r, &ch, &enc) == MPG123_OK && rate == 0) rate = r;
      continue;
    }
    if (pcm.size() >= kLimit) return kit::Fail("decoded MP3 is too large to process safely");
    if (err == MPG123_OK) continue;
    if (err == MPG123_DONE) break;
    return kit::Fail(mpg123Error(mh, err));
  }
  if (pcm.size() < 2 || rate <= 0) return kit::Fail("MP3 decoded no samples");
  return MP3PCM{rate, std::move(pcm)};
}

// Two channels when the samples pair up, else one.
int64_t mp3Channels(size_t count) { return count % 2 == 0 ? 2 : 1; }

}  // namespace

Result<DecodedAudio> decodeMP3(ByteView data) {
  auto decoded = decodeMP3PCM(data);
  if (!decoded) return kit::Fail(decoded.error());
  const Bytes& pcm = decoded->PCM;
  const size_t count = pcm.size() / 2;
  DecodedAudio out;
  out.SampleRate = decoded->Rate;
  out.Channels = mp3Channels(count);
  out.Samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    out.Samples[i] = static_cast<double>(v) / 32768.0;
  }
  return out;
}

// ---- Mono on demand ----

Result<MonoSamples> DecodeMono(ByteView data, std::string_view name) {
  auto kind = audioKind(data, name);
  if (!kind) return kit::Fail(kind.error());
  MonoSamples m;
  if (*kind == AudioKind::WAV) {
    MemorySource file(data);
    auto stream = ReadWAVStream(file);
    if (!stream) return kit::Fail(stream.error());
    const WAVStream& w = *stream;
    m.rate_ = w.SampleRate;
    m.channels_ = w.Channels;
    m.format_ = w.Format;
    m.bits_ = w.Bits;
    m.block_ = w.BlockAlign;
    m.sample_bytes_ = w.BytesPerSample;
    m.pcm_ = data.subspan(static_cast<size_t>(w.DataOffset), static_cast<size_t>(w.DataSize));
  } else {
    auto decoded = decodeMP3PCM(data);
    if (!decoded) return kit::Fail(decoded.error());
    const size_t count = decoded->PCM.size() / 2;
    m.rate_ = decoded->Rate;
    m.channels_ = mp3Channels(count);
    m.format_ = kFormatPCM;
    m.bits_ = 16;
    m.sample_bytes_ = 2;
    m.block_ = 2 * static_cast<size_t>(m.channels_);
    m.decoded_ = std::move(decoded->PCM);
    m.pcm_ = m.decoded_;
  }
  m.frames_ = static_cast<int64_t>(m.pcm_.size() / m.block_);
  return m;
}

void MonoSamples::Fill(int64_t first, std::span<double> out) const {
  const Layout layout = layoutOf(format_, bits_);
  const auto ch = static_cast<size_t>(channels_);
  withSampleDecoder(layout, format_, bits_, sample_bytes_, [&](auto sample) {
    for (size_t k = 0; k < out.size(); ++k) {
      const int64_t f = kit::SatAdd(first, static_cast<int64_t>(k));
      if (f < 0 || f >= frames_) {
        out[k] = 0;
        continue;
      }
      const uint8_t* frame = pcm_.data() + static_cast<size_t>(f) * block_;
      // toMono: one channel is copied; more are summed in channel order
      // and divided by their count.
      if (ch == 1) {
        out[k] = sample(frame);
        continue;
      }
      double sum = 0;
      for (size_t c = 0; c < ch; ++c) sum += sample(frame + c * sample_bytes_);
      out[k] = sum / static_cast<double>(ch);
    }
  });
}

// ---- Writing ----

Result<Bytes> encodeWAV(int64_t sample_rate, int64_t channels, std::span<const double> samples) {
  if (sample_rate <= 0 || channels <= 0) return kit::Fail("invalid audio parameters");
  // 44 + data size must fit the RIFF size field.
  constexpr uint64_t kMaxData = 4294967251;
  if (samples.size() > kMaxData / 2) return kit::Fail("audio is too large for a WAV file");
  const uint64_t dataSize = 2 * uint64_t{samples.size()};
  const auto rate = static_cast<uint64_t>(sample_rate);
  const auto ch = static_cast<uint64_t>(channels);
  Bytes out;
  out.reserve(static_cast<size_t>(44 + dataSize));
  const auto tag = [&out](const char* s) { out.insert(out.end(), s, s + 4); };
  // Header numbers keep their field's width; higher bits are dropped.
  tag("RIFF");
  putLE(out, dataSize + 36, 4);
  tag("WAVE");
  tag("fmt ");
  putLE(out, 16, 4);
  putLE(out, kFormatPCM, 2);
  putLE(out, ch, 2);
  putLE(out, rate, 4);
  putLE(out, rate * ch * 2, 4);
  putLE(out, ch * 2, 2);
  putLE(out, 16, 2);
  tag("data");
  putLE(out, dataSize, 4);
  for (double s : samples) {
    const double v = std::clamp(finiteOrZero(s), -1.0, 1.0) * 32767.0;
    putLE(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))), 2);
  }
  return out;
}

namespace {

// Frame i's mean goes to out[i]; out may be the samples' own buffer, as
// frame i is read (from index i * channels on) before out[i] is written.
void mixDown(size_t ch, const double* samples, size_t frames, double* out) {
  for (size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (size_t c = 0; c < ch; ++c) sum += samples[i * ch + c];
    out[i] = sum / static_cast<double>(ch);
  }
}

}  // namespace

std::vector<double> toMono(int64_t channels, std::span<const double> samples) {
  if (channels <= 1) return std::vector<double>(samples.begin(), samples.end());
  const auto ch = static_cast<size_t>(channels);
  std::vector<double> out(samples.size() / ch);
  mixDown(ch, samples.data(), out.size(), out.data());
  return out;
}

std::vector<double> toMono(int64_t channels, std::vector<double>&& samples) {
  std::vector<double> out = std::move(samples);
  if (channels <= 1) return out;
  const auto ch = static_cast<size_t>(channels);
  const size_t frames = out.size() / ch;
  mixDown(ch, out.data(), frames, out.data());
  out.resize(frames);
  out.shrink_to_fit();
  return out;
}

}  // namespace quillmora::spectrogram
