// The plain, slow form of the diff for tests and fuzz targets to check the
// engine against: every byte of the range one at a time, every region
// summed into every window. Header-only; not part of the engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "quillmora/analysis/diff.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis::oracle {


// The runs of [start, end) (0 <= start), byte by byte.
inline std::vector<DiffRegion> DiffRegionsLiteral(const kit::Bytes& a, const kit::Bytes& b, int64_t start,
                                                  int64_t end) {
  // At most one region is open at a time; its Length stays 0 until the byte that ends it is
  // reached. For "abcde" against "aXY", offset 1 opens an edit, offset 3 closes it with length 2
  // and opens a remove, and the end of the range gives that one length 2.
  std::vector<DiffRegion> out;
  std::optional<DiffRegion> open;
  const auto na = static_cast<int64_t>(a.size());
  const auto nb = static_cast<int64_t>(b.size());
  for (int64_t o = start; o < end; ++o) {
    const bool in_a = o < na;
    const bool in_b = o < nb;
    std::optional<DiffKind> k;
    if (in_a && in_b) {
      if (a[static_cast<size_t>(o)] != b[static_cast<size_t>(o)]) k = DiffKind::Edit;
    } else if (in_a) {
      k = DiffKind::Remove;
    } else if (in_b) {
      k = DiffKind::Add;
    }
    if (k && open && open->Kind == *k) continue;
    // Reached when the kind changes or when the byte is equal or held by neither document, where k
    // is empty and nothing new opens.
    if (open) {
      open->Length = o - open->Offset;
      out.push_back(*open);
      open.reset();
    }
    if (k) open = DiffRegion{o, 0, *k};
  }
  if (open) {
    open->Length = end - open->Offset;
    out.push_back(*open);
  }
  return out;
}

// Every region against every window of the range.
inline std::vector<DiffBlock> DiffBlocksLiteral(const std::vector<DiffRegion>& regions, int64_t start,
                                                int64_t end, int64_t size) {
  std::vector<DiffBlock> out;
  if (size < 1 || start >= end || regions.empty()) return out;
  // Division truncates toward zero, so a negative start can land on the multiple above it: start
  // -5 with size 4 gives -4, and the step back gives -8, the window that holds -5.
  int64_t d = start / size * size;
  if (d > start) d -= size;
  for (; d < end; d += size) {
    DiffBlock blk;
    blk.Offset = std::max(d, start);
    blk.Length = std::min(d + size, end) - blk.Offset;
    for (const DiffRegion& r : regions) {
      const int64_t lo = std::max(r.Offset, blk.Offset);
      const int64_t hi = std::min(r.Offset + r.Length, blk.Offset + blk.Length);
      // Also skips regions of zero or negative length, which cover nothing.
      if (hi <= lo) continue;
      // Overlapping regions are each counted in full, so ChangedBytes can exceed Length and
      // Similarity can fall below 0. The engine's Count sums the same way.
      blk.ChangedBytes += hi - lo;
      if (r.Kind == DiffKind::Edit) blk.EditBytes += hi - lo;
      if (r.Kind == DiffKind::Add) blk.AddBytes += hi - lo;
      if (r.Kind == DiffKind::Remove) blk.RemoveBytes += hi - lo;
    }
    if (blk.ChangedBytes > 0) {
      blk.Similarity = 1 - static_cast<double>(blk.ChangedBytes) / static_cast<double>(blk.Length);
      out.push_back(blk);
    }
  }
  return out;
}

// The whole diff of two documents, read whole.
inline kit::Result<DiffResult> DiffLiteral(const document::Document& a, const document::Document& b,
                                           int64_t start, int64_t length) {
  DiffResult r;
  r.ASize = a.Size();
  r.BSize = b.Size();
  const int64_t longer = std::max(r.ASize, r.BSize);
  int64_t end = length < 0 ? longer : kit::SatAdd(start, length);
  end = std::min(end, longer);
  // Only a range that holds bytes can fail here. The text has to equal the engine's error, since
  // the fuzz target compares the two.
  if (start < end && start < 0) return kit::Fail("range start out of bounds");
  // Both documents are read whole whatever the range is, so offsets index the buffers directly.
  auto ba = a.Range(0, r.ASize);
  auto bb = b.Range(0, r.BSize);
  if (!ba || !bb) return kit::Fail("read failed");
  r.Regions = DiffRegionsLiteral(*ba, *bb, start, end);
  for (const DiffRegion& g : r.Regions) {
    if (g.Kind == DiffKind::Edit) r.EditBytes += g.Length;
    if (g.Kind == DiffKind::Add) r.AddBytes += g.Length;
    if (g.Kind == DiffKind::Remove) r.RemoveBytes += g.Length;
  }
  r.Blocks = DiffBlocksLiteral(r.Regions, start, end, kDiffBlockSize);
  return r;
}

}  // namespace quillmora::analysis::oracle
