/*
 * Builds WAV files byte by byte and has lame and sox make real ones, then checks what the
 * decoders, the WAV writer and the mono mixers give back. The hand-made files go from a format
 * body through a chunk list to a whole file, so a table row can get one field wrong and keep the
 * rest right. Failures are compared by their exact message, and samples mostly by exact value,
 * since PCM scaling divides by powers of two. The mono mix on demand is held to the full decode
 * followed by the plain mix, bit for bit. Tests on real files need the outside tools and are
 * skipped without them.
 */
#include "quillmora/spectrogram/audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/spectrogram/png.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::spectrogram {
namespace {

using testkit::TempDir;

// ---- Hand-made WAV files ----

void PutLE(Bytes& b, uint64_t v, int width) {
  // Bits above `width` bytes are dropped. PutLE(b, 44100, 4) takes 0xAC44 and appends 44 AC 00 00.
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each byte is widened before its shift, so a top byte of 0x80 or more can't run into the sign of
// an int. The caller must have at least four bytes from `at` on; nothing here checks it.
uint64_t LE32At(const Bytes& b, size_t at) {
  return uint64_t{b[at]} | uint64_t{b[at + 1]} << 8 | uint64_t{b[at + 2]} << 16 | uint64_t{b[at + 3]} << 24;
}

// The size field is separate from the payload so that a case can claim more bytes than the file
// holds.
struct Chunk {
  std::string id;
  Bytes payload;
  int64_t size = -1;  // the size field; -1: the payload's length
};

// "RIFF" <any size> "WAVE" and the chunks, each padded to an even length.
Bytes RIFF(const std::vector<Chunk>& chunks, std::string_view form = "WAVE") {
  Bytes b = kit::ToBytes("RIFF");
  // The outer size stays 0 in every file built here, so the tests that decode these files also
  // hold the decoder to ignoring it.
  PutLE(b, 0, 4);
  b.insert(b.end(), form.begin(), form.end());
  for (const Chunk& c : chunks) {
    b.insert(b.end(), c.id.begin(), c.id.end());
    PutLE(b, c.size >= 0 ? static_cast<uint64_t>(c.size) : c.payload.size(), 4);
    b.insert(b.end(), c.payload.begin(), c.payload.end());
    // Padding goes by the bytes really written, not by the claimed size, and the size field
    // doesn't count it: a 3-byte chunk says 3 and takes up 4.
    if (c.payload.size() % 2 == 1) b.push_back(0);
  }
  return b;
}

// Gives the plain 16-byte format body. The block align is taken as passed, not worked out from
// channels and bits, so cases can make the two disagree or add padding to each frame.
Bytes Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t block_align, uint16_t bits) {
  Bytes f;
  PutLE(f, format, 2);
  PutLE(f, channels, 2);
  PutLE(f, rate, 4);
  PutLE(f, uint64_t{rate} * block_align, 4);
  PutLE(f, block_align, 2);
  PutLE(f, bits, 2);
  return f;
}

// The 40-byte extensible format chunk whose SubFormat GUID begins with
// `sub` (1 PCM, 3 float), as sox writes it.
Bytes FmtExtensible(uint16_t sub, uint16_t channels, uint32_t rate, uint16_t bits) {
  // Whole bytes per sample times channels: three channels of 24 bits give 9.
  const auto align = static_cast<uint16_t>(channels * (bits / 8));
  Bytes f = Fmt(0xFFFE, channels, rate, align, bits);
  // The 22 bytes that follow are 2 of valid bits, 4 of channel mask and 16 of SubFormat.
  PutLE(f, 22, 2);    // cbSize
  PutLE(f, bits, 2);  // valid bits
  PutLE(f, 0, 4);     // channel mask
  PutLE(f, sub, 2);
  // These 14 bytes complete the GUID after its two code bytes, which brings the body to 16 + 2 +
  // 22 = 40 bytes.
  const uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                            0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  f.insert(f.end(), rest, rest + sizeof rest);
  return f;
}

// The little-endian bytes of each float (float or double).
template <class T>
Bytes Floats(std::initializer_list<T> vs) {
  Bytes b;
  for (T v : vs) {
    // The bit pattern is copied as it is, so NaN and the infinities reach the file unchanged.
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    b.insert(b.end(), raw, raw + sizeof(T));
  }
  return b;
}
// The element type sets the sample width in the file: two values take 8 bytes here and 16 through
// Floats64.
Bytes Floats32(std::initializer_list<float> vs) { return Floats(vs); }
Bytes Floats64(std::initializer_list<double> vs) { return Floats(vs); }

Bytes WAV(const Bytes& fmt, const Bytes& data) { return RIFF({{"fmt ", fmt}, {"data", data}}); }

// Success becomes a string too, so one expected column serves both outcomes, and a mismatch prints
// the message that came instead.
std::string ErrorOf(const Result<DecodedAudio>& r) { return r ? std::string("<ok>") : r.error().message(); }

TEST(DecodeAudio, ChoosesTheDecoderOrFails) {
  // Two 8-bit mono samples at the midpoint 0x80: about the least that still decodes.
  const Bytes wav = WAV(Fmt(1, 1, 8000, 1, 8), {0x80, 0x80});
  struct Case {
    const char* what;
    Bytes data;
    std::string name;
    std::string error;  // "<ok>": decoded as WAV
  };
  // None of the inputs that expect this holds a playable frame, so the message itself proves that
  // the MP3 decoder was chosen.
  const std::string mp3Failure = "MP3 decoded no samples";
  // Content is tried before the name: a RIFF/WAVE start wins over a .mp3 name. The extension
  // counts only after the last slash and needs its dot, so neither "music.mp3/track" nor plain
  // "mp3" selects a decoder.
  const std::vector<Case> cases = {
      {"empty", {}, "a.wav", "audio file is empty"},
      {"RIFF first, whatever the name", wav, "song.mp3", "<ok>"},
      {"ID3 alone goes to the MP3 decoder", kit::ToBytes("ID3"), "x.bin", mp3Failure},
      {".MP3 in any case", kit::ToBytes("hello world"), "dir/Song.Mp3", mp3Failure},
      {"frame sync", {0xFF, 0xE3, 0x00}, "noext", mp3Failure},
      {"two bytes are too few for a sync", {0xFF, 0xE3}, "noext",
       "unsupported audio format: load a WAV or MP3 file"},
      {"RIFF of another form", RIFF({{"avih", Bytes(8)}}, "AVI "), "clip.avi",
       "unsupported audio format: load a WAV or MP3 file"},
      {"dot before the last slash", kit::ToBytes("hello world"), "music.mp3/track",
       "unsupported audio format: load a WAV or MP3 file"},
      {"no dot", kit::ToBytes("hello world"), "mp3", "unsupported audio format: load a WAV or MP3 file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(DecodeAudio(c.data, c.name)), c.error) << c.what;
  }
}

TEST(DecodeAudio, InputCap) {
  // One byte over the cap of 128 MiB, all zeros, so the content matches no format either; the size
  // error has to come first.
  Bytes big(static_cast<size_t>(kMaxAudioInputBytes) + 1, 0);
  EXPECT_EQ(ErrorOf(DecodeAudio(big, "a.wav")),
            "audio input is too large: 134217729 bytes exceeds 134217728 bytes");
  // At the cap the size passes and the content decides.
  big.pop_back();
  // The .wav name alone doesn't select the WAV decoder: zeros under it are still unsupported.
  EXPECT_EQ(ErrorOf(DecodeAudio(big, "a.wav")), "unsupported audio format: load a WAV or MP3 file");
}

TEST(DecodeWAV, Failures) {
  // A valid format body, so that a case using it fails for the one thing the case changes.
  const Bytes fmt16 = Fmt(1, 1, 8000, 2, 16);
  struct Case {
    const char* what;
    Bytes data;
    std::string error;
  };
  // One 16-bit sample over the cap; the length stays a whole number of blocks.
  Bytes bigData = WAV(fmt16, Bytes(static_cast<size_t>(kMaxDecodedAudioBytes) + 2, 0));
  // A format chunk under 16 bytes and an empty data chunk both count as absent rather than
  // malformed. The nine-channel row has the matching block align of 18, so only the channel count
  // is out of range. In the last row two 16-bit channels need 4 bytes per frame but the block
  // holds 2. The 0xFFFFFFFF size must be refused without the walk's position wrapping round.
  const std::vector<Case> cases = {
      {"short", kit::ToBytes("RIFF\0\0\0\0WAV"), "not a WAV file"},
      {"no WAVE", RIFF({{"fmt ", fmt16}}, "WAVX"), "not a WAV file"},
      {"chunk past the end", RIFF({{"fmt ", fmt16}, {"data", Bytes(4), 5}}), "invalid WAV chunk size"},
      {"huge chunk size", RIFF({{"LIST", Bytes(2), 0xFFFFFFFF}}), "invalid WAV chunk size"},
      {"fmt of 14 bytes", WAV(Bytes(fmt16.begin(), fmt16.begin() + 14), Bytes(4)),
       "WAV is missing fmt or data chunk"},
      {"data of 0 bytes", WAV(fmt16, {}), "WAV is missing fmt or data chunk"},
      {"no data chunk", RIFF({{"fmt ", fmt16}}), "WAV is missing fmt or data chunk"},
      {"no fmt chunk", RIFF({{"data", Bytes(4)}}), "WAV is missing fmt or data chunk"},
      {"nine channels", WAV(Fmt(1, 9, 8000, 18, 16), Bytes(18)), "unsupported WAV stream parameters"},
      {"no channels", WAV(Fmt(1, 0, 8000, 2, 16), Bytes(4)), "unsupported WAV stream parameters"},
      {"rate 0", WAV(Fmt(1, 1, 0, 2, 16), Bytes(4)), "unsupported WAV stream parameters"},
      {"block align below channels", WAV(Fmt(1, 4, 8000, 3, 8), Bytes(4)), "unsupported WAV stream parameters"},
      {"data over 64 MiB", bigData, "audio data is too large to decode safely"},
      {"under 8 bits", WAV(Fmt(1, 1, 8000, 1, 4), Bytes(4)), "unsupported WAV bit depth"},
      {"block too small for the samples", WAV(Fmt(1, 2, 8000, 2, 16), Bytes(4)), "unsupported WAV bit depth"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(decodeWAV(c.data)), c.error) << c.what;
  }
}

TEST(DecodeWAV, ChunkWalk) {
  const Bytes fmt8 = Fmt(1, 1, 8000, 1, 8);
  {
    // An odd-sized chunk is padded; the later data chunk wins; trailing
    // bytes too few for a chunk header end the walk.
    Bytes b = RIFF({{"data", {0x00}}, {"LIST", {1, 2, 3}}, {"fmt ", fmt8}, {"data", {0xFF, 0x80}}});
    b.insert(b.end(), {'j', 'u', 'n', 'k', 0});
    auto r = decodeWAV(b);
    ASSERT_TRUE(r) << r.error().message();
    // The first data chunk would have given a single -1.0. From the second, 0xFF gives (255 - 128)
    // / 128 = 0.9921875 and 0x80 gives 0.
    EXPECT_EQ(r->Samples, (std::vector<double>{0.9921875, 0.0}));
    EXPECT_EQ(r->SampleRate, 8000);
    EXPECT_EQ(r->Channels, 1);
  }
  {
    // A data chunk shorter than one block: no samples, no error.
    auto r = decodeWAV(WAV(Fmt(1, 2, 44100, 4, 16), {1, 2, 3}));
    // Two 16-bit channels make a 4-byte block, so 3 bytes hold no frame, yet the rate and channels
    // are still reported.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Samples.empty());
    EXPECT_EQ(r->Channels, 2);
  }
  {
    // A partial last frame is ignored; block align larger than the samples
    // skips the padding of each frame.
    auto r = decodeWAV(WAV(Fmt(1, 2, 8000, 3, 8), {0x00, 0xFF, 0x55, 0x80, 0x00, 0x55, 0x00}));
    ASSERT_TRUE(r) << r.error().message();
    // Seven bytes in blocks of 3 give two frames, 00 FF 55 and 80 00 55, with one byte left over.
    // The 55s are padding, and the result would hold a value near -0.34 if one were read as a
    // sample.
    EXPECT_EQ(r->Samples, (std::vector<double>{-1.0, 0.9921875, 0.0, -1.0}));
  }
}

TEST(DecodeWAV, SampleFormats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Bytes fmt;
    Bytes data;
    std::vector<double> want;
  };
  // Integers are scaled by 2^(bits - 1), so the most negative value gives exactly -1 and the
  // largest stays one step below 1; 8-bit samples are unsigned and have 128 taken off first.
  // Floats aren't clipped: -2.0 comes through. A layout with no known reading still gives one
  // sample per slot, all 0, so the length of the sound holds.
  const std::vector<Case> cases = {
      {"8-bit", Fmt(1, 1, 8000, 1, 8), {0x00, 0x80, 0xFF}, {-1.0, 0.0, 0.9921875}},
      {"16-bit", Fmt(1, 1, 8000, 2, 16), {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}, {-1.0, 32767.0 / 32768, -1.0 / 32768}},
      {"24-bit sign from bit 23",
       Fmt(1, 1, 8000, 3, 24),
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00},
       {-1.0, 8388607.0 / 8388608, 1.0 / 8388608}},
      {"32-bit", Fmt(1, 1, 8000, 4, 32), {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}, {-1.0, 0.5}},
      {"float 32 passes unchanged", Fmt(3, 1, 8000, 4, 32), Floats32({1.5f, -0.25f}), {1.5, -0.25}},
      {"float 64", Fmt(3, 1, 8000, 8, 64), Floats64({-2.0, 0.125}), {-2.0, 0.125}},
      {"non-finite floats read as 0", Fmt(3, 1, 8000, 8, 64), Floats64({nan, inf, -inf, 0.5}),
       {0.0, 0.0, 0.0, 0.5}},
      {"non-finite float 32", Fmt(3, 1, 8000, 4, 32),
       Floats32({std::numeric_limits<float>::infinity(), 0.25f}), {0.0, 0.25}},
      {"12 bits decode as silence", Fmt(1, 1, 8000, 2, 12), {0xFF, 0x7F, 0x01, 0x00}, {0.0, 0.0}},
      {"unknown format code decodes as silence", Fmt(2, 1, 8000, 2, 16), {0xFF, 0x7F}, {0.0}},
      {"float of 16 bits decodes as silence", Fmt(3, 1, 8000, 2, 16), {0xFF, 0x7F}, {0.0}},
      {"extensible PCM 24-bit", FmtExtensible(1, 1, 48000, 24), {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0},
       {0.5, -0.5}},
      {"extensible float", FmtExtensible(3, 2, 48000, 32), Floats32({0.75f, -1.25f}), {0.75, -1.25}},
      {"extensible without a SubFormat stays unknown",
       [] {
         // With an extension size of 0 the body is 18 bytes and carries no SubFormat. The data
         // would read as 0x3FFF, about half scale, if the decoder took it for PCM, so the 0 shows
         // that it didn't.
         Bytes f = Fmt(0xFFFE, 1, 8000, 2, 16);
         PutLE(f, 0, 2);
         return f;
       }(),
       {0xFF, 0x3F},
       {0.0}},
  };
  for (const Case& c : cases) {
    auto r = decodeWAV(WAV(c.fmt, c.data));
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    // NaN compares unequal to everything, so a NaN let through would fail here.
    EXPECT_EQ(r->Samples, c.want) << c.what;
  }
}

