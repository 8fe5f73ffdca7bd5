// The PDF family: "pdf" (objects, cross-references, object streams and
// risky features of the whole document). The analysis is written straight
// into the reply.
#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/engines.h"
#include "quillmora/pdf/pdf.h"

namespace quillmora::api {

namespace {

ToolResult runPDF(const ToolCall& c) {
  auto r = pdf::Parse(*c.doc);
  if (!r) return kit::Fail(r.error());
  return Reply(std::make_shared<const RecordBody<pdf::PDFReport, wire::WritePDFReport>>(std::move(*r)));
}

constexpr ToolRow kPDFRows[] = {
    {"pdf", runPDF},
};

}  // namespace

std::span<const ToolRow> pdfToolRows() { return kPDFRows; }

}  // namespace quillmora::api
