// The "transform" tool: reads a range of the working document and runs it
// through a pipeline of byte transforms, answering with the parsed steps and
// a length and preview for the input and every step's output.
#include <algorithm>

#include "api/tools.h"
#include "api/wire/transform.h"
#include "quillmora/kit/text.h"

namespace quillmora::api {

namespace {

constexpr int64_t kDefaultTransformBytes = 1 << 20;  // without an explicit length
constexpr int64_t kMaxTransformBytes = 8 << 20;      // largest explicit length
// The cap counts source bytes, not characters of the answer, so a preview that falls back to hex
// can be longer than this.
constexpr size_t kPreviewBytes = 2048;

// Matches whole names, case included, and returns any other name unchanged, so an unknown
// operation is left for the pipeline run to judge. The view returned may point into op itself and
// must not outlive it; the parser copies it into the step at once.
std::string_view expandAlias(std::string_view op) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"b64", "base64.encode"}, {"base64", "base64.encode"}, {"unb64", "base64.decode"},
      {"unbase64", "base64.decode"}, {"hex", "hex.encode"}, {"unhex", "hex.decode"},
      {"url", "url.encode"}, {"unurl", "url.decode"},
  };
  for (auto [alias, full] : kAliases) {
    if (op == alias) return full;
  }
  return op;
}

constexpr ToolRow kTransformRows[] = {
    {"transform", runTransform},
};

}  // namespace

std::span<const ToolRow> transformToolRows() { return kTransformRows; }

// Splits on every '|', with no quoting or escape, so an argument can't contain one. Runs of blanks
// inside an argument shrink to one space and empty pieces are dropped: "b64 | | xor  a  b" gives
// {"base64.encode", ""} and {"xor", "a b"}. Empty text gives no steps.
std::vector<transforms::Step> parseQuillmoraTransformPipeline(std::string_view text) {
  std::vector<transforms::Step> steps;
  size_t pos = 0;
  for (;;) {
    const size_t bar = text.find('|', pos);
    const std::string_view piece =
        text.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    const auto words = kit::Fields(kit::TrimSpace(piece));
    if (!words.empty()) {
      transforms::Step s;
      s.Op = std::string(expandAlias(words[0]));
      for (size_t i = 1; i < words.size(); ++i) {
        if (i > 1) s.Arg += ' ';
        s.Arg += words[i];
      }
      steps.push_back(std::move(s));
    }
    if (bar == std::string_view::npos) break;
    // After a trailing bar pos equals the text's size, which substr accepts, giving one last empty
    // piece.
    pos = bar + 1;
  }
  return steps;
}

bool isMostlyQuillmoraText(kit::ByteView b) {
  if (b.empty()) return false;
  size_t printable = 0;
  for (uint8_t c : b) {
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) ++printable;
  }
  // The division truncates: 6 printable bytes of 7 give 85 and fail, 7 of 8 give 87 and pass.
  // Bytes above 0x7E count against the text, so mostly non-ASCII UTF-8 is shown as hex.
  return printable * 100 / b.size() >= 86;
}

std::string previewQuillmoraBytes(kit::ByteView b) {
  const kit::ByteView head = b.first(std::min(b.size(), kPreviewBytes));
  // The text test is false for empty input, so emptiness is checked first.
  if (!head.empty() && !isMostlyQuillmoraText(head)) return kit::SpacedHex(head);
  return kit::ToString(head);
}

ToolResult runTransform(const ToolCall& c) {
  int64_t length = c.length;
  if (length < 0 || length > kMaxTransformBytes) {
    // A length above the maximum also lands here: it gets the default, not the maximum.
    length = std::min(kDefaultTransformBytes, kit::SatSub(c.doc->Size(), c.start));
  }
  auto data = rangeBytes(c.st, c.start, length);
  if (!data) return kit::Fail(data.error());
  const auto steps = parseQuillmoraTransformPipeline(stringParam(c.params, "pipeline", "hex.encode"));

  // Only the length and preview of each output are kept, never the outputs.
  wire::TransformReport report;
  // Index 0 is the input itself, so a full run yields one more result than there are steps.
  auto run = transforms::ApplyPipeline(*data, steps, [&](size_t i, kit::ByteView out) {
    report.Results.push_back(wire::TransformOutput{static_cast<int64_t>(i),
                                                   static_cast<int64_t>(out.size()),
                                                   previewQuillmoraBytes(out)});
  });
  if (!run) return kit::Fail(run.error());
  report.Steps = steps;
  return Reply(std::make_shared<const RecordBody<wire::TransformReport, wire::WriteTransformReport>>(
      std::move(report)));
}

}  // namespace quillmora::api