TEST(DecodeWAVSample, TooFewBytesReadAsZero) {
  const uint8_t b[3] = {0xFF, 0xFF, 0x7F};
  // A 16-bit sample needs two bytes and a 32-bit one four, whether integer or float; with fewer in
  // the view the result is 0 and nothing past its end is read. The last check gives 24 bits
  // exactly the three bytes they need: 0x7FFFFF over 2^23.
  EXPECT_EQ(decodeWAVSample(ByteView(b, 1), 1, 16), 0.0);
  EXPECT_EQ(decodeWAVSample(ByteView(b, 3), 1, 32), 0.0);
  EXPECT_EQ(decodeWAVSample(ByteView(b, 3), 3, 32), 0.0);
  EXPECT_EQ(decodeWAVSample(ByteView(b, 3), 1, 24), 8388607.0 / 8388608);
}

// ---- Writing ----

TEST(EncodeWAV, HeaderOfNoSamples) {
  auto r = encodeWAV(44100, 2, {});
  ASSERT_TRUE(r);
  Bytes want = kit::ToBytes("RIFF");
  // The RIFF size counts what follows it: 4 for "WAVE", 8 + 16 for the format chunk and 8 for the
  // data header make 36, with no sample bytes.
  PutLE(want, 36, 4);
  for (char c : std::string("WAVEfmt ")) want.push_back(static_cast<uint8_t>(c));
  PutLE(want, 16, 4);
  PutLE(want, 1, 2);
  PutLE(want, 2, 2);
  PutLE(want, 44100, 4);
  // Bytes per second: 44100 frames of 2 channels at 2 bytes each. The block align on the next line
  // is 2 * 2 = 4.
  PutLE(want, 176400, 4);
  PutLE(want, 4, 2);
  PutLE(want, 16, 2);
  for (char c : std::string("data")) want.push_back(static_cast<uint8_t>(c));
  PutLE(want, 0, 4);
  EXPECT_EQ(*r, want);
}

