// Any script text parses and plans without crashing; a plan that holds
// stays within the document and the change cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmora/patch/script.h"

using namespace quillmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  auto steps = patch::Parse(script);
  if (!steps) abort();
  // Plans read only the size: no file is needed.
  const document::Document doc("fuzz.bin", "/nonexistent/fuzz.bin", 4096);
  auto plan = patch::Plan(doc, *steps);
  if (!plan) return 0;
  if (plan->size() != steps->size()) abort();
  int64_t changed = 0;
  for (const auto& r : *plan) {
    const int64_t at = r.Op == "copy" ? r.Dst : r.Offset;
    if (at < 0 || r.Length < 0 || at + r.Length > doc.Size()) abort();
    if (r.Op == "copy" && (r.Src < 0 || r.Src + r.Length > doc.Size())) abort();
    if (r.Op == "xor" && r.KeyLen <= 0) abort();
    changed += r.Length;
  }
  if (changed > patch::kMaxChangedBytes) abort();
  return 0;
}
