// The spectrogram family: "spectrogram-view" (the working document, an audio
// file, drawn as a Base64 PNG spectrogram), "spectrogram-encode" (the
// working document, a picture, made into a WAV file whose spectrogram shows
// it) and "spectrogram-insert" (a picture file's sound mixed into the
// working document's audio). They run without the engine lock on the
// document current when they started, and read that document whole under a
// size cap; so do the size-capped reads the family shares. The two saving
// tools ask for their file with the save dialog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "api/export.h"
#include "api/tools.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/scope.h"
#include "quillmora/kit/text.h"
#include "quillmora/spectrogram/audio.h"
#include "quillmora/spectrogram/spectrogram.h"

namespace quillmora::api {

namespace {

constexpr int64_t kMaxAudioBytes = 134217728;
constexpr int64_t kMaxImageBytes = 67108864;
constexpr const char* kNoContext = "application context not set";

kit::Error tooLarge(std::string_view label, int64_t size, int64_t max) {
  return kit::Error(std::string(label) + " file is too large for this operation: " + humanBytes(size) + " exceeds " +
                    humanBytes(max));
}

ToolResult runViewLocked(const ToolCall& c) { return quillmoraSpectrogramView(*c.doc, c.params); }

ToolResult runView(Service&, DocumentPtr doc, const ToolParams& params) {
  return quillmoraSpectrogramView(*doc, params);
}

// The runner under the engine lock has no service, so no dialog.
ToolResult runWithoutContext(const ToolCall&) { return kit::Fail(kNoContext); }

ToolResult runEncode(Service& svc, DocumentPtr doc, const ToolParams& params) {
  return quillmoraSpectrogramEncode(svc, *doc, params);
}

ToolResult runInsert(Service& svc, DocumentPtr doc, const ToolParams& params) {
  return quillmoraSpectrogramInsert(svc, *doc, params);
}

constexpr ToolRow kSpectrogramRows[] = {
    {"spectrogram-view", runViewLocked, runView},
    {"spectrogram-encode", runWithoutContext, runEncode},
    {"spectrogram-insert", runWithoutContext, runInsert},
};

// The dialog's suggestion: the document's name without its extension, then
// suffix ("track.mp3" gives "track" + suffix).
std::string suggestedWAVName(std::string_view doc_name, std::string_view suffix, std::string_view fallback) {
  const std::string ext = kit::Extension(doc_name);
  std::string name(doc_name.substr(0, doc_name.size() - ext.size()));
  name += suffix;
  return safeExportName(name, fallback);
}

// Asks where to save the WAV file and writes it there, with ".wav" added
// unless the chosen name already ends so (in any case). The path written,
// or "" when the user cancelled.
Result<std::string> saveWAV(const Service& svc, const std::string& suggested, const std::string& title,
                            kit::ByteView wav) {
  auto chosen = svc.context()->SaveFileDialog(suggested, title, {{"WAV Audio (*.wav)", "*.wav"}});
  if (!chosen) return kit::Fail(chosen.error());
  if (chosen->empty()) return std::string();
  std::string path = *chosen;
  if (kit::ToLowerASCII(kit::Extension(path)) != ".wav") path += ".wav";
  auto file = ExportFile::Open(path, nullptr);
  if (!file) return kit::Fail(file.error());
  file->WillWrite(static_cast<int64_t>(wav.size()));
  if (auto st = file->Write(wav); !st) return kit::Fail(st.error());
  if (auto st = file->Commit(); !st) return kit::Fail(st.error());
  return path;
}

// {"path", "summary"} with the path in the summary too; null when nothing
// was saved (the dialog was cancelled).
json::Value savedReply(const std::string& path, spectrogram::SpectrogramSummary& summary) {
  json::Value reply;
  if (path.empty()) return reply;
  summary.Path = path;
  json::Map out;
  out.emplace("path", json::Value(path));
  out.emplace("summary", spectrogramSummaryValue(summary));
  reply = json::Value(std::move(out));
  return reply;
}

}  // namespace

std::span<const ToolRow> spectrogramToolRows() { return kSpectrogramRows; }

std::string humanBytes(int64_t n) {
  if (n < 1024) return kit::Sprintf("%lld B", static_cast<long long>(n));
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  for (const char* unit : kUnits) {
    v /= 1024;
    if (v < 1024) return kit::Sprintf("%.1f %s", v, unit);
  }
  return kit::Sprintf("%.1f PiB", v / 1024);
}

Result<kit::Bytes> quillmoraDocumentBytes(const document::Document& doc, int64_t max, std::string_view label) {
  const int64_t size = doc.Size();
  if (max > 0 && max < size) return kit::Fail(tooLarge(label, size, max));
  // One read: the engines see one state of the working copy.
  return doc.Range(0, size);
}

Result<kit::Bytes> readQuillmoraSmallFile(const std::string& path, int64_t max, std::string_view label) {
  if (path.find('\0') != std::string::npos) return kit::Fail(kit::OsError("stat", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kit::Fail(kit::OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return kit::Fail(std::string(label) + " path is a directory");
  const int64_t size = st.st_size;
  if (max > 0 && max < size) return kit::Fail(tooLarge(label, size, max));
  // Not blocking in open: a FIFO without a writer must not hang the
  // request. Reads block again once it is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kit::Fail(kit::OsError("open", path, errno));
  kit::ScopeExit closeFd([fd] { ::close(fd); });
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // A special file (a FIFO, /dev/zero) reports no size or the wrong one:
  // read at most one byte past the cap, which is enough to know it is over.
  // Saturating: the largest cap must not wrap round to a negative limit.
  const int64_t limit = max > 0 ? kit::SatAdd(max, 1) : INT64_MAX;
  kit::Bytes out;
  out.reserve(static_cast<size_t>(std::clamp<int64_t>(size, 0, max > 0 ? limit : 0)));
  constexpr int64_t kStep = 65536;
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t at = out.size();
    const auto want = static_cast<size_t>(std::min<int64_t>(kStep, limit - static_cast<int64_t>(at)));
    out.resize(at + want);
    const ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0 && errno == EINTR) {
      out.resize(at);
      continue;
    }
    if (n < 0) return kit::Fail(kit::OsError("read", path, errno));
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (max > 0 && static_cast<int64_t>(out.size()) > max) {
    return kit::Fail(tooLarge(label, static_cast<int64_t>(out.size()), max));
  }
  return out;
}

spectrogram::ViewOptions quillmoraSpectrogramViewOptions(const ToolParams& params) {
  spectrogram::ViewOptions o;
  o.FFTSize = intParam(params, "fftSize", 2048);
  o.Height = intParam(params, "height", 1024);
  o.MaxWidth = intParam(params, "maxWidth", 1400);
  o.AspectRatio = floatParam(params, "aspectRatio", 1);
  o.MinHz = floatParam(params, "minHz", 0);
  o.MaxHz = floatParam(params, "maxHz", 0);
  o.Brightness = floatParam(params, "brightness", 1);
  o.Contrast = floatParam(params, "contrast", 1);
  return o;
}

json::Value spectrogramSummaryValue(const spectrogram::SpectrogramSummary& s) {
  json::Map m;
  m.emplace("mode", json::Value(s.Mode));
  if (s.Mode == "audio-to-spectrogram") {
    m.emplace("sampleRate", json::Value(s.SampleRate));
    m.emplace("channels", json::Value(s.Channels));
    m.emplace("durationSec", json::Value(s.DurationSec));
    m.emplace("fftSize", json::Value(s.FFTSize));
    m.emplace("width", json::Value(s.Width));
    m.emplace("height", json::Value(s.Height));
    m.emplace("aspectRatio", json::Value(s.AspectRatio));
    m.emplace("dynamicRange", json::Value(s.DynamicRange));
    m.emplace("minHz", json::Value(s.MinHz));
    m.emplace("maxHz", json::Value(s.MaxHz));
    m.emplace("pngBytes", json::Value(s.PNGBytes));
  } else {
    // "image-to-wav" and "insert-into-audio".
    m.emplace("imageFormat", json::Value(s.ImageFormat));
    m.emplace("imageWidth", json::Value(s.ImageWidth));
    m.emplace("imageHeight", json::Value(s.ImageHeight));
    m.emplace("imageAspect", json::Value(s.ImageAspect));
    m.emplace("durationSec", json::Value(s.DurationSec));
    m.emplace("minHz", json::Value(s.MinHz));
    m.emplace("maxHz", json::Value(s.MaxHz));
    m.emplace("bins", json::Value(s.Bins));
    m.emplace("columns", json::Value(s.Columns));
    m.emplace("preserveAR", json::Value(s.PreserveAR));
    m.emplace("wavBytes", json::Value(s.WAVBytes));
    if (s.Mode == "insert-into-audio") {
      m.emplace("carrierSampleRate", json::Value(s.CarrierSampleRate));
      m.emplace("carrierChannels", json::Value(s.CarrierChannels));
      m.emplace("startSec", json::Value(s.StartSec));
      m.emplace("mixLevel", json::Value(s.MixLevel));
    } else {
      m.emplace("sampleRate", json::Value(s.SampleRate));
    }
  }
  if (!s.Path.empty()) m.emplace("path", json::Value(s.Path));
  if (!s.ImagePath.empty()) m.emplace("imagePath", json::Value(s.ImagePath));
  return json::Value(std::move(m));
}

namespace {

// The document read through a cursor's windows, for the WAV chunk walk.
class DocumentSource final : public spectrogram::ByteSource {
 public:
  explicit DocumentSource(const document::Document& doc) : cursor_(doc) {}
  uint64_t Size() const override { return static_cast<uint64_t>(cursor_.Size()); }
  Result<kit::ByteView> Read(uint64_t off, size_t n) override {
    if (off > static_cast<uint64_t>(cursor_.Size())) return kit::ByteView();
    auto w = cursor_.Peek(static_cast<int64_t>(off), static_cast<int64_t>(n));
    if (!w) return kit::Fail(w.error());
    window_ = std::move(*w);
    return window_.view();
  }

 private:
  document::DocCursor cursor_;
  document::Window window_;
};

// A WAV document whose chunks or format the decoder would refuse (a data
// chunk over 64 MiB above all) is refused from its chunk headers, before
// the document is read whole: the same error, without the read.
kit::Status checkWAVHeaders(const document::Document& doc) {
  DocumentSource src(doc);
  auto head = src.Read(0, 12);
  if (!head) return kit::Fail(head.error());
  if (!spectrogram::IsWAV(*head)) return kit::Ok();
  auto stream = spectrogram::ReadWAVStream(src);
  if (!stream) return kit::Fail(stream.error());
  return kit::Ok();
}

}  // namespace

ToolResult quillmoraSpectrogramView(const document::Document& doc, const ToolParams& params) {
  if (doc.Size() <= kMaxAudioBytes) {
    if (auto st = checkWAVHeaders(doc); !st) return kit::Fail(st.error());
  }
  auto audio = quillmoraDocumentBytes(doc, kMaxAudioBytes, "audio");
  if (!audio) return kit::Fail(audio.error());
  auto r = spectrogram::AudioSpectrogramPNG(*audio, doc.Name(), quillmoraSpectrogramViewOptions(params));
  if (!r) return kit::Fail(r.error());
  json::Map out;
  out.emplace("mime", json::Value("image/png"));
  out.emplace("pngBase64", json::Value::FromBytes(std::move(r->File)));
  out.emplace("summary", spectrogramSummaryValue(r->Summary));
  return json::Value(std::move(out));
}

spectrogram::EncodeOptions quillmoraSpectrogramEncodeOptions(const ToolParams& params) {
  spectrogram::EncodeOptions o;
  o.DurationSec = floatParam(params, "durationSec", 5);
  o.SampleRate = intParam(params, "sampleRate", 44100);
  o.MinHz = floatParam(params, "minHz", 200);
  o.MaxHz = floatParam(params, "maxHz", 20000);
  o.Bins = intParam(params, "bins", 160);
  o.Columns = intParam(params, "columns", 768);
  o.Invert = boolParam(params, "invert", true);
  o.PreserveAspectRatio = boolParam(params, "preserveAspectRatio", true);
  o.Gain = floatParam(params, "gain", 0.85);
  return o;
}

spectrogram::InsertOptions quillmoraSpectrogramInsertOptions(const ToolParams& params) {
  const spectrogram::EncodeOptions e = quillmoraSpectrogramEncodeOptions(params);
  spectrogram::InsertOptions o;
  o.DurationSec = e.DurationSec;
  o.SampleRate = e.SampleRate;
  o.MinHz = e.MinHz;
  o.MaxHz = e.MaxHz;
  o.Bins = e.Bins;
  o.Columns = e.Columns;
  o.Invert = e.Invert;
  o.PreserveAspectRatio = e.PreserveAspectRatio;
  o.Gain = e.Gain;
  o.StartSec = floatParam(params, "startSec", 0);
  o.MixLevel = floatParam(params, "mixLevel", 0.35);
  return o;
}

ToolResult quillmoraSpectrogramEncode(const Service& svc, const document::Document& doc,
                                      const ToolParams& params) {
  if (!svc.context()) return kit::Fail(kNoContext);
  auto picture = quillmoraDocumentBytes(doc, kMaxImageBytes, "image");
  if (!picture) return kit::Fail(picture.error());
  auto r = spectrogram::ImageToWAV(*picture, quillmoraSpectrogramEncodeOptions(params));
  if (!r) return kit::Fail(r.error());
  auto path = saveWAV(svc, suggestedWAVName(doc.Name(), ".spectrogram.wav", "spectrogram.wav"),
                      "Save Spectrogram WAV", r->File);
  if (!path) return kit::Fail(path.error());
  return savedReply(*path, r->Summary);
}

ToolResult quillmoraSpectrogramInsert(const Service& svc, const document::Document& doc,
                                      const ToolParams& params) {
  if (!svc.context()) return kit::Fail(kNoContext);
  const std::string image_path(kit::TrimSpace(stringParam(params, "imagePath", "")));
  if (image_path.empty()) return kit::Fail("select an image to insert");
  auto picture = readQuillmoraSmallFile(image_path, kMaxImageBytes, "image");
  if (!picture) return kit::Fail(picture.error().Wrap("read image"));
  auto audio = quillmoraDocumentBytes(doc, kMaxAudioBytes, "audio");
  if (!audio) return kit::Fail(audio.error());
  auto r = spectrogram::InsertImageIntoAudio(*picture, *audio, doc.Name(), quillmoraSpectrogramInsertOptions(params));
  if (!r) return kit::Fail(r.error());
  auto path = saveWAV(svc, suggestedWAVName(doc.Name(), ".with-spectrogram.wav", "with-spectrogram.wav"),
                      "Save Audio With Spectrogram Image", r->File);
  if (!path) return kit::Fail(path.error());
  r->Summary.ImagePath = image_path;
  return savedReply(*path, r->Summary);
}

}  // namespace quillmora::api