TEST(EncodeWAV, SampleValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> in = {1.0, 2.0, -1.0, -3.0, 0.5, -0.5, 0.0, nan, inf, -inf, 1.0 / 65534, -1.0 / 65534};
  // Finite values are clamped to -1..1, multiplied by 32767 and rounded with halves away from
  // zero: 0.5 gives 16383.5 and so 16384, and 1/65534 gives 0.5 and so 1. -1.0 becomes -32767, not
  // -32768. The infinities are written as 0 like NaN, not clamped to full scale.
  const std::vector<int16_t> want = {32767, 32767, -32767, -32767, 16384, -16384, 0, 0, 0, 0, 1, -1};
  auto r = encodeWAV(8000, 1, in);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 44 + 2 * in.size());
  // Twelve samples take 24 bytes, so the two size fields read 60 and 24 in a file of 68 bytes.
  EXPECT_EQ(LE32At(*r, 4), 36 + 2 * in.size());
  EXPECT_EQ(LE32At(*r, 40), 2 * in.size());
  for (size_t i = 0; i < want.size(); ++i) {
    int16_t v;
    std::memcpy(&v, r->data() + 44 + 2 * i, 2);
    EXPECT_EQ(v, want[i]) << "sample " << i << " = " << in[i];
  }
}

TEST(EncodeWAV, Failures) {
  EXPECT_EQ(encodeWAV(0, 1, {}).error().message(), "invalid audio parameters");
  EXPECT_EQ(encodeWAV(8000, 0, {}).error().message(), "invalid audio parameters");
  EXPECT_EQ(encodeWAV(-1, 2, {}).error().message(), "invalid audio parameters");
  // The size is tested before a sample is read, so a view longer than any
  // real buffer is never touched.
  static const double one = 0;
  // The samples alone would fit a 32-bit size, but 2 * 2147483626 + 44 = 4294967296 is one more
  // than 32 bits can hold, so the header has to be counted as well.
  EXPECT_EQ(encodeWAV(8000, 1, std::span<const double>(&one, 2147483626)).error().message(),
            "audio is too large for a WAV file");
}

