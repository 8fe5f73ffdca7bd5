// The spectrogram family's service side: size texts, the capped whole reads
// of the document and of outside files, and the view options as read.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tools.h"
#include "quillmora/document/document.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

using testkit::Params;

// The unit is chosen before rounding: 1048575 is still below a MiB, so it reads 1024.0 KiB, while
// one byte more gives 1.0 MiB. PiB is the top unit, which is why INT64_MAX reads 8192.0 PiB, and a
// negative count stays in plain bytes.
TEST(HumanBytes, Units) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {67108864, "64.0 MiB"},
      {134217729, "128.0 MiB"},
      {int64_t{1} << 30, "1.0 GiB"},
      {int64_t{1} << 40, "1.0 TiB"},
      {int64_t{1} << 50, "1.0 PiB"},
      {INT64_MAX, "8192.0 PiB"},
      {-5, "-5 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

class CappedReads : public testkit::TempDirTest {};

TEST_F(CappedReads, DocumentBytes) {
  const std::string p = tmp_.Write("a.wav", std::string_view("abcdef"));
  auto doc = document::Document::Open(p);
  ASSERT_TRUE(doc);
  // The edit is made in the open document, so the 'Z' in the expected bytes shows that the read
  // returns the document's current content, not what was first written to the file.
  ASSERT_TRUE((*doc)->Set(1, 'Z'));
  struct Case {
    int64_t max;
    std::string want;  // bytes, or the error
  };
  // A cap of 0 or less means no cap. A positive cap is inclusive: six bytes pass under 6 and fail
  // under 5.
  const std::vector<Case> cases = {
      {0, "aZcdef"},
      {-1, "aZcdef"},
      {6, "aZcdef"},
      {100, "aZcdef"},
      {5, "audio file is too large for this operation: 6 B exceeds 5 B"},
  };
  for (const Case& c : cases) {
    auto r = quillmoraDocumentBytes(**doc, c.max, "audio");
    EXPECT_EQ(r ? kit::ToString(*r) : r.error().message(), c.want) << c.max;
  }
}

TEST_F(CappedReads, DocumentAtTheAudioCap) {
  // 134217729 is 128 MiB plus one byte, the smallest size this cap refuses. Both numbers round to
  // 128.0 MiB in the message, so it seems to compare equal sizes.
  const std::string p = tmp_.WriteZeros("big.wav", 134217729);
  auto doc = document::Document::Open(p);
  ASSERT_TRUE(doc);
  auto r = quillmoraDocumentBytes(**doc, 134217728, "audio");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "audio file is too large for this operation: 128.0 MiB exceeds 128.0 MiB");
}

TEST_F(CappedReads, SmallFile) {
  const std::string file = tmp_.Write("pic.png", std::string_view("0123456789"));
  const std::string missing = tmp_.Path("missing.png");
  struct Case {
    std::string path;
    int64_t max;
    std::string want;
  };
  // The path holding a NUL needs an explicit length, as a C string would end at "a". Its message
  // is counted by hand too: 6 bytes before the NUL, the NUL itself and 19 after it make 26.
  const std::vector<Case> cases = {
      {file, 10, "0123456789"},
      {file, 0, "0123456789"},
      // The largest cap: one byte past it does not wrap round.
      {file, INT64_MAX, "0123456789"},
      {file, 9, "image file is too large for this operation: 10 B exceeds 9 B"},
      {dir_, 100, "image path is a directory"},
      {missing, 100, "stat " + missing + ": no such file or directory"},
      {std::string("a\0b", 3), 100, std::string("stat a\0b: invalid argument", 26)},
      // A device reporting no size is cut one byte past the cap.
      {"/dev/zero", 1000, "image file is too large for this operation: 1001 B exceeds 1000 B"},
  };
  for (const Case& c : cases) {
    auto r = readQuillmoraSmallFile(c.path, c.max, "image");
    EXPECT_EQ(r ? kit::ToString(*r) : r.error().message(), c.want) << c.path;
  }
}

