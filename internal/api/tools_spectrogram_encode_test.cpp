// "spectrogram-encode" and "spectrogram-insert" through the tool runner
// with a fake save dialog: the names the dialog is offered, the files
// written (read back by sox), the summaries, a picture drawn back by
// "spectrogram-view", and the errors.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/fake_dialog.h"
#include "api/tools.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"
#include "quillmora/spectrogram/picture.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/sox.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace json = kit::json;
using testing::FakeDialog;
using testkit::Enc;
using testkit::Get;
using testkit::Int;
using testkit::Sox;
using testkit::SoxFacts;
using testkit::Text;

json::Value Params(const std::string& text) {
  auto d = json::DecodeFirst(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? d->value : json::Value();
}

// The member names of an object, in order.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  if (v.kind() != json::Value::Kind::Record) {
    ADD_FAILURE() << "not an object";
    return out;
  }
  for (const auto& m : v.as_record().members()) out.push_back(m.first);
  return out;
}

double Real(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Number) return std::stod(v.as_number_text());
  ADD_FAILURE() << "not a number";
  return 0;
}

class SpectrogramSaveTest : public testkit::TempDirTest {
 protected:
  SpectrogramSaveTest() : TempDirTest("spectrosave") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    svc_->SetContext(dialog_);
  }
  // Makes name with a shell command that writes to the path given last.
  std::string Make(const std::string& command, const std::string& name) {
    testkit::Shell("cd " + dir_ + " && " + command + " '" + name + "'");
    return tmp_.Path(name);
  }
  void Load(const std::string& path) { ASSERT_TRUE(svc_->QuillmoraLoadFile(path, false).has_value()) << path; }
  // A tool's answer as the client reads it, or its error as "error: ...".
  json::Value Run(const std::string& tool, const std::string& params) {
    auto r = svc_->QuillmoraRunTool(tool, Params(params));
    if (!r) return json::Value("error: " + r.error().message());
    auto d = json::DecodeFirst(Enc(*r));
    return d ? d->value : json::Value();
  }
  std::string Error(const std::string& tool, const std::string& params) {
    const json::Value v = Run(tool, params);
    return v.kind() == json::Value::Kind::Text ? v.as_text() : "no error: " + Enc(v);
  }
  // A picture and a carrier most tests share.
  std::string Picture() { return Make("convert -size 60x40 -seed 2 plasma:fractal", "pic.png"); }
  // A second and a half of a 300 Hz sine at 0.2, 22,050 Hz stereo.
  std::string Carrier() {
    const std::string path = tmp_.Path("carrier.wav");
    testkit::Shell("sox -n -r 22050 -c 2 -b 16 '" + path + "' synth 1.5 sine 300 vol 0.2");
    return path;
  }

  std::shared_ptr<Service> svc_ = NewQuillmoraService();
  std::shared_ptr<FakeDialog> dialog_ = std::make_shared<FakeDialog>();
};

// The dialog is offered the document's name without its extension and
// the tool's suffix, the tool's title and one WAV filter; cancelling it
// answers null and writes nothing.
TEST_F(SpectrogramSaveTest, DialogSuggestionsAndCancel) {
  const std::string pic = Picture();
  const std::string carrier = Carrier();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string doc_name, encode_name, insert_name;
  };
  const Case cases[] = {
      {"track.mp3", "track.spectrogram.wav", "track.with-spectrogram.wav"},
      {"README", "README.spectrogram.wav", "README.with-spectrogram.wav"},
      {"a.tar.gz", "a.tar.spectrogram.wav", "a.tar.with-spectrogram.wav"},
  };
  dialog_->answer = std::string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc_name);
    const std::string dir = tmp_.Path("d-" + c.doc_name);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string as_picture = dir + "/" + c.doc_name;
    std::filesystem::copy_file(pic, as_picture);
    Load(as_picture);
    dialog_->calls.clear();
    EXPECT_TRUE(Run("spectrogram-encode", "{}").is_null());
    ASSERT_EQ(dialog_->calls.size(), 1u);
    EXPECT_EQ(dialog_->calls[0].default_name, c.encode_name);
    EXPECT_EQ(dialog_->calls[0].title, "Save Spectrogram WAV");
    EXPECT_EQ(dialog_->calls[0].filters, 1u);

    // The carrier under the same name: WAV by its header whatever the name.
    std::filesystem::remove(as_picture);
    std::filesystem::copy_file(carrier, as_picture);
    Load(as_picture);
    dialog_->calls.clear();
    EXPECT_TRUE(Run("spectrogram-insert", "{\"imagePath\":" + testkit::Q(pic) + "}").is_null());
    ASSERT_EQ(dialog_->calls.size(), 1u);
    EXPECT_EQ(dialog_->calls[0].default_name, c.insert_name);
    EXPECT_EQ(dialog_->calls[0].title, "Save Audio With Spectrogram Image");
    EXPECT_EQ(dialog_->calls[0].filters, 1u);
    // Nothing written beside the document.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  }
}

