// The PDF reader takes any document without crashing (a fuzzed document
// held in memory, its bytes laid as patches over a file of zeros), and its
// filters and predictors any stream bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillmora/document/document.h"
#include "quillmora/pdf/filters.h"
#include "quillmora/pdf/pdf.h"
#include "quillmora/testkit/fuzzing.h"

using namespace quillmora;

namespace {

constexpr std::string_view kFilters[] = {"FlateDecode", "ASCIIHexDecode", "ASCII85Decode", "RunLengthDecode",
                                         "LZWDecode",   "DCTDecode",      "CCITTFaxDecode", "Crypt"};

constexpr size_t kMaxDoc = 1 << 16;

// One file of zero bytes for every run: nothing is written per input.
const std::string& backingFile() {
  static const std::string path = testkit::UnlinkedScratchFile("quillmora-pdf-fuzz", kMaxDoc);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxDoc) return 0;
  document::Document doc("fuzz.pdf", backingFile(), static_cast<int64_t>(size));
  if (size > 0 && !doc.SetRun(0, kit::ByteView(data, size))) std::abort();
  auto r = pdf::Parse(doc);
  if (r && r->Size != static_cast<int64_t>(size)) std::abort();
  // One filter and a predictor, chosen by the first byte, over the rest.
  if (size >= 1) {
    const kit::ByteView in(data + 1, size - 1);
    (void)pdf::ApplyFilter(kFilters[data[0] % std::size(kFilters)], in);
    const int64_t predictor = (data[0] & 1) ? 2 : 10 + (data[0] >> 5);
    (void)pdf::ApplyPredictor(in, predictor, 1 + (data[0] >> 4), 1 + (data[0] >> 6), 8);
  }
  return 0;
}
