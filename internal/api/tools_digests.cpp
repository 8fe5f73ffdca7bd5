// The digest family: "hashes" (byte count, CRC-32 and four digests of a
// range), "entropy" (a windowed entropy profile of a range) and "keys" (key
// material anywhere in the document). The engines' records are written
// straight into the reply (api/wire/digests.h).
#include <memory>
#include <utility>

#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/digests.h"
#include "quillmora/analysis/entropy.h"
#include "quillmora/analysis/hash.h"
#include "quillmora/analysis/keys.h"

namespace quillmora::api {

namespace {

ToolResult runHashes(const ToolCall& c) {
  auto d = analysis::Hashes(*c.doc, c.start, c.length);
  if (!d) return kit::Fail(d.error());
  return Reply(std::make_shared<const RecordBody<analysis::Digests, wire::WriteDigests>>(std::move(*d)));
}

ToolResult runEntropy(const ToolCall& c) {
  const int64_t window = intParam(c.params, "window", 4096);
  const int64_t step = intParam(c.params, "step", 4096);
  auto p = analysis::Entropy(*c.doc, c.start, c.length, window, step);
  if (!p) return kit::Fail(p.error());
  return Reply(std::make_shared<const RecordBody<analysis::EntropyProfile, wire::WriteEntropy>>(std::move(*p)));
}

ToolResult runKeys(const ToolCall& c) {
  auto found = analysis::ScanKeys(*c.doc);
  if (!found) return kit::Fail(found.error());
  return ListReply("items", std::move(*found), wire::WriteKeyArtefact);
}

constexpr ToolRow kDigestRows[] = {
    {"hashes", runHashes},
    {"entropy", runEntropy, nullptr, "raise step or narrow the range"},
    {"keys", runKeys},
};

}  // namespace

std::span<const ToolRow> digestToolRows() { return kDigestRows; }

}  // namespace quillmora::api
