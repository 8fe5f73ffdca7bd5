// "spectrogram-view" through the real server: a sox sine drawn as a PNG that
// pngcheck accepts and whose brightest row is the sine's, the summary, a
// patched document, and the errors a client sees.
#include <png.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace json = kit::json;
using testkit::Enc;
using testkit::Get;
using testkit::Int;
using testkit::Text;

// Each test loads a file first and then calls the tool, because the tool takes no file name and
// draws whichever document is current.
class SpectrogramViewE2E : public testing::ServerTest {
 protected:
  SpectrogramViewE2E() : ServerTest("quillmora-spectrogram-e2e") {}
};

// The text of a number member (reals arrive as their literal).
std::string Num(const json::Value& v) {
  // Comparing the literal checks how a real is written, so 0.5 must arrive as "0.5" with no
  // rounding tolerance.
  if (v.kind() == json::Value::Kind::Number) return v.as_number_text();
  ADD_FAILURE() << "not a number";
  return {};
}

TEST_F(SpectrogramViewE2E, SineAsPNG) {
  if (!testkit::HaveTool("sox")) GTEST_SKIP() << "sox is not installed";
  const std::string wav = tmp_.Path("sine.wav");
  testkit::Shell("sox -D -r 44100 -n -c 2 -b 16 " + wav + " synth 1 sine 2002.588 vol 0.5");
  if (HasFatalFailure()) return;
  ASSERT_NE(srv_.LoadFile(wav).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("spectrogram-view", "{}");
  const std::string enc = Enc(r);
  // Three members in ascending order; the summary's twelve likewise.
  EXPECT_EQ(enc.rfind("{\"mime\":\"image/png\",\"pngBase64\":\"", 0), 0u) << enc.substr(0, 80);
  const size_t at = enc.find(",\"summary\":{");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(enc.substr(at),
            ",\"summary\":{\"aspectRatio\":1,\"channels\":2,\"durationSec\":1,\"dynamicRange\":80,\"fftSize\":2048,"
            "\"height\":1024,\"maxHz\":22050,\"minHz\":0,\"mode\":\"audio-to-spectrogram\",\"pngBytes\":" +
                std::to_string(Int(Get(Get(r, "summary"), "pngBytes"))) + ",\"sampleRate\":44100,\"width\":83}}");

  auto png = kit::Base64Decode(Text(Get(r, "pngBase64")));
  ASSERT_TRUE(png);
  EXPECT_EQ(static_cast<int64_t>(png->size()), Int(Get(Get(r, "summary"), "pngBytes")));
  const std::string path = tmp_.Write("view.png", *png);
  if (testkit::HaveTool("pngcheck")) {
    const std::string out = testkit::RunOk("pngcheck " + path);
    // Opaque: written as RGB.
    EXPECT_NE(out.find("OK: " + path + " (83x1024, 24-bit RGB,"), std::string::npos) << out;
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, png->data(), png->size()), 0) << image.message;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr), 0) << image.message;
  ASSERT_EQ(image.width, 83u);
  ASSERT_EQ(image.height, 1024u);
  // The brightest row of a middle column is the sine's bin.
  const size_t x = 41;
  size_t best = 0;
  int bestScore = -1;
  for (size_t y = 0; y < 1024; ++y) {
    const uint8_t* p = px.data() + 4 * (y * 83 + x);
    if (p[0] + p[1] > bestScore) {
      bestScore = p[0] + p[1];
      best = y;
    }
  }
  EXPECT_EQ(best, 930u);
}

