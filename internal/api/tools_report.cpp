// The report family: "iocs" (indicators of compromise in the strings of the
// tool range), "overview" (the summary of the whole document) and "case"
// (the archive of the working copy with its manifest, overview and
// patches). The engines' records are written straight into the reply.
#include "api/export.h"
#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/report.h"
#include "quillmora/analysis/ioc.h"
#include "quillmora/analysis/overview.h"

namespace quillmora::api {

namespace {

ToolResult runIocs(const ToolCall& c) {
  const int64_t min = intParam(c.params, "min", analysis::kDefaultIndicatorMin);
  auto r = analysis::ExtractIOCs(*c.doc, c.start, c.length, min);
  if (!r) return kit::Fail(r.error());
  return Reply(std::make_shared<const RecordBody<analysis::IndicatorReport, wire::WriteIndicatorReport>>(
      std::move(*r)));
}

ToolResult runOverview(const ToolCall& c) {
  auto r = analysis::Overview(*c.doc);
  if (!r) return kit::Fail(r.error());
  return Reply(std::make_shared<const RecordBody<analysis::OverviewReport, wire::WriteOverview>>(std::move(*r)));
}

ToolResult caseThroughRunner(const ToolCall&) { return kit::Fail("case export must run through the service"); }

// Runs without the engine lock: the archive reads the whole document.
ToolResult runCase(Service& svc, DocumentPtr doc, const ToolParams&) {
  auto r = quillmoraExportCase(svc, *doc);
  if (!r) return kit::Fail(r.error());
  return std::move(*r);
}

constexpr ToolRow kReportRows[] = {
    {"iocs", runIocs, nullptr, "narrow the range"},
    {"overview", runOverview},
    {"case", caseThroughRunner, runCase},
};

}  // namespace

std::span<const ToolRow> reportToolRows() { return kReportRows; }

}  // namespace quillmora::api
