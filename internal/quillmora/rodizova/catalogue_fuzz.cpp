// Fuzzes the whole catalogue: a scanner over every row scans the buffer,
// and every row's parser is asked at each place its magics occur (a few
// magics are first planted where the input's leading bytes say), once
// through a context shared by all calls, as a scan does, and once through
// a fresh one. The two answers must agree, and the scan's results must keep
// the resolution's promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/magic.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"
#include "quillmora/testkit/fuzzing.h"

namespace {

using namespace quillmora;
using namespace quillmora::rodizova;

using quillmora::testkit::Check;

bool Same(const ParseOutcome& a, const ParseOutcome& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().Text() == b.error().Text();
  return a->Offset == b->Offset && a->Size == b->Size && a->Confidence == b->Confidence &&
         a->Description == b->Description && a->ExtractionDeclined == b->ExtractionDeclined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scanner scanner = New();
  static const std::vector<const SignatureRow*> rows = CatalogueRows();
  static const std::vector<Signature> sigs = AllSignatures();
  if (size < 4) return 0;
  // Three plants: (row, magic, position) from the first four bytes.
  kit::Bytes buf(data + 4, data + size);
  for (size_t k = 0; k + 1 < 4 && !buf.empty(); ++k) {
    const Signature& s = sigs[data[k] % sigs.size()];
    if (s.Magic.empty()) continue;
    const kit::Bytes& m = s.Magic[data[k + 1] % s.Magic.size()];
    const size_t at = (static_cast<size_t>(data[k]) * 131 + data[k + 1] * 17) % buf.size();
    for (size_t i = 0; i < m.size() && at + i < buf.size(); ++i) buf[at + i] = m[i];
  }
  const int64_t n = static_cast<int64_t>(buf.size());

  const std::vector<SignatureResult> rs = scanner.Scan(buf);
  for (size_t i = 0; i < rs.size(); ++i) {
    Check(rs[i].Offset >= 0 && rs[i].Offset < n, "offset inside the buffer");
    Check(rs[i].Size >= 0 && rs[i].Size <= n - rs[i].Offset, "size inside the buffer");
    Check(i == 0 || rs[i - 1].Offset < rs[i].Offset, "sorted, one result per offset");
  }

  ScanContext shared(buf);
  const std::string_view hay(reinterpret_cast<const char*>(buf.data()), buf.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const kit::Bytes& m : sigs[r].Magic) {
      const std::string_view needle(reinterpret_cast<const char*>(m.data()), m.size());
      int calls = 0;
      for (size_t at = hay.find(needle); at != std::string_view::npos && calls < 64; at = hay.find(needle, at + 1)) {
        ++calls;
        ScanContext fresh(buf);
        const ParseOutcome a = rows[r]->parser(buf, static_cast<int64_t>(at), shared);
        const ParseOutcome b = rows[r]->parser(buf, static_cast<int64_t>(at), fresh);
        Check(Same(a, b), "a shared context answers as a fresh one");
      }
    }
  }
  return 0;
}