// The chosen path gets ".wav" unless it ends so in any case; the file is
// new with mode 0600 and holds what sox reads as the asked sound.
TEST_F(SpectrogramSaveTest, EncodeWritesTheWAV) {
  Load(Picture());
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string chosen, written;
  };
  const Case cases[] = {
      {"song.WAV", "song.WAV"},
      {"song", "song.wav"},
      {"song.mp3", "song.mp3.wav"},
      {"dir.wav/take", "dir.wav/take.wav"},
  };
  ASSERT_TRUE(std::filesystem::create_directory(tmp_.Path("dir.wav")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    dialog_->answer = tmp_.Path(c.chosen);
    const json::Value r = Run("spectrogram-encode", R"({"sampleRate": 8000, "durationSec": 0.5, "gain": 0.5})");
    const std::string path = tmp_.Path(c.written);
    ASSERT_EQ(Keys(r), (std::vector<std::string>{"path", "summary"})) << Enc(r);
    EXPECT_EQ(Text(Get(r, "path")), path);
    const json::Value& s = Get(r, "summary");
    EXPECT_EQ(Keys(s), (std::vector<std::string>{"bins", "columns", "durationSec", "imageAspect", "imageFormat",
                                                  "imageHeight", "imageWidth", "maxHz", "minHz", "mode", "path",
                                                  "preserveAR", "sampleRate", "wavBytes"}));
    EXPECT_EQ(Text(Get(s, "path")), path);
    EXPECT_EQ(Text(Get(s, "mode")), "image-to-wav");
    EXPECT_EQ(Text(Get(s, "imageFormat")), "png");
    EXPECT_EQ(Int(Get(s, "imageWidth")), 60);
    EXPECT_EQ(Int(Get(s, "sampleRate")), 8000);
    EXPECT_EQ(Int(Get(s, "wavBytes")), 44 + 2 * 4000);
    EXPECT_EQ(testkit::ModeOf(path), 0600u);
    EXPECT_EQ(static_cast<int64_t>(testkit::StatOf(path).st_size), 44 + 2 * 4000);
    const SoxFacts f = Sox(path);
    EXPECT_EQ(f.rate, 8000);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.samples, 4000);
    EXPECT_NEAR(f.peak_db, 20 * std::log10(0.5), 0.02);
  }
  // An existing file is replaced whole and keeps its mode.
  const std::string old = tmp_.WriteMode("old.wav", kit::ToBytes("old bytes"), 0640);
  dialog_->answer = old;
  Run("spectrogram-encode", R"({"sampleRate": 8000, "durationSec": 0.25})");
  EXPECT_EQ(testkit::ModeOf(old), 0640u);
  EXPECT_EQ(Sox(old).samples, 2000);
}