TEST(EncodeWAV, RoundTripsThroughTheDecoder) {
  const std::vector<double> in = {0.0, 0.25, -0.25, 0.999, -0.999, 0.1};
  auto w = encodeWAV(22050, 2, in);
  ASSERT_TRUE(w);
  auto d = DecodeAudio(*w, "x.wav");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->SampleRate, 22050);
  EXPECT_EQ(d->Channels, 2);
  // The two scales cost up to one step and the rounding half a step, within the two steps allowed
  // below. 0.999 is written as 32734 and read back as about 0.998962.
  ASSERT_EQ(d->Samples.size(), in.size());
  // Written as x * 32767, read as x / 32768.
  for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(d->Samples[i], in[i], 2.0 / 32767) << i;
}

TEST(ToMono, MeansOfFrames) {
  // Seven samples hold three stereo frames; the leftover 9 is dropped, not averaged as half a
  // frame.
  EXPECT_EQ(toMono(2, std::vector<double>{1, 0, 0.5, 0.5, -1, 0, 9}), (std::vector<double>{0.5, 0.5, -0.5}));
  EXPECT_EQ(toMono(1, std::vector<double>{0.1, 0.2}), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(toMono(3, std::vector<double>{0.5, 0.25, 0.75, 1}), (std::vector<double>{0.5}));
  // Seven samples are less than one frame of eight channels, so the mix is empty.
  EXPECT_TRUE(toMono(8, std::vector<double>(7, 1.0)).empty());
  // In the samples' own buffer: the same values.
  const std::vector<double> five = {0.1, 0.7, -0.3, 0.2, 0.9, -0.9, 0.4, 0.4, 0.05, 0.15, 1};
  // Eleven samples leave a partial last frame at 2, 3 and 5 channels, so both overloads have to
  // drop the same tail. The copy is made afresh each time because toMono takes it over.
  for (int64_t ch : {1, 2, 3, 5}) {
    std::vector<double> copy = five;
    EXPECT_EQ(toMono(ch, std::move(copy)), toMono(ch, std::span<const double>(five))) << ch;
  }
}

// ---- The mono mix on demand ----

// Random data bytes (floats of every kind, NaN and infinities included)
// in every layout: DecodeMono gives, bit for bit, toMono of DecodeAudio's
// samples, with 0 for frames outside the sound.
Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    // The multiplication wraps modulo 2^32 by design. A given seed gives the same bytes on every
    // run, so a failure can be repeated. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Runs both decoders on the same input. They must agree on success or failure, then on the error
// itself, or on rate, channels, length and every frame.
void ExpectMonoOfDecoded(const Bytes& file, std::string_view name, const std::string& what) {
  auto decoded = DecodeAudio(file, name);
  auto mono = DecodeMono(file, name);
  ASSERT_EQ(mono.has_value(), decoded.has_value()) << what;
  if (!decoded) {
    EXPECT_EQ(mono.error(), decoded.error()) << what;
    return;
  }
  const std::vector<double> want = toMono(decoded->Channels, decoded->Samples);
  EXPECT_EQ(mono->SampleRate(), decoded->SampleRate) << what;
  EXPECT_EQ(mono->Channels(), decoded->Channels) << what;
  ASSERT_EQ(mono->Frames(), static_cast<int64_t>(want.size())) << what;
  // Five slots more than there are frames, filled from frame -2: two fall before the sound and
  // three after it. They start at 1.0, so a slot that Fill leaves alone can't pass for silence.
  std::vector<double> got(want.size() + 5, 1.0);
  mono->Fill(-2, got);
  for (size_t k = 0; k < got.size(); ++k) {
    // k >= 2 is tested first because k - 2 on an unsigned k would wrap for the first two slots.
    const double w = k >= 2 && k - 2 < want.size() ? want[k - 2] : 0.0;
    // Comparing bits tells 0.0 from -0.0, which == would take as equal.
    ASSERT_EQ(std::bit_cast<uint64_t>(got[k]), std::bit_cast<uint64_t>(w)) << what << " frame " << k - 2;
  }
}

TEST(DecodeMono, IsTheMixOfTheDecodedSamples) {
  struct Case {
    const char* what;
    Bytes fmt;
    size_t data;
  };
  // Some lengths aren't whole frames: 4003 bytes of 16-bit stereo are 1000 frames and 3 bytes, and
  // 905 bytes at 9 per frame are 100 frames and 5. The odd ones also get a pad byte after the data
  // chunk, which mustn't be mixed in.
  const std::vector<Case> cases = {
      {"8-bit mono", Fmt(1, 1, 8000, 1, 8), 301},
      {"16-bit stereo", Fmt(1, 2, 44100, 4, 16), 4003},
      {"24-bit three channels", Fmt(1, 3, 48000, 9, 24), 905},
      {"32-bit stereo", Fmt(1, 2, 8000, 8, 32), 800},
      {"float mono", Fmt(3, 1, 8000, 4, 32), 4000},
      {"double stereo", Fmt(3, 2, 8000, 16, 64), 1600},
      {"extensible 24-bit stereo", FmtExtensible(1, 2, 8000, 24), 600},
      {"extensible float five channels", FmtExtensible(3, 5, 8000, 32), 2000},
      {"padded frames", Fmt(1, 2, 8000, 6, 16), 600},
      {"unknown format: silence", Fmt(2, 2, 8000, 4, 16), 400},
      {"12 bits: silence", Fmt(1, 2, 8000, 4, 12), 400},
      {"eight channels", Fmt(1, 8, 8000, 16, 16), 1600},
  };
  for (const Case& c : cases) {
    // The length doubles as the seed, so rows of different lengths get different data.
    ExpectMonoOfDecoded(WAV(c.fmt, RandomBytes(c.data, static_cast<uint32_t>(c.data))), "a.wav", c.what);
  }
  // Failures are DecodeAudio's.
  ExpectMonoOfDecoded({}, "a.wav", "empty");
  ExpectMonoOfDecoded(kit::ToBytes("plain text"), "a.txt", "not audio");
  ExpectMonoOfDecoded(WAV(Fmt(1, 9, 8000, 18, 16), Bytes(36)), "a.wav", "nine channels");
}

// A source that serves a WAV header and claims far more bytes after it,
// counting what is read.
class CountingSource final : public ByteSource {
 public:
  CountingSource(Bytes head, uint64_t size) : head_(std::move(head)), size_(size) {}
  uint64_t Size() const override { return size_; }
  Result<ByteView> Read(uint64_t off, size_t n) override {
    // Counts what was asked for, not what was returned, so one oversized request shows up even
    // near the end.
    read_ += n;
    // A read is cut at the claimed size and is empty from there on. Bytes past the real head come
    // back as 0.
    buf_.assign(static_cast<size_t>(std::min<uint64_t>(n, off < size_ ? size_ - off : 0)), 0);
    for (size_t k = 0; k < buf_.size() && off + k < head_.size(); ++k) buf_[k] = head_[static_cast<size_t>(off) + k];
    // The view points into buf_, which the next Read overwrites, so a reader must take what it
    // needs before reading again.
    return ByteView(buf_);
  }
  uint64_t read() const { return read_; }

 private:
  Bytes head_, buf_;
  uint64_t size_;
  uint64_t read_ = 0;
};

// The walk reads chunk headers and the format fields only: a data chunk
// over 64 MiB is refused, a chunk past the end too, a good stream is
// described, all from a few dozen bytes.
TEST(ReadWAVStream, ReadsOnlyHeaders) {
  // Ends with a bare data header, so the samples exist only as a claim. The head is 12 + 18 + 24 +
  // 8 = 62 bytes: form, LIST, format and data header.
  const auto head = [](uint64_t data_size) {
    Bytes b = RIFF({{"LIST", Bytes(10, 'x')}, {"fmt ", Fmt(1, 2, 44100, 4, 16)}});
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    PutLE(b, data_size, 4);
    return b;
  };
  struct Case {
    uint64_t data_size, file_size;
    const char* error;  // nullptr: a stream
  } cases[] = {
      {67108865, 67108865, "audio data is too large to decode safely"},
      {67108865, 67108864, "invalid WAV chunk size"},
      {67108864, 67108864, nullptr},
  };
  for (const auto& c : cases) {
    const Bytes h = head(c.data_size);
    CountingSource src(h, h.size() + c.file_size);
    auto w = ReadWAVStream(src);
    // The whole head is 62 bytes, so this bound leaves no room to read into the data.
    EXPECT_LE(src.read(), 64u) << c.data_size;
    if (c.error != nullptr) {
      ASSERT_FALSE(w) << c.data_size;
      EXPECT_EQ(w.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->DataOffset, h.size());
    EXPECT_EQ(w->DataSize, c.data_size);
    EXPECT_EQ(w->Channels, 2);
    EXPECT_EQ(w->SampleRate, 44100u);
    EXPECT_EQ(w->BlockAlign, 4);
    EXPECT_EQ(w->Bits, 16);
  }
}

// ---- Real files from sox and lame ----

class AudioTools : public ::testing::Test {
 protected:
  // The skip returns from SetUp at once, so the directory is checked only when sox is there, and
  // GoogleTest then doesn't run the test body.
  void SetUp() override {
    if (!testkit::HaveTool("sox")) GTEST_SKIP() << "sox is not installed";
    ASSERT_TRUE(tmp_.ok());
  }
  // GoogleTest builds a new fixture for each test, so tests don't share a directory; the cases
  // inside one test do, and overwrite each other's files.
  TempDir tmp_{"quillmora-audio"};
};

// sox -D (no dither): a 440 Hz sine at half scale, 0.05 s at 8000 Hz, in each
// encoding; every decoded sample lies within one step of the depth from
// the generating sine.
TEST_F(AudioTools, SoxWAVsOfEveryDepthMatchTheSine) {
  struct Case {
    const char* args;
    int fmtCode;  // the format code sox writes
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"-e unsigned-integer -b 8", 1, 1.0 / 128},
      {"-e signed-integer -b 16", 1, 1.0 / 32768},
      {"-e signed-integer -b 24", 0xFFFE, 1.0 / 8388608},
      {"-e signed-integer -b 32", 0xFFFE, 1e-8},
      {"-e floating-point -b 32", 3, 1e-6},
      {"-e floating-point -b 64", 3, 1e-6},
      {"-t wavpcm -e signed-integer -b 24", 1, 1.0 / 8388608},
  };
  constexpr int kRate = 8000;
  for (const Case& c : cases) {
    const std::string path = tmp_.Path("sine.wav");
    testkit::Shell(std::string("sox -D -r 8000 -n -c 1 ") + c.args + " " + path + " synth 0.05 sine 440 vol 0.5");
    // A fatal assertion inside a helper leaves only that helper, so the test has to ask and stop
    // itself; otherwise it would go on to a missing or stale file.
    if (HasFatalFailure()) return;
    const Bytes file = testkit::ReadBytes(path);
    ASSERT_GE(file.size(), 22u);
    // The format code lies at byte 20, after the 12-byte RIFF header and the 8-byte chunk header.
    // Checking it shows that the row really covers the plain or the extensible form it is meant
    // for.
    EXPECT_EQ(file[20] | file[21] << 8, c.fmtCode) << c.args;
    auto r = DecodeAudio(file, "sine.wav");
    ASSERT_TRUE(r) << c.args << ": " << r.error().message();
    EXPECT_EQ(r->SampleRate, kRate);
    EXPECT_EQ(r->Channels, 1);
    ASSERT_EQ(r->Samples.size(), 400u) << c.args;
    double worst = 0;
    for (size_t i = 0; i < r->Samples.size(); ++i) {
      const double want = 0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / kRate);
      worst = std::max(worst, std::abs(r->Samples[i] - want));
    }
    EXPECT_LE(worst, c.tolerance + 1e-7) << c.args;
  }
}

