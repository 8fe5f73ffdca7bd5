// Small documents with random ranges, caps and read chunks: the timestamp
// scan gives the hits, counts and errors of the position-by-position
// reading, and every hit's text is the C library's UTC form of its time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillmora/analysis/fuzz_files.h"
#include "quillmora/analysis/timestamps.h"
#include "quillmora/analysis/timestamps_literal.h"

using namespace quillmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int64_t start = static_cast<int16_t>(data[0] | data[1] << 8) % 9000;
  const int64_t length = data[3] & 0x80 ? -1 : (data[2] | data[3] << 8);
  const int64_t max = static_cast<int8_t>(data[4]);
  const int64_t chunk = data[5] == 0 ? analysis::kTimestampChunk : 64 * int64_t{data[5]};
  static const analysis::fuzzing::FuzzFiles files;
  auto doc = files.Doc("t.bin", kit::ByteView(data + 6, size - 6));

  auto got = analysis::detail::scanTimestampsChunked(*doc, start, length, max, chunk);
  auto want = analysis::oracle::ScanTimestampsLiteral(*doc, start, length, max, chunk);
  if (got.has_value() != want.has_value()) std::abort();
  if (!got) {
    if (got.error() != want.error()) std::abort();
    return 0;
  }
  if (got->Hits != want->Hits || got->Counts != want->Counts) std::abort();
  for (const auto& h : got->Hits) {
    if (analysis::TimestampISO(h.Unix) != analysis::oracle::GmtimeText(h.Unix)) std::abort();
  }
  return 0;
}