TEST_F(SpectrogramViewE2E, OptionsReachTheEngine) {
  // Half a second of silence at 8 kHz, 16-bit mono.
  std::string wav = "RIFF";
  // Appends the low n bytes of v, lowest first, as WAV fields need: 8000 in four bytes is 40 1f 00
  // 00.
  const auto le = [&wav](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The RIFF size counts what follows it: 4 for "WAVE", 24 for the fmt chunk, 8 for the data
  // header and 8000 of samples.
  le(36 + 8000, 4);
  wav += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(8000, 4);
  le(16000, 4);
  le(2, 2);
  le(16, 2);
  wav += "data";
  le(8000, 4);
  wav.append(8000, '\0');
  ASSERT_NE(srv_.LoadFile(tmp_.Write("quiet.wav", wav)).kind(), json::Value::Kind::Null);
  // Numbers sent as text are read as numbers, and the unreadable brightness does not fail the
  // call. Out-of-range values come back adjusted: 300 becomes 256, and the band 5000 to 1 becomes
  // 3990 to 4000, the top being half the sample rate.
  const json::Value r = srv_.Tool(
      "spectrogram-view",
      R"({"fftSize":"300","height":100,"maxWidth":"70","aspectRatio":0.5,"minHz":5000,"maxHz":1,"brightness":"x"})");
  const json::Value& s = Get(r, "summary");
  EXPECT_EQ(Int(Get(s, "fftSize")), 256);
  EXPECT_EQ(Int(Get(s, "height")), 50);
  // (4000 - 256) / 64 + 1 = 59 frames, under the 70 allowed.
  EXPECT_EQ(Int(Get(s, "width")), 59);
  EXPECT_EQ(Num(Get(s, "aspectRatio")), "0.5");
  EXPECT_EQ(Num(Get(s, "minHz")), "3990");
  EXPECT_EQ(Num(Get(s, "maxHz")), "4000");
  EXPECT_EQ(Num(Get(s, "durationSec")), "0.5");
  EXPECT_EQ(Int(Get(s, "channels")), 1);
}

TEST_F(SpectrogramViewE2E, PatchedBytesAreDrawn) {
  // "RIFX" is no WAV; patched to "RIFF" it is.
  std::string wav = "RIFX";
  // The explicit length keeps the embedded zero bytes. The data chunk holds two 16-bit samples,
  // far less than one frame, which still gives a picture one column wide.
  wav += std::string("\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\x04\0\0\0\0\0\0\0",
                     44);
  ASSERT_NE(srv_.LoadFile(tmp_.Write("patched.bin", wav)).kind(), json::Value::Kind::Null);
  EXPECT_EQ(srv_.ToolError("spectrogram-view", "{}"), "unsupported audio format: load a WAV or MP3 file");
  // Offset 3 is the "X", and hex 46 is "F". The view reads the working copy, so the edit counts
  // without loading the file again.
  srv_.Result("QuillmoraSetByte", "[3, \"46\"]");
  const json::Value r = srv_.Tool("spectrogram-view", "{}");
  EXPECT_EQ(Int(Get(Get(r, "summary"), "sampleRate")), 8000);
  EXPECT_EQ(Int(Get(Get(r, "summary"), "width")), 1);
}

TEST_F(SpectrogramViewE2E, Errors) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  // The last case declares 9 data bytes but ends right after the chunk header.
  const std::vector<Case> cases = {
      {"empty.wav", "", "audio file is empty"},
      {"notes.txt", "not audio", "unsupported audio format: load a WAV or MP3 file"},
      {"tag.mp3", "ID3", "MP3 decoded no samples"},
      {"short.wav", std::string("RIFF\0\0\0\0WAVEdata\x09\0\0\0", 20), "invalid WAV chunk size"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(srv_.LoadFile(tmp_.Write(c.name, c.data)).kind(), json::Value::Kind::Null) << c.name;
    EXPECT_EQ(srv_.ToolError("spectrogram-view", "{}"), c.error) << c.name;
  }
  // One byte over the cap of 134217728. Both sizes round to 128.0 MiB, so the message shows the
  // same figure twice.
  ASSERT_NE(srv_.LoadFile(tmp_.WriteZeros("big.wav", 134217729)).kind(), json::Value::Kind::Null);
  EXPECT_EQ(srv_.ToolError("spectrogram-view", "{}"),
            "audio file is too large for this operation: 128.0 MiB exceeds 128.0 MiB");
}

// The server's resident memory high-water mark, in KiB, after it was reset
// to the resident size (-1 where /proc says nothing).
int64_t PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}
int64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A WAV whose data chunk is over the 64 MiB the decoder takes is refused
// from its chunk headers: the 64 MiB behind them are never read (the
// server's resident memory barely moves).
TEST_F(SpectrogramViewE2E, DataOverTheCapIsRefusedBeforeItIsRead) {
  constexpr uint32_t kData = 67108864 + 2;
  std::string head = "RIFF";
  const auto le = [&head](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) head.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(36 + kData, 4);
  head += "WAVEfmt ";
  for (uint32_t v : {16u, 0x00020001u, 44100u, 176400u, 0x00100004u}) le(v, 4);
  head += "data";
  le(kData, 4);
  const std::string path = tmp_.WriteZeros("long.wav", 44 + uintmax_t{kData});
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
    ASSERT_TRUE(f.good());
  }
  ASSERT_NE(srv_.LoadFile(path).kind(), json::Value::Kind::Null);
  const pid_t pid = srv_.pid();
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5" << std::flush;
  const bool watch = clear.good();
  const int64_t before = ResidentKiB(pid);
  EXPECT_EQ(srv_.ToolError("spectrogram-view", "{}"), "audio data is too large to decode safely");
  if (watch && before > 0) {
    EXPECT_LT(PeakKiB(pid) - before, 16 * 1024);
  }
}

}  // namespace
}  // namespace quillmora::api