// Three channels of different waves: sox writes them in the extensible form
// and its own raw 64-bit float conversion of the file is the reference.
TEST_F(AudioTools, SoxMultiChannelMatchesSoxsOwnDecoding) {
  const std::string path = tmp_.Path("multi.wav");
  const std::string raw = tmp_.Path("multi.f64");
  // A different wave in each channel makes swapped or shifted channels show up as wrong values.
  testkit::Shell("sox -D -r 16000 -n -c 3 -b 24 " + path + " synth 0.01 sine 300 square 1000 sawtooth 50 vol 0.5");
  testkit::Shell("sox -D " + path + " -t f64 " + raw);
  if (HasFatalFailure()) return;
  const Bytes file = testkit::ReadBytes(path);
  const Bytes ref = testkit::ReadBytes(raw);
  ASSERT_GE(file.size(), 22u);
  EXPECT_EQ(file[20] | file[21] << 8, 0xFFFE);
  auto r = DecodeAudio(file, "multi.wav");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Channels, 3);
  EXPECT_EQ(r->SampleRate, 16000);
  ASSERT_EQ(r->Samples.size(), 3u * 160);
  // The reference has no header, just 8 bytes per sample: 480 samples make 3840 bytes. The copy in
  // the loop relies on this length.
  ASSERT_EQ(ref.size(), 8 * r->Samples.size());
  for (size_t i = 0; i < r->Samples.size(); ++i) {
    double want;
    std::memcpy(&want, ref.data() + 8 * i, 8);
    // One 24-bit step is about 1.2e-7, over a hundred times this bound, so a sample that is off by
    // a single step fails.
    EXPECT_NEAR(r->Samples[i], want, 1e-9) << "sample " << i;
  }
}

