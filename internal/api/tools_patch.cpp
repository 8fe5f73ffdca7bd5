// The edit-script tools: "patch-plan" lists what a script would do,
// "patch-apply" checks it the same way and performs it.
#include "api/tools.h"
#include "api/wire/patch.h"
#include "quillmora/patch/script.h"

namespace quillmora::api {

namespace {

ToolResult runPatchPlan(const ToolCall& c) {
  auto steps = patch::Parse(stringParam(c.params, "source", ""));
  if (!steps) return kit::Fail(steps.error());
  auto plan = patch::Plan(*c.doc, *steps);
  if (!plan) return kit::Fail(plan.error());
  return ListReply("plan", std::move(*plan), wire::WritePlanRecord);
}

ToolResult runPatchApply(const ToolCall& c) {
  auto steps = patch::Parse(stringParam(c.params, "source", ""));
  if (!steps) return kit::Fail(steps.error());
  // Apply plans the whole script first, so a step that does not fit changes
  // nothing; a document error while editing ends the run and keeps the edits
  // made before it, with their undo history.
  if (auto st = patch::Apply(*c.doc, *steps); !st) return kit::Fail(st.error());
  json::Map out;
  out.emplace("state", stateLocked(c.st).ToJSON());
  return json::Value(std::move(out));
}

constexpr ToolRow kPatchRows[] = {
    {"patch-plan", runPatchPlan},
    {"patch-apply", runPatchApply},
};

}  // namespace

std::span<const ToolRow> patchToolRows() { return kPatchRows; }

}  // namespace quillmora::api