// The insert tool reads the picture named by "imagePath" (blanks around
// it trimmed) and writes the carrier's rate and channels, lengthened to
// hold the picture's sound from startSec.
TEST_F(SpectrogramSaveTest, InsertWritesTheMix) {
  const std::string pic = Picture();
  Load(Carrier());
  ASSERT_FALSE(HasFatalFailure());
  dialog_->answer = tmp_.Path("mixed");
  const json::Value r = Run("spectrogram-insert", "{\"imagePath\":" + testkit::Q("  " + pic + "\n") +
                                                      R"(, "startSec": 1, "durationSec": 2, "mixLevel": 0.5})");
  const std::string path = tmp_.Path("mixed.wav");
  EXPECT_EQ(Text(Get(r, "path")), path);
  const json::Value& s = Get(r, "summary");
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"bins", "carrierChannels", "carrierSampleRate", "columns",
                                                "durationSec", "imageAspect", "imageFormat", "imageHeight",
                                                "imagePath", "imageWidth", "maxHz", "minHz", "mixLevel", "mode",
                                                "path", "preserveAR", "startSec", "wavBytes"}));
  EXPECT_EQ(Text(Get(s, "mode")), "insert-into-audio");
  EXPECT_EQ(Text(Get(s, "imagePath")), pic);
  EXPECT_EQ(Text(Get(s, "path")), path);
  EXPECT_EQ(Int(Get(s, "carrierSampleRate")), 22050);
  EXPECT_EQ(Int(Get(s, "carrierChannels")), 2);
  EXPECT_EQ(Int(Get(s, "wavBytes")), 44 + 2 * 2 * 66150);
  EXPECT_EQ(testkit::ModeOf(path), 0600u);
  const SoxFacts f = Sox(path);
  EXPECT_EQ(f.rate, 22050);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.samples, 66150);  // 1 s of start and 2 s of picture, past the carrier's 1.5 s
  // The carrier's 0.2 and the picture's 0.85 at half level.
  EXPECT_LT(f.peak_db, 20 * std::log10(0.2 + 0.5 * 0.85) + 0.05);
  EXPECT_GT(f.peak_db, 20 * std::log10(0.5 * 0.85) - 0.05);
}

// Encoded, then drawn back by the view: in each column the brightest row
// lies at the frequency the picture's bright pixel stands for. The picture
// is a white line from the bottom left to the top right on black.
TEST_F(SpectrogramSaveTest, ViewDrawsTheEncodedPicture) {
  Load(Make("convert -size 200x100 xc:black -stroke white -strokewidth 3 -draw 'line 0,99 199,0'", "line.png"));
  ASSERT_FALSE(HasFatalFailure());
  dialog_->answer = tmp_.Path("line.wav");
  const json::Value enc = Run("spectrogram-encode", R"({"invert": false, "durationSec": 4})");
  const double min_hz = Real(Get(Get(enc, "summary"), "minHz"));
  const double max_hz = Real(Get(Get(enc, "summary"), "maxHz"));
  EXPECT_EQ(min_hz, 200);
  EXPECT_EQ(max_hz, 200 + 0.5 * 19800);  // the picture's aspect

  Load(tmp_.Path("line.wav"));
  const json::Value view = Run("spectrogram-view", R"({"height": 512})");
  auto png = kit::Base64Decode(Text(Get(view, "pngBase64")));
  ASSERT_TRUE(png);
  auto pic = spectrogram::DecodePicture(*png, 1 << 24);
  ASSERT_TRUE(pic) << pic.error().message();
  const int64_t w = pic->Width, h = pic->Height;
  ASSERT_EQ(h, 512);
  const double nyquist = 22050;
  int checked = 0;
  for (int64_t x = w / 10; x < w - w / 10; x += w / 20) {
    // The colour scale's green rises with the level.
    int64_t best = 0;
    for (int64_t y = 0; y < h; ++y) {
      if (pic->At(x, y).G > pic->At(x, best).G) best = y;
    }
    const double heard = static_cast<double>(h - 1 - best) / static_cast<double>(h - 1) * nyquist;
    // Column x is the frame of 2048 samples from x * 512, of the 4 s.
    const double along = (static_cast<double>(x) * 512 + 1024) / (4 * 44100.0);
    const double drawn = min_hz + along * (max_hz - min_hz);
    EXPECT_NEAR(heard, drawn, 0.04 * (max_hz - min_hz)) << "column " << x;
    ++checked;
  }
  EXPECT_GE(checked, 15);
}

