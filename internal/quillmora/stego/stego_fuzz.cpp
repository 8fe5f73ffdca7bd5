// The appended-data analysis takes any file without crashing, and its hits
// always lie in the trailing bytes it reports.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillmora/document/document.h"
#include "quillmora/stego/stego.h"
#include "quillmora/testkit/fuzzing.h"

using namespace quillmora;

namespace {

// One file, rewritten with each input.
const std::string& scratchPath() {
  static const std::string p = testkit::UnlinkedScratchFile("quillmora-stego-fuzz");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testkit::RewriteFile(scratchPath(), data, size);
  auto doc = document::Document::Open(scratchPath());
  if (!doc) return 0;
  const stego::AppendedReport r = stego::AnalyseAppended(**doc);
  if (r.FileSize != static_cast<int64_t>(size) || r.Embedded.size() > 257) std::abort();
  if (r.DeclaredEnd > r.FileSize || r.TrailerSize < 0) std::abort();
  for (const auto& h : r.Embedded) {
    if (h.Offset < r.DeclaredEnd || h.Offset >= r.FileSize) std::abort();
  }
  return 0;
}