TEST_F(CappedReads, FIFOWithoutAWriterDoesNotHang) {
  const std::string fifo = tmp_.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. There is none here, so a
  // blocking open would stall the test run instead of failing it.
  auto r = readQuillmoraSmallFile(fifo, 100, "image");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST(SpectrogramViewOptions, DefaultsAndReadings) {
  const auto d = quillmoraSpectrogramViewOptions(Params("{}"));
  EXPECT_EQ(d.FFTSize, 2048);
  EXPECT_EQ(d.Height, 1024);
  EXPECT_EQ(d.MaxWidth, 1400);
  EXPECT_EQ(d.AspectRatio, 1);
  EXPECT_EQ(d.MinHz, 0);
  EXPECT_EQ(d.MaxHz, 0);
  EXPECT_EQ(d.Brightness, 1);
  EXPECT_EQ(d.Contrast, 1);
  // Numbers may come as strings, hexadecimal included (0x100 is 256), and a fraction given for the
  // height is cut, so 300.9 becomes 300. A negative minHz is kept. Text that is no number and null
  // both fall back to the default, here 1.
  const auto o = quillmoraSpectrogramViewOptions(
      Params(R"({"fftSize":"4096","height":300.9,"maxWidth":"0x100","aspectRatio":"2.5","minHz":-3,)"
             R"("maxHz":"8000","brightness":"bright","contrast":null})"));
  EXPECT_EQ(o.FFTSize, 4096);
  EXPECT_EQ(o.Height, 300);
  EXPECT_EQ(o.MaxWidth, 256);
  EXPECT_EQ(o.AspectRatio, 2.5);
  EXPECT_EQ(o.MinHz, -3);
  EXPECT_EQ(o.MaxHz, 8000);
  EXPECT_EQ(o.Brightness, 1);
  EXPECT_EQ(o.Contrast, 1);
}

TEST(SpectrogramSummaryValue, KeysOfEachMode) {
  // One summary serves all three modes, so Path set for the second still shows in the third. The
  // whole encoded text is compared: a missing key, an extra one or an omitted zero fails.
  spectrogram::SpectrogramSummary s;
  s.Mode = "audio-to-spectrogram";
  EXPECT_EQ(testkit::Enc(spectrogramSummaryValue(s)),
            R"({"aspectRatio":0,"channels":0,"durationSec":0,"dynamicRange":0,"fftSize":0,"height":0,)"
            R"("maxHz":0,"minHz":0,"mode":"audio-to-spectrogram","pngBytes":0,"sampleRate":0,"width":0})");
  s.Mode = "image-to-wav";
  s.Path = "/tmp/x.wav";
  EXPECT_EQ(testkit::Enc(spectrogramSummaryValue(s)),
            R"({"bins":0,"columns":0,"durationSec":0,"imageAspect":0,"imageFormat":"","imageHeight":0,)"
            R"("imageWidth":0,"maxHz":0,"minHz":0,"mode":"image-to-wav","path":"/tmp/x.wav",)"
            R"("preserveAR":false,"sampleRate":0,"wavBytes":0})");
  s.Mode = "insert-into-audio";
  s.ImagePath = "p.png";
  EXPECT_EQ(testkit::Enc(spectrogramSummaryValue(s)),
            R"({"bins":0,"carrierChannels":0,"carrierSampleRate":0,"columns":0,"durationSec":0,)"
            R"("imageAspect":0,"imageFormat":"","imageHeight":0,"imagePath":"p.png","imageWidth":0,)"
            R"("maxHz":0,"minHz":0,"mixLevel":0,"mode":"insert-into-audio","path":"/tmp/x.wav",)"
            R"("preserveAR":false,"startSec":0,"wavBytes":0})");
}

}  // namespace
}  // namespace quillmora::api
