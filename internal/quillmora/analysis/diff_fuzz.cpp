// Small document pairs, most of them near copies (edits and a new length
// applied to the first), with patches on the working copy, random ranges
// and read chunks: the diff equals the byte-by-byte reading. Region lists in
// any order give the blocks of the literal sum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quillmora/analysis/diff.h"
#include "quillmora/analysis/diff_literal.h"
#include "quillmora/analysis/fuzz_files.h"

using namespace quillmora;
using analysis::DiffBlock;
using analysis::DiffKind;
using analysis::DiffRegion;

namespace {

const analysis::fuzzing::FuzzFiles& Files() {
  static const analysis::fuzzing::FuzzFiles files;
  return files;
}

// Reads the input front to back; zeros once it runs out.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t U8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
};

void CheckBlocks(Input& in) {
  std::vector<DiffRegion> regions(in.U8() % 24);
  for (auto& r : regions) {
    r.Offset = static_cast<int16_t>(in.U16());
    r.Length = static_cast<int16_t>(in.U16()) % 3000;
    r.Kind = static_cast<DiffKind>(in.U8() % 3);
  }
  const int64_t start = static_cast<int16_t>(in.U16());
  const int64_t end = start + static_cast<int16_t>(in.U16()) % 5000;
  const int64_t size = static_cast<int64_t>(in.U8()) - 3;
  if (analysis::diffBlocksFromRegions(regions, start, end, size) !=
      analysis::oracle::DiffBlocksLiteral(regions, start, end, size)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t flags = in.U8();
  if (flags & 0x80) {
    CheckBlocks(in);
    return 0;
  }
  const int64_t start = (flags & 1) ? static_cast<int8_t>(in.U8()) : in.U16() % 5000;
  const int64_t length = (flags & 2) ? -1 : in.U16() % 9000;
  // Every chunk is two file reads: small ones, but not so small that one
  // input opens the files thousands of times.
  const int64_t chunk = (flags & 4) ? analysis::kDiffChunk : 16 * (1 + int64_t{in.U8()});
  const size_t patches = in.U8() % 8;
  const size_t edits = in.U8() % 16;
  const size_t len_b = in.U16() % 9000;

  // The rest is the first document; the second is a copy with edits and a
  // new length, or the input's second half.
  kit::Bytes a(in.p, in.p + in.n);
  kit::Bytes b;
  std::vector<std::pair<uint16_t, uint8_t>> script;
  for (size_t i = 0; i < edits + patches; ++i) script.emplace_back(in.U16(), in.U8());
  if (flags & 8) {
    b.assign(a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
    a.resize(a.size() / 2);
  } else {
    b = a;
    b.resize(len_b, 0x5a);
    for (size_t i = 0; i < edits && !b.empty(); ++i) {
      // Runs of a few bytes from each edit point.
      const size_t at = script[i].first % b.size();
      for (size_t j = at; j < b.size() && j < at + (script[i].second % 9) + 1; ++j) b[j] ^= script[i].second | 1;
    }
  }
  auto da = Files().Doc("a.bin", a);
  auto db = Files().Doc("b.bin", b);
  for (size_t i = edits; i < script.size() && da->Size() > 0; ++i) {
    if (!da->Set(script[i].first % da->Size(), script[i].second)) std::abort();
  }

  auto got = analysis::detail::diffChunked(analysis::Context::Background(), *da, *db, start, length, chunk);
  auto want = analysis::oracle::DiffLiteral(*da, *db, start, length);
  if (got.has_value() != want.has_value()) std::abort();
  if (!got) {
    if (got.error() != want.error()) std::abort();
    return 0;
  }
  if (got->Regions != want->Regions || got->Blocks != want->Blocks) std::abort();
  if (got->EditBytes != want->EditBytes || got->AddBytes != want->AddBytes ||
      got->RemoveBytes != want->RemoveBytes || got->ASize != want->ASize || got->BSize != want->BSize) {
    std::abort();
  }
  return 0;
}
