// The parse family: "parse" turns the document into a field tree with the
// parser that detection picks or that the kind names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/tools.h"
#include "api/wire/field.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/registry.h"

namespace quillmora::api {

namespace {

// What Write puts before the parser's name and before the tree.
constexpr char kParserKey[] = R"({"parser":)";
constexpr char kTreeKey[] = R"(,"tree":)";

// {"parser": <name>, "tree": <root>}; the tree is written as the reply is
// sent, straight from the nodes.
class ParseBody final : public ReplyBody {
 public:
  explicit ParseBody(parsers::Detected d) : d_(std::move(d)) {}
  void Write(json::Writer& w) const override {
    w.BeginMap();
    w.Key("parser");
    w.Text(d_.Name);
    w.Key("tree");
    wire::WriteField(w, d_.Root);
    w.EndMap();
  }
  // The nodes hold their texts: writing them as the reply is sent is
  // quicker than encoding the reply whole first and taking its memory
  // beside the tree.
  std::optional<uint64_t> WrittenSize() const override {
    return (sizeof kParserKey - 1) + json::QuotedSize(d_.Name) + (sizeof kTreeKey - 1) +
           wire::FieldJSONSize(d_.Root) + 1;
  }

 private:
  parsers::Detected d_;
};

ToolResult runParse(const ToolCall& c) {
  auto parsed = parseQuillmoraDocument(*c.doc, stringParam(c.params, "kind", "auto"));
  if (!parsed) return kit::Fail(parsed.error());
  return Reply(std::make_shared<const ParseBody>(std::move(*parsed)));
}

constexpr ToolRow kParseRows[] = {
    {"parse", runParse},
};

}  // namespace

Result<parsers::Detected> parseQuillmoraDocument(const document::Document& doc, std::string_view kind) {
  const std::string k = kit::ToLower(kit::TrimSpace(kind));
  return parsers::ParseByKind(parsers::ParserRows(), k, doc);
}

std::span<const ToolRow> parseToolRows() { return kParseRows; }

}  // namespace quillmora::api
