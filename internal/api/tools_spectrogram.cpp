// The spectrogram family: "spectrogram-view" (the working document, an audio
// file, drawn as a Base64 PNG spectrogram). It runs without the engine lock
// on the document current when it started, and reads that document whole
// under a size cap; so do the size-capped reads the family shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "api/tools.h"
#include "quillmora/kit/scope.h"
#include "quillmora/kit/text.h"
#include "quillmora/spectrogram/spectrogram.h"

namespace quillmora::api {

namespace {

constexpr int64_t kMaxAudioBytes = 134217728;

kit::Error tooLarge(std::string_view label, int64_t size, int64_t max) {
  return kit::Error(std::string(label) + " file is too large for this operation: " + humanBytes(size) + " exceeds " +
                    humanBytes(max));
}

ToolResult runViewLocked(const ToolCall& c) { return quillmoraSpectrogramView(*c.doc, c.params); }

ToolResult runView(Service&, DocumentPtr doc, const ToolParams& params) {
  return quillmoraSpectrogramView(*doc, params);
}

constexpr ToolRow kSpectrogramRows[] = {
    {"spectrogram-view", runViewLocked, runView},
};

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
  const int64_t limit = max > 0 ? max + 1 : INT64_MAX;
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

ToolResult quillmoraSpectrogramView(const document::Document& doc, const ToolParams& params) {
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

}  // namespace quillmora::api
