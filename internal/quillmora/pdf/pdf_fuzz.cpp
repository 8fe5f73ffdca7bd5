// The PDF reader takes any document without crashing (a fuzzed document
// held in memory, its bytes laid as patches over a file of zeros), and its
// filters and predictors any stream bytes. A chain of two steps fed in
// pieces of a size the input chooses answers as the steps run over whole
// strings, and the object-header search in small windows finds what one
// pass finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillmora/document/document.h"
#include "quillmora/pdf/filters.h"
#include "quillmora/pdf/pdf.h"
#include "quillmora/pdf/xref.h"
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
  if (size >= 2) {
    const kit::ByteView in(data + 2, size - 2);
    pdf::DecodeChainSpec chain;
    chain.filters = {std::string(kFilters[data[0] % std::size(kFilters)]),
                     std::string(kFilters[(data[0] >> 3) % std::size(kFilters)])};
    if (data[1] & 0x80) {
      chain.predictor = (data[1] & 0x40) ? 2 : 12;
      chain.columns = 1 + (data[1] & 7);
    }
    // As whole strings.
    kit::Result<kit::Bytes> want = kit::Bytes(in.begin(), in.end());
    for (const std::string& f : chain.filters) {
      if (want) want = pdf::ApplyFilter(f, *want);
    }
    if (want && chain.predictor > 1) {
      want = pdf::ApplyPredictor(*want, chain.predictor, chain.columns, chain.colors, chain.bitsPerComponent);
    }
    struct Keep final : pdf::DecodedSink {
      kit::Bytes got;
      void Push(kit::ByteView piece) override { got.insert(got.end(), piece.begin(), piece.end()); }
      void Reset() override { got.clear(); }
    } sink;
    pdf::SetDecodePieceForTest(1 + (data[1] & 0x3F));
    pdf::DecodeBudget budget(int64_t{1} << 40);
    auto got = pdf::DecodeChain(in, chain, sink, budget);
    pdf::SetDecodePieceForTest(0);
    if (got.has_value() != want.has_value()) std::abort();
    if (got && sink.got != *want) std::abort();
    if (!got && got.error().error.message() != want.error().message()) std::abort();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (pdf::FindObjectHeaders(text, 1 << 20, 1 + data[1] % 17) !=
        pdf::SharedPatterns().header.FindAllGroups(kit::AsBytes(text), 1 << 20))
      std::abort();
  }
  return 0;
}
