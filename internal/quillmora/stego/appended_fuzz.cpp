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

using namespace quillmora;

namespace {

// Writes each input to a per-process scratch file, opens it as a Document and runs AnalyseAppended
// on it. The process aborts when the report breaks its bounds.
const std::string& scratchPath() {
  static const std::string p = "/tmp/stego_fuzz_" + std::to_string(::getpid()) + ".bin";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(scratchPath().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto doc = document::Document::Open(scratchPath());
  if (!doc) return 0;
  const stego::AppendedReport r = stego::AnalyseAppended(**doc);
  // The hit list may reach 257, not 256, because ScanEmbedded tests its cap of 256 after adding a
  // hit.
  if (r.FileSize != static_cast<int64_t>(size) || r.Embedded.size() > 257) std::abort();
  if (r.DeclaredEnd > r.FileSize || r.TrailerSize < 0) std::abort();
  for (const auto& h : r.Embedded) {
    if (h.Offset < r.DeclaredEnd || h.Offset >= r.FileSize) std::abort();
  }
  return 0;
}
