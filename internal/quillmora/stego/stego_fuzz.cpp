// The engines of "stego" and "metadata" take any file without crashing:
// appended-data hits lie in the trailing bytes the report gives, and every
// metadata entry lies inside the file, with its texts within their caps.
#include <cstddef>
#include <cstdint>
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

using testkit::Check;

void checkAppended(const document::Document& doc, int64_t size) {
  const stego::AppendedReport r = stego::AnalyseAppended(doc);
  Check(r.FileSize == size, "report size is the file size");
  Check(r.Embedded.size() <= 257, "at most 257 hits");
  Check(r.DeclaredEnd <= r.FileSize && r.TrailerSize >= 0, "declared end inside the file");
  for (const auto& h : r.Embedded) {
    Check(h.Offset >= r.DeclaredEnd && h.Offset < r.FileSize, "hit in the trailing bytes");
  }
}

void checkMetadata(const document::Document& doc, int64_t size) {
  auto r = stego::ScanMetadata(doc);
  if (!r) return;
  Check(r->size() <= 65536, "at most 65536 entries");
  int64_t last = 0;
  for (const auto& e : *r) {
    Check(e.Offset >= last, "entries in file order");
    Check(e.Length > 0 && e.Offset <= size - e.Length, "entry inside the file");
    last = e.Offset;
    // An iTXt value holds two raw texts and a shown one, each cut at 4096.
    Check(e.Keyword.size() <= 4096 && e.Value.size() <= 3 * 4096 + 4, "texts within their caps");
    Check(e.Container == "png" || e.Container == "jpeg" || e.Container == "gif", "known container");
    Check(!e.Kind.empty(), "entry has a kind");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testkit::RewriteFile(scratchPath(), data, size);
  auto doc = document::Document::Open(scratchPath());
  if (!doc) return 0;
  checkAppended(**doc, static_cast<int64_t>(size));
  checkMetadata(**doc, static_cast<int64_t>(size));
  return 0;
}