class MP3Tools : public AudioTools {
 protected:
  void SetUp() override {
    AudioTools::SetUp();
    // A skip in the base SetUp returns here normally, so it has to be asked for. sox is needed as
    // well, since it makes lame's input.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testkit::HaveTool("lame")) GTEST_SKIP() << "lame is not installed";
  }
};

TEST_F(MP3Tools, RateChannelsAndDuration) {
  struct Case {
    const char* what;
    int rate;
    int channels;
    const char* lameArgs;
  };
  const std::vector<Case> cases = {
      {"MPEG-1 stereo", 44100, 2, "-b 128"},
      {"MPEG-1 mono comes out doubled", 48000, 1, "-m m -b 64"},
      {"MPEG-2", 22050, 2, "-b 64"},
      {"MPEG-2.5", 8000, 1, "-m m -b 16"},
  };
  for (const Case& c : cases) {
    const std::string wav = tmp_.Path("in.wav");
    const std::string mp3 = tmp_.Path("out.mp3");
    testkit::Shell("sox -D -r " + std::to_string(c.rate) + " -n -c " + std::to_string(c.channels) + " -b 16 " +
                   wav + " synth 1 sine 1000 vol 0.5");
    testkit::Shell(std::string("lame --quiet ") + c.lameArgs + " " + wav + " " + mp3);
    if (HasFatalFailure()) return;
    auto r = DecodeAudio(testkit::ReadBytes(mp3), "out.mp3");
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->SampleRate, c.rate) << c.what;
    // Two channels come out even for a mono stream; the loop below then requires both to be equal
    // in every frame.
    EXPECT_EQ(r->Channels, 2) << c.what;
    // The encoder's delay and padding are taken off where the stream's
    // header says how much (lame --decode leaves as much or more at the
    // lowest rates): within two frames of one second.
    const double frames = static_cast<double>(r->Samples.size()) / 2;
    // The bound is a fixed number of samples, so it widens as the rate falls: about 0.05 s at
    // 44100 Hz and 0.29 s at 8000 Hz.
    EXPECT_NEAR(frames / c.rate, 1.0, 2 * 1152.0 / c.rate) << c.what;
    double peak = 0;
    for (size_t i = 0; i < r->Samples.size(); i += 2) {
      peak = std::max(peak, std::abs(r->Samples[i]));
      if (c.channels == 1) {
        ASSERT_EQ(r->Samples[i], r->Samples[i + 1]) << c.what << " frame " << i / 2;
      }
    }
    EXPECT_NEAR(peak, 0.5, 0.06) << c.what;
  }
}

