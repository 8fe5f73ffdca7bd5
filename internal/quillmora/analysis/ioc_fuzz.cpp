// Small documents: the batched indicator matcher gives the hits of the plain
// string-by-string loop, and every hit lies inside the document and spells
// its value there (one byte a character in ASCII, two in UTF-16).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillmora/analysis/fuzz_files.h"
#include "quillmora/analysis/ioc.h"
#include "quillmora/analysis/strings.h"

using namespace quillmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t min = data[0] % 8;
  static const analysis::fuzzing::FuzzFiles files;
  const kit::ByteView bytes(data + 1, size - 1);
  auto doc = files.Doc("i.bin", bytes);
  auto strings = analysis::ExtractStrings(*doc, 0, -1, min <= 0 ? 5 : min, {"ascii", "utf16le", "utf16be"},
                                          analysis::kIndicatorStringCap);
  if (!strings) std::abort();
  auto got = analysis::detail::MatchIndicators(analysis::Context::Background(), *strings);
  if (!got) std::abort();
  const analysis::IndicatorReport want = analysis::detail::MatchIndicatorsPerString(*strings);
  if (got->ByCategory != want.ByCategory || got->TotalStrings != want.TotalStrings) std::abort();
  auto direct = analysis::ExtractIOCs(*doc, 0, -1, min);
  if (!direct || direct->ByCategory != got->ByCategory) std::abort();
  for (const auto& list : got->ByCategory) {
    for (const auto& h : list) {
      if (h.Value.empty() || h.Offset < 0 || h.Offset + h.Length > static_cast<int64_t>(bytes.size())) std::abort();
      const int64_t width = h.Length / static_cast<int64_t>(h.Value.size());
      if (width != 1 && width != 2) std::abort();
      for (size_t i = 0; i < h.Value.size(); ++i) {
        const size_t at = static_cast<size_t>(h.Offset) + i * static_cast<size_t>(width);
        // The character's byte, wherever the other byte of a UTF-16 unit is.
        if (bytes[at] != static_cast<uint8_t>(h.Value[i]) &&
            (width == 1 || bytes[at + 1] != static_cast<uint8_t>(h.Value[i]))) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