TEST_F(SpectrogramSaveTest, Errors) {
  const std::string pic = Picture();
  const std::string carrier = Carrier();
  ASSERT_FALSE(HasFatalFailure());
  const std::string big_picture = tmp_.WriteZeros("big.png", 67108865);
  const std::string big_audio = tmp_.WriteZeros("big.wav", 134217729);
  const std::string text = tmp_.Write("notes.txt", "not a picture");
  dialog_->answer = tmp_.Path("out.wav");
  auto image = [](const std::string& p) { return "{\"imagePath\":" + testkit::Q(p) + "}"; };
  struct Case {
    std::string name, doc, tool, params, error;
  };
  const Case cases[] = {
      {"document not a picture", text, "spectrogram-encode", "{}", "decode image config: image: unknown format"},
      {"document over the picture cap", big_picture, "spectrogram-encode", "{}",
       "image file is too large for this operation: 64.0 MiB exceeds 64.0 MiB"},
      {"no imagePath", carrier, "spectrogram-insert", "{}", "select an image to insert"},
      {"blank imagePath", carrier, "spectrogram-insert", image(" \t\n "), "select an image to insert"},
      {"imagePath a directory", carrier, "spectrogram-insert", image(dir_),
       "read image: image path is a directory"},
      {"imagePath over the cap", carrier, "spectrogram-insert", image(big_picture),
       "read image: image file is too large for this operation: 64.0 MiB exceeds 64.0 MiB"},
      {"imagePath not a picture", carrier, "spectrogram-insert", image(text),
       "decode image config: image: unknown format"},
      {"document not audio", text, "spectrogram-insert", image(pic),
       "unsupported audio format: load a WAV or MP3 file"},
      {"document over the audio cap", big_audio, "spectrogram-insert", image(pic),
       "audio file is too large for this operation: 128.0 MiB exceeds 128.0 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.doc);
    EXPECT_EQ(Error(c.tool, c.params), "error: " + c.error);
  }
  Load(carrier);
  EXPECT_TRUE(Error("spectrogram-insert", image(tmp_.Path("missing.png"))).starts_with("error: read image: "));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("out.wav")));

  // The dialog's error and a path that cannot be written are passed on.
  dialog_->answer = kit::Fail("dialog broke");
  EXPECT_EQ(Error("spectrogram-insert", image(pic)), "error: dialog broke");
  dialog_->answer = tmp_.Path("no/such/dir/out.wav");
  const std::string unwritable = Error("spectrogram-insert", image(pic));
  EXPECT_TRUE(unwritable.starts_with("error: open ")) << unwritable;

  // Without a dialog, before anything is read; and the runner under the
  // engine lock has none.
  svc_->SetContext(nullptr);
  for (const char* tool : {"spectrogram-encode", "spectrogram-insert"}) {
    EXPECT_EQ(Error(tool, "{}"), "error: application context not set") << tool;
    quillmoraState& st = quillmoraEngine(svc_.get());
    std::lock_guard lock(st.mu);
    auto direct = runToolLocked(st, tool, json::Value());
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), "application context not set");
  }
}

TEST(SpectrogramSaveOptions, DefaultsAndReadings) {
  const spectrogram::EncodeOptions e = quillmoraSpectrogramEncodeOptions(json::Value());
  EXPECT_EQ(e.DurationSec, 5);
  EXPECT_EQ(e.SampleRate, 44100);
  EXPECT_EQ(e.MinHz, 200);
  EXPECT_EQ(e.MaxHz, 20000);
  EXPECT_EQ(e.Bins, 160);
  EXPECT_EQ(e.Columns, 768);
  EXPECT_TRUE(e.Invert);
  EXPECT_TRUE(e.PreserveAspectRatio);
  EXPECT_EQ(e.Gain, 0.85);
  const spectrogram::InsertOptions i = quillmoraSpectrogramInsertOptions(json::Value());
  EXPECT_EQ(i.StartSec, 0);
  EXPECT_EQ(i.MixLevel, 0.35);
  EXPECT_EQ(i.Bins, 160);

  const spectrogram::InsertOptions r = quillmoraSpectrogramInsertOptions(
      Params(R"({"durationSec": "2.5", "sampleRate": "0x1f40", "bins": 20.9, "invert": "false",
                 "preserveAspectRatio": 0, "gain": "loud", "startSec": "NaN", "mixLevel": "1e0"})"));
  EXPECT_EQ(r.DurationSec, 2.5);
  EXPECT_EQ(r.SampleRate, 8000);
  EXPECT_EQ(r.Bins, 20);
  EXPECT_FALSE(r.Invert);
  EXPECT_TRUE(r.PreserveAspectRatio);  // a number is no boolean
  EXPECT_EQ(r.Gain, 0.85);
  EXPECT_EQ(r.StartSec, 0);
  EXPECT_EQ(r.MixLevel, 1);
}

}  // namespace
}  // namespace quillmora::api
