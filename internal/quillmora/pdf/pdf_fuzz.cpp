// The PDF reader takes any file without crashing, and its filters and
// predictors any stream bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillmora/document/document.h"
#include "quillmora/pdf/filters.h"
#include "quillmora/pdf/pdf.h"

using namespace quillmora;

namespace {

constexpr std::string_view kFilters[] = {"FlateDecode", "ASCIIHexDecode", "ASCII85Decode", "RunLengthDecode",
                                         "LZWDecode",   "DCTDecode",      "CCITTFaxDecode", "Crypt"};

const std::string& scratchPath() {
  static const std::string p = "/tmp/pdf_fuzz_" + std::to_string(::getpid()) + ".pdf";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader proper, over the input as a whole file (a document is a file).
  if (std::FILE* f = std::fopen(scratchPath().c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (auto doc = document::Document::Open(scratchPath())) {
      auto r = pdf::Parse(**doc);
      if (r && r->Size != static_cast<int64_t>(size)) std::abort();
    }
  }
  // One filter and a predictor, chosen by the first byte, over the rest.
  if (size >= 1) {
    const kit::ByteView in(data + 1, size - 1);
    (void)pdf::ApplyFilter(kFilters[data[0] % std::size(kFilters)], in);
    const int64_t predictor = (data[0] & 1) ? 2 : 10 + (data[0] >> 5);
    (void)pdf::ApplyPredictor(in, predictor, 1 + (data[0] >> 4), 1 + (data[0] >> 6), 8);
  }
  return 0;
}