// The mono mix on demand of lame's stereo and mono streams is that of the
// decoded samples.
TEST_F(MP3Tools, MonoIsTheMixOfTheDecodedSamples) {
  for (const char* args : {"-b 128", "-m m -b 64"}) {
    const std::string wav = tmp_.Path("in.wav");
    const std::string mp3 = tmp_.Path("out.mp3");
    // The two channels carry different tones, so a mix that took just one of them would differ
    // from the mean.
    testkit::Shell("sox -D -r 22050 -n -c 2 -b 16 " + wav + " synth 1 sine 1000 sine 3000 vol 0.5");
    testkit::Shell(std::string("lame --quiet ") + args + " " + wav + " " + mp3);
    if (HasFatalFailure()) return;
    ExpectMonoOfDecoded(testkit::ReadBytes(mp3), "out.mp3", args);
  }
}

// A stream behind an ID3v2 tag (a title and album art, as lame writes them)
// decodes to the same samples as the stream alone: the tag is skipped.
TEST_F(MP3Tools, ID3v2TagIsSkipped) {
  const std::string wav = tmp_.Path("in.wav");
  const std::string plain = tmp_.Path("plain.mp3");
  const std::string tagged = tmp_.Path("tagged.mp3");
  // Four RGBA pixels of 4 bytes each: a small but valid picture for the tag to carry.
  auto png = EncodePNG(Bytes(2 * 2 * 4, 0x7F), 2, 2);
  ASSERT_TRUE(png);
  const std::string art = tmp_.Write("art.png", *png);
  testkit::Shell("sox -D -r 44100 -n -c 1 -b 16 " + wav + " synth 0.5 sine 1000 vol 0.5");
  testkit::Shell("lame --quiet -b 64 " + wav + " " + plain);
  testkit::Shell("lame --quiet -b 64 --id3v2-only --tt Title --ti " + art + " " + wav + " " + tagged);
  if (HasFatalFailure()) return;
  const Bytes taggedBytes = testkit::ReadBytes(tagged);
  // Without this check a lame that wrote no tag would leave two like files, and the comparison
  // would prove nothing.
  ASSERT_TRUE(taggedBytes.size() > 3 && taggedBytes[0] == 'I' && taggedBytes[1] == 'D' && taggedBytes[2] == '3');
  auto a = DecodeAudio(testkit::ReadBytes(plain), "plain.mp3");
  // The .bin name gives no hint, so the leading "ID3" has to pick the MP3 decoder.
  auto b = DecodeAudio(taggedBytes, "tagged.bin");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->SampleRate, 44100);
  // Two empty results would also compare equal, so the samples must be there first.
  EXPECT_FALSE(b->Samples.empty());
  EXPECT_EQ(b->Samples, a->Samples);
}

// Decoded output over 64 MiB fails: one silent 32 kbit/s frame at 48 kHz
// (96 bytes, 4608 bytes of stereo output) repeated.
TEST_F(MP3Tools, DecodedOutputCap) {
  const std::string wav = tmp_.Path("silence.wav");
  const std::string mp3 = tmp_.Path("silence.mp3");
  testkit::Shell("sox -r 48000 -n -c 1 -b 16 " + wav + " trim 0 0.5");
  // -t leaves out lame's own info frame. At 48 kHz a frame lasts 24 ms, which at 32 kbit/s is
  // exactly 96 bytes, so frames can be cut at multiples of 96.
  testkit::Shell("lame --quiet -t -m m -b 32 --resample 48 " + wav + " " + mp3);
  if (HasFatalFailure()) return;
  const Bytes one = testkit::ReadBytes(mp3);
  ASSERT_GE(one.size(), 96u * 8);
  // The sixth frame, away from the start of the stream; the 0xFF check below confirms that the cut
  // falls on a frame's sync byte.
  const Bytes frame(one.begin() + 96 * 5, one.begin() + 96 * 6);
  ASSERT_EQ(frame[0], 0xFF);
  Bytes big;
  // 67108864 / 4608 is 14563 whole frames, plus 2 makes 14565, which decode to 67115520 bytes. One
  // frame fewer would still be over the cap. The input is only about 1.4 MB, far below the input
  // cap, so the error has to come from the output.
  const size_t frames = static_cast<size_t>(kMaxDecodedAudioBytes) / 4608 + 2;
  for (size_t i = 0; i < frames; ++i) big.insert(big.end(), frame.begin(), frame.end());
  EXPECT_EQ(ErrorOf(DecodeAudio(big, "x.mp3")), "decoded MP3 is too large to process safely");
  // Well under the cap the same frames decode.
  big.resize(96 * 100);
  auto r = DecodeAudio(big, "x.mp3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SampleRate, 48000);
}

}  // namespace
}  // namespace quillmora::spectrogram
